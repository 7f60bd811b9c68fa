// The controller model's data phase: blocks between the card and the
// buffer, the data port, the automatic and the host's CMD12, the data
// time-out and a card lost mid-transfer.
#include <algorithm>
#include <cstring>
#include <utility>

#include "sim/controller.h"
#include "sim/controller_parts.h"

namespace sim {

void Controller::StartDataPhase(const PendingCommand& command) {
  CloseFastWords();
  data_ = DataPhase{};
  std::uint32_t total = 1;
  if (command.multi) {
    if (command.stop_control != hc::kStopAutomatic) {
      ReportViolation(ViolationKind::kUnmodelled,
                      "multi-block transfer without the automatic stop");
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
  return std::uint64_t{length} * 8 / HostBusWidth() + kDataCrcClocks +
         options_.block_framing_clocks;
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
  const std::uint16_t errors = static_cast<std::uint16_t>(
      (data_.crc_error ? hc::kErrorDataCrc : 0) | BlockErrors(data_.blocks_done));
  data_.step = DataStep::kReadBufferFull;
  RecordBus({.kind = BusEventKind::kBlockRead,
             .block = data_.blocks_done,
             .length = data_.length,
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
  if (data_.position >= data_.length) [[unlikely]]
    BlockDone();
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
  if (data_.position < RoundUpToWord(length)) [[likely]]
    return;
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
  RecordBus({.kind = BusEventKind::kBlockWrite,
             .block = data_.blocks_done,
             .length = data_.length,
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
  const Time response_time =
      Clocks(std::uint64_t{ncr} + (long_sent ? kLongResponseBits : kShortResponseBits));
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
    RecordBus({.kind = BusEventKind::kDataTimeout,
               .block = data_.blocks_done,
               .errors = hc::kErrorDataTimeout});
    EndDataPhase(static_cast<std::uint16_t>(hc::kErrorDataTimeout | data_.carried_errors |
                                            ErrorsPastLastBlock()));
  });
}

void Controller::EndDataPhase(std::uint16_t errors) {
  CloseFastWords();
  if (data_.active && !data_.read && busy_after_writes_ != 0 && card_)
    busy_until_ = std::max(busy_until_, clock_.Now() + busy_after_writes_);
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

}  // namespace sim
