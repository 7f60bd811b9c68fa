/*
 * Turns each iSCSI SCSI task into request blocks on the session's simulated bench, then maps how
 * they complete back into an iSCSI outcome. Execute decides whether a READ(10) or WRITE(10) is
 * longer than the port's maximum transfer length and can be split. Split rewrites the LBA and
 * block count for each piece and calls Run once per piece, in order. Run builds one request,
 * passes it through Session::Execute, translates its SRB and SCSI status, and logs it. requests_
 * counts every request block Run issues, split pieces included, and SwapCard uses it to vary the
 * new card's seed.
 */
#include "tools/sdctl/serve/bench_backend.h"

#include <fmt/format.h>

#include <algorithm>

namespace sdctl {
namespace {

constexpr std::uint8_t kRead10 = 0x28;
constexpr std::uint8_t kWrite10 = 0x2A;
// READ(10) and WRITE(10): the logical block address and the block count.
constexpr std::size_t kLbaOffset = 2;
constexpr std::size_t kBlocksOffset = 7;
constexpr std::uint8_t kSenseKeyMask = 0x0F;
constexpr std::size_t kSenseKeyByte = 2;
constexpr std::size_t kAscByte = 12;

// The CDB's length from its operation code's group.
std::uint8_t CdbLength(std::uint8_t opcode) {
  // The top three bits are the group code. For example, 0x28 >> 5 is 1, which gives 10 bytes, and
  // REQUEST SENSE (0x03) is group 0, which gives 6. Groups 3, 4, 6 and 7 all fall to the default.
  switch (opcode >> 5) {
    case 0: return 6;
    case 1:
    case 2: return 10;
    case 5: return 12;
    default: return 16;  // 16-byte commands, and the vendor groups' full block
  }
}

std::string Hex(const std::uint8_t* bytes, std::size_t length) {
  std::string text;
  // The space goes only before the second and later bytes, so {0x28, 0x00} becomes "28 00".
  for (std::size_t i = 0; i < length; ++i) text += fmt::format("{}{:02x}", i ? " " : "", bytes[i]);
  return text;
}

std::uint32_t Get32(const std::uint8_t* b) {
  // Reads four bytes big-endian, as CDB fields are stored: {0, 0, 1, 0} gives 256.
  return std::uint32_t{b[0]} << 24 | std::uint32_t{b[1]} << 16 | std::uint32_t{b[2]} << 8 | b[3];
}

}  // namespace

BenchBackend::BenchBackend(Session& session, std::function<void(const std::string&)> log)
    : session_(session), log_(std::move(log)) {}

iscsi::ScsiOutcome BenchBackend::Run(const std::uint8_t* cdb, std::uint8_t lun, bool read, bool write,
                                     std::uint32_t length, const std::uint8_t* data_out) {
  ++requests_;
  // A command that moves no data gets a zero-length request, whatever length the task claimed.
  if (!read && !write) length = 0;
  sim::RequestPtr request = sim::MakeScsiRequest({}, length, 0, lun);
  // The number of CDB bytes copied follows the opcode's group, not the task, so `cdb` must hold at
  // least that many bytes.
  request->srb.CdbLength = CdbLength(cdb[0]);
  std::copy_n(cdb, request->srb.CdbLength, request->srb.Cdb);
  if (write) {
    // When writing, `data_out` must hold `length` bytes.
    request->data.assign(data_out, data_out + length);
    request->srb.SrbFlags = SRB_FLAGS_DATA_OUT;
  }
  // Session::Execute loads the bench on first use. It throws Failure when the adapter did not
  // initialize or is stopped, and that exception reaches the iSCSI layer's caller.
  const RequestOutcome outcome = session_.Execute(request);
  iscsi::ScsiOutcome result;
  // A request that never finished, or that the port timed out, reports no SCSI status at all.
  if (!request->Completed() || request->timed_out) {
    result.completed = false;
  } else if (request->SrbStatus() == SRB_STATUS_SUCCESS) {
    result.status = iscsi::kScsiGood;
    // `moved` is what the port says it transferred, which can be less than `length`. Only that
    // many bytes go back as data-in.
    result.moved = request->srb.DataTransferLength;
    if (read) result.data_in.assign(request->data.begin(), request->data.begin() + result.moved);
  } else if (request->ScsiStatus() == SCSISTAT_CHECK_CONDITION) {
    result.status = iscsi::kScsiCheckCondition;
    // Sense goes out only when the port fetched it. Otherwise the CHECK CONDITION carries no sense
    // bytes.
    if (request->sense_fetched) result.sense = request->sense;
  } else if (request->SrbStatus() == SRB_STATUS_BUSY) {
    result.status = iscsi::kScsiBusy;
  } else if (request->ScsiStatus() != SCSISTAT_GOOD) {
    // Any other non-GOOD SCSI status is passed through unchanged.
    result.status = request->ScsiStatus();
  } else {
    result.completed = false;  // an SRB status with no SCSI status to give
  }
  if (log_) {
    std::string status = result.completed ? fmt::format("status 0x{:02x}", result.status) : "no status";
    // The sense key (byte 2) and ASC (byte 12) are logged only when the sense record has at least
    // 13 bytes.
    if (result.sense.size() > kAscByte)
      status += fmt::format(", sense key 0x{:x} ASC 0x{:02x}", result.sense[kSenseKeyByte] & kSenseKeyMask,
                            result.sense[kAscByte]);
    log_(fmt::format("CDB {} ({} bytes{}): {}", Hex(cdb, CdbLength(cdb[0])), length,
                     write ? " out" : (read ? " in" : ""), status));
  }
  return result;
}

iscsi::ScsiOutcome BenchBackend::Execute(const iscsi::ScsiTask& task) {
  const std::uint8_t opcode = task.cdb[0];
  // A maximum transfer length of 0 disables splitting, because the condition below requires it to
  // be positive.
  const std::uint32_t max_transfer = session_.Bench().port.Configuration().MaximumTransferLength;
  if ((opcode == kRead10 || opcode == kWrite10) && task.expected_length > max_transfer && max_transfer > 0) {
    // The block count is the big-endian 16-bit transfer length in CDB bytes 7 and 8.
    const std::uint32_t blocks = std::uint32_t{task.cdb[kBlocksOffset]} << 8 | task.cdb[kBlocksOffset + 1];
    // Split only what the class driver could: a transfer of whole blocks
    // whose count the CDB gives.
    if (blocks > 0 && task.expected_length % blocks == 0 && task.expected_length / blocks <= max_transfer &&
        task.read == (opcode == kRead10) && task.write == (opcode == kWrite10))
      return Split(task, blocks, max_transfer);
  }
  // Other opcodes, transfers within the limit, and READ/WRITE tasks whose length or direction does
  // not match the CDB all go through as a single request.
  return Run(task.cdb.data(), task.lun, task.read, task.write, task.expected_length, task.data_out.data());
}

iscsi::ScsiOutcome BenchBackend::Split(const iscsi::ScsiTask& task, std::uint32_t blocks, std::uint32_t max_transfer) {
  // Example: 1 MiB over 2048 blocks gives 512-byte blocks. With a 64 KiB limit, per_piece is 128,
  // so the transfer becomes 16 pieces. Execute's checks make per_piece at least 1.
  const std::uint32_t block_length = task.expected_length / blocks;
  const std::uint32_t per_piece = max_transfer / block_length;
  const std::uint32_t first_lba = Get32(task.cdb.data() + kLbaOffset);
  iscsi::ScsiOutcome total;
  for (std::uint32_t done = 0; done < blocks;) {
    const std::uint32_t count = std::min(per_piece, blocks - done);
    std::array<std::uint8_t, iscsi::command::kCdbLength> cdb = task.cdb;
    // The LBA advances by the blocks already done. The 32-bit sum wraps past 0xFFFFFFFF.
    const std::uint32_t lba = first_lba + done;
    for (int i = 0; i < 4; ++i) cdb[kLbaOffset + i] = static_cast<std::uint8_t>(lba >> (24 - 8 * i));
    cdb[kBlocksOffset] = static_cast<std::uint8_t>(count >> 8);
    cdb[kBlocksOffset + 1] = static_cast<std::uint8_t>(count);
    // Byte offset into data_out. For the second piece of the example above, 128 × 512 = 65536.
    const std::uint32_t offset = done * block_length;
    iscsi::ScsiOutcome piece = Run(cdb.data(), task.lun, task.read, task.write, count * block_length,
                                   task.write ? task.data_out.data() + offset : nullptr);
    if (!piece.completed || piece.status != iscsi::kScsiGood) {
      // The first piece that fails gives the answer; what moved before it stays moved.
      piece.data_in = std::move(total.data_in);
      piece.moved = total.moved;
      return piece;
    }
    // Data-in from each piece is appended in LBA order. For writes it stays empty.
    total.data_in.insert(total.data_in.end(), piece.data_in.begin(), piece.data_in.end());
    total.moved += piece.moved;
    done += count;
  }
  return total;
}

bool BenchBackend::Reset(iscsi::ResetScope scope) {
  // Both reset scopes become the same bus reset; only the log line differs.
  if (log_) log_(scope == iscsi::ResetScope::kTarget ? "target reset: bus reset" : "logical unit reset: bus reset");
  sim::Bench& bench = session_.Bench();
  // ResetBus returns a BOOLEAN. The port is then run so the reset is processed before the answer
  // goes back.
  const bool done = bench.port.ResetBus(0) != FALSE;
  bench.port.Run();
  return done;
}

bool BenchBackend::SwapCard() {
  sim::Bench& bench = session_.Bench();
  sim::CardDescription other = bench.Options().card;
  // An empty slot has nothing to swap.
  if (other.kind == sim::SlotCard::kNone) return false;
  // The new card is not backed by the image file. It is filled from a pattern whose seed moves
  // with the request count, and its serial has bits flipped so it differs from the first card's
  // serial.
  other.image_path.clear();
  other.fill = sim::CardImage::Fill::kPattern;
  other.seed = 0x5EED + requests_;
  other.config.serial ^= 0x00FF00FFu;
  bench.controller.SwapCardAt(bench.clock.Now(), bench.NewCard(other));
  // One millisecond of virtual time lets the driver see the change before the next command.
  bench.port.RunFor(sim::kMillisecond);
  if (log_) log_("card swapped for another of the same kind and size");
  return true;
}

}  // namespace sdctl
