// The command engine at unit level: the driver loaded on the bench, its
// engine called directly. Response decoding is shown against a scripted card
// that answers exactly what each case needs; the failure paths, the recovery
// they start and the block registers of data commands against a real card
// model in stand-by or transfer.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "driver/miniport/adapter.h"
#include "driver/sdhost/bringup.h"
#include "driver/sdhost/commands.h"
#include "driver/sdhost/host.h"
#include "sim/bench.h"
#include "tests/support/driver_fixture.h"
#include "tests/support/stub_card.h"

namespace {

using sim::BusEventKind;
using sim::kMicrosecond;
using sim::kMillisecond;
using sim::Time;

// Registers and bits as the controller defines them, written out here.
constexpr std::uint32_t kRegCommand = 0x00;
constexpr std::uint32_t kRegArgument = 0x04;
constexpr std::uint32_t kRegStopControl = 0x08;
constexpr std::uint32_t kRegBlockCount = 0x0A;
constexpr std::uint32_t kRegResponse = 0x0C;
constexpr std::uint32_t kRegCardStatus = 0x1C;
constexpr std::uint32_t kRegBufferStatus = 0x1E;
constexpr std::uint32_t kRegBlockLength = 0x26;
constexpr std::uint32_t kStopAutomatic = 0x0100;
constexpr std::uint16_t kErrorDataCrc = 0x04;
constexpr std::uint16_t kErrorTimeout = 0x08;

// Command words, written out from the command word format.
constexpr std::uint16_t kCmd0 = 0x0300;
constexpr std::uint16_t kCmd1 = 0x0701;
constexpr std::uint16_t kCmd2 = 0x0602;
constexpr std::uint16_t kCmd3 = 0x0403;
constexpr std::uint16_t kCmd7Select = 0x0507;
constexpr std::uint16_t kCmd7Deselect = 0x0307;
constexpr std::uint16_t kCmd9 = 0x0609;
constexpr std::uint16_t kCmd10 = 0x060A;  // SEND_CID: an R2 that is not the CSD
constexpr std::uint16_t kCmd13 = 0x040D;
constexpr std::uint16_t kCmd18 = 0x3C12;
constexpr std::uint16_t kCmd25 = 0x2C19;
constexpr std::uint16_t kCmd55 = 0x0437;
constexpr std::uint16_t kAcmd6 = 0x0446;
constexpr std::uint16_t kAcmd13 = 0x1C4D;
constexpr std::uint16_t kAcmd18 = 0x7C52;
constexpr std::uint16_t kAcmd25 = 0x6C59;
constexpr std::uint16_t kAcmd43 = 0x7C6B;
constexpr std::uint16_t kAcmd44 = 0x5C6C;
constexpr std::uint16_t kAcmd45 = 0x4C6D;
constexpr std::uint16_t kAcmd46 = 0x5C6E;
constexpr std::uint16_t kAcmd48 = 0x5C70;
constexpr std::uint16_t kAcmd49 = 0x4571;

constexpr SHORT kResultOk = 0;
constexpr SHORT kResultInvalid = -3;
constexpr SHORT kResultTimeout = -6;
constexpr SHORT kResultNoResponse = -8;
constexpr USHORT kStateStandby = 3;
constexpr USHORT kStateTransfer = 4;

constexpr Time kBoundedWait = 1500 * kMillisecond;
constexpr Time kWaitSlack = 100 * kMillisecond;

// Collects, in trace order, the value of every register write to `offset` made at or after trace
// position `from`, so a test can check both which values were written and how many times. For
// example, one ordinary command yields one block length write, and a command with the CMD55 prefix
// yields two.
std::vector<std::uint32_t> WritesSince(const sim::Controller& hc, std::size_t from, std::uint32_t offset) {
  std::vector<std::uint32_t> out;
  const auto& trace = hc.Trace();
  for (std::size_t i = from; i < trace.size(); ++i)
    if (trace[i].kind == sim::AccessKind::kRegisterWrite && trace[i].offset == offset) out.push_back(trace[i].value);
  return out;
}

// Reads of the byte (or word) at `offset` since trace position `from`, repeats counted.
std::uint64_t ReadsSince(const sim::Controller& hc, std::size_t from, std::uint32_t offset) {
  std::uint64_t n = 0;
  const auto& trace = hc.Trace();
  for (std::size_t i = from; i < trace.size(); ++i)
    if (trace[i].kind == sim::AccessKind::kRegisterRead && trace[i].offset == offset) n += trace[i].repeat;
  return n;
}

// Counts power-off events in the bus trace from index `from` onwards. The tests read a count of
// exactly one as a recovery and zero as none.
std::size_t PowerOffsSince(const sim::Controller& hc, std::size_t from) {
  const auto& trace = hc.BusTrace();
  return static_cast<std::size_t>(
      std::count_if(trace.begin() + static_cast<std::ptrdiff_t>(from), trace.end(),
                    [](const sim::BusEvent& e) { return e.kind == BusEventKind::kPowerOff; }));
}

// Base: the loaded driver, with access to the engine.
class EngineBase : public sdtest::LoadedDriver {
 protected:
  sim::Controller& hc() { return bench->controller; }
  SD_CARD& Card() { return Adapter()->Host.Card; }
  // Runs the driver's IssueCommand on the adapter's host. A PortBinding to the bench port is held
  // for the whole call, as every direct driver call in these tests does.
  BOOLEAN Issue(std::uint16_t word, std::uint32_t argument) {
    sim::PortBinding bind(bench->port);
    return IssueCommand(&Adapter()->Host, word, argument);
  }
  // Trace sizes and clock time taken before an action. Helpers given `access` or `bus` then look
  // only at what the action itself did, and `time` measures how long it took.
  struct Marks {
    std::size_t access;
    std::size_t bus;
    Time time;
  };
  Marks Mark() { return {hc().Trace().size(), hc().BusTrace().size(), bench->clock.Now()}; }
};

// ---------------------------------------------------------------------------
// Against a scripted card: the slot is empty while the driver loads, then
// the script goes in, the card is powered and the host set up. The card
// stays below the transfer state, so no failure starts a recovery.

class StubEngine : public EngineBase {
 protected:
  // Loads the driver with no card in the slot, so the stub card can be put in afterwards and the
  // engine never meets the real card model.
  sim::BenchOptions Options() override {
    sim::BenchOptions o;
    o.card.kind = sim::SlotCard::kNone;
    return o;
  }
  // Order matters here. The stub is inserted after the base setup has loaded the driver, then the
  // card is powered and the host initialised, so the first command a test issues finds a host
  // ready to send.
  void SetUp() override {
    EngineBase::SetUp();
    stub = std::make_shared<stub::StubCard>();
    hc().InsertCard(stub);
    sim::PortBinding bind(bench->port);
    SetCardPower(&Adapter()->Host, TRUE);
    InitializeHost(&Adapter()->Host);
  }
  static sim::BusResponse Short(std::uint8_t index, std::uint32_t payload) {
    return stub::StubCard::Short(index, payload);
  }
  std::shared_ptr<stub::StubCard> stub;
};

// Worked cases from the table below. 0xFFFFFFFF becomes 0x80FFFF00, keeping bit 31 and bits 8 to
// 23. 0x7F0000FF becomes 0, because bits 24 to 30 and 0 to 7 are dropped.
struct R3Case {
  std::uint32_t payload;
  std::uint32_t ocr;
};

class R3Decoding : public StubEngine, public ::testing::WithParamInterface<R3Case> {};

TEST_P(R3Decoding, KeepsVoltageWindowAndPowerUpBit) {
  // The stub's answers are keyed by command index, here 1. The payload is whatever the case under
  // test needs.
  stub->answers[1] = Short(0x3F, GetParam().payload);
  EXPECT_TRUE(Issue(kCmd1, 0));
  EXPECT_EQ(Card().Ocr, GetParam().ocr);
}

INSTANTIATE_TEST_SUITE_P(Table, R3Decoding,
                         ::testing::Values(R3Case{0xFFFFFFFF, 0x80FFFF00}, R3Case{0x00FF8000, 0x00FF8000},
                                           R3Case{0x80FF80FF, 0x80FF8000}, R3Case{0x7F0000FF, 0x00000000},
                                           R3Case{0x00000100, 0x00000100}));

struct R6Case {
  std::uint32_t payload;
  std::uint32_t relative_address;
  std::uint64_t reads;  // of each response byte 0..3
};

class R6Decoding : public StubEngine, public ::testing::WithParamInterface<R6Case> {};

// Payloads with a non-zero upper half are read once per response byte. When the upper half is
// zero, each of the four bytes is read five times in total and the address still ends up 0.
TEST_P(R6Decoding, ReadsAgainWhileTheAddressIsZero) {
  const R6Case& c = GetParam();
  stub->answers[3] = Short(3, c.payload);
  // Preset to a non-zero value, so an expected result of 0 proves the decoding overwrote it.
  Card().RelativeAddress = 0x77770000;
  const auto m = Mark();
  EXPECT_TRUE(Issue(kCmd3, 0));
  EXPECT_EQ(Card().RelativeAddress, c.relative_address);
  for (std::uint32_t k = 0; k < 4; ++k)
    EXPECT_EQ(ReadsSince(hc(), m.access, kRegResponse + k), c.reads) << "byte " << k;
}

// The relative address keeps only the upper 16 bits. For example, 0x45670500 becomes 0x45670000,
// and 0x0000FFFF becomes 0 after the repeated reads.
INSTANTIATE_TEST_SUITE_P(Table, R6Decoding,
                         ::testing::Values(R6Case{0x45670500, 0x45670000, 1}, R6Case{0x00010000, 0x00010000, 1},
                                           R6Case{0x01000000, 0x01000000, 1}, R6Case{0x0000FFFF, 0, 5},
                                           R6Case{0x00000000, 0, 5}));

struct R1Case {
  const char* name;
  std::uint16_t word;
  std::uint32_t status;
  bool ok;
};

// Any set bit in the upper half of the status fails the command, while flags in the lower half do
// not. For example, 0x0000FFFF passes, but 0x00010900 fails on bit 16 alone. The select command is
// decoded the same way.
const R1Case kR1Cases[] = {
    {"TransferState", kCmd13, 0x00000900, true},
    {"LowerHalfFlagsPass", kCmd13, 0x0000FFFF, true},
    {"LowestErrorBit", kCmd13, 0x00010900, false},
    {"OutOfRange", kCmd13, 0x80000900, false},
    {"EveryBit", kCmd13, 0xFFFFFFFF, false},
    {"BusyResponseClean", kCmd7Select, 0x00000700, true},
    {"BusyResponseIllegal", kCmd7Select, 0x00400700, false},
};

class R1Decoding : public StubEngine, public ::testing::WithParamInterface<R1Case> {};

// On failure Result becomes kResultNoResponse (-8). On success the preset kResultInvalid survives.
// Either way CardStatusWord holds the full 32-bit status.
TEST_P(R1Decoding, UpperHalfFailsAndStatusIsKeptWhole) {
  const R1Case& c = GetParam();
  stub->answers[c.word & 0x3F] = Short(static_cast<std::uint8_t>(c.word & 0x3F), c.status);
  Card().Result = kResultInvalid;  // a success leaves Result as it was
  EXPECT_EQ(Issue(c.word, 0x12340000), c.ok ? TRUE : FALSE);
  EXPECT_EQ(Card().CardStatusWord, c.status);
  EXPECT_EQ(Card().Result, c.ok ? kResultInvalid : kResultNoResponse);
}

INSTANTIATE_TEST_SUITE_P(Table, R1Decoding, ::testing::ValuesIn(kR1Cases),
                         [](const auto& info) { return std::string(info.param.name); });

struct R2Case {
  const char* name;
  std::uint16_t word;
  bool into_csd;
};

class R2Decoding : public StubEngine, public ::testing::WithParamInterface<R2Case> {};

// Only CMD9 fills the CSD image. CMD2 and CMD10 both land in the CID image, and the other image
// must keep its sentinel fill.
TEST_P(R2Decoding, SixteenBytesIntoTheirImage) {
  const R2Case& c = GetParam();
  sim::CardRegister reg;
  // Distinct bytes, 0xA0, 0xA3, 0xA6 and so on, so that any shift or reversal in the copy shows
  // up.
  for (unsigned i = 0; i < reg.size(); ++i) reg[i] = static_cast<std::uint8_t>(0xA0 + i * 3);
  stub->answers[c.word & 0x3F] = stub::StubCard::Long(reg);
  // Sentinels that mark each image as untouched: 0xEE in the CSD image and 0xDD in the CID image.
  std::fill(std::begin(Card().Csd), std::end(Card().Csd), 0xEE);
  std::fill(std::begin(Card().Cid), std::end(Card().Cid), 0xDD);
  EXPECT_TRUE(Issue(c.word, 0));
  const UCHAR* image = c.into_csd ? Card().Csd : Card().Cid;
  const UCHAR* other = c.into_csd ? Card().Cid : Card().Csd;
  const UCHAR untouched = c.into_csd ? 0xDD : 0xEE;
  for (unsigned k = 0; k < 16; ++k) {
    // Byte k of the response register, as the controller latched it.
    EXPECT_EQ(image[k], hc().Response()[k]) << "image byte " << k;
    if (k < 15) {
      // The image runs backwards against the card register. For example, image byte 0 is reg[14]
      // and image byte 14 is reg[0]. Image byte 15 is checked only against the latched response
      // register.
      EXPECT_EQ(image[k], reg[14 - k]) << "image byte " << k;
    }
    EXPECT_EQ(other[k], untouched);
  }
}

INSTANTIATE_TEST_SUITE_P(Table, R2Decoding,
                         ::testing::Values(R2Case{"Csd", kCmd9, true}, R2Case{"Cid", kCmd2, false},
                                           R2Case{"OtherLongResponse", kCmd10, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// The three words with upper byte 0, 1 or 2 are refused, and CMD0 is accepted. None of the four
// calls touches a controller register.
TEST_F(StubEngine, DecodingRefusesResponseTypesZeroToTwoAndSkipsNone) {
  sim::PortBinding bind(bench->port);
  const std::size_t before = hc().Trace().size();
  for (USHORT word : {USHORT{0x000D}, USHORT{0x010D}, USHORT{0x020D}})
    EXPECT_FALSE(DecodeResponse(word, Adapter()->Host.Registers, &Card())) << std::hex << word;
  EXPECT_TRUE(DecodeResponse(kCmd0, Adapter()->Host.Registers, &Card()));
  EXPECT_EQ(hc().Trace().size(), before) << "no register touched";
}

struct NoResponseCase {
  const char* name;
  std::uint16_t word;
  Time pause;
};

class CommandWithoutResponse : public StubEngine, public ::testing::WithParamInterface<NoResponseCase> {};

// After the command word is written, the first access is a card status read. For CMD0 it comes
// 1000 µs later; for deselect it comes at once. Neither case reads any response byte.
TEST_P(CommandWithoutResponse, PausesOnlyForGoIdleAndDecodesNothing) {
  const NoResponseCase& c = GetParam();
  const auto m = Mark();
  EXPECT_TRUE(Issue(c.word, 0));
  const auto& trace = hc().Trace();
  std::size_t command = trace.size();
  for (std::size_t i = m.access; i < trace.size(); ++i)
    if (trace[i].kind == sim::AccessKind::kRegisterWrite && trace[i].offset == kRegCommand) command = i;
  ASSERT_LT(command + 1, trace.size());
  const sim::Access& next = trace[command + 1];
  EXPECT_EQ(next.kind, sim::AccessKind::kRegisterRead);
  EXPECT_EQ(next.offset, kRegCardStatus) << "polls for response end";
  // Bench time is exact, so the pause can be compared with equality rather than within a
  // tolerance.
  EXPECT_EQ(next.at - trace[command].at, c.pause);
  for (std::uint32_t k = 0; k < 16; ++k) EXPECT_EQ(ReadsSince(hc(), m.access, kRegResponse + k), 0u);
}

INSTANTIATE_TEST_SUITE_P(Table, CommandWithoutResponse,
                         ::testing::Values(NoResponseCase{"GoIdle", kCmd0, 1000 * kMicrosecond},
                                           NoResponseCase{"Deselect", kCmd7Deselect, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

// Records writes only up to the command word. The checks therefore cover just the preparation the
// engine does before the card sees anything.
TEST_F(StubEngine, CommandStartsWithBlockRegistersClearedStatusArgumentThenWord) {
  const auto m = Mark();
  EXPECT_TRUE(Issue(kCmd13, 0x12340000));
  std::vector<std::pair<std::uint32_t, std::uint32_t>> writes;  // offset, value
  for (std::size_t i = m.access; i < hc().Trace().size(); ++i) {
    const sim::Access& a = hc().Trace()[i];
    if (a.kind == sim::AccessKind::kRegisterWrite) writes.emplace_back(a.offset, a.value);
    if (a.kind == sim::AccessKind::kRegisterWrite && a.offset == kRegCommand) break;
  }
  // The card status is cleared but for its card events (removal 0x0008,
  // insertion 0x0010), which a command must not take with it.
  constexpr std::uint32_t kKeepCardEvents = 0x0018;
  // The block length is reset to 512 and the stop control to 0 before any status is cleared. The
  // argument is written last but for the command word, so the controller starts with every
  // register already in place.
  const std::vector<std::pair<std::uint32_t, std::uint32_t>> expected = {
      {kRegBlockLength, 512}, {kRegStopControl, 0},       {kRegCardStatus, kKeepCardEvents},
      {kRegBufferStatus, 0},  {kRegArgument, 0x12340000}, {kRegCommand, kCmd13}};
  EXPECT_EQ(writes, expected);
  EXPECT_EQ(Card().CommandWord, 0) << "a command without data is over";
}

struct PrefixCase {
  const char* name;
  std::optional<std::uint32_t> cmd55_status;  // nothing: CMD55 goes unanswered
  bool ok;
  SHORT result;
};

class ApplicationPrefix : public StubEngine, public ::testing::WithParamInterface<PrefixCase> {};

// CMD55 is sent with the card's relative address as its argument. The application command follows
// only if CMD55 both answered and passed decoding.
TEST_P(ApplicationPrefix, CommandWrittenOnlyAfterAnAnsweredCmd55) {
  const PrefixCase& c = GetParam();
  // An empty optional means CMD55 gets no answer at all, rather than an answer with a failing
  // status.
  if (c.cmd55_status) {
    stub->answers[55] = Short(55, *c.cmd55_status);
  } else {
    stub->answers[55] = stub::StubCard::Silent();
  }
  Card().RelativeAddress = 0x12340000;
  Card().Result = kResultOk;
  const auto m = Mark();
  EXPECT_EQ(Issue(kAcmd6, 2), c.ok ? TRUE : FALSE);
  EXPECT_EQ(Card().Result, c.result);
  const auto words = WritesSince(hc(), m.access, kRegCommand);
  if (c.ok) {
    EXPECT_EQ(words, (std::vector<std::uint32_t>{kCmd55, kAcmd6}));
    ASSERT_EQ(stub->commands.size(), 2u);
    // Shows that the prefix takes the stored RelativeAddress, while the caller's argument (2) goes
    // only to ACMD6.
    EXPECT_EQ(stub->commands[0].argument, 0x12340000u);
    EXPECT_EQ(stub->commands[1].argument, 2u);
  } else {
    EXPECT_EQ(words, (std::vector<std::uint32_t>{kCmd55}));
  }
}

// When the status is refused, Result is kResultNoResponse. When CMD55 goes unanswered, Result
// holds the controller's time-out bit, 0x08, as it stands.
INSTANTIATE_TEST_SUITE_P(Table, ApplicationPrefix,
                         ::testing::Values(PrefixCase{"Answered", 0x00000920, true, kResultOk},
                                           PrefixCase{"Refused", 0x00400920, false, kResultNoResponse},
                                           PrefixCase{"Unanswered", std::nullopt, false, kErrorTimeout}),
                         [](const auto& info) { return std::string(info.param.name); });

// SetupMultiBlock on its own, including a block length of 0 that a failed
// CSD decoding leaves: nothing divides by it.
struct MultiBlockCase {
  const char* name;
  std::uint16_t word;
  USHORT block_length;
  ULONG bytes;
  std::uint32_t stop;
  std::optional<std::uint32_t> count;
};

class MultiBlockSetup : public StubEngine, public ::testing::WithParamInterface<MultiBlockCase> {};

// SetupMultiBlock is driven on a local SD_CARD, so only CommandWord, BlockLength and
// BytesRemaining feed it.
TEST_P(MultiBlockSetup, StopControlAndCount) {
  const MultiBlockCase& c = GetParam();
  SD_CARD card{};
  card.CommandWord = c.word;
  card.BlockLength = c.block_length;
  card.BytesRemaining = c.bytes;
  const auto m = Mark();
  {
    sim::PortBinding bind(bench->port);
    // The binding is scoped so that it ends before the trace is examined.
    SetupMultiBlock(Adapter()->Host.Registers, &card);
  }
  EXPECT_EQ(WritesSince(hc(), m.access, kRegStopControl), (std::vector<std::uint32_t>{c.stop}));
  const auto counts = WritesSince(hc(), m.access, kRegBlockCount);
  if (c.count) {
    EXPECT_EQ(counts, (std::vector<std::uint32_t>{*c.count}));
  } else {
    EXPECT_TRUE(counts.empty());
  }
}

// Multi-block commands write kStopAutomatic. A count is written only with a usable length, or for
// ACMD43, which uses 512-byte blocks: 2048 bytes gives 4, 65536/512 gives 128, and zero bytes
// still gives 1. A block length of 0 writes no count.
INSTANTIATE_TEST_SUITE_P(
    Table, MultiBlockSetup,
    ::testing::Values(MultiBlockCase{"ReadNoBlockLength", kCmd18, 0, 4096, kStopAutomatic, std::nullopt},
                      MultiBlockCase{"WriteNoBlockLength", kCmd25, 0, 4096, kStopAutomatic, std::nullopt},
                      MultiBlockCase{"ProtectedNoBlockLength", kAcmd43, 0, 2048, kStopAutomatic, 4u},
                      MultiBlockCase{"NothingToMove", kCmd18, 512, 0, kStopAutomatic, 1u},
                      MultiBlockCase{"LargestCount", kCmd18, 512, 65536, kStopAutomatic, 128u},
                      MultiBlockCase{"SingleBlockCommand", kAcmd13, 512, 64, 0, std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Against the SD card model, brought to the transfer state by the driver.

class CardEngine : public EngineBase {
 protected:
  static constexpr std::uint32_t kAddress = 0x45670000;  // the card model's default RCA
  // Leaves the transfer state for stand-by when asked to.
  void EnterState(USHORT state) {
    if (state == kStateTransfer) return;
    sim::PortBinding bind(bench->port);
    ASSERT_TRUE(SetCardState(&Adapter()->Host, state));
  }
};

// The three ways a case makes a command fail: error bits forced into the controller, a card status
// with error bits, or no answer from the card.
enum class Fault { kForcedErrors, kCardStatus, kSilent };

struct FailureCase {
  const char* name;
  std::uint16_t word;
  USHORT state;
  Fault fault;
  std::uint32_t bits;    // forced error bits, or card status bits
  bool slow_controller;  // response time-out far beyond the driver's wait
  bool ok;
  SHORT result;
  bool recovery;
};

// In stand-by a failure just returns. In transfer the same failure adds one power cycle that
// brings the card back to transfer. Result holds the forced controller bits as they stand,
// kResultNoResponse for a failing status, or kResultTimeout when the driver's own wait runs out.
const FailureCase kFailureCases[] = {
    {"ErrorBitsInStandby", kCmd13, kStateStandby, Fault::kForcedErrors, kErrorDataCrc, false, false, kErrorDataCrc,
     false},
    {"ErrorBitsInTransfer", kCmd13, kStateTransfer, Fault::kForcedErrors, kErrorDataCrc, false, false, kErrorDataCrc,
     true},
    {"StatusErrorInStandby", kCmd13, kStateStandby, Fault::kCardStatus, 0x80000000, false, false, kResultNoResponse,
     false},
    {"StatusErrorInTransfer", kCmd13, kStateTransfer, Fault::kCardStatus, 0x00400000, false, false, kResultNoResponse,
     true},
    {"UnansweredInStandby", kCmd13, kStateStandby, Fault::kSilent, 0, false, false, kErrorTimeout, false},
    {"WaitRunsOutInStandby", kCmd13, kStateStandby, Fault::kSilent, 0, true, false, kResultTimeout, false},
    {"WaitRunsOutInTransfer", kCmd13, kStateTransfer, Fault::kSilent, 0, true, false, kResultTimeout, true},
    // ACMD49 in the transfer state may time out: TRUE, but the card is
    // recovered, since it may still be waiting for its application command.
    {"Acmd49WaitRunsOut", kAcmd49, kStateTransfer, Fault::kSilent, 0, true, true, kResultTimeout, true},
    {"Acmd49Unanswered", kAcmd49, kStateTransfer, Fault::kSilent, 0, false, true, kResultTimeout, true},
    {"Acmd49TimeoutAmongErrors", kAcmd49, kStateTransfer, Fault::kForcedErrors, 0x0C, false, true, kResultTimeout,
     true},
    {"Acmd49OtherErrors", kAcmd49, kStateTransfer, Fault::kForcedErrors, kErrorDataCrc, false, false, kErrorDataCrc,
     true},
    {"Acmd49TimeoutInStandby", kAcmd49, kStateStandby, Fault::kForcedErrors, kErrorTimeout, false, false, kErrorTimeout,
     false},
    {"Acmd49WaitRunsOutInStandby", kAcmd49, kStateStandby, Fault::kSilent, 0, true, false, kResultTimeout, false},
};

class CommandFailure : public CardEngine, public ::testing::WithParamInterface<FailureCase> {
 protected:
  // Each case builds its own bench, because the controller option must be set before the driver
  // loads.
  sim::BenchOptions Options() override {
    sim::BenchOptions o;
    // A response time-out this long means the controller never flags one itself, so the driver's
    // bounded wait is what ends the command.
    if (GetParam().slow_controller) o.controller.response_timeout_clocks = 1000000000;
    return o;
  }
};

TEST_P(CommandFailure, ResultAndRecoveryByState) {
  const FailureCase& c = GetParam();
  EnterState(c.state);
  // Bit 0x0040 marks an application command, and the low six bits are the command index. For
  // example, kAcmd49 0x4571 gives index 49 with the application bit set.
  const bool app = (c.word & 0x0040) != 0;
  const auto index = static_cast<std::uint8_t>(c.word & 0x3F);
  switch (c.fault) {
    case Fault::kForcedErrors:
      // An application command is the second command issued, after CMD55, so the fault is aimed
      // one command further on.
      hc().ForceErrorsAtCommand(hc().CommandsIssued() + (app ? 2 : 1), static_cast<std::uint16_t>(c.bits));
      break;
    case Fault::kCardStatus: bench->card->InjectStatusOn(index, app, c.bits); break;
    case Fault::kSilent: bench->card->SilenceCommand(index, app, 1); break;
  }
  Card().Result = kResultOk;
  // CMD13 is addressed to the model's RCA. ACMD49 takes 0.
  const std::uint32_t argument = (c.word == kCmd13) ? kAddress : 0;
  const auto m = Mark();
  EXPECT_EQ(Issue(c.word, argument), c.ok ? TRUE : FALSE);
  const Time spent = bench->clock.Now() - m.time;

  EXPECT_EQ(Card().Result, c.result);
  // A recovery shows as exactly one power-off, after which CardState is back at transfer. Without
  // a recovery the state set up for the case is untouched.
  EXPECT_EQ(PowerOffsSince(hc(), m.bus), c.recovery ? 1u : 0u);
  EXPECT_EQ(Card().CardState, c.recovery ? kStateTransfer : c.state);
  // The wait runs out no earlier than 1500 ms and ends within 100 ms after that.
  if (c.slow_controller) {
    EXPECT_GE(spent, kBoundedWait);
    EXPECT_LT(spent, kBoundedWait + kWaitSlack);
  }
  if (c.fault == Fault::kCardStatus && !c.recovery) {
    // The card answered: its whole status is kept, CURRENT_STATE included.
    EXPECT_EQ(Card().CardStatusWord & 0xFFFF0000u, c.bits);
    // CURRENT_STATE sits in status bits 9 to 12. For example, stand-by reads 3 here.
    EXPECT_EQ((Card().CardStatusWord >> 9) & 0xF, c.state);
  }
  if (!c.recovery) {
    // After a wait that ran out, or a response that failed its decoding,
    // the word stays in place; otherwise the command is over.
    const bool left = c.slow_controller || c.fault == Fault::kCardStatus;
    EXPECT_EQ(Card().CommandWord, left ? c.word : 0);
  }
}

INSTANTIATE_TEST_SUITE_P(Table, CommandFailure, ::testing::ValuesIn(kFailureCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A silent CMD55 in the transfer state fails the whole application command with the time-out bit,
// and the card is recovered.
TEST_F(CardEngine, FailedPrefixInTransferRecoversAndNeverSendsTheCommand) {
  bench->card->SilenceCommand(55, false, 1);
  Card().Result = kResultOk;
  const auto m = Mark();
  EXPECT_FALSE(Issue(kAcmd13, 0));
  EXPECT_EQ(Card().Result, kErrorTimeout);
  EXPECT_EQ(PowerOffsSince(hc(), m.bus), 1u);
  const auto words = WritesSince(hc(), m.access, kRegCommand);
  ASSERT_FALSE(words.empty());
  EXPECT_EQ(words.front(), kCmd55);
  // Later command words may come from the recovery itself, so the test checks only that ACMD13
  // never appears, rather than expecting an exact list.
  EXPECT_EQ(std::count(words.begin(), words.end(), kAcmd13), 0);
  EXPECT_EQ(Card().CardState, kStateTransfer);
}

// A read command returns TRUE as soon as it is answered. CommandWord stays set to CMD18, and both
// the controller and the card model stay in their data phase for the data path to finish.
TEST_F(CardEngine, DataCommandReturnsAtItsResponseWithTheWordInFlight) {
  std::vector<UCHAR> buffer(4096);
  Card().BytesRemaining = static_cast<ULONG>(buffer.size());
  Card().DataPointer = buffer.data();
  Card().Result = kResultOk;
  // Error bits of an answered command are the data phase's to examine.
  hc().ForceErrorsAtCommand(hc().CommandsIssued() + 1, kErrorDataCrc);
  const auto m = Mark();
  EXPECT_TRUE(Issue(kCmd18, 0));
  EXPECT_EQ(Card().CommandWord, kCmd18);
  EXPECT_EQ(Card().Result, kResultOk);
  EXPECT_EQ(PowerOffsSince(hc(), m.bus), 0u);
  EXPECT_TRUE(hc().DataPhaseActive());
  EXPECT_EQ(bench->card->State(), sim::CardState::kData);
}

// A data command the card does not answer starts no data phase: it fails
// at once with the controller's bits, and the card is recovered, instead of
// leaving the command in flight with nothing to end it.
struct UnansweredCase {
  const char* name;
  std::uint16_t word;
  ULONG bytes;
};

class UnansweredDataCommand : public CardEngine, public ::testing::WithParamInterface<UnansweredCase> {};

// A silent data command fails with Result set to the time-out bit and CommandWord cleared. It is
// followed by one recovery, after which no data phase is active and the card model is back in
// transfer.
TEST_P(UnansweredDataCommand, FailsWithTheTimeoutBitAndRecovers) {
  const UnansweredCase& c = GetParam();
  const bool app = (c.word & 0x0040) != 0;
  bench->card->SilenceCommand(static_cast<std::uint8_t>(c.word & 0x3F), app, 1);
  std::vector<UCHAR> buffer(c.bytes, 0xCC);
  Card().BytesRemaining = c.bytes;
  Card().DataPointer = buffer.data();
  Card().Result = kResultOk;
  const auto m = Mark();
  EXPECT_FALSE(Issue(c.word, 0));
  EXPECT_EQ(Card().Result, kErrorTimeout);
  EXPECT_EQ(Card().CommandWord, 0);
  EXPECT_EQ(PowerOffsSince(hc(), m.bus), 1u);
  EXPECT_EQ(Card().CardState, kStateTransfer);
  EXPECT_FALSE(hc().DataPhaseActive());
  EXPECT_EQ(bench->card->State(), sim::CardState::kTran);
  // The 0xCC fill proves that nothing was read into, or taken from, the caller's buffer.
  EXPECT_EQ(buffer, std::vector<UCHAR>(c.bytes, 0xCC));
}

INSTANTIATE_TEST_SUITE_P(Table, UnansweredDataCommand,
                         ::testing::Values(UnansweredCase{"Read", kCmd18, 2048}, UnansweredCase{"Write", kCmd25, 1024},
                                           UnansweredCase{"SdStatus", kAcmd13, 64},
                                           UnansweredCase{"MediaKeyBlock", kAcmd43, 1024}),
                         [](const auto& info) { return std::string(info.param.name); });

// Block registers of data commands, on cards of 512-, 1024- and 2048-byte
// blocks. The protected-area multi-block commands count the card's fixed
// 512-byte blocks whatever the block length.
struct BlockCase {
  const char* name;
  unsigned read_bl_len;
  std::uint16_t word;
  ULONG bytes;
  std::uint32_t block_length;
  std::uint32_t stop;
  std::optional<std::uint32_t> count;
};

// The block length is the card's block length, or the whole transfer when it is shorter. For
// example, 200 bytes gives a length of 200 and a count of 1. The count is bytes divided by length:
// 4096/1024 gives 4. Protected-area multi-block commands use 512 regardless of the card, and
// single-block commands write no count and a stop control of 0.
const BlockCase kBlockCases[] = {
    {"Read4096", 9, kCmd18, 4096, 512, kStopAutomatic, 8u},
    {"ReadShorterThanABlock", 9, kCmd18, 200, 200, kStopAutomatic, 1u},
    {"Write1536", 9, kCmd25, 1536, 512, kStopAutomatic, 3u},
    {"SdStatus", 9, kAcmd13, 64, 64, 0, std::nullopt},
    {"MediaId", 9, kAcmd44, 8, 8, 0, std::nullopt},
    {"Challenge", 9, kAcmd45, 8, 8, 0, std::nullopt},
    {"Response2", 9, kAcmd46, 8, 8, 0, std::nullopt},
    {"Response1", 9, kAcmd48, 8, 8, 0, std::nullopt},
    {"MediaKeyBlock", 9, kAcmd43, 512, 512, kStopAutomatic, 1u},
    {"SecureRead", 9, kAcmd18, 1024, 512, kStopAutomatic, 2u},
    {"NoData", 9, kCmd13, 0, 512, 0, std::nullopt},
    {"KilobyteRead", 10, kCmd18, 4096, 1024, kStopAutomatic, 4u},
    {"KilobyteShortRead", 10, kCmd18, 700, 700, kStopAutomatic, 1u},
    {"KilobyteMediaKeyBlock", 10, kAcmd43, 2048, 512, kStopAutomatic, 4u},
    {"KilobyteSecureRead", 10, kAcmd18, 1024, 512, kStopAutomatic, 2u},
    {"KilobyteSecureWrite", 10, kAcmd25, 1536, 512, kStopAutomatic, 3u},
    {"KilobyteSdStatus", 10, kAcmd13, 64, 64, 0, std::nullopt},
    {"KilobyteNoData", 10, kCmd13, 0, 1024, 0, std::nullopt},
    {"TwoKilobyteRead", 11, kCmd18, 4096, 2048, kStopAutomatic, 2u},
    {"TwoKilobyteMediaKeyBlock", 11, kAcmd43, 2048, 512, kStopAutomatic, 4u},
};

class BlockRegisters : public CardEngine, public ::testing::WithParamInterface<BlockCase> {
 protected:
  sim::BenchOptions Options() override {
    sim::BenchOptions o;
    // read_bl_len is a power of two. For example, 10 gives 1024-byte blocks, which SetUp checks
    // against BlockLength.
    o.card.config.read_bl_len = GetParam().read_bl_len;
    // A card that keeps its own block length, so that the engine works with
    // blocks of READ_BL_LEN.
    o.card.config.sd_starts_at_read_bl_len = true;
    o.card.config.refuses_set_blocklen = true;
    return o;
  }
  void SetUp() override {
    CardEngine::SetUp();
    auto capacity = bench->ReadCapacity();
    ASSERT_EQ(capacity->SrbStatus(), SRB_STATUS_SUCCESS);
    // The capacity request has to run first, because it leaves BlockLength at the card's block
    // size before any case issues a command.
    ASSERT_EQ(Card().BlockLength, 1u << GetParam().read_bl_len);
  }
};

TEST_P(BlockRegisters, LengthStopAndCount) {
  const BlockCase& c = GetParam();
  // At least four bytes, so that DataPointer points at real storage even when no bytes move.
  std::vector<UCHAR> buffer(std::max<ULONG>(c.bytes, 4));
  Card().BytesRemaining = c.bytes;
  Card().DataPointer = buffer.data();
  const std::uint32_t argument = (c.word == kCmd13) ? kAddress : 0;
  const auto m = Mark();
  EXPECT_TRUE(Issue(c.word, argument));
  const bool app = (c.word & 0x0040) != 0;
  // The CMD55 prefix programs its own registers first; look at the last.
  const auto lengths = WritesSince(hc(), m.access, kRegBlockLength);
  const auto stops = WritesSince(hc(), m.access, kRegStopControl);
  // An application command shows two writes of each register: one for CMD55 and one for the
  // command itself.
  ASSERT_EQ(lengths.size(), app ? 2u : 1u);
  ASSERT_EQ(stops.size(), app ? 2u : 1u);
  EXPECT_EQ(lengths.back(), c.block_length);
  EXPECT_EQ(stops.back(), c.stop);
  const auto counts = WritesSince(hc(), m.access, kRegBlockCount);
  if (c.count) {
    EXPECT_EQ(counts, (std::vector<std::uint32_t>{*c.count}));
  } else {
    EXPECT_TRUE(counts.empty());
  }
  // ChunkLength follows the programmed block length, so the data path moves the same amount per
  // block as the controller does.
  EXPECT_EQ(Card().ChunkLength, c.block_length);
}

INSTANTIATE_TEST_SUITE_P(Table, BlockRegisters, ::testing::ValuesIn(kBlockCases),
                         [](const auto& info) { return std::string(info.param.name); });

// On a card that keeps its 1024-byte blocks, the media key block of 2048
// bytes arrives whole: four blocks of 512 bytes, not two of 1024 cut short.
class KilobyteCardEngine : public CardEngine {
 protected:
  sim::BenchOptions Options() override {
    sim::BenchOptions o;
    o.card.config.read_bl_len = 10;
    o.card.config.sd_starts_at_read_bl_len = true;
    o.card.config.refuses_set_blocklen = true;
    return o;
  }
};

// Runs the capacity request first so that BlockLength is 1024, then reads a 2048-byte media key
// block into a buffer with 16 guard bytes past its end.
TEST_F(KilobyteCardEngine, ProtectedMultiBlockReadMovesEveryByte) {
  ASSERT_EQ(bench->ReadCapacity()->SrbStatus(), SRB_STATUS_SUCCESS);
  ASSERT_EQ(Card().BlockLength, 1024);
  constexpr std::uint32_t kArgument = 0x00000300;
  std::vector<UCHAR> buffer(2048 + 16, 0xCC);
  Card().BytesRemaining = 2048;
  Card().DataPointer = buffer.data();
  const auto m = Mark();
  ASSERT_TRUE(Issue(kAcmd43, kArgument));
  // Gives the bench time to run the data phase to its end after the command returns at its
  // response.
  bench->port.RunFor(50 * kMillisecond);
  std::size_t blocks = 0;
  for (std::size_t i = m.bus; i < hc().BusTrace().size(); ++i) {
    const sim::BusEvent& e = hc().BusTrace()[i];
    if (e.kind != BusEventKind::kBlockRead) continue;
    ++blocks;
    EXPECT_EQ(e.length, 512u);
    EXPECT_EQ(e.errors, 0u);
  }
  EXPECT_EQ(blocks, 4u);
  // Each byte must match what the card model yields for this argument and offset. The first
  // mismatch stops the loop.
  for (std::size_t i = 0; i < 2048; ++i)
    ASSERT_EQ(buffer[i], sim::MemoryCard::MediaKeyBlockByte(kArgument, i)) << "byte " << i;
  // The guard bytes past 2048 keep their 0xCC fill, showing that no block overran the buffer.
  for (std::size_t i = 2048; i < buffer.size(); ++i) EXPECT_EQ(buffer[i], 0xCC) << "past the end, byte " << i;
  EXPECT_EQ(Card().BytesRemaining, 0u);
}

}  // namespace
