// The controller model's register window and PCI configuration space.
#include <algorithm>
#include <array>
#include <cstring>
#include <string>

#include "sim/controller.h"
#include "sim/controller_parts.h"

namespace sim {
namespace {

// One register of the window: its first byte's offset and its width in bytes, with the whole
// response as a single entry of hc::kResponseLength bytes.
struct RegisterSpec {
  std::uint32_t offset;
  std::uint32_t width;
};

// The map that every decode walks: IsLoneRegister, RegistersEnd, SearchRegisters and PeekByte all
// read it. An entry added here is decoded and peeked with no other change, but RegisterValue and
// WriteExact each need their own case for it.
constexpr RegisterSpec kRegisters[] = {
    {hc::kCommand, 2},
    {hc::kArgument, 4},
    {hc::kStopControl, 2},
    {hc::kBlockCount, 2},
    {hc::kResponse, hc::kResponseLength},
    {hc::kCardStatus, 2},
    {hc::kBufferStatus, 2},
    {hc::kCardIntMask, 2},
    {hc::kBufferIntMask, 2},
    {hc::kClockControl, 2},
    {hc::kBlockLength, 2},
    {hc::kCardOption, 2},
    {hc::kDataPort, 4},
    {hc::kSoftReset, 2},
    {hc::kCardEnable, 2},
    {hc::kActivity, 2},
};

// True when exactly one register overlaps the bytes [offset, offset + width)
// and it starts there with that width.
constexpr bool IsLoneRegister(std::uint32_t offset, std::uint32_t width) {
  int overlaps = 0;
  bool exact = false;
  for (const RegisterSpec& reg : kRegisters) {
    // Half-open ranges overlap when each starts before the other ends. For example, a 4-byte
    // access at 2 meets a 2-byte register at 4, because 2 < 6 and 4 < 6.
    if (offset < reg.offset + reg.width && reg.offset < offset + width) {
      ++overlaps;
      // This is overwritten on every overlap, but the result uses it only when there is one
      // overlap, so it then describes that one register.
      exact = reg.offset == offset && reg.width == width;
    }
  }
  return overlaps == 1 && exact;
}
// ReadRegister and WriteRegister skip decoding for a 4-byte access at the data port; this holds
// that such an access would have decoded to the data port alone.
static_assert(IsLoneRegister(hc::kDataPort, kDataWordBytes));

// The end of the last register: no access at or past it touches one.
constexpr std::uint32_t RegistersEnd() {
  std::uint32_t end = 0;
  // Evaluated at compile time, and it sizes the decode table below.
  for (const RegisterSpec& reg : kRegisters) end = std::max(end, reg.offset + reg.width);
  return end;
}
constexpr std::uint32_t kRegistersEnd = RegistersEnd();

// How an access inside the window meets the registers, in the order of
// Controller::Decode: exactly one register (0), a 32-bit word of the
// response (1), none (2), or a register of another width (3) at `offset`.
struct DecodedAccess {
  std::uint8_t how;
  std::uint32_t offset;
};

// Counts every register the access overlaps; hit ends as the last one met in table order, and case
// 3 reports its offset.
constexpr DecodedAccess SearchRegisters(std::uint32_t offset, std::uint32_t width) {
  const RegisterSpec* hit = nullptr;
  int overlaps = 0;
  for (const RegisterSpec& reg : kRegisters) {
    if (offset < reg.offset + reg.width && reg.offset < offset + width) {
      hit = &reg;
      ++overlaps;
    }
  }
  // The access touches no register at all: it lies in a gap or past every entry.
  if (hit == nullptr) return {2, offset};
  if (overlaps == 1 && hit->offset == offset && hit->width == width) return {0, offset};
  // A 4-byte access that meets only the response and starts a multiple of 4 bytes into it, such as
  // kResponse + 4, is a response word; one at kResponse + 2 falls to case 3.
  if (overlaps == 1 && hit->offset == hc::kResponse && width == 4 &&
      (offset - hc::kResponse) % 4 == 0)
    return {1, offset};
  // A partial overlap, a wrong width or several registers all end here, naming the last register
  // met for the violation message.
  return {3, hit->offset};
}

// Every access below the last register's end, by offset and width (1, 2
// and 4 at index width / 2), decoded once.
constexpr auto kDecodedAccesses = [] {
  // Indexed as [offset][width / 2], so width 1, 2 and 4 go to slots 0, 1 and 2. Because it is
  // built at compile time, DecodeAccess is a single lookup.
  std::array<std::array<DecodedAccess, 3>, kRegistersEnd> table{};
  for (std::uint32_t at = 0; at < kRegistersEnd; ++at)
    for (std::uint32_t bytes : {1u, 2u, 4u}) table[at][bytes / 2] = SearchRegisters(at, bytes);
  return table;
}();

// Configuration bytes that writes do not change.
bool ConfigReadOnly(std::uint32_t offset) {
  // Read-only bytes are every byte below hc::kConfigCommand, revision through class, the header
  // type, the subsystem vendor through both bytes of the subsystem ID (hence + 2), and the
  // interrupt pin.
  return offset < hc::kConfigCommand ||
         (offset >= hc::kConfigRevision && offset <= hc::kConfigClass) ||
         offset == hc::kConfigHeaderType ||
         (offset >= hc::kConfigSubsystemVendor && offset < hc::kConfigSubsystemId + 2) ||
         offset == hc::kConfigInterruptPin;
}

std::uint32_t AllOnes(unsigned width) {
  // Width 2 gives 0xFFFF. Width 4 is handled apart because shifting a 32-bit 1 by 32 is undefined.
  return width >= 4 ? 0xFFFFFFFFu : (std::uint32_t{1} << (8 * width)) - 1;
}

// The 32-bit configuration cycles an access of `length` bytes takes.
std::uint32_t DwordsOf(std::uint32_t length) {
  // Lengths of 1 to 4 bytes take one cycle, 5 bytes take two, and 0 takes none, so an empty access
  // costs nothing.
  return (length + kDataWordBytes - 1) / kDataWordBytes;
}

std::string Where(std::uint32_t offset, unsigned width) {
  // For example, Where(0x10, 2) gives "16-bit access at 0x10".
  return std::to_string(width * 8) + "-bit access at " + Hex(offset);
}

}  // namespace

// ---------------------------------------------------------------------------
// Register window.

std::uint32_t Controller::WindowLength() const { return options_.window_length; }

// Checks run in order: width, then window bounds, then the table. A register met at another width
// comes back as kBadWidth carrying that register's offset, not the access's.
Controller::Decoded Controller::DecodeAccess(std::uint32_t offset, unsigned width) const {
  if (width != 1 && width != 2 && width != 4) return {Decode::kBadWidth, offset};
  // The sum is taken in 64 bits so that an offset near 2^32 cannot wrap; in 32 bits, 0xFFFFFFFE +
  // 4 would become 2 and pass.
  if (std::uint64_t{offset} + width > options_.window_length)
    return {Decode::kOutsideWindow, offset};
  // The table stores how as raw 0 to 3, so this pins that order to Decode and makes the cast below
  // yield the intended case, with 3 becoming kBadWidth.
  static_assert(
      static_cast<int>(Decode::kExact) == 0 && static_cast<int>(Decode::kResponseWord) == 1 &&
      static_cast<int>(Decode::kNoRegister) == 2 && static_cast<int>(Decode::kBadWidth) == 3);
  // Past the last register there is none.
  if (offset >= kRegistersEnd) return {Decode::kNoRegister, offset};
  const DecodedAccess& decoded = kDecodedAccesses[offset][width / 2];
  return {static_cast<Decode>(decoded.how), decoded.offset};
}

// The two status registers are computed live from latched and present state, and the others return
// their stored field. The response has no case here because it is read byte-wise through PeekByte
// or word-wise in ReadRegister.
std::uint32_t Controller::RegisterValue(std::uint32_t offset) const {
  switch (offset) {
    case hc::kCommand: return command_;
    case hc::kArgument: return argument_;
    case hc::kStopControl: return stop_control_;
    case hc::kBlockCount: return block_count_;
    case hc::kCardStatus: return CardStatus();
    case hc::kBufferStatus: return BufferStatus();
    case hc::kCardIntMask: return card_mask_;
    case hc::kBufferIntMask: return buffer_mask_;
    case hc::kClockControl: return clock_control_;
    case hc::kBlockLength: return block_length_;
    case hc::kCardOption: return card_option_;
    case hc::kSoftReset: return soft_reset_;
    case hc::kCardEnable: return card_enable_;
    case hc::kActivity: return activity_;
    default: return 0;  // the data port, read without moving data
  }
}

// One byte of any register with no side effect, taken little-endian: byte 1 of a 2-byte register
// holding 0x1234 is 0x12. Gaps read 0, and the data port reads 0 through RegisterValue, so peeking
// never moves data.
std::uint8_t Controller::PeekByte(std::uint32_t offset) const {
  for (const RegisterSpec& reg : kRegisters) {
    if (offset < reg.offset || offset >= reg.offset + reg.width) continue;
    if (reg.offset == hc::kResponse) return response_[offset - hc::kResponse];
    return static_cast<std::uint8_t>(RegisterValue(reg.offset) >> (8 * (offset - reg.offset)));
  }
  return 0;
}

// The access is counted and charged before anything is decided, so fast-path, violating and dark
// reads all cost virtual time.
std::uint32_t Controller::ReadRegister(std::uint32_t offset, unsigned width) {
  CloseFastWords();
  ++accesses_;
  ChargeAccess(options_.costs.read.Of(width));
  // Every transferred word: what DecodeAccess and ReadExact would do for it.
  if (offset == hc::kDataPort && width == kDataWordBytes && data_port_direct_) {
    const std::uint32_t word = ReadDataPort();
    RecordWord(AccessKind::kRegisterRead, word);
    return word;
  }
  if (slot_change_) [[unlikely]]
    CountAccessForSlotChange(offset);
  std::uint32_t value = 0;
  // Byte reads return before DecodeAccess, so a byte of a 2-byte register is never a width
  // violation. A byte outside the window falls through and is reported as outside.
  if (width == 1 && std::uint64_t{offset} < options_.window_length) {
    // Byte reads are allowed anywhere and have no side effect.
    value = Dark() ? AllOnes(width) : PeekByte(offset);
    AppendAccess(AccessKind::kRegisterRead, offset, width, value, clock_.Now(), true);
    return value;
  }
  const Decoded decoded = DecodeAccess(offset, width);
  switch (decoded.how) {
    case Decode::kOutsideWindow:
      ReportViolation(ViolationKind::kRegisterOutsideWindow, Where(offset, width) + " read");
      value = AllOnes(width);
      break;
    case Decode::kBadWidth:
      ReportViolation(ViolationKind::kRegisterWidth,
                      Where(offset, width) + " read; the register at " + Hex(decoded.offset) +
                          " has another width");
      // The read still returns the bytes it covers, assembled little-endian through PeekByte. For
      // example, a 4-byte read at a 2-byte register gives that register in the low half and the
      // following bytes above it.
      for (unsigned i = 0; i < width && i < 4; ++i)
        value |= std::uint32_t{PeekByte(offset + i)} << (8 * i);
      if (Dark()) value = AllOnes(width);
      break;
    // Gaps read 0 and report nothing, unlike a read of the wrong width.
    case Decode::kNoRegister: value = Dark() ? AllOnes(width) : 0; break;
    case Decode::kResponseWord:
      if (Dark()) {
        value = AllOnes(width);
        break;
      }
      // Four consecutive response bytes, the lowest-addressed one in the low byte.
      for (unsigned i = 0; i < 4; ++i)
        value |= std::uint32_t{response_[offset - hc::kResponse + i]} << (8 * i);
      break;
    // Only this path can have a side effect, through ReadExact's read of the data port.
    case Decode::kExact: value = Dark() ? AllOnes(width) : ReadExact(offset); break;
  }
  // The run of inline data-port words was closed above, and only a
  // data-port word of the full path opens one.
  AppendAccess(AccessKind::kRegisterRead, offset, width, value, clock_.Now(), true);
  return value;
}

// The data port moves data on each read; every other offset returns its value without effect.
std::uint32_t Controller::ReadExact(std::uint32_t offset) {
  if (offset == hc::kDataPort) return ReadDataPort();
  return RegisterValue(offset);
}

// Like ReadRegister, it closes the fast run and charges the cost before any decision.
void Controller::WriteRegister(std::uint32_t offset, unsigned width, std::uint32_t value) {
  CloseFastWords();
  ++accesses_;
  ChargeAccess(options_.costs.write.Of(width));
  // Every transferred word: what DecodeAccess and WriteExact would do for it.
  if (offset == hc::kDataPort && width == kDataWordBytes && data_port_direct_) {
    RecordWord(AccessKind::kRegisterWrite, value);
    WriteDataPort(value);
    return;
  }
  if (slot_change_) [[unlikely]]
    CountAccessForSlotChange(offset);
  // The value is masked to the access width before it is recorded: a 2-byte write of 0x12345678 is
  // traced and applied as 0x5678. Recording comes before decoding, so violating and dark writes
  // still appear in the trace.
  value &= AllOnes(width);
  RecordAccess(AccessKind::kRegisterWrite, offset, width, value);
  const Decoded decoded = DecodeAccess(offset, width);
  switch (decoded.how) {
    case Decode::kOutsideWindow:
      ReportViolation(ViolationKind::kRegisterOutsideWindow, Where(offset, width) + " write");
      return;
    case Decode::kBadWidth:
      ReportViolation(ViolationKind::kRegisterWidth,
                      Where(offset, width) + " write; the register at " + Hex(decoded.offset) +
                          " has another width");
      return;
    // Writes to gaps are dropped without a report.
    case Decode::kNoRegister:
    case Decode::kResponseWord:  // read-only
      return;
    case Decode::kExact:
      // Dark writes are recorded above but change nothing.
      if (!Dark()) WriteExact(offset, value);
      return;
  }
}

// 16-bit registers take the low half of value. command_ is stored before StartCommand runs, so a
// command-register read made during it already sees the new command.
void Controller::WriteExact(std::uint32_t offset, std::uint32_t value) {
  const auto v16 = static_cast<std::uint16_t>(value);
  switch (offset) {
    case hc::kCommand:
      command_ = v16;
      StartCommand(v16);
      break;
    case hc::kArgument: argument_ = value; break;
    case hc::kStopControl:
      stop_control_ = v16;
      // Values other than these two are stored anyway and also reported as unmodelled.
      if (v16 != hc::kStopNone && v16 != hc::kStopAutomatic)
        ReportViolation(ViolationKind::kUnmodelled, "stop control " + Hex(v16));
      break;
    case hc::kBlockCount: block_count_ = v16; break;
    case hc::kCardStatus: WriteCardStatus(v16); break;
    case hc::kBufferStatus: WriteBufferStatus(v16); break;
    case hc::kCardIntMask:
      card_mask_ = v16;
      UpdateInterruptLine();
      break;
    case hc::kBufferIntMask:
      buffer_mask_ = v16;
      UpdateInterruptLine();
      break;
    case hc::kClockControl: clock_control_ = v16; break;
    case hc::kBlockLength: block_length_ = v16; break;
    case hc::kCardOption: card_option_ = v16; break;
    // This is reached only when WriteRegister's direct data-port path was not taken.
    case hc::kDataPort: WriteDataPort(value); break;
    case hc::kSoftReset: WriteSoftReset(v16); break;
    case hc::kCardEnable:
      card_enable_ = v16;
      if (v16 != hc::kCardEnableOn && v16 != hc::kCardEnableOff)
        ReportViolation(ViolationKind::kUnmodelled, "card enable " + Hex(v16));
      break;
    case hc::kActivity: activity_ = v16; break;
    default: break;
  }
}

// Latched bits written as 0 are cleared, written as 1 stay as they are;
// the live bits ignore writes.
void Controller::WriteCardStatus(std::uint16_t value) {
  // With latched 0b0110 and a write of 0b0010, 0b0010 remains, and stuck_card_ bits are set again
  // whatever was written.
  card_latched_ = static_cast<std::uint16_t>((card_latched_ & value) | stuck_card_);
  UpdateInterruptLine();
}

void Controller::WriteBufferStatus(std::uint16_t value) {
  buffer_latched_ = static_cast<std::uint16_t>((buffer_latched_ & value) | stuck_buffer_);
  UpdateInterruptLine();
}

// Hold records its event only on entering reset, but each hold aborts activity again and resets
// the latched bits to their stuck values. Release records only on leaving. Any other value is
// stored in soft_reset_ and reported, while in_reset_ keeps its state.
void Controller::WriteSoftReset(std::uint16_t value) {
  soft_reset_ = value;
  if (value == hc::kSoftResetHold) {
    if (!in_reset_) RecordBus({.kind = BusEventKind::kSoftResetHeld});
    in_reset_ = true;
    AbortActivity();
    card_latched_ = stuck_card_;
    buffer_latched_ = stuck_buffer_;
    UpdateInterruptLine();
    return;
  }
  if (value == hc::kSoftResetRelease) {
    if (in_reset_) RecordBus({.kind = BusEventKind::kSoftResetReleased});
    in_reset_ = false;
    return;
  }
  ReportViolation(ViolationKind::kUnmodelled, "soft reset value " + Hex(value));
}

// The latched bits plus two live bits: present while a card is in the slot, and writable unless
// that card's write-protect tab is set.
std::uint16_t Controller::CardStatus() const {
  std::uint16_t value = card_latched_;
  if (card_) {
    value |= hc::kCardPresent;
    if (!card_->WriteProtectTab()) value |= hc::kCardWritable;
  }
  return value;
}

std::uint16_t Controller::BufferStatus() const {
  std::uint16_t value = buffer_latched_;
  // Ready whenever no card is in the slot or its busy time has passed.
  if (!CardBusy()) value |= hc::kCardReady;
  return value;
}

// With no card this is false, whatever busy_until_ holds.
bool Controller::CardBusy() const { return card_ && clock_.Now() < busy_until_; }

// The one place the interrupt line is computed; every change of a latched
// bit or a mask ends here.
void Controller::UpdateInterruptLine() {
  // The line is high when any bit inside the latched set is both latched and not masked, so a mask
  // bit of 1 blocks it. The early return means only edges are recorded.
  const bool line = (card_latched_ & ~card_mask_ & hc::kCardStatusLatched) != 0 ||
                    (buffer_latched_ & ~buffer_mask_ & hc::kBufferStatusLatched) != 0;
  if (line == line_) return;
  line_ = line;
  RecordBus({.kind = line ? BusEventKind::kInterruptAsserted : BusEventKind::kInterruptDeasserted});
}

bool Controller::InterruptLine() const { return line_; }

// ---------------------------------------------------------------------------
// Configuration space.

std::uint32_t Controller::ReadConfig(std::uint32_t offset, std::uint8_t* buffer,
                                     std::uint32_t length) {
  // Cycles are charged for the full requested length, even when fewer bytes move.
  ChargeAccess(std::uint64_t{DwordsOf(length)} * options_.costs.read.dword);
  std::uint32_t moved = 0;
  // A null buffer or a start past the space moves nothing. Otherwise the count is clipped: in a
  // 256-byte space, offset 250 with length 10 moves 6 bytes.
  if (buffer != nullptr && offset < hc::kConfigSpaceLength)
    moved = std::min(length, hc::kConfigSpaceLength - offset);
  std::uint32_t value = 0;
  for (std::uint32_t i = 0; i < moved; ++i) {
    // While unpowered, every byte reads 0xFF.
    buffer[i] = unpowered_ ? std::uint8_t{0xFF} : config_[offset + i];
    // Only the first four bytes go into the traced value, and the trace records length as the
    // access width.
    if (i < 4) value |= std::uint32_t{buffer[i]} << (8 * i);
  }
  RecordAccess(AccessKind::kConfigRead, offset, length, value);
  return moved;
}

std::uint32_t Controller::WriteConfig(std::uint32_t offset, const std::uint8_t* buffer,
                                      std::uint32_t length) {
  CloseFastWords();
  ChargeAccess(std::uint64_t{DwordsOf(length)} * options_.costs.write.dword);
  std::uint32_t moved = 0;
  if (buffer != nullptr && offset < hc::kConfigSpaceLength)
    moved = std::min(length, hc::kConfigSpaceLength - offset);
  std::uint32_t value = 0;
  for (std::uint32_t i = 0; i < moved; ++i) {
    const std::uint32_t at = offset + i;
    if (i < 4) value |= std::uint32_t{buffer[i]} << (8 * i);
    // Logging stops at trace_limit, but later bytes are still applied.
    if (config_bytes_.size() < options_.trace_limit)
      config_bytes_.push_back({clock_.Now(), at, buffer[i]});
    // Writes to read-only bytes, and any write while unpowered, are logged but leave config_
    // unchanged.
    if (!ConfigReadOnly(at) && !unpowered_) config_[at] = buffer[i];
  }
  RecordAccess(AccessKind::kConfigWrite, offset, length, value);
  // Every configuration write re-evaluates the slot's power from the three power bytes.
  UpdatePower();
  return moved;
}

// Power is on only when all three power bytes hold their on values, and it acts only on a change.
// Turning off switches the card off, cuts any pending busy time to now and runs CardLost.
void Controller::UpdatePower() {
  const bool on = config_[hc::kConfigPower0] == hc::kPower0On &&
                  config_[hc::kConfigPower1] == hc::kPower1On &&
                  config_[hc::kConfigPower2] == hc::kPower2On;
  if (on == powered_) return;
  powered_ = on;
  RecordBus({.kind = on ? BusEventKind::kPowerOn : BusEventKind::kPowerOff});
  if (card_) {
    if (on) {
      card_->PowerOn();
    } else {
      card_->PowerOff();
    }
  }
  if (!on) {
    // std::min keeps a busy time that has already passed and cuts a future one to now.
    busy_until_ = std::min(busy_until_, clock_.Now());
    CardLost();
  }
}

}  // namespace sim
