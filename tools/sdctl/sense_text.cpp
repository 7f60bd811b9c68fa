/*
 * Decodes SCSI sense bytes into SenseData and renders it twice: DescribeSense as lines for a
 * person, SenseJson as an object for the --json document. ParseSense reads only offsets the given
 * bytes reach, leaving asc, ascq and information at their defaults for short data, and keeps every
 * byte in raw. Both renderings name the additional sense code through kAscNames, falling back to
 * the hex pair.
 */
#include "tools/sdctl/sense_text.h"

#include <fmt/format.h>

#include "tools/sdctl/exit_status.h"
#include "tools/sdctl/output.h"

namespace sdctl {
namespace {

// Fixed-format sense data.
constexpr std::uint8_t kResponseCodeMask = 0x7F;
constexpr std::uint8_t kFixedCurrent = 0x70;
constexpr std::uint8_t kFixedDeferred = 0x71;
// The sense key sits in byte 2, so at least three bytes are needed for sense data to count as
// present.
constexpr std::size_t kKeyByte = 2;
// The VALID bit of byte 0 says the information field (bytes 3 to 6, the
// failing LBA of a block command) means something.
constexpr std::uint8_t kValidBit = 0x80;
// Four bytes from byte 3, most significant first: 00 00 01 00 gives 256.
constexpr std::size_t kInformationByte = 3;
constexpr std::size_t kInformationLength = 4;
// With 13 bytes of sense data, ASC is read but ASCQ stays 0.
constexpr std::size_t kAscByte = 12;
constexpr std::size_t kAscqByte = 13;

// One named (ASC, ASCQ) pair; a lookup must match both bytes.
struct AscName {
  std::uint8_t asc;
  std::uint8_t ascq;
  const char* text;
};

// The codes a disk of this kind can report, and their usual neighbours.
constexpr AscName kAscNames[] = {
    {0x00, 0x00, "No additional sense information"},
    {0x04, 0x00, "Logical unit not ready, cause not reportable"},
    {0x04, 0x01, "Logical unit is in process of becoming ready"},
    {0x0C, 0x00, "Write error"},
    {0x11, 0x00, "Unrecovered read error"},
    {0x20, 0x00, "Invalid command operation code"},
    {0x21, 0x00, "Logical block address out of range"},
    {0x24, 0x00, "Invalid field in cdb"},
    {0x25, 0x00, "Logical unit not supported"},
    {0x27, 0x00, "Write protected"},
    {0x28, 0x00, "Not ready to ready change, medium may have changed"},
    {0x29, 0x00, "Power on, reset, or bus device reset occurred"},
    {0x3A, 0x00, "Medium not present"},
    {0x44, 0x00, "Internal target failure"},
};

}  // namespace

SenseData ParseSense(std::span<const std::uint8_t> bytes) {
  SenseData sense;
  sense.raw.assign(bytes.begin(), bytes.end());
  if (bytes.size() <= kKeyByte) return sense;
  sense.present = true;
  // The mask keeps the VALID bit out of the code: byte 0 = 0xF0 gives 0x70, which is fixed and
  // current, with VALID set.
  sense.response_code = bytes[0] & kResponseCodeMask;
  sense.fixed = sense.response_code == kFixedCurrent || sense.response_code == kFixedDeferred;
  // Any code other than 0x71 counts as current, including codes that are not fixed format.
  sense.current = sense.response_code != kFixedDeferred;
  sense.key = bytes[kKeyByte] & sense_key::kMask;
  if (bytes.size() > kAscByte) sense.asc = bytes[kAscByte];
  if (bytes.size() > kAscqByte) sense.ascq = bytes[kAscqByte];
  // The information field needs only 7 bytes, fewer than the 14 that ASCQ needs.
  if (sense.fixed && (bytes[0] & kValidBit) && bytes.size() >= kInformationByte + kInformationLength) {
    std::uint32_t information = 0;
    for (std::size_t i = 0; i < kInformationLength; ++i) information = (information << 8) | bytes[kInformationByte + i];
    sense.information = information;
  }
  return sense;
}

// For example, (0x3A, 0x00) gives "Medium not present", and an unlisted (0x3B, 0x0D) gives
// "ASC=0x3b, ASCQ=0x0d".
std::string AdditionalSenseText(std::uint8_t asc, std::uint8_t ascq) {
  for (const AscName& name : kAscNames)
    if (name.asc == asc && name.ascq == ascq) return name.text;
  return fmt::format("ASC=0x{:02x}, ASCQ=0x{:02x}", asc, ascq);
}

std::string DescribeSense(const SenseData& sense) {
  if (!sense.present) return "No sense data\n";
  // Data that is not fixed format is named by its code, such as "Response code 0x72".
  std::string format = sense.fixed ? "Fixed format" : fmt::format("Response code 0x{:02x}", sense.response_code);
  std::string text =
      fmt::format("{}, {}; Sense key: {}\n Additional sense: {}\n", format, sense.current ? "current" : "deferred",
                  SenseKeyName(sense.key), AdditionalSenseText(sense.asc, sense.ascq));
  // A zero field with VALID set tells nothing this driver's sense does not
  // always say; the document keeps it.
  if (sense.information && *sense.information != 0)
    text += fmt::format(" Information: {} (0x{:x})\n", *sense.information, *sense.information);
  return text;
}

// Absent sense gives only {"present": false}. Otherwise raw holds the hex of every byte received,
// including any beyond those decoded.
nlohmann::json SenseJson(const SenseData& sense) {
  nlohmann::json j = nlohmann::json::object();
  j["present"] = sense.present;
  if (!sense.present) return j;
  j["response_code"] = sense.response_code;
  j["sense_key"] = sense.key;
  j["sense_key_name"] = SenseKeyName(sense.key);
  j["asc"] = sense.asc;
  j["ascq"] = sense.ascq;
  j["additional_sense"] = AdditionalSenseText(sense.asc, sense.ascq);
  if (sense.information) j["information"] = *sense.information;
  j["raw"] = HexString(sense.raw);
  return j;
}

}  // namespace sdctl
