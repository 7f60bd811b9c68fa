// Sense data in words: fixed-format sense data parsed, the sense key and the
// additional sense code named as the SCSI utilities print them.
#ifndef TOOLS_SDCTL_SENSE_TEXT_H
#define TOOLS_SDCTL_SENSE_TEXT_H

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace sdctl {

struct SenseData {
  bool present = false;  // enough bytes for the sense key
  bool fixed = false;    // response code 0x70 or 0x71
  bool current = true;   // 0x70 (current) rather than 0x71 (deferred)
  std::uint8_t response_code = 0;
  std::uint8_t key = 0;
  std::uint8_t asc = 0;
  std::uint8_t ascq = 0;
  // The information field, when the VALID bit says it holds one (for a
  // block command: the first LBA that failed).
  std::optional<std::uint32_t> information;
  std::vector<std::uint8_t> raw;
};

SenseData ParseSense(std::span<const std::uint8_t> bytes);

// "Medium not present", "Write protected", ... or "ASC=0x.., ASCQ=0x.." for
// a code without a name here.
std::string AdditionalSenseText(std::uint8_t asc, std::uint8_t ascq);

// Two lines: "Fixed format, current; Sense key: Not Ready" and
// " Additional sense: Medium not present".
std::string DescribeSense(const SenseData& sense);

// The sense data as a JSON object.
nlohmann::json SenseJson(const SenseData& sense);

}  // namespace sdctl

#endif  // TOOLS_SDCTL_SENSE_TEXT_H
