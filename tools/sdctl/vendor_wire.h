// The vendor control interface as an application sees it: requests built on
// either path (an SRB_IO_CONTROL packet or a vendor CDB), the status block
// and ReturnCode read back, and the records the driver returns (card
// information, device information, the adapter-context dump) decoded.
#ifndef TOOLS_SDCTL_VENDOR_WIRE_H
#define TOOLS_SDCTL_VENDOR_WIRE_H

#include <array>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "driver/control/vendor_wire.h"
#include "tools/sdctl/context_dump.h"
#include "tools/sdctl/session.h"

namespace sdctl {

struct VendorCall {
  std::uint8_t opcode = 0;
  std::uint8_t sub_operation = 0;
  std::uint32_t argument = 0;
  std::uint32_t area_length = 0;   // bytes of the data area (0xD0/0xD3) or output area (0xD1/0xD2)
  std::vector<std::uint8_t> area;  // what the area holds before the request
  bool vendor_signature = true;    // "KES_SD" in bytes 9..14 of the command block
};

// The status block of a pass-through request.
struct StatusBlock {
  std::uint16_t sense_key = 0;
  std::uint16_t asc = 0;
  std::vector<std::uint8_t> raw;
  bool Ok() const { return sense_key == 0 && asc == 0; }
  // "Good" or "Not Ready: Medium not present".
  std::string Words() const;
};

struct VendorOutcome {
  Path path = Path::kIoctl;
  std::uint8_t opcode = 0;
  RequestOutcome request;
  std::optional<std::uint32_t> return_code;  // IOCTL path, and the CDB handshake
  std::optional<StatusBlock> status_block;   // pass-through requests (0xD0, 0xD3)
  std::vector<std::uint8_t> buffer;          // the caller's buffer after completion
  std::uint32_t area_offset = 0;
  // 0 only when the driver accepted the request and the card operation succeeded.
  ExitStatus status = ExitStatus::kOtherError;

  std::span<const std::uint8_t> Area() const;
  // Lines for a person: path, request status, ReturnCode, status block.
  std::string Describe() const;
  nlohmann::json Json() const;
};

// Runs a vendor request on the path. Pass-through opcodes get a status
// block; 0xD1 and 0xD2 get an output area.
VendorOutcome RunVendor(Session& session, Path path, const VendorCall& call);
// The open handshake on the path.
VendorOutcome RunHandshake(Session& session, Path path);

// "0xD3 (shared pass-through)".
std::string OpcodeName(std::uint8_t opcode);

// The card-information record (sub-operation 2).
struct CardInformation {
  std::uint32_t block_count = 0;
  std::uint32_t erase_sector_size = 0;
  std::uint16_t cylinders = 0;
  std::uint16_t heads = 0;
  std::uint16_t block_length = 0;
  std::uint16_t sectors_per_track = 0;
  std::uint8_t read_bl_len = 0;
  std::uint16_t c_size = 0;
  std::uint8_t c_size_mult = 0;
};
std::optional<CardInformation> DecodeCardInformation(std::span<const std::uint8_t> bytes);

// The device-information block (opcode 0xD1).
struct DeviceInformation {
  std::uint32_t flags = 0;
  std::uint32_t capacity = 0;
  std::uint32_t reserved = 0;
  bool Active() const { return (flags & DEVICE_FLAG_ACTIVE) != 0; }
  bool Present() const { return (flags & DEVICE_FLAG_PRESENT) != 0; }
  bool WriteProtected() const { return (flags & DEVICE_FLAG_WRITE_PROTECTED) != 0; }
  // "SD memory card", "MultiMediaCard" or "none".
  std::string CardType() const;
  // The flags by name: "present, SD memory card, write protected".
  std::string Words() const;
};
std::optional<DeviceInformation> DecodeDeviceInformation(std::span<const std::uint8_t> bytes);

nlohmann::json AdapterContextJson(const AdapterContext& context);
std::string DescribeAdapterContext(const AdapterContext& context);

// Names for the context's values.
std::string CardTypeName(std::uint16_t card_type);
std::string CardStateName(std::uint16_t card_state);
std::string ResultName(std::int16_t result);

// The driver's CID and CSD images (least significant byte first, without the
// CRC byte) as the card's big-endian 128-bit registers.
std::array<std::uint8_t, 16> RegisterFromImage(const std::array<std::uint8_t, 16>& image);

}  // namespace sdctl

#endif  // TOOLS_SDCTL_VENDOR_WIRE_H
