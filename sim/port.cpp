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

[[noreturn]] void Fatal(const char* what) {
  std::fprintf(stderr, "simulated port driver: %s\n", what);
  std::fflush(stderr);
  std::abort();
}

}  // namespace port_detail

RequestPtr MakeScsiRequest(std::initializer_list<std::uint8_t> cdb, std::uint32_t data_length,
                           UCHAR target, UCHAR lun) {
  auto request = std::make_shared<Request>();
  SCSI_REQUEST_BLOCK& srb = request->srb;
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
  if (data_length > 0 && cdb.size() > 0 &&
      std::find(kWrites.begin(), kWrites.end(), *cdb.begin()) != kWrites.end())
    srb.SrbFlags = SRB_FLAGS_DATA_OUT;
  request->data.assign(data_length, 0);
  return request;
}

RequestPtr MakeRequest(UCHAR function, std::uint32_t data_length) {
  auto request = std::make_shared<Request>();
  request->srb.Function = function;
  request->srb.DataTransferLength = data_length;
  request->srb.SrbFlags =
      data_length == 0 ? SRB_FLAGS_NO_DATA_TRANSFER : (SRB_FLAGS_DATA_IN | SRB_FLAGS_DATA_OUT);
  request->data.assign(data_length, 0);
  return request;
}

SimPort::SimPort(VirtualClock& clock, PciDevice& device, Violations& violations,
                 PortOptions options)
    : clock_(clock),
      device_(device),
      violations_(violations),
      options_(options),
      state_(std::make_unique<State>(*this)) {}

SimPort::~SimPort() = default;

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
void* SimPort::MappedBase() const {
  return state_->mappings.empty() ? nullptr : reinterpret_cast<void*>(state_->mappings[0].base);
}

void SimPort::Submit(const RequestPtr& request) { state_->Enqueue(request); }

void SimPort::StartNow(const RequestPtr& request) { state_->Start(state_->NewSlot(request)); }

bool SimPort::Run(Time limit) {
  const Time until = clock_.Now() + limit;
  while (!state_->Idle()) {
    if (!state_->Step(until)) return state_->Idle();
  }
  return true;
}

RequestPtr SimPort::Execute(const RequestPtr& request, Time limit) {
  Submit(request);
  Run(limit);
  return request;
}

void SimPort::RunFor(Time dt) {
  const Time until = clock_.Now() + dt;
  while (state_->Step(until)) {
  }
}

BOOLEAN SimPort::ResetBus(ULONG path_id) {
  if (state_->registration.HwResetBus == nullptr) Fatal("the driver registered no HwResetBus");
  return state_->Call([&] { return state_->registration.HwResetBus(state_->extension, path_id); });
}

SCSI_ADAPTER_CONTROL_STATUS SimPort::AdapterControl(SCSI_ADAPTER_CONTROL_TYPE type,
                                                    PVOID parameters) {
  if (state_->registration.HwAdapterControl == nullptr)
    Fatal("the driver registered no HwAdapterControl");
  return state_->Call([&] {
    return state_->registration.HwAdapterControl(state_->extension, type, parameters);
  });
}

BOOLEAN SimPort::Interrupt() {
  if (state_->registration.HwInterrupt == nullptr) Fatal("the driver registered no HwInterrupt");
  ++state_->interrupt_calls;
  return state_->Call([&] { return state_->registration.HwInterrupt(state_->extension); });
}

std::vector<RequestPtr> SimPort::Outstanding() const { return state_->Outstanding(); }
void SimPort::CheckAllCompleted() { state_->CheckAllCompleted(); }

std::uint64_t SimPort::StallCalls() const { return state_->stall_calls; }
Time SimPort::StalledTime() const { return state_->stalled; }
std::uint64_t SimPort::InterruptCalls() const { return state_->interrupt_calls; }
std::uint64_t SimPort::NextRequestCount() const { return state_->next_requests; }
const std::vector<RangeCall>& SimPort::ValidateRangeCalls() const {
  return state_->validate_calls;
}
const std::vector<RangeCall>& SimPort::DeviceBaseCalls() const {
  return state_->device_base_calls;
}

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
