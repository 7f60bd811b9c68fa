/*
 * Builds the simulated bench from the card options and runs sdctl's SCSI requests through it. The
 * constructor validates options, parses faults, locks any image, and picks a capacity and block
 * length the CSD can encode before building the bench. Load runs the driver's load once, arms
 * faults before and after it, and probes the unit. Execute loads on demand, submits one request
 * with a deadline, and turns the result into an exit status, issuing REQUEST SENSE itself when the
 * port fetched no sense. RequestOutcome renders a result as text or JSON, and TakeViolations
 * returns bench violations not yet reported.
 */
#include "tools/sdctl/session.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "tools/sdctl/faults.h"
#include "tools/sdctl/numbers.h"

namespace sdctl {
namespace {

// 64 MiB, used when neither --size nor a non-empty image gives a size.
constexpr std::uint64_t kDefaultCapacity = 64ull << 20;
// How long sdctl lets the bench run for one request beyond the port's own
// deadline, after which the port times it out and resets the bus.
constexpr sim::Time kRunMargin = 60 * sim::kSecond;

// REQUEST SENSE for the fixed-format record.
constexpr std::uint8_t kRequestSense = 0x03;
constexpr std::uint8_t kTestUnitReady = 0x00;
// The longest deadline --timeout gives a request, in seconds.
constexpr std::uint64_t kMostTimeout = 3600;
// The length of a fixed-format sense record, asked for with REQUEST SENSE.
constexpr std::uint8_t kSenseLength = 18;
// Keeps the six status bits and drops the flag bits above them.
constexpr std::uint8_t kSrbStatusMask = 0x3F;

const char* SrbStatusName(std::uint8_t status) {
  switch (status) {
    case SRB_STATUS_PENDING: return "PENDING";
    case SRB_STATUS_SUCCESS: return "SUCCESS";
    case SRB_STATUS_ABORTED: return "ABORTED";
    case SRB_STATUS_ERROR: return "ERROR";
    case SRB_STATUS_BUSY: return "BUSY";
    case SRB_STATUS_INVALID_REQUEST: return "INVALID_REQUEST";
    case SRB_STATUS_INVALID_PATH_ID: return "INVALID_PATH_ID";
    case SRB_STATUS_NO_DEVICE: return "NO_DEVICE";
    case SRB_STATUS_TIMEOUT: return "TIMEOUT";
    case SRB_STATUS_SELECTION_TIMEOUT: return "SELECTION_TIMEOUT";
    case SRB_STATUS_COMMAND_TIMEOUT: return "COMMAND_TIMEOUT";
    case SRB_STATUS_BUS_RESET: return "BUS_RESET";
    case SRB_STATUS_INVALID_LUN: return "INVALID_LUN";
    case SRB_STATUS_INVALID_TARGET_ID: return "INVALID_TARGET_ID";
    case SRB_STATUS_BAD_FUNCTION: return "BAD_FUNCTION";
    default: return "OTHER";
  }
}

// Returns the smallest n with 2^n ≥ length: 512 gives 9, 1024 gives 10 and 2048 gives 11. Other
// values round up, so 600 gives 10.
unsigned ReadBlLen(unsigned block_length) {
  unsigned bits = 0;
  while ((1u << bits) < block_length) ++bits;
  return bits;
}

// The card's CSD describes its capacity as (C_SIZE + 1) (1 to 4096) times
// 2^(C_SIZE_MULT + 2) (4 to 512) blocks.
constexpr std::uint64_t kMostSizeUnits = 4096;
constexpr unsigned kMultShift = 2;
constexpr unsigned kMostMult = 7;

bool Describable(std::uint64_t size, unsigned block_length) {
  return size <= sim::kMaxCapacity && sim::EncodeCapacity(size, ReadBlLen(block_length)).has_value();
}

// The largest capacity at or below `size` that `block_length` can describe.
std::uint64_t NearestBelow(std::uint64_t size, unsigned block_length) {
  // Tries each multiplier and keeps the largest exact product. For 10,000,000 bytes of 512-byte
  // blocks there are 19531 blocks; unit 8 gives 2441 × 8 = 19528 blocks, the best, so the result
  // is 9,998,336 bytes.
  const std::uint64_t blocks = std::min(size, sim::kMaxCapacity) / block_length;
  std::uint64_t best = 0;
  for (unsigned m = 0; m <= kMostMult; ++m) {
    const std::uint64_t unit = 1ull << (m + kMultShift);
    best = std::max(best, std::min(kMostSizeUnits, blocks / unit) * unit);
  }
  return best * block_length;
}

// Four blocks: 2048 bytes at 512 per block.
std::uint64_t Smallest(unsigned block_length) { return (1ull << kMultShift) * block_length; }
std::uint64_t Largest(unsigned block_length) {
  // 4096 × 512 blocks is 2^21 blocks. That gives 1 GiB at 512 bytes per block, 2 GiB at 1024 and 4
  // GiB at 2048, each capped at kMaxCapacity.
  return std::min(sim::kMaxCapacity, kMostSizeUnits << (kMostMult + kMultShift) << ReadBlLen(block_length));
}

sim::SlotCard Kind(const std::string& kind) {
  if (kind == "sd") return sim::SlotCard::kSd;
  if (kind == "mmc") return sim::SlotCard::kMmc;
  if (kind == "none") return sim::SlotCard::kNone;
  throw Failure(ExitStatus::kUsage, fmt::format("--card {}: sd, mmc or none", kind));
}

// Capacity of the card: --size, else an existing image file's own size
// (0 tells the image to take it), else the default.
std::uint64_t Capacity(const CardOptions& options) {
  // --size takes precedence. An existing non-empty image returns 0, which tells the caller to use
  // the file's size; a missing or empty image falls back to the default.
  if (!options.size.empty()) return ParseSize(options.size, "--size", sim::kMaxCapacity);
  if (!options.image.empty()) {
    std::error_code error;
    const auto size = std::filesystem::file_size(options.image, error);
    if (!error && size > 0) return 0;
  }
  return kDefaultCapacity;
}

std::string SizeText(std::uint64_t bytes) {
  if (bytes == 0) return "0";
  // Uses the largest unit that divides exactly: 3 MiB gives "3M", while 1536 stays "1536".
  if (bytes % (1ull << 30) == 0) return fmt::format("{}G", bytes >> 30);
  if (bytes % (1ull << 20) == 0) return fmt::format("{}M", bytes >> 20);
  if (bytes % (1ull << 10) == 0) return fmt::format("{}K", bytes >> 10);
  return std::to_string(bytes);
}

}  // namespace

const char* PathName(Path path) { return path == Path::kIoctl ? "ioctl" : "cdb"; }

unsigned ParseBlockLength(const std::string& text) {
  // The value must equal one of kBlockLengths exactly.
  const std::uint64_t value = ParseNumber(text, "--block-length", UINT32_MAX);
  for (unsigned length : kBlockLengths)
    if (value == length) return length;
  throw Failure(ExitStatus::kUsage, fmt::format("--block-length {}: the card takes 512, 1024 or 2048", text));
}

// With a block length given, only that length is tried. Otherwise the first length in
// kBlockLengths that can describe the size wins.
CardShape ChooseShape(std::uint64_t size, const std::string& block_length) {
  if (!block_length.empty()) {
    const unsigned length = ParseBlockLength(block_length);
    if (Describable(size, length)) return {size, length};
    std::string hint;
    for (unsigned other : kBlockLengths)
      if (other != length && Describable(size, other)) {
        hint = fmt::format("; --block-length {} can", other);
        break;
      }
    const std::uint64_t below = NearestBelow(size, length);
    throw Failure(ExitStatus::kUsage,
                  fmt::format("--size {}: a card of {}-byte blocks cannot hold exactly that{} (it holds from {} to {}, "
                              "as (1 to 4096) x (4, 8, ... 512) blocks{})",
                              SizeText(size), length, hint, SizeText(Smallest(length)), SizeText(Largest(length)),
                              below != 0 ? fmt::format("; the nearest below is {}", SizeText(below)) : ""));
  }
  for (unsigned length : kBlockLengths)
    if (Describable(size, length)) return {size, length};
  // The capacity below is worked out for the first block length only.
  const std::uint64_t below = NearestBelow(size, kBlockLengths[0]);
  throw Failure(ExitStatus::kUsage,
                fmt::format("--size {}: no card can hold exactly that; a card holds from {} to {} as (1 to 4096) x "
                            "(4, 8, ... 512) blocks of 512, 1024 or 2048 bytes{}",
                            SizeText(size), SizeText(Smallest(kBlockLengths[0])), SizeText(sim::kMaxCapacity),
                            below != 0 ? fmt::format("; the nearest below is {}", SizeText(below)) : ""));
}

std::string RequestOutcome::Summary() const {
  // Checks run in this order: never completed, timed out, success, CHECK CONDITION, and any other
  // SRB status.
  if (!request || !request->Completed()) return "never completed";
  if (request->timed_out) return "timed out (the port driver reset the bus)";
  const std::uint8_t srb = request->SrbStatus();
  if (srb == SRB_STATUS_SUCCESS) return "GOOD";
  if (request->ScsiStatus() == SCSISTAT_CHECK_CONDITION) {
    if (sense && sense->present)
      return fmt::format("CHECK CONDITION ({}: {})", SenseKeyName(sense->key),
                         AdditionalSenseText(sense->asc, sense->ascq));
    return "CHECK CONDITION (no sense data)";
  }
  return fmt::format("SRB status {}", SrbStatusName(srb));
}

nlohmann::json RequestOutcome::Json() const {
  nlohmann::json j = nlohmann::json::object();
  // The SRB and SCSI fields appear only when a request is attached.
  const bool completed = request && request->Completed();
  j["completed"] = completed;
  if (request) {
    j["srb_status"] = request->SrbStatus();
    j["srb_status_name"] = SrbStatusName(request->SrbStatus());
    j["scsi_status"] = request->ScsiStatus();
    j["timed_out"] = request->timed_out;
  }
  j["virtual_time_ns"] = virtual_time;
  j["summary"] = Summary();
  if (sense) j["sense"] = SenseJson(*sense);
  return j;
}

Session::Session(const CardOptions& options) : options_(options) {
  sim::BenchOptions bench;
  // Register accesses, interrupts and requests cost what they would on a
  // PCI machine, so the virtual times shown are a real machine's.
  bench.costs = sim::CostModel::Pci();
  // sdctl looks at no controller trace: a short one keeps long transfers flat.
  bench.controller.trace_limit = sim::kLongRunTraceLimit;
  bench.card.kind = Kind(options.kind);
  // A read-only image is a write-protected card: the disk says so (MODE
  // SENSE's WP bit, DATA PROTECT on a write) rather than failing the write.
  bench.card.config.write_protect_tab = options.write_protect || (options.read_only && !options.image.empty());
  if (!options.read_access.empty())
    bench.card.config.timing.read_access = ParseDuration(options.read_access, "--read-access");
  if (!options.write_busy.empty())
    bench.card.config.timing.write_busy = ParseDuration(options.write_busy, "--write-busy");
  if (!options.timeout.empty())
    timeout_seconds_ = static_cast<ULONG>(ParseNumber(options.timeout, "--timeout", kMostTimeout, false));
  // Zero gets its own message rather than being read as "no timeout".
  if (!options.timeout.empty() && timeout_seconds_ == 0)
    throw Failure(ExitStatus::kUsage, "--timeout 0: a request needs at least 1 second");
  if (bench.card.kind == sim::SlotCard::kNone && !options.image.empty())
    throw Failure(ExitStatus::kUsage, "--image needs a card in the slot (--card sd or mmc)");
  if (options.read_only && options.image.empty())
    throw Failure(ExitStatus::kUsage, "--read-only is for a card image: add --image PATH");
  // Faults are read before anything is built, so a bad fault description costs nothing.
  faults_ = ParseFaults(options.faults);
  std::uint64_t capacity = Capacity(options);
  if (!options.image.empty()) {
    // The lock is taken before the file's size is read. It also identifies the image for
    // RefuseImage.
    image_lock_ = std::make_unique<ImageLock>(options.image, options.read_only, options.create);
    // Capacity 0 comes from Capacity's signal that the image's own size should be used.
    if (capacity == 0) {
      std::error_code error;
      capacity = std::filesystem::file_size(options.image, error);
    }
  }
  CardShape shape;
  try {
    shape = ChooseShape(capacity, options.block_length);
  } catch (const Failure& f) {
    // A size that came from the image file is the file's fault, not --size's.
    if (!options.size.empty() || options.image.empty()) throw;
    std::string why = f.what();
    // Keeps the reason that follows the first ": " of ChooseShape's message and drops its "--size
    // ...:" prefix.
    const auto at = why.find(": ");
    throw Failure(
        ExitStatus::kUsage,
        fmt::format("the image {} holds {} bytes{} (`sdctl image info {}` lists the "
                    "sizes near it)",
                    options.image, capacity, at == std::string::npos ? "" : ": " + why.substr(at + 2), options.image));
  }
  bench.card.config.read_bl_len = ReadBlLen(shape.block_length);
  bench.card.capacity = shape.capacity;
  bench.card.image_path = options.image;
  bench.card.image_read_only = options.read_only;
  try {
    // invalid_argument becomes a usage error and runtime_error a file error. Any other exception
    // passes through.
    bench_ = std::make_unique<sim::Bench>(bench);
  } catch (const std::invalid_argument& e) {
    throw Failure(ExitStatus::kUsage, fmt::format("the card cannot be built: {}", e.what()));
  } catch (const std::runtime_error& e) {
    throw Failure(ExitStatus::kFileError, e.what());
  }
}

Session::~Session() = default;

const LoadReport& Session::Load() {
  // Runs once. The probe's own Execute call sees loaded_ already set and does not re-enter Load.
  if (loaded_) return load_;
  loaded_ = true;
  // Faults marked before_load are armed before the driver loads. The rest are armed only after the
  // probe, so the probe cannot trip them.
  for (const Fault& fault : faults_)
    if (fault.before_load) armed_.push_back(ArmFault(fault, *bench_));
  // The card trace records the commands of the load, and load_.commands keeps a copy.
  if (bench_->card) bench_->card->SetTrace(true);
  const sim::Time start = bench_->clock.Now();
  load_.entry_status = bench_->Load();
  load_.virtual_time = bench_->clock.Now() - start;
  load_.initialized = bench_->port.Initialized();
  if (bench_->port.Registered()) load_.find_adapter = bench_->port.FindAdapterResult();
  if (bench_->card) load_.commands = bench_->card->Trace();
  // The probe is skipped with --cold, or when the driver did not initialize the adapter.
  if (!options_.cold && load_.initialized) Probe();
  // The trace stays on: it tells which armed faults fired.
  if (bench_->card) bench_->card->ClearTrace();
  for (const Fault& fault : faults_)
    if (!fault.before_load) armed_.push_back(ArmFault(fault, *bench_));
  return load_;
}

void Session::Probe() {
  // What the answers say does not matter here: the commands that follow
  // see the unit as the system's disk class leaves it.
  Scsi({kTestUnitReady, 0, 0, 0, 0, 0}, 0);
}

std::vector<std::string> Session::UnfiredFaults() const {
  std::vector<std::string> unfired;
  for (const ArmedFault& armed : armed_)
    if (!armed.Fired(*bench_)) unfired.push_back(armed.fault->fault_text);
  return unfired;
}

void Session::RefuseImage(const std::string& path, const char* role) const {
  if (!image_lock_) return;
  std::optional<FileId> id;
  if (path == "-") {
    struct stat st {};
    // For "-", the role decides which stream is checked: "input" means stdin, anything else means
    // stdout.
    const int fd = std::string_view(role) == "input" ? STDIN_FILENO : STDOUT_FILENO;
    // If fstat fails, no id is found and nothing is refused.
    if (::fstat(fd, &st) == 0) id = FileId{st.st_dev, st.st_ino};
  } else {
    id = Identify(path);
  }
  // Files are compared by device and inode, so another path to the image is caught too.
  if (id && *id == image_lock_->Id())
    throw Failure(
        ExitStatus::kUsage,
        fmt::format("the {} file {} is the card image {} itself: name another file", role,
                    path == "-" ? (std::string_view(role) == "input" ? "(standard input)" : "(standard output)") : path,
                    options_.image));
}

std::string ReadOnlyRefusal(const std::string& what, const std::string& image) {
  return fmt::format("{} would write to the card, and the image {} is open read-only (--read-only)", what, image);
}

void Session::RefuseWrite(const std::string& what) const {
  if (ReadOnly()) throw Failure(ExitStatus::kDataProtect, ReadOnlyRefusal(what, options_.image));
}

RequestOutcome Session::Execute(const sim::RequestPtr& request) {
  if (!loaded_) Load();
  if (!bench_->port.Initialized())
    throw Failure(ExitStatus::kFileError, "the adapter cannot be opened: the driver did not initialize it");
  if (bench_->port.AdapterStopped()) throw Failure(ExitStatus::kUsage, "the bench is suspended: run resume first");
  RequestOutcome outcome;
  outcome.request = request;
  // --timeout overrides each request's timeout. The bench runs for that deadline plus 60 s, so
  // --timeout 5 allows 65 s of virtual time.
  if (timeout_seconds_ != 0) request->srb.TimeOutValue = timeout_seconds_;
  const ULONG deadline = timeout_seconds_ != 0 ? timeout_seconds_ : bench_->port.Options().default_timeout_seconds;
  bench_->port.Execute(request, sim::Time{deadline} * sim::kSecond + kRunMargin);
  // A request still unfinished after the margin is reported as a timeout, with no virtual time.
  if (!request->Completed()) {
    outcome.status = ExitStatus::kTimeout;
    return outcome;
  }
  outcome.virtual_time = request->completed_at - request->started_at;
  const std::uint8_t srb = request->SrbStatus() & kSrbStatusMask;
  if (request->timed_out) {
    outcome.status = ExitStatus::kTimeout;
  } else if (srb == SRB_STATUS_SUCCESS) {
    outcome.status = ExitStatus::kSuccess;
  } else if (srb == SRB_STATUS_BUSY) {
    outcome.status = ExitStatus::kBusy;
  } else if (request->ScsiStatus() == SCSISTAT_CHECK_CONDITION) {
    if (request->sense_fetched) {
      outcome.sense = ParseSense(request->sense);
    } else {
      // The port fetches sense only for requests that carry a sense buffer;
      // for the others sdctl asks, as an application would.
      RequestOutcome asked = Scsi({kRequestSense, 0, 0, 0, kSenseLength, 0}, kSenseLength);
      if (asked.Succeeded()) outcome.sense = ParseSense(asked.request->data);
    }
    // Without usable sense, a CHECK CONDITION maps to kOtherError.
    outcome.status = outcome.sense && outcome.sense->present
                         ? ExitStatusForSense(outcome.sense->key, outcome.sense->asc, outcome.sense->ascq)
                         : ExitStatus::kOtherError;
  } else {
    outcome.status = ExitStatus::kOtherError;
  }
  return outcome;
}

RequestOutcome Session::Scsi(const std::vector<std::uint8_t>& cdb, std::uint32_t length,
                             std::vector<std::uint8_t> out) {
  sim::RequestPtr request = sim::MakeScsiRequest({}, length);
  // A CDB longer than the SRB's field is cut to fit.
  request->srb.CdbLength = static_cast<UCHAR>(std::min<std::size_t>(cdb.size(), sizeof request->srb.Cdb));
  std::copy_n(cdb.begin(), request->srb.CdbLength, request->srb.Cdb);
  if (!out.empty()) {
    // Out-data is zero-padded or cut to `length` bytes.
    out.resize(length);
    request->data = std::move(out);
    request->srb.SrbFlags = SRB_FLAGS_DATA_OUT;
  }
  return Execute(request);
}

std::vector<std::string> Session::TakeViolations() {
  std::vector<std::string> lines;
  const auto& list = bench_->violations.List();
  // violations_seen_ persists between calls, so each violation is returned only once.
  for (; violations_seen_ < list.size(); ++violations_seen_) {
    const sim::Violation& v = list[violations_seen_];
    lines.push_back(
        fmt::format("bench saw at {} ns: {}{}{}", v.at, sim::ToString(v.kind), v.detail.empty() ? "" : ": ", v.detail));
  }
  return lines;
}

}  // namespace sdctl
