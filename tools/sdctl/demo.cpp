// sdctl demo: a disk session on a fresh bench. The driver's bring-up (what
// the card received, what the driver made of it), INQUIRY, TEST UNIT READY,
// READ CAPACITY, then a write and read-back with its throughput in host time
// and in virtual time. The blocks written are restored afterwards.
#include <CLI/CLI.hpp>
#include <chrono>
#include <memory>

#include "sim/cards.h"
#include "tools/sdctl/cli.h"
#include "tools/sdctl/commands_common.h"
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
  std::vector<std::uint8_t> data;
  double host_seconds = 0;
  sim::Time virtual_time = 0;
  std::uint32_t requests = 0;
};

Transfer Move(Session& session, bool write, std::uint32_t lba, std::uint32_t block_length, std::uint64_t bytes,
              const std::vector<std::uint8_t>& out) {
  Transfer t;
  const std::uint32_t per_request = kMaxTransfer - kMaxTransfer % block_length;
  const auto start = std::chrono::steady_clock::now();
  for (std::uint64_t done = 0; done < bytes;) {
    const auto length = static_cast<std::uint32_t>(std::min<std::uint64_t>(per_request, bytes - done));
    const auto at = static_cast<std::uint32_t>(lba + done / block_length);
    const auto blocks = static_cast<std::uint16_t>(length / block_length);
    std::vector<std::uint8_t> chunk;
    if (write)
      chunk.assign(out.begin() + static_cast<std::ptrdiff_t>(done),
                   out.begin() + static_cast<std::ptrdiff_t>(done + length));
    RequestOutcome outcome = session.Scsi(Cdb10(write ? kWrite10 : kRead10, at, blocks), length, std::move(chunk));
    ++t.requests;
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
  ctx.out.Say(" {}: {} requests, host {:.3f} ms ({:.1f} MiB/s), virtual {:.3f} ms ({:.2f} MiB/s)", what, t.requests,
              t.host_seconds * 1e3, PerSecond(bytes, t.host_seconds), virtual_seconds * 1e3,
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

// The transfer itself: the blocks saved, the pattern written and read back,
// then the blocks put back as they were.
ExitStatus RoundTrip(Context& ctx, std::uint32_t lba, std::uint32_t block_length, std::uint64_t bytes) {
  const std::vector<std::uint8_t> pattern = DemoPattern(bytes);
  ctx.out.Say("Transfer: {} bytes at LBA {} in requests of up to {} KiB", bytes, lba, kMaxTransfer / 1024);
  const Transfer saved = Move(ctx.session, false, lba, block_length, bytes, {});
  Transfer written, read;
  if (saved.status == ExitStatus::kSuccess) written = Move(ctx.session, true, lba, block_length, bytes, pattern);
  if (saved.status == ExitStatus::kSuccess && written.status == ExitStatus::kSuccess)
    read = Move(ctx.session, false, lba, block_length, bytes, {});
  for (const Transfer* t : std::initializer_list<const Transfer*>{&saved, &written, &read}) {
    if (t->status != ExitStatus::kSuccess) {
      ShowRequest(ctx, "Transfer", t->failed);
      return t->status;
    }
  }
  const bool same = read.data == pattern;
  SayTransfer(ctx, "WRITE(10)", written, bytes);
  SayTransfer(ctx, "READ(10) ", read, bytes);
  ctx.out.Say(" Read-back {}", same ? "matches what was written" : "DIFFERS from what was written");
  const Transfer restored = Move(ctx.session, true, lba, block_length, bytes, saved.data);
  ctx.out.Say(" Original contents {}", restored.status == ExitStatus::kSuccess ? "restored" : "NOT restored");
  ctx.doc["transfer"] = {{"lba", lba},
                         {"bytes", bytes},
                         {"write", TransferJson(written, bytes)},
                         {"read", TransferJson(read, bytes)},
                         {"verified", same},
                         {"restored", restored.status == ExitStatus::kSuccess}};
  if (!same) return ExitStatus::kMiscompare;
  if (restored.status != ExitStatus::kSuccess) {
    ShowRequest(ctx, "Restore", restored.failed);
    return restored.status;
  }
  return ExitStatus::kSuccess;
}

ExitStatus RunDemo(Context& ctx, const DemoOptions& options) {
  ctx.session.RefuseWrite("demo");
  const std::uint64_t bytes = ParseSize(options.bytes, "--bytes", sim::kMaxCapacity);
  const auto lba = static_cast<std::uint32_t>(ParseNumber(options.lba, "--lba", UINT32_MAX, false));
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
