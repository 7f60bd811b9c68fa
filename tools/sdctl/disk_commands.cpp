// The disk commands: the card as the system's disk class sees it, through
// SCSI requests at target 0, LUN 0.
#include <CLI/CLI.hpp>
#include <algorithm>
#include <memory>

#include "tools/sdctl/cli.h"
#include "tools/sdctl/commands_common.h"

namespace sdctl {
namespace {

constexpr std::uint8_t kTestUnitReady = 0x00;
constexpr std::uint8_t kRequestSense = 0x03;
constexpr std::uint8_t kInquiry = 0x12;
constexpr std::uint8_t kInquiryLength = 36;
constexpr std::uint8_t kSenseLength = 18;
constexpr std::uint8_t kPeripheralTypeMask = 0x1F;
constexpr std::uint8_t kRemovableBit = 0x80;

std::string Text(const std::vector<std::uint8_t>& data, std::size_t at, std::size_t length) {
  std::string text;
  for (std::size_t i = at; i < at + length && i < data.size(); ++i)
    text += (data[i] >= 0x20 && data[i] < 0x7F) ? static_cast<char>(data[i]) : '.';
  return text;
}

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

ExitStatus Inquiry(Context& ctx) {
  const RequestOutcome outcome = ctx.session.Scsi({kInquiry, 0, 0, 0, kInquiryLength, 0}, kInquiryLength);
  ShowRequest(ctx, "INQUIRY", outcome);
  if (!outcome.Succeeded()) return outcome.status;
  const auto& data = outcome.request->data;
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
  ctx.doc["raw"] = HexString(data);
  return ExitStatus::kSuccess;
}

ExitStatus TestUnitReady(Context& ctx) {
  const RequestOutcome outcome = ctx.session.Scsi({kTestUnitReady, 0, 0, 0, 0, 0}, 0);
  ShowRequest(ctx, "TEST UNIT READY", outcome);
  if (outcome.Succeeded()) ctx.out.Say("Ready");
  ctx.doc["ready"] = outcome.Succeeded();
  return outcome.status;
}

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
  ctx.doc["mib"] = static_cast<double>(c.Bytes()) / (1024.0 * 1024.0);
  return ExitStatus::kSuccess;
}

// The disk's block length, from READ CAPACITY; shows the failure otherwise.
std::optional<std::uint32_t> BlockLength(Context& ctx, ExitStatus& status) {
  const CapacityOutcome outcome = ReadCapacity(ctx.session);
  if (!outcome.capacity || outcome.capacity->block_length == 0) {
    ShowRequest(ctx, "READ CAPACITY(10)", outcome.request);
    status = outcome.request.Succeeded() ? ExitStatus::kOtherError : outcome.request.status;
    return std::nullopt;
  }
  return outcome.capacity->block_length;
}

struct ReadOptions {
  std::uint32_t lba = 0;
  std::uint32_t count = 0;
  std::string out_file;
};

// A range of blocks must not run past the last block number a CDB can carry.
void CheckRange(std::uint32_t lba, std::uint64_t blocks) {
  if (std::uint64_t{lba} + blocks > (std::uint64_t{1} << 32))
    throw Failure(ExitStatus::kUsage, fmt::format("blocks from {} on run past LBA 4294967295", lba));
}

ExitStatus Read(Context& ctx, const ReadOptions& o) {
  CheckRange(o.lba, o.count);
  ExitStatus status = ExitStatus::kSuccess;
  const auto block_length = BlockLength(ctx, status);
  if (!block_length) return status;
  const std::uint32_t per_request = kMaxTransfer / *block_length;
  std::vector<std::uint8_t> data;
  data.reserve(std::uint64_t{o.count} * *block_length);
  sim::Time virtual_time = 0;
  std::uint32_t requests = 0;
  for (std::uint32_t done = 0; done < o.count;) {
    const std::uint32_t blocks = std::min(per_request, o.count - done);
    const std::uint32_t lba = o.lba + done;
    const RequestOutcome outcome =
        ctx.session.Scsi(Cdb10(kRead10, lba, static_cast<std::uint16_t>(blocks)), blocks * *block_length);
    ++requests;
    virtual_time += outcome.virtual_time;
    if (!outcome.Succeeded()) {
      ShowRequest(ctx, fmt::format("READ(10) at LBA {}", lba), outcome);
      ctx.doc["blocks_read"] = done;
      return outcome.status;
    }
    data.insert(data.end(), outcome.request->data.begin(), outcome.request->data.end());
    done += blocks;
  }
  ctx.out.Say("READ(10): {} blocks of {} bytes from LBA {} in {} request{}, {} us of virtual time", o.count,
              *block_length, o.lba, requests, requests == 1 ? "" : "s", virtual_time / sim::kMicrosecond);
  ctx.doc["lba"] = o.lba;
  ctx.doc["blocks"] = o.count;
  ctx.doc["block_length"] = *block_length;
  ctx.doc["bytes"] = data.size();
  ctx.doc["requests"] = requests;
  ctx.doc["virtual_time_ns"] = virtual_time;
  if (!o.out_file.empty()) {
    WriteFile(o.out_file, data);
    ctx.out.Say("Wrote {} bytes to {}", data.size(), o.out_file);
    ctx.doc["out"] = o.out_file;
  } else {
    ctx.out.SayText(HexDump(data, std::uint64_t{o.lba} * *block_length));
    ctx.doc["data"] = HexString(data);
  }
  return ExitStatus::kSuccess;
}

struct WriteOptions {
  std::uint32_t lba = 0;
  std::string in_file;
};

ExitStatus Write(Context& ctx, const WriteOptions& o) {
  const std::vector<std::uint8_t> data = ReadFile(o.in_file);
  if (data.empty()) throw Failure(ExitStatus::kUsage, fmt::format("{} is empty: nothing to write", o.in_file));
  ExitStatus status = ExitStatus::kSuccess;
  const auto block_length = BlockLength(ctx, status);
  if (!block_length) return status;
  // Whole blocks, or less than one (which the card takes as a partial block).
  if (data.size() > *block_length && data.size() % *block_length != 0)
    throw Failure(ExitStatus::kUsage,
                  fmt::format("{} holds {} bytes: a write is whole blocks of {} bytes, or less than one block",
                              o.in_file, data.size(), *block_length));
  CheckRange(o.lba, (data.size() + *block_length - 1) / *block_length);
  const std::uint32_t per_request = kMaxTransfer - kMaxTransfer % *block_length;
  sim::Time virtual_time = 0;
  std::uint32_t requests = 0;
  for (std::size_t done = 0; done < data.size();) {
    const auto length = static_cast<std::uint32_t>(std::min<std::size_t>(per_request, data.size() - done));
    const auto lba = static_cast<std::uint32_t>(o.lba + done / *block_length);
    const auto blocks = static_cast<std::uint16_t>((length + *block_length - 1) / *block_length);
    std::vector<std::uint8_t> chunk(data.begin() + static_cast<std::ptrdiff_t>(done),
                                    data.begin() + static_cast<std::ptrdiff_t>(done + length));
    const RequestOutcome outcome = ctx.session.Scsi(Cdb10(kWrite10, lba, blocks), length, std::move(chunk));
    ++requests;
    virtual_time += outcome.virtual_time;
    if (!outcome.Succeeded()) {
      ShowRequest(ctx, fmt::format("WRITE(10) at LBA {}", lba), outcome);
      ctx.doc["bytes_written"] = done;
      return outcome.status;
    }
    done += length;
  }
  ctx.out.Say("WRITE(10): {} bytes from {} at LBA {} in {} request{}, {} us of virtual time", data.size(),
              o.in_file, o.lba, requests, requests == 1 ? "" : "s", virtual_time / sim::kMicrosecond);
  ctx.doc["lba"] = o.lba;
  ctx.doc["bytes"] = data.size();
  ctx.doc["block_length"] = *block_length;
  ctx.doc["requests"] = requests;
  ctx.doc["virtual_time_ns"] = virtual_time;
  return ExitStatus::kSuccess;
}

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

void AddDiskCommands(CLI::App& app, CommandTable& table) {
  table.push_back({app.add_subcommand("inquiry", "INQUIRY: the disk's identification"), Inquiry});
  table.push_back({app.add_subcommand("tur", "TEST UNIT READY"), TestUnitReady});
  table.push_back(
      {app.add_subcommand("capacity", "READ CAPACITY(10): last LBA, number of blocks, size"), ShowCapacity});

  auto read = std::make_shared<ReadOptions>();
  CLI::App* read_app = app.add_subcommand("read", "READ(10): COUNT blocks from LBA, as a hex dump or into a file");
  read_app->add_option("lba", read->lba, "First logical block")->required();
  read_app->add_option("count", read->count, "Number of blocks")->required()->check(CLI::PositiveNumber);
  read_app->add_option("--out", read->out_file, "Write the data to this file instead of a hex dump")
      ->type_name("FILE");
  table.push_back({read_app, [read](Context& ctx) { return Read(ctx, *read); }});

  auto write = std::make_shared<WriteOptions>();
  CLI::App* write_app = app.add_subcommand(
      "write", "WRITE(10): the bytes of FILE from LBA on (whole blocks, or less than one block)");
  write_app->add_option("lba", write->lba, "First logical block")->required();
  write_app->add_option("file", write->in_file, "File whose bytes are written")->required();
  table.push_back({write_app, [write](Context& ctx) { return Write(ctx, *write); }});

  table.push_back({app.add_subcommand("sense", "REQUEST SENSE: the sense data of the last failure, in words"),
                   Sense});
}

}  // namespace sdctl
