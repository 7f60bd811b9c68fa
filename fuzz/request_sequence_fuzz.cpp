// A sequence of disk and vendor requests with faults, card swaps, removals,
// insertions, bus resets and standbys, drawn from the input and checked step by step
// against shadow copies of the cards (tests/support/campaign.h). Two
// benches (the first card an SD card or an MMC) are built, loaded and saved
// once per process; every input returns its bench to that point when it
// ends, so that the next runs as it would on a bench built for it alone
// and replays alone exactly as it ran.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "sim/bench.h"
#include "sim/snapshot.h"
#include "tests/support/campaign.h"

namespace {

using sdtest::campaign::Step;
using sdtest::campaign::Workload;

constexpr std::uint32_t kSectors = 128;  // a 64 KiB card: whole-image checks stay cheap
constexpr int kMostSteps = 24;
constexpr unsigned kFaultPercent = 35;

// A bench loaded with its first card up, its workload tracking that card,
// and the point both return to after every input.
struct Start {
  explicit Start(bool mmc) : bench(Options(mmc)) {
    if (bench.Load() != 0) sdfuzz::Finding("the driver did not load", mmc ? "load (MMC)" : "load (SD)");
    bench.controller.ClearTrace();
    // The card's image written once as it reads, so that the saved card
    // holds its bytes and no input has to make them from the pattern again.
    std::vector<std::uint8_t> image(bench.card->Image().Size());
    bench.card->Image().Read(0, image.data(), image.size());
    bench.card->Image().Write(0, image.data(), image.size());
    snapshot = std::make_unique<sim::BenchSnapshot>(bench);
    workload = std::make_unique<Workload>(bench);
    workload->expect_change_reported = sdtest::campaign::kReportsMediumChange;
  }
  static sim::BenchOptions Options(bool mmc) {
    sim::BenchOptions options;
    options.card.kind = mmc ? sim::SlotCard::kMmc : sim::SlotCard::kSd;
    options.card.capacity = std::uint64_t{kSectors} * sdtest::campaign::kSector;
    options.card.fill = sim::CardImage::Fill::kPattern;
    options.card.seed = 0xC0FFEE;
    // Nothing here looks at the register or bus trace: none is kept.
    options.controller.trace_limit = 0;
    return options;
  }
  sim::Bench bench;
  std::unique_ptr<sim::BenchSnapshot> snapshot;
  std::unique_ptr<Workload> workload;  // as it starts, copied for every input
};

// The steps so far, described only when something failed.
std::string Trail(const std::vector<Step>& steps) {
  std::string trail;
  for (std::size_t i = 0; i < steps.size(); ++i)
    trail += "\n  " + std::to_string(i) + ": " + sdtest::campaign::Describe(steps[i]);
  return trail;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider provider(data, size);
  sdfuzz::Source source(provider);
  const bool mmc = source.Below(4) == 0;
  // The benches live as long as the process, built when first needed.
  static std::optional<Start> starts[2];
  std::optional<Start>& start = starts[mmc ? 1 : 0];
  if (!start) start.emplace(mmc);
  const sdfuzz::RestoreAtEnd restore(*start->snapshot);
  Workload workload(*start->workload);
  constexpr unsigned kMostReadBlLen = sdtest::campaign::kCountsIn512ByteSectors ? 11 : 9;
  std::vector<Step> steps;
  for (int i = 0; i < kMostSteps && !source.Empty(); ++i) {
    steps.push_back(sdtest::campaign::DrawStep(source, kSectors, kFaultPercent, kMostReadBlLen));
    const std::string failure = workload.Run(steps.back());
    if (!failure.empty()) sdfuzz::Finding(failure, Trail(steps));
  }
  // Without a CSD decoded at every bring-up, a failed bring-up can leave
  // the disk unusable for good; that is checked where the driver has it.
  const std::string failure = workload.CheckStillServes();
  if (!failure.empty() && sdtest::campaign::kRestoresBlockLengthAtBringUp)
    sdfuzz::Finding(failure, Trail(steps) + "\n  then: the adapter serves again");
  return 0;
}
