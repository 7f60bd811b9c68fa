// One libiscsi session against an iSCSI target (`sdctl serve`): writes a
// region in requests of one size, then reads it back and checks it, one
// request at a time on one connection, and prints each direction's mean
// and median latency and its throughput. What it measures is the target,
// the bench and the driver, without a client's start-up in the figures.
//
//   iscsi_latency iscsi://127.0.0.1:3260/iqn.2026-12.local.sdminiport:card/0 [MIB] [REQUEST_KIB]
#include <iscsi/iscsi.h>
#include <iscsi/scsi-lowlevel.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Block length given to every READ(10) and WRITE(10); a request must be whole blocks of it, so a
// 64 KiB request covers 128 blocks.
constexpr std::uint32_t kBlock = 512;
constexpr const char* kInitiator = "iqn.2026-12.local.sdminiport:latency";

// One direction's results: the round-trip latency of each request in microseconds, and the wall
// time of the whole pass, which also counts the pattern fill and the read check.
struct Figures {
  std::vector<double> latencies_us;
  double seconds = 0;
};

// Sorts a copy; the median is the element at size/2, the upper middle for even counts. No requests
// print zeros, and throughput is 0 when no time was measured.
void Report(const char* what, const Figures& f, std::uint64_t bytes) {
  std::vector<double> sorted = f.latencies_us;
  std::sort(sorted.begin(), sorted.end());
  double sum = 0;
  for (const double us : sorted) sum += us;
  const double mean = sorted.empty() ? 0 : sum / static_cast<double>(sorted.size());
  const double median = sorted.empty() ? 0 : sorted[sorted.size() / 2];
  std::printf("%-5s %zu requests: mean %.3f ms, median %.3f ms, %.1f MiB/s\n", what, sorted.size(), mean / 1000.0,
              median / 1000.0, f.seconds > 0 ? static_cast<double>(bytes) / f.seconds / (1024.0 * 1024.0) : 0.0);
}

// Each byte depends only on its offset, so the read pass recomputes what was written without
// keeping it. The offset>>9 term adds the 512-byte block index: offset 0 gives 0, while offset 512
// gives (67072 + 1) mod 256 = 1.
std::uint8_t PatternByte(std::uint64_t offset) { return static_cast<std::uint8_t>(offset * 131 + (offset >> 9)); }

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s ISCSI_URL [MIB] [REQUEST_KIB]\n", argv[0]);
    return 1;
  }
  // Defaults are a 16 MiB region in 64 KiB requests; a MIB of 0 passes the check below and runs no
  // requests.
  const std::uint64_t mib = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 16;
  const std::uint32_t request = static_cast<std::uint32_t>((argc > 3 ? std::strtoul(argv[3], nullptr, 10) : 64) * 1024);
  const std::uint64_t bytes = mib << 20;
  // For example, 16 MiB in 64 KiB requests is 256 requests of 128 blocks each.
  if (request == 0 || request % kBlock != 0 || bytes % request != 0) {
    std::fprintf(stderr, "the region must be whole requests of whole 512-byte blocks\n");
    return 1;
  }

  iscsi_context* iscsi = iscsi_create_context(kInitiator);
  // The URL is parsed only when a context exists, so both failures share one message.
  iscsi_url* url = iscsi == nullptr ? nullptr : iscsi_parse_full_url(iscsi, argv[1]);
  if (url == nullptr) {
    std::fprintf(stderr, "cannot use %s: %s\n", argv[1], iscsi ? iscsi_get_error(iscsi) : "no context");
    return 1;
  }
  iscsi_set_targetname(iscsi, url->target);
  iscsi_set_session_type(iscsi, ISCSI_SESSION_NORMAL);
  iscsi_set_header_digest(iscsi, ISCSI_HEADER_DIGEST_NONE);
  if (iscsi_full_connect_sync(iscsi, url->portal, url->lun) != 0) {
    std::fprintf(stderr, "cannot log in: %s\n", iscsi_get_error(iscsi));
    return 1;
  }

  std::vector<std::uint8_t> data(request);
  Figures write, read;
  // The clock brackets only the synchronous SCSI call, so latencies leave out the fill and the
  // check, while seconds includes them.
  const auto run = [&](bool writing, Figures& figures) -> bool {
    const auto start = Clock::now();
    for (std::uint64_t at = 0; at < bytes; at += request) {
      if (writing)
        for (std::uint32_t i = 0; i < request; ++i) data[i] = PatternByte(at + i);
      // READ(10) and WRITE(10) take a 32-bit block address.
      const auto lba = static_cast<std::uint32_t>(at / kBlock);
      const auto sent = Clock::now();
      scsi_task* task = writing ? iscsi_write10_sync(iscsi, url->lun, lba, data.data(), request, kBlock, 0, 0, 0, 0, 0)
                                : iscsi_read10_sync(iscsi, url->lun, lba, request, kBlock, 0, 0, 0, 0, 0);
      const auto done = Clock::now();
      if (task == nullptr || task->status != SCSI_STATUS_GOOD) {
        std::fprintf(stderr, "%s at LBA %u failed: %s\n", writing ? "WRITE(10)" : "READ(10)", lba,
                     iscsi_get_error(iscsi));
        return false;
      }
      // Every byte is compared with the pattern at its region offset, and the first byte that
      // differs ends the pass.
      if (!writing)
        for (std::uint32_t i = 0; i < request; ++i)
          if (task->datain.data[i] != PatternByte(at + i)) {
            std::fprintf(stderr, "READ(10) at LBA %u: byte %u differs from what was written\n", lba, i);
            return false;
          }
      scsi_free_scsi_task(task);
      figures.latencies_us.push_back(std::chrono::duration<double, std::micro>(done - sent).count());
    }
    figures.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    return true;
  };
  // The && runs the read pass only after a complete write pass, since the read check needs the
  // region written.
  const bool ok = run(true, write) && run(false, read);
  // Logout and teardown run whether or not a pass failed, before the exit status is chosen.
  iscsi_logout_sync(iscsi);
  iscsi_destroy_url(url);
  iscsi_destroy_context(iscsi);
  if (!ok) return 1;
  std::printf("%llu MiB in requests of %u KiB, one session, one request at a time\n",
              static_cast<unsigned long long>(mib), request / 1024);
  Report("write", write, bytes);
  Report("read", read, bytes);
  return 0;
}
