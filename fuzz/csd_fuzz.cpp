// CSD decoding: any 128 bits the card may send, decoded by the driver and
// checked field by field against the bench's own decoder of the card
// standards, then the geometry of the capacity they give.
#include <cstddef>
#include <cstdint>
#include <string>

#include "driver/disk/csd.h"
#include "fuzz/fuzz_support.h"
#include "sim/cards.h"
#include "tests/support/campaign.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 16) return 0;
  sim::CardRegister reg{};
  for (std::size_t i = 0; i < 16; ++i) reg[i] = data[i];
  const bool mmc = size > 16 && (data[16] & 1) != 0;
  // The driver's image of the register drops the CRC byte and holds the
  // rest least significant byte first.
  SD_CARD card{};
  for (std::size_t j = 0; j < 15; ++j) card.Csd[j] = reg[14 - j];
  card.Csd[15] = 0;
  CSD_INFO info{};
  const BOOLEAN decoded = DecodeCsd(&card, &info);
  const sim::CsdFields fields = sim::DecodeCsd(mmc ? sim::CardKind::kMmc : sim::CardKind::kSd, reg);
  // Made only for a finding.
  struct Where {
    const sim::CsdFields& f;
    operator std::string() const {
      return "CSD read_bl_len " + std::to_string(f.read_bl_len) + " c_size " + std::to_string(f.c_size) +
             " c_size_mult " + std::to_string(f.c_size_mult);
    }
  } where{fields};
  const bool allowed = fields.read_bl_len >= 9 && fields.read_bl_len <= 11;
  // Where the driver still takes any READ_BL_LEN up to 11, those are checked as decoded.
  const bool refusing = sdtest::campaign::kRefusesUndecodableCsd;
  if (!decoded) {
    if (allowed || (!refusing && fields.read_bl_len <= 11))
      sdfuzz::Finding("a CSD with a READ_BL_LEN the cards allow was refused", where);
    return 0;
  }
  if (!allowed && refusing) sdfuzz::Finding("a CSD with a READ_BL_LEN outside 9..11 was decoded", where);
  if (info.ReadBlLen != fields.read_bl_len || info.CSize != fields.c_size || info.CSizeMult != fields.c_size_mult)
    sdfuzz::Finding("the driver decoded other fields than the card holds", where);
  if (!mmc && info.EraseSectorSize != fields.sector_size + 1)
    sdfuzz::Finding("erase sector size differs from SECTOR_SIZE + 1", where);
  const std::uint64_t blocks = std::uint64_t{fields.c_size + 1} << (fields.c_size_mult + 2);
  if (info.BlockCount != blocks) sdfuzz::Finding("block count differs", where);
  // The disk's block length is set at bring-up, not here: the CSD's gives the capacity.
  const USHORT block_length = static_cast<USHORT>(1u << info.ReadBlLen);
  const std::uint64_t capacity = blocks * block_length;
  if (capacity > 0xFFFFFFFFull) return 0;
  CHS_GEOMETRY geometry{};
  if (ComputeGeometry(&geometry, block_length, static_cast<ULONG>(capacity))) {
    if (geometry.Heads == 0 || geometry.SectorsPerTrack == 0)
      sdfuzz::Finding("a geometry without heads or sectors", where);
    const std::uint64_t covered =
        std::uint64_t{geometry.Cylinders} * geometry.Heads * geometry.SectorsPerTrack * block_length;
    if (covered > capacity) sdfuzz::Finding("the geometry covers more than the card", where);
  }
  return 0;
}
