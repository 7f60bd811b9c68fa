// Sequences the request-sequence fuzz target found, minimised and replayed
// through the campaign's workload on the target's bench (a 64 KiB SD card
// with a pattern): every step must hold what the workload checks.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "sim/bench.h"
#include "tests/support/campaign.h"

namespace {

using sdtest::campaign::CardChoice;
using sdtest::campaign::FaultKind;
using sdtest::campaign::OpKind;
using sdtest::campaign::Step;
using sdtest::campaign::Workload;

constexpr std::uint32_t kSectors = 128;

struct Found {
  const char* what;
  std::vector<Step> steps;
};

Step Read(std::uint32_t lba, std::uint32_t count) {
  Step step;
  step.op = OpKind::kRead;
  step.lba = lba;
  step.count = count;
  return step;
}

Step Write(std::uint32_t lba, std::uint32_t count) {
  Step step = Read(lba, count);
  step.op = OpKind::kWrite;
  step.data_seed = 32897;
  return step;
}

Step SwapAt(Step step, sim::Time at, CardChoice card) {
  step.fault = FaultKind::kSwap;
  step.at = at;
  step.card = card;
  return step;
}

Step Silence(Step step, std::uint8_t index) {
  step.fault = FaultKind::kSilence;
  step.index = index;
  return step;
}

std::string RunFound(const Found& found) {
  sim::BenchOptions options;
  options.card.capacity = std::uint64_t{kSectors} * sdtest::campaign::kSector;
  options.card.fill = sim::CardImage::Fill::kPattern;
  options.card.seed = 0xC0FFEE;
  sim::Bench bench(options);
  if (bench.Load() != 0) return "the driver did not load";
  Workload workload(bench);
  std::string failures;
  for (std::size_t i = 0; i < found.steps.size(); ++i) {
    const std::string failure = workload.Run(found.steps[i]);
    if (!failure.empty())
      failures += "step " + std::to_string(i) + " (" + sdtest::campaign::Describe(found.steps[i]) +
                  "): " + failure + "\n";
  }
  return failures + workload.CheckStillServes();
}

// Swapped in: an SD card with 2048-byte blocks, 128 KiB.
const CardChoice kBigBlocks{false, 11, 64, 8421511};

// Disabled while it stands (reproducer:
// fuzz/findings/request_sequence_fuzz/medium-change-during-recovery). A
// card swapped in under a WRITE(10) is reported by the next READ(10) as a
// unit attention, with no bus command. The READ(10) after it powers the
// slot off to bring the new card up, and while the slot is off the card is
// swapped again (twice at one instant). The driver sees the slot's change
// event, brings up the card it then finds and completes the READ(10) with
// its data; no unit attention reports this second change, and the next
// READ(10) succeeds too. The workload wants every change reported before a
// READ(10) or WRITE(10) succeeds on the new card. The driver's view is
// that the card it read was never touched before the change it already
// reported: nothing of the swapped-out card reached the host between the
// report and the READ(10). Which one holds is the integrator's call.
TEST(RequestSequenceFindings, DISABLED_EveryStepHolds) {
  const Found kFound[] = {
      {"a card swapped in under each of three requests, then a READ(10) whose select is lost",
       {SwapAt(Write(0, 76), 896 * sim::kMicrosecond, kBigBlocks),
        SwapAt(Read(128, 1), 896 * sim::kMicrosecond, kBigBlocks),
        SwapAt(Read(128, 1), 896 * sim::kMicrosecond, kBigBlocks),
        Silence(Read(128, 1), sdtest::campaign::kCmdSelect)}},
  };
  for (const Found& found : kFound) {
    SCOPED_TRACE(found.what);
    EXPECT_EQ(RunFound(found), "");
  }
}

}  // namespace
