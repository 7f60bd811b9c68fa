// The simulated port's power and PnP sequences: the adapter stopped before
// the machine (or the device) loses power and restarted after, with the
// adapter-control calls the driver reported; and the time each callback
// took.
#include <array>
#include <functional>
#include <string>

#include "sim/port_state.h"

namespace sim {

const char* ToString(Callback callback) {
  switch (callback) {
    case Callback::kFindAdapter: return "HwFindAdapter";
    case Callback::kInitialize: return "HwInitialize";
    case Callback::kStartIo: return "HwStartIo";
    case Callback::kInterrupt: return "HwInterrupt";
    case Callback::kResetBus: return "HwResetBus";
    case Callback::kAdapterControl: return "HwAdapterControl";
    case Callback::kTimer: return "HwTimer";
  }
  return "unknown callback";
}

// The supported-types list, asked for once with room for every type the
// port knows; a driver without HwAdapterControl supports none.
void SimPort::State::KnowControlTypes() {
  if (control_types_known) return;
  control_types_known = true;
  control_supported.fill(false);
  if (registration.HwAdapterControl == nullptr) return;
  struct {
    ULONG max_control_type = ScsiAdapterControlMax;
    std::array<BOOLEAN, ScsiAdapterControlMax> supported{};
  } list;
  const SCSI_ADAPTER_CONTROL_STATUS status = Call(Callback::kAdapterControl, [&] {
    return registration.HwAdapterControl(
        extension, ScsiQuerySupportedControlTypes,
        reinterpret_cast<PSCSI_SUPPORTED_CONTROL_TYPE_LIST>(&list));
  });
  if (status != ScsiAdapterControlSuccess) return;
  for (std::size_t type = 0; type < list.supported.size(); ++type)
    control_supported[type] = list.supported[type] != FALSE;
}

void SimPort::State::Control(SCSI_ADAPTER_CONTROL_TYPE type) {
  if (!Supports(type)) return;
  const SCSI_ADAPTER_CONTROL_STATUS status = Call(Callback::kAdapterControl, [&] {
    return registration.HwAdapterControl(extension, type, nullptr);
  });
  if (status != ScsiAdapterControlSuccess)
    Report(ViolationKind::kBadServiceCall, "adapter-control type " +
                                               std::to_string(static_cast<unsigned>(type)) +
                                               " reported as supported and then refused");
}

// The class driver's flush and the port's drain: every request queued is
// finished before the adapter is stopped.
void SimPort::State::Flush() {
  port.Run();
  if (!active.empty() || !queue.empty())
    Fatal("requests still outstanding when the adapter was to be stopped");
}

void SimPort::State::StopAdapter() {
  KnowControlTypes();
  Flush();
  Control(ScsiStopAdapter);
  stopped = true;
  stopped_line_reported = false;
}

void SimPort::State::RestartAdapter() {
  if (Supports(ScsiRestartAdapter)) {
    Control(ScsiSetRunningConfig);
    Control(ScsiRestartAdapter);
  } else {
    // Without the restart the adapter is found and set up as at load.
    again = TRUE;
    find_result = Call(Callback::kFindAdapter, [&] {
      return registration.HwFindAdapter(extension, nullptr, nullptr, nullptr, &config, &again);
    });
    initialized = find_result == SP_RETURN_FOUND && Call(Callback::kInitialize, [&] {
                                                      return registration.HwInitialize(extension);
                                                    }) != FALSE;
  }
  stopped = false;
  ready = true;
}

void SimPort::State::LowPower(Time off, const std::function<void()>& while_off) {
  port.Suspend();
  port.RunFor(off);
  if (while_off) while_off();
  port.Resume();
}

// A stopped adapter's device raises no interrupt; the line is not serviced
// (nothing would service it on a stopped adapter) but reported once.
bool SimPort::State::WatchStoppedLine() {
  if (!Device().InterruptLine() || stopped_line_reported) return false;
  stopped_line_reported = true;
  Report(ViolationKind::kStoppedAdapterActive,
         "the interrupt line was raised while the adapter was stopped");
  return false;
}

void SimPort::Standby(const std::function<void()>& while_off) {
  state_->LowPower(kStandbyTime, while_off);
}
void SimPort::Hibernate(const std::function<void()>& while_off) {
  state_->LowPower(kHibernateTime, while_off);
}
void SimPort::Suspend() {
  if (state_->stopped) Fatal("suspend of an adapter already stopped");
  state_->StopAdapter();
  device_.PowerDown();
}
void SimPort::Resume() {
  if (!state_->stopped) Fatal("resume of an adapter that was not stopped");
  device_.PowerUp();
  state_->RestartAdapter();
}
void SimPort::PnpStop() {
  if (state_->stopped) Fatal("PnP stop of an adapter already stopped");
  state_->StopAdapter();
}
void SimPort::PnpStart() {
  if (!state_->stopped) Fatal("PnP start of an adapter that was not stopped");
  state_->RestartAdapter();
}
bool SimPort::AdapterStopped() const { return state_->stopped; }

Time SimPort::LongestCall(Callback callback) const {
  return state_->longest_call[static_cast<std::size_t>(callback)];
}
std::uint64_t SimPort::CallCount(Callback callback) const {
  return state_->call_count[static_cast<std::size_t>(callback)];
}
void SimPort::ResetCallTimes() {
  state_->longest_call.fill(0);
  state_->call_count.fill(0);
}

}  // namespace sim
