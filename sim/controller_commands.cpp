// The controller model's command path: a command word written, the token on
// the bus, the card's answer and the response register.
#include <algorithm>
#include <cstring>
#include <optional>
#include <utility>

#include "sim/controller.h"
#include "sim/controller_parts.h"

namespace sim {

// Turns a command word written by the host into a bus exchange driven by three clock events.
// StartCommand checks the word, copies the argument, stop control and block count into a
// PendingCommand, and schedules the token's end. CommandSent then asks the card and picks the
// response delay. CommandEnded latches the response, records it and either starts the data phase
// or schedules the end of a stopped transfer. command_active_ and command_event_ hold the one
// command in flight, errors gather in buffer_latched_ and response end in card_latched_.
void Controller::StartCommand(std::uint16_t word) {
  CloseFastWords();
  if (in_reset_) {
    ReportViolation(ViolationKind::kUnmodelled,
                    "command " + Hex(word) + " written while the controller is held in reset");
    return;
  }
  const unsigned type = (word >> hc::kResponseTypeShift) & hc::kResponseTypeMask;
  // A reserved bit or a response type below kResponseNone rejects the word before any state
  // changes.
  if ((word & hc::kCommandReserved) != 0 || type < hc::kResponseNone) {
    ReportViolation(ViolationKind::kUnmodelled, "command word " + Hex(word));
    return;
  }
  PendingCommand command;
  command.index = static_cast<std::uint8_t>(word & hc::kCommandIndexMask);
  // Argument, stop control and block count are copied now, so register writes after this do not
  // alter the command on the bus.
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
  // A host CMD12 during a data phase drops the pending block event, the phase and both
  // buffer-ready bits at once; access end waits for CommandEnded and the card's busy.
  if (data_.active && command.index == kStopTransmission) {
    command.stops_transfer = true;
    if (data_event_) clock_.Cancel(data_event_);
    data_event_ = 0;
    data_ = DataPhase{};
    buffer_latched_ &= static_cast<std::uint16_t>(~(hc::kReadReady | hc::kWriteReady));
    UpdateInterruptLine();
  }
  // Ordinals start at 1, so 0 stays free to mark index-matched faults in ForcedCommandErrors.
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
  // A no-response type discards whatever the card answered and waits only Ncr clocks, with no
  // error.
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
    // For example, Ncr of 5 and a short answer wait Clocks(5 + kShortResponseBits).
    delay = Clocks(std::uint64_t{ncr} + (long_sent ? kLongResponseBits : kShortResponseBits));
    // A length mismatch flags the index error but the answer is still latched.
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
    // Busy only extends busy_until_, never shortens it.
    if (answer->busy > 0) busy_until_ = std::max(busy_until_, now + answer->busy);
  } else if (timed_out) {
    RecordBus({.kind = BusEventKind::kNoResponse, .index = command.index, .errors = errors});
  }
  // Forced errors join after the bus record, so the record holds only the modelled errors.
  errors |= ForcedCommandErrors(command);
  buffer_latched_ |= errors;
  // Response end is latched on every completion, time-out included.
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
  // Zeroing first leaves the bytes above a short response clear.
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
    // An ordinal fault fires once and is removed; an index fault stays and applies to every
    // matching command.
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

}  // namespace sim
