// The card state machine: the command line, the responses, and a handler per
// command, each reached only when the command tables allow the command in
// the card's state.
#include <algorithm>
#include <cstring>

#include "sim/cards.h"
#include "sim/cards_parts.h"

namespace sim {
namespace {

// OCR bits a host's voltage window may carry (bit 7: the MMC low-voltage range).
constexpr std::uint32_t kOcrWindowMask = 0x00FFFF80;

}  // namespace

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
    if (fault.bits == 0 || fault.index != current_index_ || fault.app != app_current_ ||
        fault.times == 0)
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
      const Time busy =
          config_.never_ready_after_select ? kNeverReadyBusy : config_.timing.select_busy;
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
    default: return None();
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
  if (address / physical != (address + block_len_ - 1) / physical)
    return card_status::kAddressError;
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
  if (address / physical != (address + block_len_ - 1) / physical)
    return card_status::kAddressError;
  if (block_len_ == kBaseWriteBlock && address % kBaseWriteBlock != 0)
    return card_status::kAddressError;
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

BusResponse MemoryCard::ReadSingle(std::uint32_t argument) {
  return StartRead(DataOp::kRead, false, argument);
}
BusResponse MemoryCard::ReadMultiple(std::uint32_t argument) {
  return StartRead(DataOp::kRead, true, argument);
}
BusResponse MemoryCard::WriteSingle(std::uint32_t argument) {
  return StartWrite(DataOp::kWrite, false, argument);
}
BusResponse MemoryCard::WriteMultiple(std::uint32_t argument) {
  return StartWrite(DataOp::kWrite, true, argument);
}
BusResponse MemoryCard::SdStatus(std::uint32_t argument) {
  return StartRead(DataOp::kSdStatus, false, argument);
}

// The protected-area commands, carried as a transport. ACMD25 writes and
// ACMD18 reads the protected area at the byte address of the argument, in
// 512-byte blocks (kept in memory, not in the image; unwritten bytes read 0).
// ACMD43 reads MediaKeyBlockByte(argument, n) as byte n of its stream;
// ACMD44 reads the card's media id (MID, OID, PSN, PRV from the CID);
// ACMD45 and ACMD47 take an 8-byte challenge; ACMD46 and ACMD48 answer the
// last ACMD45 or ACMD47 challenge XOR kRn2Mask or kRes1Mask. ACMD49 programs
// for the write busy time.
BusResponse MemoryCard::SecureRead(std::uint32_t argument) {
  return StartRead(DataOp::kSecureRead, true, argument);
}
BusResponse MemoryCard::SecureWrite(std::uint32_t argument) {
  return StartWrite(DataOp::kSecureWrite, true, argument);
}
BusResponse MemoryCard::GetMediaKeyBlock(std::uint32_t argument) {
  return StartRead(DataOp::kMediaKeyBlock, true, argument);
}
BusResponse MemoryCard::GetMediaId(std::uint32_t argument) {
  return StartRead(DataOp::kMediaId, false, argument);
}
BusResponse MemoryCard::SetChallenge1(std::uint32_t argument) {
  return StartWrite(DataOp::kChallenge1, false, argument);
}
BusResponse MemoryCard::GetResponse2(std::uint32_t argument) {
  return StartRead(DataOp::kResponse2, false, argument);
}
BusResponse MemoryCard::SetChallenge2(std::uint32_t argument) {
  return StartWrite(DataOp::kChallenge2, false, argument);
}
BusResponse MemoryCard::GetResponse1(std::uint32_t argument) {
  return StartRead(DataOp::kResponse1, false, argument);
}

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

}  // namespace sim
