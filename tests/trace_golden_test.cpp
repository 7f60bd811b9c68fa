// Recorded register traces: a broad set of scenarios (bring-up of every kind
// of card the bench makes, the SCSI commands, the vendor requests on both
// paths, card changes, bus resets, injected faults, stray interrupts) run on
// a fresh bench each, and everything that crossed the driver's boundaries
// (every register access with its value and virtual time, every completion
// with its status, sense and a digest of the caller's buffer) is compared
// with the text stored in tests/traces/. A change of the driver's behaviour,
// however small, shows as a difference in one of them.
//
// SD_RECORD_TRACES=1 in the environment records the files anew instead of
// comparing (`make traces`); the difference is then for git to show.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "sim/bench.h"
#include "tests/support/vendor_requests.h"

#ifndef SD_TRACE_DIR
#error "SD_TRACE_DIR names the folder of the recorded traces"
#endif

namespace {

using sdtest::vendor::Path;
using sim::Access;
using sim::AccessKind;
using sim::RequestPtr;

// Bytes per block that the SCSI read and write helpers assume when they size buffers. For example,
// Read10 with 8 blocks gets a 4096-byte buffer. The pass-through steps also use it for their
// block-sized arguments and data areas, whatever block length the card was given.
constexpr std::uint32_t kSector = 512;

// SD card-status error bits for the R1 faults.
constexpr std::uint32_t kR1OutOfRange = 1u << 31;
// Card-status bits that the write and ECC fault steps ask the card to report in its response for
// one command.
constexpr std::uint32_t kR1WpViolation = 1u << 26;
constexpr std::uint32_t kR1CardEccFailed = 1u << 21;

// Vendor sub-operations.
constexpr std::uint8_t kTakeLock = 0;
// Sub-operations go in byte 2 of the command block. Lock steps take and release the lock only on
// the exclusive opcode.
constexpr std::uint8_t kReleaseLock = 1;
constexpr std::uint8_t kCardInformation = 2;
constexpr std::uint8_t kSdStatus = 3;
constexpr std::uint8_t kHoldUnit = 4;
constexpr std::uint8_t kNoOperation = 5;
// Plain block read and write. The protected forms below sit 64 higher: 82 = 64 + 18 and 89 = 64 +
// 25.
constexpr std::uint8_t kReadBlocks = 18;
constexpr std::uint8_t kWriteBlocks = 25;
constexpr std::uint8_t kProtectedRead = 82;
constexpr std::uint8_t kProtectedWrite = 89;
// Vendor names sub-operation s as "acmd" followed by s - 64, so 107 is recorded as acmd43 and 113
// as acmd49.
constexpr std::uint8_t kProtected43 = 107;
constexpr std::uint8_t kProtected49 = 113;

// Short access tags used in every trace line: register read and write, and config-space read and
// write.
const char* KindName(AccessKind kind) {
  switch (kind) {
    case AccessKind::kRegisterRead: return "R";
    case AccessKind::kRegisterWrite: return "W";
    case AccessKind::kConfigRead: return "CR";
    case AccessKind::kConfigWrite: return "CW";
  }
  // Reached only for an AccessKind value outside the four cases above.
  return "?";
}

// Zero-padded lower-case hex, at least `digits` wide but never cut. For example, Hex(0x2A, 3)
// gives "02a", while a value wider than `digits` prints all of its digits.
std::string Hex(std::uint64_t value, int digits) {
  char text[32];
  std::snprintf(text, sizeof(text), "%0*llx", digits, static_cast<unsigned long long>(value));
  return text;
}

// 64-bit FNV-1a over the bytes, using the standard offset basis and prime. An empty buffer yields
// the offset basis itself. Completion uses it to record the caller's buffer in 16 hex digits.
std::uint64_t Fnv(const std::vector<std::uint8_t>& bytes) {
  std::uint64_t hash = 0xcbf29ce484222325ull;
  for (std::uint8_t b : bytes) {
    hash ^= b;
    hash *= 0x100000001b3ull;
  }
  return hash;
}

// Deterministic write data. Byte i is (7i + 13*(i/512) + seed) mod 256, so seed 1 gives 1, 8, 15
// and so on. Since 512*7 is a multiple of 256, the 13 per 512-byte block is what keeps block 1
// from repeating block 0: byte 512 is 14, not 1.
std::vector<std::uint8_t> Pattern(std::size_t length, std::uint8_t seed) {
  std::vector<std::uint8_t> data(length);
  for (std::size_t i = 0; i < length; ++i) data[i] = static_cast<std::uint8_t>(i * 7 + (i >> 9) * 13 + seed);
  return data;
}

// One scenario's bench and the text it records.
class Recorder {
 public:
  // Each Recorder owns a fresh bench built from the scenario's options. The bench is public so
  // scenario bodies can reach the controller, the card and the clock directly.
  explicit Recorder(const sim::BenchOptions& options) : bench(std::make_unique<sim::Bench>(options)) {}

  // Register accesses since the last flush, under a heading. A run of
  // data-port accesses of one direction is one line: its words' count and
  // digest.
  void Flush(const std::string& heading) {
    // The heading names the step whose accesses follow. Every step flushes right after it runs, so
    // accesses are never carried into the next step's heading.
    text_ << "# " << heading << "\n";
    const std::vector<Access>& trace = bench->controller.Trace();
    // The index moves in two ways: the data-port branch advances it through its whole run, and
    // every other access advances it by one at the end.
    for (std::size_t i = 0; i < trace.size();) {
      const Access& a = trace[i];
      // Bulk data through the data port would be thousands of lines. It is folded into one line
      // per run of the same direction.
      if (a.offset == sim::hc::kDataPort &&
          (a.kind == AccessKind::kRegisterRead || a.kind == AccessKind::kRegisterWrite)) {
        std::uint64_t words = 0;
        // The digest uses the same FNV-1a basis and prime as Fnv, but feeds whole register values.
        // An entry coalesced with repeat n is fed n times, so the digest and count match the
        // uncoalesced sequence.
        std::uint64_t hash = 0xcbf29ce484222325ull;
        const sim::Time from = a.at;
        sim::Time to = a.last_at;
        // A run ends at the first entry whose kind or offset differs. A data-port read run
        // followed by a write run therefore gives two lines, and any other register access between
        // them splits a run too.
        for (; i < trace.size() && trace[i].kind == a.kind && trace[i].offset == a.offset; ++i) {
          for (std::uint32_t r = 0; r < trace[i].repeat; ++r) {
            hash ^= trace[i].value;
            hash *= 0x100000001b3ull;
          }
          words += trace[i].repeat;
          to = trace[i].last_at;
        }
        // For example, "1200..5400 RDATA x128 <digest>": the first access time, the last time of
        // the last entry, "R" or "W" then DATA, the word count and the digest.
        text_ << from << ".." << to << " " << KindName(a.kind) << "DATA x" << words << " " << Hex(hash, 16) << "\n";
        // Skips the increment below, because the inner loop has already moved past the run.
        continue;
      }
      text_ << a.at;
      // Coalesced repeats of one access show as a time range and, further on, an "xN" count.
      if (a.repeat > 1) text_ << ".." << a.last_at;
      // The value is padded to twice the access width in hex digits, capped at 8 digits. A 2-byte
      // access prints 4 digits; an 8-byte value is padded to 8 but prints in full.
      text_ << " " << KindName(a.kind) << a.width << " " << Hex(a.offset, 3) << " "
            << Hex(a.value, static_cast<int>(2 * (a.width > 4 ? 4 : a.width)));
      if (a.repeat > 1) text_ << " x" << a.repeat;
      text_ << "\n";
      ++i;
    }
    // Entries the controller could not keep are recorded as a count, so a lost trace changes the
    // text rather than hiding.
    if (bench->controller.TraceDropped() != 0) text_ << "dropped " << bench->controller.TraceDropped() << "\n";
    // Clearing after each flush is what scopes every heading to the accesses since the previous
    // one.
    bench->controller.ClearTrace();
  }

  void Load() {
    // The load status is written after the load's accesses, under the same heading.
    const ULONG status = bench->Load();
    Flush("load");
    text_ << "load status " << Hex(status, 8) << "\n";
  }

  // Runs a request to completion and records what came back.
  RequestPtr Run(const std::string& name, const RequestPtr& request) {
    // Execute runs the request to completion. The flush comes before the completion line, so the
    // file reads: heading, accesses, then the result.
    bench->port.Execute(request);
    Flush(name);
    Completion(*request);
    return request;
  }

  // Submits a request and lets `dt` of virtual time pass, recording nothing
  // yet (for a card event in the middle of it).
  void Start(const RequestPtr& request) { bench->port.Submit(request); }

  // Records the completion count, SRB and SCSI status and the timed-out, by-reset and refused
  // flags. It also records up to 14 sense bytes, the final transfer length, a digest of the whole
  // buffer and the virtual completion time. Scenarios call it directly for a request started with
  // Start.
  void Completion(const sim::Request& r) {
    text_ << "completion count " << r.completions << " srb " << Hex(r.srb.SrbStatus, 2) << " scsi "
          << Hex(r.srb.ScsiStatus, 2);
    if (r.timed_out) text_ << " timed-out";
    if (r.completed_by_reset) text_ << " by-reset";
    if (r.refused_by_port) text_ << " refused-by-port";
    if (r.sense_fetched) {
      text_ << " sense";
      // A sense buffer shorter than 14 bytes prints only what it holds.
      for (std::size_t i = 0; i < r.sense.size() && i < 14; ++i) text_ << " " << Hex(r.sense[i], 2);
    }
    text_ << " length " << r.srb.DataTransferLength << " data " << Hex(Fnv(r.data), 16) << " at " << r.completed_at
          << "\n";
  }

  void Note(const std::string& line) { text_ << line << "\n"; }

  void Interrupt(const std::string& name) {
    // Calls the driver's interrupt entry directly. Whether the driver claimed the interrupt is
    // recorded after that call's accesses.
    const BOOLEAN claimed = bench->port.Interrupt();
    Flush(name);
    Note(std::string("claimed ") + (claimed ? "TRUE" : "FALSE"));
  }

  void ResetBus(const std::string& name) {
    const BOOLEAN done = bench->port.ResetBus();
    // Lets the port finish whatever work the reset left pending before flushing. The reset and its
    // follow-up accesses then land under this one heading.
    bench->port.Run();
    Flush(name);
    Note(std::string("reset ") + (done ? "TRUE" : "FALSE"));
  }

  void Wait(const std::string& name, sim::Time dt) {
    // Advances virtual time with no request, so the driver's reaction to a card event or stray
    // status is recorded on its own.
    bench->port.RunFor(dt);
    Flush(name);
  }

  // Must be the last call: it flushes any remaining accesses and appends the bench's violation
  // summary to the text.
  std::string Finish() {
    Flush("end");
    text_ << "violations " << bench->violations.Describe() << "\n";
    return text_.str();
  }

  // Requests.
  RequestPtr Scsi(const std::string& name, std::initializer_list<std::uint8_t> cdb, std::uint32_t length,
                  UCHAR target = 0, UCHAR lun = 0) {
    // The CDB comes from the initializer list; target and LUN default to 0.
    RequestPtr request = sim::MakeScsiRequest(cdb, length, target, lun);
    return Run(name, request);
  }
  // READ(10) is built from Cdb10 rather than a literal, with a buffer of exactly blocks * 512
  // bytes and data-in flags.
  RequestPtr Read10(const std::string& name, std::uint32_t lba, std::uint16_t blocks) {
    const auto cdb = sim::Cdb10(0x28, lba, blocks);
    RequestPtr request = sim::MakeScsiRequest({}, std::uint32_t{blocks} * kSector);
    request->srb.CdbLength = static_cast<UCHAR>(cdb.size());
    std::copy(cdb.begin(), cdb.end(), request->srb.Cdb);
    request->srb.SrbFlags = SRB_FLAGS_DATA_IN;
    return Run(name, request);
  }
  // WRITE(10) replaces the buffer with Pattern(blocks * 512, seed). Writes with different seeds
  // carry different data, so read-back digests tell them apart.
  RequestPtr Write10(const std::string& name, std::uint32_t lba, std::uint16_t blocks, std::uint8_t seed = 1) {
    const auto cdb = sim::Cdb10(0x2A, lba, blocks);
    RequestPtr request = sim::MakeScsiRequest({}, std::uint32_t{blocks} * kSector);
    request->srb.CdbLength = static_cast<UCHAR>(cdb.size());
    std::copy(cdb.begin(), cdb.end(), request->srb.Cdb);
    request->srb.SrbFlags = SRB_FLAGS_DATA_OUT;
    request->data = Pattern(std::size_t{blocks} * kSector, seed);
    return Run(name, request);
  }
  RequestPtr Pass(const std::string& name, Path path, std::uint8_t opcode, std::uint8_t sub, std::uint32_t argument,
                  std::uint32_t data_area, bool fill = false) {
    RequestPtr request = sdtest::vendor::PassThrough(path, opcode, sub, argument, data_area);
    // The data area is filled after the request is built, seeded by the sub-operation, so each
    // write-like sub-operation sends its own bytes.
    if (fill) sdtest::vendor::SetDataArea(*request, path, Pattern(data_area, sub));
    // The path name is appended so the same step on the two paths gets distinct headings.
    return Run(name + " " + sdtest::vendor::PathName(path), request);
  }
  RequestPtr Output(const std::string& name, Path path, std::uint8_t opcode, std::uint8_t sub, std::uint32_t output) {
    return Run(name + " " + sdtest::vendor::PathName(path), sdtest::vendor::OutputRequest(path, opcode, sub, output));
  }
  // Both paths use a 28-byte buffer. On the IOCTL path that equals the header length, so
  // BufferWith keeps only the handshake header and clips the command block away. On the CDB path
  // the block travels as the CDB.
  RequestPtr Handshake(Path path) {
    if (path == Path::kIoctl)
      return Run("handshake ioctl",
                 sdtest::vendor::IoctlRequest(sdtest::vendor::kControlHandshake, sdtest::vendor::HandshakeBlock(), 28));
    return Run("handshake cdb", sdtest::vendor::CdbRequest(sdtest::vendor::HandshakeBlock(), 28));
  }
  // The lock taken on the exclusive path.
  void Lock(Path path) { Pass("take lock", path, sdtest::vendor::kOpExclusive, kTakeLock, 0, 0); }
  // Release is the exclusive opcode with sub-operation 1, no argument and no data area.
  void Unlock(Path path) { Pass("release lock", path, sdtest::vendor::kOpExclusive, kReleaseLock, 0, 0); }

  // The power-on unit attention taken away as the system's first probe does.
  void Settle() {
    // TEST UNIT READY with no data, then REQUEST SENSE with an allocation length of 18 in CDB byte
    // 4 and an 18-byte buffer.
    Scsi("tur", {0x00, 0, 0, 0, 0, 0}, 0);
    Scsi("request sense", {0x03, 0, 0, 0, 18, 0}, 18);
  }

  // Scenario bodies use this to inject faults and card changes between steps.
  std::unique_ptr<sim::Bench> bench;

 private:
  // Grows through the whole scenario; Finish returns it as the file's text.
  std::ostringstream text_;
};

// The name is both the test's name suffix and the file name under SD_TRACE_DIR. options adjusts
// the default BenchOptions before the bench exists; body drives the Recorder.
struct Scenario {
  const char* name;
  std::function<void(sim::BenchOptions&)> options;
  std::function<void(Recorder&)> body;
};

// Judging by the scenario names, read_bl_len is the base-2 logarithm of the block length: 9 for
// 512 bytes, 10 for 1024 and 11 for 2048. The image is a seeded pattern, so two cards with
// different seeds read back differently.
sim::CardDescription Card(sim::SlotCard kind, std::uint64_t capacity, unsigned read_bl_len = 9,
                          std::uint64_t seed = 0x7AC3) {
  sim::CardDescription wanted;
  wanted.kind = kind;
  wanted.capacity = capacity;
  wanted.config.read_bl_len = read_bl_len;
  wanted.fill = sim::CardImage::Fill::kPattern;
  wanted.seed = seed;
  return wanted;
}

// A 16 MiB SD card: 16 << 20 = 16777216 bytes = 32768 sectors of 512. That is why read_write
// treats LBA 32767 as the last block.
void Defaults(sim::BenchOptions& o) { o.card = Card(sim::SlotCard::kSd, 16ull << 20); }

// A bring-up and a little traffic on the card it brought up.
void BringUpBody(Recorder& r) {
  r.Load();
  r.Settle();
  r.Scsi("read capacity", {0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 8);
  r.Read10("read 2", 3, 2);
  r.Write10("write 2", 5, 2);
  r.Read10("read back 2", 5, 2);
  // Card information is sub-operation 2 on the shared opcode over the IOCTL path, with a 68-byte
  // data area.
  r.Pass("card information", Path::kIoctl, sdtest::vendor::kOpShared, kCardInformation, 0, 68);
}

// Runs the same vendor sequence on one path. The order matters: exclusive commands are bracketed
// by Lock and Unlock, and the lock misuse steps come after the lock is released.
void Vendor(Recorder& r, Path path) {
  using namespace sdtest::vendor;
  r.Handshake(path);
  r.Output("device information", path, kOpInformation, 0, 12);
  // Diagnostic sub-operations 1 to 3 dump to the output area. Sub-operation 9 below is outside
  // them.
  r.Output("dump pci", path, kOpDiagnostic, 1, 256);
  r.Output("dump registers", path, kOpDiagnostic, 2, 0x200);
  r.Output("dump context", path, kOpDiagnostic, 3, 256);
  r.Output("dump unknown", path, kOpDiagnostic, 9, 16);
  // The same suite runs once on the shared opcode and once on the exclusive opcode, so the two
  // traces can be compared step by step.
  for (std::uint8_t op : {kOpShared, kOpExclusive}) {
    const std::string on = op == kOpShared ? "shared " : "exclusive ";
    if (op == kOpExclusive) r.Lock(path);
    r.Pass(on + "card information", path, op, kCardInformation, 0, 68);
    r.Pass(on + "sd status", path, op, kSdStatus, 0, 64);
    r.Pass(on + "hold", path, op, kHoldUnit, 0, 0);
    r.Pass(on + "no operation", path, op, kNoOperation, 0, 0);
    // Argument 7 * 512 = 3584 and a data area of two blocks, 1024 bytes.
    r.Pass(on + "read blocks", path, op, kReadBlocks, 7 * kSector, 2 * kSector);
    // Same read, but the data area is only 100 bytes, less than one block.
    r.Pass(on + "read short", path, op, kReadBlocks, 7 * kSector, 100);
    r.Pass(on + "write blocks", path, op, kWriteBlocks, 9 * kSector, 2 * kSector, true);
    r.Pass(on + "protected read", path, op, kProtectedRead, 0, kSector);
    r.Pass(on + "protected write", path, op, kProtectedWrite, 0, kSector, true);
    r.Pass(on + "acmd43", path, op, kProtected43, 0, kSector);
    // Sub-operations 108 to 112 are named acmd44 to acmd48, each with an 8-byte data area. Only
    // the odd ones, 109 and 111, get a filled area.
    for (std::uint8_t sub = 108; sub <= 112; ++sub)
      r.Pass(on + "acmd" + std::to_string(sub - 64), path, op, sub, 0, 8, (sub & 1) != 0);
    // acmd49 carries argument 0x1234 and no data area.
    r.Pass(on + "acmd49", path, op, kProtected49, 0x1234, 0);
    r.Pass(on + "unknown sub-operation", path, op, 60, 0, 16);
    if (op == kOpExclusive) r.Unlock(path);
  }
  // Runs after Unlock, so the exclusive opcode is used with no lock held. The release below
  // likewise has no lock to release.
  r.Pass("exclusive without lock", path, kOpExclusive, kReadBlocks, 0, kSector);
  r.Pass("release without lock", path, kOpExclusive, kReleaseLock, 0, 0);
  // "XXX_SD" replaces the block signature in bytes 9..14; everything else matches the shared
  // card-information step.
  r.Run("bad signature", VendorRequest(path, CommandBlock(kOpShared, kCardInformation, 0, "XXX_SD"),
                                       static_cast<std::uint32_t>(DataOffset(path) + 68)));
  // A 10-byte buffer. On the IOCTL path it holds only the first 10 header bytes and no command
  // block. On the CDB path it ends before the data area at offset 16.
  r.Run("short buffer", VendorRequest(path, CommandBlock(kOpShared, kReadBlocks, 0), 10));
}

// The list order sets the test order. IsDeterministic reruns the first and the last entries.
std::vector<Scenario> Scenarios() {
  using namespace sdtest::vendor;
  std::vector<Scenario> s;
  // Bring-up of every kind and block length.
  s.push_back({"bringup_sd_512", Defaults, BringUpBody});
  // 64 MiB with 1024-byte blocks. The next two cover 128 MiB with 2048-byte blocks and 2048 << 20
  // bytes, which is 2 GiB.
  s.push_back({"bringup_sd_1024", [](sim::BenchOptions& o) { o.card = Card(sim::SlotCard::kSd, 64ull << 20, 10); },
               BringUpBody});
  s.push_back({"bringup_sd_2048", [](sim::BenchOptions& o) { o.card = Card(sim::SlotCard::kSd, 128ull << 20, 11); },
               BringUpBody});
  s.push_back({"bringup_sd_2gib", [](sim::BenchOptions& o) { o.card = Card(sim::SlotCard::kSd, 2048ull << 20, 10); },
               BringUpBody});
  // A card that starts at its long block length and refuses to change it; the body stays the
  // ordinary bring-up.
  s.push_back({"bringup_sd_starts_long_refuses_cmd16",
               [](sim::BenchOptions& o) {
                 o.card = Card(sim::SlotCard::kSd, 64ull << 20, 10);
                 o.card.config.sd_starts_at_read_bl_len = true;
                 o.card.config.refuses_set_blocklen = true;
               },
               BringUpBody});
  s.push_back(
      {"bringup_mmc_512", [](sim::BenchOptions& o) { o.card = Card(sim::SlotCard::kMmc, 16ull << 20); }, BringUpBody});
  s.push_back({"bringup_mmc_2048", [](sim::BenchOptions& o) { o.card = Card(sim::SlotCard::kMmc, 256ull << 20, 11); },
               BringUpBody});
  // Only the kind is set to kNone; the rest of the card description keeps its defaults.
  s.push_back({"bringup_empty_slot", [](sim::BenchOptions& o) { o.card.kind = sim::SlotCard::kNone; },
               [](Recorder& r) {
                 r.Load();
                 r.Scsi("tur", {0x00, 0, 0, 0, 0, 0}, 0);
                 r.Scsi("request sense", {0x03, 0, 0, 0, 18, 0}, 18);
                 r.Read10("read", 0, 1);
                 r.Output("device information", Path::kIoctl, kOpInformation, 0, 12);
               }});
  // Bring-up faults: the card never powers up, or is never ready after being selected. Each is
  // followed by the settle probe and one read.
  s.push_back({"bringup_never_powers_up",
               [](sim::BenchOptions& o) {
                 Defaults(o);
                 o.card.config.never_powers_up = true;
               },
               [](Recorder& r) {
                 r.Load();
                 r.Settle();
                 r.Read10("read", 0, 1);
               }});
  s.push_back({"bringup_never_ready",
               [](sim::BenchOptions& o) {
                 Defaults(o);
                 o.card.config.never_ready_after_select = true;
               },
               [](Recorder& r) {
                 r.Load();
                 r.Settle();
                 r.Read10("read", 0, 1);
               }});
  // Write-protect tab set. Mode sense, a SCSI write and writes on both vendor paths record how
  // protection is reported.
  s.push_back({"bringup_write_protect_tab",
               [](sim::BenchOptions& o) {
                 Defaults(o);
                 o.card.config.write_protect_tab = true;
               },
               [](Recorder& r) {
                 r.Load();
                 r.Settle();
                 r.Scsi("mode sense", {0x1A, 0, 0x3F, 0, 4, 0}, 4);
                 r.Write10("write", 0, 1);
                 r.Pass("pass write", Path::kIoctl, kOpShared, kWriteBlocks, 0, kSector, true);
                 r.Pass("protected write", Path::kCdb, kOpShared, kProtectedWrite, 0, kSector, true);
                 r.Output("device information", Path::kCdb, kOpInformation, 0, 12);
               }});

  // Every SCSI command the disk answers, and some it does not.
  s.push_back({"scsi_commands", Defaults, [](Recorder& r) {
                 r.Load();
                 // The first TUR runs with the power-on condition still pending. A short REQUEST
                 // SENSE and short INQUIRY follow, which cut the returned data.
                 r.Scsi("tur cold", {0x00, 0, 0, 0, 0, 0}, 0);
                 r.Scsi("request sense", {0x03, 0, 0, 0, 18, 0}, 18);
                 r.Scsi("request sense short", {0x03, 0, 0, 0, 8, 0}, 8);
                 r.Scsi("tur", {0x00, 0, 0, 0, 0, 0}, 0);
                 r.Scsi("inquiry", {0x12, 0, 0, 0, 36, 0}, 36);
                 r.Scsi("inquiry short", {0x12, 0, 0, 0, 20, 0}, 20);
                 // The same INQUIRY sent to LUN 1, then a TUR sent to target 1.
                 r.Scsi("inquiry lun 1", {0x12, 0, 0, 0, 36, 0}, 36, 0, 1);
                 r.Scsi("tur target 1", {0x00, 0, 0, 0, 0, 0}, 0, 1, 0);
                 r.Scsi("mode sense", {0x1A, 0, 0x3F, 0, 4, 0}, 4);
                 r.Scsi("read capacity", {0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 8);
                 // VERIFY(10) over 8 blocks with no data buffer.
                 r.Scsi("verify", {0x2F, 0, 0, 0, 0, 0, 0, 0, 8, 0}, 0);
                 r.Scsi("prevent", {0x1E, 0, 0, 0, 1, 0}, 0);
                 r.Scsi("allow", {0x1E, 0, 0, 0, 0, 0}, 0);
                 r.Scsi("unknown opcode", {0x4A, 0, 0, 0, 0, 0}, 0);
                 r.Scsi("request sense after unknown", {0x03, 0, 0, 0, 18, 0}, 18);
                 r.Scsi("read(6) unsupported", {0x08, 0, 0, 0, 1, 0}, kSector);
                 // START STOP UNIT with byte 4 = 0x02 sets LOEJ with START clear. The read and TUR
                 // after it record the stopped unit.
                 r.Scsi("start stop", {0x1B, 0, 0, 0, 0x02, 0}, 0);
                 r.Read10("read after stop", 0, 1);
                 r.Scsi("tur after stop", {0x00, 0, 0, 0, 0, 0}, 0);
                 // SRB functions other than EXECUTE_SCSI, each with no buffer.
                 RequestPtr abort = sim::MakeRequest(SRB_FUNCTION_ABORT_COMMAND, 0);
                 r.Run("abort", abort);
                 RequestPtr flush = sim::MakeRequest(SRB_FUNCTION_FLUSH, 0);
                 r.Run("flush", flush);
                 RequestPtr reset = sim::MakeRequest(SRB_FUNCTION_RESET_BUS, 0);
                 r.Run("reset function", reset);
               }});

  // READ(10) and WRITE(10).
  s.push_back({"read_write", Defaults, [](Recorder& r) {
                 r.Load();
                 r.Settle();
                 r.Read10("read 1", 0, 1);
                 r.Read10("read 8", 10, 8);
                 r.Write10("write 1", 20, 1, 3);
                 r.Write10("write 8", 30, 8, 5);
                 r.Read10("read back 8", 30, 8);
                 // LBA 32767 is the last block of the 16 MiB default card.
                 r.Read10("read last", 32767, 1);
                 // Two blocks from 32767 run one block past the end; the write below starts at
                 // 32768, the first block past it.
                 r.Read10("read past end", 32767, 2);
                 r.Write10("write past end", 32768, 1);
                 // 128 blocks, a 65536-byte buffer.
                 r.Read10("read 128", 100, 128);
                 // READ(10) with transfer length 0 and no buffer.
                 r.Scsi("read zero blocks", {0x28, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 0);
                 // The CDB asks for 2 blocks (byte 8) but the buffer holds only 512 bytes.
                 r.Scsi("read short buffer", {0x28, 0, 0, 0, 0, 0, 0, 0, 2, 0}, kSector);
               }});

  // The vendor interface on each path.
  s.push_back({"vendor_ioctl", Defaults, [](Recorder& r) {
                 r.Load();
                 r.Settle();
                 Vendor(r, Path::kIoctl);
               }});
  s.push_back({"vendor_cdb", Defaults, [](Recorder& r) {
                 r.Load();
                 r.Settle();
                 Vendor(r, Path::kCdb);
               }});
  // The IOCTL vendor sequence again, on a 16 MiB MMC card.
  s.push_back({"vendor_mmc", [](sim::BenchOptions& o) { o.card = Card(sim::SlotCard::kMmc, 16ull << 20); },
               [](Recorder& r) {
                 r.Load();
                 r.Settle();
                 Vendor(r, Path::kIoctl);
               }});

  // The lock shuts the disk path out.
  s.push_back({"lock_and_disk", Defaults, [](Recorder& r) {
                 r.Load();
                 r.Settle();
                 // The lock is taken on the CDB path, then disk reads, writes and READ CAPACITY
                 // run while it is held.
                 r.Lock(Path::kCdb);
                 r.Read10("read locked", 0, 1);
                 r.Write10("write locked", 0, 1);
                 r.Scsi("read capacity locked", {0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 8);
                 r.Scsi("request sense", {0x03, 0, 0, 0, 18, 0}, 18);
                 // A shared-opcode read while the exclusive lock is held.
                 r.Pass("shared read locked", Path::kIoctl, kOpShared, kReadBlocks, 0, kSector);
                 // A second lock request arrives on the other path while the lock is held. The
                 // release then comes from the CDB path.
                 r.Lock(Path::kIoctl);
                 r.Unlock(Path::kCdb);
                 r.Read10("read unlocked", 0, 1);
                 r.Pass("hold", Path::kIoctl, kOpShared, kHoldUnit, 0, 0);
                 r.Read10("read held", 0, 1);
                 // START STOP UNIT with START set after a hold, then a read.
                 r.Scsi("start stop", {0x1B, 0, 0, 0, 0x01, 0}, 0);
                 r.Read10("read after start stop", 0, 1);
               }});

  // Card changes.
  s.push_back({"card_removed", Defaults, [](Recorder& r) {
                 r.Load();
                 r.Settle();
                 // Removes the card with no request in flight. The 100 µs wait lets the driver's
                 // reaction show under its own heading.
                 r.bench->controller.RemoveCard();
                 r.Wait("removed", 100 * sim::kMicrosecond);
                 r.Scsi("tur", {0x00, 0, 0, 0, 0, 0}, 0);
                 r.Read10("read", 0, 1);
                 r.Scsi("request sense", {0x03, 0, 0, 0, 18, 0}, 18);
                 r.Output("device information", Path::kIoctl, kOpInformation, 0, 12);
                 r.Pass("pass read", Path::kIoctl, kOpShared, kReadBlocks, 0, kSector);
               }});
  s.push_back({"card_inserted", [](sim::BenchOptions& o) { o.card.kind = sim::SlotCard::kNone; },
               [](Recorder& r) {
                 r.Load();
                 r.Settle();
                 // The scenario starts with an empty slot; the card is inserted only after the
                 // settle probe.
                 r.bench->controller.InsertCard(r.bench->NewCard(Card(sim::SlotCard::kSd, 16ull << 20)));
                 r.Wait("inserted", 100 * sim::kMicrosecond);
                 r.Scsi("tur", {0x00, 0, 0, 0, 0, 0}, 0);
                 r.Scsi("request sense", {0x03, 0, 0, 0, 18, 0}, 18);
                 r.Scsi("tur again", {0x00, 0, 0, 0, 0, 0}, 0);
                 r.Scsi("read capacity", {0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 8);
                 r.Read10("read", 0, 2);
               }});
  s.push_back({"card_swapped", Defaults, [](Recorder& r) {
                 r.Load();
                 r.Settle();
                 // Inserts a 32 MiB MMC card with a different seed over the SD card, with no
                 // RemoveCard between.
                 r.bench->controller.InsertCard(r.bench->NewCard(Card(sim::SlotCard::kMmc, 32ull << 20, 10, 0xB0B)));
                 r.Wait("swapped", 100 * sim::kMicrosecond);
                 r.Read10("read", 0, 1);
                 r.Scsi("read capacity", {0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 8);
                 r.Read10("read again", 0, 1);
                 r.Pass("card information", Path::kCdb, kOpShared, kCardInformation, 0, 68);
               }});
  s.push_back({"card_swapped_during_read", Defaults, [](Recorder& r) {
                 r.Load();
                 r.Settle();
                 // The swap is scheduled 150 µs ahead before the 16-block read is issued, so it
                 // falls on the bench clock while that read is under way.
                 r.bench->controller.SwapCardAt(r.bench->clock.Now() + 150 * sim::kMicrosecond,
                                                r.bench->NewCard(Card(sim::SlotCard::kSd, 16ull << 20, 9, 0xD1E)));
                 r.Read10("read 16", 0, 16);
                 r.Scsi("tur", {0x00, 0, 0, 0, 0, 0}, 0);
                 r.Scsi("request sense", {0x03, 0, 0, 0, 18, 0}, 18);
                 r.Read10("read after", 0, 1);
               }});

  // Bus resets.
  s.push_back({"bus_reset", Defaults, [](Recorder& r) {
                 r.Load();
                 r.Settle();
                 r.ResetBus("reset idle");
                 r.Read10("read", 0, 1);
                 r.Lock(Path::kIoctl);
                 r.ResetBus("reset locked");
                 r.Read10("read after reset", 0, 1);
                 // A READ(10) of 8 blocks is built by hand because it must be submitted without
                 // running it to completion.
                 RequestPtr pending = sim::MakeScsiRequest({}, 8 * kSector);
                 const auto cdb = sim::Cdb10(0x28, 0, 8);
                 pending->srb.CdbLength = static_cast<UCHAR>(cdb.size());
                 std::copy(cdb.begin(), cdb.end(), pending->srb.Cdb);
                 pending->srb.SrbFlags = SRB_FLAGS_DATA_IN;
                 r.Start(pending);
                 // The 300 µs runs outside any flush, so those accesses appear under the "reset
                 // during read" heading.
                 r.bench->port.RunFor(300 * sim::kMicrosecond);
                 r.ResetBus("reset during read");
                 // The pending read's completion is recorded after the reset's own lines.
                 r.Completion(*pending);
                 r.Read10("read after", 0, 1);
               }});

  // Injected faults and the recoveries after them.
  s.push_back({"fault_no_response", Defaults, [](Recorder& r) {
                 r.Load();
                 r.Settle();
                 // Silences one command on the card. The second argument is true for the steps
                 // named as ACMD forms (49 and 13 below) and false for plain CMD18, CMD25 and
                 // CMD13.
                 r.bench->Card()->SilenceCommand(18, false, 1);
                 r.Read10("read cmd18 lost", 0, 2);
                 r.Scsi("request sense", {0x03, 0, 0, 0, 18, 0}, 18);
                 r.bench->Card()->SilenceCommand(25, false, 1);
                 r.Write10("write cmd25 lost", 0, 2);
                 r.bench->Card()->SilenceCommand(13, false, 1);
                 r.Pass("protected read, cmd13 lost", Path::kIoctl, kOpShared, kProtectedRead, 0, kSector);
                 r.bench->Card()->SilenceCommand(49, true, 1);
                 r.Pass("acmd49 lost", Path::kIoctl, kOpShared, kProtected49, 0, 0);
                 r.bench->Card()->SilenceCommand(13, true, 1);
                 r.Pass("acmd13 lost", Path::kCdb, kOpShared, kSdStatus, 0, 64);
                 r.Read10("read after", 0, 2);
               }});
  s.push_back({"fault_card_status", Defaults, [](Recorder& r) {
                 r.Load();
                 r.Settle();
                 // Adds the given status bits to the card's response for command 18, 25 or 7,
                 // matching the step name.
                 r.bench->Card()->InjectStatusOn(18, false, kR1OutOfRange, 1);
                 r.Read10("read out of range bit", 0, 2);
                 r.Scsi("request sense", {0x03, 0, 0, 0, 18, 0}, 18);
                 r.bench->Card()->InjectStatusOn(25, false, kR1WpViolation, 1);
                 r.Write10("write wp bit", 0, 2);
                 r.bench->Card()->InjectStatusOn(18, false, kR1CardEccFailed, 1);
                 r.Pass("pass read ecc bit", Path::kIoctl, kOpShared, kReadBlocks, 0, kSector);
                 // Command index 7 is hit during the card-information step, so the bit appears
                 // during that step.
                 r.bench->Card()->InjectStatusOn(7, false, kR1CardEccFailed, 1);
                 r.Pass("card information select bit", Path::kIoctl, kOpShared, kCardInformation, 0, 68);
                 r.Read10("read after", 0, 2);
               }});
  s.push_back({"fault_controller_errors", Defaults, [](Recorder& r) {
                 r.Load();
                 r.Settle();
                 // Forces a controller error at a block within a transfer. Block 9 below lies past
                 // the last block of a 4-block read.
                 r.bench->controller.ForceErrorsAtBlock(2, sim::hc::kErrorDataCrc);
                 r.Read10("read crc at block 2", 0, 4);
                 r.Scsi("request sense", {0x03, 0, 0, 0, 18, 0}, 18);
                 r.bench->controller.ForceErrorsAtBlock(0, sim::hc::kErrorDataTimeout);
                 r.Write10("write timeout at block 0", 0, 4);
                 r.bench->controller.ForceErrorsAtBlock(9, sim::hc::kErrorDataEndBit);
                 r.Read10("read end bit past last", 0, 4);
                 r.bench->controller.ForceErrorsAtBlock(1, sim::hc::kErrorBuffer);
                 r.Pass("pass write buffer at 1", Path::kCdb, kOpShared, kWriteBlocks, 0, 4 * kSector, true);
                 r.bench->controller.ForceErrorsAtBlock(0, sim::hc::kErrorDataCrc);
                 r.Pass("protected read crc", Path::kIoctl, kOpShared, kProtectedRead, 0, kSector);
                 // The command-CRC error on index 18 is switched off with 0, then all faults are
                 // cleared before a fault is set for the next command only.
                 r.bench->controller.ForceErrorsOnIndex(18, sim::hc::kErrorCommandCrc);
                 r.Read10("read cmd18 crc", 0, 1);
                 r.bench->controller.ForceErrorsOnIndex(18, 0);
                 r.bench->controller.ClearFaults();
                 // The next issued command is CommandsIssued() + 1, so the timeout hits the first
                 // command of the following read.
                 r.bench->controller.ForceErrorsAtCommand(r.bench->controller.CommandsIssued() + 1,
                                                          sim::hc::kErrorResponseTimeout);
                 r.Read10("read first command timeout", 0, 1);
                 r.Read10("read after", 0, 2);
               }});
  s.push_back({"fault_never_ready_after_select", Defaults, [](Recorder& r) {
                 r.Load();
                 r.Settle();
                 r.bench->Card()->SetNeverReadyAfterSelect(true);
                 r.Pass("card information", Path::kIoctl, kOpShared, kCardInformation, 0, 68);
                 r.Read10("read", 0, 1);
                 // The first reset happens while the card never becomes ready. The second happens
                 // after it is healed, and the read after it records recovery.
                 r.ResetBus("reset");
                 r.bench->Card()->SetNeverReadyAfterSelect(false);
                 r.ResetBus("reset healed");
                 r.Read10("read healed", 0, 1);
               }});
  s.push_back({"fault_busy_forever",
               [](sim::BenchOptions& o) {
                 Defaults(o);
                 // Write busy never ends, and the port times out after 2 s.
                 o.card.config.timing.write_busy = sim::kNeverReadyBusy;
                 o.port.default_timeout_seconds = 2;
               },
               [](Recorder& r) {
                 r.Load();
                 r.Settle();
                 r.Write10("write busy forever", 0, 2);
                 r.Read10("read after", 0, 1);
               }});
  s.push_back({"fault_request_timeout",
               [](sim::BenchOptions& o) {
                 Defaults(o);
                 // The card answers reads after 30 s and the controller's data timeout is 60 s.
                 // With the port timeout at 2 s, the port's timeout is reached first.
                 o.card.config.timing.read_access = 30 * sim::kSecond;
                 o.controller.data_timeout = 60 * sim::kSecond;
                 o.port.default_timeout_seconds = 2;
               },
               [](Recorder& r) {
                 r.Load();
                 r.Settle();
                 r.Read10("read never arrives", 0, 1);
                 r.Scsi("tur", {0x00, 0, 0, 0, 0, 0}, 0);
               }});
  s.push_back({"fault_gone", Defaults, [](Recorder& r) {
                 r.Load();
                 r.Settle();
                 // The controller is marked gone. A read, a TUR and an interrupt record the
                 // driver's behaviour then.
                 r.bench->controller.SetGone(true);
                 r.Read10("read", 0, 1);
                 r.Scsi("tur", {0x00, 0, 0, 0, 0, 0}, 0);
                 r.Interrupt("interrupt");
               }});

  // Interrupts nobody asked for.
  s.push_back({"stray_interrupts", Defaults, [](Recorder& r) {
                 r.Load();
                 r.Settle();
                 r.Interrupt("idle interrupt");
                 // Status bits are set as stuck and released at once. The wait and the interrupt
                 // after it record whether any of them reached the driver.
                 r.bench->controller.SetStuckBits(sim::hc::kAccessEnd | sim::hc::kResponseEnd,
                                                  sim::hc::kReadReady | sim::hc::kWriteReady);
                 r.bench->controller.SetStuckBits(0, 0);
                 r.Wait("stray events", 50 * sim::kMicrosecond);
                 r.Interrupt("after stray events");
                 r.Read10("read after", 0, 1);
               }});
  return s;
}

class TraceGolden : public ::testing::TestWithParam<Scenario> {};

// Each call builds fresh options and a fresh bench, so scenarios share no state and one can be
// rerun alone.
std::string Recorded(const Scenario& scenario) {
  sim::BenchOptions options;
  scenario.options(options);
  Recorder recorder(options);
  scenario.body(recorder);
  return recorder.Finish();
}

TEST_P(TraceGolden, MatchesRecording) {
  const Scenario& scenario = GetParam();
  const std::string text = Recorded(scenario);
  // One file per scenario, named after it, under the folder given at build time.
  const std::string path = std::string(SD_TRACE_DIR) + "/" + scenario.name + ".txt";
  const char* record = std::getenv("SD_RECORD_TRACES");
  // Only the exact value "1" records; any other value, or none, compares.
  if (record != nullptr && std::string(record) == "1") {
    // Binary mode keeps the recorded text byte for byte, with no newline translation.
    std::ofstream out(path, std::ios::binary);
    out << text;
    ASSERT_TRUE(out.good()) << "cannot write " << path;
    // Recording makes no comparison, so a recording run passes whatever the driver did.
    return;
  }
  std::ifstream in(path, std::ios::binary);
  ASSERT_TRUE(in.good()) << path << " is missing; SD_RECORD_TRACES=1 records it";
  std::stringstream stored;
  stored << in.rdbuf();
  const std::string expected = stored.str();
  // Identical text passes at once; the line search below runs only on a difference.
  if (text == expected) return;
  // Show the first line that differs, with its neighbours.
  std::istringstream got_lines(text), want_lines(expected);
  std::string got, want;
  std::vector<std::string> before;
  int line = 0;
  while (true) {
    // Both texts are read in step, one line each per turn. When one runs out first, its side shows
    // as "<end>".
    const bool more_got = static_cast<bool>(std::getline(got_lines, got));
    const bool more_want = static_cast<bool>(std::getline(want_lines, want));
    ++line;
    if (!more_got && !more_want) break;
    if (!more_got || !more_want || got != want) {
      std::string context;
      for (const std::string& b : before) context += "  " + b + "\n";
      // FAIL returns from the test, so only the first differing line is reported, after up to five
      // preceding expected lines.
      FAIL() << path << " differs at line " << line << ":\n"
             << context << "- " << (more_want ? want : "<end>") << "\n+ " << (more_got ? got : "<end>");
    }
    // Keeps the last five expected lines as context for the report.
    before.push_back(want);
    if (before.size() > 5) before.erase(before.begin());
  }
}

// The recordings are text the repository keeps, so they must not depend on
// anything but the scenario: two runs record the same.
TEST(TraceGoldenRecorder, IsDeterministic) {
  const std::vector<Scenario> scenarios = Scenarios();
  // Covers the first scenario (bringup_sd_512) and the last (stray_interrupts), each recorded
  // twice on fresh benches.
  for (const Scenario& scenario : {scenarios.front(), scenarios.back()})
    EXPECT_EQ(Recorded(scenario), Recorded(scenario)) << scenario.name;
}

// Test names come from scenario names, so each name must be a valid gtest name, using only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Scenarios, TraceGolden, ::testing::ValuesIn(Scenarios()),
                         [](const ::testing::TestParamInfo<Scenario>& info) { return std::string(info.param.name); });

}  // namespace
