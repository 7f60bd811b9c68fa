// A sequence of disk and vendor requests with faults, card swaps, removals,
// insertions and bus resets, drawn from the input and checked step by step
// against shadow copies of the cards (tests/support/campaign.h). The bench
// is built anew, to its power-on state, for every input, so that an input
// replays alone exactly as it ran.
#include <cstddef>
#include <cstdint>
#include <optional>

#include "fuzz/fuzz_support.h"
#include "sim/bench.h"
#include "tests/support/campaign.h"

namespace {

using sdtest::campaign::Step;
using sdtest::campaign::Workload;

constexpr std::uint32_t kSectors = 128;  // a 64 KiB card: whole-image checks stay cheap
constexpr int kMostSteps = 24;
constexpr unsigned kFaultPercent = 35;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider provider(data, size);
  sdfuzz::Source source(provider);
  sim::BenchOptions options;
  options.card.kind = source.Below(4) == 0 ? sim::SlotCard::kMmc : sim::SlotCard::kSd;
  options.card.capacity = std::uint64_t{kSectors} * sdtest::campaign::kSector;
  options.card.fill = sim::CardImage::Fill::kPattern;
  options.card.seed = 0xC0FFEE;
  // The bench lives as long as the process: rebuilt here, never freed.
  static std::optional<sim::Bench> bench;
  bench.emplace(options);
  if (bench->Load() != 0) sdfuzz::Finding("the driver did not load", "load");
  Workload workload(*bench);
  workload.expect_change_reported = sdtest::campaign::kReportsMediumChange;
  constexpr unsigned kMostReadBlLen = sdtest::campaign::kCountsIn512ByteSectors ? 11 : 9;
  std::string trail;
  for (int i = 0; i < kMostSteps && !source.Empty(); ++i) {
    const Step step = sdtest::campaign::DrawStep(source, kSectors, kFaultPercent, kMostReadBlLen);
    trail += "\n  " + std::to_string(i) + ": " + sdtest::campaign::Describe(step);
    const std::string failure = workload.Run(step);
    if (!failure.empty()) sdfuzz::Finding(failure, trail);
  }
  // Without a CSD decoded at every bring-up, a failed bring-up can leave
  // the disk unusable for good; that is checked where the driver has it.
  const std::string failure = workload.CheckStillServes();
  if (!failure.empty() && sdtest::campaign::kRestoresBlockLengthAtBringUp) sdfuzz::Finding(failure, trail + "\n  then: the adapter serves again");
  return 0;
}
