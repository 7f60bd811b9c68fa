// The iSCSI wire format: the 48-byte basic header segment of every PDU,
// its opcodes, flags, field offsets and the status and reason codes the
// target sends. Everything that reads or writes a PDU goes through these.
#ifndef TOOLS_ISCSI_PDU_H
#define TOOLS_ISCSI_PDU_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace iscsi {

inline constexpr std::size_t kBhsLength = 48;
inline constexpr std::size_t kDigestLength = 4;
inline constexpr std::size_t kPadding = 4;  // segments are padded to a multiple of this
inline constexpr std::uint32_t kReservedTag = 0xFFFFFFFFu;
inline constexpr std::uint32_t kMaxDataSegmentField = 0xFFFFFFu;  // 24 bits

// Byte 0: the opcode and the immediate-delivery bit.
inline constexpr std::uint8_t kOpcodeMask = 0x3F;
inline constexpr std::uint8_t kImmediateBit = 0x40;

enum class Opcode : std::uint8_t {
  // From the initiator.
  kNopOut = 0x00,
  kScsiCommand = 0x01,
  kTaskManagement = 0x02,
  kLoginRequest = 0x03,
  kTextRequest = 0x04,
  kDataOut = 0x05,
  kLogoutRequest = 0x06,
  kSnack = 0x10,
  // From the target.
  kNopIn = 0x20,
  kScsiResponse = 0x21,
  kTaskManagementResponse = 0x22,
  kLoginResponse = 0x23,
  kTextResponse = 0x24,
  kDataIn = 0x25,
  kLogoutResponse = 0x26,
  kR2t = 0x31,
  kAsyncMessage = 0x32,
  kReject = 0x3F,
};

// Fields every PDU has.
namespace field {
inline constexpr std::size_t kOpcode = 0;
inline constexpr std::size_t kFlags = 1;
inline constexpr std::size_t kTotalAhsLength = 4;     // in 4-byte words
inline constexpr std::size_t kDataSegmentLength = 5;  // 24 bits
inline constexpr std::size_t kLun = 8;                // 8 bytes
inline constexpr std::size_t kInitiatorTaskTag = 16;
// Fields at the same place in most PDUs.
inline constexpr std::size_t kTargetTransferTag = 20;
inline constexpr std::size_t kCmdSn = 24;      // initiator to target
inline constexpr std::size_t kExpStatSn = 28;  // initiator to target
inline constexpr std::size_t kStatSn = 24;     // target to initiator
inline constexpr std::size_t kExpCmdSn = 28;   // target to initiator
inline constexpr std::size_t kMaxCmdSn = 32;   // target to initiator
}  // namespace field

// The final bit of byte 1, shared by most PDUs.
inline constexpr std::uint8_t kFinalBit = 0x80;

// SCSI Command.
namespace command {
inline constexpr std::uint8_t kReadBit = 0x40;
inline constexpr std::uint8_t kWriteBit = 0x20;
inline constexpr std::size_t kExpectedLength = 20;
inline constexpr std::size_t kCdb = 32;
inline constexpr std::size_t kCdbLength = 16;
}  // namespace command

// SCSI Response.
namespace response {
inline constexpr std::size_t kResponse = 2;
inline constexpr std::size_t kStatus = 3;
inline constexpr std::size_t kExpDataSn = 36;
inline constexpr std::size_t kResidual = 44;
inline constexpr std::uint8_t kOverflowBit = 0x04;
inline constexpr std::uint8_t kUnderflowBit = 0x02;
inline constexpr std::uint8_t kCompletedAtTarget = 0x00;
inline constexpr std::uint8_t kTargetFailure = 0x01;
inline constexpr std::size_t kSenseLengthField = 2;  // ahead of the sense bytes in the data segment
}  // namespace response

// Data-In and Data-Out.
namespace data {
inline constexpr std::uint8_t kStatusBit = 0x01;  // Data-In carries the status
inline constexpr std::uint8_t kUnderflowBit = 0x02;
inline constexpr std::uint8_t kOverflowBit = 0x04;
inline constexpr std::size_t kStatus = 3;
inline constexpr std::size_t kDataSn = 36;
inline constexpr std::size_t kBufferOffset = 40;
inline constexpr std::size_t kResidual = 44;
}  // namespace data

// R2T.
namespace r2t {
inline constexpr std::size_t kR2tSn = 36;
inline constexpr std::size_t kBufferOffset = 40;
inline constexpr std::size_t kDesiredLength = 44;
}  // namespace r2t

// Task Management Function request and response.
namespace task {
inline constexpr std::uint8_t kFunctionMask = 0x7F;
inline constexpr std::size_t kReferencedTaskTag = 20;
inline constexpr std::size_t kReferencedCmdSn = 32;
inline constexpr std::size_t kResponse = 2;
enum Function : std::uint8_t {
  kAbortTask = 1,
  kAbortTaskSet = 2,
  kClearAca = 3,
  kClearTaskSet = 4,
  kLogicalUnitReset = 5,
  kTargetWarmReset = 6,
  kTargetColdReset = 7,
  kTaskReassign = 8,
};
enum Response : std::uint8_t {
  kFunctionComplete = 0,
  kTaskDoesNotExist = 1,
  kLunDoesNotExist = 2,
  kFunctionNotSupported = 5,
  kFunctionRejected = 255,
};
}  // namespace task

// Login request and response.
namespace login {
inline constexpr std::uint8_t kTransitBit = 0x80;
inline constexpr std::uint8_t kContinueBit = 0x40;
inline constexpr std::uint8_t kCurrentStageMask = 0x0C;
inline constexpr unsigned kCurrentStageShift = 2;
inline constexpr std::uint8_t kNextStageMask = 0x03;
inline constexpr std::size_t kVersionMax = 2;
inline constexpr std::size_t kVersionMin = 3;  // request; in the response: version active
inline constexpr std::size_t kIsid = 8;        // 6 bytes
inline constexpr std::size_t kIsidLength = 6;
inline constexpr std::size_t kTsih = 14;  // 2 bytes
inline constexpr std::size_t kCid = 20;
inline constexpr std::size_t kStatusClass = 36;
inline constexpr std::size_t kStatusDetail = 37;
inline constexpr std::uint8_t kVersion = 0x00;
enum Stage : std::uint8_t { kSecurity = 0, kOperational = 1, kFullFeature = 3 };
// Status class in the high byte, detail in the low one.
enum Status : std::uint16_t {
  kSuccess = 0x0000,
  kInitiatorError = 0x0200,
  kAuthenticationFailure = 0x0201,
  kNotFound = 0x0203,
  kUnsupportedVersion = 0x0205,
  kMissingParameter = 0x0207,
  kSessionTypeNotSupported = 0x0209,
  kSessionDoesNotExist = 0x020A,
  kInvalidDuringLogin = 0x020B,
  kTargetError = 0x0300,
};
}  // namespace login

// Text request and response.
namespace text {
inline constexpr std::uint8_t kContinueBit = 0x40;
}

// Logout request and response.
namespace logout {
inline constexpr std::uint8_t kReasonMask = 0x7F;
inline constexpr std::size_t kResponse = 2;
inline constexpr std::size_t kTime2Wait = 40;
inline constexpr std::size_t kTime2Retain = 42;
inline constexpr std::uint8_t kClosedSuccessfully = 0;
}  // namespace logout

// Reject.
namespace reject {
inline constexpr std::size_t kReason = 2;
enum Reason : std::uint8_t {
  kDataDigestError = 0x02,
  kSnackReject = 0x03,
  kProtocolError = 0x04,
  kCommandNotSupported = 0x05,
  kImmediateCommandReject = 0x06,
  kTaskInProgress = 0x07,
  kInvalidDataAck = 0x08,
  kInvalidPduField = 0x09,
  kLongOperationReject = 0x0A,
  kNegotiationReset = 0x0B,
  kWaitingForLogout = 0x0C,
};
}  // namespace reject

// SCSI status bytes the target itself may need.
inline constexpr std::uint8_t kScsiGood = 0x00;
inline constexpr std::uint8_t kScsiCheckCondition = 0x02;
inline constexpr std::uint8_t kScsiBusy = 0x08;

// Big-endian fields.
inline std::uint32_t Get32(std::span<const std::uint8_t> b, std::size_t at) {
  return std::uint32_t{b[at]} << 24 | std::uint32_t{b[at + 1]} << 16 | std::uint32_t{b[at + 2]} << 8 | b[at + 3];
}
inline std::uint32_t Get24(std::span<const std::uint8_t> b, std::size_t at) {
  return std::uint32_t{b[at]} << 16 | std::uint32_t{b[at + 1]} << 8 | b[at + 2];
}
inline std::uint16_t Get16(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint16_t>(b[at] << 8 | b[at + 1]);
}
inline void Put32(std::span<std::uint8_t> b, std::size_t at, std::uint32_t v) {
  b[at] = static_cast<std::uint8_t>(v >> 24);
  b[at + 1] = static_cast<std::uint8_t>(v >> 16);
  b[at + 2] = static_cast<std::uint8_t>(v >> 8);
  b[at + 3] = static_cast<std::uint8_t>(v);
}
inline void Put24(std::span<std::uint8_t> b, std::size_t at, std::uint32_t v) {
  b[at] = static_cast<std::uint8_t>(v >> 16);
  b[at + 1] = static_cast<std::uint8_t>(v >> 8);
  b[at + 2] = static_cast<std::uint8_t>(v);
}
inline void Put16(std::span<std::uint8_t> b, std::size_t at, std::uint16_t v) {
  b[at] = static_cast<std::uint8_t>(v >> 8);
  b[at + 1] = static_cast<std::uint8_t>(v);
}

inline constexpr std::size_t Padded(std::size_t length) { return (length + kPadding - 1) / kPadding * kPadding; }

// One PDU: the header and the data segment (without padding or digests).
struct Pdu {
  std::array<std::uint8_t, kBhsLength> bhs{};
  std::vector<std::uint8_t> ahs;
  std::vector<std::uint8_t> data;

  Opcode Op() const { return static_cast<Opcode>(bhs[field::kOpcode] & kOpcodeMask); }
  bool Immediate() const { return (bhs[field::kOpcode] & kImmediateBit) != 0; }
  std::uint8_t Flags() const { return bhs[field::kFlags]; }
  std::uint32_t U32(std::size_t at) const { return Get32(bhs, at); }
  void SetU32(std::size_t at, std::uint32_t v) { Put32(bhs, at, v); }
  std::uint32_t Itt() const { return U32(field::kInitiatorTaskTag); }
};

// A PDU from the target with its opcode and flags set.
Pdu MakePdu(Opcode opcode, std::uint8_t flags);

// CRC32C (Castagnoli) as the header and data digests use it.
std::uint32_t Crc32c(std::span<const std::uint8_t> bytes, std::uint32_t crc = 0);

}  // namespace iscsi

#endif  // TOOLS_ISCSI_PDU_H
