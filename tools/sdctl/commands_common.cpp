/*
 * Helpers the subcommands call with their Context. ShowRequest and ShowVendor print an outcome for
 * a person and store it in the command's JSON document. ReadFile, PrepareOutput and WriteFile
 * refuse a path that is the card image before touching it. ReadCapacity, PassThrough and
 * DumpAdapterContext send requests through the session, with PassThrough choosing its opcode from
 * the route and, on kAuto, from whether this session holds the lock.
 */
#include "tools/sdctl/commands_common.h"

#include <fmt/format.h>

#include "tools/sdctl/files.h"

namespace sdctl {
namespace {

constexpr std::uint8_t kReadCapacity10 = 0x25;
constexpr std::uint32_t kReadCapacityLength = 8;

// Joins four bytes most significant first, as READ CAPACITY returns them: 00 00 02 00 gives 512.
// It does no bounds check, so `bytes` must hold index at + 3.
std::uint32_t BigEndian32(const std::vector<std::uint8_t>& bytes, std::size_t at) {
  return (std::uint32_t{bytes[at]} << 24) | (std::uint32_t{bytes[at + 1]} << 16) | (std::uint32_t{bytes[at + 2]} << 8) |
         std::uint32_t{bytes[at + 3]};
}

}  // namespace

void ShowRequest(Context& ctx, std::string_view what, const RequestOutcome& outcome) {
  ctx.out.Say("{}: {}", what, outcome.Summary());
  if (outcome.sense) ctx.out.SayText(DescribeSense(*outcome.sense));
  ctx.doc["request"] = outcome.Json();
  // The disk answers DATA PROTECT while the vendor interface's lock shuts
  // it out: that is no write-protect tab, and the person should know why.
  if (outcome.sense && outcome.sense->present && outcome.sense->key == sense_key::kDataProtect &&
      ctx.session.LockHeld()) {
    ctx.out.Say(
        "The card is locked for the vendor interface (by this session's `lock`): disk requests are refused until "
        "`unlock`");
    // These two keys are written only on this branch, so their presence alone marks the lock case.
    ctx.doc["locked_for_vendor_interface"] = true;
    ctx.doc["locked_by"] = "this session";
  }
}

void ShowVendor(Context& ctx, std::string_view what, const VendorOutcome& outcome) {
  ctx.out.Say("{}", what);
  ctx.out.SayText(outcome.Describe());
  if (outcome.request.sense) ctx.out.SayText(DescribeSense(*outcome.request.sense));
  ctx.doc["vendor"] = outcome.Json();
}

std::vector<std::uint8_t> ReadFile(Context& ctx, const std::string& path) {
  ctx.session.RefuseImage(path, "input");
  return ReadInput(path);
}

void PrepareOutput(Context& ctx, const std::string& path) {
  // An empty path means no output file was named: there is nothing to refuse or redirect.
  if (path.empty()) return;
  ctx.session.RefuseImage(path, "output");
  // "-" puts the data on stdout, so the text for a person moves to stderr to keep the two apart;
  // under --json stdout already carries the document, so that combination is a usage error.
  if (path == "-") {
    if (ctx.out.Json())
      throw Failure(ExitStatus::kUsage, "--out - and --json both want standard output: name a file for the data");
    ctx.out.SetTextToStderr(true);
  }
}

void WriteFile(Context& ctx, const std::string& path, std::span<const std::uint8_t> data) {
  PrepareOutput(ctx, path);
  WriteOutput(path, data, ctx.out.Out());
}

CapacityOutcome ReadCapacity(Session& session) {
  CapacityOutcome outcome;
  // A ten-byte CDB with every field but the opcode zero (LBA 0, PMI clear), with 8 reply bytes
  // expected.
  outcome.request = session.Scsi({kReadCapacity10, 0, 0, 0, 0, 0, 0, 0, 0, 0}, kReadCapacityLength);
  if (outcome.request.Succeeded()) {
    const auto& data = outcome.request.request->data;
    // Bytes 0 to 3 are the last LBA and 4 to 7 the block length: 0x0001FFFF and 0x200 give 131072
    // blocks of 512 bytes, 64 MiB.
    outcome.capacity = Capacity{BigEndian32(data, 0), BigEndian32(data, 4)};
  }
  return outcome;
}

std::uint8_t PassThroughOpcode(const Context& ctx) {
  switch (ctx.request.route) {
    case Route::kExclusive: return VENDOR_OP_EXCLUSIVE;
    case Route::kShared: return VENDOR_OP_SHARED;
    case Route::kAuto: break;
  }
  // kAuto: the exclusive opcode while this session holds the lock, the shared one otherwise.
  return ctx.session.LockHeld() ? VENDOR_OP_EXCLUSIVE : VENDOR_OP_SHARED;
}

VendorOutcome PassThrough(Context& ctx, std::uint8_t sub_operation, std::uint32_t argument, std::uint32_t area_length,
                          std::vector<std::uint8_t> area) {
  VendorCall call;
  call.opcode = PassThroughOpcode(ctx);
  call.sub_operation = sub_operation;
  call.argument = argument;
  call.area_length = area_length;
  call.area = std::move(area);
  return RunVendor(ctx.session, ctx.request.path, call);
}

std::optional<AdapterContext> DumpAdapterContext(Context& ctx, ExitStatus& status) {
  VendorCall dump;
  dump.opcode = VENDOR_OP_DIAGNOSTIC;
  dump.sub_operation = DIAGNOSTIC_ADAPTER_CONTEXT;
  dump.area_length = kAdapterContextLength;
  const VendorOutcome outcome = RunVendor(ctx.session, ctx.request.path, dump);
  // Decoding is tried only when the request succeeded; a too-short area also yields nothing.
  const auto context = outcome.status == ExitStatus::kSuccess ? DecodeAdapterContext(outcome.Area()) : std::nullopt;
  if (!context) {
    ShowVendor(ctx, "Adapter context dump", outcome);
    // A successful request whose area would not decode still fails, as kOtherError, while a failed
    // request passes on its own status.
    status = outcome.status == ExitStatus::kSuccess ? ExitStatus::kOtherError : outcome.status;
  }
  return context;
}

std::uint32_t MaxDataArea(Path path) {
  // Inside the 64 KiB limit each path reserves room ahead of the data: IOCTL_DATA_OFFSET bytes on
  // the ioctl path, CDB_DATA_OFFSET bytes on any other.
  return kMaxTransfer - (path == Path::kIoctl ? IOCTL_DATA_OFFSET : CDB_DATA_OFFSET);
}

std::string MiB(std::uint64_t bytes) {
  constexpr double kKiB = 1024.0;
  // Below 1 MiB the value is shown in KiB: 1536 bytes gives "1.5 KiB", and 1048576 gives "1.0
  // MiB".
  if (bytes < (1u << 20)) return fmt::format("{:.1f} KiB", static_cast<double>(bytes) / kKiB);
  return fmt::format("{:.1f} MiB", static_cast<double>(bytes) / (kKiB * kKiB));
}

}  // namespace sdctl
