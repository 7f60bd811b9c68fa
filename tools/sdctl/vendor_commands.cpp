// The vendor commands: sdctl as the companion application of the driver's
// control interface, over either path.
#include <CLI/CLI.hpp>
#include <algorithm>
#include <memory>

#include "tools/sdctl/cli.h"
#include "tools/sdctl/commands_common.h"
#include "tools/sdctl/numbers.h"

namespace sdctl {
namespace {

// The SD status fields sdctl shows (bit positions of the 512-bit status,
// bit 511 first on the bus and in byte 0).
constexpr std::size_t kSdStatusProtectedAreaByte = 4;  // SIZE_OF_PROTECTED_AREA, bits 479..448
// DAT_BUS_WIDTH is the top two bits of byte 0, so shifting byte 0 right by 6 leaves only those
// bits; a byte 0 of 0x80 gives 2.
constexpr unsigned kSdStatusBusWidthShift = 6;         // DAT_BUS_WIDTH, bits 511..510
constexpr std::size_t kSdStatusCardTypeByte = 2;       // SD_CARD_TYPE, bits 495..480

// Builds a value from up to four bytes at `at`, lowest byte first, and skips any byte past the
// span's end, which then counts as zero. For example, bytes 00 02 00 00 give 512, and a span
// holding only 00 02 at `at` also gives 512.
std::uint32_t LittleEndian32(std::span<const std::uint8_t> bytes, std::size_t at) {
  std::uint32_t value = 0;
  for (std::size_t i = 0; i < 4 && at + i < bytes.size(); ++i) value |= std::uint32_t{bytes[at + i]} << (8 * i);
  return value;
}

// Builds a value from up to four bytes at `at`, most significant first. When the span ends early,
// fewer shifts happen, so the value is not padded at the low end: bytes 00 01 00 00 give 0x10000,
// but a span holding only 00 01 gives 1.
std::uint32_t BigEndian32(std::span<const std::uint8_t> bytes, std::size_t at) {
  std::uint32_t value = 0;
  for (std::size_t i = 0; i < 4 && at + i < bytes.size(); ++i) value = (value << 8) | bytes[at + i];
  return value;
}

// Rejects an area the path cannot carry in one request with a usage failure before any request is
// built. Every caller runs it before PassThrough or RunVendor.
void CheckArea(Path path, std::uint64_t length) {
  if (length > MaxDataArea(path))
    throw Failure(ExitStatus::kUsage,
                  fmt::format("{} bytes do not fit one request on the {} path (at most {} bytes of data)", length,
                              PathName(path), MaxDataArea(path)));
}

// Shows the data a read sub-operation returned, or writes it to a file.
void ShowData(Context& ctx, std::span<const std::uint8_t> data, const std::string& out_file) {
  // An empty name means no file was given, so the data goes to the text output as a hex dump
  // instead. The message treats "-" as standard output.
  if (!out_file.empty()) {
    WriteFile(ctx, out_file, data);
    ctx.out.Say("Wrote {} bytes to {}", data.size(), out_file == "-" ? "standard output" : out_file);
    ctx.doc["out"] = out_file;
  } else {
    // The hex dump is shown as text, and the same bytes go into the JSON document.
    ctx.out.SayText(HexDump(data));
    PutData(ctx.doc, data);
  }
}

// The exit status is the judged outcome of the handshake, and "accepted" mirrors it, so the text,
// the JSON and the exit status always agree.
ExitStatus Handshake(Context& ctx) {
  const VendorOutcome outcome = RunHandshake(ctx.session, ctx.request.path);
  ShowVendor(ctx, "Handshake", outcome);
  ctx.out.Say("{}", outcome.status == ExitStatus::kSuccess ? "The driver answered the handshake"
                                                           : "The driver refused the handshake");
  ctx.doc["accepted"] = outcome.status == ExitStatus::kSuccess;
  return outcome.status;
}

// The session's lock state changes only on success. The document always reports the session's own
// state, so a failed unlock still reports a lock the session holds.
ExitStatus Lock(Context& ctx, bool take) {
  VendorCall call;
  call.opcode = VENDOR_OP_EXCLUSIVE;
  call.sub_operation = take ? SUBOP_TAKE_LOCK : SUBOP_RELEASE_LOCK;
  const VendorOutcome outcome = RunVendor(ctx.session, ctx.request.path, call);
  ShowVendor(
      ctx,
      take ? "Take the exclusive lock (0xD0, sub-operation 0)" : "Release the exclusive lock (0xD0, sub-operation 1)",
      outcome);
  if (outcome.status == ExitStatus::kSuccess) {
    ctx.session.SetLockHeld(take);
    ctx.out.Say("{}", take ? "Lock taken: the disk path is shut out until unlock (the lock lasts only for "
                             "this invocation, or this session)"
                           : "Lock released: the disk path is open again");
  }
  ctx.doc["lock_held"] = ctx.session.LockHeld();
  return outcome.status;
}

// Asks for exactly one card-information record. A returned area too short to decode gives
// kOtherError even though the request itself succeeded.
ExitStatus CardInfo(Context& ctx) {
  const VendorOutcome outcome = PassThrough(ctx, SUBOP_CARD_INFORMATION, 0, CARD_INFORMATION_LENGTH);
  ShowVendor(ctx, "Card information (sub-operation 2)", outcome);
  if (outcome.status != ExitStatus::kSuccess) return outcome.status;
  const auto info = DecodeCardInformation(outcome.Area());
  if (!info) return ExitStatus::kOtherError;
  // The product is widened to 64 bits first, because a 32-bit block count times the block length
  // can exceed 32 bits and would wrap.
  const std::uint64_t bytes = std::uint64_t{info->block_count} * info->block_length;
  ctx.out.Say(" Blocks: {} of {} bytes (READ_BL_LEN {})", info->block_count, info->block_length, info->read_bl_len);
  ctx.out.Say(" Capacity: {} bytes, {}", bytes, MiB(bytes));
  ctx.out.Say(" Geometry: {} cylinders, {} heads, {} sectors per track", info->cylinders, info->heads,
              info->sectors_per_track);
  ctx.out.Say(" Erase sector: {} blocks", info->erase_sector_size);
  ctx.out.Say(" C_SIZE {}, C_SIZE_MULT {}", info->c_size, info->c_size_mult);
  ctx.doc["card_information"] = {
      {"block_count", info->block_count},
      {"block_length", info->block_length},
      {"read_bl_len", info->read_bl_len},
      {"capacity", bytes},
      {"cylinders", info->cylinders},
      {"heads", info->heads},
      {"sectors_per_track", info->sectors_per_track},
      {"erase_sector_size", info->erase_sector_size},
      {"c_size", info->c_size},
      {"c_size_mult", info->c_size_mult},
  };
  return ExitStatus::kSuccess;
}

// Sizes the data area so the whole request is SD_STATUS_REQUEST_MINIMUM bytes whatever the path's
// area offset. It then reads the protected-area size from the reply and makes a second, diagnostic
// request for the raw status.
ExitStatus SdStatus(Context& ctx) {
  // The result lands at offset 60 of the caller's buffer on both paths.
  const std::uint32_t area_offset = ctx.request.path == Path::kIoctl ? IOCTL_DATA_OFFSET : CDB_DATA_OFFSET;
  // The area is the minimum request length less the path's header and command-block bytes, so both
  // paths send a buffer of the same total size.
  const std::uint32_t area = SD_STATUS_REQUEST_MINIMUM - area_offset;
  const VendorOutcome outcome = PassThrough(ctx, SUBOP_SD_STATUS, 0, area);
  ShowVendor(ctx, "SD status (sub-operation 3)", outcome);
  if (outcome.status != ExitStatus::kSuccess) return outcome.status;
  // The offset counts from the start of the whole buffer, not from the data area, so it reads
  // outcome.buffer rather than Area().
  const std::uint32_t size = LittleEndian32(outcome.buffer, PROTECTED_AREA_SIZE_OFFSET);
  ctx.out.Say(" Protected area: {} bytes", size);
  ctx.doc["protected_area_size"] = size;
  // The 64 raw bytes stay in the driver; the context dump shows them.
  VendorCall dump;
  dump.opcode = VENDOR_OP_DIAGNOSTIC;
  dump.sub_operation = DIAGNOSTIC_ADAPTER_CONTEXT;
  dump.area_length = kAdapterContextLength;
  const VendorOutcome context = RunVendor(ctx.session, ctx.request.path, dump);
  if (const auto c = context.status == ExitStatus::kSuccess ? DecodeAdapterContext(context.Area()) : std::nullopt) {
    // SIZE_OF_PROTECTED_AREA is stored most significant byte first in bytes 4 to 7, unlike the
    // driver's little-endian size above.
    const std::uint32_t units = BigEndian32(c->sd_status, kSdStatusProtectedAreaByte);
    const unsigned width = c->sd_status[0] >> kSdStatusBusWidthShift;
    // SD_CARD_TYPE spans bytes 2 and 3, byte 2 high. Bytes 00 01 give 0x0001.
    const unsigned type =
        (unsigned{c->sd_status[kSdStatusCardTypeByte]} << 8) | c->sd_status[kSdStatusCardTypeByte + 1];
    // A width of 2 means a 4-bit bus and 0 means a 1-bit bus. The other two codes are shown as
    // reserved.
    ctx.out.Say(" SD status (from the adapter context): bus width {}, card type 0x{:04X}, SIZE_OF_PROTECTED_AREA {}",
                width == 2 ? "4 bits" : (width == 0 ? "1 bit" : "reserved"), type, units);
    ctx.out.SayText(HexDump(c->sd_status));
    ctx.doc["sd_status"] = HexString(c->sd_status);
    ctx.doc["size_of_protected_area"] = units;
  }
  return ExitStatus::kSuccess;
}

// A hold carries no data, so the area length is zero.
ExitStatus Hold(Context& ctx) {
  const VendorOutcome outcome = PassThrough(ctx, SUBOP_HOLD_UNIT, 0, 0);
  ShowVendor(ctx, "Hold the unit (sub-operation 4)", outcome);
  if (outcome.status == ExitStatus::kSuccess)
    ctx.out.Say(
        "Held: TEST UNIT READY reports a unit attention until REQUEST SENSE, READ CAPACITY or the lock "
        "(the hold lasts only for this invocation, or this session)");
  return outcome.status;
}

// A pass-through block transfer the card refused, judged as the disk path
// judges the same request: the driver's status block names the card's
// failure (a zero-length area, an address past the end both come back as a
// hardware error), so sdctl says what the disk would have said, with its
// exit status. Anything else keeps the status block's own.
ExitStatus JudgeBlockTransfer(Context& ctx, const VendorOutcome& outcome, std::uint32_t lba, std::uint32_t length) {
  // The card's refusal is reinterpreted only when the request itself went through but the status
  // block or ReturnCode failed it. A transport failure, or a success, comes back unchanged.
  if (outcome.status == ExitStatus::kSuccess || !outcome.request.Succeeded()) return outcome.status;
  const auto explain = [&](ExitStatus status, const std::string& words) {
    ctx.out.Say("As a disk request: Illegal Request: {}", words);
    ctx.doc["as_disk_request"] = {{"sense_key_name", "Illegal Request"}, {"additional_sense", words}};
    return status;
  };
  // A zero-length area is judged before anything else, without asking the card for its capacity.
  if (length == 0)
    return explain(ExitStatus::kIllegalRequest, "Invalid field in cdb (a data area of 0 bytes moves no block)");
  // A second pass-through learns the card's capacity. If that request or its decoding fails, the
  // original status stands.
  const VendorOutcome info_outcome = PassThrough(ctx, SUBOP_CARD_INFORMATION, 0, CARD_INFORMATION_LENGTH);
  const auto info =
      info_outcome.status == ExitStatus::kSuccess ? DecodeCardInformation(info_outcome.Area()) : std::nullopt;
  if (!info) return outcome.status;
  const std::uint64_t capacity = std::uint64_t{info->block_count} * info->block_length;
  // The lba is widened so a large block number cannot wrap. On a card of 2048 sectors, lba 2047
  // with a two-sector length ends one sector past capacity, and the message names 2047 as the last
  // block.
  if (std::uint64_t{lba} * kSectorLength + length > capacity)
    return explain(
        ExitStatus::kLbaOutOfRange,
        fmt::format("Logical block address out of range (the card's last block is {})", capacity / kSectorLength - 1));
  return outcome.status;
}

struct PassReadOptions {
  std::string lba_text;
  std::string length_text;
  std::string out_file;
};

// Checks the area and prepares the output before sending the request. The lba and length go into
// the document even when the request fails, and a failure is judged as the disk path would judge
// it.
ExitStatus PassRead(Context& ctx, const PassReadOptions& options) {
  struct {
    std::uint32_t lba;
    std::uint32_t length;
    std::string out_file;
  } o{static_cast<std::uint32_t>(ParseNumber(options.lba_text, "LBA", UINT32_MAX, false)),
      static_cast<std::uint32_t>(ParseNumber(options.length_text, "LENGTH", UINT32_MAX)), options.out_file};
  CheckArea(ctx.request.path, o.length);
  PrepareOutput(ctx, o.out_file);
  const VendorOutcome outcome = PassThrough(ctx, SUBOP_READ_BLOCKS, o.lba, o.length);
  ShowVendor(ctx, fmt::format("Pass-through read of {} bytes from block {} (sub-operation 18)", o.length, o.lba),
             outcome);
  ctx.doc["lba"] = o.lba;
  ctx.doc["length"] = o.length;
  if (outcome.status != ExitStatus::kSuccess) return JudgeBlockTransfer(ctx, outcome, o.lba, o.length);
  ShowData(ctx, outcome.Area(), o.out_file);
  return ExitStatus::kSuccess;
}

struct PassWriteOptions {
  std::string lba_text;
  std::string in_file;
};

// Write refusal is checked before the input file is read. The file is read before CheckArea
// because the area length is the file's size.
ExitStatus PassWrite(Context& ctx, const PassWriteOptions& options) {
  const struct {
    std::uint32_t lba;
    std::string in_file;
  } o{static_cast<std::uint32_t>(ParseNumber(options.lba_text, "LBA", UINT32_MAX, false)), options.in_file};
  ctx.session.RefuseWrite("pass-write");
  std::vector<std::uint8_t> data = ReadFile(ctx, o.in_file);
  CheckArea(ctx.request.path, data.size());
  const auto length = static_cast<std::uint32_t>(data.size());
  // The file's bytes are moved into the request as the data area, so `data` is not used again.
  const VendorOutcome outcome = PassThrough(ctx, SUBOP_WRITE_BLOCKS, o.lba, length, std::move(data));
  ShowVendor(ctx, fmt::format("Pass-through write of {} bytes to block {} (sub-operation 25)", length, o.lba), outcome);
  ctx.doc["lba"] = o.lba;
  ctx.doc["length"] = length;
  // Returns success as is, or the disk-style judgement of a refused transfer.
  return JudgeBlockTransfer(ctx, outcome, o.lba, length);
}

// The protected-area commands as a transport.
enum class Direction { kRead, kWrite, kNone };
// One table row per carried card command. default_length is the area used without --length. For
// the write rows with 0, the area length comes from the input file instead.
struct ProtectedCommand {
  std::uint8_t sub_operation;
  const char* name;
  Direction direction;
  std::uint32_t default_length;
};
// Looked up either by name or by decimal sub-operation number.
constexpr ProtectedCommand kProtected[] = {
    {SUBOP_PROTECTED_READ_MULTIPLE, "acmd18", Direction::kRead, 512},
    {SUBOP_PROTECTED_WRITE_MULTIPLE, "acmd25", Direction::kWrite, 0},
    {SUBOP_PROTECTED_43, "acmd43", Direction::kRead, 512},
    {SUBOP_PROTECTED_44, "acmd44", Direction::kRead, PROTECTED_SHORT_TRANSFER_LENGTH},
    {SUBOP_PROTECTED_45, "acmd45", Direction::kWrite, PROTECTED_SHORT_TRANSFER_LENGTH},
    {SUBOP_PROTECTED_46, "acmd46", Direction::kRead, PROTECTED_SHORT_TRANSFER_LENGTH},
    {SUBOP_PROTECTED_47, "acmd47", Direction::kWrite, PROTECTED_SHORT_TRANSFER_LENGTH},
    {SUBOP_PROTECTED_48, "acmd48", Direction::kRead, PROTECTED_SHORT_TRANSFER_LENGTH},
    {SUBOP_PROTECTED_49, "acmd49", Direction::kNone, 0},
};

// Matches names without regard to case, so "ACMD43" finds acmd43. Numbers are compared as
// std::to_string text, so only plain decimal matches: "082" or "0x52" fall through to the usage
// failure.
const ProtectedCommand& FindProtected(const std::string& text) {
  std::string lower = text;
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  for (const ProtectedCommand& c : kProtected)
    if (lower == c.name || lower == std::to_string(c.sub_operation)) return c;
  throw Failure(ExitStatus::kUsage,
                fmt::format("protected {}: one of 82, 89, 107 to 113 (or acmd18, acmd25, acmd43 to acmd49)", text));
}

struct ProtectedOptions {
  std::string sub_operation;
  std::string argument_text;
  std::string in_file;
  std::string out_file;
  std::string length_text;
};

// A missing --arg sends argument 0. The order is lookup, write refusal for write commands, output
// preparation, then rejection of --in or --out that the command's direction cannot use.
ExitStatus Protected(Context& ctx, const ProtectedOptions& options) {
  struct {
    std::string sub_operation;
    std::uint32_t argument;
    std::string in_file;
    std::string out_file;
    std::optional<std::uint32_t> length;
  } o{options.sub_operation,
      options.argument_text.empty()
          ? 0u
          : static_cast<std::uint32_t>(ParseNumber(options.argument_text, "--arg", UINT32_MAX, false)),
      options.in_file, options.out_file, std::nullopt};
  if (!options.length_text.empty())
    o.length = static_cast<std::uint32_t>(ParseNumber(options.length_text, "--length", UINT32_MAX));
  const ProtectedCommand& command = FindProtected(o.sub_operation);
  if (command.direction == Direction::kWrite) ctx.session.RefuseWrite(fmt::format("protected {}", command.name));
  PrepareOutput(ctx, o.out_file);
  if (command.direction != Direction::kWrite && !o.in_file.empty())
    throw Failure(ExitStatus::kUsage, fmt::format("protected {}: sends no data (--in)", command.name));
  if (command.direction != Direction::kRead && !o.out_file.empty())
    throw Failure(ExitStatus::kUsage, fmt::format("protected {}: returns no data (--out)", command.name));
  std::vector<std::uint8_t> data;
  std::uint32_t length = command.default_length;
  if (command.direction == Direction::kWrite) {
    if (o.in_file.empty())
      throw Failure(ExitStatus::kUsage,
                    fmt::format("protected {}: the data to send comes from --in FILE", command.name));
    data = ReadFile(ctx, o.in_file);
    // Capping the file size at one past the path's maximum keeps an oversize file oversize after
    // the cast to 32 bits, so CheckArea below still rejects it instead of seeing a wrapped small
    // length.
    length = static_cast<std::uint32_t>(std::min<std::size_t>(data.size(), MaxDataArea(ctx.request.path) + 1u));
  }
  // --length overrides every default, including the file's size for writes.
  if (o.length) length = *o.length;
  CheckArea(ctx.request.path, length);
  // Resizing truncates file data longer than the area or pads shorter data with zeros. For reads
  // `data` starts empty, so this gives a zero-filled area of the requested length.
  data.resize(length);
  const VendorOutcome outcome = PassThrough(ctx, command.sub_operation, o.argument, length, std::move(data));
  ShowVendor(ctx,
             fmt::format("Protected-area command {} (sub-operation {}), argument 0x{:08X}, {} bytes of data area",
                         command.name, command.sub_operation, o.argument, length),
             outcome);
  ctx.doc["sub_operation"] = command.sub_operation;
  ctx.doc["card_command"] = command.name;
  ctx.doc["argument"] = o.argument;
  ctx.doc["length"] = length;
  if (outcome.status != ExitStatus::kSuccess) return outcome.status;
  if (command.direction == Direction::kRead) {
    // The 8-byte commands move 8 bytes whatever the area's length.
    const std::size_t moved =
        command.default_length == PROTECTED_SHORT_TRANSFER_LENGTH ? PROTECTED_SHORT_TRANSFER_LENGTH : length;
    ShowData(ctx, outcome.Area().first(std::min<std::size_t>(moved, outcome.Area().size())), o.out_file);
  }
  return ExitStatus::kSuccess;
}

// 0xD1 is not a pass-through opcode, so its reply starts at the path's output offset. An
// undecodable reply gives kOtherError.
ExitStatus DeviceInfo(Context& ctx) {
  VendorCall call;
  call.opcode = VENDOR_OP_INFORMATION;
  call.area_length = DEVICE_INFORMATION_LENGTH;
  const VendorOutcome outcome = RunVendor(ctx.session, ctx.request.path, call);
  ShowVendor(ctx, "Device information (0xD1)", outcome);
  if (outcome.status != ExitStatus::kSuccess) return outcome.status;
  const auto info = DecodeDeviceInformation(outcome.Area());
  if (!info) return ExitStatus::kOtherError;
  ctx.out.Say(" Flags: 0x{:08X}: {}", info->flags, info->Words());
  // A capacity of 0 prints no MiB figure.
  ctx.out.Say(" Capacity: {} bytes{}", info->capacity, info->capacity ? fmt::format(", {}", MiB(info->capacity)) : "");
  ctx.doc["device_information"] = {
      {"flags", info->flags},
      {"active", info->Active()},
      {"present", info->Present()},
      {"card_type", info->CardType()},
      {"write_protected", info->WriteProtected()},
      {"capacity", info->capacity},
      {"reserved", info->reserved},
  };
  return ExitStatus::kSuccess;
}

// The registers of the window, as the controller names them.
struct RegisterName {
  std::uint32_t offset;
  std::uint32_t width;
  const char* name;
};
constexpr RegisterName kRegisters[] = {
    {sim::hc::kCommand, 2, "REG_COMMAND"},
    {sim::hc::kArgument, 4, "REG_ARGUMENT"},
    {sim::hc::kStopControl, 2, "REG_STOP_CONTROL"},
    {sim::hc::kBlockCount, 2, "REG_BLOCK_COUNT"},
    {sim::hc::kResponse, sim::hc::kResponseLength, "REG_RESPONSE"},
    {sim::hc::kCardStatus, 2, "REG_CARD_STATUS"},
    {sim::hc::kBufferStatus, 2, "REG_BUFFER_STATUS"},
    {sim::hc::kCardIntMask, 2, "REG_CARD_INT_MASK"},
    {sim::hc::kBufferIntMask, 2, "REG_BUFFER_INT_MASK"},
    {sim::hc::kClockControl, 2, "REG_CLOCK_CONTROL"},
    {sim::hc::kBlockLength, 2, "REG_BLOCK_LENGTH"},
    {sim::hc::kCardOption, 2, "REG_CARD_OPTION"},
    {sim::hc::kDataPort, 4, "REG_DATA_PORT"},
    {sim::hc::kSoftReset, 2, "REG_SOFT_RESET"},
    {sim::hc::kCardEnable, 2, "REG_CARD_ENABLE"},
    {sim::hc::kActivity, 2, "REG_ACTIVITY"},
};
// The register range the driver uses.
constexpr std::uint32_t kRegisterRange = sim::hc::kActivity + 2;

struct DumpOptions {
  std::string what;
  std::string length_text;
};

// Checks WHAT before anything else, then picks the sub-operation and that source's default length.
// --length replaces the default and is checked against the path's limit.
ExitStatus Dump(Context& ctx, const DumpOptions& options) {
  if (options.what != "pci" && options.what != "regs" && options.what != "context")
    throw Failure(ExitStatus::kUsage,
                  fmt::format("dump '{}': say pci (configuration space), regs (register window) or context "
                              "(adapter context)",
                              options.what));
  struct {
    std::string what;
    std::optional<std::uint32_t> length;
  } o{options.what, std::nullopt};
  if (!options.length_text.empty())
    o.length = static_cast<std::uint32_t>(ParseNumber(options.length_text, "--length", UINT32_MAX));
  VendorCall call;
  call.opcode = VENDOR_OP_DIAGNOSTIC;
  std::uint32_t length = 0;
  if (o.what == "pci") {
    call.sub_operation = DIAGNOSTIC_PCI_CONFIGURATION;
    length = sim::hc::kConfigSpaceLength;
  } else if (o.what == "regs") {
    call.sub_operation = DIAGNOSTIC_REGISTER_WINDOW;
    length = kRegisterRange;
  } else {
    call.sub_operation = DIAGNOSTIC_ADAPTER_CONTEXT;
    length = kAdapterContextLength;
  }
  if (o.length) length = *o.length;
  CheckArea(ctx.request.path, length);
  call.area_length = length;
  const VendorOutcome outcome = RunVendor(ctx.session, ctx.request.path, call);
  ShowVendor(ctx,
             fmt::format("Diagnostic dump {} (0xD2, sub-operation {}), {} bytes", o.what, call.sub_operation, length),
             outcome);
  ctx.doc["dump"] = o.what;
  ctx.doc["length"] = length;
  if (outcome.status != ExitStatus::kSuccess) return outcome.status;
  const std::span<const std::uint8_t> bytes = outcome.Area();
  ctx.out.SayText(HexDump(bytes));
  PutData(ctx.doc, bytes);
  if (o.what == "regs") {
    nlohmann::json registers = nlohmann::json::array();
    for (const RegisterName& reg : kRegisters) {
      // A register lying partly or wholly past the returned bytes is skipped, so a short --length
      // lists only the leading registers.
      if (reg.offset + reg.width > bytes.size()) continue;
      const auto field = bytes.subspan(reg.offset, reg.width);
      if (reg.width <= 4) {
        // The bytes are read lowest first: a 2-byte field 34 12 gives 0x1234, printed with 4 hex
        // digits.
        const std::uint32_t value = LittleEndian32(field, 0) & (reg.width == 4 ? 0xFFFFFFFFu : 0xFFFFu);
        ctx.out.Say(" 0x{:03X} {:<20} {}", reg.offset, reg.name, Hex(value, static_cast<int>(reg.width * 2)));
        registers.push_back({{"name", reg.name}, {"offset", reg.offset}, {"width", reg.width}, {"value", value}});
      } else {
        ctx.out.Say(" 0x{:03X} {:<20} {}", reg.offset, reg.name, HexString(field));
        registers.push_back(
            {{"name", reg.name}, {"offset", reg.offset}, {"width", reg.width}, {"bytes", HexString(field)}});
      }
    }
    ctx.doc["registers"] = registers;
  } else if (o.what == "context") {
    // A context too short to decode still gets its hex dump, but no description.
    if (const auto c = DecodeAdapterContext(bytes)) {
      ctx.out.SayText(DescribeAdapterContext(*c));
      ctx.doc["context"] = AdapterContextJson(*c);
    }
  }
  return ExitStatus::kSuccess;
}

}  // namespace

// Pairs each subcommand with its handler in the table. The option structs are kept in shared_ptrs
// captured by the handlers, so the strings CLI11 fills during parsing outlive this function and
// are read when the handler runs.
void AddVendorCommands(CLI::App& app, CommandTable& table) {
  table.push_back({app.add_subcommand("handshake", "Open handshake of the control interface (0xFF)"), Handshake});
  table.push_back({app.add_subcommand("lock", "Take the exclusive lock (0xD0, sub-operation 0)"),
                   [](Context& ctx) { return Lock(ctx, true); }});
  table.push_back({app.add_subcommand("unlock", "Release the exclusive lock (0xD0, sub-operation 1)"),
                   [](Context& ctx) { return Lock(ctx, false); }});
  table.push_back({app.add_subcommand(
                       "card-info", "Card-information record: blocks, block length, capacity, geometry, erase sector"),
                   CardInfo});
  table.push_back({app.add_subcommand("sd-status", "Read the SD status: the protected-area size"), SdStatus});
  table.push_back({app.add_subcommand("hold", "Hold the unit: TEST UNIT READY reports a unit attention"), Hold});

  auto pass_read = std::make_shared<PassReadOptions>();
  CLI::App* pr = app.add_subcommand("pass-read", "Read LENGTH bytes from block LBA through the pass-through (CMD18)");
  pr->add_option("LBA", pass_read->lba_text, "Block number (the argument)")->required();
  pr->add_option("LENGTH", pass_read->length_text, "Bytes of the data area (K allowed)")->required();
  pr->add_option("--out", pass_read->out_file, "Write the data to FILE instead of a hex dump (- for stdout)")
      ->type_name("FILE");
  table.push_back({pr, [pass_read](Context& ctx) { return PassRead(ctx, *pass_read); }});

  auto pass_write = std::make_shared<PassWriteOptions>();
  CLI::App* pw =
      app.add_subcommand("pass-write", "Write the bytes of FILE to block LBA through the pass-through (CMD25)");
  pw->add_option("LBA", pass_write->lba_text, "Block number (the argument)")->required();
  pw->add_option("FILE", pass_write->in_file, "File whose bytes are written (- for stdin)")->required();
  table.push_back({pw, [pass_write](Context& ctx) { return PassWrite(ctx, *pass_write); }});

  auto prot = std::make_shared<ProtectedOptions>();
  CLI::App* pa = app.add_subcommand(
      "protected",
      "Carry a protected-area command: SUBOP 82 (ACMD18), 89 (ACMD25), 107..112 (ACMD43..48), 113 (ACMD49)");
  pa->add_option("SUBOP", prot->sub_operation, "Sub-operation number, or acmd18, acmd25, acmd43..acmd49")->required();
  pa->add_option("--arg", prot->argument_text, "Argument (used by 107 and 108)")->type_name("N");
  CLI::Option* in = pa->add_option("--in", prot->in_file, "Data to send (89, 109, 111)")->type_name("FILE");
  CLI::Option* out = pa->add_option("--out", prot->out_file, "Write the data read to this file")->type_name("FILE");
  // --in and --out cannot be given together; CLI11 refuses the pair while parsing, before
  // Protected runs.
  in->excludes(out);
  pa->add_option("--length", prot->length_text,
                 "Bytes of the data area (default 512 for 82 and 107, 8 for 108..112, the file's size for 89)")
      ->type_name("N");
  table.push_back({pa, [prot](Context& ctx) { return Protected(ctx, *prot); }});

  table.push_back({app.add_subcommand("device-info", "Device-information block (0xD1), flags named"), DeviceInfo});

  auto dump = std::make_shared<DumpOptions>();
  CLI::App* dp = app.add_subcommand("dump", "Diagnostic dump (0xD2): pci, regs or context, as a hex dump");
  dp->add_option("WHAT", dump->what, "pci (configuration space), regs (register window) or context (adapter context)")
      ->required();
  dp->add_option("--length", dump->length_text, "Bytes to ask for (default: the whole source)")->type_name("N");
  table.push_back({dp, [dump](Context& ctx) { return Dump(ctx, *dump); }});
}

}  // namespace sdctl
