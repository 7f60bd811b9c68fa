// Any CDB through the driver (raw), and the disk commands that have no
// other use in sdctl: MODE SENSE(6), START STOP UNIT, PREVENT ALLOW MEDIUM
// REMOVAL and VERIFY(10).
#include <CLI/CLI.hpp>
#include <cctype>
#include <memory>

#include "tools/sdctl/cli.h"
#include "tools/sdctl/commands_common.h"
#include "tools/sdctl/files.h"
#include "tools/sdctl/numbers.h"

namespace sdctl {
namespace {

constexpr std::uint8_t kModeSense6 = 0x1A;
constexpr std::uint8_t kStartStopUnit = 0x1B;
constexpr std::uint8_t kPreventAllow = 0x1E;
constexpr std::uint8_t kVerify10 = 0x2F;
// Page code 0x3F in byte 2 asks for all pages, but with the allocation length of 4 below, only the
// 4-byte mode parameter header comes back.
constexpr std::uint8_t kAllPages = 0x3F;
constexpr std::uint8_t kModeSenseLength = 4;
// START is bit 0 and LOEJ is bit 1 of byte 4 of START STOP UNIT.
constexpr std::uint8_t kStartBit = 0x01;
constexpr std::uint8_t kLoadEjectBit = 0x02;
// PREVENT is bit 0 of byte 4 of PREVENT ALLOW MEDIUM REMOVAL.
constexpr std::uint8_t kPreventBit = 0x01;
constexpr std::uint8_t kWriteProtectBit = 0x80;  // device-specific byte of the mode header
constexpr std::size_t kShortestCdb = 6;
constexpr std::size_t kLongestCdb = 16;
// The transfer length of a 10-byte CDB has 16 bits, so 65535 blocks is the most one VERIFY(10) can
// name. This bound also keeps the uint16_t cast in Verify10 lossless.
constexpr std::uint64_t kMostBlocksPerCdb = 0xFFFF;
// Opcodes that change the card's contents, refused on a read-only image.
constexpr std::uint8_t kWritingOpcodes[] = {kWrite10, VENDOR_OP_EXCLUSIVE, VENDOR_OP_SHARED};

// "12 00 00 00 24 00", "120000002400" or the bytes as separate words.
std::vector<std::uint8_t> ParseCdb(const std::vector<std::string>& words) {
  // Separators are dropped first, so the forms can be mixed: "12:00:00:00:24:00" and "1200 0000
  // 2400" both give the same six bytes.
  std::string digits;
  for (const std::string& word : words)
    for (const char c : word)
      if (c != ' ' && c != ',' && c != ':') digits += c;
  // Only one 0x prefix, at the very start of the joined digits, is removed. A 0x before a later
  // byte remains and fails the hex check.
  if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) digits.erase(0, 2);
  std::vector<std::uint8_t> cdb;
  for (const char c : digits)
    if (!std::isxdigit(static_cast<unsigned char>(c)))
      throw Failure(ExitStatus::kUsage,
                    fmt::format("CDB '{}': write the bytes in hex, such as 12 00 00 00 24 00", fmt::join(words, " ")));
  if (digits.size() % 2 != 0)
    throw Failure(ExitStatus::kUsage, "CDB: an odd number of hex digits; every byte takes two");
  for (std::size_t i = 0; i < digits.size(); i += 2)
    cdb.push_back(static_cast<std::uint8_t>(std::stoul(digits.substr(i, 2), nullptr, 16)));
  // The size is checked after decoding, so "12 00 00 00 24" (five bytes) is a usage error.
  if (cdb.size() < kShortestCdb || cdb.size() > kLongestCdb)
    throw Failure(ExitStatus::kUsage, fmt::format("CDB of {} bytes: a CDB has 6 to 16 bytes", cdb.size()));
  return cdb;
}

// --length is kept as text so that an absent option (empty) differs from an explicit 0. Both the
// default from --in and the --out check rely on that.
struct RawOptions {
  std::vector<std::string> cdb;
  std::string in_file;
  std::string out_file;
  std::string length;
};

// Operation codes of the commands that return data (INQUIRY, REQUEST
// SENSE, MODE SENSE(6), READ CAPACITY(10), READ(6), READ(10)): sent without
// --length they bring nothing back, which deserves a word.
constexpr std::uint8_t kDataInOpcodes[] = {0x12, 0x03, 0x1A, 0x25, 0x08, 0x28};

// Exact match on the opcode only; the other CDB bytes are not looked at.
bool ReturnsData(std::uint8_t opcode) {
  for (const std::uint8_t data_in : kDataInOpcodes)
    if (opcode == data_in) return true;
  return false;
}

// Every check that can refuse the command runs before the request is sent: CDB syntax, the
// --length range, writes on a read-only image, the input size, and --out without --length. Data
// read is shown or written only when the request succeeded, nothing was sent, and a nonzero length
// was asked for.
ExitStatus Raw(Context& ctx, const RawOptions& o) {
  const std::vector<std::uint8_t> cdb = ParseCdb(o.cdb);
  std::vector<std::uint8_t> data_out;
  std::uint32_t length = 0;
  if (!o.length.empty()) length = static_cast<std::uint32_t>(ParseNumber(o.length, "--length", kMaxTransfer));
  for (const std::uint8_t opcode : kWritingOpcodes)
    if (cdb[0] == opcode || !o.in_file.empty()) ctx.session.RefuseWrite("raw " + HexString(cdb));
  // The input must hold between 1 byte and kMaxTransfer bytes.
  if (!o.in_file.empty()) {
    ctx.session.RefuseImage(o.in_file, "input");
    data_out = ReadInput(o.in_file);
    if (data_out.size() > kMaxTransfer)
      throw Failure(ExitStatus::kUsage, fmt::format("{} holds {} bytes; a request carries at most {}", o.in_file,
                                                    data_out.size(), kMaxTransfer));
    if (data_out.empty()) throw Failure(ExitStatus::kUsage, fmt::format("{} is empty: no data to send", o.in_file));
    // An explicit --length wins over the input size. Without it, a 512-byte file sends with length
    // 512.
    if (o.length.empty()) length = static_cast<std::uint32_t>(data_out.size());
  }
  // This is checked before the request, so no command is sent only to have its data dropped.
  if (!o.out_file.empty() && o.length.empty())
    throw Failure(ExitStatus::kUsage, "--out needs --length N: how many bytes to ask for");
  PrepareOutput(ctx, o.out_file);
  const RequestOutcome outcome = ctx.session.Scsi(cdb, length, std::move(data_out));
  ShowRequest(ctx, fmt::format("CDB {}", HexString(cdb)), outcome);
  ctx.doc["cdb"] = HexString(cdb);
  ctx.doc["length"] = length;
  // For example, "raw 12 00 00 00 24 00" without --length succeeds with no data, so both the
  // warning and the document's hint point to --length.
  if (outcome.Succeeded() && o.in_file.empty() && length == 0 && ReturnsData(cdb[0])) {
    ctx.out.Warn("raw: this command returns data, and none was asked for: add --length N to receive it");
    ctx.doc["hint"] = "add --length N to receive the data";
  }
  // The exits are: a failed request, data that was sent with --in (nothing to show back), or no
  // data asked for.
  if (!outcome.Succeeded() || o.in_file.size() || length == 0) return outcome.status;
  const std::vector<std::uint8_t>& data = outcome.request->data;
  if (!o.out_file.empty()) {
    WriteOutput(o.out_file, data, ctx.out.Out());
    ctx.out.Say("Wrote {} bytes to {}", data.size(), o.out_file == "-" ? "standard output" : o.out_file);
    ctx.doc["out"] = o.out_file;
  } else {
    // The hex dump only reaches a person and the base64 copy only matters in the document, since
    // SayText is silent in --json mode.
    ctx.out.SayText(HexDump(data));
    PutData(ctx.doc, data);
  }
  return ExitStatus::kSuccess;
}

// Reads only the four header bytes: mode data length, medium type, the device-specific byte and
// the block descriptor length.
ExitStatus ModeSense(Context& ctx) {
  const RequestOutcome outcome =
      ctx.session.Scsi({kModeSense6, 0, kAllPages, 0, kModeSenseLength, 0}, kModeSenseLength);
  ShowRequest(ctx, "MODE SENSE(6)", outcome);
  if (!outcome.Succeeded()) return outcome.status;
  const auto& d = outcome.request->data;
  // WP is bit 7 of the device-specific byte, d[2]; a --read-only image reports it as set.
  const bool protect = (d[2] & kWriteProtectBit) != 0;
  ctx.out.Say(" Mode data length={}, medium type=0x{:02x}, WP={}, block descriptor length={}", d[0], d[1],
              protect ? 1 : 0, d[3]);
  ctx.doc["mode_data_length"] = d[0];
  ctx.doc["medium_type"] = d[1];
  ctx.doc["write_protected"] = protect;
  ctx.doc["block_descriptor_length"] = d[3];
  return ExitStatus::kSuccess;
}

struct StartStopOptions {
  bool start = false;
  bool stop = false;
  bool eject = false;
  bool load = false;
};

// The resulting byte 4: no flags 0x01, --stop 0x00, --load 0x03, --eject 0x02. --start changes
// nothing, since START=1 is the default.
ExitStatus StartStop(Context& ctx, const StartStopOptions& o) {
  std::uint8_t flags = o.stop ? 0 : kStartBit;
  if (o.eject || o.load) flags |= kLoadEjectBit;
  // Eject clears START after LOEJ is set, giving 0x02. --stop with --load gives the same byte,
  // because --stop excludes only --start.
  if (o.eject) flags &= static_cast<std::uint8_t>(~kStartBit);
  const RequestOutcome outcome = ctx.session.Scsi({kStartStopUnit, 0, 0, 0, flags, 0}, 0);
  ShowRequest(
      ctx, fmt::format("START STOP UNIT (START={}, LOEJ={})", flags & kStartBit ? 1 : 0, flags & kLoadEjectBit ? 1 : 0),
      outcome);
  if (outcome.Succeeded()) ctx.session.SetLockHeld(false);  // the driver lets the lock go
  // The document records the bits actually sent, not the flags given.
  ctx.doc["start"] = (flags & kStartBit) != 0;
  ctx.doc["load_eject"] = (flags & kLoadEjectBit) != 0;
  return outcome.status;
}

// Only the exact lowercase words are accepted; anything else is a usage error before any request.
ExitStatus PreventAllow(Context& ctx, const std::string& what) {
  if (what != "prevent" && what != "allow")
    throw Failure(ExitStatus::kUsage, fmt::format("'{}': say prevent or allow", what));
  // prevent sends byte 4 as 0x01, and allow sends 0x00.
  const std::uint8_t prevent = what == "prevent" ? kPreventBit : 0;
  const RequestOutcome outcome = ctx.session.Scsi({kPreventAllow, 0, 0, 0, prevent, 0}, 0);
  ShowRequest(ctx, fmt::format("PREVENT ALLOW MEDIUM REMOVAL ({})", what), outcome);
  ctx.doc["prevent"] = prevent != 0;
  return outcome.status;
}

struct Verify10Options {
  std::string lba;
  std::string count;
};

ExitStatus Verify10(Context& ctx, const Verify10Options& o) {
  const LbaArgument lba_argument = ParseLba(o.lba);
  const std::uint64_t count = ParseNumber(o.count, "COUNT", kMostBlocksPerCdb);
  // A byte offset counts in the disk's 512-byte sectors.
  const std::uint32_t lba = lba_argument.Block(kSectorLength);
  // VERIFY(10) moves no data here, so the data length is 0.
  const RequestOutcome outcome = ctx.session.Scsi(Cdb10(kVerify10, lba, static_cast<std::uint16_t>(count)), 0);
  ShowRequest(ctx, fmt::format("VERIFY(10) of {} block{} at LBA {}", count, count == 1 ? "" : "s", lba), outcome);
  ctx.doc["lba"] = lba;
  ctx.doc["blocks"] = count;
  return outcome.status;
}

}  // namespace

// Each command's options live in a shared_ptr captured by its lambda in the table. The fields
// CLI11 fills while parsing therefore stay alive when the command runs, after this function has
// returned.
void AddRawCommands(CLI::App& app, CommandTable& table) {
  auto raw = std::make_shared<RawOptions>();
  CLI::App* r = app.add_subcommand(
      "raw", "Send any CDB through the driver: status, decoded sense, the data read (--length) or sent (--in)");
  r->add_option("CDB", raw->cdb, "The CDB in hex: 12 00 00 00 24 00, or 120000002400")->required();
  CLI::Option* in = r->add_option("--in", raw->in_file, "Send the bytes of FILE (- for stdin)")->type_name("FILE");
  CLI::Option* out =
      r->add_option("--out", raw->out_file, "Write the data read to FILE (- for stdout)")->type_name("FILE");
  // A raw request either sends data (--in) or receives it (--out), never both.
  in->excludes(out);
  r->add_option("--length", raw->length, "Bytes of data to read (or to send from --in; at most 64K)")->type_name("N");
  table.push_back({r, [raw](Context& ctx) { return Raw(ctx, *raw); }});

  // mode-sense has no options, so the function itself goes into the table.
  table.push_back({app.add_subcommand("mode-sense", "MODE SENSE(6): the mode header, write protection"), ModeSense});

  auto start_stop = std::make_shared<StartStopOptions>();
  CLI::App* ss = app.add_subcommand(
      "start-stop", "START STOP UNIT (the driver lets the lock go and disables the card, whatever the bits)");
  CLI::Option* start = ss->add_flag("--start", start_stop->start, "START=1 (the default)");
  CLI::Option* stop = ss->add_flag("--stop", start_stop->stop, "START=0");
  CLI::Option* eject = ss->add_flag("--eject", start_stop->eject, "LOEJ=1 with START=0");
  CLI::Option* load = ss->add_flag("--load", start_stop->load, "LOEJ=1 with START=1");
  // --stop with --load stays allowed; StartStop turns it into LOEJ=1, START=0.
  start->excludes(stop);
  eject->excludes(load);
  table.push_back({ss, [start_stop](Context& ctx) { return StartStop(ctx, *start_stop); }});

  auto what = std::make_shared<std::string>();
  CLI::App* pa = app.add_subcommand("prevent-allow", "PREVENT ALLOW MEDIUM REMOVAL");
  // Taken as any word here; PreventAllow checks it is prevent or allow.
  pa->add_option("WHAT", *what, "prevent or allow")->required();
  table.push_back({pa, [what](Context& ctx) { return PreventAllow(ctx, *what); }});

  auto verify = std::make_shared<Verify10Options>();
  CLI::App* v = app.add_subcommand("verify10", "VERIFY(10) of COUNT blocks at LBA (the driver does not read the card)");
  v->add_option("LBA", verify->lba, "First logical block")->required();
  v->add_option("COUNT", verify->count, "Number of blocks (at most 65535)")->required();
  table.push_back({v, [verify](Context& ctx) { return Verify10(ctx, *verify); }});
}

}  // namespace sdctl
