// The simulated port driver's inner state, shared by its source files:
// the request slots, the mappings handed out, and SimPort::State with the
// services it implements. Only the port's own files include this.
#ifndef SIM_PORT_STATE_H
#define SIM_PORT_STATE_H

#include <algorithm>
#include <array>
#include <cstdarg>
#include <cstdint>
#include <deque>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <typeinfo>
#include <unordered_map>
#include <utility>
#include <vector>

#include "sim/controller.h"
#include "sim/port.h"
#include "sim/port_buffers.h"

namespace sim {
namespace port_detail {

constexpr Time kNever = std::numeric_limits<Time>::max();

constexpr std::uint64_t kReportsPerKind = 1000;

// No clear area for a word: no address lies in it.
constexpr std::uintptr_t kNoClearWord = std::numeric_limits<std::uintptr_t>::max();

// The port bound to this thread: set around every callback into the driver
// and by PortBinding; the C services find their port through it.
extern constinit thread_local SimPort* t_current_port;
// Its state, kept beside it for the services that run once per word.
extern constinit thread_local SimPort::State* t_current_state;

// Ends the run: the bench itself was misused.
[[noreturn]] void Fatal(const char* what);

inline std::uint32_t AllOnes(unsigned width) {
  return width >= 4 ? 0xFFFFFFFFu : ((1u << (8 * width)) - 1u);
}

// One mapping handed out by ScsiPortGetDeviceBase.
struct Mapping {
  std::uintptr_t base = 0;
  std::size_t reserved = 0;         // bytes reserved (whole pages)
  std::size_t length = 0;           // bytes the driver asked for
  std::uint32_t window_offset = 0;  // offset of the mapping in the device's window
};

// One request from submission to the end of its completion. Once handed
// back, the port keeps only a weak reference, so the caller's data is not
// held past the caller's interest.
struct Slot {
  RequestPtr request;               // while queued or outstanding
  std::weak_ptr<Request> finished;  // after it was handed back
  std::uint64_t id = 0;
  SCSI_REQUEST_BLOCK srb{};
  std::unique_ptr<GuardedBuffer> data;
  std::unique_ptr<GuardedBuffer> sense;
  std::vector<std::uint8_t> srb_extension;
  RequestPtr sense_for;  // this is the port's REQUEST SENSE for that request
  Time deadline = kNever;
  bool started = false;
  bool completed = false;  // RequestComplete or ScsiPortCompleteRequest seen
  bool forced = false;     // the port gave up on it after its deadline
  bool done = false;       // handed back to the caller
  bool overrun_reported = false;
  bool never_reported = false;
};

inline std::string RequestName(const Slot& slot) { return "request " + std::to_string(slot.id); }

// The request of a slot, outstanding or already handed back (then possibly gone).
inline RequestPtr Owner(const Slot& slot) {
  return slot.request != nullptr ? slot.request : slot.finished.lock();
}

}  // namespace port_detail

// The port's files name these parts without their namespace.
using namespace port_detail;

struct SimPort::State {
  explicit State(SimPort& owner) : port(owner) {}
  ~State();
  State(const State&) = delete;
  State& operator=(const State&) = delete;

  SimPort& port;

  // Registration and discovery.
  std::array<std::uint8_t, 64> driver_object{};
  std::array<std::uint8_t, 64> registry_path{};
  bool registered = false;
  HW_INITIALIZATION_DATA registration{};
  PORT_CONFIGURATION_INFORMATION config{};
  std::vector<ACCESS_RANGE> ranges;
  ULONG find_result = SP_RETURN_NOT_FOUND;
  BOOLEAN again = FALSE;
  bool initialized = false;
  void* extension = nullptr;
  ULONG extension_size = 0;
  std::vector<Mapping> mappings;

  // Requests.
  std::unordered_map<const SCSI_REQUEST_BLOCK*, std::unique_ptr<Slot>> slots;  // by block
  std::deque<Slot*> finished;    // handed back, oldest first, for reuse
  std::deque<Slot*> queue;       // submitted, not yet started
  std::vector<Slot*> active;     // started, not yet completed
  std::vector<Slot*> to_finish;  // completed inside the running callback
  // The data-port services move one word per call, tens of thousands of
  // times per request; two answers are kept for them. The last address a
  // 32-bit access translated, with its device offset (mappings are only
  // ever added, so a translation stays right). And the data area of the
  // outstanding buffer the last transfer lay in: a transfer inside it
  // cannot touch a guard of any live buffer, since every buffer is an
  // allocation of its own. It is forgotten whenever a buffer is made or
  // released.
  const void* word_address = nullptr;
  std::uint32_t word_offset = 0;
  std::uintptr_t clear_begin = 0;
  std::uintptr_t clear_end = 0;
  // The same for a word: a word at `a` lies in it when a - word_clear_begin
  // <= word_clear_last (no address does after it is forgotten).
  std::uintptr_t word_clear_begin = kNoClearWord;
  std::uintptr_t word_clear_last = 0;
  // The controller model, when the device is one and word_address is its
  // data port: a word then goes straight to its data-port entry points.
  // direct_address is word_address then, NULL otherwise.
  Controller* word_port = nullptr;
  const void* direct_address = nullptr;
  Slot* last_started = nullptr;  // most recent start through the queue
  bool ready = true;             // the driver asked for the next request
  bool in_callback = false;
  std::uint64_t next_id = 1;

  // What the port saw.
  std::uint64_t stall_calls = 0;
  Time stalled = 0;
  std::uint64_t interrupt_calls = 0;
  std::uint64_t next_requests = 0;
  std::vector<RangeCall> validate_calls;
  std::vector<RangeCall> device_base_calls;

  // Interrupt storm watch. It goes by the time that moved other than by
  // the costs charged (register accesses, interrupt latency): a driver
  // that keeps reading registers with the line asserted and nothing else
  // happening is still in a storm.
  Time Uncharged() { return Clock().Now() - Clock().Charged(); }
  std::uint64_t declined_in_row = 0;
  std::uint64_t claimed_in_row = 0;
  Time streak_at = kNever;
  bool storm_reported = false;
  bool storm_quiet = false;  // not calling HwInterrupt until time moves
  Time storm_quiet_at = 0;

  VirtualClock& Clock() { return port.Clock(); }
  PciDevice& Device() { return port.Device(); }
  const PortOptions& Options() { return port.Options(); }
  // A driver that repeats a mistake in a bounded poll could make a million
  // reports; after kReportsPerKind of one kind the rest are only counted.
  std::map<ViolationKind, std::uint64_t> reports;
  void Report(ViolationKind kind, std::string detail) {
    const std::uint64_t count = ++reports[kind];
    if (count < kReportsPerKind) {
      port.Log().Report(kind, Clock().Now(), std::move(detail));
    } else if (count == kReportsPerKind) {
      port.Log().Report(kind, Clock().Now(),
                        std::move(detail) + " (further reports of this kind are not listed)");
    }
  }

  // What the port timed of each callback.
  std::array<Time, kCallbackKinds> longest_call{};
  std::array<std::uint64_t, kCallbackKinds> call_count{};
  // Between ScsiStopAdapter (or a power down) and the restart.
  bool stopped = false;
  bool stopped_line_reported = false;
  // The control types the driver reported; asked for once, at the first
  // power or PnP sequence.
  bool control_types_known = false;
  std::array<bool, ScsiAdapterControlMax> control_supported{};

  // Callbacks into the driver, one at a time, with the port bound, timed.
  template <typename Fn>
  auto Call(Callback callback, Fn&& fn) {
    const Time start = Clock().Now();
    auto result = Call(std::forward<Fn>(fn));
    const auto index = static_cast<std::size_t>(callback);
    longest_call[index] = std::max(longest_call[index], Clock().Now() - start);
    ++call_count[index];
    return result;
  }
  template <typename Fn>
  auto Call(Fn&& fn) {
    if (in_callback) Fatal("a driver callback was entered while another one was running");
    SimPort* previous = t_current_port;
    SimPort::State* previous_state = t_current_state;
    t_current_port = &port;
    t_current_state = this;
    in_callback = true;
    auto result = fn();
    in_callback = false;
    t_current_port = previous;
    t_current_state = previous_state;
    AfterCallback();
    return result;
  }
  void AfterCallback();

  // Registration and discovery.
  ULONG Initialize(PVOID argument1, PVOID argument2, const HW_INITIALIZATION_DATA* data);
  bool RegistrationUsable(const HW_INITIALIZATION_DATA& data);
  bool IdentityMatches(const HW_INITIALIZATION_DATA& data);
  void AllocateExtension();
  void BuildConfiguration();
  bool IsOfferedRange(INTERFACE_TYPE bus_type, ULONG bus, SCSI_PHYSICAL_ADDRESS address,
                      ULONG length, BOOLEAN in_io_space);
  BOOLEAN ValidateRange(PVOID ext, INTERFACE_TYPE bus_type, ULONG bus,
                        SCSI_PHYSICAL_ADDRESS address, ULONG length, BOOLEAN in_io_space);
  PVOID GetDeviceBase(PVOID ext, INTERFACE_TYPE bus_type, ULONG bus, SCSI_PHYSICAL_ADDRESS address,
                      ULONG length, BOOLEAN in_io_space);
  bool CheckBusSlot(PVOID ext, ULONG type, ULONG bus, ULONG slot, const void* buffer, ULONG length,
                    const char* service);
  ULONG GetBusData(PVOID ext, ULONG type, ULONG bus, ULONG slot, PVOID buffer, ULONG length);
  ULONG SetBusData(PVOID ext, ULONG type, ULONG bus, ULONG slot, PVOID buffer, ULONG offset,
                   ULONG length);
  void CheckExtension(PVOID ext, const char* service);

  // Registers.
  [[gnu::noinline, gnu::cold]] void ReportOutsideWindow(std::size_t offset, unsigned width,
                                                        std::size_t length, const char* service);
  [[gnu::noinline, gnu::cold]] void ReportUnmapped(std::uintptr_t address, const char* service);
  std::optional<std::uint32_t> Translate(const void* address, unsigned width, const char* service);
  std::uint32_t ReadRegister(const void* address, unsigned width, const char* service);
  void WriteRegister(void* address, unsigned width, std::uint32_t value, const char* service);
  [[gnu::noinline, gnu::cold]] void ReportTransferOverrun(const Slot& slot, GuardedBuffer& guarded,
                                                          const void* buffer, std::size_t length,
                                                          const char* service);
  bool TransferTouchesGuard(const void* buffer, std::size_t length, const char* service);
  bool InClearArea(const void* buffer, std::size_t length) const {
    const auto a = reinterpret_cast<std::uintptr_t>(buffer);
    return a >= clear_begin && a <= clear_end && length <= clear_end - a;
  }
  bool TransferGuarded(const void* buffer, std::size_t length, const char* service) {
    if (InClearArea(buffer, length)) return false;
    return TransferTouchesGuard(buffer, length, service);
  }
  void ForgetClearArea() {
    clear_begin = clear_end = 0;
    word_clear_begin = kNoClearWord;
    word_clear_last = 0;
  }
  void SetClearArea(std::uintptr_t begin, std::size_t length) {
    clear_begin = begin;
    clear_end = begin + length;
    if (length < sizeof(ULONG)) return;
    word_clear_begin = begin;
    word_clear_last = length - sizeof(ULONG);
  }
  bool InClearWord(const void* buffer) const {
    return reinterpret_cast<std::uintptr_t>(buffer) - word_clear_begin <= word_clear_last;
  }
  std::optional<std::uint32_t> TranslateWord(const void* address, const char* service) {
    if (address == word_address && address != nullptr) return word_offset;
    const auto offset = Translate(address, sizeof(ULONG), service);
    if (offset) {
      word_address = address;
      word_offset = *offset;
      PciDevice& device = Device();
      word_port = *offset == hc::kDataPort && typeid(device) == typeid(Controller)
                      ? static_cast<Controller*>(&device)
                      : nullptr;
      direct_address = word_port != nullptr ? address : nullptr;
    }
    return offset;
  }
  // One word through the data port, as ReadRegisterBuffer and
  // WriteRegisterBuffer would move it when there is nothing for them to
  // report: the address is the controller's data port, translated before,
  // and the word lies inside an outstanding buffer's data.
  bool DirectWord(const void* port_register, const void* buffer, ULONG count) const {
    return count == 1 && port_register == direct_address && direct_address != nullptr &&
           InClearWord(buffer);
  }
  void OpenGuards();
  void CloseGuards();
  void ReadRegisterBuffer(PULONG port_register, PULONG buffer, ULONG count);
  void WriteRegisterBuffer(PULONG port_register, PULONG buffer, ULONG count);
  void Stall(ULONG microseconds);

  // Requests.
  Slot& NewSlot(const RequestPtr& request);
  Slot& FreshSlot();
  void Enqueue(const RequestPtr& request);
  void PrepareBlock(Slot& slot);
  void Start(Slot& slot);
  bool ExceedsTransferLimit(const SCSI_REQUEST_BLOCK& srb) const;
  void RefuseOversized(Slot& slot);
  bool StartQueued();
  void Notify(SCSI_NOTIFICATION_TYPE type, PVOID ext, va_list args);
  void RequestCompleted(PSCSI_REQUEST_BLOCK srb);
  void AskedForNext();
  void CompleteMatching(UCHAR path, UCHAR target, UCHAR lun, UCHAR status);
  void Retire(Slot& slot);
  void Finish(Slot& slot);
  void CheckGuards(Slot& slot);
  void CheckGuard(Slot& slot, GuardedBuffer* buffer, const char* what);
  bool WantsRequestSense(const Slot& slot);
  void IssueRequestSense(Slot& failed);
  void TakeSense(Slot& sense);
  void Force(Slot& slot, UCHAR status);

  // Power and PnP.
  void KnowControlTypes();
  bool Supports(SCSI_ADAPTER_CONTROL_TYPE type) const {
    return control_supported[static_cast<std::size_t>(type)];
  }
  void Control(SCSI_ADAPTER_CONTROL_TYPE type);
  void Flush();
  void StopAdapter();
  void RestartAdapter();
  void LowPower(Time off, const std::function<void()>& while_off);
  bool WatchStoppedLine();

  // The run loop.
  bool Idle();
  bool Step(Time until);
  bool ServiceLine();
  void CallInterrupt();
  void ResetStormWatch();
  Slot* EarliestDeadline();
  void TimeOut(Slot& slot);
  std::vector<RequestPtr> Outstanding();
  void CheckAllCompleted();
};

}  // namespace sim

#endif  // SIM_PORT_STATE_H
