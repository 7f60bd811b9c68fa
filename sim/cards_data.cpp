// The card models' DAT lines: blocks produced for reads and consumed for
// writes, at the size each command fixes.
#include <algorithm>
#include <cstring>

#include "sim/cards.h"
#include "sim/cards_parts.h"

namespace sim {
namespace {

// The DAT lines idle high: what a host reads past the end of a short block.
constexpr std::uint8_t kIdleBus = 0xFF;

}  // namespace

bool MemoryCard::IsRead(DataOp op) const {
  switch (op) {
    case DataOp::kRead:
    case DataOp::kSdStatus:
    case DataOp::kSecureRead:
    case DataOp::kMediaKeyBlock:
    case DataOp::kMediaId:
    case DataOp::kResponse2:
    case DataOp::kResponse1: return true;
    default: return false;
  }
}

// The size of a block on the bus is the card's, fixed for each command.
std::uint32_t MemoryCard::TransferBlockSize() const {
  switch (transfer_.op) {
    case DataOp::kRead:
    case DataOp::kWrite: return block_len_;
    case DataOp::kSdStatus: return kSdStatusBytes;
    case DataOp::kSecureRead:
    case DataOp::kSecureWrite:
    case DataOp::kMediaKeyBlock: return kSecureBlockBytes;
    default: return kShortBlockBytes;
  }
}

// SD status: DAT_BUS_WIDTH in bits 511..510, SD_CARD_TYPE 0 (a plain
// read/write card) and SIZE_OF_PROTECTED_AREA in bits 479..448, all
// big-endian; the fields a version 1.10 card does not define are 0.
std::array<std::uint8_t, 64> MemoryCard::SdStatusBlock() const {
  std::array<std::uint8_t, 64> status{};
  status[0] = static_cast<std::uint8_t>((bus_width_ == 4 ? 2u : 0u) << 6);
  const std::uint32_t size = config_.protected_area_units;
  status[4] = static_cast<std::uint8_t>(size >> 24);
  status[5] = static_cast<std::uint8_t>(size >> 16);
  status[6] = static_cast<std::uint8_t>(size >> 8);
  status[7] = static_cast<std::uint8_t>(size);
  return status;
}

bool MemoryCard::ProduceBlock(std::uint8_t* block, std::uint32_t size) {
  Transfer& t = transfer_;
  switch (t.op) {
    case DataOp::kRead: {
      const std::uint32_t errors = CheckRead(t.address);
      if (errors != 0) {
        pending_ |= errors;
        return false;
      }
      if (!image_.Read(t.address, block, size)) {
        pending_ |= card_status::kError;
        return false;
      }
      break;
    }
    case DataOp::kSdStatus: {
      const auto status = SdStatusBlock();
      std::memcpy(block, status.data(), size);
      break;
    }
    case DataOp::kSecureRead: {
      if (t.address + size > ProtectedAreaSize()) {
        pending_ |= card_status::kOutOfRange;
        return false;
      }
      const auto data = ProtectedArea(static_cast<std::uint32_t>(t.address), size);
      std::memcpy(block, data.data(), size);
      break;
    }
    case DataOp::kMediaKeyBlock:
      for (std::uint32_t i = 0; i < size; ++i)
        block[i] = MediaKeyBlockByte(t.argument, t.offset + i);
      break;
    case DataOp::kMediaId: {
      const CidFields cid = DecodeCid(kind_, cid_);
      const std::uint8_t id[8] = {
          static_cast<std::uint8_t>(cid.mid),       static_cast<std::uint8_t>(cid.oid >> 8),
          static_cast<std::uint8_t>(cid.oid),       static_cast<std::uint8_t>(cid.psn >> 24),
          static_cast<std::uint8_t>(cid.psn >> 16), static_cast<std::uint8_t>(cid.psn >> 8),
          static_cast<std::uint8_t>(cid.psn),       static_cast<std::uint8_t>(cid.prv)};
      std::memcpy(block, id, size);
      break;
    }
    case DataOp::kResponse2:
      for (std::uint32_t i = 0; i < size; ++i) block[i] = challenge1_[i] ^ kRn2Mask;
      break;
    case DataOp::kResponse1:
      for (std::uint32_t i = 0; i < size; ++i) block[i] = challenge2_[i] ^ kRes1Mask;
      break;
    default: return false;
  }
  t.address += size;
  t.offset += size;
  return true;
}

// Takes a block of `size` bytes of which the host sent `stored` (fewer only
// for a partial user-data block, whose other bytes keep their contents).
bool MemoryCard::ConsumeBlock(const std::uint8_t* block, std::uint32_t stored, std::uint32_t size) {
  Transfer& t = transfer_;
  switch (t.op) {
    case DataOp::kWrite: {
      const std::uint32_t errors = CheckWrite(t.address);
      if (errors != 0) {
        pending_ |= errors;
        return false;
      }
      if (!image_.Write(t.address, block, stored)) {
        pending_ |= card_status::kError;
        return false;
      }
      break;
    }
    case DataOp::kSecureWrite: {
      if (t.address + size > ProtectedAreaSize()) {
        pending_ |= card_status::kOutOfRange;
        return false;
      }
      for (std::uint32_t i = 0; i < size; ++i) {
        const std::uint64_t at = t.address + i;
        protected_area_[at / kSecureBlockBytes][at % kSecureBlockBytes] = block[i];
      }
      break;
    }
    case DataOp::kChallenge1: std::memcpy(challenge1_.data(), block, size); break;
    case DataOp::kChallenge2: std::memcpy(challenge2_.data(), block, size); break;
    default: return false;
  }
  t.address += size;
  t.offset += size;
  return true;
}

// A user-data block the host clocks shorter than the block length, taken as
// a partial block when the CSD allows partial blocks in that direction.
// Real cards also expect SET_BLOCKLEN before a partial transfer; the model
// accepts the shorter block length as the host's block length announces it,
// whatever CMD16 last set.
bool MemoryCard::PartialBlockAllowed(std::uint32_t length) const {
  if (length == 0 || length >= TransferBlockSize()) return false;
  switch (transfer_.op) {
    case DataOp::kRead: return config_.read_bl_partial;
    case DataOp::kWrite: return config_.write_bl_partial;
    default: return false;
  }
}

// One block from the card. Its size is the card's; a host that clocks a
// different length sees a CRC error (the first `length` bytes, or the whole
// block followed by the idle bus), unless the block is a partial one: then
// the first `length` bytes arrive intact. Either way the next block starts
// at the next whole block. A data phase that runs past the card's end stops:
// no block, OUT_OF_RANGE for the next status.
BlockResult MemoryCard::ReadBlock(std::uint8_t* out, std::uint32_t length) {
  BlockResult result;
  if (!powered_ || state_ == CardState::kInactive) return BlockResult{false, false, 0};
  Settle();
  if (state_ != CardState::kData || !IsRead(transfer_.op)) return BlockResult{false, false, 0};
  const std::uint32_t size = TransferBlockSize();
  const bool partial = PartialBlockAllowed(length);
  std::vector<std::uint8_t> block(size);
  const bool produced = ProduceBlock(block.data(), size);
  if (!transfer_.multiple) {
    transfer_ = {};
    state_ = CardState::kTran;
  }
  if (!produced) return BlockResult{false, false, 0};
  const std::uint32_t copied = std::min(size, length);
  if (copied != 0) std::memcpy(out, block.data(), copied);
  if (length > copied) std::memset(out + copied, kIdleBus, length - copied);
  result.crc_error = length != size && !partial;
  return result;
}

// One block to the card. A block of the wrong length fails its CRC: the card
// discards it and ignores the rest of the transfer. A partial block stores
// its `length` bytes and leaves the rest of the block as it was; the next
// block starts at the next whole block. An accepted block is in the image at
// once; the card then programs for the write busy time.
BlockResult MemoryCard::WriteBlock(const std::uint8_t* in, std::uint32_t length) {
  if (!powered_ || state_ == CardState::kInactive) return BlockResult{false, false, 0};
  Settle();
  if (state_ != CardState::kRcv || IsRead(transfer_.op) || transfer_.op == DataOp::kNone ||
      transfer_.discarded)
    return BlockResult{false, false, 0};
  const std::uint32_t size = TransferBlockSize();
  const bool partial = PartialBlockAllowed(length);
  if (length != size && !partial) {
    transfer_.discarded = true;
    if (!transfer_.multiple) {
      transfer_ = {};
      state_ = CardState::kTran;
    }
    return BlockResult{true, true, 0};
  }
  if (!ConsumeBlock(in, partial ? length : size, size)) return BlockResult{false, false, 0};
  const Time busy = config_.timing.write_busy;
  busy_until_ = clock_.Now() + busy;
  if (!transfer_.multiple) {
    transfer_ = {};
    state_ = CardState::kPrg;
  }
  return BlockResult{true, false, busy};
}

}  // namespace sim
