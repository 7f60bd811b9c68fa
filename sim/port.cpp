// The simulated SCSI port driver, as the tests see it: request builders,
// SimPort and PortBinding. The rest of it: port_discovery.cpp,
// port_registers.cpp, port_buffers.cpp, port_requests.cpp, port_run.cpp and
// the C port services in port_services.cpp.
#include "sim/port.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "sim/port_state.h"

namespace sim {

namespace port_detail {

// Writes the message and flushes stderr before aborting so the text is not lost in a buffer; it
// never returns, so callers use it in place of an error path.
[[noreturn]] void Fatal(const char* what) {
  std::fprintf(stderr, "simulated port driver: %s\n", what);
  std::fflush(stderr);
  std::abort();
}

}  // namespace port_detail

// The direction comes from the opcode and the length: with no data it is
// SRB_FLAGS_NO_DATA_TRANSFER, with data and a first CDB byte in kWrites it is SRB_FLAGS_DATA_OUT,
// otherwise SRB_FLAGS_DATA_IN; e.g. {0x2A, ...} with 512 bytes goes out, {0x28, ...} with 512
// bytes comes in.
RequestPtr MakeScsiRequest(std::initializer_list<std::uint8_t> cdb, std::uint32_t data_length,
                           UCHAR target, UCHAR lun) {
  auto request = std::make_shared<Request>();
  SCSI_REQUEST_BLOCK& srb = request->srb;
  // Checked before any field is written, against the size of the SRB's own Cdb array, so the copy
  // below cannot run past it.
  if (cdb.size() > sizeof srb.Cdb) Fatal("a CDB longer than 16 bytes");
  srb.Function = SRB_FUNCTION_EXECUTE_SCSI;
  srb.TargetId = target;
  srb.Lun = lun;
  srb.CdbLength = static_cast<UCHAR>(cdb.size());
  std::copy(cdb.begin(), cdb.end(), srb.Cdb);
  srb.DataTransferLength = data_length;
  srb.SenseInfoBufferLength = 18;
  srb.SrbFlags = data_length == 0 ? SRB_FLAGS_NO_DATA_TRANSFER : SRB_FLAGS_DATA_IN;
  // WRITE(6), WRITE(10), WRITE AND VERIFY(10), WRITE BUFFER, WRITE(12).
  constexpr std::array<std::uint8_t, 5> kWrites{0x0A, 0x2A, 0x2E, 0x3B, 0xAA};
  // The size check keeps *cdb.begin() from reading an empty list; an empty CDB with data stays
  // DATA_IN.
  if (data_length > 0 && cdb.size() > 0 &&
      std::find(kWrites.begin(), kWrites.end(), *cdb.begin()) != kWrites.end())
    srb.SrbFlags = SRB_FLAGS_DATA_OUT;
  // The caller's buffer is exactly data_length zero bytes, empty for a request without data.
  request->data.assign(data_length, 0);
  return request;
}

// For SRB functions other than EXECUTE_SCSI: no CDB, target or LUN is set (they stay zero from the
// value-initialized SRB), and any data is marked as flowing both ways.
RequestPtr MakeRequest(UCHAR function, std::uint32_t data_length) {
  auto request = std::make_shared<Request>();
  request->srb.Function = function;
  request->srb.DataTransferLength = data_length;
  request->srb.SrbFlags =
      data_length == 0 ? SRB_FLAGS_NO_DATA_TRANSFER : (SRB_FLAGS_DATA_IN | SRB_FLAGS_DATA_OUT);
  request->data.assign(data_length, 0);
  return request;
}

// state_ is the last member and is built from *this, so the clock, device, violations and options
// it may reach through the port are already set.
SimPort::SimPort(VirtualClock& clock, PciDevice& device, Violations& violations,
                 PortOptions options)
    : clock_(clock),
      device_(device),
      violations_(violations),
      options_(options),
      state_(std::make_unique<State>(*this)) {}

// Defaulted here, where State is a complete type, since the unique_ptr needs one to delete it.
SimPort::~SimPort() = default;

// A copy of the parts of State that outlast a request: the adapter context only as bytes and the
// mappings only as a count, because Restore keeps the live ones and checks they still match.
struct SimPort::Saved {
  std::array<std::uint8_t, 64> driver_object{};
  std::array<std::uint8_t, 64> registry_path{};
  bool registered = false;
  HW_INITIALIZATION_DATA registration{};
  PORT_CONFIGURATION_INFORMATION config{};
  std::vector<ACCESS_RANGE> ranges;
  ULONG find_result = SP_RETURN_NOT_FOUND;
  BOOLEAN again = FALSE;
  bool initialized = false;
  std::vector<std::uint8_t> extension;
  std::size_t mappings = 0;
  bool ready = true;
  std::uint64_t next_id = 1;
  std::uint64_t stall_calls = 0;
  Time stalled = 0;
  std::uint64_t interrupt_calls = 0;
  std::uint64_t next_requests = 0;
  std::vector<RangeCall> validate_calls;
  std::vector<RangeCall> device_base_calls;
  std::uint64_t declined_in_row = 0;
  std::uint64_t claimed_in_row = 0;
  Time streak_at = kNever;
  bool storm_reported = false;
  bool storm_quiet = false;
  Time storm_quiet_at = 0;
  std::map<ViolationKind, std::uint64_t> reports;
  bool stopped = false;
  bool control_types_known = false;
  std::array<bool, ScsiAdapterControlMax> control_supported{};
};

// Saving is only allowed between requests: with anything queued, active or waiting to finish, or
// inside a driver callback, it aborts instead of capturing a half-done request.
std::shared_ptr<const SimPort::Saved> SimPort::Save() const {
  const State& s = *state_;
  if (s.in_callback || !s.queue.empty() || !s.active.empty() || !s.to_finish.empty())
    Fatal("the port was saved with a request or a callback under way");
  auto saved = std::make_shared<Saved>();
  saved->driver_object = s.driver_object;
  saved->registry_path = s.registry_path;
  saved->registered = s.registered;
  saved->registration = s.registration;
  saved->config = s.config;
  saved->ranges = s.ranges;
  saved->find_result = s.find_result;
  saved->again = s.again;
  saved->initialized = s.initialized;
  // Before the driver allocated its extension the pointer is null and the saved bytes stay empty.
  if (s.extension != nullptr) {
    const auto* bytes = static_cast<const std::uint8_t*>(s.extension);
    saved->extension.assign(bytes, bytes + s.extension_size);
  }
  saved->mappings = s.mappings.size();
  saved->ready = s.ready;
  saved->next_id = s.next_id;
  saved->stall_calls = s.stall_calls;
  saved->stalled = s.stalled;
  saved->interrupt_calls = s.interrupt_calls;
  saved->next_requests = s.next_requests;
  saved->validate_calls = s.validate_calls;
  saved->device_base_calls = s.device_base_calls;
  saved->declined_in_row = s.declined_in_row;
  saved->claimed_in_row = s.claimed_in_row;
  saved->streak_at = s.streak_at;
  saved->storm_reported = s.storm_reported;
  saved->storm_quiet = s.storm_quiet;
  saved->storm_quiet_at = s.storm_quiet_at;
  saved->reports = s.reports;
  saved->stopped = s.stopped;
  saved->control_types_known = s.control_types_known;
  saved->control_supported = s.control_supported;
  return saved;
}

// Two cases: a save taken before registration rebuilds State from scratch; a later one writes
// values back into the existing State so the extension and mappings keep their addresses.
void SimPort::Restore(const Saved& saved) {
  State& s = *state_;
  if (s.in_callback) Fatal("the port was restored inside a driver callback");
  if (!saved.registered) {
    // Saved before the driver was loaded: a port as it was built.
    state_ = std::make_unique<State>(*this);
    return;
  }
  // The driver was loaded once: its adapter context and the mappings it
  // made stay where they are, and only their contents go back.
  if (saved.extension.size() != (s.extension != nullptr ? s.extension_size : 0) ||
      saved.mappings != s.mappings.size())
    Fatal("the port was restored to a point before or after another load");
  // Every request and slot is dropped first, along with the last started request and the clear
  // area, so nothing still points at a slot that no longer exists.
  s.queue.clear();
  s.active.clear();
  s.to_finish.clear();
  s.finished.clear();
  s.slots.clear();
  s.last_started = nullptr;
  s.ForgetClearArea();
  s.driver_object = saved.driver_object;
  s.registry_path = saved.registry_path;
  s.registered = saved.registered;
  s.registration = saved.registration;
  s.config = saved.config;
  s.ranges = saved.ranges;
  s.find_result = saved.find_result;
  s.again = saved.again;
  s.initialized = saved.initialized;
  // Sizes were checked equal above, so the copy fills the live extension exactly, at the address
  // the driver already holds.
  if (!saved.extension.empty())
    std::memcpy(s.extension, saved.extension.data(), saved.extension.size());
  s.ready = saved.ready;
  s.next_id = saved.next_id;
  s.stall_calls = saved.stall_calls;
  s.stalled = saved.stalled;
  s.interrupt_calls = saved.interrupt_calls;
  s.next_requests = saved.next_requests;
  s.validate_calls = saved.validate_calls;
  s.device_base_calls = saved.device_base_calls;
  s.declined_in_row = saved.declined_in_row;
  s.claimed_in_row = saved.claimed_in_row;
  s.streak_at = saved.streak_at;
  s.storm_reported = saved.storm_reported;
  s.storm_quiet = saved.storm_quiet;
  s.storm_quiet_at = saved.storm_quiet_at;
  s.reports = saved.reports;
  s.stopped = saved.stopped;
  // Not part of the saved state; cleared so a line raised while stopped is reported again after
  // the restore.
  s.stopped_line_reported = false;
  s.control_types_known = saved.control_types_known;
  s.control_supported = saved.control_supported;
}

// A null entry picks DefaultDriverEntry; the binding routes the port services the entry point
// calls, such as ScsiPortInitialize, to this port until the call returns.
ULONG SimPort::Load(DriverEntryFn entry) {
  if (entry == nullptr) entry = DefaultDriverEntry();
  PortBinding binding(*this);
  return entry(state_->driver_object.data(), state_->registry_path.data());
}

const HW_INITIALIZATION_DATA& SimPort::Registration() const { return state_->registration; }
bool SimPort::Registered() const { return state_->registered; }
const PORT_CONFIGURATION_INFORMATION& SimPort::Configuration() const { return state_->config; }
ULONG SimPort::FindAdapterResult() const { return state_->find_result; }
BOOLEAN SimPort::FindAdapterAgain() const { return state_->again; }
bool SimPort::Initialized() const { return state_->initialized; }
void* SimPort::Extension() { return state_->extension; }
ULONG SimPort::ExtensionSize() const { return state_->extension_size; }
// The first mapping the driver made, or null before it mapped anything.
void* SimPort::MappedBase() const {
  return state_->mappings.empty() ? nullptr : reinterpret_cast<void*>(state_->mappings[0].base);
}

void SimPort::Submit(const RequestPtr& request) { state_->Enqueue(request); }

// Skips the queue: the request gets a slot and is started at once, even with another request in
// progress.
void SimPort::StartNow(const RequestPtr& request) { state_->Start(state_->NewSlot(request)); }

// The deadline is fixed once from the current time; when Step returns false, Run stops and answers
// whether the port is idle at that moment, and a port idle from the start returns true without
// stepping.
bool SimPort::Run(Time limit) {
  const Time until = clock_.Now() + limit;
  while (!state_->Idle()) {
    if (!state_->Step(until)) return state_->Idle();
  }
  return true;
}

// Run's result is dropped; the caller reads the outcome from the request, e.g. Completed() or
// timed_out.
RequestPtr SimPort::Execute(const RequestPtr& request, Time limit) {
  Submit(request);
  Run(limit);
  return request;
}

// Unlike Run it does not stop when idle: it keeps stepping until Step returns false.
void SimPort::RunFor(Time dt) {
  const Time until = clock_.Now() + dt;
  while (state_->Step(until)) {}
}

BOOLEAN SimPort::ResetBus(ULONG path_id) {
  if (state_->registration.HwResetBus == nullptr) Fatal("the driver registered no HwResetBus");
  // Call runs the lambda as the given callback kind; the lambda captures by reference and is run
  // inside Call, so path_id is still alive.
  return state_->Call(Callback::kResetBus,
                      [&] { return state_->registration.HwResetBus(state_->extension, path_id); });
}

SCSI_ADAPTER_CONTROL_STATUS SimPort::AdapterControl(SCSI_ADAPTER_CONTROL_TYPE type,
                                                    PVOID parameters) {
  if (state_->registration.HwAdapterControl == nullptr)
    Fatal("the driver registered no HwAdapterControl");
  return state_->Call(Callback::kAdapterControl, [&] {
    return state_->registration.HwAdapterControl(state_->extension, type, parameters);
  });
}

BOOLEAN SimPort::Interrupt() {
  if (state_->registration.HwInterrupt == nullptr) Fatal("the driver registered no HwInterrupt");
  // Counted before the call, so a declined interrupt counts as well.
  ++state_->interrupt_calls;
  return state_->Call(Callback::kInterrupt,
                      [&] { return state_->registration.HwInterrupt(state_->extension); });
}

std::vector<RequestPtr> SimPort::Outstanding() const { return state_->Outstanding(); }
void SimPort::CheckAllCompleted() { state_->CheckAllCompleted(); }

std::uint64_t SimPort::StallCalls() const { return state_->stall_calls; }
Time SimPort::StalledTime() const { return state_->stalled; }
std::uint64_t SimPort::InterruptCalls() const { return state_->interrupt_calls; }
std::uint64_t SimPort::NextRequestCount() const { return state_->next_requests; }
const std::vector<RangeCall>& SimPort::ValidateRangeCalls() const { return state_->validate_calls; }
const std::vector<RangeCall>& SimPort::DeviceBaseCalls() const { return state_->device_base_calls; }

// Keeps the previous port and state so the destructor can put them back; an inner binding's end
// returns the services to the outer port.
PortBinding::PortBinding(SimPort& port)
    : previous_(t_current_port), previous_state_(t_current_state) {
  t_current_port = &port;
  t_current_state = &port.ServiceState();
}
PortBinding::~PortBinding() {
  t_current_port = previous_;
  t_current_state = previous_state_;
}

}  // namespace sim
