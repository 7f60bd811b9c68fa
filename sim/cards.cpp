// The memory card models: construction, power, reset, what the tests read
// and the faults they inject. The rest of them: cards_tables.cpp (which
// command is legal in which state), cards_registers.cpp (OCR, CID, CSD),
// cards_handlers.cpp (the command line and a handler per command) and
// cards_data.cpp (the DAT lines).
#include "sim/cards.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "sim/cards_parts.h"

namespace sim {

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

MemoryCard::MemoryCard(CardKind kind, const VirtualClock& clock, CardConfig config, CardImage image,
                       Violations* violations)
    : kind_(kind),
      clock_(clock),
      config_(std::move(config)),
      image_(std::move(image)),
      violations_(violations) {
  if (config_.read_bl_len < 9 || config_.read_bl_len > 11)
    throw std::invalid_argument("READ_BL_LEN must be 9, 10 or 11");
  if (image_.Size() > kMaxCapacity) throw std::invalid_argument("card larger than 2 GiB");
  if (config_.sector_size > 0x7F || config_.erase_grp_size > 0x1F || config_.erase_grp_mult > 0x1F)
    throw std::invalid_argument("erase geometry field out of range");
  if (kind_ == CardKind::kSd && config_.rca == 0)
    throw std::invalid_argument("an SD card never picks RCA 0");
  BuildRegisters();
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

std::vector<std::uint8_t> MemoryCard::ProtectedArea(std::uint32_t offset,
                                                    std::uint32_t length) const {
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
  command_faults_.push_back(
      CommandFault{static_cast<std::uint8_t>(index & 0x3F), app, bits, times});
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

}  // namespace sim
