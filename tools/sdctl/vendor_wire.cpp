/*
 * Builds the driver's vendor requests and interprets what comes back, on two paths. On the IOCTL
 * path a control header and the command block sit in the data buffer. On the CDB path the command
 * block travels as a 16-byte CDB. RunVendor sizes the buffer as the path's area offset plus the
 * caller's area, copies the area in and executes it through the session. ReadBack then copies the
 * buffer out and pulls the ReturnCode and any pass-through status block, and Judge turns those
 * into one exit status. The rest decodes the driver's records and formats the adapter context as
 * text and JSON.
 */
#include "tools/sdctl/vendor_wire.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstddef>
#include <cstring>

#include "driver/disk/scsi.h"
#include "driver/sdhost/card.h"
#include "tools/sdctl/output.h"

namespace sdctl {
namespace {

// The header's HeaderLength and Length fields, which the driver does not
// examine but an application fills in.
constexpr std::size_t kHeaderLengthOffset = offsetof(SRB_IO_CONTROL, HeaderLength);
// Timeout is written as 10 seconds into each header.
constexpr std::size_t kHeaderTimeoutOffset = offsetof(SRB_IO_CONTROL, Timeout);
constexpr std::size_t kHeaderLengthFieldOffset = offsetof(SRB_IO_CONTROL, Length);
constexpr std::uint32_t kHeaderTimeoutSeconds = 10;
// A vendor CDB is a 16-byte CDB.
constexpr std::uint8_t kVendorCdbLength = 16;
// Bytes of the always-1 bit the driver's images leave out with the CRC.
constexpr std::uint8_t kRegisterEndBit = 0x01;
// Register images hold 15 bytes in reverse order, without the final CRC-and-end-bit byte.
constexpr std::size_t kImageBytes = 15;

// Copies the value's bytes in host order. It does nothing when the value would not fit, so a short
// buffer is left unchanged rather than overrun.
template <typename T>
void Put(std::vector<std::uint8_t>& buffer, std::size_t offset, T value) {
  static_assert(std::is_trivially_copyable_v<T>);
  if (offset + sizeof(T) <= buffer.size()) std::memcpy(buffer.data() + offset, &value, sizeof(T));
}

// Returns a zero value when the field would run past the span's end.
template <typename T>
T Get(std::span<const std::uint8_t> bytes, std::size_t offset) {
  T value{};
  if (offset + sizeof(T) <= bytes.size()) std::memcpy(&value, bytes.data() + offset, sizeof(T));
  return value;
}

// Only the two pass-through opcodes put their data after a status block and return one.
bool IsPassThrough(std::uint8_t opcode) { return opcode == VENDOR_OP_EXCLUSIVE || opcode == VENDOR_OP_SHARED; }

// The control header at the start of an IOCTL buffer or a CDB handshake's buffer.
void PutHeader(std::vector<std::uint8_t>& buffer, std::uint32_t control_code) {
  Put<ULONG>(buffer, kHeaderLengthOffset, IOCTL_HEADER_LENGTH);
  std::copy_n(IOCTL_SIGNATURE, IOCTL_SIGNATURE_LENGTH, buffer.begin() + IOCTL_SIGNATURE_OFFSET);
  Put<ULONG>(buffer, kHeaderTimeoutOffset, kHeaderTimeoutSeconds);
  Put<ULONG>(buffer, IOCTL_CONTROL_CODE_OFFSET, control_code);
  Put<ULONG>(buffer, IOCTL_RETURN_CODE_OFFSET, RETURN_CODE_ACCEPTED);
  Put<ULONG>(buffer, kHeaderLengthFieldOffset, static_cast<ULONG>(buffer.size() - IOCTL_HEADER_LENGTH));
}

// The argument is stored lowest byte first: 0x00000800 becomes 00 08 00 00. The vendor signature
// is copied only when the call asks for it, and the handshake turns it off.
std::array<std::uint8_t, VENDOR_COMMAND_BLOCK_LENGTH> CommandBlock(const VendorCall& call) {
  VENDOR_COMMAND_BLOCK block{};
  block.OpCode = call.opcode;
  block.SubOperation = call.sub_operation;
  for (std::size_t i = 0; i < sizeof block.Argument; ++i)
    block.Argument[i] = static_cast<UCHAR>(call.argument >> (8 * i));
  if (call.vendor_signature) std::copy_n(VENDOR_SIGNATURE, VENDOR_SIGNATURE_LENGTH, block.VendorSignature);
  std::array<std::uint8_t, VENDOR_COMMAND_BLOCK_LENGTH> bytes{};
  std::memcpy(bytes.data(), &block, bytes.size());
  return bytes;
}

// IOCTL requests are addressed to the disk's target and LUN.
sim::RequestPtr IoctlRequest(std::uint32_t length) {
  sim::RequestPtr request = sim::MakeRequest(SRB_FUNCTION_IO_CONTROL, length);
  request->srb.TargetId = DISK_TARGET_ID;
  request->srb.Lun = DISK_LUN;
  return request;
}

// When there is an area, it is flagged both in and out because the one buffer carries data to the
// driver and results back. A zero length is flagged as no transfer.
sim::RequestPtr CdbRequest(const std::array<std::uint8_t, VENDOR_COMMAND_BLOCK_LENGTH>& cdb, std::uint32_t length) {
  sim::RequestPtr request = sim::MakeScsiRequest({}, length);
  request->srb.CdbLength = kVendorCdbLength;
  std::copy(cdb.begin(), cdb.end(), request->srb.Cdb);
  request->srb.SrbFlags = length == 0 ? SRB_FLAGS_NO_DATA_TRANSFER : (SRB_FLAGS_DATA_IN | SRB_FLAGS_DATA_OUT);
  return request;
}

// Judges a finished vendor request: the request itself first, then the
// ReturnCode, then the status block.
ExitStatus Judge(const VendorOutcome& outcome) {
  if (!outcome.request.Succeeded()) return outcome.request.status;
  if (outcome.return_code && *outcome.return_code != RETURN_CODE_ACCEPTED) return ExitStatus::kIllegalRequest;
  if (outcome.status_block && !outcome.status_block->Ok())
    return outcome.status_block->sense_key == 0
               ? ExitStatus::kOtherSenseKey
               : ExitStatusForSense(static_cast<std::uint8_t>(outcome.status_block->sense_key),
                                    static_cast<std::uint8_t>(outcome.status_block->asc), 0);
  return ExitStatus::kSuccess;
}

// The ReturnCode is taken only on the IOCTL path. The status block is taken only for pass-through
// opcodes whose buffer holds the whole block. Anything missing stays unset, and Judge and Describe
// skip it.
void ReadBack(VendorOutcome& outcome) {
  outcome.buffer = outcome.request.request->data;
  const std::span<const std::uint8_t> bytes(outcome.buffer);
  if (outcome.path == Path::kIoctl && bytes.size() >= IOCTL_RETURN_CODE_OFFSET + IOCTL_RETURN_CODE_LENGTH)
    outcome.return_code = Get<ULONG>(bytes, IOCTL_RETURN_CODE_OFFSET);
  if (IsPassThrough(outcome.opcode)) {
    const std::size_t at = outcome.path == Path::kIoctl ? IOCTL_STATUS_OFFSET : CDB_STATUS_OFFSET;
    if (at + PASS_THROUGH_STATUS_LENGTH <= bytes.size()) {
      StatusBlock block;
      block.sense_key = Get<USHORT>(bytes, at + offsetof(PASS_THROUGH_STATUS, SenseKey));
      block.asc = Get<USHORT>(bytes, at + offsetof(PASS_THROUGH_STATUS, AdditionalSenseCode));
      block.raw.assign(bytes.begin() + static_cast<std::ptrdiff_t>(at),
                       bytes.begin() + static_cast<std::ptrdiff_t>(at + PASS_THROUGH_STATUS_LENGTH));
      outcome.status_block = block;
    }
  }
}

}  // namespace

std::string StatusBlock::Words() const {
  if (Ok()) return "Good";
  return fmt::format("{}: {}", SenseKeyName(static_cast<std::uint8_t>(sense_key)),
                     AdditionalSenseText(static_cast<std::uint8_t>(asc), 0));
}

// Returns an empty span when the offset is at or past the end. The handshake sets the offset to
// the buffer's size for exactly this result.
std::span<const std::uint8_t> VendorOutcome::Area() const {
  if (area_offset >= buffer.size()) return {};
  return std::span<const std::uint8_t>(buffer).subspan(area_offset);
}

std::string OpcodeName(std::uint8_t opcode) {
  switch (opcode) {
    case VENDOR_OP_EXCLUSIVE: return "0xD0 (exclusive pass-through)";
    case VENDOR_OP_INFORMATION: return "0xD1 (device information)";
    case VENDOR_OP_DIAGNOSTIC: return "0xD2 (diagnostics)";
    case VENDOR_OP_SHARED: return "0xD3 (shared pass-through)";
    case VENDOR_OP_HANDSHAKE: return "0xFF (handshake)";
    default: return fmt::format("0x{:02X}", opcode);
  }
}

// The ReturnCode and status-block lines appear only when ReadBack or RunHandshake found those
// fields.
std::string VendorOutcome::Describe() const {
  std::string text =
      fmt::format("Path: {}, opcode {}\nRequest: {}\n", PathName(path), OpcodeName(opcode), request.Summary());
  if (return_code)
    text += fmt::format("ReturnCode: 0x{:08X} ({})\n", *return_code,
                        *return_code == RETURN_CODE_ACCEPTED ? "accepted" : "refused");
  if (status_block)
    text += fmt::format("Status block: sense key {}, additional sense code 0x{:02X}: {}\n", status_block->sense_key,
                        status_block->asc, status_block->Words());
  return text;
}

nlohmann::json VendorOutcome::Json() const {
  nlohmann::json j = nlohmann::json::object();
  j["path"] = PathName(path);
  j["opcode"] = opcode;
  j["request"] = request.Json();
  if (return_code) {
    j["return_code"] = *return_code;
    j["accepted"] = *return_code == RETURN_CODE_ACCEPTED;
  }
  if (status_block) {
    j["status_block"] = {{"sense_key", status_block->sense_key},
                         {"sense_key_name", SenseKeyName(static_cast<std::uint8_t>(status_block->sense_key))},
                         {"additional_sense_code", status_block->asc},
                         {"words", status_block->Words()},
                         {"raw", HexString(status_block->raw)}};
  }
  return j;
}

// The area offset depends on the path and on whether the opcode is a pass-through. For example,
// the IOCTL path with a pass-through opcode and a 512-byte area gives a buffer of
// IOCTL_DATA_OFFSET plus 512 bytes.
VendorOutcome RunVendor(Session& session, Path path, const VendorCall& call) {
  VendorOutcome outcome;
  outcome.path = path;
  outcome.opcode = call.opcode;
  const auto block = CommandBlock(call);
  const bool pass_through = IsPassThrough(call.opcode);
  std::uint32_t area_offset = 0;
  sim::RequestPtr request;
  if (path == Path::kIoctl) {
    area_offset = pass_through ? IOCTL_DATA_OFFSET : IOCTL_OUTPUT_OFFSET;
    request = IoctlRequest(area_offset + call.area_length);
    PutHeader(request->data, CONTROL_CODE_COMMAND);
    std::copy(block.begin(), block.end(), request->data.begin() + IOCTL_COMMAND_BLOCK_OFFSET);
  } else {
    area_offset = pass_through ? CDB_DATA_OFFSET : CDB_OUTPUT_OFFSET;
    request = CdbRequest(block, area_offset + call.area_length);
  }
  // At most area_length bytes of the caller's area are copied. A shorter area leaves the rest of
  // the buffer as the request was created.
  std::copy_n(call.area.begin(), std::min<std::size_t>(call.area.size(), call.area_length),
              request->data.begin() + area_offset);
  outcome.area_offset = area_offset;
  outcome.request = session.Execute(request);
  ReadBack(outcome);
  outcome.status = Judge(outcome);
  return outcome;
}

// Builds the handshake without CommandBlock's signature and never reads a status block. The
// ReturnCode is read on either path when the buffer is long enough.
VendorOutcome RunHandshake(Session& session, Path path) {
  VendorOutcome outcome;
  outcome.path = path;
  outcome.opcode = VENDOR_OP_HANDSHAKE;
  sim::RequestPtr request;
  if (path == Path::kIoctl) {
    // The whole command block travels, as on every control request.
    request = IoctlRequest(IOCTL_REQUEST_MINIMUM);
    PutHeader(request->data, CONTROL_CODE_HANDSHAKE);
    VendorCall call;
    call.opcode = VENDOR_OP_HANDSHAKE;
    call.vendor_signature = false;
    const auto block = CommandBlock(call);
    std::copy(block.begin(), block.end(), request->data.begin() + IOCTL_COMMAND_BLOCK_OFFSET);
  } else {
    std::array<std::uint8_t, VENDOR_COMMAND_BLOCK_LENGTH> cdb{};
    cdb[0] = VENDOR_OP_HANDSHAKE;
    std::copy_n(HANDSHAKE_NAME, HANDSHAKE_NAME_LENGTH, cdb.begin() + HANDSHAKE_NAME_OFFSET);
    // On this path the data buffer holds only the control header. The handshake name travels in
    // the CDB.
    request = CdbRequest(cdb, IOCTL_HEADER_LENGTH);
    PutHeader(request->data, CONTROL_CODE_HANDSHAKE);
  }
  outcome.request = session.Execute(request);
  outcome.buffer = request->data;
  if (outcome.buffer.size() >= IOCTL_RETURN_CODE_OFFSET + IOCTL_RETURN_CODE_LENGTH)
    outcome.return_code = Get<ULONG>(outcome.buffer, IOCTL_RETURN_CODE_OFFSET);
  outcome.area_offset = static_cast<std::uint32_t>(outcome.buffer.size());
  outcome.status = Judge(outcome);
  return outcome;
}

// ---------------------------------------------------------------------------
// Records.

std::optional<CardInformation> DecodeCardInformation(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < CARD_INFORMATION_LENGTH) return std::nullopt;
  CardInformation info;
  info.block_count = Get<ULONG>(bytes, offsetof(CARD_INFORMATION, BlockCount));
  info.erase_sector_size = Get<ULONG>(bytes, offsetof(CARD_INFORMATION, EraseSectorSize));
  info.cylinders = Get<USHORT>(bytes, offsetof(CARD_INFORMATION, Cylinders));
  info.heads = Get<USHORT>(bytes, offsetof(CARD_INFORMATION, Heads));
  info.block_length = Get<USHORT>(bytes, offsetof(CARD_INFORMATION, BlockLength));
  info.sectors_per_track = Get<USHORT>(bytes, offsetof(CARD_INFORMATION, SectorsPerTrack));
  info.read_bl_len = Get<UCHAR>(bytes, offsetof(CARD_INFORMATION, ReadBlLen));
  info.c_size = Get<USHORT>(bytes, offsetof(CARD_INFORMATION, CSize));
  info.c_size_mult = Get<UCHAR>(bytes, offsetof(CARD_INFORMATION, CSizeMult));
  return info;
}

std::optional<DeviceInformation> DecodeDeviceInformation(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < DEVICE_INFORMATION_LENGTH) return std::nullopt;
  DeviceInformation info;
  info.flags = Get<ULONG>(bytes, offsetof(DEVICE_INFORMATION, DeviceFlags));
  info.capacity = Get<ULONG>(bytes, offsetof(DEVICE_INFORMATION, Capacity));
  info.reserved = Get<ULONG>(bytes, offsetof(DEVICE_INFORMATION, Reserved));
  return info;
}

std::string DeviceInformation::CardType() const {
  constexpr ULONG kTypeMask = DEVICE_TYPE_MMC;  // the two bits of the card-type field
  // The mask equals DEVICE_TYPE_MMC, so the switch sees only the two type bits. A value that is
  // neither SD, MMC nor 0 is shown in hex.
  switch (flags & kTypeMask) {
    case DEVICE_TYPE_SD: return "SD memory card";
    case DEVICE_TYPE_MMC: return "MultiMediaCard";
    case 0: return "none";
    default: return fmt::format("unknown (0x{:X})", flags & kTypeMask);
  }
}

// The card-type word appears only when a card is present. Zero type bits then read "no card
// identified". Words are joined with commas, as in "present, SD memory card, active".
std::string DeviceInformation::Words() const {
  std::vector<std::string> words;
  words.push_back(Present() ? "present" : "no card");
  if (Present()) words.push_back((flags & DEVICE_TYPE_MMC) != 0 ? CardType() : "no card identified");
  if (Active()) words.push_back("active");
  if (WriteProtected()) words.push_back("write protected");
  std::string text;
  for (const auto& word : words) text += (text.empty() ? "" : ", ") + word;
  return text;
}

std::string CardTypeName(std::uint16_t card_type) {
  switch (card_type) {
    case CARD_TYPE_NONE: return "none";
    case CARD_TYPE_SD: return "SD memory card";
    case CARD_TYPE_MMC: return "MultiMediaCard";
    default: return fmt::format("unknown ({})", card_type);
  }
}

std::string CardStateName(std::uint16_t card_state) {
  switch (card_state) {
    case CARD_STATE_OFF: return "off";
    case CARD_STATE_POWERED: return "powered";
    case CARD_STATE_IDLE: return "idle";
    case CARD_STATE_STANDBY: return "standby";
    case CARD_STATE_TRANSFER: return "transfer";
    default: return fmt::format("unknown ({})", card_state);
  }
}

std::string ResultName(std::int16_t result) {
  switch (result) {
    case RESULT_OK: return "RESULT_OK";
    case RESULT_NOT_READY: return "RESULT_NOT_READY";
    case RESULT_INVALID: return "RESULT_INVALID";
    case RESULT_BAD_LENGTH: return "RESULT_BAD_LENGTH";
    case RESULT_PROTECTED: return "RESULT_PROTECTED";
    case RESULT_TIMEOUT: return "RESULT_TIMEOUT";
    case RESULT_NO_RESPONSE: return "RESULT_NO_RESPONSE";
    case RESULT_CARD_BUSY: return "RESULT_CARD_BUSY";
    case RESULT_GEOMETRY: return "RESULT_GEOMETRY";
    default:
      // A positive value under 128 that matches no named result is shown as controller error bits:
      // 5 reads "controller error bits 0x05". Anything else is printed as a plain number.
      if (result > 0 && result < 128) return fmt::format("controller error bits 0x{:02X}", result);
      return fmt::format("{}", result);
  }
}

nlohmann::json AdapterContextJson(const AdapterContext& c) {
  return {
      {"card_absent", c.card_absent},
      {"unit_attention", c.unit_attention},
      {"access_active", c.access_active},
      {"pass_through_active", c.pass_through_active},
      {"from_io_control", c.from_io_control},
      {"card",
       {{"command_word", c.command_word},
        {"chunk_length", c.chunk_length},
        {"bytes_remaining", c.bytes_remaining},
        {"result", c.result},
        {"result_name", ResultName(c.result)},
        {"card_state", c.card_state},
        {"card_state_name", CardStateName(c.card_state)},
        {"card_type", c.card_type},
        {"card_type_name", CardTypeName(c.card_type)},
        {"block_length", c.block_length},
        {"relative_address", c.relative_address >> 16},
        {"ocr", c.ocr},
        {"card_status_word", c.card_status_word},
        {"csd", HexString(RegisterFromImage(c.csd))},
        {"cid", HexString(RegisterFromImage(c.cid))},
        {"stalled_microseconds", c.stalled_microseconds}}},
      {"slot_number", c.slot_number},
      {"bus_number", c.bus_number},
      {"access_flags", c.access_flags},
      {"exclusive_path", (c.access_flags & ACCESS_FLAG_EXCLUSIVE_PATH) != 0},
      {"lock_held", (c.access_flags & ACCESS_FLAG_LOCK_HELD) != 0},
      {"sd_status", HexString(c.sd_status)},
      {"activity_count", c.activity_count},
  };
}

std::string DescribeAdapterContext(const AdapterContext& c) {
  std::string t;
  t += fmt::format("CardAbsent {}, UnitAttention {}, AccessActive {}, PassThroughActive {}, FromIoControl {}\n",
                   int{c.card_absent}, int{c.unit_attention}, int{c.access_active}, int{c.pass_through_active},
                   int{c.from_io_control});
  t += fmt::format("Card: type {} ({}), state {} ({}), relative address 0x{:04X}, block length {}\n", c.card_type,
                   CardTypeName(c.card_type), c.card_state, CardStateName(c.card_state), c.relative_address >> 16,
                   c.block_length);
  t += fmt::format("      command word 0x{:04X}, chunk {}, bytes remaining {}, result {} ({})\n", c.command_word,
                   c.chunk_length, c.bytes_remaining, c.result, ResultName(c.result));
  t += fmt::format("      OCR 0x{:08X}, card status 0x{:08X}, stalled {} us\n", c.ocr, c.card_status_word,
                   c.stalled_microseconds);
  t += fmt::format("      CSD {}\n      CID {}\n", HexString(RegisterFromImage(c.csd)),
                   HexString(RegisterFromImage(c.cid)));
  t += fmt::format("PCI bus {}, slot {}; access flags 0x{:02X}{}{}; activity count {}\n", c.bus_number, c.slot_number,
                   c.access_flags, (c.access_flags & ACCESS_FLAG_LOCK_HELD) ? " (lock held)" : "",
                   (c.access_flags & ACCESS_FLAG_EXCLUSIVE_PATH) ? " (exclusive path)" : "", c.activity_count);
  t += fmt::format("SD status {}\n", HexString(c.sd_status));
  return t;
}

// Reverses the 15 image bytes, so image[14] becomes reg[0]. The last byte is set to 0x01, the end
// bit with a zero CRC, and image[15] is not read.
std::array<std::uint8_t, 16> RegisterFromImage(const std::array<std::uint8_t, 16>& image) {
  std::array<std::uint8_t, 16> reg{};
  for (std::size_t i = 0; i < kImageBytes; ++i) reg[i] = image[kImageBytes - 1 - i];
  reg[kImageBytes] = kRegisterEndBit;
  return reg;
}

}  // namespace sdctl
