#include "tools/sdctl/exit_status.h"

namespace sdctl {

ExitStatus ExitStatusForSenseKey(std::uint8_t key) {
  switch (key & sense_key::kMask) {
    case sense_key::kNoSense: return ExitStatus::kNoSense;
    case sense_key::kRecoveredError: return ExitStatus::kRecoveredError;
    case sense_key::kNotReady: return ExitStatus::kNotReady;
    case sense_key::kMediumError:
    case sense_key::kHardwareError: return ExitStatus::kMediumOrHardware;
    case sense_key::kIllegalRequest: return ExitStatus::kIllegalRequest;
    case sense_key::kUnitAttention: return ExitStatus::kUnitAttention;
    case sense_key::kDataProtect: return ExitStatus::kDataProtect;
    case sense_key::kCopyAborted: return ExitStatus::kCopyAborted;
    case sense_key::kAbortedCommand: return ExitStatus::kAbortedCommand;
    case sense_key::kMiscompare: return ExitStatus::kMiscompare;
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
    default: return "Completed";
  }
}

std::string_view ExitStatusMeaning(ExitStatus status) {
  switch (status) {
    case ExitStatus::kSuccess: return "success";
    case ExitStatus::kUsage: return "usage error";
    case ExitStatus::kNotReady: return "not ready";
    case ExitStatus::kMediumOrHardware: return "medium or hardware error";
    case ExitStatus::kIllegalRequest: return "illegal request";
    case ExitStatus::kUnitAttention: return "unit attention";
    case ExitStatus::kDataProtect: return "data protect";
    case ExitStatus::kCopyAborted: return "copy aborted";
    case ExitStatus::kAbortedCommand: return "aborted command";
    case ExitStatus::kMiscompare: return "miscompare";
    case ExitStatus::kFileError: return "file error";
    case ExitStatus::kNoSense: return "no sense";
    case ExitStatus::kRecoveredError: return "recovered error";
    case ExitStatus::kBusy: return "busy";
    case ExitStatus::kTimeout: return "timeout";
    case ExitStatus::kOtherSenseKey: return "other sense key";
    case ExitStatus::kOtherError: return "other error";
  }
  return "other error";
}

}  // namespace sdctl
