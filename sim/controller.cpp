// The controller model: construction, and the bus clock the command path and
// the data phase are timed by. The rest of it: controller_registers.cpp,
// controller_commands.cpp, controller_data.cpp, controller_slot.cpp,
// controller_faults.cpp and controller_trace.cpp.
#include "sim/controller.h"

#include <algorithm>

#include "sim/controller_parts.h"

namespace sim {

Controller::Controller(VirtualClock& clock, Violations& violations, ControllerOptions options)
    : clock_(clock), violations_(violations), options_(options) {
  data_port_in_window_ = std::uint64_t{hc::kDataPort} + kDataWordBytes <= options_.window_length;
  data_port_direct_ = data_port_in_window_;
  ResetConfigSpace();
}

void Controller::ResetConfigSpace() {
  config_.fill(0);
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
// Bus timing.

std::uint32_t Controller::BusClockHz() const {
  if ((clock_control_ & hc::kClockOn) == 0) return 0;
  return (clock_control_ & hc::kClockIdentification) != 0 ? options_.identification_clock_hz
                                                          : options_.data_clock_hz;
}

// Time of `cycles` clocks at the selected frequency (also while the clock
// is stopped: the controller's time-outs count on its base clock).
Time Controller::Clocks(std::uint64_t cycles) const {
  std::uint64_t hz = (clock_control_ & hc::kClockIdentification) != 0
                         ? options_.identification_clock_hz
                         : options_.data_clock_hz;
  if (hz == 0) hz = 1;
  return (cycles * kNanosecondsPerSecond + hz - 1) / hz;
}

unsigned Controller::HostBusWidth() const {
  return (card_option_ & hc::kOptionOneBitBus) != 0 ? 1 : 4;
}

bool Controller::CardReachable() const {
  return card_ && powered_ && !in_reset_ && card_enable_ == hc::kCardEnableOn &&
         (clock_control_ & hc::kClockOn) != 0;
}

unsigned Controller::CardNcr() const {
  return card_ ? card_->Timing().ncr_cycles : kDefaultNcrCycles;
}

bool Controller::WidthMismatch() const { return card_ && card_->BusWidth() != HostBusWidth(); }

}  // namespace sim
