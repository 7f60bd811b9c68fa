// The controller model's own power: down for a low-power state of the
// machine, and up again as after power-on.
#include <algorithm>

#include "sim/controller.h"
#include "sim/controller_parts.h"

namespace sim {

void Controller::ResetRegisters() {
  command_ = 0;
  argument_ = 0;
  stop_control_ = 0;
  block_count_ = 0;
  response_.fill(0);
  card_latched_ = 0;
  buffer_latched_ = 0;
  card_mask_ = hc::kMaskAll;
  buffer_mask_ = hc::kMaskAll;
  clock_control_ = 0;
  block_length_ = 0;
  card_option_ = 0;
  soft_reset_ = hc::kSoftResetRelease;
  card_enable_ = 0;
  activity_ = 0;
  in_reset_ = false;
}

void Controller::PowerDown() {
  CloseFastWords();
  AbortActivity();
  // The slot's power goes with the controller's: the power bytes return to
  // their reset values, which switches the card off.
  ResetConfigSpace();
  UpdatePower();
  ResetRegisters();
  busy_until_ = std::min(busy_until_, clock_.Now());
  unpowered_ = true;
  data_port_direct_ = false;
  UpdateInterruptLine();
}

void Controller::PowerUp() {
  CloseFastWords();
  unpowered_ = false;
  data_port_direct_ = data_port_in_window_ && !Dark();
  ResetConfigSpace();
  ResetRegisters();
  // As at power-on: a card found in the slot is latched as inserted.
  if (card_) card_latched_ |= hc::kCardInserted;
  UpdateInterruptLine();
}

}  // namespace sim
