// READ(10) and WRITE(10) through the whole stack: the simulated port
// driver, the driver, the controller model and an SD card model, with the
// platform's costs of a PCI machine (sim::CostModel::Pci()): every register
// access, every interrupt's delivery and every request's trip through the
// port driver take virtual time.
//
// BM_Transfer/<direction>/<bytes>, for requests of 512 bytes, 4 KB and
// 64 KB, reports per request:
// - host throughput (bytes_per_second), next to BM_MemoryCopy of the same
//   length in the same run;
// - virtual_us: the virtual time a request took, from its start to its
//   completion;
// - bus_us and bus_efficiency: the least time the card and the SD bus need
//   for the request (the command and its response, the read access time or
//   the programming busy of every written block, every block on four data
//   lines with its CRC and start and end bits, and for a multi-block
//   request the stop command with the card's busy), and that time divided
//   by virtual_us;
// - floor_us and floor_efficiency: the least time a programmed-I/O driver
//   can take on this controller (below), and that time divided by
//   virtual_us: whatever the request takes beyond the floor is the driver's
//   own overhead;
// - accesses_per_512B (and floor_accesses_per_512B): register accesses per
//   512 bytes moved;
// - interrupts_per_block: HwInterrupt calls per block moved.
//
// The data are patterned: the card reads as a seeded pattern until written,
// and writes carry a pattern of their own. The per-size benchmarks first
// write the first 4 MiB of the card and keep to them, so that reads move
// data the card holds (the generated fill costs the host more per byte
// than the transfer). Requests are sequential (each starts at the block
// after the last one, wrapping at the end of that area or of the card),
// and the controller's trace is never cleared: it keeps its first entries
// up to its limit and then only counts. Each benchmark first runs requests
// until the trace is full, so that its figures are those of a long run.
//
// BM_LongRun moves 1 GiB in 64 KB requests, writes and reads in turn, after
// one pass that has written the whole card (so that the card image holds
// all of its memory before the run), and reports the host time per KB and
// the process's resident memory for the first and last 64 MiB of the run.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include <sys/resource.h>
#include <unistd.h>

#include "sim/bench.h"
#include "sim/card_image.h"

namespace {

using sim::CostModel;
using sim::RequestPtr;
using sim::Time;

constexpr std::uint8_t kRead10 = 0x28;
constexpr std::uint8_t kWrite10 = 0x2A;
constexpr std::uint8_t kReadCapacity = 0x25;
constexpr UCHAR kSrbStatusMask = 0x3F;
constexpr std::uint64_t kPatternSeed = 0x5EED;
constexpr std::uint32_t kSector = 512;
// The part of the card the per-size benchmarks keep to.
constexpr std::uint64_t kWorkingSet = 4ull << 20;

// The SD bus, as the physical layer defines it.
constexpr std::uint64_t kCommandBits = 48;        // a command token
constexpr std::uint64_t kShortResponseBits = 48;  // R1, R1b
constexpr std::uint64_t kBlockCrcClocks = 16;     // CRC16, sent on every data line at once
constexpr unsigned kDataLines = 4;

// What this controller makes any programmed-I/O driver do. Setting up a
// command: the argument (32 bits), the block length and the command word,
// and for a multi-block command also the block count and the stop control
// (16 bits each). The response: the card status read that shows response
// end, its acknowledgement, and the 32-bit R1 payload. Each block: one
// interrupt, the buffer status read that shows the buffer ready, its
// acknowledgement, and one data-port access per 4 bytes. Access end: one
// interrupt, the card status read and its acknowledgement.
constexpr unsigned kSetupWrites16 = 2;
constexpr unsigned kSetupWrites16Multi = 2;
constexpr unsigned kDataPortBytes = 4;

// The bytes of a write request: a pattern that is not the card's own.
void FillPattern(std::vector<std::uint8_t>& data, std::uint64_t seed) {
  std::uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
  for (std::uint8_t& byte : data) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    byte = static_cast<std::uint8_t>(x >> 24);
  }
}

// A loaded driver with a patterned SD card that has learnt its block
// length, and one request re-used for every iteration.
class Stack {
 public:
  Stack(bool write, std::uint32_t length, std::uint64_t capacity = 64ull << 20)
      : bench_(Options(capacity)), write_(write), length_(length) {
    ok_ = bench_.Load() == 0;
    RequestPtr capacity_request = bench_.Scsi({kReadCapacity, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 8);
    ok_ = ok_ && (capacity_request->SrbStatus() == SRB_STATUS_SUCCESS);
    const std::vector<std::uint8_t>& data = capacity_request->data;
    block_length_ = std::uint32_t{data[4]} << 24 | std::uint32_t{data[5]} << 16 | std::uint32_t{data[6]} << 8 | data[7];
    const std::uint32_t last =
        std::uint32_t{data[0]} << 24 | std::uint32_t{data[1]} << 16 | std::uint32_t{data[2]} << 8 | data[3];
    ok_ = ok_ && block_length_ == kSector && length_ % block_length_ == 0;
    blocks_ = ok_ ? last + 1 : 0;
    read_ = sim::MakeScsiRequest({kRead10, 0, 0, 0, 0, 0, 0, 0, 0, 0}, length_);
    write_request_ = sim::MakeScsiRequest({kWrite10, 0, 0, 0, 0, 0, 0, 0, 0, 0}, length_);
    FillPattern(write_request_->data, length_);
    Reset();
  }

  bool Ready() const { return ok_ && bench_.card && bench_.card->BusWidth() == kDataLines; }

  // Starts the counts afresh (the trace is left as it is).
  void Reset() {
    virtual_time_ = 0;
    requests_ = 0;
    interrupts_at_ = bench_.port.InterruptCalls();
    accesses_at_ = bench_.controller.RegisterAccesses();
  }

  // One request of the stack's direction, or of the other one; false when
  // it did not succeed.
  bool Transfer() { return Transfer(write_); }
  bool Transfer(bool write) {
    const RequestPtr& request = write ? write_request_ : read_;
    const std::uint32_t per_request = length_ / block_length_;
    if (lba_ + per_request > std::min(blocks_, wrap_blocks_)) lba_ = 0;
    SCSI_REQUEST_BLOCK& srb = request->srb;
    srb.Cdb[2] = static_cast<UCHAR>(lba_ >> 24);
    srb.Cdb[3] = static_cast<UCHAR>(lba_ >> 16);
    srb.Cdb[4] = static_cast<UCHAR>(lba_ >> 8);
    srb.Cdb[5] = static_cast<UCHAR>(lba_);
    srb.Cdb[8] = static_cast<UCHAR>(per_request);
    srb.Cdb[7] = static_cast<UCHAR>(per_request >> 8);
    request->completions = 0;
    bench_.port.Execute(request);
    last_lba_ = lba_;
    lba_ += per_request;
    virtual_time_ += request->completed_at - request->started_at;
    ++requests_;
    return request->completions == 1 && (request->srb.SrbStatus & kSrbStatusMask) == SRB_STATUS_SUCCESS;
  }

  // Requests until the controller's trace has reached its limit, so that
  // what follows is the steady state of a long run, not the trace filling.
  bool FillTrace() {
    while (bench_.controller.TraceDropped() == 0)
      if (!Transfer()) return false;
    return true;
  }

  // Writes the first `bytes` of the card with the write pattern and keeps
  // the requests inside them from now on: reads then come from data the
  // card holds rather than from its generated fill.
  bool KeepInside(std::uint64_t bytes) {
    wrap_blocks_ = static_cast<std::uint32_t>(bytes / block_length_);
    lba_ = 0;
    for (std::uint64_t moved = 0; moved < bytes; moved += length_)
      if (!Transfer(true)) return false;
    lba_ = 0;
    return true;
  }

  // The last read brought what was written.
  bool ReadMatchesWrite() const { return read_->data == write_request_->data; }

  // The last read brought the card's own pattern.
  bool ReadMatchesFill() const {
    const std::uint64_t base = std::uint64_t{last_lba_} * block_length_;
    for (std::uint32_t i = 0; i < length_; ++i)
      if (read_->data[i] != sim::CardImage::PatternByte(kPatternSeed, base + i)) return false;
    return true;
  }

  std::uint64_t Blocks() const { return length_ / block_length_; }

  // The least time the card and bus need for one request.
  Time BusBestCase() const {
    const std::uint32_t clock_hz = bench_.controller.Options().data_clock_hz;
    const std::uint32_t framing = bench_.controller.Options().block_framing_clocks;
    const sim::CardTiming& timing = bench_.card->Timing();
    const bool multi = Blocks() > 1;
    const std::uint64_t command_clocks = kCommandBits + timing.ncr_cycles + kShortResponseBits;
    const std::uint64_t block_clocks = std::uint64_t{block_length_} * 8 / kDataLines + kBlockCrcClocks + framing;
    // The data command, and for several blocks the stop command.
    const std::uint64_t clocks = (multi ? 2 : 1) * command_clocks + Blocks() * block_clocks;
    Time best = clocks * sim::kSecond / clock_hz;
    if (write_) {
      best += Blocks() * timing.write_busy + (multi ? timing.stop_busy : 0);
    } else {
      best += timing.read_access;
    }
    return best;
  }

  // The least time a programmed-I/O driver takes for one request: the bus's
  // best case, the port's request overhead and the accesses and interrupts
  // the controller makes necessary (see kSetupWrites16). A read's response
  // work overlaps the card's read access time.
  Time Floor() const {
    const CostModel& c = bench_.Options().costs;
    const bool multi = Blocks() > 1;
    const Time setup = c.write.dword + (kSetupWrites16 + (multi ? kSetupWrites16Multi : 0)) * c.write.word;
    const Time response = c.read.word + c.write.word + c.read.dword;
    const Time words = (block_length_ / kDataPortBytes) * (write_ ? c.write.dword : c.read.dword);
    const Time block = c.interrupt_latency + c.read.word + c.write.word + words;
    const Time end = c.interrupt_latency + c.read.word + c.write.word;
    Time floor = BusBestCase() + c.request_overhead + setup + Blocks() * block + end;
    const Time read_access = bench_.card->Timing().read_access;
    if (write_) {
      floor += response;
    } else if (response > read_access) {
      floor += response - read_access;
    }
    return floor;
  }

  double FloorAccessesPer512() const {
    const bool multi = Blocks() > 1;
    const double setup = 1 + kSetupWrites16 + (multi ? kSetupWrites16Multi : 0);
    const double response = 3;
    const double per_block = 2 + block_length_ / kDataPortBytes;
    const double end = 2;
    return (setup + response + Blocks() * per_block + end) / (static_cast<double>(length_) / kSector);
  }

  Time VirtualTime() const { return virtual_time_; }
  std::uint64_t Requests() const { return requests_; }
  std::uint64_t Interrupts() const { return bench_.port.InterruptCalls() - interrupts_at_; }
  std::uint64_t Accesses() const { return bench_.controller.RegisterAccesses() - accesses_at_; }
  std::uint32_t Length() const { return length_; }
  std::uint64_t CapacityBytes() const { return std::uint64_t{blocks_} * block_length_; }
  bool Violations() const { return !bench_.violations.Empty(); }

 private:
  static sim::BenchOptions Options(std::uint64_t capacity) {
    sim::BenchOptions options;
    options.card.kind = sim::SlotCard::kSd;
    options.card.capacity = capacity;
    options.card.fill = sim::CardImage::Fill::kPattern;
    options.card.seed = kPatternSeed;
    options.costs = CostModel::Pci();
    options.controller.trace_limit = sim::kLongRunTraceLimit;
    return options;
  }

  sim::Bench bench_;
  const bool write_;
  const std::uint32_t length_;
  bool ok_ = false;
  std::uint32_t block_length_ = 0;
  std::uint32_t blocks_ = 0;
  std::uint32_t lba_ = 0;
  std::uint32_t last_lba_ = 0;
  std::uint32_t wrap_blocks_ = ~std::uint32_t{0};
  RequestPtr read_;
  RequestPtr write_request_;
  Time virtual_time_ = 0;
  std::uint64_t requests_ = 0;
  std::uint64_t interrupts_at_ = 0;
  std::uint64_t accesses_at_ = 0;
};

void BM_Transfer(benchmark::State& state) {
  const bool write = state.range(0) != 0;
  const auto length = static_cast<std::uint32_t>(state.range(1));
  Stack stack(write, length);
  if (!stack.Ready()) {
    state.SkipWithError("the stack did not come up with a 4-bit SD card");
    return;
  }
  if (!write && (!stack.Transfer() || !stack.ReadMatchesFill())) {
    state.SkipWithError("a read did not bring the card's pattern");
    return;
  }
  if (!stack.KeepInside(kWorkingSet) || (!write && (!stack.Transfer() || !stack.ReadMatchesWrite()))) {
    state.SkipWithError("a read did not bring what was written");
    return;
  }
  if (!stack.FillTrace()) {
    state.SkipWithError("a request failed");
    return;
  }
  stack.Reset();
  for (auto _ : state) {
    if (!stack.Transfer()) {
      state.SkipWithError("a request failed");
      return;
    }
  }
  if (stack.Violations()) {
    state.SkipWithError("the bench saw a driver mistake");
    return;
  }
  const auto requests = static_cast<double>(stack.Requests());
  state.SetBytesProcessed(static_cast<std::int64_t>(stack.Requests()) * length);
  const double taken = static_cast<double>(stack.VirtualTime()) / requests;
  const auto best = static_cast<double>(stack.BusBestCase());
  const auto floor = static_cast<double>(stack.Floor());
  state.counters["virtual_us"] = taken / sim::kMicrosecond;
  state.counters["bus_us"] = best / sim::kMicrosecond;
  state.counters["floor_us"] = floor / sim::kMicrosecond;
  state.counters["bus_efficiency"] = best / taken;
  state.counters["floor_efficiency"] = floor / taken;
  const double sectors = requests * length / kSector;
  state.counters["accesses_per_512B"] = static_cast<double>(stack.Accesses()) / sectors;
  state.counters["floor_accesses_per_512B"] = stack.FloorAccessesPer512();
  state.counters["interrupts_per_block"] =
      static_cast<double>(stack.Interrupts()) / (requests * static_cast<double>(stack.Blocks()));
}

// The same bytes with a plain memory copy, for scale.
void BM_MemoryCopy(benchmark::State& state) {
  const auto length = static_cast<std::size_t>(state.range(0));
  std::vector<std::uint8_t> from(length);
  FillPattern(from, length);
  std::vector<std::uint8_t> to(length);
  for (auto _ : state) {
    std::memcpy(to.data(), from.data(), length);
    benchmark::DoNotOptimize(to.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(length));
}

// The process's resident memory now, in MiB.
double ResidentMiB() {
  long pages = 0;
  long resident = 0;
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / (1 << 20);
}

// Processor time this thread has used, in nanoseconds: the host cost of a
// stretch of work, whatever else the machine runs meanwhile.
double CpuNanoseconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) * 1e9 + static_cast<double>(now.tv_nsec);
}

double PeakResidentMiB() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024;  // kilobytes on Linux
}

void BM_LongRun(benchmark::State& state) {
  constexpr std::uint32_t kLength = 64 * 1024;
  constexpr std::uint64_t kRunBytes = 1ull << 30;
  constexpr std::uint64_t kSliceBytes = 64ull << 20;
  constexpr std::uint64_t kCardBytes = 64ull << 20;
  for (auto _ : state) {
    Stack stack(true, kLength, kCardBytes);
    if (!stack.Ready()) {
      state.SkipWithError("the stack did not come up with a 4-bit SD card");
      return;
    }
    // One pass over the whole card first: its image then holds all it will.
    for (std::uint64_t moved = 0; moved < stack.CapacityBytes(); moved += kLength) {
      if (!stack.Transfer()) {
        state.SkipWithError("a request failed");
        return;
      }
    }
    struct Slice {
      double ns_per_kb;
      double virtual_us_per_kb;
      double resident_mib;
    };
    std::vector<Slice> slices;
    for (std::uint64_t slice = 0; slice < kRunBytes / kSliceBytes; ++slice) {
      const Time virtual_before = stack.VirtualTime();
      const double start = CpuNanoseconds();
      for (std::uint64_t moved = 0; moved < kSliceBytes; moved += 2 * kLength) {
        if (!stack.Transfer(true) || !stack.Transfer(false)) {
          state.SkipWithError("a request failed");
          return;
        }
      }
      const double host = CpuNanoseconds() - start;
      const Time virtual_time = stack.VirtualTime() - virtual_before;
      const double kb = static_cast<double>(kSliceBytes) / 1024;
      if (std::getenv("TRANSFER_BENCH_SLICES") != nullptr)
        std::fprintf(stderr, "slice %llu: %.1f ns/KB, %.1f MiB resident\n", static_cast<unsigned long long>(slice),
                     host / kb, ResidentMiB());
      slices.push_back({host / kb, static_cast<double>(virtual_time) / sim::kMicrosecond / kb, ResidentMiB()});
    }
    if (stack.Violations()) {
      state.SkipWithError("the bench saw a driver mistake");
      return;
    }
    const Slice& first = slices.front();
    const Slice& last = slices.back();
    double fastest = first.ns_per_kb;
    double slowest = first.ns_per_kb;
    double least = first.resident_mib;
    double most = first.resident_mib;
    for (const Slice& s : slices) {
      fastest = std::min(fastest, s.ns_per_kb);
      slowest = std::max(slowest, s.ns_per_kb);
      least = std::min(least, s.resident_mib);
      most = std::max(most, s.resident_mib);
    }
    state.counters["first_64MiB_ns_per_KB"] = first.ns_per_kb;
    state.counters["last_64MiB_ns_per_KB"] = last.ns_per_kb;
    state.counters["slowest_over_fastest_slice"] = slowest / fastest;
    state.counters["virtual_us_per_KB"] = last.virtual_us_per_kb;
    state.counters["first_64MiB_resident_MiB"] = first.resident_mib;
    state.counters["last_64MiB_resident_MiB"] = last.resident_mib;
    state.counters["resident_growth_MiB"] = most - least;
    state.counters["peak_resident_MiB"] = PeakResidentMiB();
    state.SetBytesProcessed(static_cast<std::int64_t>(kRunBytes));
  }
}

void TransferArguments(benchmark::internal::Benchmark* b) {
  b->ArgNames({"write", "bytes"});
  for (const int write : {0, 1})
    for (const int bytes : {512, 4096, 64 * 1024}) b->Args({write, bytes});
}

BENCHMARK(BM_LongRun)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Transfer)->Apply(TransferArguments);
BENCHMARK(BM_MemoryCopy)->Arg(512)->Arg(4096)->Arg(64 * 1024);

}  // namespace

BENCHMARK_MAIN();
