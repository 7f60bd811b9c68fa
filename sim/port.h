// The simulated SCSI port driver: it implements every port service the
// driver calls (platform/scsiport.h), loads the driver through its entry
// point, offers it one PCI function, queues requests, calls the driver's
// callbacks one at a time, advances virtual time between them and calls the
// interrupt routine while the line is asserted. It watches the driver for
// protocol violations and reports them to a sim::Violations list.
#ifndef SIM_PORT_H
#define SIM_PORT_H

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/scsiport.h"
#include "sim/clock.h"
#include "sim/costs.h"
#include "sim/device.h"
#include "sim/violations.h"

namespace sim {

// The PCI function and access range the port offers the driver.
struct PortOptions {
  ULONG bus = 0;
  ULONG slot = 4;
  std::uint64_t window_start = 0xFEBF0000;  // physical address of the register window
  ULONG window_length = 0x200;              // length of the access range offered
  ULONG number_of_access_ranges = 1;
  bool validate_range_fails = false;  // ScsiPortValidateRange answers FALSE
  bool map_fails = false;             // ScsiPortGetDeviceBase answers NULL
  // Like the real port driver with automatic request sense off: after a
  // CHECK CONDITION on a request with a SenseInfoBuffer, issue REQUEST SENSE
  // and copy the data back.
  bool request_sense_after_check_condition = true;
  // Deadline of a request whose TimeOutValue is 0, in seconds.
  ULONG default_timeout_seconds = 10;
  // Consecutive declined interrupts with the line still asserted that make a storm.
  unsigned storm_threshold = 64;
  // The port's own costs: the interrupt latency passes between the line's
  // assertion (or the last HwInterrupt's return with the line still
  // asserted) and every HwInterrupt; the request overhead between a
  // request's start and its HwStartIo. Register accesses cost what the
  // device charges for them.
  CostModel costs = CostModel::Free();
};

// One request as the test sees it. The port owns the SCSI_REQUEST_BLOCK and
// hands the driver a guarded copy of `data`.
struct Request {
  // As last seen by the driver (status fields after completion); once
  // handed back, DataBuffer points at `data` and the port's own buffers
  // (sense, SRB extension) are NULL.
  SCSI_REQUEST_BLOCK srb{};
  std::vector<std::uint8_t> data;   // the caller's buffer: in before, out after completion
  bool null_buffer = false;         // DataBuffer is NULL (DataTransferLength still as set)
  std::vector<std::uint8_t> sense;  // sense data of the port's automatic REQUEST SENSE
  bool sense_fetched = false;
  int completions = 0;              // RequestComplete notifications seen
  bool completed_by_reset = false;  // completed through ScsiPortCompleteRequest
  // A disk request above MaximumTransferLength: never handed to the driver.
  bool refused_by_port = false;
  bool timed_out = false;           // the port's deadline ran out
  BOOLEAN start_io_result = FALSE;  // what HwStartIo returned when it was handed this request
  Time started_at = 0;
  Time completed_at = 0;
  std::uint64_t id = 0;

  bool Completed() const { return completions > 0; }
  UCHAR SrbStatus() const { return srb.SrbStatus & 0x3F; }
  UCHAR ScsiStatus() const { return srb.ScsiStatus; }
};
using RequestPtr = std::shared_ptr<Request>;

// Helpers that build requests.
RequestPtr MakeScsiRequest(std::initializer_list<std::uint8_t> cdb, std::uint32_t data_length,
                           UCHAR target = 0, UCHAR lun = 0);
RequestPtr MakeRequest(UCHAR function, std::uint32_t data_length);

using DriverEntryFn = ULONG(NTAPI*)(PVOID, PVOID);

// The driver's callbacks, as the port times them. All but HwFindAdapter run
// synchronized with the interrupt, at the controller's interrupt level.
enum class Callback {
  kFindAdapter,
  kInitialize,
  kStartIo,
  kInterrupt,
  kResetBus,
  kAdapterControl,
  kTimer,
};
inline constexpr std::size_t kCallbackKinds = 7;
const char* ToString(Callback callback);

// How long the machine stays in a low-power state, in virtual time.
inline constexpr Time kStandbyTime = 2 * kSecond;
inline constexpr Time kHibernateTime = 30 * kSecond;

// The entry point SimPort::Load calls when given none: the linked driver's
// DriverEntry (sim/linked_driver.cpp), or in the image bench the entry point
// of the loaded Windows image (sim/image/image_driver.cpp).
DriverEntryFn DefaultDriverEntry();

// One call of ScsiPortValidateRange or ScsiPortGetDeviceBase, with the
// arguments the driver passed.
struct RangeCall {
  INTERFACE_TYPE bus_type = Internal;
  ULONG bus = 0;
  std::uint64_t start = 0;
  ULONG length = 0;
  BOOLEAN in_io_space = FALSE;
};

class SimPort {
 public:
  SimPort(VirtualClock& clock, PciDevice& device, Violations& violations, PortOptions options = {});
  ~SimPort();
  SimPort(const SimPort&) = delete;
  SimPort& operator=(const SimPort&) = delete;

  // Calls the entry point (the driver's DriverEntry by default), which
  // registers through ScsiPortInitialize; the port then runs HwFindAdapter
  // and, when found, HwInitialize. Returns what the entry point returned
  // (0 for success).
  ULONG Load(DriverEntryFn entry = nullptr);

  // The registration record the driver passed to ScsiPortInitialize.
  const HW_INITIALIZATION_DATA& Registration() const;
  bool Registered() const;
  // The port configuration after HwFindAdapter, and its result.
  const PORT_CONFIGURATION_INFORMATION& Configuration() const;
  ULONG FindAdapterResult() const;
  BOOLEAN FindAdapterAgain() const;
  bool Initialized() const;  // HwInitialize ran and returned TRUE

  // The adapter's device extension (DeviceExtensionSize bytes, zero-filled at allocation).
  void* Extension();
  ULONG ExtensionSize() const;
  // The mapped window base handed to the driver (reserved, never dereferenced).
  void* MappedBase() const;

  // Queues a request; it starts when the driver has asked for the next one.
  void Submit(const RequestPtr& request);
  // Calls HwStartIo for the request now, whatever is in progress (to show
  // how the driver answers a request that arrives while another runs).
  void StartNow(const RequestPtr& request);
  // Runs until every queued request has completed and the line is quiet, or
  // until `limit` of virtual time has passed. Returns true when idle.
  bool Run(Time limit = 60 * kSecond);
  // Submit, then Run; returns the request for chaining.
  RequestPtr Execute(const RequestPtr& request, Time limit = 60 * kSecond);
  // Advances virtual time by dt, servicing interrupts and events on the way.
  void RunFor(Time dt);

  // Port-driver actions the tests trigger directly.
  BOOLEAN ResetBus(ULONG path_id = 0);  // calls HwResetBus
  SCSI_ADAPTER_CONTROL_STATUS AdapterControl(SCSI_ADAPTER_CONTROL_TYPE type, PVOID parameters);
  BOOLEAN Interrupt();  // calls HwInterrupt once

  // Power and PnP sequences, as the port driver runs them: the requests
  // queued are finished first, and the adapter-control calls made are only
  // those the driver reported in its supported-types list. `while_off` runs
  // while the machine is without power (a card changed in the meantime);
  // the machine stays off for kStandbyTime or kHibernateTime.
  //   standby, hibernate: ScsiStopAdapter, the device's power down, power
  //     up, ScsiSetRunningConfig, ScsiRestartAdapter;
  //   PnP stop: ScsiStopAdapter (the device keeps its power); PnP start:
  //     ScsiSetRunningConfig, ScsiRestartAdapter.
  // A driver that does not report the restart is found and initialized
  // anew instead (HwFindAdapter, HwInitialize). While the adapter is
  // stopped no request is started and an interrupt line raised by the
  // device is a violation.
  void Standby(const std::function<void()>& while_off = {});
  void Hibernate(const std::function<void()>& while_off = {});
  // The two halves of standby, for a caller that does its own things in
  // between: the flush, the stop and the power down; the power up and the
  // restart.
  void Suspend();
  void Resume();
  void PnpStop();
  void PnpStart();
  bool AdapterStopped() const;

  // The longest virtual time one call of a callback took since the load
  // (or the last ResetCallTimes), and how many calls were made.
  Time LongestCall(Callback callback) const;
  std::uint64_t CallCount(Callback callback) const;
  void ResetCallTimes();

  // Every request submitted and not yet completed.
  std::vector<RequestPtr> Outstanding() const;
  // Reports kNeverCompleted for every request still outstanding.
  void CheckAllCompleted();

  // What the port saw.
  std::uint64_t StallCalls() const;
  Time StalledTime() const;
  std::uint64_t InterruptCalls() const;
  std::uint64_t NextRequestCount() const;
  const std::vector<RangeCall>& ValidateRangeCalls() const;
  const std::vector<RangeCall>& DeviceBaseCalls() const;

  VirtualClock& Clock() { return clock_; }
  PciDevice& Device() { return device_; }
  Violations& Log() { return violations_; }
  const PortOptions& Options() const { return options_; }

  // The port between requests, saved to return to later (sim/snapshot.h):
  // the adapter context's bytes, the registration and what the port has
  // counted. Restore drops every request still queued or outstanding; the
  // adapter context stays where it is, so the driver finds its own again.
  struct Saved;
  std::shared_ptr<const Saved> Save() const;
  void Restore(const Saved& saved);

  struct State;  // implementation detail, public for the port services
  State& ServiceState() { return *state_; }

 private:
  VirtualClock& clock_;
  PciDevice& device_;
  Violations& violations_;
  PortOptions options_;
  std::unique_ptr<State> state_;
};

// Binds the port services to `port` for the life of the binding, so a test
// can call a driver routine directly. The port binds itself around every
// callback it makes; bindings nest.
class PortBinding {
 public:
  explicit PortBinding(SimPort& port);
  ~PortBinding();
  PortBinding(const PortBinding&) = delete;
  PortBinding& operator=(const PortBinding&) = delete;

 private:
  SimPort* previous_;
  SimPort::State* previous_state_;
};

}  // namespace sim

#endif  // SIM_PORT_H
