// The soak: a long run of mixed requests on one bench, the campaign's
// workload (tests/support/campaign.h) with faults, card swaps, removals,
// insertions, bus resets and standbys, checked request by request against shadow
// copies of the cards, and the whole card at every checkpoint.
//
// Figures: requests per second of host time (items_per_second), the
// resident set size at the first and the last checkpoint and its peak
// (rss_first_mb, rss_last_mb, rss_peak_mb: flat means the last is not above
// the first by more than the allocator's slack), requests that succeeded
// and failed, and card changes. BM_Soak/1000000 is the full run;
// BM_Soak/20000 the short one the tests run. Any broken invariant stops the
// run with an error and makes the program exit with status 1.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>

#include "sim/bench.h"
#include "tests/support/campaign.h"

namespace {

using sdtest::campaign::Step;
using sdtest::campaign::Workload;

constexpr std::uint32_t kSectors = 8192;  // a 4 MiB card
constexpr unsigned kFaultPercent = 6;
constexpr std::int64_t kCheckpoints = 20;
constexpr std::size_t kMostCards = 6;
// Cards of 512-byte blocks only while the disk counts in the card's own
// block length after READ CAPACITY.
constexpr unsigned kMostReadBlLen = sdtest::campaign::kCountsIn512ByteSectors ? 11 : 9;

bool g_failed = false;

class Draw {
 public:
  explicit Draw(std::uint64_t seed) : rng_(seed) {}
  std::uint32_t Below(std::uint32_t n) {
    return n <= 1 ? 0 : std::uniform_int_distribution<std::uint32_t>(0, n - 1)(rng_);
  }

 private:
  std::mt19937_64 rng_;
};

double ResidentMiB() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0, resident = 0;
  statm >> pages >> resident;
  return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

void BM_Soak(benchmark::State& state) {
  const std::int64_t requests = state.range(0);
  for (auto _ : state) {
    sim::BenchOptions options;
    options.card.capacity = std::uint64_t{kSectors} * sdtest::campaign::kSector;
    options.card.fill = sim::CardImage::Fill::kPattern;
    options.card.seed = 0x50A4;
    sim::Bench bench(options);
    if (bench.Load() != 0) {
      state.SkipWithError("the driver did not load");
      g_failed = true;
      return;
    }
    Workload workload(bench);
    workload.whole_image_checks = false;
    workload.most_cards = kMostCards;
    workload.expect_change_reported = sdtest::campaign::kReportsMediumChange;
    Draw draw(0x5EED0F50A4ull);
    double first = 0, peak = 0, last = 0;
    const std::int64_t every = std::max<std::int64_t>(requests / kCheckpoints, 1);
    // SOAK_SHOW_FROM=N lists every request from the N-th on, to follow a finding.
    const char* show = std::getenv("SOAK_SHOW_FROM");
    const std::int64_t show_from = show ? std::atoll(show) : requests;
    for (std::int64_t i = 0; i < requests; ++i) {
      const Step step = sdtest::campaign::DrawStep(draw, kSectors, kFaultPercent, kMostReadBlLen);
      std::string failure = workload.Run(step);
      if (i >= show_from) {
        const auto& outcome = workload.last_outcome;
        std::string seen = outcome.made ? "srb " + std::to_string(outcome.status) : std::string();
        if (outcome.sensed) seen += " sense " + std::to_string(outcome.key) + "/" + std::to_string(outcome.asc);
        std::fprintf(stderr, "%lld: %s -> %s, %s (changes %llu)\n", static_cast<long long>(i),
                     sdtest::campaign::Describe(step).c_str(), seen.c_str(), failure.empty() ? "ok" : failure.c_str(),
                     static_cast<unsigned long long>(workload.changes));
        workload.last_outcome = {};
      }
      if ((i + 1) % every == 0) {
        failure += workload.CheckWholeImage();
        last = ResidentMiB();
        if (first == 0) first = last;
        peak = std::max(peak, last);
        std::fprintf(
            stderr, "checkpoint: %lld requests, resident %.1f MiB, %llu succeeded, %llu failed, %llu card changes\n",
            static_cast<long long>(i + 1), last, static_cast<unsigned long long>(workload.succeeded),
            static_cast<unsigned long long>(workload.failed), static_cast<unsigned long long>(workload.changes));
      }
      if (!failure.empty()) {
        const std::string what =
            "request " + std::to_string(i) + " (" + sdtest::campaign::Describe(step) + "): " + failure;
        std::fprintf(stderr, "%s\n", what.c_str());
        state.SkipWithError(what.c_str());
        g_failed = true;
        return;
      }
    }
    state.counters["rss_first_mb"] = first;
    state.counters["rss_last_mb"] = last;
    state.counters["rss_peak_mb"] = peak;
    state.counters["succeeded"] = static_cast<double>(workload.succeeded);
    state.counters["failed"] = static_cast<double>(workload.failed);
    state.counters["card_changes"] = static_cast<double>(workload.changes);
    state.counters["virtual_s"] = static_cast<double>(bench.clock.Now()) / sim::kSecond;
  }
  state.SetItemsProcessed(state.iterations() * requests);
}
BENCHMARK(BM_Soak)->Arg(20000)->Arg(1000000)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return g_failed ? 1 : 0;
}
