// Builders and readers for vendor requests on both paths: the IOCTL path
// (an SRB_FUNCTION_IO_CONTROL request whose buffer starts with the 28-byte
// control header and the 16-byte command block) and the CDB path (a SCSI
// request whose CDB is the command block). The wire values are written out
// here byte by byte, so the tests check the driver's own formats instead of
// sharing them.
#ifndef TESTS_SUPPORT_VENDOR_REQUESTS_H
#define TESTS_SUPPORT_VENDOR_REQUESTS_H

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/scsiport.h"
#include "sim/port.h"

namespace sdtest::vendor {

enum class Path { kIoctl, kCdb };

inline const char* PathName(Path path) { return path == Path::kIoctl ? "ioctl" : "cdb"; }

// Control codes and return codes of the control header.
inline constexpr std::uint32_t kControlCommand = 0x8000C000;
inline constexpr std::uint32_t kControlHandshake = 0x8000C018;
inline constexpr std::uint32_t kReturnAccepted = 0x00000000;
inline constexpr std::uint32_t kReturnRefused = 0x80000001;

// Vendor opcodes.
inline constexpr std::uint8_t kOpExclusive = 0xD0;
inline constexpr std::uint8_t kOpInformation = 0xD1;
inline constexpr std::uint8_t kOpDiagnostic = 0xD2;
inline constexpr std::uint8_t kOpShared = 0xD3;
inline constexpr std::uint8_t kOpHandshake = 0xFF;

// Signatures.
inline constexpr std::string_view kHeaderSignature = "KESSDCTL";  // header bytes 4..11
inline constexpr std::string_view kBlockSignature = "KES_SD";     // block bytes 9..14
inline constexpr std::string_view kHandshakeName = "KESTREL";     // CDB bytes 1..7

// Layout of the caller's buffer.
inline constexpr std::size_t kHeaderLength = 28;
inline constexpr std::size_t kBlockLength = 16;
inline constexpr std::size_t kReturnCodeOffset = 20;
inline constexpr std::size_t kIoctlBlockOffset = 28;
inline constexpr std::size_t kIoctlStatusOffset = 44;
inline constexpr std::size_t kIoctlDataOffset = 60;
inline constexpr std::size_t kCdbStatusOffset = 0;
inline constexpr std::size_t kCdbDataOffset = 16;
inline constexpr std::size_t kStatusLength = 16;

// What the caller's buffer holds before the request, wherever the request
// itself puts nothing: a value the driver never writes by chance.
inline constexpr std::uint8_t kFill = 0xEE;
// The ReturnCode the builders put in the header, so that any write shows.
inline constexpr std::uint32_t kReturnUntouched = 0xA5A5A5A5;

inline std::size_t StatusOffset(Path path) { return path == Path::kIoctl ? kIoctlStatusOffset : kCdbStatusOffset; }
inline std::size_t DataOffset(Path path) { return path == Path::kIoctl ? kIoctlDataOffset : kCdbDataOffset; }
// Where device information and the dumps put their output.
inline std::size_t OutputOffset(Path path) { return path == Path::kIoctl ? kIoctlDataOffset : 0; }

using Block = std::array<std::uint8_t, kBlockLength>;

inline void PutLe32(std::uint8_t* at, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<std::uint8_t>(value >> (8 * i));
}
inline std::uint16_t Le16(const std::vector<std::uint8_t>& bytes, std::size_t at) {
  return static_cast<std::uint16_t>(bytes.at(at) | (bytes.at(at + 1) << 8));
}
inline std::uint32_t Le32(const std::vector<std::uint8_t>& bytes, std::size_t at) {
  std::uint32_t value = 0;
  for (std::size_t i = 0; i < 4; ++i) value |= std::uint32_t{bytes.at(at + i)} << (8 * i);
  return value;
}

// The command block: opcode, sub-operation, little-endian argument and,
// unless told otherwise, "KES_SD" in bytes 9..14. Unexamined bytes hold
// values of their own so that a driver reading them shows.
inline Block CommandBlock(std::uint8_t opcode, std::uint8_t sub_operation = 0, std::uint32_t argument = 0,
                          std::string_view signature = kBlockSignature) {
  Block block{};
  block[0] = opcode;
  block[1] = 0x71;
  block[2] = sub_operation;
  PutLe32(&block[3], argument);
  block[7] = 0x72;
  block[8] = 0x73;
  for (std::size_t i = 0; i < 6 && i < signature.size(); ++i) block[9 + i] = static_cast<std::uint8_t>(signature[i]);
  block[15] = 0x74;
  return block;
}

// The handshake's command block on the CDB path: 0xFF and the name.
inline Block HandshakeBlock(std::string_view name = kHandshakeName, std::size_t at = 1) {
  Block block{};
  block[0] = kOpHandshake;
  for (std::size_t i = 0; i < name.size() && at + i < kBlockLength; ++i)
    block[at + i] = static_cast<std::uint8_t>(name[i]);
  return block;
}

// The 28-byte control header.
inline std::array<std::uint8_t, kHeaderLength> ControlHeader(std::uint32_t control_code,
                                                             std::string_view signature = kHeaderSignature) {
  std::array<std::uint8_t, kHeaderLength> header{};
  PutLe32(&header[0], kHeaderLength);  // HeaderLength
  for (std::size_t i = 0; i < 8 && i < signature.size(); ++i) header[4 + i] = static_cast<std::uint8_t>(signature[i]);
  PutLe32(&header[12], 30);  // Timeout
  PutLe32(&header[16], control_code);
  PutLe32(&header[20], kReturnUntouched);
  PutLe32(&header[24], 0x1000);  // Length
  return header;
}

// A buffer of `length` bytes of kFill with `prefix` copied to its start
// (clipped to the buffer).
template <typename Bytes>
std::vector<std::uint8_t> BufferWith(const Bytes& prefix, std::size_t length) {
  std::vector<std::uint8_t> data(length, kFill);
  std::copy_n(prefix.begin(), std::min(length, prefix.size()), data.begin());
  return data;
}

// IOCTL path: the header and the block at the start of a buffer of `length`
// bytes (both clipped when the buffer is shorter).
inline sim::RequestPtr IoctlRequest(std::uint32_t control_code, const Block& block, std::uint32_t length,
                                    std::string_view signature = kHeaderSignature) {
  std::vector<std::uint8_t> prefix;
  const auto header = ControlHeader(control_code, signature);
  prefix.insert(prefix.end(), header.begin(), header.end());
  prefix.insert(prefix.end(), block.begin(), block.end());
  sim::RequestPtr request = sim::MakeRequest(SRB_FUNCTION_IO_CONTROL, length);
  request->data = BufferWith(prefix, length);
  return request;
}

// CDB path: the block as the CDB, a buffer of `length` bytes of kFill.
inline sim::RequestPtr CdbRequest(const Block& block, std::uint32_t length) {
  sim::RequestPtr request = sim::MakeScsiRequest({}, length);
  std::copy(block.begin(), block.end(), request->srb.Cdb);
  request->srb.CdbLength = static_cast<UCHAR>(kBlockLength);
  request->srb.SrbFlags = length == 0 ? SRB_FLAGS_NO_DATA_TRANSFER : (SRB_FLAGS_DATA_IN | SRB_FLAGS_DATA_OUT);
  request->data.assign(length, kFill);
  return request;
}

// A command block on either path (the IOCTL path under the command control
// code) with a buffer of exactly `length` bytes.
inline sim::RequestPtr VendorRequest(Path path, const Block& block, std::uint32_t length) {
  return path == Path::kIoctl ? IoctlRequest(kControlCommand, block, length) : CdbRequest(block, length);
}

// A pass-through request (0xD0 or 0xD3) whose data area holds `data_area`
// bytes.
inline sim::RequestPtr PassThrough(Path path, std::uint8_t opcode, std::uint8_t sub_operation, std::uint32_t argument,
                                   std::uint32_t data_area, std::string_view signature = kBlockSignature) {
  return VendorRequest(path, CommandBlock(opcode, sub_operation, argument, signature),
                       static_cast<std::uint32_t>(DataOffset(path) + data_area));
}

// Device information or a dump with an output area of `output` bytes.
inline sim::RequestPtr OutputRequest(Path path, std::uint8_t opcode, std::uint8_t sub_operation, std::uint32_t output,
                                     std::string_view signature = kBlockSignature) {
  return VendorRequest(path, CommandBlock(opcode, sub_operation, 0, signature),
                       static_cast<std::uint32_t>(OutputOffset(path) + output));
}

// Readers.
inline std::uint32_t ReturnCode(const sim::Request& request) { return Le32(request.data, kReturnCodeOffset); }

struct StatusBlock {
  std::uint16_t sense_key = 0;
  std::uint16_t asc = 0;
  bool tail_zero = false;  // bytes 4..15 all zero
};

inline StatusBlock ReadStatus(const sim::Request& request, Path path) {
  const std::size_t at = StatusOffset(path);
  StatusBlock status;
  status.sense_key = Le16(request.data, at);
  status.asc = Le16(request.data, at + 2);
  status.tail_zero = std::all_of(request.data.begin() + static_cast<std::ptrdiff_t>(at + 4),
                                 request.data.begin() + static_cast<std::ptrdiff_t>(at + kStatusLength),
                                 [](std::uint8_t b) { return b == 0; });
  return status;
}

// Bytes [from, from + length) of the buffer.
inline std::vector<std::uint8_t> Bytes(const sim::Request& request, std::size_t from, std::size_t length) {
  return std::vector<std::uint8_t>(request.data.begin() + static_cast<std::ptrdiff_t>(from),
                                   request.data.begin() + static_cast<std::ptrdiff_t>(from + length));
}

inline std::vector<std::uint8_t> DataArea(const sim::Request& request, Path path) {
  const std::size_t from = std::min(DataOffset(path), request.data.size());
  return Bytes(request, from, request.data.size() - from);
}

inline void SetDataArea(sim::Request& request, Path path, const std::vector<std::uint8_t>& bytes) {
  std::copy(bytes.begin(), bytes.end(), request.data.begin() + static_cast<std::ptrdiff_t>(DataOffset(path)));
}

}  // namespace sdtest::vendor

#endif  // TESTS_SUPPORT_VENDOR_REQUESTS_H
