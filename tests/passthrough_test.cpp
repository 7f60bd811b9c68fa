// Card command pass-through on both vendor paths: the status block for every
// result, the exclusive lock against the disk commands, and every
// sub-operation with its data checked against the card model (user data
// against the image, the protected-area commands against the card's
// transport, the card-information record byte by byte, the SD status with
// the protected-area size).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "driver/miniport/adapter.h"
#include "sim/bench.h"
#include "sim/cards.h"
#include "tests/support/driver_fixture.h"
#include "tests/support/patterns.h"
#include "tests/support/vendor_requests.h"

namespace {

using namespace sdtest::vendor;
using sim::RequestPtr;

constexpr std::uint8_t kOpRead10 = 0x28;
constexpr std::uint8_t kOpWrite10 = 0x2A;

// Sense keys and additional sense codes as the status block carries them.
struct Codes {
  std::uint16_t key;
  std::uint16_t asc;
};
constexpr Codes kOk{0x0, 0x00};
constexpr Codes kNotReady{0x2, 0x3A};
constexpr Codes kMediumError{0x3, 0x00};  // geometry, controller error bits
constexpr Codes kHardware{0x4, 0x00};     // bad length, no response
constexpr Codes kTimedOut{0x4, 0x25};
constexpr Codes kIllegal{0x5, 0x00};
constexpr Codes kUnitAttention{0x6, 0x00};  // card busy
constexpr Codes kMediumChanged{0x6, 0x28};
constexpr Codes kProtect{0x7, 0x27};

// Controller error bits.
constexpr std::uint16_t kDataCrcError = 0x0004;
constexpr std::uint16_t kDataTimeoutError = 0x0010;

constexpr std::uint16_t kSdRca = 0x4567;

// ---------------------------------------------------------------------------
// A card in front of a card model that can change what the model says: the
// CSD that CMD9 returns, and a busy time after the next response to a given
// command. Everything else passes through unchanged.
class DecoratedCard : public sim::BusCard {
 public:
  explicit DecoratedCard(std::shared_ptr<sim::MemoryCard> inner) : inner_(std::move(inner)) {}

  std::optional<sim::CardRegister> csd;  // sent instead of the model's CSD

  // The next response to `index` (an application command when
  // `application`) holds DAT0 busy for `busy` after it.
  void BusyAfter(std::uint8_t index, sim::Time busy, bool application = false) {
    busy_index_ = index;
    busy_ = busy;
    busy_application_ = application;
  }

  void PowerOn() override { inner_->PowerOn(); }
  void PowerOff() override { inner_->PowerOff(); }
  sim::BusResponse Command(std::uint8_t index, std::uint32_t argument) override {
    sim::BusResponse response = inner_->Command(index, argument);
    const bool application = application_next_;
    application_next_ = index == 55 && response.kind != sim::BusResponse::Kind::kNone;
    if (response.kind == sim::BusResponse::Kind::kNone) return response;
    if (!application && index == 9 && csd) response.reg = *csd;
    if (busy_ > 0 && index == busy_index_ && application == busy_application_) {
      response.busy = busy_;
      busy_ = 0;
    }
    return response;
  }
  sim::BlockResult ReadBlock(std::uint8_t* out, std::uint32_t length) override {
    return inner_->ReadBlock(out, length);
  }
  sim::BlockResult WriteBlock(const std::uint8_t* in, std::uint32_t length) override {
    return inner_->WriteBlock(in, length);
  }
  unsigned BusWidth() const override { return inner_->BusWidth(); }
  bool WriteProtectTab() const override { return inner_->WriteProtectTab(); }
  const sim::CardTiming& Timing() const override { return inner_->Timing(); }

 private:
  std::shared_ptr<sim::MemoryCard> inner_;
  bool application_next_ = false;
  std::uint8_t busy_index_ = 0;
  sim::Time busy_ = 0;
  bool busy_application_ = false;
};

// Bits hi..lo of a CSD, big-endian as the card sends it; the CRC is resealed.
sim::CardRegister WithBits(sim::CardRegister reg, unsigned hi, unsigned lo, std::uint32_t value) {
  for (unsigned bit = lo; bit <= hi; ++bit) {
    const unsigned byte = 15 - bit / 8;
    const auto mask = static_cast<std::uint8_t>(1u << (bit % 8));
    reg[byte] = ((value >> (bit - lo)) & 1u) ? static_cast<std::uint8_t>(reg[byte] | mask)
                                             : static_cast<std::uint8_t>(reg[byte] & ~mask);
  }
  reg[15] = static_cast<std::uint8_t>((sim::Crc7(reg.data(), 15) << 1) | 1u);
  return reg;
}

// A CSD like `base` with another block length and capacity code.
sim::CardRegister CapacityCsd(const sim::CardRegister& base, unsigned read_bl_len, unsigned c_size,
                              unsigned c_size_mult) {
  sim::CardRegister csd = WithBits(base, 83, 80, read_bl_len);
  csd = WithBits(csd, 73, 62, c_size);
  return WithBits(csd, 49, 47, c_size_mult);
}

// ---------------------------------------------------------------------------
// The fixture: a fresh bench per test with the card behind a DecoratedCard,
// the driver loaded, and the result left by initialization consumed.

sim::CardDescription DefaultSpec() {
  sim::CardDescription card_description;
  card_description.kind = sim::SlotCard::kSd;
  card_description.capacity = 64ull << 20;
  card_description.fill = sim::CardImage::Fill::kPattern;
  card_description.seed = 11;
  return card_description;
}

class PassThroughTest : public sdtest::LoadedDriver {
 protected:
  virtual sim::CardDescription WantedCard() { return DefaultSpec(); }

  void SetUp() override {
    const sim::CardDescription card_description = WantedCard();
    sim::BenchOptions options;
    options.card.kind = sim::SlotCard::kNone;
    bench = std::make_unique<sim::Bench>(options);
    if (card_description.kind != sim::SlotCard::kNone) {
      card = bench->NewCard(card_description);
      decorated = std::make_shared<DecoratedCard>(card);
      bench->controller.InsertCard(decorated);
    }
    ASSERT_EQ(bench->Load(), 0u) << bench->violations.Describe();
    bench->RequestSense();
    bench->controller.ClearTrace();
  }

  RequestPtr Run(const RequestPtr& request) {
    bench->port.Execute(request);
    EXPECT_EQ(request->completions, 1);
    return request;
  }

  // A pass-through request that completes with success; returns its status
  // block.
  Codes Status(Path path, std::uint8_t opcode, std::uint8_t sub_operation, std::uint32_t argument = 0,
               std::uint32_t data_area = 0) {
    RequestPtr request = Run(PassThrough(path, opcode, sub_operation, argument, data_area));
    return StatusOf(*request, path);
  }

  Codes StatusOf(const sim::Request& request, Path path) {
    EXPECT_EQ(request.SrbStatus(), SRB_STATUS_SUCCESS);
    EXPECT_EQ(request.ScsiStatus(), SCSISTAT_GOOD);
    if (path == Path::kIoctl) {
      EXPECT_EQ(ReturnCode(request), kReturnAccepted);
    }
    const StatusBlock status = ReadStatus(request, path);
    EXPECT_TRUE(status.tail_zero) << "status block bytes 4..15";
    return {status.sense_key, status.asc};
  }

  // What REQUEST SENSE reports now.
  Codes SenseNow() {
    RequestPtr sense = bench->RequestSense();
    return {static_cast<std::uint16_t>(sense->data[2] & 0x0F), sense->data[12]};
  }

  // Commands sent on the bus since the trace was last cleared.
  std::vector<sim::BusEvent> Commands() const {
    std::vector<sim::BusEvent> commands;
    for (const sim::BusEvent& event : bench->controller.BusTrace())
      if (event.kind == sim::BusEventKind::kCommand) commands.push_back(event);
    return commands;
  }
  std::vector<std::uint8_t> CommandIndices() const {
    std::vector<std::uint8_t> indices;
    for (const sim::BusEvent& event : Commands()) indices.push_back(event.index);
    return indices;
  }
  // The argument of the first command with this index since the trace was
  // cleared.
  std::optional<std::uint32_t> ArgumentOf(std::uint8_t index) const {
    for (const sim::BusEvent& event : Commands())
      if (event.index == index) return event.value;
    return std::nullopt;
  }
  bool IndicatorLit() const {
    const std::vector<std::uint32_t> writes = bench->controller.Writes(0x13E);
    return std::find(writes.begin(), writes.end(), 0x0001u) != writes.end();
  }

  std::vector<std::uint8_t> Image(std::uint64_t offset, std::size_t length) const {
    std::vector<std::uint8_t> bytes(length);
    EXPECT_TRUE(card->Image().Read(offset, bytes.data(), length));
    return bytes;
  }

  // Takes the lock through the exclusive path.
  void Lock(Path path = Path::kCdb) { ASSERT_EQ(Status(path, kOpExclusive, 0).key, kOk.key); }

  std::shared_ptr<sim::MemoryCard> card;
  std::shared_ptr<DecoratedCard> decorated;
};

class PathTest : public PassThroughTest, public ::testing::WithParamInterface<Path> {};

std::string PathParamName(const ::testing::TestParamInfo<Path>& info) { return PathName(info.param); }

using sdtest::Pattern;

#define EXPECT_CODES(actual, expected)   \
  do {                                   \
    const Codes got_ = (actual);         \
    EXPECT_EQ(got_.key, (expected).key); \
    EXPECT_EQ(got_.asc, (expected).asc); \
  } while (0)

// ---------------------------------------------------------------------------
// The status block for every result code, each reached through a situation
// that produces it. A request completed within the frame consumes the
// result; one ended by the interrupt routine leaves the error bits for
// REQUEST SENSE.

// What a case may change before its request.
struct Rig {
  sim::Bench& bench;
  sim::MemoryCard& card;
  DecoratedCard& decorated;
};

struct ResultCase {
  const char* name;
  std::function<void(const Rig&)> setup;
  std::uint8_t opcode;
  std::uint8_t sub_operation;
  std::uint32_t argument;
  std::uint32_t data_area;
  std::string signature;
  Codes expected;
  bool card_untouched;  // no command on the bus
  Codes sense_after;
};

class StatusForResult : public PassThroughTest, public ::testing::WithParamInterface<std::tuple<ResultCase, Path>> {};

TEST_P(StatusForResult, StatusBlockCarriesTheSenseOfTheResult) {
  const ResultCase& c = std::get<0>(GetParam());
  const Path path = std::get<1>(GetParam());
  if (c.setup) c.setup(Rig{*bench, *card, *decorated});
  bench->controller.ClearTrace();
  RequestPtr request = Run(PassThrough(path, c.opcode, c.sub_operation, c.argument, c.data_area, c.signature));
  EXPECT_CODES(StatusOf(*request, path), c.expected);
  if (c.card_untouched) {
    EXPECT_TRUE(Commands().empty());
  }
  EXPECT_CODES(SenseNow(), c.sense_after);
}

const std::vector<ResultCase>& ResultCases() {
  static const std::vector<ResultCase> cases = {
      {"Ok", nullptr, kOpShared, 5, 0, 0, "KES_SD", kOk, true, kOk},
      {"ForeignBlockSignature", nullptr, kOpShared, 5, 0, 0, "KES_SE", kIllegal, true, kOk},
      {"SubOperationWithoutHandler", nullptr, kOpShared, 6, 0, 0, "KES_SD", kIllegal, true, kOk},
      {"HighSubOperation", nullptr, kOpExclusive, 0xFF, 0, 0, "KES_SD", kIllegal, true, kOk},
      {"LockOnSharedPath", nullptr, kOpShared, 0, 0, 0, "KES_SD", kIllegal, true, kOk},
      {"UnlockOnSharedPath", nullptr, kOpShared, 1, 0, 0, "KES_SD", kIllegal, true, kOk},
      {"ExclusivePathWithoutLock", nullptr, kOpExclusive, 2, 0, 68, "KES_SD", kProtect, true, kOk},
      {"WriteProtectTab", [](const Rig& t) { t.card.SetWriteProtectTab(true); }, kOpShared, 25, 0, 512, "KES_SD",
       kProtect, true, kOk},
      {"DataAreaOfThreeBytes", nullptr, kOpShared, 18, 0, 3, "KES_SD", kHardware, true, kOk},
      {"AddressBeyond32Bits", nullptr, kOpShared, 18, 0x00800000, 512, "KES_SD", kIllegal, true, kOk},
      {"CardBusy",
       [](const Rig& t) {
         // A READ(10) after which the card holds DAT0 busy.
         t.decorated.BusyAfter(18, 50 * sim::kMillisecond);
         ASSERT_EQ(t.bench.Read10(0, 512)->SrbStatus(), SRB_STATUS_SUCCESS);
       },
       kOpShared, 2, 0, 68, "KES_SD", kUnitAttention, true, kOk},
      {"CapacityBeyondGeometry",
       [](const Rig& t) {
         // 2049 x 512 blocks of 2048 bytes: 0x80100000 bytes. The card
         // is brought up again for its information, and the disk's
         // capacity no longer holds: that is reported as a change.
         t.decorated.csd = CapacityCsd(t.card.Csd(), 11, 2048, 7);
       },
       kOpShared, 2, 0, 68, "KES_SD", kMediumError, false, kMediumChanged},
      {"NoResponse", [](const Rig& t) { t.card.InjectStatusOn(49, true, sim::card_status::kError); }, kOpShared, 113, 0,
       0, "KES_SD", kHardware, false, kOk},
      {"ErrorBitsAtABlock", [](const Rig& t) { t.bench.controller.ForceErrorsAtBlock(0, kDataCrcError); }, kOpShared,
       18, 0, 1024, "KES_SD", kMediumError, false, kMediumError},
      {"ErrorBitsAtAccessEnd", [](const Rig& t) { t.bench.controller.ForceErrorsAtBlock(2, kDataTimeoutError); },
       kOpShared, 18, 0, 1024, "KES_SD", kMediumError, false, kMediumError},
  };
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Results, StatusForResult,
                         ::testing::Combine(::testing::ValuesIn(ResultCases()),
                                            ::testing::Values(Path::kIoctl, Path::kCdb)),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param).name) + "_" + PathName(std::get<1>(info.param));
                         });

class NoCardPassThrough : public PassThroughTest, public ::testing::WithParamInterface<Path> {
  sim::CardDescription WantedCard() override {
    sim::CardDescription card_description;
    card_description.kind = sim::SlotCard::kNone;
    return card_description;
  }
};

// No card comes before the block's signature.
TEST_P(NoCardPassThrough, NotReadyOnBothDispatchers) {
  const Path path = GetParam();
  EXPECT_CODES(Status(path, kOpShared, 5), kNotReady);
  EXPECT_CODES(Status(path, kOpExclusive, 0), kNotReady);
  RequestPtr unsigned_request = Run(PassThrough(path, kOpShared, 5, 0, 0, "KES_SX"));
  EXPECT_CODES(StatusOf(*unsigned_request, path), kNotReady);
  EXPECT_TRUE(Commands().empty());
}

INSTANTIATE_TEST_SUITE_P(Paths, NoCardPassThrough, ::testing::Values(Path::kIoctl, Path::kCdb), PathParamName);

// The wait for the card after ACMD49 gives up after about 1.5 s of virtual
// time (1.5 million polls, hence one path only): here the card stays busy
// for 2 s after it.
TEST_F(PassThroughTest, CardNotReadyAfterAcmd49TimesOut) {
  decorated->BusyAfter(49, 2 * sim::kSecond, true);
  const sim::Time start = bench->clock.Now();
  EXPECT_CODES(Status(Path::kCdb, kOpShared, 113), kTimedOut);
  EXPECT_GE(bench->clock.Now() - start, 1500 * sim::kMillisecond);
  EXPECT_LT(bench->clock.Now() - start, 2 * sim::kSecond);
  // Nothing was sent after ACMD49.
  EXPECT_EQ(CommandIndices(), (std::vector<std::uint8_t>{55, 49}));
  EXPECT_CODES(SenseNow(), kOk);
}

// ---------------------------------------------------------------------------
// Where the status block and the data go on each path.

TEST_P(PathTest, StatusAndDataLandAtThePathsOffsets) {
  const Path path = GetParam();
  RequestPtr request = PassThrough(path, kOpShared, 18, 0x10, 1536);
  const std::vector<std::uint8_t> before = request->data;
  Run(request);
  EXPECT_CODES(StatusOf(*request, path), kOk);
  // Argument 0x10 with 512-byte blocks: byte address 8192.
  EXPECT_EQ(ArgumentOf(18), 8192u);
  EXPECT_EQ(DataArea(*request, path), Image(8192, 1536));
  if (path == Path::kIoctl) {
    std::vector<std::uint8_t> head = Bytes(*request, 0, kIoctlStatusOffset);
    std::vector<std::uint8_t> expected(before.begin(), before.begin() + kIoctlStatusOffset);
    PutLe32(&expected[kReturnCodeOffset], kReturnAccepted);
    EXPECT_EQ(head, expected);
  }
}

// A data area shorter than 4 bytes is refused; 4 bytes read as a partial
// block. The data area starts at 16 (CDB) or 60 (IOCTL).
TEST_P(PathTest, DataAreaLengthFollowsTheBuffer) {
  const Path path = GetParam();
  for (std::uint32_t data_area : {0u, 1u, 3u}) {
    bench->controller.ClearTrace();
    EXPECT_CODES(Status(path, kOpShared, 18, 2, data_area), kHardware);
    EXPECT_TRUE(Commands().empty()) << "data area " << data_area;
  }
  RequestPtr four = Run(PassThrough(path, kOpShared, 18, 2, 4));
  EXPECT_CODES(StatusOf(*four, path), kOk);
  EXPECT_EQ(DataArea(*four, path), Image(1024, 4));
}

// Without room for the status block nothing is written and the result stays
// for REQUEST SENSE.
TEST_P(PathTest, NoStatusBlockWithoutRoomForIt) {
  const Path path = GetParam();
  const std::uint32_t short_length = path == Path::kIoctl ? 59 : 15;
  for (std::uint32_t length : {short_length, 0u}) {
    if (path == Path::kIoctl && length == 0) continue;  // refused by the framing
    SCOPED_TRACE("buffer of " + std::to_string(length));
    // Releasing a lock that is not held is refused.
    RequestPtr request = VendorRequest(path, CommandBlock(kOpExclusive, 1), length);
    const std::vector<std::uint8_t> before = request->data;
    Run(request);
    EXPECT_EQ(request->SrbStatus(), SRB_STATUS_SUCCESS);
    std::vector<std::uint8_t> expected = before;
    if (path == Path::kIoctl) PutLe32(&expected[kReturnCodeOffset], kReturnAccepted);
    EXPECT_EQ(request->data, expected);
    EXPECT_CODES(SenseNow(), kProtect);
  }
  if (path == Path::kCdb) {
    RequestPtr unbuffered = CdbRequest(CommandBlock(kOpExclusive, 1), 64);
    unbuffered->null_buffer = true;
    Run(unbuffered);
    EXPECT_EQ(unbuffered->SrbStatus(), SRB_STATUS_SUCCESS);
    EXPECT_CODES(SenseNow(), kProtect);
    // The lock itself needs no buffer.
    RequestPtr lock = Run(CdbRequest(CommandBlock(kOpExclusive, 0), 0));
    EXPECT_EQ(lock->SrbStatus(), SRB_STATUS_SUCCESS);
    EXPECT_CODES(SenseNow(), kOk);
    EXPECT_EQ(bench->Read10(0, 512)->SrbStatus(), SRB_STATUS_ERROR);
  }
}

// An accepted data-phase request is in progress with a status block for
// success already written; a bus reset that ends it leaves that block.
TEST_P(PathTest, BusResetEndsAnAcceptedRequestWithItsFirstStatusBlock) {
  const Path path = GetParam();
  RequestPtr request = PassThrough(path, kOpShared, 18, 0, 4096);
  bench->port.StartNow(request);
  EXPECT_EQ(request->completions, 0);
  bench->port.ResetBus();
  bench->port.Run();
  EXPECT_EQ(request->completions, 1);
  EXPECT_TRUE(request->completed_by_reset);
  const StatusBlock status = ReadStatus(*request, path);
  EXPECT_EQ(status.sense_key, 0);
  EXPECT_EQ(status.asc, 0);
  EXPECT_TRUE(status.tail_zero);
}

// While a pass-through data phase runs, another request is refused as busy;
// the first one then completes with its data.
TEST_P(PathTest, RequestDuringADataPhaseIsBusy) {
  const Path path = GetParam();
  RequestPtr read = PassThrough(path, kOpShared, 18, 4, 2048);
  bench->port.StartNow(read);
  RequestPtr second = PassThrough(path, kOpShared, 5, 0, 0);
  bench->port.StartNow(second);
  EXPECT_EQ(second->completions, 1);
  EXPECT_EQ(second->SrbStatus(), SRB_STATUS_BUSY);
  bench->port.Run();
  EXPECT_EQ(read->completions, 1);
  EXPECT_CODES(StatusOf(*read, path), kOk);
  EXPECT_EQ(DataArea(*read, path), Image(2048, 2048));
}

// Controller errors in the data phase of an IOCTL request land at the IOCTL
// offset too, and the card is usable afterwards.
TEST_P(PathTest, DataPhaseErrorReportedInTheStatusBlock) {
  const Path path = GetParam();
  bench->controller.ForceErrorsAtBlock(1, kDataCrcError);
  EXPECT_CODES(Status(path, kOpShared, 18, 0, 2048), kMediumError);
  RequestPtr again = Run(PassThrough(path, kOpShared, 18, 0, 2048));
  EXPECT_CODES(StatusOf(*again, path), kOk);
  EXPECT_EQ(DataArea(*again, path), Image(0, 2048));
}

INSTANTIATE_TEST_SUITE_P(Paths, PathTest, ::testing::Values(Path::kIoctl, Path::kCdb), PathParamName);

// ---------------------------------------------------------------------------
// The exclusive lock against the disk commands and both vendor paths.

enum class Probe {
  kExclusiveInformation,
  kExclusiveNoOperation,
  kSharedInformation,
  kSharedNoOperation,
  kRead10,
  kWrite10,
  kReadCapacity
};

const char* ProbeName(Probe probe) {
  switch (probe) {
    case Probe::kExclusiveInformation: return "ExclusiveCardInformation";
    case Probe::kExclusiveNoOperation: return "ExclusiveNoOperation";
    case Probe::kSharedInformation: return "SharedCardInformation";
    case Probe::kSharedNoOperation: return "SharedNoOperation";
    case Probe::kRead10: return "Read10";
    case Probe::kWrite10: return "Write10";
    case Probe::kReadCapacity: return "ReadCapacity";
  }
  return "";
}

struct LockCase {
  bool locked;
  Probe probe;
  bool allowed;
};

class LockMatrix : public PassThroughTest, public ::testing::WithParamInterface<std::tuple<LockCase, Path>> {};

TEST_P(LockMatrix, ExclusivePathOnlyWithTheLockEverythingElseOnlyWithout) {
  const LockCase& c = std::get<0>(GetParam());
  const Path path = std::get<1>(GetParam());
  if (c.locked) Lock(path);
  bench->controller.ClearTrace();
  const std::vector<std::uint8_t> image_before = Image(0, 512);

  RequestPtr request;
  Codes outcome{};
  switch (c.probe) {
    case Probe::kExclusiveInformation:
    case Probe::kSharedInformation:
    case Probe::kExclusiveNoOperation:
    case Probe::kSharedNoOperation: {
      const bool exclusive = c.probe == Probe::kExclusiveInformation || c.probe == Probe::kExclusiveNoOperation;
      const bool information = c.probe == Probe::kExclusiveInformation || c.probe == Probe::kSharedInformation;
      outcome = Status(path, exclusive ? kOpExclusive : kOpShared, information ? 2 : 5, 0, 68);
      break;
    }
    case Probe::kRead10: request = bench->Read10(0, 512); break;
    case Probe::kWrite10: request = bench->Write10(0, Pattern(512, 3)); break;
    case Probe::kReadCapacity: request = bench->ReadCapacity(); break;
  }
  if (request) {
    EXPECT_EQ(request->SrbStatus(), c.allowed ? SRB_STATUS_SUCCESS : SRB_STATUS_ERROR);
    if (!c.allowed) {
      ASSERT_TRUE(request->sense_fetched);
      outcome = {static_cast<std::uint16_t>(request->sense[2] & 0x0F), request->sense[12]};
    }
  }
  if (c.allowed) {
    EXPECT_CODES(outcome, kOk);
    return;
  }
  EXPECT_CODES(outcome, kProtect);
  EXPECT_TRUE(Commands().empty());
  EXPECT_EQ(Image(0, 512), image_before);
}

INSTANTIATE_TEST_SUITE_P(
    Matrix, LockMatrix,
    ::testing::Combine(
        ::testing::Values(
            LockCase{false, Probe::kExclusiveInformation, false}, LockCase{false, Probe::kExclusiveNoOperation, true},
            LockCase{false, Probe::kSharedInformation, true}, LockCase{false, Probe::kSharedNoOperation, true},
            LockCase{false, Probe::kRead10, true}, LockCase{false, Probe::kWrite10, true},
            LockCase{false, Probe::kReadCapacity, true}, LockCase{true, Probe::kExclusiveInformation, true},
            LockCase{true, Probe::kExclusiveNoOperation, true}, LockCase{true, Probe::kSharedInformation, false},
            LockCase{true, Probe::kSharedNoOperation, true}, LockCase{true, Probe::kRead10, false},
            LockCase{true, Probe::kWrite10, false}, LockCase{true, Probe::kReadCapacity, false}),
        ::testing::Values(Path::kIoctl, Path::kCdb)),
    [](const auto& info) {
      const LockCase& c = std::get<0>(info.param);
      return std::string(c.locked ? "Locked_" : "Free_") + ProbeName(c.probe) + "_" + PathName(std::get<1>(info.param));
    });

// Whether the lock is held, seen from outside: releasing it succeeds only
// then (and releases it).
TEST_P(PathTest, LockAndUnlockTwice) {
  const Path path = GetParam();
  EXPECT_CODES(Status(path, kOpExclusive, 0), kOk);
  EXPECT_CODES(Status(path, kOpExclusive, 0), kProtect);
  // The lock stays held after the refused second take.
  EXPECT_EQ(bench->Read10(0, 512)->SrbStatus(), SRB_STATUS_ERROR);
  EXPECT_CODES(Status(path, kOpExclusive, 1), kOk);
  EXPECT_EQ(bench->Read10(0, 512)->SrbStatus(), SRB_STATUS_SUCCESS);
  EXPECT_CODES(Status(path, kOpExclusive, 1), kProtect);
  // Either path may release it: the lock has no owner.
  const Path other = path == Path::kIoctl ? Path::kCdb : Path::kIoctl;
  EXPECT_CODES(Status(path, kOpExclusive, 0), kOk);
  EXPECT_CODES(Status(other, kOpExclusive, 1), kOk);
}

TEST_F(PassThroughTest, StartStopUnitReleasesTheLockABusResetDoesNot) {
  Lock();
  bench->port.ResetBus();
  bench->port.Run();
  EXPECT_EQ(bench->Read10(0, 512)->SrbStatus(), SRB_STATUS_ERROR);
  EXPECT_CODES(Status(Path::kCdb, kOpExclusive, 2, 0, 68), kOk);

  RequestPtr stop = bench->Scsi({0x1B, 0, 0, 0, 0, 0}, 0);
  EXPECT_EQ(stop->SrbStatus(), SRB_STATUS_SUCCESS);
  // Not held any more: releasing it is refused.
  EXPECT_CODES(Status(Path::kCdb, kOpExclusive, 1), kProtect);
}

// HoldUnit makes TEST UNIT READY report a unit attention until REQUEST
// SENSE or the lock clears it; taking the lock clears it even when refused.
TEST_F(PassThroughTest, HoldUnitAndTheLock) {
  auto test_unit_ready_sense = [&]() -> std::optional<std::uint8_t> {
    RequestPtr request = bench->TestUnitReady();
    if (request->SrbStatus() == SRB_STATUS_SUCCESS) return std::nullopt;
    EXPECT_TRUE(request->sense_fetched);
    return static_cast<std::uint8_t>(request->sense[2] & 0x0F);
  };
  ASSERT_EQ(test_unit_ready_sense(), std::nullopt);

  EXPECT_CODES(Status(Path::kIoctl, kOpShared, 4), kOk);
  EXPECT_EQ(test_unit_ready_sense(), std::optional<std::uint8_t>(kUnitAttention.key));
  EXPECT_EQ(test_unit_ready_sense(), std::nullopt);  // the sense cleared it

  EXPECT_CODES(Status(Path::kCdb, kOpShared, 4), kOk);
  Lock(Path::kIoctl);
  EXPECT_EQ(test_unit_ready_sense(), std::nullopt);

  // Held on the exclusive path, then a second take that is refused.
  EXPECT_CODES(Status(Path::kCdb, kOpExclusive, 4), kOk);
  EXPECT_CODES(Status(Path::kCdb, kOpExclusive, 0), kProtect);
  EXPECT_EQ(test_unit_ready_sense(), std::nullopt);

  // Refused where the lock says no: no unit attention.
  EXPECT_CODES(Status(Path::kCdb, kOpShared, 4), kProtect);
  EXPECT_EQ(test_unit_ready_sense(), std::nullopt);
}

// NoOperation runs no exclusive-access check.
TEST_P(PathTest, NoOperationWhateverTheLock) {
  const Path path = GetParam();
  EXPECT_CODES(Status(path, kOpExclusive, 5), kOk);
  EXPECT_CODES(Status(path, kOpShared, 5), kOk);
  Lock(path);
  EXPECT_CODES(Status(path, kOpExclusive, 5), kOk);
  EXPECT_CODES(Status(path, kOpShared, 5), kOk);
  EXPECT_TRUE(Commands().empty());
}

// ---------------------------------------------------------------------------
// Card information (sub-operation 2).

sim::CardDescription MakeSpec(sim::SlotCard kind, std::uint64_t capacity, unsigned read_bl_len,
                              unsigned sector_size = 0x7F, std::optional<unsigned> c_size_mult = {}) {
  sim::CardDescription card_description = DefaultSpec();
  card_description.kind = kind;
  card_description.capacity = capacity;
  card_description.config.read_bl_len = read_bl_len;
  card_description.config.sector_size = sector_size;
  card_description.config.c_size_mult = c_size_mult;
  return card_description;
}

struct InformationCase {
  const char* name;
  sim::CardDescription card_description;
  unsigned c_size;  // what the card model encodes, checked first
  unsigned c_size_mult;
  std::vector<std::uint8_t> record;  // bytes 0..19; 20..67 are zero
  std::uint32_t cmd9_argument;
};

class CardInformationRecord : public PassThroughTest, public ::testing::WithParamInterface<InformationCase> {
  sim::CardDescription WantedCard() override { return GetParam().card_description; }
};

TEST_P(CardInformationRecord, ByteByByteOnBothPaths) {
  const InformationCase& c = GetParam();
  ASSERT_EQ(card->DecodedCsd().c_size, c.c_size);
  ASSERT_EQ(card->DecodedCsd().c_size_mult, c.c_size_mult);
  std::vector<std::uint8_t> expected = c.record;
  expected.resize(68, 0);
  for (Path path : {Path::kIoctl, Path::kCdb}) {
    SCOPED_TRACE(PathName(path));
    bench->controller.ClearTrace();
    RequestPtr request = Run(PassThrough(path, kOpShared, 2, 0, 80));
    EXPECT_CODES(StatusOf(*request, path), kOk);
    const std::vector<std::uint8_t> area = DataArea(*request, path);
    EXPECT_EQ(std::vector<std::uint8_t>(area.begin(), area.begin() + 68), expected);
    EXPECT_EQ(std::vector<std::uint8_t>(area.begin() + 68, area.end()), std::vector<std::uint8_t>(12, kFill));
    // The CSD is read afresh in stand-by, and the card is back in transfer.
    EXPECT_EQ(ArgumentOf(9), c.cmd9_argument);
    EXPECT_EQ(card->State(), sim::CardState::kTran);
    EXPECT_FALSE(IndicatorLit());
  }
}

INSTANTIATE_TEST_SUITE_P(Cards, CardInformationRecord,
                         ::testing::Values(
                             // 131072 blocks of 512, 8 heads, 32 sectors, 512 cylinders.
                             InformationCase{"Sd64MiB",
                                             MakeSpec(sim::SlotCard::kSd, 64ull << 20, 9),
                                             255,
                                             7,
                                             {0x00, 0x00, 0x02, 0x00, 0x80, 0x00, 0x00, 0x00, 0x00, 0x02,
                                              0x08, 0x00, 0x00, 0x02, 0x20, 0x00, 0x09, 0xFF, 0x00, 0x07},
                                             std::uint32_t{kSdRca} << 16},
                             // Exactly 0x80000000 bytes in 1024-byte blocks: 128 heads, 63
                             // sectors, 260 cylinders.
                             InformationCase{"Sd2GiB1024ByteBlocks",
                                             MakeSpec(sim::SlotCard::kSd, 2ull << 30, 10, 0x1F),
                                             4095,
                                             7,
                                             {0x00, 0x00, 0x20, 0x00, 0x20, 0x00, 0x00, 0x00, 0x04, 0x01,
                                              0x80, 0x00, 0x00, 0x04, 0x3F, 0x00, 0x0A, 0xFF, 0x0F, 0x07},
                                             std::uint32_t{kSdRca} << 16},
                             // 1 GiB in 2048-byte blocks: 64 heads, 63 sectors, 130 cylinders.
                             InformationCase{"Sd1GiB2048ByteBlocks",
                                             MakeSpec(sim::SlotCard::kSd, 1ull << 30, 11),
                                             1023,
                                             7,
                                             {0x00, 0x00, 0x08, 0x00, 0x80, 0x00, 0x00, 0x00, 0x82, 0x00,
                                              0x40, 0x00, 0x00, 0x08, 0x3F, 0x00, 0x0B, 0xFF, 0x03, 0x07},
                                             std::uint32_t{kSdRca} << 16},
                             // 1 MiB with C_SIZE_MULT 2 and an erase sector of one block: 2
                             // heads, 16 sectors, 64 cylinders.
                             InformationCase{"Sd1MiBMultiplier2",
                                             MakeSpec(sim::SlotCard::kSd, 1ull << 20, 9, 0, 2),
                                             127,
                                             2,
                                             {0x00, 0x08, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x40, 0x00,
                                              0x02, 0x00, 0x00, 0x02, 0x10, 0x00, 0x09, 0x7F, 0x00, 0x02},
                                             std::uint32_t{kSdRca} << 16},
                             // A MultiMediaCard at address 1; CSD bits 45..39 lie in its erase
                             // group fields, all ones here.
                             InformationCase{"Mmc16MiB",
                                             MakeSpec(sim::SlotCard::kMmc, 16ull << 20, 9),
                                             63,
                                             7,
                                             {0x00, 0x80, 0x00, 0x00, 0x80, 0x00, 0x00, 0x00, 0x00, 0x02,
                                              0x02, 0x00, 0x00, 0x02, 0x20, 0x00, 0x09, 0x3F, 0x00, 0x07},
                                             0x00010000}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_P(PathTest, CardInformationNeeds68Bytes) {
  const Path path = GetParam();
  RequestPtr short_request = Run(PassThrough(path, kOpShared, 2, 0, 67));
  EXPECT_CODES(StatusOf(*short_request, path), kHardware);
  EXPECT_EQ(DataArea(*short_request, path), std::vector<std::uint8_t>(67, kFill));
  EXPECT_TRUE(Commands().empty());
  RequestPtr exact = Run(PassThrough(path, kOpShared, 2, 0, 68));
  EXPECT_CODES(StatusOf(*exact, path), kOk);
  EXPECT_EQ(Le32(exact->data, DataOffset(path)), 131072u);
}

// The capacity is the product of block length and block count without
// wrapping: 2^32 bytes is beyond the geometry, as is anything above 2 GiB.
TEST_P(PathTest, CapacityBeyondTwoGibibytesHasNoGeometry) {
  const Path path = GetParam();
  struct Code {
    unsigned read_bl_len, c_size, c_size_mult;
  };
  for (const Code code : {Code{11, 4095, 7}, Code{11, 2048, 7}, Code{10, 4095, 7}}) {
    SCOPED_TRACE("READ_BL_LEN " + std::to_string(code.read_bl_len) + " C_SIZE " + std::to_string(code.c_size));
    decorated->csd = CapacityCsd(card->Csd(), code.read_bl_len, code.c_size, code.c_size_mult);
    RequestPtr request = Run(PassThrough(path, kOpShared, 2, 0, 68));
    const std::vector<std::uint8_t> area = DataArea(*request, path);
    if (code.read_bl_len == 10) {
      // Exactly 0x80000000 bytes still has one.
      EXPECT_CODES(StatusOf(*request, path), kOk);
      EXPECT_EQ(Le16(request->data, DataOffset(path) + 8), 260);
      EXPECT_EQ(Le16(request->data, DataOffset(path) + 10), 128);
      EXPECT_EQ(Le16(request->data, DataOffset(path) + 14), 63);
      continue;
    }
    EXPECT_CODES(StatusOf(*request, path), kMediumError);
    EXPECT_EQ(area, std::vector<std::uint8_t>(68, kFill));
  }
}

// A CSD that cannot be decoded (READ_BL_LEN above 11) leaves no block length:
// card information reports not ready, and every sub-operation with a data
// phase is refused before any card command (the data phase sizes its chunks
// by the block length, the SD status and the 8-byte commands included).
TEST_P(PathTest, UndecodableCsdLeavesTheCardNotReadyForData) {
  const Path path = GetParam();
  decorated->csd = WithBits(card->Csd(), 83, 80, 12);
  RequestPtr information = Run(PassThrough(path, kOpShared, 2, 0, 68));
  EXPECT_CODES(StatusOf(*information, path), kNotReady);
  EXPECT_EQ(DataArea(*information, path), std::vector<std::uint8_t>(68, kFill));
  for (std::uint8_t sub_operation : {3, 18, 25, 82, 89, 107, 108, 109, 110, 111, 112}) {
    SCOPED_TRACE("sub-operation " + std::to_string(sub_operation));
    bench->controller.ClearTrace();
    EXPECT_CODES(Status(path, kOpShared, sub_operation, 0, 512), kNotReady);
    EXPECT_TRUE(Commands().empty());
    EXPECT_FALSE(IndicatorLit());
  }
  // Device information shows the card without a capacity (and active: a
  // refused data sub-operation on the shared path leaves the flag as its
  // entry set it).
  RequestPtr device = Run(OutputRequest(path, kOpInformation, 0, 12));
  EXPECT_EQ(Le32(device->data, OutputOffset(path)), 0x0Bu);
  EXPECT_EQ(Le32(device->data, OutputOffset(path) + 4), 0u);
}

// ---------------------------------------------------------------------------
// Block reads and writes (sub-operations 18 and 25).

TEST_P(PathTest, ReadBlocksFromTheImage) {
  const Path path = GetParam();
  struct Read {
    std::uint32_t argument, length;
  };
  for (const Read read : {Read{0, 512}, Read{7, 100}, Read{100, 4096}, Read{131071, 512}}) {
    SCOPED_TRACE("block " + std::to_string(read.argument) + ", " + std::to_string(read.length) + " bytes");
    bench->controller.ClearTrace();
    RequestPtr request = Run(PassThrough(path, kOpShared, 18, read.argument, read.length));
    EXPECT_CODES(StatusOf(*request, path), kOk);
    EXPECT_EQ(ArgumentOf(18), read.argument * 512u);
    EXPECT_EQ(DataArea(*request, path), Image(read.argument * 512ull, read.length));
    EXPECT_FALSE(Adapter()->Host.AccessActive);
  }
}

TEST_P(PathTest, WriteBlocksToTheImage) {
  const Path path = GetParam();
  const std::vector<std::uint8_t> data = Pattern(1024, 0x31);
  RequestPtr request = PassThrough(path, kOpShared, 25, 5, 1024);
  SetDataArea(*request, path, data);
  Run(request);
  EXPECT_CODES(StatusOf(*request, path), kOk);
  EXPECT_EQ(ArgumentOf(25), 2560u);
  EXPECT_EQ(Image(2560, 1024), data);

  // A partial block stores only its bytes.
  const std::vector<std::uint8_t> tail_before = Image(4608 + 100, 412);
  const std::vector<std::uint8_t> part = Pattern(100, 0x77);
  RequestPtr partial = PassThrough(path, kOpExclusive, 25, 9, 100);
  SetDataArea(*partial, path, part);
  Lock(path);
  Run(partial);
  EXPECT_CODES(StatusOf(*partial, path), kOk);
  EXPECT_EQ(Image(4608, 100), part);
  EXPECT_EQ(Image(4608 + 100, 412), tail_before);
}

// A block number whose byte address does not fit in 32 bits, and a data area
// above one block that is not whole blocks, are refused before the card is
// asked; the largest address that fits goes to the card.
TEST_P(PathTest, BlockRefusalsBeforeAnyCardCommand) {
  const Path path = GetParam();
  struct Refusal {
    std::uint8_t sub_operation;
    std::uint32_t argument, length;
    Codes codes;
  };
  for (const Refusal r :
       {Refusal{18, 0x00800000, 512, kIllegal}, Refusal{18, 0xFFFFFFFF, 512, kIllegal},
        Refusal{25, 0x00800001, 512, kIllegal}, Refusal{18, 0, 513, kHardware}, Refusal{18, 0, 1000, kHardware},
        Refusal{25, 0, 513, kHardware}, Refusal{25, 0, 3, kHardware}}) {
    SCOPED_TRACE("sub-operation " + std::to_string(r.sub_operation) + " argument " + std::to_string(r.argument) +
                 " length " + std::to_string(r.length));
    bench->controller.ClearTrace();
    const std::vector<std::uint8_t> image_before = Image(0, 1024);
    EXPECT_CODES(Status(path, kOpShared, r.sub_operation, r.argument, r.length), r.codes);
    EXPECT_TRUE(Commands().empty());
    EXPECT_FALSE(IndicatorLit());
    EXPECT_EQ(Image(0, 1024), image_before);
  }
  bench->controller.ClearTrace();
  const Codes beyond = Status(path, kOpShared, 18, 0x007FFFFF, 512);
  EXPECT_EQ(ArgumentOf(18), 0xFFFFFE00u);
  EXPECT_NE(beyond.key, kOk.key);
  // The card is usable afterwards.
  RequestPtr again = Run(PassThrough(path, kOpShared, 18, 1, 512));
  EXPECT_CODES(StatusOf(*again, path), kOk);
  EXPECT_EQ(DataArea(*again, path), Image(512, 512));
}

// A data area of more blocks than the 16-bit block-count register holds is
// refused before any card command (a wrapped count would move a fraction of
// it and report success). The control path is not limited by the port's
// maximum transfer length, so such areas do reach the driver.
TEST_F(PassThroughTest, BlockCountAboveTheRegisterIsRefused) {
  const Path path = Path::kIoctl;
  struct Case {
    std::uint8_t sub_operation;
    std::uint32_t blocks;
  };
  for (const Case c : {Case{18, 65536}, Case{18, 65537}, Case{25, 65536}, Case{82, 65536}, Case{89, 65537}}) {
    SCOPED_TRACE("sub-operation " + std::to_string(c.sub_operation) + ", " + std::to_string(c.blocks) + " blocks");
    bench->controller.ClearTrace();
    const std::vector<std::uint8_t> image_before = Image(0, 4096);
    EXPECT_CODES(Status(path, kOpShared, c.sub_operation, 0, c.blocks * 512), kHardware);
    EXPECT_TRUE(Commands().empty());
    EXPECT_FALSE(IndicatorLit());
    EXPECT_EQ(Image(0, 4096), image_before);
  }
  // The largest count that fits still moves every byte.
  bench->controller.ClearTrace();
  RequestPtr request = Run(PassThrough(path, kOpShared, 18, 0, 65535u * 512));
  EXPECT_CODES(StatusOf(*request, path), kOk);
  EXPECT_EQ(DataArea(*request, path), Image(0, 65535u * 512));
}

class LargeBlockPassThrough : public PassThroughTest, public ::testing::WithParamInterface<Path> {
  sim::CardDescription WantedCard() override { return MakeSpec(sim::SlotCard::kSd, 64ull << 20, 10); }
};

// Block numbers count 512-byte blocks whatever the card's own block length
// (the card was switched to 512-byte blocks when it was selected), before and
// after READ CAPACITY alike.
TEST_P(LargeBlockPassThrough, BlockNumbersCountSectors) {
  const Path path = GetParam();
  for (bool after_capacity : {false, true}) {
    SCOPED_TRACE(after_capacity ? "after READ CAPACITY" : "before READ CAPACITY");
    if (after_capacity) {
      ASSERT_EQ(bench->ReadCapacity()->SrbStatus(), SRB_STATUS_SUCCESS);
    }
    bench->controller.ClearTrace();
    RequestPtr request = Run(PassThrough(path, kOpShared, 18, 3, 2048));
    EXPECT_CODES(StatusOf(*request, path), kOk);
    EXPECT_EQ(ArgumentOf(18), 1536u);
    EXPECT_EQ(DataArea(*request, path), Image(1536, 2048));
    bench->controller.ClearTrace();
    EXPECT_CODES(Status(path, kOpShared, 18, 0x00800000, 1024), kIllegal);
    EXPECT_CODES(Status(path, kOpShared, 18, 0, 1000), kHardware);
    EXPECT_TRUE(Commands().empty());
  }
}

INSTANTIATE_TEST_SUITE_P(Paths, LargeBlockPassThrough, ::testing::Values(Path::kIoctl, Path::kCdb), PathParamName);

// The write-protect tab stops block writes and the protected-area
// multi-block write; reads and the 8-byte protected-area writes go on.
TEST_P(PathTest, WriteProtectTab) {
  const Path path = GetParam();
  card->SetWriteProtectTab(true);
  for (std::uint8_t sub_operation : {25, 89}) {
    bench->controller.ClearTrace();
    EXPECT_CODES(Status(path, kOpShared, sub_operation, 0, 512), kProtect);
    EXPECT_TRUE(Commands().empty());
    EXPECT_FALSE(IndicatorLit());
  }
  // The tab is tested before the length.
  EXPECT_CODES(Status(path, kOpShared, 25, 0, 3), kProtect);
  EXPECT_CODES(Status(path, kOpShared, 89, 0, 100), kProtect);
  EXPECT_CODES(Status(path, kOpShared, 18, 0, 512), kOk);
  EXPECT_CODES(Status(path, kOpShared, 82, 0, 512), kOk);
  EXPECT_CODES(Status(path, kOpShared, 109, 0, 8), kOk);
}

// ---------------------------------------------------------------------------
// The protected-area commands, carried as a transport.

TEST_P(PathTest, ProtectedAreaWriteAndReadBack) {
  const Path path = GetParam();
  const std::vector<std::uint8_t> data = Pattern(1024, 0x5C);
  // The block's argument is not sent with these two.
  RequestPtr write = PassThrough(path, kOpShared, 89, 0x1234, 1024);
  SetDataArea(*write, path, data);
  Run(write);
  EXPECT_CODES(StatusOf(*write, path), kOk);
  EXPECT_EQ(ArgumentOf(25), 0u);
  EXPECT_EQ(card->ProtectedArea(0, 1024), data);

  bench->controller.ClearTrace();
  RequestPtr read = Run(PassThrough(path, kOpShared, 82, 0x1234, 1024));
  EXPECT_CODES(StatusOf(*read, path), kOk);
  EXPECT_EQ(ArgumentOf(18), 0u);
  EXPECT_EQ(DataArea(*read, path), data);
  EXPECT_EQ(card->CommandCount(18, true), 1u);
  EXPECT_EQ(card->State(), sim::CardState::kTran);
}

TEST_P(PathTest, MediaKeyBlockTakesTheArgument) {
  const Path path = GetParam();
  const std::uint32_t argument = 0x00ABCDEF;
  RequestPtr request = Run(PassThrough(path, kOpShared, 107, argument, 1536));
  EXPECT_CODES(StatusOf(*request, path), kOk);
  EXPECT_EQ(ArgumentOf(43), argument);
  std::vector<std::uint8_t> expected(1536);
  for (std::size_t i = 0; i < expected.size(); ++i) expected[i] = sim::MemoryCard::MediaKeyBlockByte(argument, i);
  EXPECT_EQ(DataArea(*request, path), expected);
}

// The multi-block protected-area commands move whole 512-byte blocks only.
TEST_P(PathTest, ProtectedMultiBlockLengthRefusals) {
  const Path path = GetParam();
  for (std::uint8_t sub_operation : {82, 89, 107}) {
    for (std::uint32_t length : {0u, 8u, 100u, 511u, 513u, 1000u}) {
      SCOPED_TRACE("sub-operation " + std::to_string(sub_operation) + " length " + std::to_string(length));
      bench->controller.ClearTrace();
      EXPECT_CODES(Status(path, kOpShared, sub_operation, 0, length), kHardware);
      EXPECT_TRUE(Commands().empty());
      EXPECT_FALSE(IndicatorLit());
    }
  }
}

// The media id: 8 bytes whatever the data area, the argument passed on.
TEST_P(PathTest, MediaIdMovesEightBytes) {
  const Path path = GetParam();
  RequestPtr request = Run(PassThrough(path, kOpShared, 108, 0x00C0FFEE, 64));
  EXPECT_CODES(StatusOf(*request, path), kOk);
  EXPECT_EQ(ArgumentOf(44), 0x00C0FFEEu);
  const sim::CidFields cid = card->DecodedCid();
  const std::vector<std::uint8_t> id = {
      static_cast<std::uint8_t>(cid.mid),       static_cast<std::uint8_t>(cid.oid >> 8),
      static_cast<std::uint8_t>(cid.oid),       static_cast<std::uint8_t>(cid.psn >> 24),
      static_cast<std::uint8_t>(cid.psn >> 16), static_cast<std::uint8_t>(cid.psn >> 8),
      static_cast<std::uint8_t>(cid.psn),       static_cast<std::uint8_t>(cid.prv)};
  const std::vector<std::uint8_t> area = DataArea(*request, path);
  EXPECT_EQ(std::vector<std::uint8_t>(area.begin(), area.begin() + 8), id);
  EXPECT_EQ(std::vector<std::uint8_t>(area.begin() + 8, area.end()), std::vector<std::uint8_t>(56, kFill));
}

// Challenge and response: each 8-byte command sends 0 as its argument.
TEST_P(PathTest, ChallengesAndResponses) {
  const Path path = GetParam();
  const std::vector<std::uint8_t> first = Pattern(8, 0x10);
  const std::vector<std::uint8_t> second = Pattern(8, 0x90);
  auto send = [&](std::uint8_t sub_operation, const std::vector<std::uint8_t>& challenge) {
    RequestPtr request = PassThrough(path, kOpShared, sub_operation, 0xDEADBEEF, 8);
    SetDataArea(*request, path, challenge);
    Run(request);
    EXPECT_CODES(StatusOf(*request, path), kOk);
  };
  auto receive = [&](std::uint8_t sub_operation) {
    RequestPtr request = Run(PassThrough(path, kOpShared, sub_operation, 0xDEADBEEF, 16));
    EXPECT_CODES(StatusOf(*request, path), kOk);
    const std::vector<std::uint8_t> area = DataArea(*request, path);
    EXPECT_EQ(std::vector<std::uint8_t>(area.begin() + 8, area.end()), std::vector<std::uint8_t>(8, kFill));
    return std::vector<std::uint8_t>(area.begin(), area.begin() + 8);
  };
  std::vector<std::uint8_t> expected_second(8), expected_first(8);
  for (std::size_t i = 0; i < 8; ++i) {
    expected_first[i] = first[i] ^ sim::MemoryCard::kRn2Mask;
    expected_second[i] = second[i] ^ sim::MemoryCard::kRes1Mask;
  }
  send(109, first);
  EXPECT_EQ(receive(110), expected_first);
  send(111, second);
  EXPECT_EQ(receive(112), expected_second);
  for (std::uint8_t index : {45, 46, 47, 48}) {
    SCOPED_TRACE("ACMD" + std::to_string(index));
    EXPECT_EQ(ArgumentOf(index), 0u);
  }
}

TEST_P(PathTest, EightByteCommandsNeedEightBytes) {
  const Path path = GetParam();
  for (std::uint8_t sub_operation : {108, 109, 110, 111, 112}) {
    SCOPED_TRACE("sub-operation " + std::to_string(sub_operation));
    bench->controller.ClearTrace();
    RequestPtr request = Run(PassThrough(path, kOpShared, sub_operation, 0, 7));
    EXPECT_CODES(StatusOf(*request, path), kHardware);
    EXPECT_EQ(DataArea(*request, path), std::vector<std::uint8_t>(7, kFill));
    EXPECT_TRUE(Commands().empty());
    EXPECT_FALSE(IndicatorLit());
  }
}

// ---------------------------------------------------------------------------
// SD status (sub-operation 3) and the protected-area size.

struct SdStatusCase {
  const char* name;
  std::uint32_t protected_area_units;
  std::optional<unsigned> c_size_mult;
  std::uint32_t size;  // SIZE_OF_PROTECTED_AREA x 2^(C_SIZE_MULT + 2)
};

class SdStatus : public PassThroughTest, public ::testing::WithParamInterface<std::tuple<SdStatusCase, Path>> {
  sim::CardDescription WantedCard() override {
    sim::CardDescription card_description =
        MakeSpec(sim::SlotCard::kSd, 64ull << 20, 9, 0x7F, std::get<0>(GetParam()).c_size_mult);
    card_description.config.protected_area_units = std::get<0>(GetParam()).protected_area_units;
    return card_description;
  }
};

TEST_P(SdStatus, ProtectedAreaSizeAtOffset60) {
  const SdStatusCase& c = std::get<0>(GetParam());
  const Path path = std::get<1>(GetParam());
  RequestPtr request = VendorRequest(path, CommandBlock(kOpShared, 3), 64);
  std::vector<std::uint8_t> expected = request->data;
  Run(request);
  EXPECT_CODES(StatusOf(*request, path), kOk);
  if (path == Path::kIoctl) PutLe32(&expected[kReturnCodeOffset], kReturnAccepted);
  std::fill_n(expected.begin() + static_cast<std::ptrdiff_t>(StatusOffset(path)), kStatusLength, 0);
  PutLe32(&expected[60], c.size);
  // Only the status block and the size are written: the raw SD status stays
  // in the driver.
  EXPECT_EQ(request->data, expected);
  EXPECT_EQ(card->CommandCount(13, true), 1u);
  EXPECT_EQ(Adapter()->Vendor.SdStatus[4], static_cast<std::uint8_t>(c.protected_area_units >> 24));
  EXPECT_EQ(Adapter()->Vendor.SdStatus[7], static_cast<std::uint8_t>(c.protected_area_units));
  EXPECT_FALSE(Adapter()->Host.AccessActive);
}

INSTANTIATE_TEST_SUITE_P(Sizes, SdStatus,
                         ::testing::Combine(::testing::Values(SdStatusCase{"Units256Multiplier7", 0x100, {}, 0x20000},
                                                              SdStatusCase{"Units5Multiplier3", 5, 3u, 160},
                                                              SdStatusCase{"NoProtectedArea", 0, {}, 0}),
                                            ::testing::Values(Path::kIoctl, Path::kCdb)),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param).name) + "_" + PathName(std::get<1>(info.param));
                         });

TEST_P(PathTest, SdStatusNeedsABufferOf64Bytes) {
  const Path path = GetParam();
  RequestPtr request = Run(VendorRequest(path, CommandBlock(kOpShared, 3), 63));
  EXPECT_CODES(StatusOf(*request, path), kHardware);
  EXPECT_TRUE(Commands().empty());
  EXPECT_FALSE(IndicatorLit());
}

// ---------------------------------------------------------------------------
// ACMD49 (sub-operation 113).

// The capacity device information reports: it decodes the CSD the driver
// holds.
std::uint32_t ReportedCapacity(PassThroughTest&, const std::function<RequestPtr(RequestPtr)>& run) {
  RequestPtr request = run(OutputRequest(Path::kCdb, kOpInformation, 0, 12));
  return Le32(request->data, 4);
}

TEST_P(PathTest, Acmd49ThenTheCsdAgain) {
  const Path path = GetParam();
  auto run = [&](RequestPtr r) { return Run(r); };
  // The card now sends a CSD for 32 MiB; only a fresh CMD9 brings it in.
  decorated->csd = CapacityCsd(card->Csd(), 9, 127, 7);
  EXPECT_EQ(ReportedCapacity(*this, run), 64u << 20);
  bench->controller.ClearTrace();
  EXPECT_CODES(Status(path, kOpShared, 113, 0x1234), kOk);
  const std::vector<std::uint8_t> indices = CommandIndices();
  ASSERT_GE(indices.size(), 3u);
  EXPECT_EQ(indices[0], 55);
  EXPECT_EQ(indices[1], 49);
  EXPECT_EQ(ArgumentOf(49), 0u);
  EXPECT_NE(std::find(indices.begin(), indices.end(), 9), indices.end());
  EXPECT_EQ(card->State(), sim::CardState::kTran);
  EXPECT_EQ(ReportedCapacity(*this, run), 32u << 20);
  EXPECT_FALSE(IndicatorLit());
}

// In the transfer state an ACMD49 without an answer is not an error. Either
// the command is lost on the line, or the card takes it and the controller
// flags the response as timed out; the host cannot tell which, and a card
// that never saw it would take the next command as an application command,
// so the card is recovered: identified again from CMD0, after which the
// driver holds the CSD the card reports now.
TEST_P(PathTest, Acmd49TimeOutInTheTransferState) {
  const Path path = GetParam();
  auto run = [&](RequestPtr r) { return Run(r); };
  decorated->csd = CapacityCsd(card->Csd(), 9, 127, 7);
  for (bool lost : {true, false}) {
    SCOPED_TRACE(lost ? "lost on the line" : "response flagged as timed out");
    if (lost) {
      card->SilenceCommand(49, true, 1);
    } else {
      // CMD55 is the next command, ACMD49 the one after.
      bench->controller.ForceErrorsAtCommand(bench->controller.CommandsIssued() + 2, 0x0008);
    }
    bench->controller.ClearTrace();
    EXPECT_CODES(Status(path, kOpShared, 113), kOk);
    const std::vector<std::uint8_t> commands = CommandIndices();
    ASSERT_GE(commands.size(), 3u);
    EXPECT_EQ(std::vector<std::uint8_t>(commands.begin(), commands.begin() + 3),
              (std::vector<std::uint8_t>{55, 49, 0}));
    EXPECT_EQ(ReportedCapacity(*this, run), 32u << 20);
  }
  // Once the card's programming is over it reads as before.
  bench->port.RunFor(10 * sim::kMillisecond);
  RequestPtr read = Run(PassThrough(path, kOpShared, 18, 0, 512));
  EXPECT_CODES(StatusOf(*read, path), kOk);
  EXPECT_EQ(DataArea(*read, path), Image(0, 512));
}

class MmcPassThrough : public PassThroughTest, public ::testing::WithParamInterface<Path> {
  sim::CardDescription WantedCard() override { return MakeSpec(sim::SlotCard::kMmc, 16ull << 20, 9); }
};

// A MultiMediaCard has no application commands: it takes the index after
// CMD55 as its standard command, so ACMD25 would overwrite its first user
// blocks and ACMD18 return them. The SD-only sub-operations are refused as
// illegal before any card command; the rest work on it.
TEST_P(MmcPassThrough, SdOnlySubOperationsAreRefused) {
  const Path path = GetParam();
  const std::vector<std::uint8_t> image_before = Image(0, 4096);
  for (std::uint8_t sub_operation : {3, 82, 89, 107, 108, 109, 110, 111, 112, 113}) {
    SCOPED_TRACE("sub-operation " + std::to_string(sub_operation));
    bench->controller.ClearTrace();
    RequestPtr request = PassThrough(path, kOpShared, sub_operation, 0, 1024);
    SetDataArea(*request, path, Pattern(1024, sub_operation));
    Run(request);
    EXPECT_CODES(StatusOf(*request, path), kIllegal);
    EXPECT_TRUE(Commands().empty());
    EXPECT_FALSE(IndicatorLit());
  }
  EXPECT_EQ(Image(0, 4096), image_before);
  // The exclusive-access check still comes first.
  EXPECT_CODES(Status(path, kOpExclusive, 89, 0, 512), kProtect);
  // Block reads and writes and the card information work.
  RequestPtr read = Run(PassThrough(path, kOpShared, 18, 2, 512));
  EXPECT_CODES(StatusOf(*read, path), kOk);
  EXPECT_EQ(DataArea(*read, path), Image(1024, 512));
  EXPECT_CODES(Status(path, kOpShared, 2, 0, 68), kOk);
}

INSTANTIATE_TEST_SUITE_P(Paths, MmcPassThrough, ::testing::Values(Path::kIoctl, Path::kCdb), PathParamName);

// A data command that the card does not answer starts no data phase, so no
// interrupt will end it: the request must end with a failure at once, not
// wait for the port driver's time-out and its bus reset (which leaves the
// status block of an accepted request, success, in the caller's buffer).
TEST_P(PathTest, DataCommandWithoutAnswerEndsWithAFailure) {
  const Path path = GetParam();
  card->SilenceCommand(18, false, 1);
  RequestPtr request = PassThrough(path, kOpShared, 18, 0, 512);
  bench->port.Execute(request, 20 * sim::kSecond);
  EXPECT_EQ(request->completions, 1);
  EXPECT_FALSE(request->completed_by_reset);
  EXPECT_NE(ReadStatus(*request, path).sense_key, 0);
}

}  // namespace
