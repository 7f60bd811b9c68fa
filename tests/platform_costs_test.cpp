// The loaded driver on a bench whose platform costs time: register accesses,
// interrupt delivery and the port's per-request work as on a PCI machine.
// What a request is charged is exactly what crossed the bus, whichever path
// a data word took, and the controller's events land between the interrupt
// routine's accesses without a driver mistake or a lost byte.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "sim/bench.h"
#include "tests/support/driver_fixture.h"

namespace {

using sim::AccessKind;
using sim::CostModel;
using sim::Time;

constexpr std::uint32_t kBlock = 512;
constexpr std::uint32_t kDataPort = 0x30;

// A card that reads as a pattern, so that no two data words in a row
// merge into one trace entry.
sim::BenchOptions PciBench() {
  sim::BenchOptions options;
  options.costs = CostModel::Pci();
  options.card.fill = sim::CardImage::Fill::kPattern;
  options.card.seed = 11;
  return options;
}

std::vector<std::uint8_t> Pattern(std::size_t length, std::uint32_t seed) {
  std::vector<std::uint8_t> bytes(length);
  std::uint32_t x = seed * 2654435761u + 1;
  for (std::uint8_t& b : bytes) {
    x = x * 1103515245u + 12345u;
    b = static_cast<std::uint8_t>(x >> 16);
  }
  return bytes;
}

// What the trace says a stretch of accesses must have cost.
Time AccessCost(const std::vector<sim::Access>& trace, std::size_t from, const CostModel& costs) {
  Time total = 0;
  for (std::size_t i = from; i < trace.size(); ++i) {
    const sim::Access& a = trace[i];
    if (a.kind == AccessKind::kRegisterRead) total += a.repeat * costs.read.Of(a.width);
    if (a.kind == AccessKind::kRegisterWrite) total += a.repeat * costs.write.Of(a.width);
  }
  return total;
}

class PlatformCosts : public sdtest::LoadedDriver, public ::testing::WithParamInterface<std::uint32_t> {
 protected:
  sim::BenchOptions Options() override { return PciBench(); }
};

// Every access, interrupt and request is charged once, and the data
// arrive whole, for one block, a few and a full 64 KB request.
TEST_P(PlatformCosts, ChargesWhatCrossedTheBusAndMovesTheData) {
  const std::uint32_t length = GetParam();
  const CostModel costs = CostModel::Pci();
  const std::vector<std::uint8_t> data = Pattern(length, length);
  for (const bool write : {true, false}) {
    SCOPED_TRACE(write ? "WRITE(10)" : "READ(10)");
    const std::size_t trace_from = bench->controller.Trace().size();
    const std::uint64_t interrupts = bench->port.InterruptCalls();
    const Time charged = bench->clock.Charged();
    const sim::RequestPtr request = write ? bench->Write10(8, data) : bench->Read10(8, length);
    ASSERT_EQ(request->SrbStatus(), SRB_STATUS_SUCCESS);
    if (!write) {
      EXPECT_EQ(request->data, data);
    }
    ASSERT_EQ(bench->controller.TraceDropped(), 0u);
    const std::vector<sim::Access>& trace = bench->controller.Trace();
    const std::uint64_t interrupt_calls = bench->port.InterruptCalls() - interrupts;
    EXPECT_GE(interrupt_calls, length / kBlock);
    EXPECT_EQ(bench->clock.Charged() - charged, AccessCost(trace, trace_from, costs) +
                                                    interrupt_calls * costs.interrupt_latency + costs.request_overhead);
    // One data-port access per 4 bytes, however they were merged.
    std::uint64_t words = 0;
    for (std::size_t i = trace_from; i < trace.size(); ++i)
      if (trace[i].offset == kDataPort) words += trace[i].repeat;
    EXPECT_EQ(words, length / 4);
  }
}

INSTANTIATE_TEST_SUITE_P(Lengths, PlatformCosts, ::testing::Values(512u, 4096u, 65536u),
                         [](const ::testing::TestParamInfo<std::uint32_t>& info) {
                           return std::to_string(info.param) + "Bytes";
                         });

// A card event that falls due in the middle of the interrupt routine's chunk
// lands between two of its data-port reads: the chunk still moves whole,
// the request still completes once, and the bench sees no driver mistake.
TEST(PlatformCostsRace, CardRemovedBetweenTwoWordsOfAChunk) {
  const CostModel costs = CostModel::Pci();
  constexpr std::uint32_t kLength = 4 * kBlock;
  // The same run without the removal shows when the second chunk's words go.
  Time second_chunk = 0;
  {
    sim::Bench reference(PciBench());
    ASSERT_EQ(reference.Load(), 0u);
    reference.controller.ClearTrace();
    ASSERT_EQ(reference.Read10(0, kLength)->SrbStatus(), SRB_STATUS_SUCCESS);
    std::uint32_t seen = 0;
    for (const sim::Access& a : reference.controller.Trace()) {
      if (a.offset != kDataPort) continue;
      seen += a.repeat;
      if (seen > kBlock / 4) {
        second_chunk = a.at;
        break;
      }
    }
    ASSERT_NE(second_chunk, 0u);
  }
  constexpr Time kWordsIn = 10;
  const Time removal = second_chunk + kWordsIn * costs.read.dword + costs.read.dword / 2;

  sim::Bench bench(PciBench());
  ASSERT_EQ(bench.Load(), 0u);
  bench.controller.ClearTrace();
  bench.controller.RemoveCardAt(removal);
  const sim::RequestPtr request = bench.Read10(0, kLength);

  EXPECT_EQ(request->completions, 1);
  bench.port.CheckAllCompleted();
  EXPECT_TRUE(bench.violations.Empty()) << bench.violations.Describe();
  Time removed_at = 0;
  for (const sim::BusEvent& e : bench.controller.BusTrace())
    if (e.kind == sim::BusEventKind::kCardRemoved) removed_at = e.at;
  EXPECT_EQ(removed_at, removal);
  // The data-port reads on either side of it are one access apart, and the
  // second chunk's words all moved.
  Time before = 0;
  Time after = 0;
  std::uint32_t chunk_words = 0;
  for (const sim::Access& a : bench.controller.Trace()) {
    if (a.offset != kDataPort) continue;
    if (a.last_at < removal) before = a.last_at;
    if (a.at > removal && after == 0) after = a.at;
    if (a.at >= second_chunk && a.at < second_chunk + (kBlock / 4) * costs.read.dword) chunk_words += a.repeat;
  }
  EXPECT_EQ(after - before, costs.read.dword);
  EXPECT_EQ(chunk_words, kBlock / 4);
}

}  // namespace
