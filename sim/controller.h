// The SD host controller model: one PCI function with a 256-byte
// configuration space, a memory register window, an interrupt line and one
// card slot. It drives the SD bus to the card in the slot (sim/card.h) in
// virtual time, moves data blocks through its block buffer and the 32-bit
// data port, raises the status bits the driver waits for, and records every
// access for the tests. Driver mistakes it can see (wrong register width,
// data port with nothing to move, features it does not model) go to the
// Violations list.
#ifndef SIM_CONTROLLER_H
#define SIM_CONTROLLER_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sim/card.h"
#include "sim/clock.h"
#include "sim/costs.h"
#include "sim/device.h"
#include "sim/violations.h"

namespace sim {

// The controller's own names for its registers and bits.
namespace hc {

// Register offsets from the window base.
inline constexpr std::uint32_t kCommand = 0x00;      // 16
inline constexpr std::uint32_t kArgument = 0x04;     // 32
inline constexpr std::uint32_t kStopControl = 0x08;  // 16
inline constexpr std::uint32_t kBlockCount = 0x0A;   // 16
inline constexpr std::uint32_t kResponse = 0x0C;     // 16 bytes
inline constexpr std::uint32_t kResponseLength = 16;
inline constexpr std::uint32_t kCardStatus = 0x1C;     // 16
inline constexpr std::uint32_t kBufferStatus = 0x1E;   // 16
inline constexpr std::uint32_t kCardIntMask = 0x20;    // 16
inline constexpr std::uint32_t kBufferIntMask = 0x22;  // 16
inline constexpr std::uint32_t kClockControl = 0x24;   // 16
inline constexpr std::uint32_t kBlockLength = 0x26;    // 16
inline constexpr std::uint32_t kCardOption = 0x28;     // 16
inline constexpr std::uint32_t kDataPort = 0x30;       // 32
inline constexpr std::uint32_t kSoftReset = 0xE0;      // 16
inline constexpr std::uint32_t kCardEnable = 0x138;    // 16
inline constexpr std::uint32_t kActivity = 0x13E;      // 16

// Card status register.
inline constexpr std::uint16_t kResponseEnd = 0x0001;   // latched
inline constexpr std::uint16_t kAccessEnd = 0x0004;     // latched
inline constexpr std::uint16_t kCardRemoved = 0x0008;   // latched event
inline constexpr std::uint16_t kCardInserted = 0x0010;  // latched event
inline constexpr std::uint16_t kCardPresent = 0x0020;   // live level
inline constexpr std::uint16_t kCardWritable = 0x0080;  // live level
inline constexpr std::uint16_t kCardStatusLatched =
    kResponseEnd | kAccessEnd | kCardRemoved | kCardInserted;

// Buffer status register: error bits, then the live ready bit and the
// latched buffer-ready events.
inline constexpr std::uint16_t kErrorCommandIndex = 0x0001;     // command index or end-bit error
inline constexpr std::uint16_t kErrorCommandCrc = 0x0002;       // command CRC error
inline constexpr std::uint16_t kErrorDataCrc = 0x0004;          // data CRC error
inline constexpr std::uint16_t kErrorResponseTimeout = 0x0008;  // no response, or busy time-out
inline constexpr std::uint16_t kErrorDataTimeout = 0x0010;      // data time-out
inline constexpr std::uint16_t kErrorDataEndBit = 0x0020;       // data end-bit error
inline constexpr std::uint16_t kErrorBuffer = 0x0040;           // buffer underrun or overrun
inline constexpr std::uint16_t kErrorBits = 0x007F;
inline constexpr std::uint16_t kCardReady = 0x0080;   // live: DAT0 not busy
inline constexpr std::uint16_t kReadReady = 0x0100;   // latched
inline constexpr std::uint16_t kWriteReady = 0x0200;  // latched
inline constexpr std::uint16_t kBufferStatusLatched = kErrorBits | kReadReady | kWriteReady;

// Command word fields.
inline constexpr std::uint16_t kCommandIndexMask = 0x003F;
inline constexpr std::uint16_t kCommandApplication = 0x0040;  // for the host software only
inline constexpr std::uint16_t kCommandReserved = 0x8080;     // bits 7 and 15
inline constexpr unsigned kResponseTypeShift = 8;
inline constexpr std::uint16_t kResponseTypeMask = 0x0007;
inline constexpr std::uint16_t kCommandData = 0x0800;
inline constexpr std::uint16_t kCommandRead = 0x1000;
inline constexpr std::uint16_t kCommandMulti = 0x2000;
inline constexpr std::uint16_t kCommandProtected = 0x4000;  // changes nothing on the bus
inline constexpr unsigned kResponseNone = 3;
inline constexpr unsigned kResponseR1 = 4;
inline constexpr unsigned kResponseR1b = 5;
inline constexpr unsigned kResponseR2 = 6;
inline constexpr unsigned kResponseR3 = 7;

// Other register values.
inline constexpr std::uint16_t kStopAutomatic = 0x0100;
inline constexpr std::uint16_t kStopNone = 0x0000;
inline constexpr std::uint16_t kClockOn = 0x0100;
inline constexpr std::uint16_t kClockIdentification = 0x0020;
inline constexpr std::uint16_t kOptionOneBitBus = 0x8000;
inline constexpr std::uint16_t kSoftResetHold = 0x0000;
inline constexpr std::uint16_t kSoftResetRelease = 0x0007;
inline constexpr std::uint16_t kCardEnableOn = 0x0100;
inline constexpr std::uint16_t kCardEnableOff = 0x0000;
inline constexpr std::uint16_t kActivityLit = 0x0001;
inline constexpr std::uint16_t kMaskAll = 0xFFFF;

// PCI configuration space.
inline constexpr std::uint32_t kConfigSpaceLength = 256;
inline constexpr std::uint32_t kConfigVendorId = 0x00;
inline constexpr std::uint32_t kConfigDeviceId = 0x02;
inline constexpr std::uint32_t kConfigCommand = 0x04;
inline constexpr std::uint32_t kConfigRevision = 0x08;
inline constexpr std::uint32_t kConfigProgIf = 0x09;
inline constexpr std::uint32_t kConfigSubclass = 0x0A;
inline constexpr std::uint32_t kConfigClass = 0x0B;
inline constexpr std::uint32_t kConfigHeaderType = 0x0E;
inline constexpr std::uint32_t kConfigBar0 = 0x10;
inline constexpr std::uint32_t kConfigSubsystemVendor = 0x2C;
inline constexpr std::uint32_t kConfigSubsystemId = 0x2E;
inline constexpr std::uint32_t kConfigInterruptLine = 0x3C;
inline constexpr std::uint32_t kConfigInterruptPin = 0x3D;
inline constexpr std::uint32_t kConfigCardControl = 0x40;
inline constexpr std::uint32_t kConfigPower0 = 0x48;
inline constexpr std::uint32_t kConfigPower1 = 0x49;
inline constexpr std::uint32_t kConfigPower2 = 0x4A;
inline constexpr std::uint8_t kPower0On = 0x01;
inline constexpr std::uint8_t kPower1On = 0x02;
inline constexpr std::uint8_t kPower2On = 0x01;
inline constexpr std::uint8_t kClassBaseSystem = 0x08;  // base system peripheral
inline constexpr std::uint8_t kClassSdHost = 0x05;      // SD host controller
inline constexpr std::uint8_t kClassProgIf = 0x00;

// Largest block the buffer holds.
inline constexpr std::uint32_t kMaxBlockLength = 2048;

}  // namespace hc

// A trace limit for long runs: 2.5 MiB of register accesses and 1.5 MiB of
// bus events, about four 64 KB requests' accesses in full.
inline constexpr std::size_t kLongRunTraceLimit = std::size_t{1} << 16;

struct ControllerOptions {
  std::uint16_t vendor_id = 0x5344;
  std::uint16_t device_id = 0x0001;
  std::uint32_t window_length = 0x200;
  std::uint32_t bar0 = 0xFEBF0000;                  // shown in configuration space only
  std::uint8_t interrupt_line = 11;                 // shown in configuration space only
  std::uint32_t identification_clock_hz = 400'000;  // clock control bit 5 set
  std::uint32_t data_clock_hz = 25'000'000;         // clock control bit 5 clear
  unsigned response_timeout_clocks = 64;            // after the command, with no response
  Time data_timeout = 100 * kMillisecond;           // from a block's start, with no block
  unsigned block_framing_clocks = 2;                // start and end bit of a data block
  // Entries kept in each trace list; later ones are counted as dropped.
  // The lists only grow, by appending, until then, so this bounds their
  // memory: 40 bytes a register access, 24 bytes a bus event. The default
  // keeps long bring-ups whole for the tests; long runs that look at no
  // trace take less (kLongRunTraceLimit).
  std::size_t trace_limit = std::size_t{1} << 20;
  // What a register or configuration access costs (its read and write
  // parts; a configuration access costs one 32-bit access per started
  // dword). The time passes before the access takes effect, and what the
  // controller does meanwhile happens first.
  CostModel costs = CostModel::Free();
};

// One register or configuration access.
enum class AccessKind { kRegisterRead, kRegisterWrite, kConfigRead, kConfigWrite };

struct Access {
  Time at = 0;       // time of the first access of a run
  Time last_at = 0;  // time of the last one
  AccessKind kind = AccessKind::kRegisterRead;
  std::uint32_t offset = 0;
  std::uint32_t width = 0;  // bytes; for configuration accesses the length
  std::uint32_t value = 0;  // configuration: the first up to 4 bytes, little-endian
  // Identical register reads in a row (a polling loop) are kept as one
  // entry with their number here.
  std::uint32_t repeat = 1;
};

// What happened on the SD bus and in the slot.
enum class BusEventKind {
  kCommand,      // a command written to the command register went out: index, argument
  kResponse,     // the card answered: index (field), value (payload, or 0 for R2)
  kNoResponse,   // a response was expected and none came: index
  kBlockRead,    // a block arrived in the buffer: block (number in the phase), length, errors
  kBlockWrite,   // a block went to the card: block, length, errors
  kAutoStop,     // the controller sent CMD12 itself after the last block
  kDataTimeout,  // a data phase ended with a data time-out
  kPowerOn,      // the slot's power came on
  kPowerOff,     // the slot's power went off
  kCardInserted,
  kCardRemoved,
  kSoftResetHeld,
  kSoftResetReleased,
  kInterruptAsserted,
  kInterruptDeasserted,
};

struct BusEvent {
  Time at = 0;
  BusEventKind kind = BusEventKind::kCommand;
  std::uint8_t index = 0;
  std::uint32_t value = 0;  // argument or response payload
  std::uint32_t block = 0;
  std::uint32_t length = 0;
  std::uint16_t errors = 0;
};

class Controller : public PciDevice {
 public:
  Controller(VirtualClock& clock, Violations& violations, ControllerOptions options = {});
  ~Controller() override;
  Controller& operator=(const Controller&) = delete;

  // PciDevice.
  std::uint32_t WindowLength() const override;
  std::uint32_t ReadRegister(std::uint32_t offset, unsigned width) override;
  void WriteRegister(std::uint32_t offset, unsigned width, std::uint32_t value) override;
  // A 32-bit access of the data port, exactly as ReadRegister(hc::kDataPort, 4)
  // and WriteRegister(hc::kDataPort, 4, value) make it. The simulated port
  // moves every transferred word through these: a word inside a block takes
  // the inline path below, everything else the full one.
  std::uint32_t ReadDataPortWord();
  void WriteDataPortWord(std::uint32_t value);
  // The inline path alone: true when the word moved (into `word`, or from
  // `value`); false, having done nothing, when it needs the full path.
  bool ReadFastWord(std::uint32_t& word);
  bool WriteFastWord(std::uint32_t value);
  // The full path, and afterwards a run opened when the next words can
  // take the inline path.
  std::uint32_t ReadDataPortWordFull();
  void WriteDataPortWordFull(std::uint32_t value);
  std::uint32_t ReadConfig(std::uint32_t offset, std::uint8_t* buffer,
                           std::uint32_t length) override;
  std::uint32_t WriteConfig(std::uint32_t offset, const std::uint8_t* buffer,
                            std::uint32_t length) override;
  bool InterruptLine() const override;

  // The controller's own power (a low-power state of the machine). Power
  // down: work in flight ends, the slot's power goes off, registers and
  // configuration space return to their reset values and, until power up,
  // every register reads all ones and ignores writes. Power up: the
  // controller as after power-on, with the card in the slot (if any) latched
  // as inserted. The card stays in the slot throughout.
  void PowerDown() override;
  void PowerUp() override;
  bool PoweredDown() const { return unpowered_; }

  // The slot. Inserting into an occupied slot swaps the cards.
  void InsertCard(std::shared_ptr<BusCard> card);
  void RemoveCard();
  void InsertCardAt(Time at, std::shared_ptr<BusCard> card);
  void RemoveCardAt(Time at);
  void SwapCardAt(Time at, std::shared_ptr<BusCard> card);
  const std::shared_ptr<BusCard>& Card() const { return card_; }

  // Fault injection.
  // Error bits (of the buffer status) forced at the end of the n-th command
  // written to the command register since construction (1-based; see
  // CommandsIssued), once.
  void ForceErrorsAtCommand(std::uint64_t n, std::uint16_t errors);
  // Error bits forced at the end of every command with this index.
  void ForceErrorsOnIndex(std::uint8_t index, std::uint16_t errors);
  // Error bits forced at block k (0-based) of the next data phase, or of
  // every data phase: set with that block's buffer-ready, or with access end
  // when k is past the last block.
  void ForceErrorsAtBlock(std::uint32_t block, std::uint16_t errors, bool every_phase = false);
  // The card holds DAT0 busy for `extra` more after every write's data
  // phase has ended (its programming outlasts the stop command's busy);
  // 0 ends it.
  void HoldBusyAfterWrites(Time extra);
  // Every register reads all ones and ignores writes.
  void SetGone(bool gone);
  // Bits of the two status registers that re-assert whenever they are
  // cleared (a stuck event); 0 and 0 end it (bits set stay until cleared).
  void SetStuckBits(std::uint16_t card_status, std::uint16_t buffer_status);
  // A card event between two register accesses: once `accesses` more
  // accesses to registers other than the data port have been made, before
  // the next one takes effect, `card` is inserted (swapping the card in the
  // slot) or, when it is null, the card is removed. Once.
  void ChangeCardAfterAccesses(std::uint64_t accesses, std::shared_ptr<BusCard> card);
  void ClearFaults();

  // What the tests look at. The words of an open run of the inline paths
  // are made into their entries when the trace is looked at (the entries
  // are the same as if each had been made at once), so a reference to
  // Trace() is up to date until the next register access. The trace only
  // grows, by appending, until its limit.
  const std::vector<Access>& Trace() const {
    CutFastWords();
    return trace_;
  }
  const std::vector<BusEvent>& BusTrace() const { return bus_trace_; }
  std::size_t TraceDropped() const {
    CutFastWords();
    return trace_dropped_;
  }
  void ClearTrace();
  // Values written to a register offset, in order.
  std::vector<std::uint32_t> Writes(std::uint32_t offset) const;
  // Register reads at an offset (repeats counted).
  std::uint64_t ReadCount(std::uint32_t offset) const;
  // Bytes written to one configuration offset, in order.
  std::vector<std::uint8_t> ConfigWrites(std::uint32_t offset) const;
  // Indices of the commands sent from the command register, in order.
  std::vector<std::uint8_t> CommandIndices() const;
  std::optional<std::uint8_t> LastCommandIndex() const;
  std::uint64_t CommandsIssued() const { return commands_issued_; }
  // Register accesses since construction, whatever the trace kept.
  std::uint64_t RegisterAccesses() const {
    CutFastWords();
    return accesses_;
  }

  // State, without an access of the driver's.
  bool SlotPowered() const { return powered_; }
  bool ActivityLit() const { return (activity_ & hc::kActivityLit) != 0; }
  bool CardEnabled() const { return card_enable_ == hc::kCardEnableOn; }
  bool InReset() const { return in_reset_; }
  // Frequency of the bus clock now; 0 while it is off.
  std::uint32_t BusClockHz() const;
  unsigned HostBusWidth() const;
  bool CardBusy() const;  // DAT0 held low by the card
  bool DataPhaseActive() const { return data_.active; }
  std::uint16_t CardStatus() const;  // as a read would show it
  std::uint16_t BufferStatus() const;
  const std::array<std::uint8_t, hc::kResponseLength>& Response() const { return response_; }
  const ControllerOptions& Options() const { return options_; }

 private:
  using EventId = VirtualClock::EventId;

  // A command on its way.
  struct PendingCommand {
    std::uint8_t index = 0;
    std::uint32_t argument = 0;
    unsigned type = 0;
    bool data = false;
    bool read = false;
    bool multi = false;
    std::uint16_t stop_control = 0;
    std::uint16_t block_count = 0;
    std::uint64_t ordinal = 0;
    bool stops_transfer = false;  // CMD12 written during a data phase
  };

  enum class DataStep {
    kIdle,
    kReadOnBus,        // a block is coming from the card
    kReadBufferFull,   // the block is in the buffer for the host
    kWriteBufferOpen,  // the host fills the buffer
    kWriteOnBus,       // the block goes to the card, then its busy
    kStopping,         // the automatic (or a written) CMD12 and its busy
    kTimingOut,        // no block came: waiting out the data time-out
  };

  struct BlockFault {
    std::uint32_t block = 0;
    std::uint16_t errors = 0;
    bool every_phase = false;
  };

  struct DataPhase {
    bool active = false;
    bool read = false;
    bool multi = false;
    std::uint32_t blocks_total = 0;
    std::uint32_t blocks_done = 0;
    DataStep step = DataStep::kIdle;
    std::uint32_t length = 0;          // of the block in the buffer or on the bus
    std::uint32_t position = 0;        // bytes moved through the data port
    bool crc_error = false;            // of the block on the bus
    std::uint16_t carried_errors = 0;  // reported with the next event
    std::vector<BlockFault> faults;
  };

  // In this order (the decoding table in controller_registers.cpp holds the numbers).
  enum class Decode { kExact, kResponseWord, kNoRegister, kBadWidth, kOutsideWindow };
  struct Decoded {
    Decode how;
    std::uint32_t offset;  // the register's offset
  };
  Decoded DecodeAccess(std::uint32_t offset, unsigned width) const;

  // Register access.
  std::uint8_t PeekByte(std::uint32_t offset) const;
  std::uint32_t RegisterValue(std::uint32_t offset) const;
  std::uint32_t ReadExact(std::uint32_t offset);
  void WriteExact(std::uint32_t offset, std::uint32_t value);
  void WriteCardStatus(std::uint16_t value);
  void WriteBufferStatus(std::uint16_t value);
  void WriteSoftReset(std::uint16_t value);
  std::uint32_t ReadDataPort();
  void WriteDataPort(std::uint32_t value);

  // Interrupt line: the one place that computes it.
  void UpdateInterruptLine();

  // Configuration space.
  void UpdatePower();
  void ResetConfigSpace();
  void ResetRegisters();
  // Registers read all ones and ignore writes (gone, or without power).
  bool Dark() const { return gone_ || unpowered_; }

  // Commands.
  void StartCommand(std::uint16_t word);
  void CommandSent(PendingCommand command);
  void CommandEnded(PendingCommand command, std::optional<BusResponse> response,
                    std::uint16_t errors);
  void LatchResponse(const BusResponse& response);
  std::uint16_t ForcedCommandErrors(const PendingCommand& command);

  // Data phase.
  void StartDataPhase(const PendingCommand& command);
  void StartReadBlock(bool first);
  void ReadBlockArrived();
  void OpenWriteBuffer();
  void SendWriteBlock();
  void BlockDone();
  void StartAutoStop();
  void StopSent();
  void EndStoppedTransfer();
  void StartDataTimeout();
  void EndDataPhase(std::uint16_t errors);
  std::uint16_t BlockErrors(std::uint32_t block) const;
  std::uint16_t ErrorsPastLastBlock() const;
  bool BlockLengthUsable(std::uint32_t length);
  std::uint64_t BlockClocks(std::uint32_t length) const;
  void AbortActivity();
  void CardLost();

  // Slot.
  void DoInsert(std::shared_ptr<BusCard> card);
  void DoRemove();
  void ScheduleSlot(Time at, std::function<void()> fn);

  // Bus timing.
  Time Clocks(std::uint64_t cycles) const;
  bool CardReachable() const;
  unsigned CardNcr() const;
  bool WidthMismatch() const;

  // Trace.
  void RecordAccess(AccessKind kind, std::uint32_t offset, std::uint32_t width,
                    std::uint32_t value);
  // The trace entry of one access at `now`: a register read identical to
  // the entry before (when `may_merge`) adds to its count, and past the
  // limit an access is only counted.
  void AppendAccess(AccessKind kind, std::uint32_t offset, std::uint32_t width, std::uint32_t value,
                    Time now, bool may_merge) const {
    if (may_merge && kind == AccessKind::kRegisterRead && !trace_.empty()) {
      Access& last = trace_.back();
      if (last.kind == kind && last.offset == offset && last.width == width &&
          last.value == value) {
        ++last.repeat;
        last.last_at = now;
        return;
      }
    }
    if (trace_.size() >= options_.trace_limit) [[unlikely]] {
      ++trace_dropped_;
      return;
    }
    trace_.push_back({.at = now,
                      .last_at = now,
                      .kind = kind,
                      .offset = offset,
                      .width = width,
                      .value = value});
  }
  // A 32-bit data-port access of the full path.
  void RecordWord(AccessKind kind, std::uint32_t value);
  // The words the inline paths moved since the run opened, made into their
  // entries; the run stays open.
  [[gnu::always_inline]] void CutFastWords() const {
    if (fast_read_end_ != 0 || fast_write_end_ != 0) [[unlikely]]
      LogFastWords();
  }
  void LogFastWords() const;
  // A data-port word of this kind could merge with the trace's last entry.
  bool MayMergeWord(AccessKind kind) const;
  // Logs the run's words and closes it: called before anything else
  // changes the data phase, the block buffer, the registers or the trace.
  [[gnu::always_inline]] void CloseFastWords() {
    CutFastWords();
    fast_read_end_ = 0;
    fast_write_end_ = 0;
  }
  // After a word of the full path: opens a run when the next words can take
  // the inline path.
  void OpenFastRead();
  void OpenFastWrite();
  // Charges the access time of a register access.
  void ChargeAccess(Time cost) {
    if (cost != 0) clock_.Charge(cost);
  }
  void RecordBus(BusEvent event);
  void ReportViolation(ViolationKind kind, std::string detail);

  // The whole model, sharing the clock, the violation list and the card,
  // for a bench returned to a saved point (sim/snapshot.h).
  friend class BenchSnapshot;
  Controller(const Controller&) = default;

  VirtualClock& clock_;
  Violations& violations_;
  ControllerOptions options_;

  // Registers.
  std::uint16_t command_ = 0;
  std::uint32_t argument_ = 0;
  std::uint16_t stop_control_ = 0;
  std::uint16_t block_count_ = 0;
  std::array<std::uint8_t, hc::kResponseLength> response_{};
  std::uint16_t card_latched_ = 0;
  std::uint16_t buffer_latched_ = 0;
  std::uint16_t card_mask_ = hc::kMaskAll;
  std::uint16_t buffer_mask_ = hc::kMaskAll;
  std::uint16_t clock_control_ = 0;
  std::uint16_t block_length_ = 0;
  std::uint16_t card_option_ = 0;
  std::uint16_t soft_reset_ = hc::kSoftResetRelease;
  std::uint16_t card_enable_ = 0;
  std::uint16_t activity_ = 0;
  bool in_reset_ = false;
  bool line_ = false;
  // The data port lies inside the window (it does unless the window is
  // configured shorter): its accesses take a short cut past the decoding.
  bool data_port_in_window_ = false;
  // ... and the controller is not gone: a word moves through it.
  bool data_port_direct_ = false;

  std::array<std::uint8_t, hc::kConfigSpaceLength> config_{};
  bool powered_ = false;

  std::shared_ptr<BusCard> card_;
  Time busy_until_ = 0;

  // Work in flight.
  bool command_active_ = false;
  EventId command_event_ = 0;
  DataPhase data_;
  // The block buffer: the block of a read, or the words written so far. A
  // block completes as soon as the words reach its length (at most
  // kMaxBlockLength), so the words never go past the end.
  std::array<std::uint8_t, hc::kMaxBlockLength> block_buffer_{};
  EventId data_event_ = 0;
  std::vector<EventId> slot_events_;
  std::uint64_t commands_issued_ = 0;

  // Faults.
  struct CommandFault {
    std::uint64_t ordinal = 0;  // 0: by index
    std::uint8_t index = 0;
    std::uint16_t errors = 0;
  };
  std::vector<CommandFault> command_faults_;
  std::vector<BlockFault> block_faults_;
  bool gone_ = false;
  Time busy_after_writes_ = 0;
  bool unpowered_ = false;
  struct SlotChangeFault {
    std::uint64_t remaining = 0;
    std::shared_ptr<BusCard> card;
  };
  std::optional<SlotChangeFault> slot_change_;
  void CountAccessForSlotChange(std::uint32_t offset);
  std::uint16_t stuck_card_ = 0;
  std::uint16_t stuck_buffer_ = 0;

  struct ConfigByte {
    Time at;
    std::uint32_t offset;
    std::uint8_t value;
  };
  // The access trace.
  mutable std::vector<Access> trace_;
  // The open run of the inline paths: the words are the block buffer's
  // bytes from fast_begin_ to the position, all of kind fast_kind_, the
  // first at fast_at_ and each next one fast_step_ later. A word takes the
  // inline path while its position is below the end (0 when no run is
  // open), nothing has moved the clock since the run's last word (at
  // fast_last_at_) and nothing falls due while the word's access time
  // passes; the end keeps the word off the block's last word.
  mutable std::uint32_t fast_begin_ = 0;
  std::uint32_t fast_read_end_ = 0;
  std::uint32_t fast_write_end_ = 0;
  AccessKind fast_kind_ = AccessKind::kRegisterRead;
  mutable Time fast_at_ = 0;
  Time fast_last_at_ = 0;
  Time fast_step_ = 0;
  std::vector<BusEvent> bus_trace_;
  std::vector<ConfigByte> config_bytes_;
  std::optional<std::uint8_t> last_command_index_;
  mutable std::size_t trace_dropped_ = 0;
  mutable std::uint64_t accesses_ = 0;
};

// A word of the open run: ReadDataPort and RecordAccess, without the checks
// that opening the run made for all of its words.
inline bool Controller::ReadFastWord(std::uint32_t& word) {
  const std::uint32_t at = data_.position;
  if (at < fast_read_end_ && clock_.Now() == fast_last_at_ &&
      (fast_step_ == 0 || clock_.ChargeQuietly(fast_step_))) [[likely]] {
    fast_last_at_ = clock_.Now();
    const std::uint8_t* bytes = block_buffer_.data() + at;
    word = std::uint32_t{bytes[0]} | std::uint32_t{bytes[1]} << 8 | std::uint32_t{bytes[2]} << 16 |
           std::uint32_t{bytes[3]} << 24;
    data_.position = at + 4;
    return true;
  }
  return false;
}

// A word of the open run: RecordAccess and WriteDataPort, without the
// checks that opening the run made for all of its words.
inline bool Controller::WriteFastWord(std::uint32_t value) {
  const std::uint32_t at = data_.position;
  if (at < fast_write_end_ && clock_.Now() == fast_last_at_ &&
      (fast_step_ == 0 || clock_.ChargeQuietly(fast_step_))) [[likely]] {
    fast_last_at_ = clock_.Now();
    std::uint8_t* bytes = block_buffer_.data() + at;
    bytes[0] = static_cast<std::uint8_t>(value);
    bytes[1] = static_cast<std::uint8_t>(value >> 8);
    bytes[2] = static_cast<std::uint8_t>(value >> 16);
    bytes[3] = static_cast<std::uint8_t>(value >> 24);
    data_.position = at + 4;
    return true;
  }
  return false;
}

inline std::uint32_t Controller::ReadDataPortWord() {
  std::uint32_t word;
  if (ReadFastWord(word)) [[likely]]
    return word;
  return ReadDataPortWordFull();
}

inline void Controller::WriteDataPortWord(std::uint32_t value) {
  if (WriteFastWord(value)) [[likely]]
    return;
  WriteDataPortWordFull(value);
}

}  // namespace sim

#endif  // SIM_CONTROLLER_H
