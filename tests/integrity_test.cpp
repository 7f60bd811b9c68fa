// Data integrity of READ(10) and WRITE(10) through the whole stack (port
// driver, driver, controller and card models): a seeded random workload,
// checked after every request against a shadow copy of the card and against
// the card's own image, first on a healthy card and then with controller
// errors, card faults and bus resets at random points.
//
// What must hold for every request, whatever goes wrong: it completes
// exactly once; when it reports success it moved exactly its bytes (a read
// returns what the card holds, a write is in the card's image); a failed
// write may have changed only the blocks it addressed; nothing outside the
// caller's buffer is touched (the port's guard bytes, checked by the
// fixture); and a length above one block that is not a whole number of
// blocks is refused before the card is touched.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <random>
#include <string>
#include <vector>

#include "sim/bench.h"
#include "tests/support/driver_fixture.h"

namespace {

using sim::RequestPtr;
using sim::Time;

// SCSI, as the tests see it from outside the driver.
constexpr std::uint8_t kRead10 = 0x28;
constexpr std::uint8_t kWrite10 = 0x2A;
constexpr std::uint8_t kReadCapacity = 0x25;
constexpr std::uint8_t kScsiCheckCondition = 0x02;
constexpr std::size_t kSenseKeyByte = 2;
constexpr std::uint8_t kSenseKeyMask = 0x0F;
constexpr std::size_t kSenseAscByte = 12;
constexpr std::uint8_t kSenseNoSense = 0x00;
constexpr std::uint8_t kSenseHardwareError = 0x04;

// SD bus commands the faults aim at.
constexpr std::uint8_t kCmdSelect = 7;
constexpr std::uint8_t kCmdStopTransmission = 12;
constexpr std::uint8_t kCmdSendStatus = 13;
constexpr std::uint8_t kCmdAppCommand = 55;
constexpr std::uint8_t kCmdReadMultiple = 18;
constexpr std::uint8_t kCmdWriteMultiple = 25;

// The controller's error bits and the card status bits a card may raise in
// an R1 response, as the bench names them.
using sim::hc::kErrorBuffer;
using sim::hc::kErrorCommandCrc;
using sim::hc::kErrorCommandIndex;
using sim::hc::kErrorDataCrc;
using sim::hc::kErrorDataEndBit;
using sim::hc::kErrorDataTimeout;
using sim::hc::kErrorResponseTimeout;
constexpr std::uint32_t kStatusOutOfRange = sim::card_status::kOutOfRange;
constexpr std::uint32_t kStatusAddressError = sim::card_status::kAddressError;
constexpr std::uint32_t kStatusComCrcError = sim::card_status::kComCrcError;
constexpr std::uint32_t kStatusCardEccFailed = sim::card_status::kCardEccFailed;
constexpr std::uint32_t kStatusCcError = sim::card_status::kCcError;
constexpr std::uint32_t kStatusError = sim::card_status::kError;

constexpr std::uint32_t kMinimumLength = 4;
constexpr std::uint32_t kMaximumLength = 64 * 1024;  // the adapter's largest transfer
constexpr std::uint64_t kCapacity = 2ull << 20;

// Requests per workload; the whole file stays well within its time budget
// in the sanitizer build. Every kRefusedEvery-th request has a length the
// driver must refuse; the others may too, by chance.
constexpr int kCleanRequests = 60;
constexpr int kFaultedRequests = 100;
constexpr int kRefusedEvery = 8;

struct WorkloadCase {
  const char* name;
  sim::SlotCard kind;
  unsigned read_bl_len;  // block length 2^read_bl_len
  std::uint64_t seed;
};

const WorkloadCase kCases[] = {
    {"Sd512A", sim::SlotCard::kSd, 9, 0x1A2B3C4D0001ull},     {"Sd512B", sim::SlotCard::kSd, 9, 0x00000000BEEFull},
    {"Sd1024", sim::SlotCard::kSd, 10, 0x5EED000000A7ull},    {"Sd2048", sim::SlotCard::kSd, 11, 0x0DDBA11CAFEull},
    {"Mmc512", sim::SlotCard::kMmc, 9, 0x7777777700FFull},    {"Mmc1024", sim::SlotCard::kMmc, 10, 0x123456789ABCull},
    {"Mmc2048A", sim::SlotCard::kMmc, 11, 0x00C0FFEE0042ull}, {"Mmc2048B", sim::SlotCard::kMmc, 11, 0x0000FACADE99ull},
};

// What is done to the stack around one request.
enum class Fault {
  kNone,
  kBlockErrors,    // controller error bits at one block (or at access end) of the data phase
  kCommandErrors,  // controller error bits at the end of the data command
  kCardStatus,     // error bits in the card's R1 to the data command
  kSilentCommand,  // the card never answers the data command
  kSilentStop,     // the card never answers the controller's automatic CMD12
  kBusReset,       // the port resets the bus at a random time during the request
};

const char* ToString(Fault fault) {
  switch (fault) {
    case Fault::kNone: return "none";
    case Fault::kBlockErrors: return "block errors";
    case Fault::kCommandErrors: return "command errors";
    case Fault::kCardStatus: return "card status";
    case Fault::kSilentCommand: return "silent data command";
    case Fault::kSilentStop: return "silent stop";
    case Fault::kBusReset: return "bus reset";
  }
  return "?";
}

struct Plan {
  bool write = false;
  std::uint32_t lba = 0;
  std::uint32_t length = 0;
  bool refused = false;  // above one block and not whole blocks
  Fault fault = Fault::kNone;
  bool stray = false;  // a second fault at an unpredictable later point
};

std::string Describe(const Plan& plan, std::uint32_t block_length) {
  std::string text = std::string(plan.write ? "WRITE(10)" : "READ(10)") + " lba " + std::to_string(plan.lba) +
                     " (byte " + std::to_string(std::uint64_t{plan.lba} * block_length) + ") length " +
                     std::to_string(plan.length) + ", fault: " + ToString(plan.fault);
  if (plan.stray) text += " + stray";
  return text;
}

template <typename T>
T Pick(std::mt19937_64& rng, std::initializer_list<T> values) {
  std::uniform_int_distribution<std::size_t> at(0, values.size() - 1);
  return values.begin()[at(rng)];
}

// The workload: random requests with their checks, a shadow copy of the card,
// and counts that show the run was not vacuous.
class Workload {
 public:
  // `fill_seed` is the seed of the card's initial pattern.
  Workload(sim::Bench& bench, std::uint64_t fill_seed, std::uint64_t seed, bool faults)
      : bench_(bench), card_(*bench.card), rng_(seed), faults_(faults), seed_(seed) {
    shadow_.resize(card_.Image().Size());
    for (std::uint64_t i = 0; i < shadow_.size(); ++i) shadow_[i] = sim::CardImage::PatternByte(fill_seed, i);
  }

  // READ CAPACITY, as a system does before it addresses blocks: it also
  // sets the block length the driver addresses from then on.
  void LearnGeometry(std::uint32_t expected_block_length) {
    RequestPtr r = bench_.Scsi({kReadCapacity, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 8);
    ASSERT_EQ(r->SrbStatus(), SRB_STATUS_SUCCESS);
    const auto be32 = [&](std::size_t at) {
      return std::uint32_t{r->data[at]} << 24 | std::uint32_t{r->data[at + 1]} << 16 |
             std::uint32_t{r->data[at + 2]} << 8 | r->data[at + 3];
    };
    block_length_ = be32(4);
    blocks_ = be32(0) + 1;
    ASSERT_EQ(block_length_, expected_block_length);
    ASSERT_EQ(std::uint64_t{blocks_} * block_length_, shadow_.size());
  }

  void Run(int requests) {
    for (int i = 0; i < requests && !::testing::Test::HasFailure(); ++i) {
      const Plan plan = NextPlan(i % kRefusedEvery == kRefusedEvery - 1);
      SCOPED_TRACE("seed 0x" + Hex(seed_) + ", request " + std::to_string(i) + ": " + Describe(plan, block_length_) +
                   previous_);
      Step(plan);
      previous_ = "; the one before: " + Describe(plan, block_length_) + ", " + outcome_;
    }
  }

  // The image as a whole against the shadow, byte for byte.
  void CheckWholeImage() {
    SCOPED_TRACE("seed 0x" + Hex(seed_) + ", whole image");
    CheckImage(0, shadow_.size());
  }

  // A last write and read-back on a stack with no fault left: it still works.
  void CheckStillWorks() {
    SCOPED_TRACE("seed 0x" + Hex(seed_) + ", after the workload");
    bench_.controller.ClearFaults();
    card_.ClearFaults();
    const int before = succeeded;
    Plan plan;
    plan.write = true;
    plan.length = std::min<std::uint32_t>(kMaximumLength, 8 * block_length_);
    plan.lba = blocks_ - plan.length / block_length_;
    Step(plan);
    plan.write = false;
    Step(plan);
    EXPECT_EQ(succeeded, before + 2);
  }

  int succeeded = 0;
  int failed = 0;
  int refused = 0;
  int reset_mid_request = 0;
  int hung_requests = 0;

 private:
  static std::string Hex(std::uint64_t value) {
    char text[24];
    std::snprintf(text, sizeof text, "%llx", static_cast<unsigned long long>(value));
    return text;
  }

  std::uint32_t Uniform(std::uint32_t low, std::uint32_t high) {
    return std::uniform_int_distribution<std::uint32_t>(low, high)(rng_);
  }

  // `refuse`: a length above one block that is not whole blocks.
  Plan NextPlan(bool refuse) {
    Plan plan;
    plan.write = Uniform(0, 1) == 1;
    const std::uint32_t most = kMaximumLength / block_length_;
    const std::uint32_t shape = refuse ? 100 : Uniform(0, 99);
    if (shape < 25) {
      plan.length = Uniform(kMinimumLength, block_length_);  // up to one block, any length
    } else if (shape < 35) {
      plan.length = block_length_;
    } else if (shape < 45) {
      plan.length = kMaximumLength;
    } else if (shape < 70) {
      plan.length = Uniform(2, std::min<std::uint32_t>(most, 8)) * block_length_;
    } else if (shape < 95) {
      plan.length = Uniform(2, most) * block_length_;
    } else {
      plan.length = Uniform(1, most - 1) * block_length_ + Uniform(1, block_length_ - 1);
      plan.refused = true;
    }
    const std::uint32_t spanned = (plan.length + block_length_ - 1) / block_length_;
    plan.lba = Uniform(0, blocks_ - spanned);
    if (faults_ && !plan.refused && Uniform(0, 99) < 55) {
      plan.fault = Pick(rng_, {Fault::kBlockErrors, Fault::kCommandErrors, Fault::kCardStatus, Fault::kSilentCommand,
                               Fault::kSilentStop, Fault::kBusReset, Fault::kBusReset});
      plan.stray = plan.fault != Fault::kBusReset && Uniform(0, 99) < 30;
    }
    return plan;
  }

  RequestPtr MakeRequest(const Plan& plan) {
    const std::uint32_t blocks = (plan.length + block_length_ - 1) / block_length_;
    const auto byte = [](std::uint32_t value, unsigned shift) { return static_cast<std::uint8_t>(value >> shift); };
    RequestPtr request =
        sim::MakeScsiRequest({plan.write ? kWrite10 : kRead10, 0, byte(plan.lba, 24), byte(plan.lba, 16),
                              byte(plan.lba, 8), byte(plan.lba, 0), 0, byte(blocks, 8), byte(blocks, 0), 0},
                             plan.length);
    if (plan.write) {
      // Fresh bytes for every write, from a generator of their own.
      std::uint64_t state = rng_() | 1;
      for (auto& b : request->data) {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        b = static_cast<std::uint8_t>(state >> 32);
      }
    } else {
      // Whatever the caller's buffer held before: a read must replace it.
      std::fill(request->data.begin(), request->data.end(), std::uint8_t{0xEE});
    }
    return request;
  }

  // Sets up the fault; the data command's own faults are one-shot, and
  // everything left unfired is cleared once the request is over.
  void Arm(const Plan& plan) {
    const std::uint8_t data_command = plan.write ? kCmdWriteMultiple : kCmdReadMultiple;
    const std::uint32_t blocks = (plan.length + block_length_ - 1) / block_length_;
    switch (plan.fault) {
      case Fault::kNone:
      case Fault::kBusReset: break;
      case Fault::kBlockErrors:
        // Block `blocks` is past the last one: the errors come with access end.
        bench_.controller.ForceErrorsAtBlock(
            Uniform(0, blocks), Pick(rng_, {kErrorDataCrc, kErrorDataTimeout, kErrorDataEndBit, kErrorBuffer,
                                            static_cast<std::uint16_t>(kErrorDataCrc | kErrorBuffer)}));
        break;
      case Fault::kCommandErrors:
        bench_.controller.ForceErrorsAtCommand(
            bench_.controller.CommandsIssued() + 1,
            Pick(rng_, {kErrorCommandIndex, kErrorCommandCrc, kErrorResponseTimeout}));
        break;
      case Fault::kCardStatus:
        card_.InjectStatusOn(data_command, false,
                             Pick(rng_, {kStatusOutOfRange, kStatusAddressError, kStatusComCrcError,
                                         kStatusCardEccFailed, kStatusCcError, kStatusError}));
        break;
      case Fault::kSilentCommand: card_.SilenceCommand(data_command, false, 1); break;
      case Fault::kSilentStop: card_.SilenceCommand(kCmdStopTransmission, false, 1); break;
    }
    if (!plan.stray) return;
    // A second fault somewhere in what follows, typically inside the
    // recovery the first one starts.
    switch (Uniform(0, 2)) {
      case 0: card_.SilenceCommandNumber(Uniform(2, 12)); break;
      case 1:
        bench_.controller.ForceErrorsAtCommand(bench_.controller.CommandsIssued() + Uniform(2, 12),
                                               Pick(rng_, {kErrorCommandCrc, kErrorResponseTimeout}));
        break;
      default:
        card_.InjectStatusOn(Pick(rng_, {kCmdSelect, kCmdSendStatus, kCmdAppCommand}), false, kStatusError);
        break;
    }
  }

  // The longest the request needs on a healthy card, about: where a reset
  // may land.
  Time Estimate(const Plan& plan) const {
    const sim::CardTiming& timing = card_.Timing();
    const std::uint64_t blocks = (plan.length + block_length_ - 1) / block_length_;
    const std::uint64_t clocks_per_block = std::uint64_t{block_length_} * 2 + 18;
    const Time per_clock = sim::kSecond / bench_.controller.Options().data_clock_hz;
    Time total = blocks * clocks_per_block * per_clock + timing.read_access + timing.stop_busy + 50 * sim::kMicrosecond;
    if (plan.write) total += blocks * timing.write_busy;
    return total;
  }

  void Step(const Plan& plan) {
    RequestPtr request = MakeRequest(plan);
    const std::vector<std::uint8_t> sent = request->data;
    Arm(plan);
    const std::uint64_t commands_before = bench_.controller.CommandsIssued();
    bench_.port.Submit(request);
    if (plan.fault == Fault::kBusReset) {
      bench_.port.RunFor(static_cast<Time>(std::uniform_int_distribution<std::uint64_t>(0, Estimate(plan))(rng_)));
      if (!request->Completed()) ++reset_mid_request;
      EXPECT_EQ(bench_.port.ResetBus(), TRUE) << "the card was not brought back after the reset";
    }
    EXPECT_TRUE(bench_.port.Run());
    bench_.controller.ClearFaults();
    card_.ClearFaults();
    const bool unanswered = DataCommandUnanswered(plan);
    bench_.controller.ClearTrace();
    EXPECT_TRUE(bench_.violations.Empty()) << bench_.violations.Describe();

    EXPECT_EQ(request->completions, 1);
    // A data command the card never answered starts no data phase, and the
    // driver waits for one: only the port's time-out and its bus reset end
    // the request (FaultedRequest.DataCommandTheCardNeverAnswers... below). Everything
    // else still has to hold.
    const bool hung = request->timed_out && unanswered;
    if (hung) {
      ++hung_requests;
    } else {
      EXPECT_FALSE(request->timed_out) << "only the port's time-out ended the request";
    }
    const std::uint64_t address = std::uint64_t{plan.lba} * block_length_;
    const std::uint64_t first_block = plan.lba;
    const std::uint64_t end_block = first_block + (plan.length + block_length_ - 1) / block_length_;
    const UCHAR status = request->SrbStatus();
    outcome_ = "status " + std::to_string(status) + (hung ? " after the port's time-out" : "");

    if (plan.refused) {
      ++refused;
      EXPECT_EQ(status, SRB_STATUS_ERROR);
      EXPECT_EQ(request->ScsiStatus(), kScsiCheckCondition);
      ASSERT_TRUE(request->sense_fetched);
      EXPECT_EQ(request->sense[kSenseKeyByte] & kSenseKeyMask, kSenseHardwareError);
      EXPECT_EQ(request->sense[kSenseAscByte], 0);
      EXPECT_EQ(bench_.controller.CommandsIssued(), commands_before) << "a card command was issued";
    } else if (status == SRB_STATUS_SUCCESS) {
      ++succeeded;
      if (plan.write) {
        std::copy(sent.begin(), sent.end(), shadow_.begin() + static_cast<std::ptrdiff_t>(address));
      } else {
        EXPECT_TRUE(std::equal(request->data.begin(), request->data.end(),
                               shadow_.begin() + static_cast<std::ptrdiff_t>(address)))
            << "a successful read returned bytes the card does not hold" << FirstDifference(request->data, address);
      }
    } else {
      ++failed;
      EXPECT_TRUE(status == SRB_STATUS_ERROR || status == SRB_STATUS_TIMEOUT || status == SRB_STATUS_BUS_RESET)
          << "status " << int{status};
      EXPECT_EQ(status == SRB_STATUS_BUS_RESET, request->completed_by_reset);
      if (!request->completed_by_reset) {
        EXPECT_EQ(request->ScsiStatus(), kScsiCheckCondition);
        if (request->sense_fetched) {
          EXPECT_NE(request->sense[kSenseKeyByte] & kSenseKeyMask, kSenseNoSense)
              << "a failed request whose sense data reports nothing wrong";
        }
      }
      // A failed write may have changed the blocks it addressed, and only those.
      if (plan.write) {
        const std::uint64_t from = first_block * block_length_;
        const std::uint64_t to = end_block * block_length_;
        ASSERT_TRUE(card_.Image().Read(from, shadow_.data() + from, to - from));
      }
      if (plan.fault == Fault::kNone) {
        ADD_FAILURE() << "a request failed on a stack with no fault left";
      }
      if (plan.stray) {
        // The stray fault may have struck the recovery and left the
        // driver's idea of the card's state behind the card's own
        // (FaultedRequest.DataCommandRejectedAfterAFailedRecovery... below):
        // a bus reset brings both back to a known state before the next
        // request.
        EXPECT_EQ(bench_.port.ResetBus(), TRUE);
        EXPECT_TRUE(bench_.port.Run());
        outcome_ += ", then a bus reset";
      }
    }

    // The card around the request, one block on either side, is as the shadow says.
    const std::uint64_t from = (first_block == 0 ? 0 : first_block - 1) * block_length_;
    const std::uint64_t to = std::min<std::uint64_t>(end_block + 1, blocks_) * block_length_;
    CheckImage(from, to - from);
  }

  // The request's data command went out and the card never answered it.
  bool DataCommandUnanswered(const Plan& plan) const {
    const std::uint8_t index = plan.write ? kCmdWriteMultiple : kCmdReadMultiple;
    const auto& trace = bench_.controller.BusTrace();
    return std::any_of(trace.begin(), trace.end(), [&](const sim::BusEvent& event) {
      return event.kind == sim::BusEventKind::kNoResponse && event.index == index;
    });
  }

  std::string FirstDifference(const std::vector<std::uint8_t>& got, std::uint64_t address) const {
    for (std::size_t i = 0; i < got.size(); ++i) {
      if (got[i] != shadow_[address + i])
        return "; first difference at offset " + std::to_string(i) + ": got " + std::to_string(got[i]) +
               ", card holds " + std::to_string(shadow_[address + i]);
    }
    return {};
  }

  void CheckImage(std::uint64_t from, std::uint64_t length) {
    std::vector<std::uint8_t> image(length);
    ASSERT_TRUE(card_.Image().Read(from, image.data(), length));
    const auto mismatch =
        std::mismatch(image.begin(), image.end(), shadow_.begin() + static_cast<std::ptrdiff_t>(from));
    EXPECT_TRUE(mismatch.first == image.end())
        << "card byte " << from + static_cast<std::uint64_t>(mismatch.first - image.begin()) << " is "
        << int{*mismatch.first} << ", expected " << int{*mismatch.second};
  }

  sim::Bench& bench_;
  sim::MemoryCard& card_;
  std::mt19937_64 rng_;
  const bool faults_;
  const std::uint64_t seed_;
  std::vector<std::uint8_t> shadow_;
  std::uint32_t block_length_ = 0;
  std::uint32_t blocks_ = 0;
  std::string outcome_;   // of the last request
  std::string previous_;  // the last request and its outcome, for failure messages
};

class Integrity : public sdtest::LoadedDriver, public ::testing::WithParamInterface<WorkloadCase> {
 protected:
  sim::BenchOptions Options() override {
    sim::BenchOptions options;
    options.card.kind = GetParam().kind;
    options.card.capacity = kCapacity;
    options.card.config.read_bl_len = GetParam().read_bl_len;
    options.card.fill = sim::CardImage::Fill::kPattern;
    options.card.seed = GetParam().seed;
    // The register trace is not looked at here; keep it small.
    options.controller.trace_limit = 4096;
    return options;
  }

  // The disk's blocks are 512 bytes whatever the card's own block length.
  std::uint32_t BlockLength() const { return 512; }
};

TEST_P(Integrity, RandomReadsAndWritesOnAHealthyCard) {
  Workload workload(*bench, GetParam().seed, GetParam().seed, /*faults=*/false);
  workload.LearnGeometry(BlockLength());
  ASSERT_FALSE(HasFailure());
  workload.Run(kCleanRequests);
  workload.CheckWholeImage();
  EXPECT_EQ(workload.failed, 0);
  EXPECT_GT(workload.succeeded, 0);
  EXPECT_GT(workload.refused, 0);
}

TEST_P(Integrity, RandomReadsAndWritesUnderFaultsAndBusResets) {
  Workload workload(*bench, GetParam().seed, GetParam().seed ^ 0xFA017ull, /*faults=*/true);
  workload.LearnGeometry(BlockLength());
  ASSERT_FALSE(HasFailure());
  workload.Run(kFaultedRequests);
  workload.CheckWholeImage();
  workload.CheckStillWorks();
  workload.CheckWholeImage();
  RecordProperty("succeeded", workload.succeeded);
  RecordProperty("failed", workload.failed);
  RecordProperty("reset_mid_request", workload.reset_mid_request);
  RecordProperty("hung_until_port_time_out", workload.hung_requests);
  // The faults did bite, and the workload still got work done.
  EXPECT_GT(workload.failed, 0);
  EXPECT_GT(workload.succeeded, 0);
  EXPECT_GT(workload.reset_mid_request, 0);
}

INSTANTIATE_TEST_SUITE_P(Cards, Integrity, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<WorkloadCase>& info) {
                           return std::string(info.param.name);
                         });

// Two sequences the random workload met, on their own.
class FaultedRequest : public sdtest::LoadedDriver {
 protected:
  static constexpr std::uint32_t kBlock = 512;

  RequestPtr Write(std::uint32_t lba, std::uint32_t length, std::uint8_t fill) {
    return bench->Write10(lba, std::vector<std::uint8_t>(length, fill));
  }
  std::vector<std::uint8_t> ImageAt(std::uint32_t lba, std::uint32_t length) {
    std::vector<std::uint8_t> bytes(length);
    EXPECT_TRUE(bench->card->Image().Read(std::uint64_t{lba} * kBlock, bytes.data(), length));
    return bytes;
  }
};

// The card never answers READ(10)'s or WRITE(10)'s data command: no data
// phase follows, so the request has to fail when the response does not
// come, and not wait for the port's time-out and its bus reset.
TEST_F(FaultedRequest, DataCommandTheCardNeverAnswersFailsWithoutThePortTimeOut) {
  for (const bool write : {false, true}) {
    SCOPED_TRACE(write ? "WRITE(10)" : "READ(10)");
    const std::vector<std::uint8_t> before = ImageAt(64, 4096);
    bench->card->SilenceCommand(write ? kCmdWriteMultiple : kCmdReadMultiple, false, 1);
    RequestPtr request = write ? Write(64, 4096, 0x5A) : bench->Read10(64, 4096);
    EXPECT_EQ(request->completions, 1);
    EXPECT_FALSE(request->timed_out) << "only the port's time-out ended the request";
    EXPECT_FALSE(request->completed_by_reset);
    EXPECT_NE(request->SrbStatus(), SRB_STATUS_SUCCESS);
    EXPECT_EQ(ImageAt(64, 4096), before);
    EXPECT_EQ(bench->Read10(64, 4096)->SrbStatus(), SRB_STATUS_SUCCESS) << "the card is usable again";
  }
}

// A recovery whose selection the card answers with an error bit leaves the
// card selected while the driver believes it is not; a data command whose
// response then reports an error must not leave the controller's data
// phase running under the next request.
TEST_F(FaultedRequest, DataCommandRejectedAfterAFailedRecoveryLeavesNoDataPhaseRunning) {
  bench->controller.ForceErrorsAtBlock(0, kErrorDataCrc);
  bench->card->InjectStatusOn(kCmdSelect, false, kStatusError);
  EXPECT_EQ(bench->Read10(0, 2048)->SrbStatus(), SRB_STATUS_ERROR);

  bench->card->InjectStatusOn(kCmdReadMultiple, false, kStatusAddressError);
  RequestPtr rejected = bench->Read10(8, 8192);
  EXPECT_EQ(rejected->completions, 1);
  EXPECT_NE(rejected->SrbStatus(), SRB_STATUS_SUCCESS);

  RequestPtr next = Write(16, 1024, 0xA5);
  EXPECT_EQ(next->completions, 1);
  EXPECT_TRUE(bench->violations.Empty()) << bench->violations.Describe();
  if (next->SrbStatus() == SRB_STATUS_SUCCESS) {
    EXPECT_EQ(ImageAt(16, 1024), std::vector<std::uint8_t>(1024, 0xA5));
  }
}

// A recovery whose card never shows ready after its selection stops before
// the block length is settled: the card is selected, still at its own
// 2048-byte block, while the driver believes it in stand-by. The next read
// must not move the card's long blocks as 512-byte sectors: the card is
// brought up anew first, so the read returns exactly the sectors asked for.
class StoppedShortRecovery : public FaultedRequest {
 protected:
  sim::BenchOptions Options() override {
    sim::BenchOptions options;
    options.card.kind = sim::SlotCard::kMmc;
    options.card.config.read_bl_len = 11;
    options.card.capacity = kCapacity;
    options.card.fill = sim::CardImage::Fill::kPattern;
    options.card.seed = 0x5EED;
    return options;
  }
};

TEST_F(StoppedShortRecovery, NextDataCommandBringsTheCardUpAnewBeforeMovingData) {
  constexpr std::uint32_t kLba = 2536;
  constexpr std::uint32_t kLength = 10 * kBlock;
  bench->card->SetNeverReadyAfterSelect(true);
  bench->controller.ForceErrorsAtBlock(0, kErrorDataCrc);
  EXPECT_EQ(bench->Read10(0, kBlock)->SrbStatus(), SRB_STATUS_ERROR);
  bench->card->SetNeverReadyAfterSelect(false);

  for (const bool write : {false, true}) {
    SCOPED_TRACE(write ? "WRITE(10)" : "READ(10)");
    const std::uint32_t lba = write ? kLba + 64 : kLba;
    RequestPtr request = write ? Write(lba, kLength, 0x3C) : bench->Read10(lba, kLength);
    ASSERT_EQ(request->completions, 1);
    ASSERT_EQ(request->SrbStatus(), SRB_STATUS_SUCCESS);
    if (write) {
      EXPECT_EQ(ImageAt(lba, kLength), std::vector<std::uint8_t>(kLength, 0x3C));
      EXPECT_EQ(ImageAt(lba + 10, kBlock)[0], sim::CardImage::PatternByte(0x5EED, std::uint64_t{lba + 10} * kBlock))
          << "the write ran past its sectors";
    } else {
      EXPECT_EQ(request->data, ImageAt(lba, kLength));
    }
  }
}

}  // namespace
