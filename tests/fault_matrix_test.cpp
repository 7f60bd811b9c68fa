// Every fault class the bench can inject, at every point where it can
// strike: the bring-up at load, the recovery after a failed transfer and
// after a bus reset, the bring-up by the first READ(10) after a standby
// (the timed faults strike while the machine is off), READ(10), WRITE(10),
// each vendor data sub-operation and the state polls after the
// protected-area transfers. After each case, on
// a bench of its own:
//   - every request completed exactly once, within its deadline unless the
//     fault is one only the deadline can end;
//   - the bench saw no driver mistake (no byte outside a caller's buffer,
//     no storm the driver could have stopped, no wrong register access);
//   - a success moved exactly its bytes and the card holds what was
//     written; a failed write changed only its own blocks; nothing else of
//     the card changed (shadow copy, tests/support/campaign.h);
//   - a card change is reported before the disk path touches the new card;
//   - the adapter serves READ(10) and WRITE(10) once the fault is gone.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "sim/bench.h"
#include "tests/support/campaign.h"
#include "tests/support/vendor_requests.h"

namespace {

using namespace sdtest::campaign;
using sdtest::vendor::Path;
using sim::RequestPtr;
using sim::Time;

// R1 error bits, as the card model names them.
using sim::card_status::kAddressError;
using sim::card_status::kBlockLenError;
using sim::card_status::kCardEccFailed;
using sim::card_status::kCcError;
using sim::card_status::kComCrcError;
using sim::card_status::kIllegalCommand;
using sim::card_status::kOutOfRange;
using sim::card_status::kWpViolation;
constexpr std::uint32_t kGeneralError = sim::card_status::kError;

// Application commands the points aim at.
constexpr std::uint8_t kAcmdBusWidth = 6;
constexpr std::uint8_t kAcmdSdStatus = 13;
constexpr std::uint8_t kAcmdOpCond = 41;
constexpr std::uint8_t kCmdAllSendCid = 2;
constexpr std::uint8_t kCmdRelativeAddress = 3;

// How far into a request the timed faults strike: inside the data phase
// of a transfer of a few blocks.
constexpr Time kIntoRequest = 150 * sim::kMicrosecond;
constexpr std::uint32_t kCardSectors = 512;  // 256 KiB: whole-card checks stay cheap
constexpr std::uint32_t kLba = 40;
constexpr std::uint32_t kBlocks = 8;

constexpr bool kMediumChangeReported = kReportsMediumChange;
constexpr bool kStrayEventsAcknowledged = kAcknowledgesStrayEvents;
constexpr bool kFailedBringUpRetried = kRestoresBlockLengthAtBringUp;

enum class Where {
  kBringUp,   // the driver loads with the fault armed
  kBusReset,  // the port resets the bus with the fault armed
  kRecovery,  // a READ(10) fails at its first block; the fault hits the recovery
  kResume,    // standby with the fault armed; it hits the first READ(10) after, or the slot while off
  kRead10,
  kWrite10,
  kSdStatus,    // sub-operation 3
  kBlockRead,   // 18
  kBlockWrite,  // 25
  kProtected,   // 82, 89, 107..113: `sub_operation`
};

struct Point {
  const char* name;
  Where where;
  std::uint8_t command;  // the command the command faults aim at
  bool app;
  std::uint8_t sub_operation = 0;
  std::uint32_t data_area = 0;
  bool write = false;
  bool data = true;  // a data phase the block faults can hit
};

const Point kPoints[] = {
    {"BringUpAcmd41", Where::kBringUp, kAcmdOpCond, true, 0, 0, false, false},
    {"BringUpCmd2", Where::kBringUp, kCmdAllSendCid, false, 0, 0, false, false},
    {"BringUpCmd3", Where::kBringUp, kCmdRelativeAddress, false, 0, 0, false, false},
    {"BringUpCmd9", Where::kBringUp, kCmdSendCsd, false, 0, 0, false, false},
    {"BringUpCmd7", Where::kBringUp, kCmdSelect, false, 0, 0, false, false},
    {"BringUpAcmd6", Where::kBringUp, kAcmdBusWidth, true, 0, 0, false, false},
    {"BusResetCmd7", Where::kBusReset, kCmdSelect, false, 0, 0, false, false},
    {"BusResetAcmd41", Where::kBusReset, kAcmdOpCond, true, 0, 0, false, false},
    {"RecoveryCmd13", Where::kRecovery, kCmdStatus, false, 0, 0, false, false},
    {"RecoveryCmd12", Where::kRecovery, kCmdStop, false, 0, 0, false, false},
    {"RecoveryCmd7", Where::kRecovery, kCmdSelect, false, 0, 0, false, false},
    {"ResumeAcmd41", Where::kResume, kAcmdOpCond, true, 0, 0, false, false},
    {"ResumeCmd2", Where::kResume, kCmdAllSendCid, false, 0, 0, false, false},
    {"ResumeCmd7", Where::kResume, kCmdSelect, false, 0, 0, false, false},
    {"ResumeRead10", Where::kResume, kCmdReadMultiple, false},
    {"Read10", Where::kRead10, kCmdReadMultiple, false},
    {"Write10", Where::kWrite10, kCmdWriteMultiple, false, 0, 0, true},
    {"SdStatus", Where::kSdStatus, kAcmdSdStatus, true, kSubSdStatus, 64},
    {"BlockRead", Where::kBlockRead, kCmdReadMultiple, false, kSubBlockRead},
    {"BlockWrite", Where::kBlockWrite, kCmdWriteMultiple, false, kSubBlockWrite, 0, true},
    {"ProtectedRead", Where::kProtected, 18, true, 82, 1024},
    {"ProtectedReadPoll", Where::kProtected, kCmdStatus, false, 82, 1024},
    {"ProtectedWrite", Where::kProtected, 25, true, 89, 1024, true},
    {"ProtectedWritePoll", Where::kProtected, kCmdStatus, false, 89, 1024, true},
    {"Protected43", Where::kProtected, 43, true, 107, 512},
    {"Protected44", Where::kProtected, 44, true, 108, 8},
    {"Protected45", Where::kProtected, 45, true, 109, 8, true},
    {"Protected46", Where::kProtected, 46, true, 110, 8},
    {"Protected47", Where::kProtected, 47, true, 111, 8, true},
    {"Protected48", Where::kProtected, 48, true, 112, 8},
    {"Protected49", Where::kProtected, 49, true, 113, 0, false, false},
};

enum class Fault {
  kNoResponse,
  kCardStatus,   // `bits` in the R1 of the point's command
  kCommandEnd,   // controller `bits` at the end of every command of the point's index
  kBlock,        // controller `bits` at block `block` of the data phase
  kNeverReady,   // the card stays busy after selection
  kBusyForever,  // the card never ends programming
  kRemoval,
  kInsertion,  // into the slot emptied just before the point
  kSwap,
  kBusReset,        // the port resets the bus inside the request
  kRequestTimeout,  // the card never sends the data; only the port's deadline ends the wait
  kStrayEvents,     // access end and buffer ready raised with no command in flight
  kLostInterrupt,   // the controller's events cleared behind the driver's back
  kStuckBits,       // card-event bits that re-assert whenever cleared
  kGone,            // every register reads all ones
};

struct FaultCase {
  const char* name;
  Fault fault;
  std::uint32_t bits = 0;
  std::uint32_t block = 0;
};

const FaultCase kFaults[] = {
    {"NoResponse", Fault::kNoResponse},
    {"OutOfRange", Fault::kCardStatus, kOutOfRange},
    {"AddressError", Fault::kCardStatus, kAddressError},
    {"BlockLenError", Fault::kCardStatus, kBlockLenError},
    {"WpViolation", Fault::kCardStatus, kWpViolation},
    {"ComCrcError", Fault::kCardStatus, kComCrcError},
    {"IllegalCommand", Fault::kCardStatus, kIllegalCommand},
    {"CardEccFailed", Fault::kCardStatus, kCardEccFailed},
    {"CcError", Fault::kCardStatus, kCcError},
    {"GeneralError", Fault::kCardStatus, kGeneralError},
    {"CommandIndexError", Fault::kCommandEnd, sim::hc::kErrorCommandIndex},
    {"CommandCrcError", Fault::kCommandEnd, sim::hc::kErrorCommandCrc},
    {"ResponseTimeout", Fault::kCommandEnd, sim::hc::kErrorResponseTimeout},
    {"DataCrcAtFirstBlock", Fault::kBlock, sim::hc::kErrorDataCrc, 0},
    {"DataTimeoutAtBlock1", Fault::kBlock, sim::hc::kErrorDataTimeout, 1},
    {"EndBitAtBlock3", Fault::kBlock, sim::hc::kErrorDataEndBit, 3},
    {"BufferErrorAtAccessEnd", Fault::kBlock, sim::hc::kErrorBuffer, 64},
    {"NeverReady", Fault::kNeverReady},
    {"BusyForever", Fault::kBusyForever},
    {"Removal", Fault::kRemoval},
    {"Insertion", Fault::kInsertion},
    {"Swap", Fault::kSwap},
    {"BusReset", Fault::kBusReset},
    {"RequestTimeout", Fault::kRequestTimeout},
    {"StrayEvents", Fault::kStrayEvents},
    {"LostInterrupt", Fault::kLostInterrupt},
    {"StuckCardEvents", Fault::kStuckBits},
    {"ControllerGone", Fault::kGone},
};

bool Applies(const FaultCase& f, const Point& p) {
  switch (f.fault) {
    case Fault::kBlock: return p.data && p.where != Where::kBringUp && p.where != Where::kBusReset;
    case Fault::kNeverReady:
      return p.where == Where::kBringUp || p.where == Where::kBusReset || p.where == Where::kRecovery ||
             p.where == Where::kResume;
    case Fault::kBusyForever: return p.write;
    case Fault::kRequestTimeout: return p.where == Where::kRead10 || p.where == Where::kBlockRead;
    case Fault::kLostInterrupt:
    case Fault::kBusReset: return p.where != Where::kBringUp && p.where != Where::kBusReset;
    default: return true;
  }
}

struct MatrixCase {
  FaultCase fault;
  Point point;
};

std::vector<MatrixCase> AllCases() {
  std::vector<MatrixCase> cases;
  for (const FaultCase& f : kFaults)
    for (const Point& p : kPoints)
      if (Applies(f, p)) cases.push_back({f, p});
  return cases;
}

class FaultMatrix : public ::testing::TestWithParam<MatrixCase> {
 protected:
  void SetUp() override {
    const MatrixCase& c = GetParam();
    // Skips for behaviour this branch does not have yet, named.
    const Fault f = c.fault.fault;
    if (!kMediumChangeReported &&
        (f == Fault::kRemoval || f == Fault::kInsertion || f == Fault::kSwap || f == Fault::kStuckBits))
      GTEST_SKIP() << "needs the medium-change report of a card event";
    if (!kStrayEventsAcknowledged && f == Fault::kStrayEvents)
      GTEST_SKIP() << "needs stray controller events acknowledged";
    if (!kFailedBringUpRetried && c.point.where == Where::kBringUp)
      GTEST_SKIP() << "needs a card whose bring-up failed brought up at the next request";

    sim::BenchOptions options;
    options.card.capacity = std::uint64_t{kCardSectors} * kSector;
    options.card.fill = sim::CardImage::Fill::kPattern;
    options.card.seed = 0x3A7121C5;
    if (f == Fault::kBusyForever) options.card.config.timing.write_busy = sim::kNeverReadyBusy;
    if (f == Fault::kRequestTimeout) {
      options.card.config.timing.read_access = 30 * sim::kSecond;
      options.controller.data_timeout = 60 * sim::kSecond;
      options.port.default_timeout_seconds = 2;
    }
    bench_ = std::make_unique<sim::Bench>(options);
    if (bench_->card) bench_->card->SetTrace(true);
    workload_ = std::make_unique<Workload>(*bench_);
    workload_->expect_change_reported = kMediumChangeReported;
    switch (f) {
      case Fault::kRequestTimeout:
      case Fault::kLostInterrupt:
      case Fault::kBusyForever: workload_->tolerate_timeout = true; break;
      case Fault::kGone:
        // A controller that reads all ones can look like anything, a data
        // port full of words included.
        workload_->tolerated = {sim::ViolationKind::kEmptyDataPort, sim::ViolationKind::kInterruptStorm};
        workload_->tolerate_timeout = true;
        break;
      default: break;
    }
  }

  void TearDown() override {
    if (!bench_) return;
    if (HasFailure() && bench_->card) {
      // The commands the first card saw, to show what went on.
      std::string trace;
      for (const sim::CommandRecord& r : bench_->card->Trace())
        trace += std::string(r.app ? " ACMD" : " CMD") + std::to_string(r.index) + "(" + std::to_string(r.argument) +
                 ")@" + std::to_string(r.at / sim::kMicrosecond) + "us";
      ADD_FAILURE() << "card commands:" << trace;
    }
    bench_->port.CheckAllCompleted();
    const std::string left = workload_->TakeViolations();
    EXPECT_TRUE(left.empty()) << left;
  }

  // Arms what strikes at once; returns false when the fault is timed and
  // strikes `kIntoRequest` after the start instead (see Strike).
  void Arm(const Point& p) {
    const FaultCase& f = GetParam().fault;
    sim::MemoryCard* card = bench_->Card();
    sim::Controller& controller = bench_->controller;
    const Time at = bench_->clock.Now() + kIntoRequest;
    switch (f.fault) {
      case Fault::kNoResponse: card->SilenceCommand(p.command, p.app, 1); break;
      case Fault::kCardStatus: card->InjectStatusOn(p.command, p.app, f.bits, 1); break;
      case Fault::kCommandEnd: controller.ForceErrorsOnIndex(p.command, static_cast<std::uint16_t>(f.bits)); break;
      case Fault::kBlock: controller.ForceErrorsAtBlock(f.block, static_cast<std::uint16_t>(f.bits)); break;
      case Fault::kNeverReady: card->SetNeverReadyAfterSelect(true); break;
      case Fault::kRemoval: controller.RemoveCardAt(at); break;
      case Fault::kInsertion:
        controller.RemoveCard();
        controller.InsertCardAt(at, workload_->NewCard(CardChoice{false, 9, kCardSectors, 0xA11CE}));
        break;
      case Fault::kSwap:
        controller.SwapCardAt(at, workload_->NewCard(CardChoice{true, 9, kCardSectors / 2, 0xB0B}));
        break;
      case Fault::kStrayEvents:
        controller.SetStuckBits(sim::hc::kAccessEnd | sim::hc::kResponseEnd,
                                sim::hc::kReadReady | sim::hc::kWriteReady);
        controller.SetStuckBits(0, 0);
        break;
      case Fault::kLostInterrupt:
        bench_->clock.ScheduleAt(at, [&controller] {
          controller.WriteRegister(sim::hc::kBufferStatus, 2,
                                   static_cast<std::uint16_t>(~(sim::hc::kReadReady | sim::hc::kWriteReady)));
          controller.WriteRegister(sim::hc::kCardStatus, 2,
                                   static_cast<std::uint16_t>(~(sim::hc::kAccessEnd | sim::hc::kResponseEnd)));
        });
        break;
      case Fault::kStuckBits: controller.SetStuckBits(sim::hc::kCardInserted, 0); break;
      case Fault::kGone: controller.SetGone(true); break;
      case Fault::kBusyForever:
      case Fault::kBusReset:
      case Fault::kRequestTimeout: break;
    }
  }

  RequestPtr VendorRequest(const Point& p) {
    const Path path = Path::kIoctl;
    RequestPtr request = sdtest::vendor::PassThrough(path, sdtest::vendor::kOpShared, p.sub_operation,
                                                     p.where == Where::kProtected ? 0 : kLba,
                                                     p.data_area ? p.data_area : kBlocks * kSector);
    if (p.write)
      for (std::size_t i = sdtest::vendor::DataOffset(path); i < request->data.size(); ++i)
        request->data[i] = static_cast<std::uint8_t>(i * 7 + 3);
    return request;
  }

  // Runs a request the workload does not model, with the timed faults.
  std::string RunForeign(const RequestPtr& request) {
    bench_->port.Submit(request);
    if (GetParam().fault.fault == Fault::kBusReset) {
      bench_->port.RunFor(kIntoRequest);
      bench_->port.ResetBus();
    }
    bench_->port.Run(120 * sim::kSecond);
    bench_->controller.ClearFaults();
    if (sim::MemoryCard* card = bench_->Card()) card->ClearFaults();
    return workload_->CheckForeign(*request);
  }

  Step DiskStep(const Point& p) {
    Step step;
    step.op = p.where == Where::kWrite10      ? OpKind::kWrite
              : p.where == Where::kBlockRead  ? OpKind::kPassRead
              : p.where == Where::kBlockWrite ? OpKind::kPassWrite
                                              : OpKind::kRead;
    step.lba = kLba;
    step.count = kBlocks;
    step.data_seed = 0x51DE;
    if (GetParam().fault.fault == Fault::kBusReset) {
      step.fault = FaultKind::kBusResetDuring;
      step.at = kIntoRequest;
    }
    return step;
  }

  std::unique_ptr<sim::Bench> bench_;
  std::unique_ptr<Workload> workload_;
};

TEST_P(FaultMatrix, RequestsCompleteOnceDataHoldsAndTheAdapterServesAgain) {
  const Point& p = GetParam().point;
  std::string failure;
  if (p.where == Where::kBringUp) {
    Arm(p);
    bench_->port.Load();
    bench_->controller.ClearFaults();
    if (sim::MemoryCard* card = bench_->Card()) card->ClearFaults();
    failure = workload_->TakeViolations();
  } else {
    ASSERT_EQ(bench_->Load(), 0u) << bench_->violations.Describe();
    Step warm;
    warm.op = OpKind::kRequestSense;
    ASSERT_EQ(workload_->Run(warm), "");
    warm.op = OpKind::kReadCapacity;
    ASSERT_EQ(workload_->Run(warm), "");
    Arm(p);
    switch (p.where) {
      case Where::kBusReset:
        bench_->port.ResetBus();
        bench_->port.Run();
        bench_->controller.ClearFaults();
        if (sim::MemoryCard* card = bench_->Card()) card->ClearFaults();
        failure = workload_->TakeViolations();
        break;
      case Where::kRecovery: {
        bench_->controller.ForceErrorsAtBlock(0, sim::hc::kErrorDataCrc);
        failure = workload_->Run(DiskStep(p));
        break;
      }
      case Where::kResume:
        bench_->port.Standby();
        failure = workload_->Run(DiskStep(p));
        break;
      case Where::kRead10:
      case Where::kWrite10:
      case Where::kBlockRead:
      case Where::kBlockWrite: failure = workload_->Run(DiskStep(p)); break;
      case Where::kSdStatus:
      case Where::kProtected: failure = RunForeign(VendorRequest(p)); break;
      case Where::kBringUp: break;
    }
  }
  EXPECT_EQ(failure, "");
  // A card that never ends programming or never sends its data stays so.
  const Fault f = GetParam().fault.fault;
  if (f == Fault::kBusyForever || f == Fault::kRequestTimeout) {
    if (!kMediumChangeReported) GTEST_SKIP() << "needs the medium-change report of a card exchanged";
    workload_->ReplaceCard();
  }
  EXPECT_EQ(workload_->CheckStillServes(), "");
}

void PrintTo(const MatrixCase& c, std::ostream* out) { *out << c.fault.name << " at " << c.point.name; }

INSTANTIATE_TEST_SUITE_P(, FaultMatrix, ::testing::ValuesIn(AllCases()),
                         [](const ::testing::TestParamInfo<MatrixCase>& info) {
                           return std::string(info.param.fault.name) + "_" + info.param.point.name;
                         });

}  // namespace

namespace {

// Found by the matrix: an ACMD49 lost on the line leaves the card waiting
// for an application command, and a WRITE(10) right after it went out as
// CMD25, taken as the protected-area ACMD25: success reported, the user
// blocks untouched.
TEST(FaultMatrixFinding, AWriteAfterALostAcmd49ReachesTheUserBlocks) {
  sim::BenchOptions options;
  options.card.capacity = 256u << 10;
  sim::Bench bench(options);
  ASSERT_EQ(bench.Load(), 0u);
  bench.RequestSense();
  bench.Card()->SilenceCommand(49, true, 1);
  RequestPtr acmd49 =
      bench.port.Execute(sdtest::vendor::PassThrough(Path::kIoctl, sdtest::vendor::kOpShared, 113, 0, 0));
  ASSERT_EQ(acmd49->completions, 1);
  std::vector<std::uint8_t> data(1024);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 13 + 1);
  RequestPtr write = bench.Write10(3, data);
  ASSERT_EQ(write->SrbStatus(), SRB_STATUS_SUCCESS);
  std::vector<std::uint8_t> image(data.size());
  ASSERT_TRUE(bench.Card()->Image().Read(3 * kSector, image.data(), image.size()));
  EXPECT_EQ(image, data);
  EXPECT_EQ(bench.Card()->CommandCount(25, true), 0u) << "the write went out as ACMD25";
  EXPECT_TRUE(bench.violations.Empty()) << bench.violations.Describe();
}

// Found by the request-sequence fuzzer: a card-information request whose
// deselection is lost on the line reads a CSD the card never sent (CMD9
// goes to a selected card, which does not answer it); the driver then
// addresses the card in blocks of one byte, and no bring-up after that
// restores the block length.
TEST(FaultMatrixFinding, ALostDeselectionDuringCardInformationLeavesTheDiskUsable) {
  if (!kFailedBringUpRetried) GTEST_SKIP() << "needs the block length restored at every bring-up";
  sim::BenchOptions options;
  options.card.capacity = 256u << 10;
  options.card.fill = sim::CardImage::Fill::kPattern;
  sim::Bench bench(options);
  ASSERT_EQ(bench.Load(), 0u);
  Workload workload(bench);
  Step step;
  step.op = OpKind::kCardInformation;
  step.ioctl = false;
  step.fault = FaultKind::kSilence;
  step.index = kCmdSelect;
  EXPECT_EQ(workload.Run(step), "");
  EXPECT_EQ(workload.CheckStillServes(), "");
}

}  // namespace
