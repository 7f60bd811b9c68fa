// sdctl demo: a disk session on a fresh bench. The driver's bring-up (what
// the card received, what the driver made of it), INQUIRY, TEST UNIT READY,
// READ CAPACITY, then a write and read-back with its throughput in host time
// and in virtual time. The blocks it overwrites are read first and put back
// on every path: after a failed request, a removed card or a signal. When
// they cannot be put back, the saved copy goes to a file and sdctl says
// which blocks hold what.
#include <CLI/CLI.hpp>
#include <chrono>
#include <memory>

#include "sim/cards.h"
#include "tools/sdctl/cli.h"
#include "tools/sdctl/commands_common.h"
#include "tools/sdctl/files.h"
#include "tools/sdctl/interrupt.h"
#include "tools/sdctl/numbers.h"

namespace sdctl {
namespace {

struct DemoOptions {
  std::string bytes = "1M";
  std::string lba = "0";
};

std::string CommandName(const sim::CommandRecord& record) {
  return fmt::format("{}CMD{}", record.app ? "A" : "", record.index);
}

// Moves `bytes` through READ(10) or WRITE(10) in requests of at most 64 KB.
struct Transfer {
  ExitStatus status = ExitStatus::kSuccess;
  RequestOutcome failed;
  int signal = 0;             // the signal that stopped it between requests
  std::uint64_t touched = 0;  // bytes the requests sent so far covered, the failed one included
  std::vector<std::uint8_t> data;
  double host_seconds = 0;
  sim::Time virtual_time = 0;
  std::uint32_t requests = 0;
};

// Signals stop the transfer between requests unless it is the restore,
// which must run to its end.
enum class OnSignal { kStop, kGoOn };

Transfer Move(Session& session, bool write, std::uint32_t lba, std::uint32_t block_length, std::uint64_t bytes,
              const std::vector<std::uint8_t>& out, OnSignal on_signal = OnSignal::kStop) {
  Transfer t;
  const std::uint32_t per_request = kMaxTransfer - kMaxTransfer % block_length;
  const auto start = std::chrono::steady_clock::now();
  for (std::uint64_t done = 0; done < bytes;) {
    if (on_signal == OnSignal::kStop && CaughtSignal() != 0) {
      t.signal = CaughtSignal();
      t.status = StatusForSignal(t.signal);
      break;
    }
    const auto length = static_cast<std::uint32_t>(std::min<std::uint64_t>(per_request, bytes - done));
    const auto at = static_cast<std::uint32_t>(lba + done / block_length);
    const auto blocks = static_cast<std::uint16_t>(length / block_length);
    std::vector<std::uint8_t> chunk;
    if (write)
      chunk.assign(out.begin() + static_cast<std::ptrdiff_t>(done),
                   out.begin() + static_cast<std::ptrdiff_t>(done + length));
    RequestOutcome outcome = session.Scsi(Cdb10(write ? kWrite10 : kRead10, at, blocks), length, std::move(chunk));
    ++t.requests;
    t.touched = done + length;
    t.virtual_time += outcome.virtual_time;
    if (!outcome.Succeeded()) {
      t.status = outcome.status;
      t.failed = std::move(outcome);
      break;
    }
    if (!write) t.data.insert(t.data.end(), outcome.request->data.begin(), outcome.request->data.end());
    done += length;
  }
  t.host_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return t;
}

double PerSecond(std::uint64_t bytes, double seconds) {
  return seconds > 0 ? static_cast<double>(bytes) / seconds / (1024.0 * 1024.0) : 0.0;
}

nlohmann::json TransferJson(const Transfer& t, std::uint64_t bytes) {
  const double virtual_seconds = static_cast<double>(t.virtual_time) / static_cast<double>(sim::kSecond);
  return {{"bytes", bytes},
          {"requests", t.requests},
          {"host_seconds", t.host_seconds},
          {"virtual_seconds", virtual_seconds},
          {"host_mib_per_second", PerSecond(bytes, t.host_seconds)},
          {"virtual_mib_per_second", PerSecond(bytes, virtual_seconds)}};
}

void SayTransfer(Context& ctx, const char* what, const Transfer& t, std::uint64_t bytes) {
  const double virtual_seconds = static_cast<double>(t.virtual_time) / static_cast<double>(sim::kSecond);
  ctx.out.Say(" {}: {} request{}, host {:.3f} ms ({:.1f} MiB/s), virtual {:.3f} ms ({:.2f} MiB/s)", what, t.requests,
              t.requests == 1 ? "" : "s", t.host_seconds * 1e3, PerSecond(bytes, t.host_seconds), virtual_seconds * 1e3,
              PerSecond(bytes, virtual_seconds));
}

ExitStatus BringUp(Context& ctx) {
  const LoadReport& load = ctx.session.Loaded();
  nlohmann::json& doc = ctx.doc["bring_up"];
  std::string commands;
  nlohmann::json command_list = nlohmann::json::array();
  for (const sim::CommandRecord& record : load.commands) {
    commands += (commands.empty() ? "" : " ") + CommandName(record);
    command_list.push_back(CommandName(record));
  }
  ctx.out.Say("Bring-up: driver loaded{} in {:.3f} ms of virtual time",
              load.initialized ? "" : " (adapter NOT initialized)",
              static_cast<double>(load.virtual_time) / static_cast<double>(sim::kMillisecond));
  ctx.out.Say(" The card received {} commands: {}", load.commands.size(), commands.empty() ? "none" : commands);
  doc["initialized"] = load.initialized;
  doc["virtual_time_ns"] = load.virtual_time;
  doc["card_commands"] = command_list;

  ExitStatus status = ExitStatus::kSuccess;
  const auto c = DumpAdapterContext(ctx, status);
  if (!c) return status;
  const auto rca = static_cast<std::uint16_t>(c->relative_address >> 16);
  std::uint64_t capacity = 0;
  if (c->card_type != CARD_TYPE_NONE) {
    const auto kind = c->card_type == CARD_TYPE_SD ? sim::CardKind::kSd : sim::CardKind::kMmc;
    capacity = sim::DecodeCsd(kind, RegisterFromImage(c->csd)).capacity;
  }
  ctx.out.Say(" Card: {}, state {}, relative address 0x{:04X}, capacity {} bytes ({})", CardTypeName(c->card_type),
              CardStateName(c->card_state), rca, capacity, MiB(capacity));
  doc["card_type"] = CardTypeName(c->card_type);
  doc["card_state"] = CardStateName(c->card_state);
  doc["relative_address"] = rca;
  doc["capacity"] = capacity;
  return ExitStatus::kSuccess;
}

// The standard INQUIRY data: where its identification strings stand, and
// the removable-medium bit.
constexpr std::uint8_t kInquiry = 0x12;
constexpr std::uint8_t kInquiryLength = 36;
constexpr std::size_t kVendorAt = 8, kProductAt = 16, kRevisionAt = 32, kRevisionEnd = 36;
constexpr std::size_t kRemovableByte = 1;
constexpr std::uint8_t kRemovableBit = 0x80;

ExitStatus ShowInquiry(Context& ctx) {
  const RequestOutcome inquiry = ctx.session.Scsi({kInquiry, 0, 0, 0, kInquiryLength, 0}, kInquiryLength);
  ctx.doc["inquiry"] = inquiry.Json();
  if (!inquiry.Succeeded()) {
    ShowRequest(ctx, "INQUIRY", inquiry);
    return inquiry.status;
  }
  const auto& id = inquiry.request->data;
  const auto text = [&id](std::size_t from, std::size_t to) {
    return std::string(id.begin() + static_cast<std::ptrdiff_t>(from), id.begin() + static_cast<std::ptrdiff_t>(to));
  };
  const std::string vendor = text(kVendorAt, kProductAt), product = text(kProductAt, kRevisionAt),
                    revision = text(kRevisionAt, kRevisionEnd);
  ctx.out.Say("INQUIRY: \"{}\" \"{}\" \"{}\", {}", vendor, product, revision,
              (id[kRemovableByte] & kRemovableBit) ? "removable disk" : "disk");
  ctx.doc["inquiry"]["vendor"] = vendor;
  ctx.doc["inquiry"]["product"] = product;
  ctx.doc["inquiry"]["revision"] = revision;
  return ExitStatus::kSuccess;
}

// On a cold bench the first TEST UNIT READY reports the power-on unit
// attention; the port's REQUEST SENSE clears it, and the next one finds
// the unit ready.
void ShowTestUnitReady(Context& ctx) {
  constexpr std::uint8_t kTestUnitReady = 0x00;
  constexpr int kTries = 2;
  nlohmann::json turs = nlohmann::json::array();
  for (int i = 0; i < kTries; ++i) {
    const RequestOutcome tur = ctx.session.Scsi({kTestUnitReady, 0, 0, 0, 0, 0}, 0);
    ctx.out.Say("TEST UNIT READY: {}", tur.Summary());
    turs.push_back(tur.Json());
    if (tur.Succeeded()) break;
  }
  ctx.doc["test_unit_ready"] = turs;
}

std::optional<Capacity> ShowCapacity(Context& ctx, ExitStatus& status) {
  const CapacityOutcome capacity = ReadCapacity(ctx.session);
  ctx.doc["capacity"] = capacity.request.Json();
  if (!capacity.capacity) {
    ShowRequest(ctx, "READ CAPACITY(10)", capacity.request);
    status = capacity.request.Succeeded() ? ExitStatus::kOtherError : capacity.request.status;
    return std::nullopt;
  }
  const Capacity& cap = *capacity.capacity;
  ctx.out.Say("READ CAPACITY(10): last LBA {}, {} blocks of {} bytes, {} bytes ({})", cap.last_lba, cap.Blocks(),
              cap.block_length, cap.Bytes(), MiB(cap.Bytes()));
  ctx.doc["capacity"]["last_lba"] = cap.last_lba;
  ctx.doc["capacity"]["blocks"] = cap.Blocks();
  ctx.doc["capacity"]["block_length"] = cap.block_length;
  ctx.doc["capacity"]["bytes"] = cap.Bytes();
  return cap;
}

// Whole blocks that fit on the card from the chosen LBA.
std::uint64_t FitOnCard(std::uint64_t bytes, std::uint32_t lba, const Capacity& cap) {
  bytes -= bytes % cap.block_length;
  if (lba > cap.last_lba) throw Failure(ExitStatus::kUsage, fmt::format("--lba {} is beyond the card", lba));
  bytes = std::min<std::uint64_t>(bytes, (cap.Blocks() - lba) * cap.block_length);
  if (bytes == 0) throw Failure(ExitStatus::kUsage, "--bytes must be at least one block");
  return bytes;
}

// Bytes that differ from block to block and from the card's own pattern.
std::vector<std::uint8_t> DemoPattern(std::uint64_t bytes) {
  std::vector<std::uint8_t> pattern(bytes);
  for (std::uint64_t i = 0; i < bytes; ++i)
    pattern[i] = static_cast<std::uint8_t>((i * 131 + (i >> 9) * 7 + 0x5A) & 0xFF);
  return pattern;
}

// Where the saved blocks go when they cannot be put back on the card: a
// file beside the image (or in the working directory for a card held in
// memory) that no earlier run left.
std::string SavedCopyPath(const Context& ctx, std::uint32_t lba) {
  const std::string base =
      ctx.session.Card().image.empty() ? std::string("sdctl-demo") : ctx.session.Card().image + ".demo";
  for (int n = 0;; ++n) {
    const std::string path = fmt::format("{}-lba{}{}.saved", base, lba, n == 0 ? "" : fmt::format("-{}", n));
    if (!Identify(path)) return path;
  }
}

// Puts the saved blocks back over what the demo wrote. Returns whether the
// card holds its own data again; when it does not, the saved copy goes to
// a file and the message says which blocks hold what.
bool Restore(Context& ctx, std::uint32_t lba, std::uint32_t block_length, const Transfer& saved,
             std::uint64_t touched) {
  const Transfer restored = Move(ctx.session, true, lba, block_length, touched, saved.data, OnSignal::kGoOn);
  const std::uint64_t last = lba + (touched + block_length - 1) / block_length - 1;
  ctx.doc["restore"] = {{"lba", lba}, {"last_lba", last}, {"restored", restored.status == ExitStatus::kSuccess}};
  if (restored.status == ExitStatus::kSuccess) {
    ctx.out.Say(" Original contents of LBA {} to {} restored", lba, last);
    return true;
  }
  ShowRequest(ctx, "Restore", restored.failed);
  const std::string path = SavedCopyPath(ctx, lba);
  std::string where;
  try {
    WriteOutput(path, std::span(saved.data).first(touched), ctx.out.Err());
    where = fmt::format("their original contents are saved in {}: `sdctl{} write {} {}` puts them back", path,
                        ctx.session.Card().image.empty() ? "" : " --image " + ctx.session.Card().image, lba, path);
    ctx.doc["restore"]["saved_copy"] = path;
  } catch (const Failure& f) {
    where = fmt::format("their original contents could not be saved either ({})", f.what());
  }
  ctx.out.Warn("demo: LBA {} to {} were NOT restored and may hold the demo's pattern; {}", lba, last, where);
  return false;
}

// The transfer itself: the blocks saved, the pattern written and read back,
// then the blocks put back as they were, whatever happened in between.
ExitStatus RoundTrip(Context& ctx, std::uint32_t lba, std::uint32_t block_length, std::uint64_t bytes) {
  const std::vector<std::uint8_t> pattern = DemoPattern(bytes);
  ctx.out.Say("Transfer: {} bytes at LBA {} in requests of up to {} KiB", bytes, lba, kMaxTransfer / 1024);
  const Transfer saved = Move(ctx.session, false, lba, block_length, bytes, {});
  if (saved.status != ExitStatus::kSuccess) {
    // Nothing was written yet.
    if (saved.signal == 0) ShowRequest(ctx, "Saving the blocks to be overwritten", saved.failed);
    ctx.out.Say(" Nothing was written");
    return saved.status;
  }
  const Transfer written = Move(ctx.session, true, lba, block_length, bytes, pattern);
  Transfer read;
  if (written.status == ExitStatus::kSuccess) read = Move(ctx.session, false, lba, block_length, bytes, {});
  ExitStatus status = ExitStatus::kSuccess;
  for (const Transfer* t : std::initializer_list<const Transfer*>{&written, &read}) {
    if (t->status == ExitStatus::kSuccess) continue;
    if (t->signal != 0)
      ctx.out.Warn("demo: interrupted by {}; putting the original blocks back", SignalName(t->signal));
    else
      ShowRequest(ctx, "Transfer", t->failed);
    status = t->status;
    break;
  }
  const bool same = status == ExitStatus::kSuccess && read.data == pattern;
  if (status == ExitStatus::kSuccess) {
    SayTransfer(ctx, "WRITE(10)", written, bytes);
    SayTransfer(ctx, "READ(10) ", read, bytes);
    ctx.out.Say(" Read-back {}", same ? "matches what was written" : "DIFFERS from what was written");
    if (!same) status = ExitStatus::kMiscompare;
  }
  // Every block a write request was sent for, the failed one included.
  const std::uint64_t touched = written.status == ExitStatus::kSuccess ? bytes : written.touched;
  const bool restored = touched == 0 || Restore(ctx, lba, block_length, saved, touched);
  ctx.doc["transfer"] = {{"lba", lba},
                         {"bytes", bytes},
                         {"write", TransferJson(written, bytes)},
                         {"read", TransferJson(read, bytes)},
                         {"verified", same},
                         {"restored", restored}};
  if (written.signal != 0 || read.signal != 0) {
    ctx.doc["interrupted"] = true;
    ctx.doc["signal"] = SignalName(written.signal != 0 ? written.signal : read.signal);
  }
  if (status == ExitStatus::kSuccess && !restored) status = ExitStatus::kOtherError;
  return status;
}

ExitStatus RunDemo(Context& ctx, const DemoOptions& options) {
  ctx.session.RefuseWrite("demo");
  const std::uint64_t bytes = ParseSize(options.bytes, "--bytes", sim::kMaxCapacity);
  const auto lba = static_cast<std::uint32_t>(ParseNumber(options.lba, "--lba", UINT32_MAX, false));
  // Judged before the bring-up runs: the card's own block is at least this long.
  if (bytes < kSectorLength)
    throw Failure(ExitStatus::kUsage, fmt::format("--bytes {}: the demo moves at least one block ({} bytes)",
                                                  options.bytes, kSectorLength));
  if (ExitStatus s = BringUp(ctx); s != ExitStatus::kSuccess) return s;
  if (ExitStatus s = ShowInquiry(ctx); s != ExitStatus::kSuccess) return s;
  ShowTestUnitReady(ctx);
  ExitStatus status = ExitStatus::kSuccess;
  const auto capacity = ShowCapacity(ctx, status);
  if (!capacity) return status;
  return RoundTrip(ctx, lba, capacity->block_length, FitOnCard(bytes, lba, *capacity));
}

}  // namespace

void AddDemoCommand(CLI::App& app, CommandTable& table) {
  auto options = std::make_shared<DemoOptions>();
  CLI::App* demo = app.add_subcommand(
      "demo", "A disk session: bring-up, INQUIRY, READ CAPACITY, a write and read-back with its throughput");
  demo->add_option("--bytes", options->bytes, "Bytes to write and read back (K, M suffixes)")->capture_default_str();
  demo->add_option("--lba", options->lba, "First block of the transfer (its contents are restored)")
      ->capture_default_str();
  table.push_back({demo, [options](Context& ctx) { return RunDemo(ctx, *options); }});
}

}  // namespace sdctl
