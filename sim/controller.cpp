#include "sim/controller.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <utility>

namespace sim {
namespace {

constexpr unsigned kCommandBits = 48;
constexpr unsigned kShortResponseBits = 48;
constexpr unsigned kLongResponseBits = 136;
constexpr unsigned kDataCrcClocks = 16;
constexpr unsigned kMaxNcrCycles = 64;           // a response starting later is a time-out
constexpr unsigned kDefaultNcrCycles = CardTiming{}.ncr_cycles;
constexpr std::uint8_t kStopTransmission = 12;  // CMD12
constexpr std::uint8_t kLongResponseTopByte = 0x3F;  // start, transmission and reserved bits of R2
constexpr std::uint8_t kShortResponseIndexMask = 0x3F;
constexpr unsigned kPayloadBytes = 4;
constexpr unsigned kRegisterImageBytes = 15;    // R2 bytes below the top byte
constexpr Time kNanosecondsPerSecond = 1'000'000'000;
constexpr std::uint32_t kDataWordBytes = 4;

struct RegisterSpec {
  std::uint32_t offset;
  std::uint32_t width;
};

constexpr RegisterSpec kRegisters[] = {
    {hc::kCommand, 2},      {hc::kArgument, 4},       {hc::kStopControl, 2},
    {hc::kBlockCount, 2},   {hc::kResponse, hc::kResponseLength},
    {hc::kCardStatus, 2},   {hc::kBufferStatus, 2},   {hc::kCardIntMask, 2},
    {hc::kBufferIntMask, 2}, {hc::kClockControl, 2},  {hc::kBlockLength, 2},
    {hc::kCardOption, 2},   {hc::kDataPort, 4},       {hc::kSoftReset, 2},
    {hc::kCardEnable, 2},   {hc::kActivity, 2},
};

// True when exactly one register overlaps the bytes [offset, offset + width)
// and it starts there with that width.
constexpr bool IsLoneRegister(std::uint32_t offset, std::uint32_t width) {
  int overlaps = 0;
  bool exact = false;
  for (const RegisterSpec& reg : kRegisters) {
    if (offset < reg.offset + reg.width && reg.offset < offset + width) {
      ++overlaps;
      exact = reg.offset == offset && reg.width == width;
    }
  }
  return overlaps == 1 && exact;
}
static_assert(IsLoneRegister(hc::kDataPort, kDataWordBytes));

// The end of the last register: no access at or past it touches one.
constexpr std::uint32_t RegistersEnd() {
  std::uint32_t end = 0;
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

constexpr DecodedAccess SearchRegisters(std::uint32_t offset, std::uint32_t width) {
  const RegisterSpec* hit = nullptr;
  int overlaps = 0;
  for (const RegisterSpec& reg : kRegisters) {
    if (offset < reg.offset + reg.width && reg.offset < offset + width) {
      hit = &reg;
      ++overlaps;
    }
  }
  if (hit == nullptr) return {2, offset};
  if (overlaps == 1 && hit->offset == offset && hit->width == width) return {0, offset};
  if (overlaps == 1 && hit->offset == hc::kResponse && width == 4 && (offset - hc::kResponse) % 4 == 0)
    return {1, offset};
  return {3, hit->offset};
}

// Every access below the last register's end, by offset and width (1, 2
// and 4 at index width / 2), decoded once.
constexpr auto kDecodedAccesses = [] {
  std::array<std::array<DecodedAccess, 3>, kRegistersEnd> table{};
  for (std::uint32_t at = 0; at < kRegistersEnd; ++at)
    for (std::uint32_t bytes : {1u, 2u, 4u}) table[at][bytes / 2] = SearchRegisters(at, bytes);
  return table;
}();

// Configuration bytes that writes do not change.
bool ConfigReadOnly(std::uint32_t offset) {
  return offset < hc::kConfigCommand ||
         (offset >= hc::kConfigRevision && offset <= hc::kConfigClass) ||
         offset == hc::kConfigHeaderType ||
         (offset >= hc::kConfigSubsystemVendor && offset < hc::kConfigSubsystemId + 2) ||
         offset == hc::kConfigInterruptPin;
}

std::uint32_t AllOnes(unsigned width) {
  return width >= 4 ? 0xFFFFFFFFu : (std::uint32_t{1} << (8 * width)) - 1;
}

// The 32-bit configuration cycles an access of `length` bytes takes.
std::uint32_t DwordsOf(std::uint32_t length) { return (length + kDataWordBytes - 1) / kDataWordBytes; }

std::uint32_t RoundUpToWord(std::uint32_t length) {
  return (length + kDataWordBytes - 1) / kDataWordBytes * kDataWordBytes;
}

std::string Hex(std::uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%X", value);
  return text;
}

std::string Where(std::uint32_t offset, unsigned width) {
  return std::to_string(width * 8) + "-bit access at " + Hex(offset);
}

}  // namespace

Controller::Controller(VirtualClock& clock, Violations& violations, ControllerOptions options)
    : clock_(clock), violations_(violations), options_(options) {
  data_port_in_window_ = std::uint64_t{hc::kDataPort} + kDataWordBytes <= options_.window_length;
  data_port_direct_ = data_port_in_window_;
  auto put16 = [this](std::uint32_t at, std::uint16_t v) {
    config_[at] = static_cast<std::uint8_t>(v);
    config_[at + 1] = static_cast<std::uint8_t>(v >> 8);
  };
  put16(hc::kConfigVendorId, options_.vendor_id);
  put16(hc::kConfigDeviceId, options_.device_id);
  put16(hc::kConfigCommand, 0x0002);  // memory space decoding on
  config_[hc::kConfigProgIf] = hc::kClassProgIf;
  config_[hc::kConfigSubclass] = hc::kClassSdHost;
  config_[hc::kConfigClass] = hc::kClassBaseSystem;
  put16(hc::kConfigBar0, static_cast<std::uint16_t>(options_.bar0));
  put16(hc::kConfigBar0 + 2, static_cast<std::uint16_t>(options_.bar0 >> 16));
  put16(hc::kConfigSubsystemVendor, options_.vendor_id);
  put16(hc::kConfigSubsystemId, options_.device_id);
  config_[hc::kConfigInterruptLine] = options_.interrupt_line;
  config_[hc::kConfigInterruptPin] = 1;
}

Controller::~Controller() {
  if (command_event_) clock_.Cancel(command_event_);
  if (data_event_) clock_.Cancel(data_event_);
  for (EventId id : slot_events_) clock_.Cancel(id);
}

// ---------------------------------------------------------------------------
// Register window.

std::uint32_t Controller::WindowLength() const { return options_.window_length; }

Controller::Decoded Controller::DecodeAccess(std::uint32_t offset, unsigned width) const {
  if (width != 1 && width != 2 && width != 4) return {Decode::kBadWidth, offset};
  if (std::uint64_t{offset} + width > options_.window_length) return {Decode::kOutsideWindow, offset};
  static_assert(static_cast<int>(Decode::kExact) == 0 && static_cast<int>(Decode::kResponseWord) == 1 &&
                static_cast<int>(Decode::kNoRegister) == 2 && static_cast<int>(Decode::kBadWidth) == 3);
  // Past the last register there is none.
  if (offset >= kRegistersEnd) return {Decode::kNoRegister, offset};
  const DecodedAccess& decoded = kDecodedAccesses[offset][width / 2];
  return {static_cast<Decode>(decoded.how), decoded.offset};
}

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

std::uint8_t Controller::PeekByte(std::uint32_t offset) const {
  for (const RegisterSpec& reg : kRegisters) {
    if (offset < reg.offset || offset >= reg.offset + reg.width) continue;
    if (reg.offset == hc::kResponse) return response_[offset - hc::kResponse];
    return static_cast<std::uint8_t>(RegisterValue(reg.offset) >> (8 * (offset - reg.offset)));
  }
  return 0;
}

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
  if (slot_change_) [[unlikely]] CountAccessForSlotChange(offset);
  std::uint32_t value = 0;
  if (width == 1 && std::uint64_t{offset} < options_.window_length) {
    // Byte reads are allowed anywhere and have no side effect.
    value = gone_ ? AllOnes(width) : PeekByte(offset);
    RecordAccess(AccessKind::kRegisterRead, offset, width, value);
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
      for (unsigned i = 0; i < width && i < 4; ++i)
        value |= std::uint32_t{PeekByte(offset + i)} << (8 * i);
      if (gone_) value = AllOnes(width);
      break;
    case Decode::kNoRegister:
      value = gone_ ? AllOnes(width) : 0;
      break;
    case Decode::kResponseWord:
      if (gone_) {
        value = AllOnes(width);
        break;
      }
      for (unsigned i = 0; i < 4; ++i)
        value |= std::uint32_t{response_[offset - hc::kResponse + i]} << (8 * i);
      break;
    case Decode::kExact:
      value = gone_ ? AllOnes(width) : ReadExact(offset);
      break;
  }
  RecordAccess(AccessKind::kRegisterRead, offset, width, value);
  return value;
}

std::uint32_t Controller::ReadExact(std::uint32_t offset) {
  if (offset == hc::kDataPort) return ReadDataPort();
  return RegisterValue(offset);
}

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
  if (slot_change_) [[unlikely]] CountAccessForSlotChange(offset);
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
    case Decode::kNoRegister:
    case Decode::kResponseWord:  // read-only
      return;
    case Decode::kExact:
      if (!gone_) WriteExact(offset, value);
      return;
  }
}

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
  card_latched_ = static_cast<std::uint16_t>((card_latched_ & value) | stuck_card_);
  UpdateInterruptLine();
}

void Controller::WriteBufferStatus(std::uint16_t value) {
  buffer_latched_ = static_cast<std::uint16_t>((buffer_latched_ & value) | stuck_buffer_);
  UpdateInterruptLine();
}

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
  if (!CardBusy()) value |= hc::kCardReady;
  return value;
}

bool Controller::CardBusy() const { return card_ && clock_.Now() < busy_until_; }

// The one place the interrupt line is computed; every change of a latched
// bit or a mask ends here.
void Controller::UpdateInterruptLine() {
  const bool line = (card_latched_ & ~card_mask_ & hc::kCardStatusLatched) != 0 ||
                    (buffer_latched_ & ~buffer_mask_ & hc::kBufferStatusLatched) != 0;
  if (line == line_) return;
  line_ = line;
  RecordBus({.kind = line ? BusEventKind::kInterruptAsserted : BusEventKind::kInterruptDeasserted});
}

bool Controller::InterruptLine() const { return line_; }

// ---------------------------------------------------------------------------
// Configuration space.

std::uint32_t Controller::ReadConfig(std::uint32_t offset, std::uint8_t* buffer, std::uint32_t length) {
  ChargeAccess(std::uint64_t{DwordsOf(length)} * options_.costs.read.dword);
  std::uint32_t moved = 0;
  if (buffer != nullptr && offset < hc::kConfigSpaceLength)
    moved = std::min(length, hc::kConfigSpaceLength - offset);
  std::uint32_t value = 0;
  for (std::uint32_t i = 0; i < moved; ++i) {
    buffer[i] = config_[offset + i];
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
    if (config_bytes_.size() < options_.trace_limit)
      config_bytes_.push_back({clock_.Now(), at, buffer[i]});
    if (!ConfigReadOnly(at)) config_[at] = buffer[i];
  }
  RecordAccess(AccessKind::kConfigWrite, offset, length, value);
  UpdatePower();
  return moved;
}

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
    busy_until_ = std::min(busy_until_, clock_.Now());
    CardLost();
  }
}

// ---------------------------------------------------------------------------
// Commands.

void Controller::StartCommand(std::uint16_t word) {
  CloseFastWords();
  if (in_reset_) {
    ReportViolation(ViolationKind::kUnmodelled,
                    "command " + Hex(word) + " written while the controller is held in reset");
    return;
  }
  const unsigned type = (word >> hc::kResponseTypeShift) & hc::kResponseTypeMask;
  if ((word & hc::kCommandReserved) != 0 || type < hc::kResponseNone) {
    ReportViolation(ViolationKind::kUnmodelled, "command word " + Hex(word));
    return;
  }
  PendingCommand command;
  command.index = static_cast<std::uint8_t>(word & hc::kCommandIndexMask);
  command.argument = argument_;
  command.type = type;
  command.data = (word & hc::kCommandData) != 0;
  command.read = (word & hc::kCommandRead) != 0;
  command.multi = (word & hc::kCommandMulti) != 0;
  command.stop_control = stop_control_;
  command.block_count = block_count_;
  if (command_active_) {
    ReportViolation(ViolationKind::kUnmodelled,
                    "command " + Hex(word) + " written while another command is in flight");
    return;
  }
  if (data_.active) {
    // The command line is free during a data phase: a command without data
    // goes out and the transfer goes on; CMD12 ends the transfer. Another
    // data command cannot start while the data lines are in use, and the
    // controller's own CMD12 holds the command line.
    if (data_.step == DataStep::kStopping || command.data) {
      ReportViolation(ViolationKind::kUnmodelled,
                      "command " + Hex(word) + " written during a data phase");
      return;
    }
  }
  if (data_.active && command.index == kStopTransmission) {
    command.stops_transfer = true;
    if (data_event_) clock_.Cancel(data_event_);
    data_event_ = 0;
    data_ = DataPhase{};
    buffer_latched_ &= static_cast<std::uint16_t>(~(hc::kReadReady | hc::kWriteReady));
    UpdateInterruptLine();
  }
  command.ordinal = ++commands_issued_;
  command_active_ = true;
  last_command_index_ = command.index;
  RecordBus({.kind = BusEventKind::kCommand, .index = command.index, .value = command.argument});
  command_event_ = clock_.ScheduleAfter(Clocks(kCommandBits), [this, command] {
    command_event_ = 0;
    CommandSent(command);
  });
}

// The command token has gone out: the card decides what it answers.
void Controller::CommandSent(PendingCommand command) {
  CloseFastWords();
  std::optional<BusResponse> answer;
  if (CardReachable()) {
    BusResponse response = card_->Command(command.index, command.argument);
    if (response.kind != BusResponse::Kind::kNone) answer = response;
  }
  const unsigned ncr = CardNcr();
  Time delay = 0;
  std::uint16_t errors = 0;
  if (command.type == hc::kResponseNone) {
    answer.reset();
    delay = Clocks(ncr);
  } else if (!answer || ncr > kMaxNcrCycles) {
    answer.reset();
    delay = Clocks(options_.response_timeout_clocks);
    errors = hc::kErrorResponseTimeout;
  } else {
    const bool long_expected = command.type == hc::kResponseR2;
    const bool long_sent = answer->kind == BusResponse::Kind::kLong;
    delay = Clocks(std::uint64_t{ncr} + (long_sent ? kLongResponseBits : kShortResponseBits));
    if (long_expected != long_sent) errors = hc::kErrorCommandIndex;
  }
  command_event_ = clock_.ScheduleAfter(delay, [this, command, answer, errors] {
    command_event_ = 0;
    CommandEnded(command, answer, errors);
  });
}

void Controller::CommandEnded(PendingCommand command, std::optional<BusResponse> answer,
                              std::uint16_t errors) {
  CloseFastWords();
  command_active_ = false;
  const Time now = clock_.Now();
  const bool timed_out = (errors & hc::kErrorResponseTimeout) != 0;
  if (answer) {
    LatchResponse(*answer);
    RecordBus({.kind = BusEventKind::kResponse,
               .index = answer->index,
               .value = answer->kind == BusResponse::Kind::kShort ? answer->payload : 0,
               .errors = errors});
    if (answer->busy > 0) busy_until_ = std::max(busy_until_, now + answer->busy);
  } else if (timed_out) {
    RecordBus({.kind = BusEventKind::kNoResponse, .index = command.index, .errors = errors});
  }
  errors |= ForcedCommandErrors(command);
  buffer_latched_ |= errors;
  card_latched_ |= hc::kResponseEnd;
  if (command.stops_transfer) {
    data_event_ = clock_.ScheduleAt(std::max(now, busy_until_), [this] {
      data_event_ = 0;
      EndStoppedTransfer();
    });
  } else if (command.data && !timed_out) {
    // Without a response the controller does not wait for data.
    StartDataPhase(command);
  }
  UpdateInterruptLine();
}

// Byte k of the response register holds response bits 8k+15..8k+8.
void Controller::LatchResponse(const BusResponse& response) {
  response_.fill(0);
  if (response.kind == BusResponse::Kind::kShort) {
    for (unsigned i = 0; i < kPayloadBytes; ++i)
      response_[i] = static_cast<std::uint8_t>(response.payload >> (8 * i));
    response_[kPayloadBytes] = response.index & kShortResponseIndexMask;
    return;
  }
  for (unsigned k = 0; k < kRegisterImageBytes; ++k)
    response_[k] = response.reg[kRegisterImageBytes - 1 - k];
  response_[kRegisterImageBytes] = kLongResponseTopByte;
}

std::uint16_t Controller::ForcedCommandErrors(const PendingCommand& command) {
  std::uint16_t errors = 0;
  for (auto it = command_faults_.begin(); it != command_faults_.end();) {
    if (it->ordinal != 0 && it->ordinal == command.ordinal) {
      errors |= it->errors;
      it = command_faults_.erase(it);
      continue;
    }
    if (it->ordinal == 0 && it->index == command.index) errors |= it->errors;
    ++it;
  }
  return errors;
}

// ---------------------------------------------------------------------------
// Data phase.

void Controller::StartDataPhase(const PendingCommand& command) {
  CloseFastWords();
  data_ = DataPhase{};
  std::uint32_t total = 1;
  if (command.multi) {
    if (command.stop_control != hc::kStopAutomatic) {
      ReportViolation(ViolationKind::kUnmodelled, "multi-block transfer without the automatic stop");
      return;
    }
    if (command.block_count == 0) {
      ReportViolation(ViolationKind::kUnmodelled, "multi-block transfer of 0 blocks");
      return;
    }
    total = command.block_count;
  }
  data_.active = true;
  data_.read = command.read;
  data_.multi = command.multi;
  data_.blocks_total = total;
  for (auto it = block_faults_.begin(); it != block_faults_.end();) {
    data_.faults.push_back(*it);
    it = it->every_phase ? it + 1 : block_faults_.erase(it);
  }
  if (data_.read) {
    StartReadBlock(true);
  } else {
    OpenWriteBuffer();
  }
}

bool Controller::BlockLengthUsable(std::uint32_t length) {
  if (length != 0 && length <= hc::kMaxBlockLength) return true;
  ReportViolation(ViolationKind::kUnmodelled, "block length " + std::to_string(length));
  return false;
}

// Clocks of one block on the data lines: the data, CRC16 on each line, and
// the start and end bits.
std::uint64_t Controller::BlockClocks(std::uint32_t length) const {
  return std::uint64_t{length} * 8 / HostBusWidth() + kDataCrcClocks + options_.block_framing_clocks;
}

void Controller::StartReadBlock(bool first) {
  CloseFastWords();
  const std::uint32_t length = block_length_;
  if (!BlockLengthUsable(length) || !CardReachable()) {
    StartDataTimeout();
    return;
  }
  std::fill_n(block_buffer_.begin(), length, std::uint8_t{0});
  const BlockResult result = card_->ReadBlock(block_buffer_.data(), length);
  if (!result.ok) {
    StartDataTimeout();
    return;
  }
  data_.length = length;
  data_.position = 0;
  data_.crc_error = result.crc_error || WidthMismatch();
  data_.step = DataStep::kReadOnBus;
  const Time delay = (first ? card_->Timing().read_access : 0) + Clocks(BlockClocks(length));
  data_event_ = clock_.ScheduleAfter(delay, [this] {
    data_event_ = 0;
    ReadBlockArrived();
  });
}

void Controller::ReadBlockArrived() {
  CloseFastWords();
  const std::uint16_t errors =
      static_cast<std::uint16_t>((data_.crc_error ? hc::kErrorDataCrc : 0) | BlockErrors(data_.blocks_done));
  data_.step = DataStep::kReadBufferFull;
  RecordBus({.kind = BusEventKind::kBlockRead, .block = data_.blocks_done, .length = data_.length,
             .errors = errors});
  buffer_latched_ |= static_cast<std::uint16_t>(hc::kReadReady | errors);
  UpdateInterruptLine();
}

std::uint32_t Controller::ReadDataPort() {
  CloseFastWords();
  if (!data_.active || data_.step != DataStep::kReadBufferFull) [[unlikely]] {
    ReportViolation(ViolationKind::kEmptyDataPort, "data port read with no data in the buffer");
    return 0;
  }
  std::uint32_t word = 0;
  const std::uint32_t at = data_.position;
  if (at + kDataWordBytes <= data_.length) [[likely]] {
    const std::uint8_t* bytes = block_buffer_.data() + at;
    word = std::uint32_t{bytes[0]} | std::uint32_t{bytes[1]} << 8 | std::uint32_t{bytes[2]} << 16 |
           std::uint32_t{bytes[3]} << 24;
  } else {
    for (std::uint32_t i = 0; i < kDataWordBytes; ++i) {
      if (at + i < data_.length) word |= std::uint32_t{block_buffer_[at + i]} << (8 * i);
    }
  }
  data_.position += kDataWordBytes;
  if (data_.position >= data_.length) [[unlikely]] BlockDone();
  return word;
}

void Controller::OpenWriteBuffer() {
  CloseFastWords();
  data_.step = DataStep::kWriteBufferOpen;
  data_.position = 0;
  const std::uint16_t errors =
      static_cast<std::uint16_t>(data_.carried_errors | BlockErrors(data_.blocks_done));
  data_.carried_errors = 0;
  buffer_latched_ |= static_cast<std::uint16_t>(hc::kWriteReady | errors);
  UpdateInterruptLine();
}

void Controller::WriteDataPort(std::uint32_t value) {
  CloseFastWords();
  if (!data_.active || data_.step != DataStep::kWriteBufferOpen) [[unlikely]] {
    ReportViolation(ViolationKind::kEmptyDataPort, "data port written with no room in the buffer");
    return;
  }
  const std::uint32_t length = block_length_;
  if (length == 0 || length > hc::kMaxBlockLength) [[unlikely]] {
    BlockLengthUsable(length);  // reports it
    return;
  }
  // The position is a multiple of the word below kMaxBlockLength: a word
  // that brings it to the block's rounded length (at most kMaxBlockLength)
  // sends the block.
  std::uint8_t* bytes = block_buffer_.data() + data_.position;
  bytes[0] = static_cast<std::uint8_t>(value);
  bytes[1] = static_cast<std::uint8_t>(value >> 8);
  bytes[2] = static_cast<std::uint8_t>(value >> 16);
  bytes[3] = static_cast<std::uint8_t>(value >> 24);
  data_.position += kDataWordBytes;
  if (data_.position < RoundUpToWord(length)) [[likely]] return;
  data_.length = length;
  SendWriteBlock();
}

// A full buffer goes to the card; the card then programs it while busy.
void Controller::SendWriteBlock() {
  CloseFastWords();
  data_.step = DataStep::kWriteOnBus;
  if (!CardReachable()) {
    StartDataTimeout();
    return;
  }
  bool crc_error = true;  // a block on the wrong bus width arrives garbled: the card drops it
  Time busy = 0;
  if (!WidthMismatch()) {
    const BlockResult result = card_->WriteBlock(block_buffer_.data(), data_.length);
    if (!result.ok) {
      StartDataTimeout();
      return;
    }
    crc_error = result.crc_error;
    busy = result.busy;
  }
  const std::uint16_t errors = crc_error ? hc::kErrorDataCrc : 0;
  RecordBus({.kind = BusEventKind::kBlockWrite, .block = data_.blocks_done, .length = data_.length,
             .errors = errors});
  data_.carried_errors |= errors;
  const Time on_bus = Clocks(BlockClocks(data_.length));
  busy_until_ = std::max(busy_until_, clock_.Now() + on_bus + busy);
  data_event_ = clock_.ScheduleAfter(on_bus + busy, [this] {
    data_event_ = 0;
    BlockDone();
  });
}

// One block has fully moved between the host and the card.
void Controller::BlockDone() {
  CloseFastWords();
  ++data_.blocks_done;
  if (data_.blocks_done < data_.blocks_total) {
    if (data_.read) {
      StartReadBlock(false);
    } else {
      OpenWriteBuffer();
    }
    return;
  }
  if (data_.multi) {
    StartAutoStop();
    return;
  }
  EndDataPhase(static_cast<std::uint16_t>(data_.carried_errors | ErrorsPastLastBlock()));
}

// After the last block of a multi-block transfer the controller sends CMD12
// itself; the response goes nowhere, access end waits for the card's busy.
void Controller::StartAutoStop() {
  CloseFastWords();
  data_.step = DataStep::kStopping;
  RecordBus({.kind = BusEventKind::kAutoStop, .index = kStopTransmission});
  data_event_ = clock_.ScheduleAfter(Clocks(kCommandBits), [this] {
    data_event_ = 0;
    StopSent();
  });
}

void Controller::StopSent() {
  CloseFastWords();
  std::optional<BusResponse> answer;
  if (CardReachable()) {
    BusResponse response = card_->Command(kStopTransmission, 0);
    if (response.kind != BusResponse::Kind::kNone) answer = response;
  }
  const unsigned ncr = CardNcr();
  if (!answer || ncr > kMaxNcrCycles) {
    data_event_ = clock_.ScheduleAfter(Clocks(options_.response_timeout_clocks), [this] {
      data_event_ = 0;
      EndDataPhase(static_cast<std::uint16_t>(hc::kErrorResponseTimeout | data_.carried_errors |
                                              ErrorsPastLastBlock()));
    });
    return;
  }
  const bool long_sent = answer->kind == BusResponse::Kind::kLong;
  const Time response_time = Clocks(std::uint64_t{ncr} + (long_sent ? kLongResponseBits : kShortResponseBits));
  busy_until_ = std::max(busy_until_, clock_.Now() + response_time + answer->busy);
  data_event_ = clock_.ScheduleAfter(response_time + answer->busy, [this] {
    data_event_ = 0;
    EndDataPhase(static_cast<std::uint16_t>(data_.carried_errors | ErrorsPastLastBlock()));
  });
}

// A transfer ended by a CMD12 the host wrote: access end once the card's
// busy has passed.
void Controller::EndStoppedTransfer() {
  CloseFastWords();
  card_latched_ |= hc::kAccessEnd;
  UpdateInterruptLine();
}

// No block came (or the card refused one): the data time-out ends the phase.
void Controller::StartDataTimeout() {
  CloseFastWords();
  data_.step = DataStep::kTimingOut;
  data_event_ = clock_.ScheduleAfter(options_.data_timeout, [this] {
    data_event_ = 0;
    RecordBus({.kind = BusEventKind::kDataTimeout, .block = data_.blocks_done,
               .errors = hc::kErrorDataTimeout});
    EndDataPhase(static_cast<std::uint16_t>(hc::kErrorDataTimeout | data_.carried_errors |
                                            ErrorsPastLastBlock()));
  });
}

void Controller::EndDataPhase(std::uint16_t errors) {
  CloseFastWords();
  data_ = DataPhase{};
  buffer_latched_ |= errors;
  card_latched_ |= hc::kAccessEnd;
  UpdateInterruptLine();
}

std::uint16_t Controller::BlockErrors(std::uint32_t block) const {
  std::uint16_t errors = 0;
  for (const BlockFault& fault : data_.faults)
    if (fault.block == block) errors |= fault.errors;
  return errors;
}

std::uint16_t Controller::ErrorsPastLastBlock() const {
  std::uint16_t errors = 0;
  for (const BlockFault& fault : data_.faults)
    if (fault.block >= data_.blocks_total) errors |= fault.errors;
  return errors;
}

void Controller::AbortActivity() {
  CloseFastWords();
  if (command_event_) clock_.Cancel(command_event_);
  if (data_event_) clock_.Cancel(data_event_);
  command_event_ = 0;
  data_event_ = 0;
  command_active_ = false;
  data_ = DataPhase{};
}

// The card left the bus (removed, or its power went off): a block or a stop
// on the bus never completes, so the transfer runs into the data time-out.
void Controller::CardLost() {
  CloseFastWords();
  if (!data_.active) return;
  if (data_.step != DataStep::kReadOnBus && data_.step != DataStep::kWriteOnBus &&
      data_.step != DataStep::kStopping)
    return;
  if (data_event_) clock_.Cancel(data_event_);
  data_event_ = 0;
  StartDataTimeout();
}

// ---------------------------------------------------------------------------
// Slot.

void Controller::InsertCard(std::shared_ptr<BusCard> card) {
  DoRemove();
  DoInsert(std::move(card));
}

void Controller::RemoveCard() { DoRemove(); }

void Controller::InsertCardAt(Time at, std::shared_ptr<BusCard> card) {
  ScheduleSlot(at, [this, card] { InsertCard(card); });
}

void Controller::RemoveCardAt(Time at) {
  ScheduleSlot(at, [this] { RemoveCard(); });
}

void Controller::SwapCardAt(Time at, std::shared_ptr<BusCard> card) {
  ScheduleSlot(at, [this, card] { InsertCard(card); });
}

void Controller::ScheduleSlot(Time at, std::function<void()> fn) {
  slot_events_.push_back(clock_.ScheduleAt(at, std::move(fn)));
}

void Controller::DoInsert(std::shared_ptr<BusCard> card) {
  CloseFastWords();
  if (!card) return;
  card_ = std::move(card);
  busy_until_ = clock_.Now();
  card_latched_ |= hc::kCardInserted;
  RecordBus({.kind = BusEventKind::kCardInserted});
  if (powered_) card_->PowerOn();
  UpdateInterruptLine();
}

void Controller::DoRemove() {
  CloseFastWords();
  if (!card_) return;
  if (powered_) card_->PowerOff();
  card_.reset();
  busy_until_ = clock_.Now();
  card_latched_ |= hc::kCardRemoved;
  RecordBus({.kind = BusEventKind::kCardRemoved});
  CardLost();
  UpdateInterruptLine();
}

// ---------------------------------------------------------------------------
// Bus timing.

std::uint32_t Controller::BusClockHz() const {
  if ((clock_control_ & hc::kClockOn) == 0) return 0;
  return (clock_control_ & hc::kClockIdentification) != 0 ? options_.identification_clock_hz
                                                           : options_.data_clock_hz;
}

// Time of `cycles` clocks at the selected frequency (also while the clock
// is stopped: the controller's time-outs count on its base clock).
Time Controller::Clocks(std::uint64_t cycles) const {
  std::uint64_t hz = (clock_control_ & hc::kClockIdentification) != 0 ? options_.identification_clock_hz
                                                                      : options_.data_clock_hz;
  if (hz == 0) hz = 1;
  return (cycles * kNanosecondsPerSecond + hz - 1) / hz;
}

unsigned Controller::HostBusWidth() const { return (card_option_ & hc::kOptionOneBitBus) != 0 ? 1 : 4; }

bool Controller::CardReachable() const {
  return card_ && powered_ && !in_reset_ && card_enable_ == hc::kCardEnableOn &&
         (clock_control_ & hc::kClockOn) != 0;
}

unsigned Controller::CardNcr() const { return card_ ? card_->Timing().ncr_cycles : kDefaultNcrCycles; }

bool Controller::WidthMismatch() const { return card_ && card_->BusWidth() != HostBusWidth(); }

// ---------------------------------------------------------------------------
// Fault injection.

void Controller::ForceErrorsAtCommand(std::uint64_t n, std::uint16_t errors) {
  if (n == 0) return;
  command_faults_.push_back({n, 0, static_cast<std::uint16_t>(errors & hc::kErrorBits)});
}

void Controller::ForceErrorsOnIndex(std::uint8_t index, std::uint16_t errors) {
  command_faults_.push_back({0, index, static_cast<std::uint16_t>(errors & hc::kErrorBits)});
}

void Controller::ForceErrorsAtBlock(std::uint32_t block, std::uint16_t errors, bool every_phase) {
  block_faults_.push_back({block, static_cast<std::uint16_t>(errors & hc::kErrorBits), every_phase});
}

void Controller::SetGone(bool gone) {
  CloseFastWords();
  gone_ = gone;
  data_port_direct_ = data_port_in_window_ && !gone_;
}

void Controller::SetStuckBits(std::uint16_t card_status, std::uint16_t buffer_status) {
  CloseFastWords();
  stuck_card_ = card_status & hc::kCardStatusLatched;
  stuck_buffer_ = buffer_status & hc::kBufferStatusLatched;
  card_latched_ |= stuck_card_;
  buffer_latched_ |= stuck_buffer_;
  UpdateInterruptLine();
}

void Controller::ChangeCardAfterAccesses(std::uint64_t accesses, std::shared_ptr<BusCard> card) {
  slot_change_ = SlotChangeFault{accesses, std::move(card)};
}

void Controller::CountAccessForSlotChange(std::uint32_t offset) {
  if (offset == hc::kDataPort) return;
  if (slot_change_->remaining > 0) {
    --slot_change_->remaining;
    return;
  }
  std::shared_ptr<BusCard> card = std::move(slot_change_->card);
  slot_change_.reset();
  if (card) {
    InsertCard(std::move(card));
  } else {
    RemoveCard();
  }
}

void Controller::ClearFaults() {
  CloseFastWords();
  slot_change_.reset();
  command_faults_.clear();
  block_faults_.clear();
  gone_ = false;
  data_port_direct_ = data_port_in_window_;
  stuck_card_ = 0;
  stuck_buffer_ = 0;
}

// ---------------------------------------------------------------------------
// Trace.

void Controller::RecordAccess(AccessKind kind, std::uint32_t offset, std::uint32_t width,
                              std::uint32_t value) {
  CloseFastWords();
  AppendAccess(kind, offset, width, value, clock_.Now(), true);
}

void Controller::RecordWord(AccessKind kind, std::uint32_t value) {
  CloseFastWords();
  AppendAccess(kind, hc::kDataPort, kDataWordBytes, value, clock_.Now(), true);
}

void Controller::LogFastWords() const {
  const std::uint32_t end = data_.position;
  if (end <= fast_begin_) return;
  if (trace_.size() >= options_.trace_limit) [[likely]] {
    // A full trace: a word that reads as the last entry adds to its count,
    // the others are only counted.
    const std::uint32_t words = (end - fast_begin_) / kDataWordBytes;
    accesses_ += words;
    if (!MayMergeWord(fast_kind_)) {
      trace_dropped_ += words;
      fast_at_ += words * fast_step_;
    } else {
      Access& last = trace_.back();
      for (std::uint32_t w = fast_begin_; w < end; w += kDataWordBytes) {
        const std::uint8_t* bytes = block_buffer_.data() + w;
        const std::uint32_t value = std::uint32_t{bytes[0]} | std::uint32_t{bytes[1]} << 8 |
                                    std::uint32_t{bytes[2]} << 16 | std::uint32_t{bytes[3]} << 24;
        if (value == last.value) {
          ++last.repeat;
          last.last_at = fast_at_;
        } else {
          ++trace_dropped_;
        }
        fast_at_ += fast_step_;
      }
    }
    fast_begin_ = end;
    return;
  }
  Time at = fast_at_;
  for (std::uint32_t w = fast_begin_; w < end; w += kDataWordBytes) {
    const std::uint8_t* bytes = block_buffer_.data() + w;
    const std::uint32_t value = std::uint32_t{bytes[0]} | std::uint32_t{bytes[1]} << 8 |
                                std::uint32_t{bytes[2]} << 16 | std::uint32_t{bytes[3]} << 24;
    AppendAccess(fast_kind_, hc::kDataPort, kDataWordBytes, value, at, true);
    at += fast_step_;
    ++accesses_;
  }
  fast_begin_ = std::max(fast_begin_, end);
  fast_at_ = at;
}

bool Controller::MayMergeWord(AccessKind kind) const {
  if (kind != AccessKind::kRegisterRead || trace_.empty()) return false;
  const Access& last = trace_.back();
  return last.kind == kind && last.offset == hc::kDataPort && last.width == kDataWordBytes;
}

void Controller::OpenFastRead() {
  if (!data_port_direct_ || !data_.active || data_.step != DataStep::kReadBufferFull) return;
  const std::uint32_t at = data_.position;
  // The block's last word ends the block.
  if (std::uint64_t{at} + kDataWordBytes >= data_.length) return;
  fast_kind_ = AccessKind::kRegisterRead;
  fast_step_ = options_.costs.read.dword;
  fast_last_at_ = clock_.Now();
  fast_at_ = fast_last_at_ + fast_step_;
  fast_begin_ = at;
  fast_read_end_ = data_.length - kDataWordBytes;
}

void Controller::OpenFastWrite() {
  if (!data_port_direct_ || !data_.active || data_.step != DataStep::kWriteBufferOpen) return;
  const std::uint32_t length = block_length_;
  if (length == 0 || length > hc::kMaxBlockLength) return;
  const std::uint32_t at = data_.position;
  // The word that fills the block sends it.
  if (std::uint64_t{at} + kDataWordBytes >= RoundUpToWord(length)) return;
  fast_kind_ = AccessKind::kRegisterWrite;
  fast_step_ = options_.costs.write.dword;
  fast_last_at_ = clock_.Now();
  fast_at_ = fast_last_at_ + fast_step_;
  fast_begin_ = at;
  fast_write_end_ = RoundUpToWord(length) - kDataWordBytes;
}

std::uint32_t Controller::ReadDataPortWordFull() {
  const std::uint32_t word = Controller::ReadRegister(hc::kDataPort, kDataWordBytes);
  OpenFastRead();
  return word;
}

void Controller::WriteDataPortWordFull(std::uint32_t value) {
  Controller::WriteRegister(hc::kDataPort, kDataWordBytes, value);
  OpenFastWrite();
}

void Controller::RecordBus(BusEvent event) {
  if (bus_trace_.size() >= options_.trace_limit) {
    ++trace_dropped_;
    return;
  }
  event.at = clock_.Now();
  bus_trace_.push_back(event);
}

void Controller::ReportViolation(ViolationKind kind, std::string detail) {
  violations_.Report(kind, clock_.Now(), "controller: " + std::move(detail));
}

void Controller::ClearTrace() {
  CutFastWords();
  trace_.clear();
  bus_trace_.clear();
  config_bytes_.clear();
  trace_dropped_ = 0;
}

std::vector<std::uint32_t> Controller::Writes(std::uint32_t offset) const {
  std::vector<std::uint32_t> values;
  CutFastWords();
  for (const Access& access : trace_)
    if (access.kind == AccessKind::kRegisterWrite && access.offset == offset) values.push_back(access.value);
  return values;
}

std::uint64_t Controller::ReadCount(std::uint32_t offset) const {
  std::uint64_t count = 0;
  CutFastWords();
  for (const Access& access : trace_)
    if (access.kind == AccessKind::kRegisterRead && access.offset == offset) count += access.repeat;
  return count;
}

std::vector<std::uint8_t> Controller::ConfigWrites(std::uint32_t offset) const {
  std::vector<std::uint8_t> values;
  for (const ConfigByte& byte : config_bytes_)
    if (byte.offset == offset) values.push_back(byte.value);
  return values;
}

std::vector<std::uint8_t> Controller::CommandIndices() const {
  std::vector<std::uint8_t> indices;
  for (const BusEvent& event : bus_trace_)
    if (event.kind == BusEventKind::kCommand) indices.push_back(event.index);
  return indices;
}

std::optional<std::uint8_t> Controller::LastCommandIndex() const { return last_command_index_; }

}  // namespace sim
