// The block transfer commands: read, write, verify and fill, through
// READ(10) and WRITE(10) in requests of at most 64 KiB. Ranges are checked
// against the disk's capacity before the first request, data streams to and
// from files, and long transfers show a progress line.
#include <CLI/CLI.hpp>
#include <algorithm>
#include <functional>
#include <memory>
#include <random>

#include "tools/sdctl/cli.h"
#include "tools/sdctl/commands_common.h"
#include "tools/sdctl/files.h"
#include "tools/sdctl/interrupt.h"
#include "tools/sdctl/numbers.h"
#include "tools/sdctl/progress.h"

namespace sdctl {
namespace {

constexpr const char* kStandard = "-";

// Where on the disk a transfer starts: the disk's capacity from READ
// CAPACITY, its block length, and the first block the LBA argument names.
struct Place {
  Capacity capacity;
  std::uint32_t block_length = 0;
  std::uint32_t lba = 0;
};

constexpr std::uint8_t kTestUnitReady = 0x00;
// The unit attention that says the card in the slot may be another one.
constexpr std::uint8_t kAscMediumChanged = 0x28;

// Asks TEST UNIT READY before anything else, so that a unit attention the
// disk holds is seen here rather than taken silently by READ CAPACITY. A
// card change stops the command (exit 6) unless --ignore-change was given;
// any unit attention is named on stderr and in the document. Returns
// whether the command goes on.
bool CheckCardChange(Context& ctx, ExitStatus& status) {
  const RequestOutcome tur = ctx.session.Scsi({kTestUnitReady, 0, 0, 0, 0, 0}, 0);
  const bool attention = tur.sense && tur.sense->present && tur.sense->key == sense_key::kUnitAttention;
  const bool changed = attention && tur.sense->asc == kAscMediumChanged;
  ctx.doc["card_changed"] = changed;
  if (!attention) return true;
  ctx.doc["unit_attention"] = SenseJson(*tur.sense);
  const std::string words = AdditionalSenseText(tur.sense->asc, tur.sense->ascq);
  if (!changed) {
    ctx.out.Warn("the disk reported a unit attention ({}); going on", words);
    return true;
  }
  if (ctx.request.ignore_change) {
    ctx.out.Warn("the card in the slot has changed ({}); going on as --ignore-change asks", words);
    return true;
  }
  ctx.out.Warn(
      "the card in the slot has changed ({}): what it holds is another card's data; stopped before touching it "
      "(--ignore-change goes on)",
      words);
  status = ExitStatus::kUnitAttention;
  return false;
}

// Sends READ CAPACITY (after the card-change check); shows the failure and
// sets `status` when the disk gives none.
std::optional<Place> FindPlace(Context& ctx, const LbaArgument& lba, ExitStatus& status) {
  if (!CheckCardChange(ctx, status)) return std::nullopt;
  const CapacityOutcome outcome = ReadCapacity(ctx.session);
  if (!outcome.capacity || outcome.capacity->block_length == 0) {
    ShowRequest(ctx, "READ CAPACITY(10)", outcome.request);
    status = outcome.request.Succeeded() ? ExitStatus::kOtherError : outcome.request.status;
    return std::nullopt;
  }
  const std::uint32_t block_length = outcome.capacity->block_length;
  return Place{*outcome.capacity, block_length, lba.Block(block_length)};
}

// A file named on the command line, as the messages name it.
std::string InputName(const std::string& path) { return path == kStandard ? "standard input" : path; }

std::uint64_t ParseCount(const std::string& text) {
  const std::uint64_t count = ParseNumber(text, "COUNT", UINT32_MAX);
  if (count == 0) throw Failure(ExitStatus::kUsage, "COUNT 0: give at least one block");
  return count;
}

// The blocks [lba, lba + blocks) must lie on the disk. Refused before any
// request is sent, as the disk itself would refuse it.
void CheckRange(std::uint32_t lba, std::uint64_t blocks, const Capacity& capacity) {
  if (std::uint64_t{lba} + blocks > capacity.Blocks())
    throw Failure(
        ExitStatus::kLbaOutOfRange,
        fmt::format("{} block{} from LBA {} run past the end of the disk: its last block is {} "
                    "({} blocks of {} bytes)",
                    blocks, blocks == 1 ? "" : "s", lba, capacity.last_lba, capacity.Blocks(), capacity.block_length));
}

// The request that failed: where it started, how many blocks it covered
// and, when the sense data gives it, the first block that failed.
struct FailedRequest {
  std::uint32_t lba = 0;
  std::uint32_t blocks = 0;
  std::optional<std::uint32_t> failing_lba;
};

// Where a transfer stands.
struct Moved {
  ExitStatus status = ExitStatus::kSuccess;
  std::uint64_t bytes = 0;  // what the requests that completed GOOD covered
  std::uint32_t requests = 0;
  sim::Time virtual_time = 0;
  int signal = 0;  // the signal that stopped the transfer between requests
  std::optional<FailedRequest> failed;
  std::uint32_t tail = 0;  // bytes at the end of the input short of a whole block (not written)
};

// Stops the transfer before its next request when a signal came.
bool Interrupted(Moved& moved) {
  moved.signal = CaughtSignal();
  if (moved.signal == 0) return false;
  moved.status = StatusForSignal(moved.signal);
  return true;
}

// Counts a request of a transfer; shows it and records its status when it
// failed. Returns whether the transfer goes on.
bool Account(Context& ctx, Moved& moved, const RequestOutcome& outcome, const char* what, std::uint32_t at,
             std::uint32_t blocks) {
  ++moved.requests;
  moved.virtual_time += outcome.virtual_time;
  if (outcome.Succeeded()) return true;
  ShowRequest(ctx, fmt::format("{} at LBA {}", what, at), outcome);
  moved.status = outcome.status;
  moved.failed = FailedRequest{at, blocks, std::nullopt};
  // The information field names the failing block only where it lies past
  // the request's first block within it: the disk here sets VALID with the
  // field left 0, which would name the first block of every request at 0.
  if (outcome.sense && outcome.sense->information && *outcome.sense->information > at &&
      *outcome.sense->information < std::uint64_t{at} + blocks)
    moved.failed->failing_lba = outcome.sense->information;
  return false;
}

// Reads `blocks` blocks from `lba` in requests of at most 64 KiB, giving
// each request's data to `sink` (which may stop the transfer by returning
// false). Shows the failed request.
Moved ReadBlocks(Context& ctx, std::uint32_t lba, std::uint64_t blocks, std::uint32_t block_length,
                 const std::function<bool(std::span<const std::uint8_t>)>& sink, const char* what) {
  Moved moved;
  Progress progress(ctx.out, what, blocks * block_length);
  const std::uint32_t per_request = kMaxTransfer / block_length;
  for (std::uint64_t done = 0; done < blocks;) {
    if (Interrupted(moved)) return moved;
    const auto count = static_cast<std::uint32_t>(std::min<std::uint64_t>(per_request, blocks - done));
    const auto at = static_cast<std::uint32_t>(lba + done);
    const RequestOutcome outcome =
        ctx.session.Scsi(Cdb10(kRead10, at, static_cast<std::uint16_t>(count)), count * block_length);
    if (!Account(ctx, moved, outcome, "READ(10)", at, count)) return moved;
    done += count;
    moved.bytes += outcome.request->data.size();
    if (!sink(outcome.request->data)) return moved;
    progress.Update(moved.bytes);
  }
  return moved;
}

// Fills the start of `chunk` with the next bytes to write; returns how many
// (fewer than asked only at the end of the input).
using Source = std::function<std::size_t(std::span<std::uint8_t> chunk)>;

// Writes at most `limit` bytes from `lba` on, taking them from `source`,
// whole blocks per request (less than one block in all goes as one short
// block); no more than one request's data is held at a time. Shows the
// failed request.
Moved WriteBlocks(Context& ctx, std::uint32_t lba, std::uint64_t limit, std::uint32_t block_length,
                  const Source& source) {
  Moved moved;
  Progress progress(ctx.out, "write", limit);
  const std::uint32_t per_request = kMaxTransfer - kMaxTransfer % block_length;
  while (moved.bytes < limit) {
    if (Interrupted(moved)) return moved;
    const auto want = static_cast<std::uint32_t>(std::min<std::uint64_t>(per_request, limit - moved.bytes));
    std::vector<std::uint8_t> chunk(want);
    const auto size = static_cast<std::uint32_t>(source(chunk));
    // A signal that stopped the wait for input: what came is not sent.
    if (Interrupted(moved) || size == 0) return moved;
    // Whole blocks, or less than one block in all (the card takes it as a
    // short block); a piece of a block at the end of a longer input is not
    // sent, and the caller says so.
    const bool lone_short_block = moved.bytes == 0 && size < block_length;
    moved.tail = lone_short_block ? 0 : size % block_length;
    chunk.resize(size - moved.tail);
    if (chunk.empty()) return moved;
    const auto length = static_cast<std::uint32_t>(chunk.size());
    const auto at = static_cast<std::uint32_t>(lba + moved.bytes / block_length);
    const auto blocks = static_cast<std::uint16_t>((length + block_length - 1) / block_length);
    const RequestOutcome outcome = ctx.session.Scsi(Cdb10(kWrite10, at, blocks), length, std::move(chunk));
    if (!Account(ctx, moved, outcome, "WRITE(10)", at, blocks)) return moved;
    moved.bytes += length;
    progress.Update(moved.bytes);
    if (moved.tail != 0) return moved;
  }
  return moved;
}

std::string Requests(std::uint32_t requests) { return fmt::format("{} request{}", requests, requests == 1 ? "" : "s"); }

// "1 block", "2 blocks".
std::string Blocks(std::uint64_t count) { return fmt::format("{} block{}", count, count == 1 ? "" : "s"); }

// How far a transfer that stopped got: a failed request (what the requests
// before it covered, and that its own blocks may be partly done) or a
// signal (as dd reports it, on stderr). Fills the document to match.
void ReportStop(Context& ctx, const Moved& moved, bool writing, std::uint32_t lba, std::uint32_t block_length) {
  const char* verb = writing ? "written" : "read";
  const std::uint64_t blocks = (moved.bytes + block_length - 1) / block_length;
  const std::string covered =
      moved.bytes == 0 ? "nothing"
                       : fmt::format("{} bytes ({}, LBA {} to {})", moved.bytes, Blocks(blocks), lba, lba + blocks - 1);
  ctx.doc["blocks_done"] = blocks;
  if (moved.failed) {
    const FailedRequest& f = *moved.failed;
    ctx.out.Say("{}: {} before the failed request; its {} from LBA {} may be partly {}", writing ? "Written" : "Read",
                covered, Blocks(f.blocks), f.lba, verb);
    nlohmann::json failed = {{"lba", f.lba}, {"blocks", f.blocks}};
    failed[writing ? "may_be_partly_written" : "may_be_partly_read"] = true;
    if (f.failing_lba) {
      failed["failing_lba"] = *f.failing_lba;
      ctx.out.Say("The disk names LBA {} as the first block that failed", *f.failing_lba);
    }
    ctx.doc["failed_request"] = failed;
  }
  if (moved.signal != 0) {
    ctx.out.Warn("interrupted by {}: {} {} from LBA {} in {}", SignalName(moved.signal), covered, verb, lba,
                 Requests(moved.requests));
    ctx.doc["interrupted"] = true;
    ctx.doc["signal"] = SignalName(moved.signal);
  }
}

void RecordMoved(Context& ctx, const Moved& moved) {
  ctx.doc["requests"] = moved.requests;
  ctx.doc["virtual_time_ns"] = moved.virtual_time;
}

// ---------------------------------------------------------------------------

struct ReadOptions {
  std::string lba;
  std::string count;
  std::string out_file;
};

ExitStatus Read(Context& ctx, const ReadOptions& o) {
  const LbaArgument lba_argument = ParseLba(o.lba);
  const std::uint64_t count = ParseCount(o.count);
  PrepareOutput(ctx, o.out_file);
  ExitStatus status = ExitStatus::kSuccess;
  const auto place = FindPlace(ctx, lba_argument, status);
  if (!place) return status;
  const std::uint32_t block_length = place->block_length;
  const std::uint32_t lba = place->lba;
  CheckRange(lba, count, place->capacity);
  const std::uint64_t bytes = count * block_length;
  if (o.out_file.empty() && ctx.out.Json() && bytes > kJsonDataLimit)
    throw Failure(ExitStatus::kUsage, fmt::format("{} bytes are more than a JSON document carries (at most {}): "
                                                  "add --out FILE",
                                                  bytes, kJsonDataLimit));
  ctx.doc["lba"] = lba;
  ctx.doc["blocks"] = count;
  ctx.doc["block_length"] = block_length;

  std::unique_ptr<OutputFile> file;
  HexDumper dumper(std::uint64_t{lba} * block_length);
  std::vector<std::uint8_t> json_data;
  if (!o.out_file.empty()) file = std::make_unique<OutputFile>(o.out_file, ctx.out.Out());
  const Moved moved = ReadBlocks(
      ctx, lba, count, block_length,
      [&](std::span<const std::uint8_t> data) {
        if (file)
          file->Write(data);
        else if (ctx.out.Json())
          json_data.insert(json_data.end(), data.begin(), data.end());
        else
          ctx.out.SayText(dumper.Add(data));
        return true;
      },
      "read");
  if (file)
    file->Close();
  else if (!ctx.out.Json())
    ctx.out.SayText(dumper.Finish());
  RecordMoved(ctx, moved);
  ctx.doc["bytes"] = moved.bytes;
  if (moved.status != ExitStatus::kSuccess) {
    ctx.doc["blocks_read"] = moved.bytes / block_length;
    ReportStop(ctx, moved, false, lba, block_length);
    if (file) ctx.doc["out"] = o.out_file;
    if (!file && ctx.out.Json()) PutData(ctx.doc, json_data);
    return moved.status;
  }
  ctx.out.Say("READ(10): {} of {} bytes from LBA {} in {}, {} us of virtual time", Blocks(count), block_length, lba,
              Requests(moved.requests), moved.virtual_time / sim::kMicrosecond);
  if (file) {
    ctx.out.Say("Wrote {} bytes to {}", file->Written(), file->Name());
    ctx.doc["out"] = o.out_file;
  } else if (ctx.out.Json()) {
    PutData(ctx.doc, json_data);
  }
  return ExitStatus::kSuccess;
}

// ---------------------------------------------------------------------------

struct WriteOptions {
  std::string lba;
  std::string in_file;
};

ExitStatus Write(Context& ctx, const WriteOptions& o) {
  ctx.session.RefuseWrite("write");
  const LbaArgument lba_argument = ParseLba(o.lba);
  ctx.session.RefuseImage(o.in_file, "input");
  InputFile input(o.in_file);
  const std::string& name = input.Name();
  ctx.doc["bytes_written"] = 0;
  const std::optional<std::uint64_t> size = input.Size();
  if (size && *size == 0) throw Failure(ExitStatus::kUsage, fmt::format("{} is empty: nothing to write", name));
  ExitStatus status = ExitStatus::kSuccess;
  const auto place = FindPlace(ctx, lba_argument, status);
  if (!place) return status;
  const std::uint32_t block_length = place->block_length;
  const std::uint32_t lba = place->lba;
  ctx.doc["lba"] = lba;
  ctx.doc["block_length"] = block_length;
  // A file of known size is judged whole before anything is sent: whole
  // blocks, or less than one (which the card takes as a partial block), and
  // on the disk. A stream (a pipe, /dev/zero) is written as it comes and
  // stops at the end of the disk, as dd does.
  if (size && *size > block_length && *size % block_length != 0)
    throw Failure(ExitStatus::kUsage,
                  fmt::format("{} holds {} bytes: a write is whole blocks of {} bytes, or less than one block", name,
                              *size, block_length));
  if (size) CheckRange(lba, (*size + block_length - 1) / block_length, place->capacity);
  if (lba > place->capacity.last_lba) CheckRange(lba, 1, place->capacity);
  const std::uint64_t room = (place->capacity.Blocks() - lba) * block_length;
  const Moved moved = WriteBlocks(ctx, lba, size ? *size : room, block_length,
                                  [&](std::span<std::uint8_t> chunk) { return input.Read(chunk); });
  RecordMoved(ctx, moved);
  ctx.doc["bytes_written"] = moved.bytes;
  if (size) ctx.doc["bytes"] = *size;
  if (moved.status != ExitStatus::kSuccess) {
    ReportStop(ctx, moved, true, lba, block_length);
    return moved.status;
  }
  if (moved.bytes == 0) throw Failure(ExitStatus::kUsage, fmt::format("{} is empty: nothing to write", name));
  ctx.out.Say("WRITE(10): {} bytes from {} at LBA {} in {}, {} us of virtual time", moved.bytes, name, lba,
              Requests(moved.requests), moved.virtual_time / sim::kMicrosecond);
  if (moved.tail != 0)
    throw Failure(ExitStatus::kUsage,
                  fmt::format("{} ended {} bytes into a block of {}: a write is whole blocks, so those last bytes "
                              "were not written",
                              name, moved.tail, block_length));
  if (!size && moved.bytes == room && input.More()) {
    ctx.doc["stopped_at_end"] = true;
    throw Failure(ExitStatus::kLbaOutOfRange,
                  fmt::format("the disk ends at LBA {}: {} held more than the {} bytes written from LBA {}",
                              place->capacity.last_lba, name, moved.bytes, lba));
  }
  return ExitStatus::kSuccess;
}

// ---------------------------------------------------------------------------

struct VerifyOptions {
  std::string lba;
  std::string count;
  std::string file;
};

ExitStatus Verify(Context& ctx, const VerifyOptions& o) {
  const LbaArgument lba_argument = ParseLba(o.lba);
  const std::uint64_t count = ParseCount(o.count);
  ctx.session.RefuseImage(o.file, "input");
  const std::vector<std::uint8_t> expected = ReadInput(o.file);
  const std::string name = InputName(o.file);
  ExitStatus status = ExitStatus::kSuccess;
  const auto place = FindPlace(ctx, lba_argument, status);
  if (!place) return status;
  const std::uint32_t block_length = place->block_length;
  const std::uint32_t lba = place->lba;
  CheckRange(lba, count, place->capacity);
  const std::uint64_t bytes = count * block_length;
  std::optional<std::uint64_t> difference;
  std::uint8_t card_byte = 0;
  std::uint64_t at = 0;
  const Moved moved = ReadBlocks(
      ctx, lba, count, block_length,
      [&](std::span<const std::uint8_t> data) {
        for (std::size_t i = 0; i < data.size(); ++i, ++at) {
          if (at >= expected.size() || data[i] != expected[at]) {
            difference = at;
            card_byte = data[i];
            return false;
          }
        }
        return true;
      },
      "verify");
  RecordMoved(ctx, moved);
  ctx.doc["lba"] = lba;
  ctx.doc["blocks"] = count;
  ctx.doc["block_length"] = block_length;
  if (moved.status != ExitStatus::kSuccess) {
    ReportStop(ctx, moved, false, lba, block_length);
    return moved.status;
  }
  if (!difference && expected.size() > bytes) {
    ctx.out.Say("The {} blocks from LBA {} match the first {} bytes of {}; it holds {} bytes more", count, lba, bytes,
                name, expected.size() - bytes);
  }
  ctx.doc["matches"] = !difference.has_value();
  if (!difference) {
    ctx.out.Say("The {} blocks from LBA {} ({} bytes) match {}", count, lba, bytes, name);
    return ExitStatus::kSuccess;
  }
  const std::uint64_t offset = *difference;
  const std::uint64_t block = lba + offset / block_length;
  nlohmann::json first = {
      {"offset", offset}, {"lba", block}, {"byte_in_block", offset % block_length}, {"card", card_byte}};
  if (offset < expected.size()) {
    first["file"] = expected[offset];
    ctx.out.Say("First difference at byte {} (LBA {}, byte {} of the block): card 0x{:02x}, {} 0x{:02x}", offset, block,
                offset % block_length, card_byte, name, expected[offset]);
  } else {
    ctx.out.Say("First difference at byte {} (LBA {}): {} ends there, {} bytes short of the range", offset, block, name,
                bytes - offset);
  }
  ctx.doc["first_difference"] = first;
  return ExitStatus::kMiscompare;
}

// ---------------------------------------------------------------------------

struct FillOptions {
  std::string lba;
  std::string count;
  std::string pattern = "zero";
  std::string seed = "0";
};

ExitStatus Fill(Context& ctx, const FillOptions& o) {
  ctx.session.RefuseWrite("fill");
  const LbaArgument lba_argument = ParseLba(o.lba);
  const std::uint64_t count = ParseCount(o.count);
  const bool random = o.pattern == "random";
  std::uint8_t byte = 0;
  if (!random && o.pattern != "zero") {
    try {
      byte = static_cast<std::uint8_t>(ParseNumber(o.pattern, "--pattern", 0xFF, false));
    } catch (const Failure&) {
      throw Failure(ExitStatus::kUsage,
                    fmt::format("--pattern {}: a byte (0 to 255, or 0x00 to 0xff), zero or random", o.pattern));
    }
  }
  const std::uint64_t seed = ParseNumber(o.seed, "--seed", UINT64_MAX, false);
  ExitStatus status = ExitStatus::kSuccess;
  const auto place = FindPlace(ctx, lba_argument, status);
  if (!place) return status;
  const std::uint32_t block_length = place->block_length;
  const std::uint32_t lba = place->lba;
  CheckRange(lba, count, place->capacity);
  std::mt19937_64 generator(seed);
  const Moved moved = WriteBlocks(ctx, lba, count * block_length, block_length, [&](std::span<std::uint8_t> chunk) {
    if (!random) {
      std::fill(chunk.begin(), chunk.end(), byte);
      return chunk.size();
    }
    for (std::size_t i = 0; i < chunk.size(); i += 8) {
      const std::uint64_t word = generator();
      for (std::size_t k = 0; k < 8 && i + k < chunk.size(); ++k)
        chunk[i + k] = static_cast<std::uint8_t>(word >> (8 * k));
    }
    return chunk.size();
  });
  RecordMoved(ctx, moved);
  ctx.doc["lba"] = lba;
  ctx.doc["blocks"] = count;
  ctx.doc["bytes_written"] = moved.bytes;
  ctx.doc["pattern"] = random ? "random" : fmt::format("0x{:02x}", byte);
  if (random) ctx.doc["seed"] = seed;
  if (moved.status != ExitStatus::kSuccess) {
    ReportStop(ctx, moved, true, lba, block_length);
    return moved.status;
  }
  ctx.out.Say("Filled {} from LBA {} with {} in {}, {} us of virtual time", Blocks(count), lba,
              random ? fmt::format("random bytes (seed {})", seed) : fmt::format("0x{:02x}", byte),
              Requests(moved.requests), moved.virtual_time / sim::kMicrosecond);
  return ExitStatus::kSuccess;
}

void AddLba(CLI::App* command, std::string& lba) {
  command->add_option("LBA", lba, "First logical block (or a byte offset with K, M or G)")->required();
}

}  // namespace

void AddTransferCommands(CLI::App& app, CommandTable& table) {
  auto read = std::make_shared<ReadOptions>();
  CLI::App* read_app = app.add_subcommand("read", "READ(10): COUNT blocks from LBA, as a hex dump or into a file");
  AddLba(read_app, read->lba);
  read_app->add_option("COUNT", read->count, "Number of blocks (K, M, G multiply)")->required();
  read_app->add_option("--out", read->out_file, "Write the data to FILE instead of a hex dump (- for stdout)")
      ->type_name("FILE");
  table.push_back({read_app, [read](Context& ctx) { return Read(ctx, *read); }});

  auto write = std::make_shared<WriteOptions>();
  CLI::App* write_app =
      app.add_subcommand("write", "WRITE(10): the bytes of FILE from LBA on (whole blocks, or less than one block)");
  AddLba(write_app, write->lba);
  write_app->add_option("FILE", write->in_file, "File whose bytes are written (- for stdin)")->required();
  table.push_back({write_app, [write](Context& ctx) { return Write(ctx, *write); }, true});

  auto verify = std::make_shared<VerifyOptions>();
  CLI::App* verify_app =
      app.add_subcommand("verify", "Compare COUNT blocks from LBA with FILE and report the first difference");
  AddLba(verify_app, verify->lba);
  verify_app->add_option("COUNT", verify->count, "Number of blocks")->required();
  verify_app->add_option("FILE", verify->file, "File to compare with (- for stdin)")->required();
  table.push_back({verify_app, [verify](Context& ctx) { return Verify(ctx, *verify); }});

  auto fill = std::make_shared<FillOptions>();
  CLI::App* fill_app = app.add_subcommand("fill", "Write COUNT blocks from LBA with one byte, zeros or random bytes");
  AddLba(fill_app, fill->lba);
  fill_app->add_option("COUNT", fill->count, "Number of blocks")->required();
  fill_app->add_option("--pattern", fill->pattern, "What to write: a byte (0xA5), zero or random (default zero)")
      ->type_name("BYTE|zero|random");
  fill_app->add_option("--seed", fill->seed, "Seed of the random bytes (default 0)")->type_name("N");
  table.push_back({fill_app, [fill](Context& ctx) { return Fill(ctx, *fill); }, true});
}

}  // namespace sdctl
