#include "tools/sdctl/session.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "tools/sdctl/faults.h"

namespace sdctl {
namespace {

constexpr std::uint64_t kDefaultCapacity = 64ull << 20;
// How long sdctl lets the bench run for one request beyond the port's own
// deadline, after which the port times it out and resets the bus.
constexpr sim::Time kRunMargin = 60 * sim::kSecond;

// REQUEST SENSE for the fixed-format record.
constexpr std::uint8_t kRequestSense = 0x03;
constexpr std::uint8_t kSenseLength = 18;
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

unsigned ReadBlLen(unsigned block_length) {
  switch (block_length) {
    case 512: return 9;
    case 1024: return 10;
    case 2048: return 11;
    default:
      throw Failure(ExitStatus::kUsage,
                    fmt::format("--block-length {}: the card takes 512, 1024 or 2048", block_length));
  }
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
  if (!options.size.empty()) {
    const std::uint64_t size = ParseSize(options.size);
    if (size == 0 || size > sim::kMaxCapacity)
      throw Failure(ExitStatus::kUsage,
                    fmt::format("--size {}: from one block up to 2G", options.size));
    return size;
  }
  if (!options.image.empty()) {
    std::error_code error;
    const auto size = std::filesystem::file_size(options.image, error);
    if (!error && size > 0) return 0;
  }
  return kDefaultCapacity;
}

}  // namespace

const char* PathName(Path path) { return path == Path::kIoctl ? "ioctl" : "cdb"; }

std::uint64_t ParseSize(const std::string& text) {
  std::size_t digits = 0;
  while (digits < text.size() && std::isdigit(static_cast<unsigned char>(text[digits]))) ++digits;
  std::string suffix = text.substr(digits);
  std::transform(suffix.begin(), suffix.end(), suffix.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  std::uint64_t scale = 0;
  if (suffix.empty() || suffix == "B") scale = 1;
  else if (suffix == "K" || suffix == "KIB") scale = 1ull << 10;
  else if (suffix == "M" || suffix == "MIB") scale = 1ull << 20;
  else if (suffix == "G" || suffix == "GIB") scale = 1ull << 30;
  if (digits == 0 || digits > 12 || scale == 0)
    throw Failure(ExitStatus::kUsage, fmt::format("'{}' is not a size (bytes, or with K, M or G)", text));
  return std::strtoull(text.substr(0, digits).c_str(), nullptr, 10) * scale;
}

std::string RequestOutcome::Summary() const {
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
  bench.card.config.read_bl_len = ReadBlLen(options.block_length);
  bench.card.config.write_protect_tab = options.write_protect;
  if (!options.read_access.empty()) bench.card.config.timing.read_access = ParseDuration(options.read_access);
  if (!options.write_busy.empty()) bench.card.config.timing.write_busy = ParseDuration(options.write_busy);
  if (bench.card.kind == sim::SlotCard::kNone && !options.image.empty())
    throw Failure(ExitStatus::kUsage, "--image needs a card in the slot (--card sd or mmc)");
  bench.card.capacity = Capacity(options);
  bench.card.image_path = options.image;
  // Faults are read before anything is built, so a bad fault description costs nothing.
  ParseFaults(options.faults);
  try {
    bench_ = std::make_unique<sim::Bench>(bench);
  } catch (const std::invalid_argument& e) {
    throw Failure(ExitStatus::kUsage, fmt::format("the card cannot be built: {}", e.what()));
  } catch (const std::runtime_error& e) {
    throw Failure(ExitStatus::kFileError, fmt::format("{}: {}", options.image, e.what()));
  }
}

Session::~Session() = default;

const LoadReport& Session::Load() {
  if (loaded_) return load_;
  loaded_ = true;
  const std::vector<Fault> faults = ParseFaults(options_.faults);
  for (const Fault& fault : faults)
    if (fault.before_load) ArmFault(fault, *bench_);
  if (bench_->card) bench_->card->SetTrace(true);
  const sim::Time start = bench_->clock.Now();
  load_.entry_status = bench_->Load();
  load_.virtual_time = bench_->clock.Now() - start;
  load_.initialized = bench_->port.Initialized();
  if (bench_->port.Registered()) load_.find_adapter = bench_->port.FindAdapterResult();
  if (bench_->card) {
    load_.commands = bench_->card->Trace();
    bench_->card->SetTrace(false);
    bench_->card->ClearTrace();
  }
  for (const Fault& fault : faults)
    if (!fault.before_load) ArmFault(fault, *bench_);
  return load_;
}

RequestOutcome Session::Execute(const sim::RequestPtr& request) {
  if (!loaded_) Load();
  if (!bench_->port.Initialized())
    throw Failure(ExitStatus::kFileError,
                  "the adapter cannot be opened: the driver did not initialize it");
  RequestOutcome outcome;
  outcome.request = request;
  if (options_.timeout != 0) request->srb.TimeOutValue = options_.timeout;
  const ULONG deadline = options_.timeout != 0 ? options_.timeout : bench_->port.Options().default_timeout_seconds;
  bench_->port.Execute(request, sim::Time{deadline} * sim::kSecond + kRunMargin);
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
    outcome.status = outcome.sense && outcome.sense->present ? ExitStatusForSenseKey(outcome.sense->key)
                                                             : ExitStatus::kOtherError;
  } else {
    outcome.status = ExitStatus::kOtherError;
  }
  return outcome;
}

RequestOutcome Session::Scsi(const std::vector<std::uint8_t>& cdb, std::uint32_t length,
                             std::vector<std::uint8_t> out) {
  sim::RequestPtr request = sim::MakeScsiRequest({}, length);
  request->srb.CdbLength = static_cast<UCHAR>(std::min<std::size_t>(cdb.size(), sizeof request->srb.Cdb));
  std::copy_n(cdb.begin(), request->srb.CdbLength, request->srb.Cdb);
  if (!out.empty()) {
    out.resize(length);
    request->data = std::move(out);
    request->srb.SrbFlags = SRB_FLAGS_DATA_OUT;
  }
  return Execute(request);
}

std::vector<std::string> Session::TakeViolations() {
  std::vector<std::string> lines;
  const auto& list = bench_->violations.List();
  for (; violations_seen_ < list.size(); ++violations_seen_) {
    const sim::Violation& v = list[violations_seen_];
    lines.push_back(fmt::format("bench saw at {} ns: {}{}{}", v.at, sim::ToString(v.kind),
                                v.detail.empty() ? "" : ": ", v.detail));
  }
  return lines;
}

}  // namespace sdctl
