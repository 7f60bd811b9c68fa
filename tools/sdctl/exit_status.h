// sdctl's exit status: 0 for success, otherwise the class of the failure,
// chosen from the sense data of a failed request so that scripts can tell a
// missing card from a refused command or a write-protected one. The values
// and the way sense data falls into them are those of sg3_utils (its
// library's sense categories): the sense key decides, except that ILLEGAL
// REQUEST splits by its additional sense code into an invalid operation code,
// an LBA out of range and the rest, and ABORTED COMMAND with code 0x10 is a
// protection failure.
#ifndef TOOLS_SDCTL_EXIT_STATUS_H
#define TOOLS_SDCTL_EXIT_STATUS_H

#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>

namespace sdctl {

enum class ExitStatus : int {
  kSuccess = 0,
  kUsage = 1,             // the command line could not be understood
  kNotReady = 2,          // NOT READY
  kMediumOrHardware = 3,  // MEDIUM ERROR, HARDWARE ERROR or BLANK CHECK
  kIllegalRequest = 5,    // ILLEGAL REQUEST (other than the two below)
  kUnitAttention = 6,     // UNIT ATTENTION
  kDataProtect = 7,       // DATA PROTECT
  kInvalidOpcode = 9,     // ILLEGAL REQUEST: invalid command operation code
  kCopyAborted = 10,      // COPY ABORTED
  kAbortedCommand = 11,   // ABORTED COMMAND
  kMiscompare = 14,       // MISCOMPARE, or data read back differs from what was written
  kFileError = 15,        // a file that cannot be opened, read or written
  kNoSense = 20,          // CHECK CONDITION with NO SENSE
  kRecoveredError = 21,   // RECOVERED ERROR
  kLbaOutOfRange = 22,    // ILLEGAL REQUEST: logical block address out of range
  kBusy = 26,             // the request was answered busy
  kProtection = 29,       // ABORTED COMMAND with a protection-information code
  kTimeout = 33,          // the request did not complete in time
  kOtherSenseKey = 98,    // any other sense key
  kOtherError = 99,       // anything else (the bench itself failed)
  kInterrupted = 130,     // stopped by SIGINT (128 + the signal, as a shell reports it)
  kTerminated = 143,      // stopped by SIGTERM
};

// Sense keys of fixed-format sense data (byte 2, low nibble).
namespace sense_key {
inline constexpr std::uint8_t kNoSense = 0x0;
inline constexpr std::uint8_t kRecoveredError = 0x1;
inline constexpr std::uint8_t kNotReady = 0x2;
inline constexpr std::uint8_t kMediumError = 0x3;
inline constexpr std::uint8_t kHardwareError = 0x4;
inline constexpr std::uint8_t kIllegalRequest = 0x5;
inline constexpr std::uint8_t kUnitAttention = 0x6;
inline constexpr std::uint8_t kDataProtect = 0x7;
inline constexpr std::uint8_t kBlankCheck = 0x8;
inline constexpr std::uint8_t kVendorSpecific = 0x9;
inline constexpr std::uint8_t kCopyAborted = 0xA;
inline constexpr std::uint8_t kAbortedCommand = 0xB;
inline constexpr std::uint8_t kEqual = 0xC;
inline constexpr std::uint8_t kVolumeOverflow = 0xD;
inline constexpr std::uint8_t kMiscompare = 0xE;
inline constexpr std::uint8_t kCompleted = 0xF;
inline constexpr std::uint8_t kMask = 0x0F;
}  // namespace sense_key

// Additional sense codes that choose an exit status of their own.
namespace sense_code {
inline constexpr std::uint8_t kInvalidOpcode = 0x20;
inline constexpr std::uint8_t kLbaOutOfRange = 0x21;
inline constexpr std::uint8_t kProtectionFamily = 0x10;
}  // namespace sense_code

// The exit status of a request that ended in CHECK CONDITION with this
// sense key (only the low nibble counts) and additional sense code.
ExitStatus ExitStatusForSense(std::uint8_t key, std::uint8_t asc, std::uint8_t ascq);

// The sense key's name in words, as the SCSI utilities print it ("Not Ready",
// "Illegal Request", ...).
std::string_view SenseKeyName(std::uint8_t key);

// What an exit status means, in a few words.
std::string_view ExitStatusMeaning(ExitStatus status);

// Every exit status with its meaning: the help, the manual page and the
// reference are made from this table.
struct ExitStatusRow {
  ExitStatus status;
  const char* meaning;
};
std::span<const ExitStatusRow> ExitStatuses();

constexpr int ToInt(ExitStatus status) { return static_cast<int>(status); }

// Thrown by a command that cannot go on (a file that cannot be opened, an
// argument the command line parser could not judge); carries its exit status.
class Failure : public std::runtime_error {
 public:
  Failure(ExitStatus status, const std::string& what) : std::runtime_error(what), status_(status) {}
  ExitStatus Status() const { return status_; }

 private:
  ExitStatus status_;
};

}  // namespace sdctl

#endif  // TOOLS_SDCTL_EXIT_STATUS_H
