// sdctl's exit status: 0 for success, otherwise the class of the failure,
// chosen by the sense key of a failed request so that scripts can tell a
// missing card from a refused command or a write-protected one. The values
// are those the usual SCSI command-line utilities use.
#ifndef TOOLS_SDCTL_EXIT_STATUS_H
#define TOOLS_SDCTL_EXIT_STATUS_H

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

namespace sdctl {

enum class ExitStatus : int {
  kSuccess = 0,
  kUsage = 1,             // the command line could not be understood
  kNotReady = 2,          // NOT READY
  kMediumOrHardware = 3,  // MEDIUM ERROR or HARDWARE ERROR
  kIllegalRequest = 5,    // ILLEGAL REQUEST
  kUnitAttention = 6,     // UNIT ATTENTION
  kDataProtect = 7,       // DATA PROTECT
  kCopyAborted = 10,      // COPY ABORTED
  kAbortedCommand = 11,   // ABORTED COMMAND
  kMiscompare = 14,       // MISCOMPARE, or data read back differs from what was written
  kFileError = 15,        // a file that cannot be opened, read or written
  kNoSense = 20,          // CHECK CONDITION with NO SENSE
  kRecoveredError = 21,   // RECOVERED ERROR
  kBusy = 26,             // the request was answered busy
  kTimeout = 33,          // the request did not complete in time
  kOtherSenseKey = 98,    // any other sense key
  kOtherError = 99,       // anything else (the bench itself failed)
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

// The exit status of a request that ended in CHECK CONDITION with this
// sense key (only the low nibble counts).
ExitStatus ExitStatusForSenseKey(std::uint8_t key);

// The sense key's name in words, as the SCSI utilities print it ("Not Ready",
// "Illegal Request", ...).
std::string_view SenseKeyName(std::uint8_t key);

// What an exit status means, in a few words.
std::string_view ExitStatusMeaning(ExitStatus status);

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
