// READ(10) and WRITE(10) of 64 KB through the whole stack: the simulated
// port driver, the driver, the controller model and an SD card model.
//
// Two figures per benchmark:
// - host throughput: bytes moved per second of real time (bytes_per_second),
//   to be read next to BM_MemoryCopy64K, a plain memcpy of the same bytes in
//   the same run;
// - virtual_efficiency: the virtual time the modelled card and bus need at
//   best for the same requests, divided by the virtual time the requests
//   took. The best case is worked out here from the bench's configured
//   clock, card timing and block length alone: command and response bits
//   with the card's response latency, the read access latency before the
//   first block or the programming busy after every written block, every
//   block on four data lines with its CRC and start and end bits, and the
//   controller's automatic CMD12 with, after a write, the card's busy. What
//   the requests take beyond it is the driver's own overhead (and the
//   port's, which delivers interrupts at once).
//
// Requests are sequential: each starts at the block after the last one, and
// wraps at the end of the card.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "sim/bench.h"

namespace {

using sim::RequestPtr;
using sim::Time;

constexpr std::uint8_t kRead10 = 0x28;
constexpr std::uint8_t kWrite10 = 0x2A;
constexpr std::uint8_t kReadCapacity = 0x25;
constexpr UCHAR kSrbStatusMask = 0x3F;

constexpr std::uint32_t kRequestLength = 64 * 1024;

// The SD bus, as the physical layer defines it.
constexpr std::uint64_t kCommandBits = 48;       // a command token
constexpr std::uint64_t kShortResponseBits = 48;  // R1, R1b
constexpr std::uint64_t kBlockCrcClocks = 16;     // CRC16, sent on every data line at once
constexpr unsigned kDataLines = 4;

// A loaded driver with an SD card that has learnt its block length, and
// one request re-used for every iteration.
class Stack {
 public:
  explicit Stack(bool write) : bench_(Options()), write_(write) {
    ok_ = bench_.Load() == 0;
    RequestPtr capacity = bench_.Scsi({kReadCapacity, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 8);
    ok_ = ok_ && (capacity->SrbStatus() == SRB_STATUS_SUCCESS);
    const std::vector<std::uint8_t>& data = capacity->data;
    block_length_ = std::uint32_t{data[4]} << 24 | std::uint32_t{data[5]} << 16 |
                    std::uint32_t{data[6]} << 8 | data[7];
    const std::uint32_t last = std::uint32_t{data[0]} << 24 | std::uint32_t{data[1]} << 16 |
                               std::uint32_t{data[2]} << 8 | data[3];
    ok_ = ok_ && block_length_ != 0 && kRequestLength % block_length_ == 0;
    blocks_ = ok_ ? last + 1 : 0;
    request_ = sim::MakeScsiRequest({write ? kWrite10 : kRead10, 0, 0, 0, 0, 0, 0, 0, 0, 0},
                                    kRequestLength);
    for (std::size_t i = 0; i < request_->data.size(); ++i)
      request_->data[i] = static_cast<std::uint8_t>(i * 7 + 3);
  }

  bool Ready() const { return ok_ && bench_.card && bench_.card->BusWidth() == kDataLines; }

  // One request; false when it did not succeed. Adds its virtual time.
  bool Transfer() {
    const std::uint32_t per_request = kRequestLength / block_length_;
    if (lba_ + per_request > blocks_) lba_ = 0;
    SCSI_REQUEST_BLOCK& srb = request_->srb;
    srb.Cdb[2] = static_cast<UCHAR>(lba_ >> 24);
    srb.Cdb[3] = static_cast<UCHAR>(lba_ >> 16);
    srb.Cdb[4] = static_cast<UCHAR>(lba_ >> 8);
    srb.Cdb[5] = static_cast<UCHAR>(lba_);
    srb.Cdb[8] = static_cast<UCHAR>(per_request);
    srb.Cdb[7] = static_cast<UCHAR>(per_request >> 8);
    request_->completions = 0;
    bench_.port.Execute(request_);
    // The register trace keeps recording, as in every test, without growing.
    bench_.controller.ClearTrace();
    lba_ += per_request;
    virtual_time_ += request_->completed_at - request_->started_at;
    return request_->completions == 1 && (request_->srb.SrbStatus & kSrbStatusMask) == SRB_STATUS_SUCCESS;
  }

  // The least time the card and bus need for one request of kRequestLength.
  Time BestCase() const {
    const std::uint32_t clock_hz = bench_.controller.Options().data_clock_hz;
    const std::uint32_t framing = bench_.controller.Options().block_framing_clocks;
    const sim::CardTiming& timing = bench_.card->Timing();
    const std::uint64_t blocks = kRequestLength / block_length_;
    const std::uint64_t command_clocks = kCommandBits + timing.ncr_cycles + kShortResponseBits;
    const std::uint64_t block_clocks =
        std::uint64_t{block_length_} * 8 / kDataLines + kBlockCrcClocks + framing;
    // The data command and the automatic CMD12.
    const std::uint64_t clocks = 2 * command_clocks + blocks * block_clocks;
    Time best = clocks * sim::kSecond / clock_hz;
    if (write_) {
      best += blocks * timing.write_busy + timing.stop_busy;
    } else {
      best += timing.read_access;
    }
    return best;
  }

  Time VirtualTime() const { return virtual_time_; }

 private:
  static sim::BenchOptions Options() {
    sim::BenchOptions options;
    options.card.kind = sim::SlotCard::kSd;
    return options;
  }

  sim::Bench bench_;
  const bool write_;
  bool ok_ = false;
  std::uint32_t block_length_ = 0;
  std::uint32_t blocks_ = 0;
  std::uint32_t lba_ = 0;
  RequestPtr request_;
  Time virtual_time_ = 0;
};

void RunTransfers(benchmark::State& state, bool write) {
  Stack stack(write);
  if (!stack.Ready()) {
    state.SkipWithError("the stack did not come up with a 4-bit SD card");
    return;
  }
  std::int64_t requests = 0;
  for (auto _ : state) {
    if (!stack.Transfer()) {
      state.SkipWithError("a request failed");
      return;
    }
    ++requests;
  }
  state.SetBytesProcessed(requests * kRequestLength);
  const double best = static_cast<double>(stack.BestCase()) * static_cast<double>(requests);
  const double taken = static_cast<double>(stack.VirtualTime());
  state.counters["virtual_efficiency"] = taken > 0 ? best / taken : 0.0;
  state.counters["virtual_us_per_request"] =
      requests > 0 ? taken / static_cast<double>(requests) / sim::kMicrosecond : 0.0;
  state.counters["best_us_per_request"] =
      static_cast<double>(stack.BestCase()) / sim::kMicrosecond;
}

void BM_Read10_64K(benchmark::State& state) { RunTransfers(state, false); }
void BM_Write10_64K(benchmark::State& state) { RunTransfers(state, true); }

// The same bytes with a plain memory copy, for scale.
void BM_MemoryCopy64K(benchmark::State& state) {
  std::vector<std::uint8_t> from(kRequestLength, 0x5A);
  std::vector<std::uint8_t> to(kRequestLength);
  for (auto _ : state) {
    std::memcpy(to.data(), from.data(), kRequestLength);
    benchmark::DoNotOptimize(to.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * kRequestLength);
}

BENCHMARK(BM_Read10_64K);
BENCHMARK(BM_Write10_64K);
BENCHMARK(BM_MemoryCopy64K);

}  // namespace

BENCHMARK_MAIN();
