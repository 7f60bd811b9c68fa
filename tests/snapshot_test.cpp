// A bench returned to a saved point runs a sequence of requests exactly as
// a bench built, loaded and brought up for it alone: the same register
// accesses at the same virtual times, the same bus traffic, the same
// outcomes and the same card contents, whatever ran before the return.
// The fuzz targets rely on it: a finding of a long run replays by itself.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "sim/bench.h"
#include "sim/snapshot.h"
#include "tests/support/campaign.h"

namespace {

using sdtest::campaign::CardChoice;
using sdtest::campaign::FaultKind;
using sdtest::campaign::OpKind;
using sdtest::campaign::Step;
using sdtest::campaign::Workload;

constexpr std::uint32_t kSectors = 128;

sim::BenchOptions Options(bool mmc) {
  sim::BenchOptions options;
  options.card.kind = mmc ? sim::SlotCard::kMmc : sim::SlotCard::kSd;
  options.card.capacity = std::uint64_t{kSectors} * sdtest::campaign::kSector;
  options.card.fill = sim::CardImage::Fill::kPattern;
  options.card.seed = 0xC0FFEE;
  return options;
}

Step Make(OpKind op, std::uint32_t lba, std::uint32_t count, FaultKind fault = FaultKind::kNone) {
  Step step;
  step.op = op;
  step.lba = lba;
  step.count = count;
  step.data_seed = lba * 31 + count + 1;
  step.fault = fault;
  return step;
}

// A run of steps as seen from outside the driver, one line per thing seen.
std::vector<std::string> Observe(sim::Bench& bench, const std::vector<Step>& steps) {
  std::vector<std::string> seen;
  Workload workload(bench);
  bench.controller.ClearTrace();
  for (const Step& step : steps) {
    seen.push_back(sdtest::campaign::Describe(step) + " -> [" + workload.Run(step) + "]");
  }
  seen.push_back("still serves: [" + workload.CheckStillServes() + "]");
  for (const sim::Access& a : bench.controller.Trace())
    seen.push_back("access " + std::to_string(a.at) + " " + std::to_string(static_cast<int>(a.kind)) + " " +
                   std::to_string(a.offset) + "/" + std::to_string(a.width) + " = " + std::to_string(a.value) + " x" +
                   std::to_string(a.repeat));
  for (const sim::BusEvent& e : bench.controller.BusTrace())
    seen.push_back("bus " + std::to_string(e.at) + " " + std::to_string(static_cast<int>(e.kind)) + " " +
                   std::to_string(e.index) + " " + std::to_string(e.value) + " " + std::to_string(e.block) + " " +
                   std::to_string(e.errors));
  seen.push_back("succeeded " + std::to_string(workload.succeeded) + " failed " + std::to_string(workload.failed) +
                 " at " + std::to_string(bench.clock.Now()) + " stalls " + std::to_string(bench.port.StallCalls()));
  if (sim::MemoryCard* card = bench.Card()) {
    std::vector<std::uint8_t> image(card->Image().Size());
    card->Image().Read(0, image.data(), image.size());
    std::uint64_t sum = 0;
    for (std::uint8_t b : image) sum = sum * 131 + b;
    seen.push_back("image " + std::to_string(sum));
  }
  return seen;
}

// Two sequences unlike each other: writes, reads, faults that leave the
// card or the controller changed, a card swapped in of another kind and
// block length, a bus reset.
std::vector<Step> First() {
  Step swap = Make(OpKind::kRead, 4, 2, FaultKind::kSwap);
  swap.at = 300 * sim::kMicrosecond;
  swap.card = CardChoice{true, 10, 96, 0xABC};
  Step status = Make(OpKind::kWrite, 20, 3, FaultKind::kCardStatus);
  status.index = sdtest::campaign::kCmdWriteMultiple;
  status.bits = 1u << 26;
  return {Make(OpKind::kWrite, 2, 4), Make(OpKind::kRead, 0, 8), status, swap, Make(OpKind::kRequestSense, 0, 1),
          Make(OpKind::kWrite, 7, 1), Make(OpKind::kRead, 6, 3)};
}

std::vector<Step> Second() {
  Step block = Make(OpKind::kWrite, 40, 4, FaultKind::kErrorAtBlock);
  block.bits = 1u << 3;
  block.n = 2;
  Step reset = Make(OpKind::kRead, 9, 4, FaultKind::kBusResetDuring);
  reset.at = 150 * sim::kMicrosecond;
  Step remove = Make(OpKind::kTestUnitReady, 0, 1, FaultKind::kRemove);
  remove.at = 10 * sim::kMicrosecond;
  Step pass = Make(OpKind::kPassWrite, 50, 2);
  pass.exclusive = true;
  return {Make(OpKind::kLock, 0, 0),     pass,   Make(OpKind::kWrite, 60, 2), block, reset,
          Make(OpKind::kBusReset, 0, 1), remove, Make(OpKind::kWait, 0, 1)};
}

class SnapshotTest : public ::testing::TestWithParam<bool> {};

TEST_P(SnapshotTest, ARestoredBenchRunsAsAFreshOne) {
  const bool mmc = GetParam();
  // What each sequence does on a bench of its own.
  std::vector<std::string> alone[2];
  for (int which = 0; which < 2; ++which) {
    sim::Bench bench(Options(mmc));
    ASSERT_EQ(bench.Load(), 0u);
    alone[which] = Observe(bench, which == 0 ? First() : Second());
  }
  ASSERT_NE(alone[0], alone[1]);

  // One bench, saved once after the load: first, second, first again.
  sim::Bench bench(Options(mmc));
  ASSERT_EQ(bench.Load(), 0u);
  sim::BenchSnapshot snapshot(bench);
  EXPECT_EQ(Observe(bench, First()), alone[0]);
  snapshot.Restore();
  EXPECT_EQ(Observe(bench, Second()), alone[1]);
  snapshot.Restore();
  EXPECT_EQ(Observe(bench, First()), alone[0]);
  snapshot.Restore();
  EXPECT_EQ(Observe(bench, Second()), alone[1]);
}

TEST_P(SnapshotTest, ABenchSavedBeforeTheLoadLoadsAgain) {
  const bool mmc = GetParam();
  std::vector<std::string> alone;
  {
    sim::Bench bench(Options(mmc));
    ASSERT_EQ(bench.Load(), 0u);
    alone = Observe(bench, First());
  }
  sim::Bench bench(Options(mmc));
  sim::BenchSnapshot snapshot(bench);
  ASSERT_EQ(bench.Load(), 0u);
  Observe(bench, Second());
  for (int round = 0; round < 2; ++round) {
    snapshot.Restore();
    ASSERT_EQ(bench.Load(), 0u);
    EXPECT_EQ(Observe(bench, First()), alone);
  }
}

INSTANTIATE_TEST_SUITE_P(Cards, SnapshotTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Mmc" : "Sd"; });

}  // namespace
