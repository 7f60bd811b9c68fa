#include "tools/sdctl/exit_status.h"

namespace sdctl {

ExitStatus ExitStatusForSenseKey(std::uint8_t key) {
  switch (key & sense_key::kMask) {
    case sense_key::kNoSense:
      return ExitStatus::kNoSense;
    case sense_key::kRecoveredError:
      return ExitStatus::kRecoveredError;
    case sense_key::kNotReady:
      return ExitStatus::kNotReady;
    case sense_key::kMediumError:
    case sense_key::kHardwareError:
      return ExitStatus::kMediumOrHardware;
    case sense_key::kIllegalRequest:
      return ExitStatus::kIllegalRequest;
    case sense_key::kUnitAttention:
      return ExitStatus::kUnitAttention;
    case sense_key::kDataProtect:
      return ExitStatus::kDataProtect;
    case sense_key::kAbortedCommand:
      return ExitStatus::kAbortedCommand;
    case sense_key::kMiscompare:
      return ExitStatus::kMiscompare;
    default:
      return ExitStatus::kOtherSenseKey;
  }
}

std::string_view SenseKeyName(std::uint8_t key) {
  switch (key & sense_key::kMask) {
    case sense_key::kNoSense: return "NO SENSE";
    case sense_key::kRecoveredError: return "RECOVERED ERROR";
    case sense_key::kNotReady: return "NOT READY";
    case sense_key::kMediumError: return "MEDIUM ERROR";
    case sense_key::kHardwareError: return "HARDWARE ERROR";
    case sense_key::kIllegalRequest: return "ILLEGAL REQUEST";
    case sense_key::kUnitAttention: return "UNIT ATTENTION";
    case sense_key::kDataProtect: return "DATA PROTECT";
    case sense_key::kBlankCheck: return "BLANK CHECK";
    case sense_key::kVendorSpecific: return "VENDOR SPECIFIC";
    case sense_key::kCopyAborted: return "COPY ABORTED";
    case sense_key::kAbortedCommand: return "ABORTED COMMAND";
    case sense_key::kVolumeOverflow: return "VOLUME OVERFLOW";
    case sense_key::kMiscompare: return "MISCOMPARE";
    default: return "RESERVED";
  }
}

}  // namespace sdctl
