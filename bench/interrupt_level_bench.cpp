// Time at the controller's interrupt level: the longest virtual time one
// call of each driver callback took, for the work a disk sees. Every
// callback but HwFindAdapter runs synchronized with the interrupt; whatever
// it spends (register accesses, stalls, polls of the card) holds the
// processor at that level.
//
// BM_InterruptLevel/<scenario> runs one scenario on a fresh bench with the
// platform's costs of a PCI machine (sim::CostModel::Pci()) and reports, per
// callback, the longest call in microseconds of virtual time
// (<callback>_max_us) and the number of calls (<callback>_calls); a
// callback not called reports 0 for both. The scenarios:
//   bring-up       the load (HwFindAdapter, HwInitialize with the card's
//                  bring-up) and the disk's first probe;
//   read-512, read-64K, write-512, write-64K
//                  one request of that size, on a settled disk;
//   card-swap      another card in the slot: TEST UNIT READY reports the
//                  change, REQUEST SENSE takes it, and a READ(10) of 4 KB
//                  brings the new card up;
//   failed-data-phase
//                  a 64 KB READ(10) whose second block arrives with a data
//                  CRC error: the recovery, and the read again;
//   resume         standby (the stop, the restart) and the first READ(10)
//                  of 4 KB after it.
// The driver registers no timer: HwTimer stays at 0.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "sim/bench.h"
#include "sim/card_image.h"

namespace {

using sim::Callback;
using sim::Time;

constexpr std::uint8_t kRead10 = 0x28;
constexpr std::uint8_t kWrite10 = 0x2A;
constexpr std::uint32_t kSmall = 512;
constexpr std::uint32_t kLarge = 64 * 1024;
constexpr std::uint32_t kSwapRead = 4096;
constexpr std::uint64_t kSeed = 0x5EED;
constexpr std::uint64_t kSecondSeed = 0xB0B;
constexpr std::uint32_t kSecondSerial = 0x0BADCAFE;
constexpr std::uint16_t kDataCrcError = 0x0004;  // the buffer status's data CRC bit
constexpr std::uint32_t kFailedBlock = 1;

constexpr Callback kCallbacks[] = {Callback::kFindAdapter, Callback::kInitialize, Callback::kStartIo,
                                   Callback::kInterrupt,   Callback::kResetBus,   Callback::kAdapterControl,
                                   Callback::kTimer};

sim::BenchOptions Options() {
  sim::BenchOptions options;
  options.costs = sim::CostModel::Pci();
  options.card.fill = sim::CardImage::Fill::kPattern;
  options.card.seed = kSeed;
  options.controller.trace_limit = sim::kLongRunTraceLimit;
  return options;
}

sim::RequestPtr Transfer(sim::Bench& bench, std::uint8_t opcode, std::uint32_t lba, std::uint32_t length) {
  if (opcode == kWrite10) return bench.Write10(lba, std::vector<std::uint8_t>(length, 0x5A));
  return bench.Read10(lba, length);
}

// The disk as the system leaves it after it appeared: the power-on unit
// attention taken, the capacity read.
void Settle(sim::Bench& bench) {
  bench.TestUnitReady();
  bench.RequestSense();
  bench.ReadCapacity();
}

struct Scenario {
  const char* name;
  bool timed_from_load;  // the load itself is part of the scenario
  std::function<void(sim::Bench&)> run;
};

const std::vector<Scenario>& Scenarios() {
  static const std::vector<Scenario> scenarios = {
      {"bring-up", true, [](sim::Bench& bench) { Settle(bench); }},
      {"read-512", false, [](sim::Bench& bench) { Transfer(bench, kRead10, 8, kSmall); }},
      {"read-64K", false, [](sim::Bench& bench) { Transfer(bench, kRead10, 8, kLarge); }},
      {"write-512", false, [](sim::Bench& bench) { Transfer(bench, kWrite10, 8, kSmall); }},
      {"write-64K", false, [](sim::Bench& bench) { Transfer(bench, kWrite10, 8, kLarge); }},
      {"card-swap", false,
       [](sim::Bench& bench) {
         sim::CardDescription second;
         second.fill = sim::CardImage::Fill::kPattern;
         second.seed = kSecondSeed;
         second.config.serial = kSecondSerial;
         bench.controller.InsertCard(bench.NewCard(second));
         bench.port.RunFor(sim::kMillisecond);
         bench.TestUnitReady();
         bench.RequestSense();
         Transfer(bench, kRead10, 0, kSwapRead);
       }},
      {"failed-data-phase", false,
       [](sim::Bench& bench) {
         bench.controller.ForceErrorsAtBlock(kFailedBlock, kDataCrcError);
         Transfer(bench, kRead10, 0, kLarge);
         Transfer(bench, kRead10, 0, kLarge);
       }},
      {"resume", false,
       [](sim::Bench& bench) {
         bench.port.Standby();
         Transfer(bench, kRead10, 0, kSwapRead);
       }},
  };
  return scenarios;
}

void BM_InterruptLevel(benchmark::State& state) {
  const Scenario& scenario = Scenarios()[static_cast<std::size_t>(state.range(0))];
  state.SetLabel(scenario.name);
  for (auto _ : state) {
    sim::Bench bench(Options());
    if (!scenario.timed_from_load) {
      bench.Load();
      Settle(bench);
      bench.port.ResetCallTimes();
    } else {
      bench.Load();
    }
    scenario.run(bench);
    if (!bench.violations.Empty()) state.SkipWithError(bench.violations.Describe().c_str());
    for (const Callback callback : kCallbacks) {
      const std::string name = sim::ToString(callback);
      state.counters[name + "_max_us"] =
          static_cast<double>(bench.port.LongestCall(callback)) / static_cast<double>(sim::kMicrosecond);
      state.counters[name + "_calls"] = static_cast<double>(bench.port.CallCount(callback));
    }
  }
}

void ScenarioArguments(benchmark::internal::Benchmark* b) {
  for (std::size_t i = 0; i < Scenarios().size(); ++i) b->Arg(static_cast<std::int64_t>(i));
}

BENCHMARK(BM_InterruptLevel)->Apply(ScenarioArguments)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
