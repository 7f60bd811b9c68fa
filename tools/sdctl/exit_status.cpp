/*
 * Turns the fixed-format sense data of a failed request into sdctl's exit status and into a
 * printable sense-key name, and holds the one table of exit statuses and their meanings. Both
 * switches mask the key to its low nibble, so any higher bits of the sense byte never change the
 * result. ExitStatuses hands out the table itself, and ExitStatusMeaning searches it, so the help
 * text and the messages printed for a status always agree.
 */
#include "tools/sdctl/exit_status.h"

namespace sdctl {

// Worked case: key 0x25 masks to 0x5 (ILLEGAL REQUEST); with asc 0x21 and ascq 0 it yields
// kLbaOutOfRange (22). The same key with asc 0x21 and ascq 1 falls through to kIllegalRequest (5).
ExitStatus ExitStatusForSense(std::uint8_t key, std::uint8_t asc, std::uint8_t ascq) {
  switch (key & sense_key::kMask) {
    case sense_key::kNoSense: return ExitStatus::kNoSense;
    case sense_key::kRecoveredError: return ExitStatus::kRecoveredError;
    case sense_key::kNotReady: return ExitStatus::kNotReady;
    case sense_key::kMediumError:
    case sense_key::kHardwareError:
    case sense_key::kBlankCheck: return ExitStatus::kMediumOrHardware;
    case sense_key::kIllegalRequest:
      if (asc == sense_code::kInvalidOpcode && ascq == 0) return ExitStatus::kInvalidOpcode;
      if (asc == sense_code::kLbaOutOfRange && ascq == 0) return ExitStatus::kLbaOutOfRange;
      return ExitStatus::kIllegalRequest;
    case sense_key::kUnitAttention: return ExitStatus::kUnitAttention;
    case sense_key::kDataProtect: return ExitStatus::kDataProtect;
    case sense_key::kCopyAborted: return ExitStatus::kCopyAborted;
    case sense_key::kAbortedCommand:
      // Unlike the ILLEGAL REQUEST split, this checks only the additional sense code, so any
      // qualifier with code 0x10 counts as a protection failure.
      return asc == sense_code::kProtectionFamily ? ExitStatus::kProtection : ExitStatus::kAbortedCommand;
    case sense_key::kMiscompare: return ExitStatus::kMiscompare;
    // After masking, only the keys 0x9, 0xC, 0xD and 0xF reach this branch.
    default: return ExitStatus::kOtherSenseKey;
  }
}

std::string_view SenseKeyName(std::uint8_t key) {
  switch (key & sense_key::kMask) {
    case sense_key::kNoSense: return "No Sense";
    case sense_key::kRecoveredError: return "Recovered Error";
    case sense_key::kNotReady: return "Not Ready";
    case sense_key::kMediumError: return "Medium Error";
    case sense_key::kHardwareError: return "Hardware Error";
    case sense_key::kIllegalRequest: return "Illegal Request";
    case sense_key::kUnitAttention: return "Unit Attention";
    case sense_key::kDataProtect: return "Data Protect";
    case sense_key::kBlankCheck: return "Blank Check";
    case sense_key::kVendorSpecific: return "Vendor Specific";
    case sense_key::kCopyAborted: return "Copy Aborted";
    case sense_key::kAbortedCommand: return "Aborted Command";
    case sense_key::kEqual: return "Equal";
    case sense_key::kVolumeOverflow: return "Volume Overflow";
    case sense_key::kMiscompare: return "Miscompare";
    // Every other masked value has its own case above, so only 0xF lands here.
    default: return "Completed";
  }
}

namespace {

// Every exit status with its meaning, in the order the help lists them.
constexpr ExitStatusRow kExitStatuses[] = {
    {ExitStatus::kSuccess, "success"},
    {ExitStatus::kUsage, "usage error"},
    {ExitStatus::kNotReady, "not ready"},
    {ExitStatus::kMediumOrHardware, "medium or hardware error"},
    {ExitStatus::kIllegalRequest, "illegal request"},
    {ExitStatus::kUnitAttention, "unit attention"},
    {ExitStatus::kDataProtect, "data protect"},
    {ExitStatus::kInvalidOpcode, "invalid operation code"},
    {ExitStatus::kCopyAborted, "copy aborted"},
    {ExitStatus::kAbortedCommand, "aborted command"},
    {ExitStatus::kMiscompare, "miscompare"},
    {ExitStatus::kFileError, "file error"},
    {ExitStatus::kNoSense, "no sense"},
    {ExitStatus::kRecoveredError, "recovered error"},
    {ExitStatus::kLbaOutOfRange, "LBA out of range"},
    {ExitStatus::kBusy, "busy"},
    {ExitStatus::kProtection, "protection information error"},
    {ExitStatus::kTimeout, "timeout"},
    {ExitStatus::kOtherSenseKey, "other sense key"},
    {ExitStatus::kOtherError, "other error"},
    {ExitStatus::kInterrupted, "interrupted"},
    {ExitStatus::kTerminated, "terminated"},
};

}  // namespace

// The span views a static array, so it stays valid for the whole run and keeps the table's order.
std::span<const ExitStatusRow> ExitStatuses() { return kExitStatuses; }

// Linear search of the table. A status value that has no row, such as one cast from an unlisted
// integer, reads as "other error".
std::string_view ExitStatusMeaning(ExitStatus status) {
  for (const ExitStatusRow& row : kExitStatuses)
    if (row.status == status) return row.meaning;
  return "other error";
}

}  // namespace sdctl
