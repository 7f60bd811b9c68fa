// The card registers: building the CID and CSD of a card, and decoding them.
#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string>

#include "sim/cards.h"
#include "sim/cards_parts.h"

namespace sim {
namespace {

// Fixed CSD contents of both kinds.
constexpr unsigned kTaac = 0x0D;       // 1.0 x 100 us, the default read access time
constexpr unsigned kTranSpeed = 0x32;  // 2.5 x 10 Mbit/s = 25 MHz
constexpr unsigned kSdCcc = 0x5B5;     // classes 0, 2, 4, 5, 7, 8, 10
constexpr unsigned kMmcCcc = 0x1B5;    // classes 0, 2, 4, 5, 7, 8
constexpr unsigned kCurrentCode = 5;   // VDD_R/W_CURR_MIN/MAX
constexpr unsigned kR2wFactor = 2;     // writes take 4 times as long as reads
constexpr unsigned kMmcCsdStructure = 2;
constexpr unsigned kMmcSpecVers = 3;

// A generic CID: a made-up maker and product.
constexpr unsigned kCidMid = 0xE7;
constexpr char kCidOid[] = "QX";
constexpr char kSdProductName[] = "BNCSD";
constexpr char kMmcProductName[] = "BNCMMC";
constexpr unsigned kCidRevision = 0x10;
constexpr unsigned kSdYear = 2024;   // SD dates count from 2000
constexpr unsigned kMmcYear = 2008;  // MMC dates count from 1997, in 4 bits
constexpr unsigned kCidMonth = 6;

// Writes the low hi-lo+1 bits of value into register bits hi..lo, with bit lo taking value bit 0;
// higher bits of value are dropped and bits outside the range are left alone. Register bit 127 is
// the top bit of reg[0] and bit 0 is the bottom bit of reg[15].
void SetBits(CardRegister& reg, unsigned hi, unsigned lo, std::uint32_t value) {
  for (unsigned bit = lo; bit <= hi; ++bit) {
    // For example, bit 83 lands in byte 15 - 10 = 5 under mask 1 << 3.
    const unsigned byte = 15 - bit / 8;
    const auto mask = static_cast<std::uint8_t>(1u << (bit % 8));
    if ((value >> (bit - lo)) & 1u)
      reg[byte] = static_cast<std::uint8_t>(reg[byte] | mask);
    else
      reg[byte] = static_cast<std::uint8_t>(reg[byte] & ~mask);
  }
}

// Copies exactly `chars` characters, 8 bits each, starting at bit hi and moving down. No
// terminator is written, so text must hold at least that many characters.
void SetText(CardRegister& reg, unsigned hi, const char* text, unsigned chars) {
  for (unsigned i = 0; i < chars; ++i)
    SetBits(reg, hi - 8 * i, hi - 8 * i - 7, static_cast<std::uint8_t>(text[i]));
}

// The inverse of SetText: reads `chars` 8-bit fields downward from bit hi.
std::string GetText(const CardRegister& reg, unsigned hi, unsigned chars) {
  std::string out;
  for (unsigned i = 0; i < chars; ++i)
    out += static_cast<char>(RegisterBits(reg, hi - 8 * i, hi - 8 * i - 7));
  return out;
}

// Puts the CRC7 of bytes 0..14 (bits 127..8) into bits 7..1 and sets bit 0 to 1. It must run after
// every field is set, or the stored CRC no longer matches.
void SealRegister(CardRegister& reg) {
  reg[15] = static_cast<std::uint8_t>((Crc7(reg.data(), 15) << 1) | 1u);
}

}  // namespace

// Reads bits hi down to lo most significant first, so register bit lo becomes bit 0 of the result.
std::uint32_t RegisterBits(const CardRegister& reg, unsigned hi, unsigned lo) {
  std::uint32_t value = 0;
  // Starting at hi + 1 and decrementing in the test lets lo be 0 without the unsigned counter
  // wrapping.
  for (unsigned bit = hi + 1; bit-- > lo;)
    value = (value << 1) | ((reg[15 - bit / 8] >> (bit % 8)) & 1u);
  return value;
}

// Feeds each byte through a 7-bit register most significant bit first, using the SD/MMC polynomial
// x^7 + x^3 + 1. When the incoming bit differs from the register's top bit, 0x09 is XORed in after
// the shift. An empty input yields 0.
std::uint8_t Crc7(const std::uint8_t* data, std::size_t length) {
  std::uint8_t crc = 0;
  for (std::size_t i = 0; i < length; ++i) {
    for (int bit = 7; bit >= 0; --bit) {
      const unsigned in = (data[i] >> bit) & 1u;
      const unsigned top = (crc >> 6) & 1u;
      crc = static_cast<std::uint8_t>((crc << 1) & 0x7F);
      if (in ^ top) crc ^= 0x09;
    }
  }
  return crc;
}

// Finds C_SIZE and C_SIZE_MULT with capacity = (C_SIZE + 1) << (MULT + 2) << read_bl_len, and
// returns nullopt when no exact fit exists. For example, 2^25 bytes at read_bl_len 9 is 2^16
// blocks; m = 7 divides that, giving c = 128, so C_SIZE is 127 and MULT is 7.
std::optional<CapacityCode> EncodeCapacity(std::uint64_t capacity, unsigned read_bl_len,
                                           std::optional<unsigned> mult) {
  if (read_bl_len > 11) return std::nullopt;
  const std::uint64_t block = 1ull << read_bl_len;
  if (capacity == 0 || capacity % block != 0) return std::nullopt;
  const std::uint64_t blocks = capacity / block;
  auto fit = [&](unsigned m) -> std::optional<CapacityCode> {
    const std::uint64_t unit = 1ull << (m + 2);
    if (blocks % unit != 0) return std::nullopt;
    const std::uint64_t c = blocks / unit;
    // C_SIZE is 12 bits, so c - 1 must stay within 4095.
    if (c > 4096) return std::nullopt;
    return CapacityCode{static_cast<unsigned>(c - 1), m};
  };
  // A multiplier the caller fixed is used as given, even if another one would fit.
  if (mult) return *mult <= 7 ? fit(*mult) : std::nullopt;
  // The largest multiplier that divides exactly; a smaller one only makes
  // C_SIZE larger.
  for (unsigned m = 8; m-- > 0;) {
    // The first multiplier that divides is final even if C_SIZE then overflows, because every
    // smaller one gives a larger c.
    if (blocks % (1ull << (m + 2)) == 0) return fit(m);
  }
  return std::nullopt;
}

// SD and MMC share most positions but differ in SPEC_VERS, which is read only for MMC, and in the
// erase and write-protect group fields. Capacity uses the same formula that EncodeCapacity
// inverts.
CsdFields DecodeCsd(CardKind kind, const CardRegister& csd) {
  CsdFields f;
  f.csd_structure = RegisterBits(csd, 127, 126);
  if (kind == CardKind::kMmc) f.spec_vers = RegisterBits(csd, 125, 122);
  f.taac = RegisterBits(csd, 119, 112);
  f.nsac = RegisterBits(csd, 111, 104);
  f.tran_speed = RegisterBits(csd, 103, 96);
  f.ccc = RegisterBits(csd, 95, 84);
  f.read_bl_len = RegisterBits(csd, 83, 80);
  f.read_bl_partial = RegisterBits(csd, 79, 79) != 0;
  f.write_blk_misalign = RegisterBits(csd, 78, 78) != 0;
  f.read_blk_misalign = RegisterBits(csd, 77, 77) != 0;
  f.dsr_imp = RegisterBits(csd, 76, 76) != 0;
  f.c_size = RegisterBits(csd, 73, 62);
  f.c_size_mult = RegisterBits(csd, 49, 47);
  if (kind == CardKind::kSd) {
    f.erase_blk_en = RegisterBits(csd, 46, 46) != 0;
    f.sector_size = RegisterBits(csd, 45, 39);
    f.wp_grp_size = RegisterBits(csd, 38, 32);
  } else {
    f.erase_grp_size = RegisterBits(csd, 46, 42);
    f.erase_grp_mult = RegisterBits(csd, 41, 37);
    f.wp_grp_size = RegisterBits(csd, 36, 32);
  }
  f.wp_grp_enable = RegisterBits(csd, 31, 31) != 0;
  f.r2w_factor = RegisterBits(csd, 28, 26);
  f.write_bl_len = RegisterBits(csd, 25, 22);
  f.write_bl_partial = RegisterBits(csd, 21, 21) != 0;
  f.copy = RegisterBits(csd, 14, 14) != 0;
  f.perm_write_protect = RegisterBits(csd, 13, 13) != 0;
  f.tmp_write_protect = RegisterBits(csd, 12, 12) != 0;
  f.file_format = RegisterBits(csd, 11, 10);
  f.crc = RegisterBits(csd, 7, 1);
  f.capacity = (std::uint64_t{f.c_size} + 1) << (f.c_size_mult + 2) << f.read_bl_len;
  return f;
}

// The SD name is 5 characters and the MMC name 6, which moves PRV and PSN down. SD keeps an 8-bit
// year from 2000 after the month field; MMC keeps a 4-bit year from 1997 below the month.
CidFields DecodeCid(CardKind kind, const CardRegister& cid) {
  CidFields f;
  f.mid = RegisterBits(cid, 127, 120);
  f.oid = RegisterBits(cid, 119, 104);
  if (kind == CardKind::kSd) {
    f.pnm = GetText(cid, 103, 5);
    f.prv = RegisterBits(cid, 63, 56);
    f.psn = RegisterBits(cid, 55, 24);
    f.year = 2000 + RegisterBits(cid, 19, 12);
    f.month = RegisterBits(cid, 11, 8);
  } else {
    f.pnm = GetText(cid, 103, 6);
    f.prv = RegisterBits(cid, 55, 48);
    f.psn = RegisterBits(cid, 47, 16);
    f.month = RegisterBits(cid, 15, 12);
    f.year = 1997 + RegisterBits(cid, 11, 8);
  }
  f.crc = RegisterBits(cid, 7, 1);
  return f;
}

// Throws before touching csd_ or cid_, so a failed build leaves both registers as they were.
void MemoryCard::BuildRegisters() {
  const auto code = EncodeCapacity(image_.Size(), config_.read_bl_len, config_.c_size_mult);
  if (!code) {
    throw std::invalid_argument("capacity " + std::to_string(image_.Size()) +
                                " cannot be expressed with READ_BL_LEN " +
                                std::to_string(config_.read_bl_len));
  }
  const bool sd = kind_ == CardKind::kSd;

  // Zeroing first matters because SetBits changes only its own range; fields never set here, such
  // as NSAC and FILE_FORMAT, read as 0.
  csd_ = {};
  SetBits(csd_, 127, 126, sd ? 0 : kMmcCsdStructure);
  if (!sd) SetBits(csd_, 125, 122, kMmcSpecVers);
  SetBits(csd_, 119, 112, kTaac);
  SetBits(csd_, 103, 96, kTranSpeed);
  SetBits(csd_, 95, 84, sd ? kSdCcc : kMmcCcc);
  SetBits(csd_, 83, 80, config_.read_bl_len);
  SetBits(csd_, 79, 79, config_.read_bl_partial ? 1 : 0);
  SetBits(csd_, 73, 62, code->c_size);
  SetBits(csd_, 61, 59, kCurrentCode);
  SetBits(csd_, 58, 56, kCurrentCode);
  SetBits(csd_, 55, 53, kCurrentCode);
  SetBits(csd_, 52, 50, kCurrentCode);
  SetBits(csd_, 49, 47, code->c_size_mult);
  if (sd) {
    SetBits(csd_, 46, 46, 1);  // ERASE_BLK_EN
    SetBits(csd_, 45, 39, config_.sector_size);
  } else {
    SetBits(csd_, 46, 42, config_.erase_grp_size);
    SetBits(csd_, 41, 37, config_.erase_grp_mult);
  }
  SetBits(csd_, 28, 26, kR2wFactor);
  // The same READ_BL_LEN value is written into the WRITE_BL_LEN field.
  SetBits(csd_, 25, 22, config_.read_bl_len);  // WRITE_BL_LEN
  SetBits(csd_, 21, 21, config_.write_bl_partial ? 1 : 0);
  SetBits(csd_, 13, 13, config_.perm_write_protect ? 1 : 0);
  SetBits(csd_, 12, 12, config_.tmp_write_protect ? 1 : 0);
  SealRegister(csd_);

  cid_ = {};
  SetBits(cid_, 127, 120, kCidMid);
  SetText(cid_, 119, kCidOid, 2);
  if (sd) {
    SetText(cid_, 103, kSdProductName, 5);
    SetBits(cid_, 63, 56, kCidRevision);
    SetBits(cid_, 55, 24, config_.serial);
    // The year is stored as 24, within the 8-bit field.
    SetBits(cid_, 19, 12, kSdYear - 2000);
    SetBits(cid_, 11, 8, kCidMonth);
  } else {
    SetText(cid_, 103, kMmcProductName, 6);
    SetBits(cid_, 55, 48, kCidRevision);
    SetBits(cid_, 47, 16, config_.serial);
    SetBits(cid_, 15, 12, kCidMonth);
    // The year is stored as 11, within the 4-bit field.
    SetBits(cid_, 11, 8, kMmcYear - 1997);
  }
  // Sealing comes last, after every CID field is in place.
  SealRegister(cid_);
}

}  // namespace sim
