// The controller model's injected faults.
#include <memory>
#include <utility>

#include "sim/controller.h"
#include "sim/controller_parts.h"

namespace sim {

// Queues injected faults that the command and data paths consult: command faults matched by
// ordinal or by index, block faults copied into data phases, stuck status bits, a gone flag, extra
// busy after writes, and a card change counted down over register accesses. Stored error masks are
// clipped to hc::kErrorBits. ClearFaults drops them all but leaves bits already latched.
void Controller::ForceErrorsAtCommand(std::uint64_t n, std::uint16_t errors) {
  // Ordinal 0 marks an index fault, so it cannot name a command.
  if (n == 0) return;
  command_faults_.push_back({n, 0, static_cast<std::uint16_t>(errors & hc::kErrorBits)});
}

void Controller::ForceErrorsOnIndex(std::uint8_t index, std::uint16_t errors) {
  command_faults_.push_back({0, index, static_cast<std::uint16_t>(errors & hc::kErrorBits)});
}

void Controller::ForceErrorsAtBlock(std::uint32_t block, std::uint16_t errors, bool every_phase) {
  // Without every_phase, StartDataPhase removes the fault after copying it into one phase.
  block_faults_.push_back(
      {block, static_cast<std::uint16_t>(errors & hc::kErrorBits), every_phase});
}

void Controller::SetGone(bool gone) {
  CloseFastWords();
  gone_ = gone;
  data_port_direct_ = data_port_in_window_ && !Dark();
}

void Controller::HoldBusyAfterWrites(Time extra) { busy_after_writes_ = extra; }

void Controller::SetStuckBits(std::uint16_t card_status, std::uint16_t buffer_status) {
  CloseFastWords();
  stuck_card_ = card_status & hc::kCardStatusLatched;
  stuck_buffer_ = buffer_status & hc::kBufferStatusLatched;
  // Stuck bits are latched at once as well as recorded.
  card_latched_ |= stuck_card_;
  buffer_latched_ |= stuck_buffer_;
  UpdateInterruptLine();
}

void Controller::ChangeCardAfterAccesses(std::uint64_t accesses, std::shared_ptr<BusCard> card) {
  slot_change_ = SlotChangeFault{accesses, std::move(card)};
}

void Controller::CountAccessForSlotChange(std::uint32_t offset) {
  // Data port accesses are not counted; with accesses of 3, three other accesses pass and the
  // fourth swaps the card.
  if (offset == hc::kDataPort) return;
  if (slot_change_->remaining > 0) {
    --slot_change_->remaining;
    return;
  }
  std::shared_ptr<BusCard> card = std::move(slot_change_->card);
  // The fault is cleared before the swap so it fires once.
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
  busy_after_writes_ = 0;
  data_port_direct_ = data_port_in_window_ && !Dark();
  stuck_card_ = 0;
  stuck_buffer_ = 0;
}

}  // namespace sim
