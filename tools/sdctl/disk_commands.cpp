// The disk commands: the card as the system's disk class sees it, through
// SCSI requests at target 0, LUN 0.
#include <CLI/CLI.hpp>
#include <algorithm>
#include <memory>

#include "tools/sdctl/cli.h"
#include "tools/sdctl/commands_common.h"

namespace sdctl {
namespace {

// Operation codes of the three 6-byte commands this file sends. In each CDB built below, byte 4
// holds the allocation length: 36 for INQUIRY, 18 for REQUEST SENSE and 0 for TEST UNIT READY,
// which moves no data.
constexpr std::uint8_t kTestUnitReady = 0x00;
constexpr std::uint8_t kRequestSense = 0x03;
constexpr std::uint8_t kInquiry = 0x12;
constexpr std::uint8_t kInquiryLength = 36;
constexpr std::uint8_t kSenseLength = 18;
constexpr std::uint8_t kPeripheralTypeMask = 0x1F;
constexpr std::uint8_t kRemovableBit = 0x80;

// Replaces every byte outside printable ASCII with '.', so the bytes 'A', 'B', 0x00 give "AB.".
// The loop also stops at the end of the data, so a response shorter than at + length yields a
// shorter string rather than reading past it.
std::string Text(const std::vector<std::uint8_t>& data, std::size_t at, std::size_t length) {
  std::string text;
  for (std::size_t i = at; i < at + length && i < data.size(); ++i)
    text += (data[i] >= 0x20 && data[i] < 0x7F) ? static_cast<char>(data[i]) : '.';
  return text;
}

// Takes the 5-bit peripheral device type already masked by the caller. Any code not listed, for
// example 0x01, is printed as "type 0x01".
std::string PeripheralType(std::uint8_t type) {
  switch (type) {
    case 0x00: return "disk";
    case 0x05: return "cd/dvd";
    case 0x07: return "optical memory device";
    case 0x0E: return "simplified direct access device";
    case 0x1F: return "no physical device on this lu";
    default: return fmt::format("type 0x{:02x}", type);
  }
}

// Prints and records the standard INQUIRY fields at fixed offsets: vendor at bytes 8..15, product
// at 16..31 and revision at 32..35. On a failed request it returns that request's status before
// anything is written to ctx.doc.
ExitStatus Inquiry(Context& ctx) {
  const RequestOutcome outcome = ctx.session.Scsi({kInquiry, 0, 0, 0, kInquiryLength, 0}, kInquiryLength);
  ShowRequest(ctx, "INQUIRY", outcome);
  if (!outcome.Succeeded()) return outcome.status;
  const auto& data = outcome.request->data;
  // The device type is the low five bits of byte 0, and the removable-medium flag is bit 7 of byte
  // 1.
  const std::uint8_t type = data[0] & kPeripheralTypeMask;
  const bool removable = (data[1] & kRemovableBit) != 0;
  ctx.out.Say(" Peripheral device type: {} (0x{:02x}){}", PeripheralType(type), type,
              removable ? ", removable medium" : "");
  ctx.out.Say(" Vendor identification: {}", Text(data, 8, 8));
  ctx.out.Say(" Product identification: {}", Text(data, 16, 16));
  ctx.out.Say(" Product revision level: {}", Text(data, 32, 4));
  ctx.doc["peripheral_device_type"] = type;
  ctx.doc["removable"] = removable;
  ctx.doc["vendor"] = Text(data, 8, 8);
  ctx.doc["product"] = Text(data, 16, 16);
  ctx.doc["revision"] = Text(data, 32, 4);
  ctx.doc["raw"] = HexString(data);  // 36 bytes
  return ExitStatus::kSuccess;
}

// The "ready" key is set whether or not the request succeeded, so the JSON document always carries
// it. The returned status is the request's own, which is kSuccess only when the unit answered
// ready.
ExitStatus TestUnitReady(Context& ctx) {
  const RequestOutcome outcome = ctx.session.Scsi({kTestUnitReady, 0, 0, 0, 0, 0}, 0);
  ShowRequest(ctx, "TEST UNIT READY", outcome);
  if (outcome.Succeeded()) ctx.out.Say("Ready");
  ctx.doc["ready"] = outcome.Succeeded();
  return outcome.status;
}

// ReadCapacity returns no capacity when the request failed; the request's status is then the exit
// status, and nothing is printed or recorded beyond ShowRequest's report.
ExitStatus ShowCapacity(Context& ctx) {
  const CapacityOutcome outcome = ReadCapacity(ctx.session);
  ShowRequest(ctx, "READ CAPACITY(10)", outcome.request);
  if (!outcome.capacity) return outcome.request.status;
  const Capacity& c = *outcome.capacity;
  ctx.out.Say(" Last LBA={} (0x{:x}), Number of logical blocks={}", c.last_lba, c.last_lba, c.Blocks());
  ctx.out.Say(" Logical block length={} bytes", c.block_length);
  ctx.out.Say(" Device size: {} bytes, {}", c.Bytes(), MiB(c.Bytes()));
  ctx.doc["last_lba"] = c.last_lba;
  ctx.doc["blocks"] = c.Blocks();
  ctx.doc["block_length"] = c.block_length;
  ctx.doc["bytes"] = c.Bytes();
  // Stores the size in MiB as a fraction, for example 2097152 bytes gives 2.0. The printed line
  // uses MiB() instead.
  ctx.doc["mib"] = static_cast<double>(c.Bytes()) / (1024.0 * 1024.0);
  return ExitStatus::kSuccess;
}

// The sense data describes the disk's condition at this moment. After a failed step in the same
// session it reports that failure, and on a fresh bench it reports No Sense.
ExitStatus Sense(Context& ctx) {
  const RequestOutcome outcome = ctx.session.Scsi({kRequestSense, 0, 0, 0, kSenseLength, 0}, kSenseLength);
  ShowRequest(ctx, "REQUEST SENSE", outcome);
  if (!outcome.Succeeded()) return outcome.status;
  const SenseData sense = ParseSense(outcome.request->data);
  ctx.out.SayText(DescribeSense(sense));
  ctx.doc["sense"] = SenseJson(sense);
  return ExitStatus::kSuccess;
}

}  // namespace

// Each table row pairs a CLI subcommand with the handler to run when that subcommand is chosen;
// rows are appended in the order the subcommands are registered.
void AddDiskCommands(CLI::App& app, CommandTable& table) {
  table.push_back({app.add_subcommand("inquiry", "INQUIRY: the disk's identification"), Inquiry});
  table.push_back({app.add_subcommand("tur", "TEST UNIT READY"), TestUnitReady});
  table.push_back(
      {app.add_subcommand("capacity", "READ CAPACITY(10): last LBA, number of blocks, size"), ShowCapacity});

  table.push_back({app.add_subcommand("sense",
                                      "REQUEST SENSE: the disk's sense data now, in words (after a failed step of "
                                      "the same session, that failure's; a fresh bench has none: No Sense)"),
                   Sense});
}

}  // namespace sdctl
