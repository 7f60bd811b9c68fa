// The controller's access trace while data moves: the data-port words are
// logged compactly and made into entries only when the trace is looked at,
// and the entries must be exactly those that recording each access at once
// would have made, whenever and however often the trace is looked at.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "sim/bench.h"
#include "tests/support/driver_fixture.h"
#include "tests/support/patterns.h"

namespace {

using sim::Access;
using sim::AccessKind;

constexpr std::uint32_t kBlock = 512;
constexpr std::uint32_t kBlocks = 8;
constexpr std::uint32_t kLba = 5;
constexpr std::uint32_t kWordsPerBlock = (kBlock + 3) / 4;
constexpr sim::Time kStep = 5 * sim::kMicrosecond;
constexpr int kMaxSteps = 100000;

bool SameAccess(const Access& a, const Access& b) {
  return a.at == b.at && a.last_at == b.last_at && a.kind == b.kind && a.offset == b.offset && a.width == b.width &&
         a.value == b.value && a.repeat == b.repeat;
}

// The values of the data-port accesses of one kind, one per access.
std::vector<std::uint32_t> PortWords(const std::vector<Access>& trace, AccessKind kind) {
  std::vector<std::uint32_t> words;
  for (const Access& a : trace) {
    if (a.kind != kind || a.offset != sim::hc::kDataPort) continue;
    EXPECT_EQ(a.width, 4u);
    words.insert(words.end(), a.repeat, a.value);
  }
  return words;
}

// Bytes as 32-bit little-endian words, a last partial word padded with zeros.
std::vector<std::uint32_t> LittleEndianWords(const std::vector<std::uint8_t>& bytes, std::size_t from = 0) {
  std::vector<std::uint32_t> words;
  for (std::size_t i = from; i < bytes.size(); i += 4) {
    std::uint32_t w = 0;
    for (std::size_t b = 0; b < 4 && i + b < bytes.size(); ++b) w |= std::uint32_t{bytes[i + b]} << (8 * b);
    words.push_back(w);
  }
  return words;
}

// Every group of data-port entries of `kind` in a row sits right after the
// driver's block-length write for its chunk and holds that chunk's words.
void ExpectChunksInPlace(const std::vector<Access>& trace, AccessKind kind) {
  for (std::size_t i = 0; i < trace.size();) {
    if (trace[i].kind != kind || trace[i].offset != sim::hc::kDataPort) {
      ++i;
      continue;
    }
    ASSERT_GT(i, 0u);
    const Access& before = trace[i - 1];
    EXPECT_EQ(before.kind, AccessKind::kRegisterWrite) << "entry " << i;
    EXPECT_EQ(before.offset, sim::hc::kBlockLength) << "entry " << i;
    EXPECT_EQ(before.value, kBlock) << "entry " << i;
    std::uint64_t words = 0;
    for (; i < trace.size() && trace[i].kind == kind && trace[i].offset == sim::hc::kDataPort; ++i)
      words += trace[i].repeat;
    EXPECT_EQ(words, kWordsPerBlock) << "group ending at entry " << i;
  }
}

// `early` (looked at before) is what `later` began with; only the last
// entry may have gained repeats since.
void ExpectPrefix(const std::vector<Access>& early, const std::vector<Access>& later) {
  ASSERT_LE(early.size(), later.size());
  for (std::size_t i = 0; i < early.size(); ++i) {
    if (i + 1 == early.size() && early[i].repeat != later[i].repeat) {
      Access grown = early[i];
      grown.repeat = later[i].repeat;
      grown.last_at = later[i].last_at;
      EXPECT_LT(early[i].repeat, later[i].repeat);
      EXPECT_TRUE(SameAccess(grown, later[i])) << "entry " << i;
    } else {
      EXPECT_TRUE(SameAccess(early[i], later[i])) << "entry " << i;
    }
  }
}

std::size_t BusEvents(const sim::Bench& bench, sim::BusEventKind kind) {
  const auto& bus = bench.controller.BusTrace();
  return static_cast<std::size_t>(
      std::count_if(bus.begin(), bus.end(), [kind](const sim::BusEvent& e) { return e.kind == kind; }));
}

sim::RequestPtr MakeTransfer(bool write) {
  const auto cdb = sim::Cdb10(write ? 0x2A : 0x28, kLba, kBlocks);
  sim::RequestPtr request = sim::MakeScsiRequest({}, kBlock * kBlocks);
  request->srb.CdbLength = static_cast<UCHAR>(cdb.size());
  std::copy(cdb.begin(), cdb.end(), request->srb.Cdb);
  if (write) {
    request->srb.SrbFlags = SRB_FLAGS_DATA_OUT;
    request->data = sdtest::Pattern(kBlock * kBlocks, 1);
  }
  return request;
}

// Submits the request and runs the port in small steps until it completes,
// calling `each_step` after every step.
template <typename Fn>
void RunInSteps(sim::Bench& bench, const sim::RequestPtr& request, Fn each_step) {
  bench.port.Submit(request);
  int steps = 0;
  while (!request->Completed() && steps++ < kMaxSteps) {
    bench.port.RunFor(kStep);
    each_step();
  }
  ASSERT_TRUE(request->Completed());
  bench.port.Run();
}

sim::BenchOptions PatternCard(std::size_t trace_limit = std::size_t{1} << 20, bool zeros = false) {
  sim::BenchOptions o;
  // A zero-filled card makes every word of a chunk the same read.
  o.card.fill = zeros ? sim::CardImage::Fill::kZero : sim::CardImage::Fill::kPattern;
  o.card.seed = 0x5EED;
  o.controller.trace_limit = trace_limit;
  return o;
}

std::unique_ptr<sim::Bench> LoadedBench(const sim::BenchOptions& options) {
  auto bench = std::make_unique<sim::Bench>(options);
  EXPECT_EQ(bench->Load(), 0u) << bench->violations.Describe();
  bench->controller.ClearTrace();
  return bench;
}

class TraceWhileMoving : public sdtest::LoadedDriver {
 protected:
  sim::BenchOptions Options() override { return PatternCard(); }

  // The same transfer on a fresh bench, its trace looked at only at the
  // end, must end with the same trace: looking changes nothing.
  void ExpectSameTraceUnobserved(bool write, const std::vector<Access>& observed) {
    auto quiet = LoadedBench(Options());
    const auto again = MakeTransfer(write);
    RunInSteps(*quiet, again, [] {});
    const std::vector<Access>& quiet_trace = quiet->controller.Trace();
    ASSERT_EQ(quiet_trace.size(), observed.size());
    for (std::size_t i = 0; i < observed.size(); ++i)
      EXPECT_TRUE(SameAccess(quiet_trace[i], observed[i])) << "entry " << i;
    EXPECT_TRUE(quiet->violations.Empty()) << quiet->violations.Describe();
  }
};

// A multi-block READ(10) looked at after every step: the trace shows
// exactly the words moved so far, and looking does not change what the
// trace ends with.
TEST_F(TraceWhileMoving, ReadShowsTheWordsMovedSoFar) {
  bench->controller.ClearTrace();
  const auto request = MakeTransfer(false);
  std::vector<std::vector<Access>> snapshots;
  bool seen_mid = false;
  RunInSteps(*bench, request, [&] {
    const std::size_t arrived = BusEvents(*bench, sim::BusEventKind::kBlockRead);
    const std::uint64_t reads = bench->controller.ReadCount(sim::hc::kDataPort);
    // The driver empties each block as soon as its buffer-ready event comes.
    EXPECT_EQ(reads, std::uint64_t{kWordsPerBlock} * arrived) << "at " << bench->clock.Now();
    if (reads > 0 && reads < std::uint64_t{kWordsPerBlock} * kBlocks) seen_mid = true;
    snapshots.push_back(bench->controller.Trace());
    EXPECT_EQ(PortWords(snapshots.back(), AccessKind::kRegisterRead).size(), reads);
  });
  ASSERT_EQ(request->SrbStatus(), SRB_STATUS_SUCCESS);
  EXPECT_TRUE(seen_mid);

  const std::vector<Access> final_trace = bench->controller.Trace();
  EXPECT_EQ(bench->controller.ReadCount(sim::hc::kDataPort), std::uint64_t{kWordsPerBlock} * kBlocks);
  EXPECT_EQ(PortWords(final_trace, AccessKind::kRegisterRead), LittleEndianWords(request->data));
  ExpectChunksInPlace(final_trace, AccessKind::kRegisterRead);
  for (const auto& snapshot : snapshots) ExpectPrefix(snapshot, final_trace);
  EXPECT_EQ(bench->controller.TraceDropped(), 0u);

  ExpectSameTraceUnobserved(false, final_trace);
}

// A multi-block WRITE(10): the words written to the data port, looked at
// mid-transfer and at the end, are the request's data in order.
TEST_F(TraceWhileMoving, WriteShowsTheWordsMovedSoFar) {
  bench->controller.ClearTrace();
  const auto request = MakeTransfer(true);
  const std::vector<std::uint32_t> expected = LittleEndianWords(request->data);
  std::vector<std::vector<Access>> snapshots;
  bool seen_mid = false;
  RunInSteps(*bench, request, [&] {
    const std::vector<std::uint32_t> written = bench->controller.Writes(sim::hc::kDataPort);
    const std::size_t sent = BusEvents(*bench, sim::BusEventKind::kBlockWrite);
    // Whole chunks only; the one being sent may already be in the buffer.
    EXPECT_EQ(written.size() % kWordsPerBlock, 0u);
    EXPECT_GE(written.size(), kWordsPerBlock * sent);
    EXPECT_LE(written.size(), kWordsPerBlock * (sent + 1));
    ASSERT_LE(written.size(), expected.size());
    EXPECT_TRUE(std::equal(written.begin(), written.end(), expected.begin()));
    if (!written.empty() && written.size() < expected.size()) seen_mid = true;
    snapshots.push_back(bench->controller.Trace());
  });
  ASSERT_EQ(request->SrbStatus(), SRB_STATUS_SUCCESS);
  EXPECT_TRUE(seen_mid);

  const std::vector<Access> final_trace = bench->controller.Trace();
  EXPECT_EQ(bench->controller.Writes(sim::hc::kDataPort), expected);
  EXPECT_EQ(PortWords(final_trace, AccessKind::kRegisterWrite), expected);
  EXPECT_EQ(bench->controller.ReadCount(sim::hc::kDataPort), 0u);
  ExpectChunksInPlace(final_trace, AccessKind::kRegisterWrite);
  for (const auto& snapshot : snapshots) ExpectPrefix(snapshot, final_trace);

  ExpectSameTraceUnobserved(true, final_trace);
}

// ClearTrace in the middle of a transfer, with the words before it looked
// at or not: what came before is gone, what came after is all there.
struct ClearCase {
  bool write;
  bool looked_at_before;
};

class ClearWhileMoving : public TraceWhileMoving, public ::testing::WithParamInterface<ClearCase> {};

TEST_P(ClearWhileMoving, KeepsOnlyWhatCameAfter) {
  const ClearCase c = GetParam();
  const AccessKind kind = c.write ? AccessKind::kRegisterWrite : AccessKind::kRegisterRead;
  bench->controller.ClearTrace();
  const auto request = MakeTransfer(c.write);
  const std::vector<std::uint8_t> sent = request->data;
  constexpr std::size_t kClearAfter = 3;
  bool cleared = false;
  std::size_t words_before = 0;
  RunInSteps(*bench, request, [&] {
    if (cleared) return;
    // The bus trace is not the access trace: reading it makes no entries.
    const std::size_t blocks =
        BusEvents(*bench, c.write ? sim::BusEventKind::kBlockWrite : sim::BusEventKind::kBlockRead);
    if (blocks < kClearAfter) return;
    if (c.looked_at_before) words_before = PortWords(bench->controller.Trace(), kind).size();
    bench->controller.ClearTrace();
    cleared = true;
  });
  ASSERT_TRUE(cleared);
  ASSERT_EQ(request->SrbStatus(), SRB_STATUS_SUCCESS);
  EXPECT_EQ(bench->controller.TraceDropped(), 0u);

  const std::vector<Access> trace = bench->controller.Trace();
  const std::vector<std::uint32_t> words = PortWords(trace, kind);
  const auto all = LittleEndianWords(c.write ? sent : request->data);
  // The clear came between chunks: the words after it are the data's tail
  // from a chunk boundary past the blocks seen before it.
  ASSERT_EQ(words.size() % kWordsPerBlock, 0u);
  ASSERT_LT(words.size(), all.size());
  const std::size_t skipped = all.size() - words.size();
  EXPECT_GE(skipped, kWordsPerBlock * kClearAfter);
  if (c.looked_at_before) {
    EXPECT_EQ(skipped, words_before);
  }
  EXPECT_TRUE(std::equal(words.begin(), words.end(), all.begin() + static_cast<std::ptrdiff_t>(skipped)));
  if (c.write) {
    EXPECT_EQ(bench->controller.Writes(sim::hc::kDataPort), words);
  } else {
    EXPECT_EQ(bench->controller.ReadCount(sim::hc::kDataPort), words.size());
  }
  ExpectChunksInPlace(trace, kind);
}

INSTANTIATE_TEST_SUITE_P(Cases, ClearWhileMoving,
                         ::testing::Values(ClearCase{false, false}, ClearCase{false, true}, ClearCase{true, false},
                                           ClearCase{true, true}),
                         [](const ::testing::TestParamInfo<ClearCase>& info) {
                           return std::string(info.param.write ? "Write" : "Read") +
                                  (info.param.looked_at_before ? "LookedAt" : "NotLookedAt");
                         });

// The trace limit. The entries a limited trace must hold are computed here
// from an unlimited trace of the same run, access by access: a register read
// identical to the last entry kept adds to its count, anything else past the
// limit is only counted.
struct Model {
  std::vector<Access> trace;
  std::size_t dropped = 0;
};

Model Limited(const std::vector<Access>& unlimited, std::size_t limit) {
  Model m;
  for (const Access& e : unlimited) {
    for (std::uint32_t i = 0; i < e.repeat; ++i) {
      const sim::Time now = i + 1 == e.repeat ? e.last_at : e.at;
      if (e.kind == AccessKind::kRegisterRead && !m.trace.empty()) {
        Access& last = m.trace.back();
        if (last.kind == e.kind && last.offset == e.offset && last.width == e.width && last.value == e.value) {
          ++last.repeat;
          last.last_at = now;
          continue;
        }
      }
      if (m.trace.size() >= limit) {
        ++m.dropped;
        continue;
      }
      Access a = e;
      a.at = now;
      a.last_at = now;
      a.repeat = 1;
      m.trace.push_back(a);
    }
  }
  return m;
}

struct LimitCase {
  bool write;
  std::size_t limit;
  bool zeros = false;
};

class TraceLimit : public ::testing::TestWithParam<LimitCase> {};

TEST_P(TraceLimit, SameEntriesWhetherLookedAtOrNot) {
  const LimitCase c = GetParam();
  // The reference: no limit reached.
  auto reference = LoadedBench(PatternCard(std::size_t{1} << 20, c.zeros));
  const auto request = MakeTransfer(c.write);
  RunInSteps(*reference, request, [] {});
  ASSERT_EQ(request->SrbStatus(), SRB_STATUS_SUCCESS);
  const std::vector<Access> full = reference->controller.Trace();
  ASSERT_EQ(reference->controller.TraceDropped(), 0u);
  const AccessKind kind = c.write ? AccessKind::kRegisterWrite : AccessKind::kRegisterRead;
  EXPECT_EQ(PortWords(full, kind), LittleEndianWords(request->data));
  ExpectChunksInPlace(full, kind);
  // Recording access by access with no limit gives the reference itself:
  // every repeat is a merge, and nothing that should merge stood apart.
  {
    const Model same = Limited(full, full.size() + 1);
    ASSERT_EQ(same.trace.size(), full.size());
    for (std::size_t i = 0; i < full.size(); ++i) EXPECT_TRUE(SameAccess(same.trace[i], full[i])) << "entry " << i;
  }
  const std::size_t bus = reference->controller.BusTrace().size();
  const Model model = Limited(full, c.limit);
  const std::size_t expected_dropped = model.dropped + (bus > c.limit ? bus - c.limit : 0);
  // The limit must fall inside the data phase to be worth testing.
  ASSERT_LT(c.limit, full.size());

  for (const bool look_each_step : {false, true}) {
    SCOPED_TRACE(look_each_step ? "looked at after every step" : "looked at at the end");
    auto bench = LoadedBench(PatternCard(c.limit, c.zeros));
    const auto again = MakeTransfer(c.write);
    RunInSteps(*bench, again, [&] {
      if (!look_each_step) return;
      EXPECT_LE(bench->controller.Trace().size(), c.limit);
      EXPECT_LE(bench->controller.TraceDropped(), expected_dropped);
    });
    ASSERT_EQ(again->SrbStatus(), SRB_STATUS_SUCCESS);
    const std::vector<Access>& trace = bench->controller.Trace();
    EXPECT_EQ(trace.size(), c.limit);
    EXPECT_EQ(bench->controller.TraceDropped(), expected_dropped);
    ASSERT_EQ(trace.size(), model.trace.size());
    for (std::size_t i = 0; i < trace.size(); ++i) EXPECT_TRUE(SameAccess(trace[i], model.trace[i])) << "entry " << i;
    EXPECT_TRUE(bench->violations.Empty()) << bench->violations.Describe();
  }
}

INSTANTIATE_TEST_SUITE_P(Limits, TraceLimit,
                         ::testing::Values(LimitCase{false, 1}, LimitCase{false, 40}, LimitCase{false, 200},
                                           LimitCase{false, 333}, LimitCase{false, 700}, LimitCase{true, 40},
                                           LimitCase{true, 200}, LimitCase{true, 333}, LimitCase{true, 700},
                                           LimitCase{false, 25, true}, LimitCase{false, 40, true}),
                         [](const ::testing::TestParamInfo<LimitCase>& info) {
                           return std::string(info.param.write ? "Write" : "Read") + std::to_string(info.param.limit) +
                                  (info.param.zeros ? "Zeros" : "");
                         });

}  // namespace
