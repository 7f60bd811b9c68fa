#include "sim/cards.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace sim {

namespace {

constexpr std::uint16_t Bit(CardState state) {
  return static_cast<std::uint16_t>(1u << static_cast<unsigned>(state));
}

constexpr std::uint16_t kIdle = Bit(CardState::kIdle);
constexpr std::uint16_t kReady = Bit(CardState::kReady);
constexpr std::uint16_t kIdent = Bit(CardState::kIdent);
constexpr std::uint16_t kStby = Bit(CardState::kStby);
constexpr std::uint16_t kTran = Bit(CardState::kTran);
constexpr std::uint16_t kData = Bit(CardState::kData);
constexpr std::uint16_t kRcv = Bit(CardState::kRcv);
constexpr std::uint16_t kPrg = Bit(CardState::kPrg);
constexpr std::uint16_t kDis = Bit(CardState::kDis);
constexpr std::uint16_t kAnyState = kIdle | kReady | kIdent | kStby | kTran | kData | kRcv | kPrg | kDis;
// The states in which a card has an address and answers addressed commands.
constexpr std::uint16_t kAddressed = kStby | kTran | kData | kRcv | kPrg | kDis;

// OCR bits a host's voltage window may carry (bit 7: the MMC low-voltage range).
constexpr std::uint32_t kOcrWindowMask = 0x00FFFF80;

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

// Fixed block sizes of the commands whose data is not user data.
constexpr std::uint32_t kSdStatusBytes = 64;
constexpr std::uint32_t kSecureBlockBytes = 512;
constexpr std::uint32_t kShortBlockBytes = 8;
// Write blocks every card takes besides its WRITE_BL_LEN.
constexpr std::uint32_t kBaseWriteBlock = 512;
// Above this an SD card is of the 2 GB class.
constexpr std::uint64_t kLargeSdCapacity = 1ull << 30;
// The DAT lines idle high: what a host reads past the end of a short block.
constexpr std::uint8_t kIdleBus = 0xFF;

void SetBits(CardRegister& reg, unsigned hi, unsigned lo, std::uint32_t value) {
  for (unsigned bit = lo; bit <= hi; ++bit) {
    const unsigned byte = 15 - bit / 8;
    const auto mask = static_cast<std::uint8_t>(1u << (bit % 8));
    if ((value >> (bit - lo)) & 1u)
      reg[byte] = static_cast<std::uint8_t>(reg[byte] | mask);
    else
      reg[byte] = static_cast<std::uint8_t>(reg[byte] & ~mask);
  }
}

void SetText(CardRegister& reg, unsigned hi, const char* text, unsigned chars) {
  for (unsigned i = 0; i < chars; ++i)
    SetBits(reg, hi - 8 * i, hi - 8 * i - 7, static_cast<std::uint8_t>(text[i]));
}

std::string GetText(const CardRegister& reg, unsigned hi, unsigned chars) {
  std::string out;
  for (unsigned i = 0; i < chars; ++i)
    out += static_cast<char>(RegisterBits(reg, hi - 8 * i, hi - 8 * i - 7));
  return out;
}

void SealRegister(CardRegister& reg) {
  reg[15] = static_cast<std::uint8_t>((Crc7(reg.data(), 15) << 1) | 1u);
}

}  // namespace

const char* ToString(CardState state) {
  switch (state) {
    case CardState::kIdle: return "idle";
    case CardState::kReady: return "ready";
    case CardState::kIdent: return "ident";
    case CardState::kStby: return "stby";
    case CardState::kTran: return "tran";
    case CardState::kData: return "data";
    case CardState::kRcv: return "rcv";
    case CardState::kPrg: return "prg";
    case CardState::kDis: return "dis";
    case CardState::kInactive: return "ina";
  }
  return "?";
}

std::uint32_t RegisterBits(const CardRegister& reg, unsigned hi, unsigned lo) {
  std::uint32_t value = 0;
  for (unsigned bit = hi + 1; bit-- > lo;) value = (value << 1) | ((reg[15 - bit / 8] >> (bit % 8)) & 1u);
  return value;
}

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
    if (c > 4096) return std::nullopt;
    return CapacityCode{static_cast<unsigned>(c - 1), m};
  };
  if (mult) return *mult <= 7 ? fit(*mult) : std::nullopt;
  // The largest multiplier that divides exactly; a smaller one only makes
  // C_SIZE larger.
  for (unsigned m = 8; m-- > 0;) {
    if (blocks % (1ull << (m + 2)) == 0) return fit(m);
  }
  return std::nullopt;
}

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

// ---------------------------------------------------------------------------
// Command tables: which command is legal in which state, and who carries it
// out. A command index a card does not define (or whose class its CCC leaves
// out) is reserved: illegal in every state.

const MemoryCard::CommandTable& MemoryCard::SdCommands() {
  static const CommandTable table = [] {
    CommandTable t{};
    auto rule = [&t](unsigned i, std::uint16_t legal, Handler h, const char* name) {
      t[i] = CommandRule{h ? Support::kModelled : Support::kUnmodelled, legal, h, name};
    };
    rule(0, kAnyState, &MemoryCard::GoIdle, "CMD0 GO_IDLE_STATE");
    rule(2, kReady, &MemoryCard::AllSendCid, "CMD2 ALL_SEND_CID");
    rule(3, kIdent | kStby, &MemoryCard::SendRelativeAddr, "CMD3 SEND_RELATIVE_ADDR");
    rule(4, kStby, nullptr, "CMD4 SET_DSR");
    rule(6, kTran, nullptr, "CMD6 SWITCH_FUNC");
    rule(7, kStby | kTran | kData | kPrg | kDis, &MemoryCard::SelectDeselect, "CMD7 SELECT/DESELECT_CARD");
    rule(9, kStby, &MemoryCard::SendCsd, "CMD9 SEND_CSD");
    rule(10, kStby, &MemoryCard::SendCid, "CMD10 SEND_CID");
    rule(12, kData | kRcv, &MemoryCard::StopTransmission, "CMD12 STOP_TRANSMISSION");
    rule(13, kAddressed, &MemoryCard::SendStatus, "CMD13 SEND_STATUS");
    rule(15, kAddressed, &MemoryCard::GoInactive, "CMD15 GO_INACTIVE_STATE");
    rule(16, kTran, &MemoryCard::SetBlockLen, "CMD16 SET_BLOCKLEN");
    rule(17, kTran, &MemoryCard::ReadSingle, "CMD17 READ_SINGLE_BLOCK");
    rule(18, kTran, &MemoryCard::ReadMultiple, "CMD18 READ_MULTIPLE_BLOCK");
    rule(24, kTran, &MemoryCard::WriteSingle, "CMD24 WRITE_BLOCK");
    rule(25, kTran, &MemoryCard::WriteMultiple, "CMD25 WRITE_MULTIPLE_BLOCK");
    rule(27, kTran, nullptr, "CMD27 PROGRAM_CSD");
    rule(32, kTran, nullptr, "CMD32 ERASE_WR_BLK_START");
    rule(33, kTran, nullptr, "CMD33 ERASE_WR_BLK_END");
    rule(38, kTran, nullptr, "CMD38 ERASE");
    rule(42, kTran, nullptr, "CMD42 LOCK_UNLOCK");
    rule(55, kIdle | kAddressed, &MemoryCard::AppCmd, "CMD55 APP_CMD");
    rule(56, kTran, nullptr, "CMD56 GEN_CMD");
    return t;
  }();
  return table;
}

const MemoryCard::CommandTable& MemoryCard::SdAppCommands() {
  static const CommandTable table = [] {
    CommandTable t{};
    auto rule = [&t](unsigned i, std::uint16_t legal, Handler h, const char* name) {
      t[i] = CommandRule{h ? Support::kModelled : Support::kUnmodelled, legal, h, name};
    };
    rule(6, kTran, &MemoryCard::SetBusWidth, "ACMD6 SET_BUS_WIDTH");
    rule(13, kTran, &MemoryCard::SdStatus, "ACMD13 SD_STATUS");
    rule(18, kTran, &MemoryCard::SecureRead, "ACMD18 SECURE_READ_MULTI_BLOCK");
    rule(22, kTran, nullptr, "ACMD22 SEND_NUM_WR_BLOCKS");
    rule(23, kTran, nullptr, "ACMD23 SET_WR_BLK_ERASE_COUNT");
    rule(25, kTran, &MemoryCard::SecureWrite, "ACMD25 SECURE_WRITE_MULTI_BLOCK");
    rule(26, kTran, nullptr, "ACMD26 SECURE_WRITE_MKB");
    rule(38, kTran, nullptr, "ACMD38 SECURE_ERASE");
    rule(41, kIdle, &MemoryCard::SendOpCond, "ACMD41 SD_SEND_OP_COND");
    rule(42, kTran, nullptr, "ACMD42 SET_CLR_CARD_DETECT");
    rule(43, kTran, &MemoryCard::GetMediaKeyBlock, "ACMD43 GET_MKB");
    rule(44, kTran, &MemoryCard::GetMediaId, "ACMD44 GET_MID");
    rule(45, kTran, &MemoryCard::SetChallenge1, "ACMD45 SET_CER_RN1");
    rule(46, kTran, &MemoryCard::GetResponse2, "ACMD46 GET_CER_RN2");
    rule(47, kTran, &MemoryCard::SetChallenge2, "ACMD47 SET_CER_RES2");
    rule(48, kTran, &MemoryCard::GetResponse1, "ACMD48 GET_CER_RES1");
    rule(49, kTran, &MemoryCard::ChangeSecureArea, "ACMD49 CHANGE_SECURE_AREA");
    rule(51, kTran, nullptr, "ACMD51 SEND_SCR");
    return t;
  }();
  return table;
}

// The MultiMediaCard of MMC system version 3.31. CMD55 belongs to its
// class 8 and is legal in the same states as on an SD card: the card answers
// it with R1 and APP_CMD set. That version defines no application command,
// so the command after CMD55 is always taken as the standard one: CMD41 is
// reserved (no answer), CMD6 likewise. CMD1 is legal in idle only; CMD3
// (host-assigned address) in ident only.
const MemoryCard::CommandTable& MemoryCard::MmcCommands() {
  static const CommandTable table = [] {
    CommandTable t{};
    auto rule = [&t](unsigned i, std::uint16_t legal, Handler h, const char* name) {
      t[i] = CommandRule{h ? Support::kModelled : Support::kUnmodelled, legal, h, name};
    };
    rule(0, kAnyState, &MemoryCard::GoIdle, "CMD0 GO_IDLE_STATE");
    rule(1, kIdle, &MemoryCard::SendOpCond, "CMD1 SEND_OP_COND");
    rule(2, kReady, &MemoryCard::AllSendCid, "CMD2 ALL_SEND_CID");
    rule(3, kIdent, &MemoryCard::SetRelativeAddr, "CMD3 SET_RELATIVE_ADDR");
    rule(4, kStby, nullptr, "CMD4 SET_DSR");
    rule(7, kStby | kTran | kData | kPrg | kDis, &MemoryCard::SelectDeselect, "CMD7 SELECT/DESELECT_CARD");
    rule(9, kStby, &MemoryCard::SendCsd, "CMD9 SEND_CSD");
    rule(10, kStby, &MemoryCard::SendCid, "CMD10 SEND_CID");
    rule(12, kData | kRcv, &MemoryCard::StopTransmission, "CMD12 STOP_TRANSMISSION");
    rule(13, kAddressed, &MemoryCard::SendStatus, "CMD13 SEND_STATUS");
    rule(15, kAddressed, &MemoryCard::GoInactive, "CMD15 GO_INACTIVE_STATE");
    rule(16, kTran, &MemoryCard::SetBlockLen, "CMD16 SET_BLOCKLEN");
    rule(17, kTran, &MemoryCard::ReadSingle, "CMD17 READ_SINGLE_BLOCK");
    rule(18, kTran, &MemoryCard::ReadMultiple, "CMD18 READ_MULTIPLE_BLOCK");
    rule(23, kTran, nullptr, "CMD23 SET_BLOCK_COUNT");
    rule(24, kTran, &MemoryCard::WriteSingle, "CMD24 WRITE_BLOCK");
    rule(25, kTran, &MemoryCard::WriteMultiple, "CMD25 WRITE_MULTIPLE_BLOCK");
    rule(26, kTran, nullptr, "CMD26 PROGRAM_CID");
    rule(27, kTran, nullptr, "CMD27 PROGRAM_CSD");
    rule(35, kTran, nullptr, "CMD35 ERASE_GROUP_START");
    rule(36, kTran, nullptr, "CMD36 ERASE_GROUP_END");
    rule(38, kTran, nullptr, "CMD38 ERASE");
    rule(42, kTran, nullptr, "CMD42 LOCK_UNLOCK");
    rule(55, kIdle | kAddressed, &MemoryCard::AppCmd, "CMD55 APP_CMD");
    rule(56, kTran, nullptr, "CMD56 GEN_CMD");
    return t;
  }();
  return table;
}

const MemoryCard::CommandTable& MemoryCard::MmcAppCommands() {
  static const CommandTable table{};
  return table;
}

// ---------------------------------------------------------------------------

MemoryCard::MemoryCard(CardKind kind, const VirtualClock& clock, CardConfig config, CardImage image,
                       Violations* violations)
    : kind_(kind), clock_(clock), config_(std::move(config)), image_(std::move(image)),
      violations_(violations) {
  if (config_.read_bl_len < 9 || config_.read_bl_len > 11)
    throw std::invalid_argument("READ_BL_LEN must be 9, 10 or 11");
  if (image_.Size() > kMaxCapacity) throw std::invalid_argument("card larger than 2 GiB");
  if (config_.sector_size > 0x7F || config_.erase_grp_size > 0x1F || config_.erase_grp_mult > 0x1F)
    throw std::invalid_argument("erase geometry field out of range");
  if (kind_ == CardKind::kSd && config_.rca == 0) throw std::invalid_argument("an SD card never picks RCA 0");
  BuildRegisters();
}

void MemoryCard::BuildRegisters() {
  const auto code = EncodeCapacity(image_.Size(), config_.read_bl_len, config_.c_size_mult);
  if (!code) {
    throw std::invalid_argument("capacity " + std::to_string(image_.Size()) +
                                " cannot be expressed with READ_BL_LEN " +
                                std::to_string(config_.read_bl_len));
  }
  const bool sd = kind_ == CardKind::kSd;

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
    SetBits(cid_, 19, 12, kSdYear - 2000);
    SetBits(cid_, 11, 8, kCidMonth);
  } else {
    SetText(cid_, 103, kMmcProductName, 6);
    SetBits(cid_, 55, 48, kCidRevision);
    SetBits(cid_, 47, 16, config_.serial);
    SetBits(cid_, 15, 12, kCidMonth);
    SetBits(cid_, 11, 8, kMmcYear - 1997);
  }
  SealRegister(cid_);
}

void MemoryCard::PowerOn() {
  if (powered_) return;
  powered_ = true;
  Reset();
}

void MemoryCard::PowerOff() {
  powered_ = false;
  Reset();
}

// The block length after power-up and CMD0: 512 bytes on an SD card, the
// card's own block on an MMC (and on SD cards configured as older ones).
std::uint32_t MemoryCard::DefaultBlockLength() const {
  if (kind_ == CardKind::kSd && !config_.sd_starts_at_read_bl_len) return kBaseWriteBlock;
  return PhysicalBlock();
}

// The power-up state, also reached by CMD0. Only CMD16 changes the block
// length from its default; every block on the bus then has that length.
void MemoryCard::Reset() {
  state_ = CardState::kIdle;
  app_next_ = false;
  app_current_ = false;
  powered_up_ = false;
  op_cond_polls_ = 0;
  rca_ = 0;
  next_rca_ = config_.rca;
  bus_width_ = 1;
  block_len_ = DefaultBlockLength();
  pending_ = 0;
  busy_until_ = 0;
  transfer_ = {};
}

// Programming that has ended takes the card out of prg (to tran) or dis (to stby).
void MemoryCard::Settle() {
  if (Busy()) return;
  if (state_ == CardState::kPrg) state_ = CardState::kTran;
  if (state_ == CardState::kDis) state_ = CardState::kStby;
}

CardState MemoryCard::State() const {
  if (!Busy() && state_ == CardState::kPrg) return CardState::kTran;
  if (!Busy() && state_ == CardState::kDis) return CardState::kStby;
  return state_;
}

std::uint64_t MemoryCard::CommandCount(std::uint8_t index, bool app) const {
  return counts_[app ? 1 : 0][index & 0x3F];
}

std::vector<std::uint8_t> MemoryCard::ProtectedArea(std::uint32_t offset, std::uint32_t length) const {
  std::vector<std::uint8_t> out(length, 0);
  for (std::uint32_t i = 0; i < length; ++i) {
    const std::uint64_t at = std::uint64_t{offset} + i;
    auto it = protected_area_.find(at / kSecureBlockBytes);
    if (it != protected_area_.end()) out[i] = it->second[at % kSecureBlockBytes];
  }
  return out;
}

void MemoryCard::SilenceCommandNumber(std::uint64_t n) { silenced_numbers_.insert(received_ + n); }

void MemoryCard::SilenceCommand(std::uint8_t index, bool app, unsigned times) {
  command_faults_.push_back(CommandFault{static_cast<std::uint8_t>(index & 0x3F), app, 0, times});
}

void MemoryCard::InjectStatus(std::uint32_t bits) { inject_next_ |= bits; }

void MemoryCard::InjectStatusOn(std::uint8_t index, bool app, std::uint32_t bits, unsigned times) {
  if (bits == 0) return;
  command_faults_.push_back(CommandFault{static_cast<std::uint8_t>(index & 0x3F), app, bits, times});
}

void MemoryCard::ClearFaults() {
  silenced_numbers_.clear();
  command_faults_.clear();
  inject_next_ = 0;
  config_.never_powers_up = false;
  config_.never_ready_after_select = false;
}

bool MemoryCard::Silenced(std::uint8_t index, bool app) {
  bool hit = silenced_numbers_.erase(received_) > 0;
  for (auto& fault : command_faults_) {
    if (fault.bits != 0 || fault.index != index || fault.app != app || fault.times == 0) continue;
    hit = true;
    if (fault.times != kAlways) --fault.times;
  }
  return hit;
}

void MemoryCard::Unmodelled(const char* what) {
  if (violations_ == nullptr) return;
  violations_->Report(ViolationKind::kUnmodelled, clock_.Now(),
                      std::string(kind_ == CardKind::kSd ? "SD card: " : "MMC: ") + what);
}

// ---------------------------------------------------------------------------
// The command line.

BusResponse MemoryCard::Command(std::uint8_t raw_index, std::uint32_t argument) {
  if (!powered_ || state_ == CardState::kInactive) return None();
  Settle();
  const auto index = static_cast<std::uint8_t>(raw_index & 0x3F);

  // After CMD55 an index the card defines as an application command is taken
  // as that; any other index is taken as the standard command.
  const bool sd = kind_ == CardKind::kSd;
  const CommandRule* rule = nullptr;
  bool app = false;
  if (app_next_) {
    const CommandRule& candidate = (sd ? SdAppCommands() : MmcAppCommands())[index];
    if (candidate.support != Support::kReserved) {
      rule = &candidate;
      app = true;
    }
  }
  if (rule == nullptr) rule = &(sd ? SdCommands() : MmcCommands())[index];

  ++received_;
  ++counts_[app ? 1 : 0][index];
  CommandRecord record{clock_.Now(), index, app, argument, state_, BusResponse::Kind::kNone};
  auto log = [this, &record](const BusResponse& response) {
    record.response = response.kind;
    if (trace_on_ && trace_.size() < kTraceLimit) trace_.push_back(record);
    return response;
  };
  if (Silenced(index, app)) return log(None());

  app_next_ = false;
  app_current_ = app;
  current_index_ = index;
  state_at_command_ = state_;
  if (rule->support == Support::kReserved || (rule->legal & Bit(state_)) == 0) {
    // Illegal: no answer; the next status reports it.
    pending_ |= card_status::kIllegalCommand;
    return log(None());
  }
  if (rule->support == Support::kUnmodelled) {
    Unmodelled(rule->name);
    return log(None());
  }
  return log((this->*(rule->handler))(argument));
}

// ---------------------------------------------------------------------------
// Responses.

// Every pending error bit is reported once and then cleared: the bits the
// standards clear on read, and ILLEGAL_COMMAND, which the next valid command
// carries. CURRENT_STATE is the state the command found.
std::uint32_t MemoryCard::TakeStatus(std::uint32_t extra) {
  std::uint32_t status = pending_ | extra | inject_next_;
  pending_ = 0;
  inject_next_ = 0;
  for (auto& fault : command_faults_) {
    if (fault.bits == 0 || fault.index != current_index_ || fault.app != app_current_ || fault.times == 0)
      continue;
    status |= fault.bits;
    if (fault.times != kAlways) --fault.times;
  }
  status |= static_cast<std::uint32_t>(state_at_command_) << card_status::kCurrentStateShift;
  if (!Busy()) status |= card_status::kReadyForData;
  if (app_current_) status |= card_status::kAppCmd;
  return status;
}

BusResponse MemoryCard::R1(std::uint32_t extra) {
  BusResponse r;
  r.kind = BusResponse::Kind::kShort;
  r.index = current_index_;
  r.payload = TakeStatus(extra);
  return r;
}

BusResponse MemoryCard::R1b(Time busy, std::uint32_t extra) {
  BusResponse r = R1(extra);
  r.busy = busy;
  return r;
}

BusResponse MemoryCard::R2(const CardRegister& reg) const {
  BusResponse r;
  r.kind = BusResponse::Kind::kLong;
  r.index = kR3Index;  // the R2 index field is all ones as well
  r.reg = reg;
  return r;
}

BusResponse MemoryCard::R3(std::uint32_t ocr) const {
  BusResponse r;
  r.kind = BusResponse::Kind::kShort;
  r.index = kR3Index;
  r.payload = ocr;
  return r;
}

// R6: the new address, then status bits 23, 22, 19 and 12..0 in 15..0. Only
// the bits it carries count as reported.
BusResponse MemoryCard::R6() {
  using namespace card_status;
  const std::uint32_t carried = kComCrcError | kIllegalCommand | kError;
  std::uint32_t status = pending_ & carried;
  pending_ &= ~carried;
  status |= static_cast<std::uint32_t>(state_at_command_) << kCurrentStateShift;
  if (!Busy()) status |= kReadyForData;
  BusResponse r;
  r.kind = BusResponse::Kind::kShort;
  r.index = current_index_;
  r.payload = (std::uint32_t{rca_} << 16) | ((status >> 8) & 0x8000) | ((status >> 8) & 0x4000) |
              ((status >> 6) & 0x2000) | (status & 0x1FFF);
  return r;
}

// ---------------------------------------------------------------------------
// Identification.

BusResponse MemoryCard::GoIdle(std::uint32_t) {
  Reset();
  return None();
}

// ACMD41 (SD) and CMD1 (MMC). An empty voltage window only asks for the OCR
// and starts nothing; a window the card cannot meet sends it to inactive;
// otherwise each call is a power-up poll, answered busy `busy_polls` times.
BusResponse MemoryCard::SendOpCond(std::uint32_t argument) {
  const std::uint32_t window = argument & kOcrWindowMask;
  if (window != 0) {
    if ((window & config_.ocr_window) == 0) {
      state_ = CardState::kInactive;
      return None();
    }
    if (!powered_up_ && !config_.never_powers_up) {
      if (op_cond_polls_ >= config_.busy_polls)
        powered_up_ = true;
      else
        ++op_cond_polls_;
    }
    if (powered_up_) state_ = CardState::kReady;
  }
  return R3(config_.ocr_window | (powered_up_ ? kOcrPowerUpDone : 0));
}

BusResponse MemoryCard::AllSendCid(std::uint32_t) {
  state_ = CardState::kIdent;
  return R2(cid_);
}

// SD: the card picks its address and publishes it in R6; asked again in
// stby it picks a new one. Never 0.
BusResponse MemoryCard::SendRelativeAddr(std::uint32_t) {
  rca_ = next_rca_;
  next_rca_ = static_cast<std::uint16_t>(next_rca_ + 1);
  if (next_rca_ == 0) next_rca_ = 1;
  state_ = CardState::kStby;
  return R6();
}

// MMC: the host assigns the address in bits 31..16 and the card answers R1.
// The card takes whatever it is given, 0 included. Address 0 is the one
// CMD7 uses to deselect every card, so a card that was given 0 can never be
// selected: CMD7 with 0 deselects, and it goes unanswered.
BusResponse MemoryCard::SetRelativeAddr(std::uint32_t argument) {
  BusResponse r = R1();
  rca_ = static_cast<std::uint16_t>(argument >> 16);
  state_ = CardState::kStby;
  return r;
}

// ---------------------------------------------------------------------------
// Addressed commands.

BusResponse MemoryCard::SelectDeselect(std::uint32_t argument) {
  const bool mine = rca_ != 0 && Addressed(argument);
  const Time now = clock_.Now();
  switch (state_) {
    case CardState::kStby: {
      if (!mine) return None();
      const Time busy = config_.never_ready_after_select ? kNeverReadyBusy : config_.timing.select_busy;
      BusResponse r = R1b(busy);
      busy_until_ = now + busy;
      state_ = CardState::kTran;
      return r;
    }
    case CardState::kDis: {
      if (!mine) return None();
      state_ = CardState::kPrg;
      return R1b(busy_until_ > now ? busy_until_ - now : 0);
    }
    case CardState::kTran:
    case CardState::kData:
      if (mine) return R1();
      transfer_ = {};
      state_ = CardState::kStby;
      return None();
    case CardState::kPrg:
      if (mine) return R1();
      state_ = CardState::kDis;
      return None();
    default:
      return None();
  }
}

BusResponse MemoryCard::SendCsd(std::uint32_t argument) {
  if (!Addressed(argument)) return None();
  return R2(csd_);
}

BusResponse MemoryCard::SendCid(std::uint32_t argument) {
  if (!Addressed(argument)) return None();
  return R2(cid_);
}

BusResponse MemoryCard::SendStatus(std::uint32_t argument) {
  if (!Addressed(argument)) return None();
  return R1();
}

BusResponse MemoryCard::GoInactive(std::uint32_t argument) {
  if (!Addressed(argument)) return None();
  state_ = CardState::kInactive;
  return None();
}

BusResponse MemoryCard::AppCmd(std::uint32_t argument) {
  if (!Addressed(argument)) return None();
  app_next_ = true;
  app_current_ = true;  // APP_CMD: the card now expects an application command
  return R1();
}

// Ends a multi-block transfer. After a read the card is back in tran at
// once; after a write it programs what it holds (prg, busy) first.
BusResponse MemoryCard::StopTransmission(std::uint32_t) {
  const Time now = clock_.Now();
  if (state_ == CardState::kData) {
    BusResponse r = R1b(0);
    transfer_ = {};
    state_ = CardState::kTran;
    return r;
  }
  busy_until_ = std::max(busy_until_, now) + config_.timing.stop_busy;
  BusResponse r = R1b(busy_until_ - now);
  transfer_ = {};
  state_ = CardState::kPrg;
  return r;
}

// ---------------------------------------------------------------------------
// Transfer state.

// Standard-capacity SD cards of the 2 GB class report 1024-byte blocks in
// their CSD for the capacity's sake, yet move no block longer than 512 bytes.
bool MemoryCard::CapsBlockLengthAt512() const {
  return kind_ == CardKind::kSd && image_.Size() > kLargeSdCapacity;
}

BusResponse MemoryCard::SetBlockLen(std::uint32_t argument) {
  if (config_.refuses_set_blocklen) return R1(card_status::kBlockLenError);
  if (argument == 0 || argument > PhysicalBlock()) return R1(card_status::kBlockLenError);
  if (argument > kBaseWriteBlock && CapsBlockLengthAt512()) return R1(card_status::kBlockLenError);
  block_len_ = argument;
  return R1();
}

BusResponse MemoryCard::SetBusWidth(std::uint32_t argument) {
  switch (argument & 3) {
    case 0: bus_width_ = 1; break;
    case 2: bus_width_ = 4; break;
    default: Unmodelled("ACMD6 with a reserved bus width"); break;
  }
  return R1();
}

// A read block must lie within one physical block (READ_BLK_MISALIGN 0);
// with the full block length that means aligned to it. A block length below
// the physical block needs READ_BL_PARTIAL.
std::uint32_t MemoryCard::CheckRead(std::uint64_t address) const {
  if (block_len_ < PhysicalBlock() && !config_.read_bl_partial) return card_status::kBlockLenError;
  if (address >= image_.Size()) return card_status::kOutOfRange;
  const std::uint64_t physical = PhysicalBlock();
  if (address / physical != (address + block_len_ - 1) / physical) return card_status::kAddressError;
  return 0;
}

// Every card takes whole write blocks, 2^WRITE_BL_LEN, and 512-byte ones;
// any shorter length only with WRITE_BL_PARTIAL.
bool MemoryCard::WriteLengthAllowed() const {
  if (block_len_ == PhysicalBlock() || block_len_ == kBaseWriteBlock) return true;
  return block_len_ < PhysicalBlock() && config_.write_bl_partial;
}

// Whole and 512-byte write blocks are aligned to their length; a shorter
// block may start anywhere but, like a read block, never crosses a physical
// block (WRITE_BLK_MISALIGN 0).
std::uint32_t MemoryCard::CheckWrite(std::uint64_t address) const {
  if (!WriteLengthAllowed()) return card_status::kBlockLenError;
  if (address >= image_.Size()) return card_status::kOutOfRange;
  const std::uint64_t physical = PhysicalBlock();
  if (address / physical != (address + block_len_ - 1) / physical) return card_status::kAddressError;
  if (block_len_ == kBaseWriteBlock && address % kBaseWriteBlock != 0) return card_status::kAddressError;
  return 0;
}

std::uint64_t MemoryCard::ProtectedAreaSize() const {
  const CsdFields csd = DecodeCsd(kind_, csd_);
  return std::uint64_t{config_.protected_area_units} << (csd.c_size_mult + 2) << csd.read_bl_len;
}

BusResponse MemoryCard::StartRead(DataOp op, bool multiple, std::uint32_t argument) {
  std::uint32_t errors = 0;
  if (op == DataOp::kRead) errors = CheckRead(argument);
  if (op == DataOp::kSecureRead) {
    if (argument % kSecureBlockBytes != 0) errors |= card_status::kAddressError;
    if (argument >= ProtectedAreaSize()) errors |= card_status::kOutOfRange;
  }
  if (errors != 0) return R1(errors);  // refused: the card stays in tran
  BusResponse r = R1();
  transfer_ = Transfer{op, multiple, argument, argument, 0, false};
  state_ = CardState::kData;
  return r;
}

BusResponse MemoryCard::StartWrite(DataOp op, bool multiple, std::uint32_t argument) {
  std::uint32_t errors = 0;
  if (op == DataOp::kWrite) {
    // The card enforces its own write protection (the CSD bits); the tab is
    // for the slot to read and the card never sees it.
    if (config_.tmp_write_protect || config_.perm_write_protect)
      errors = card_status::kWpViolation;
    else
      errors = CheckWrite(argument);
  }
  if (op == DataOp::kSecureWrite) {
    if (argument % kSecureBlockBytes != 0) errors |= card_status::kAddressError;
    if (argument >= ProtectedAreaSize()) errors |= card_status::kOutOfRange;
  }
  if (errors != 0) return R1(errors);
  BusResponse r = R1();
  transfer_ = Transfer{op, multiple, argument, argument, 0, false};
  state_ = CardState::kRcv;
  return r;
}

BusResponse MemoryCard::ReadSingle(std::uint32_t argument) { return StartRead(DataOp::kRead, false, argument); }
BusResponse MemoryCard::ReadMultiple(std::uint32_t argument) { return StartRead(DataOp::kRead, true, argument); }
BusResponse MemoryCard::WriteSingle(std::uint32_t argument) { return StartWrite(DataOp::kWrite, false, argument); }
BusResponse MemoryCard::WriteMultiple(std::uint32_t argument) { return StartWrite(DataOp::kWrite, true, argument); }
BusResponse MemoryCard::SdStatus(std::uint32_t argument) { return StartRead(DataOp::kSdStatus, false, argument); }

// The protected-area commands, carried as a transport. ACMD25 writes and
// ACMD18 reads the protected area at the byte address of the argument, in
// 512-byte blocks (kept in memory, not in the image; unwritten bytes read 0).
// ACMD43 reads MediaKeyBlockByte(argument, n) as byte n of its stream;
// ACMD44 reads the card's media id (MID, OID, PSN, PRV from the CID);
// ACMD45 and ACMD47 take an 8-byte challenge; ACMD46 and ACMD48 answer the
// last ACMD45 or ACMD47 challenge XOR kRn2Mask or kRes1Mask. ACMD49 programs
// for the write busy time.
BusResponse MemoryCard::SecureRead(std::uint32_t argument) { return StartRead(DataOp::kSecureRead, true, argument); }
BusResponse MemoryCard::SecureWrite(std::uint32_t argument) { return StartWrite(DataOp::kSecureWrite, true, argument); }
BusResponse MemoryCard::GetMediaKeyBlock(std::uint32_t argument) {
  return StartRead(DataOp::kMediaKeyBlock, true, argument);
}
BusResponse MemoryCard::GetMediaId(std::uint32_t argument) { return StartRead(DataOp::kMediaId, false, argument); }
BusResponse MemoryCard::SetChallenge1(std::uint32_t argument) {
  return StartWrite(DataOp::kChallenge1, false, argument);
}
BusResponse MemoryCard::GetResponse2(std::uint32_t argument) { return StartRead(DataOp::kResponse2, false, argument); }
BusResponse MemoryCard::SetChallenge2(std::uint32_t argument) {
  return StartWrite(DataOp::kChallenge2, false, argument);
}
BusResponse MemoryCard::GetResponse1(std::uint32_t argument) { return StartRead(DataOp::kResponse1, false, argument); }

BusResponse MemoryCard::ChangeSecureArea(std::uint32_t) {
  const Time busy = config_.timing.write_busy;
  BusResponse r = R1b(busy);
  busy_until_ = clock_.Now() + busy;
  state_ = CardState::kPrg;
  return r;
}

std::uint8_t MemoryCard::MediaKeyBlockByte(std::uint32_t argument, std::uint64_t offset) {
  const std::uint32_t folded = argument ^ (argument >> 8) ^ (argument >> 16) ^ (argument >> 24);
  return static_cast<std::uint8_t>(folded ^ (offset * 7) ^ (offset >> 9));
}

// ---------------------------------------------------------------------------
// The DAT lines.

bool MemoryCard::IsRead(DataOp op) const {
  switch (op) {
    case DataOp::kRead:
    case DataOp::kSdStatus:
    case DataOp::kSecureRead:
    case DataOp::kMediaKeyBlock:
    case DataOp::kMediaId:
    case DataOp::kResponse2:
    case DataOp::kResponse1:
      return true;
    default:
      return false;
  }
}

// The size of a block on the bus is the card's, fixed for each command.
std::uint32_t MemoryCard::TransferBlockSize() const {
  switch (transfer_.op) {
    case DataOp::kRead:
    case DataOp::kWrite:
      return block_len_;
    case DataOp::kSdStatus:
      return kSdStatusBytes;
    case DataOp::kSecureRead:
    case DataOp::kSecureWrite:
    case DataOp::kMediaKeyBlock:
      return kSecureBlockBytes;
    default:
      return kShortBlockBytes;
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
      for (std::uint32_t i = 0; i < size; ++i) block[i] = MediaKeyBlockByte(t.argument, t.offset + i);
      break;
    case DataOp::kMediaId: {
      const CidFields cid = DecodeCid(kind_, cid_);
      const std::uint8_t id[8] = {static_cast<std::uint8_t>(cid.mid),        static_cast<std::uint8_t>(cid.oid >> 8),
                                  static_cast<std::uint8_t>(cid.oid),        static_cast<std::uint8_t>(cid.psn >> 24),
                                  static_cast<std::uint8_t>(cid.psn >> 16),  static_cast<std::uint8_t>(cid.psn >> 8),
                                  static_cast<std::uint8_t>(cid.psn),        static_cast<std::uint8_t>(cid.prv)};
      std::memcpy(block, id, size);
      break;
    }
    case DataOp::kResponse2:
      for (std::uint32_t i = 0; i < size; ++i) block[i] = challenge1_[i] ^ kRn2Mask;
      break;
    case DataOp::kResponse1:
      for (std::uint32_t i = 0; i < size; ++i) block[i] = challenge2_[i] ^ kRes1Mask;
      break;
    default:
      return false;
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
    case DataOp::kChallenge1:
      std::memcpy(challenge1_.data(), block, size);
      break;
    case DataOp::kChallenge2:
      std::memcpy(challenge2_.data(), block, size);
      break;
    default:
      return false;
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
  if (state_ != CardState::kRcv || IsRead(transfer_.op) || transfer_.op == DataOp::kNone || transfer_.discarded)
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
