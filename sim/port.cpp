// The simulated SCSI port driver. The C port services at the end of this
// file are thin shims into SimPort::State; the state finds its port through
// a per-thread "current port" that PortBinding and every callback set.
#include "sim/port.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <map>
#include <optional>
#include <typeinfo>
#include <unordered_map>
#include <utility>

#include "sim/controller.h"

#if defined(__SANITIZE_ADDRESS__)
#define SIM_PORT_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define SIM_PORT_ASAN 1
#endif
#endif

#if defined(SIM_PORT_ASAN)
#include <sanitizer/asan_interface.h>
#define SIM_POISON(address, size) ASAN_POISON_MEMORY_REGION(address, size)
#define SIM_UNPOISON(address, size) ASAN_UNPOISON_MEMORY_REGION(address, size)
#else
#define SIM_POISON(address, size) ((void)(address), (void)(size))
#define SIM_UNPOISON(address, size) ((void)(address), (void)(size))
#endif

namespace sim {
namespace {

// Status values of ScsiPortInitialize.
constexpr ULONG kStatusSuccess = 0x00000000;
constexpr ULONG kStatusNoSuchDevice = 0xC000000E;

// Fields the port leaves "not set" for the miniport to fill in.
constexpr ULONG kUninitializedValue = 0xFFFFFFFF;

// SrbStatus without the queue-frozen and autosense-valid flags.
constexpr UCHAR kSrbStatusMask = 0x3F;

// Wildcard of ScsiPortCompleteRequest's path, target and LUN.
constexpr UCHAR kAllUnits = 0xFF;

// The port's own REQUEST SENSE.
constexpr UCHAR kRequestSenseOpcode = 0x03;
constexpr UCHAR kRequestSenseCdbLength = 6;
constexpr unsigned kRequestSenseLengthByte = 4;

// PCI configuration space: vendor ID at 0, device ID at 2, little-endian.
constexpr std::uint32_t kPciIdBytes = 4;
constexpr USHORT kPciIdDigits = 4;

// Guard bytes on each side of every buffer handed to the driver.
constexpr std::size_t kGuardLength = 64;

// Claimed interrupts in a row, line still asserted and no time passing,
// that show a driver which never clears its interrupt.
constexpr std::uint64_t kClaimedStormLimit = 100000;

constexpr Time kNever = std::numeric_limits<Time>::max();

constexpr std::uint64_t kReportsPerKind = 1000;

// No clear area for a word: no address lies in it.
constexpr std::uintptr_t kNoClearWord = std::numeric_limits<std::uintptr_t>::max();

thread_local SimPort* t_current_port = nullptr;
// Its state, kept beside it for the services that run once per word.
thread_local SimPort::State* t_current_state = nullptr;

[[noreturn]] void Fatal(const char* what) {
  std::fprintf(stderr, "simulated port driver: %s\n", what);
  std::fflush(stderr);
  std::abort();
}

constexpr std::uint8_t GuardByte(std::size_t index) {
  return static_cast<std::uint8_t>(0xA5u ^ ((index * 0x3Bu) & 0xFFu));
}

// The guard bytes of both sides, in order, for a quick comparison.
constexpr std::array<std::uint8_t, 2 * kGuardLength> kGuardPattern = [] {
  std::array<std::uint8_t, 2 * kGuardLength> pattern{};
  for (std::size_t i = 0; i < pattern.size(); ++i) pattern[i] = GuardByte(i);
  return pattern;
}();

std::uint32_t AllOnes(unsigned width) {
  return width >= 4 ? 0xFFFFFFFFu : ((1u << (8 * width)) - 1u);
}

std::size_t PageSize() { return static_cast<std::size_t>(sysconf(_SC_PAGESIZE)); }

std::size_t RoundUpToPages(std::size_t length) {
  const std::size_t page = PageSize();
  if (length == 0) return page;
  return (length + page - 1) / page * page;
}

bool Overlaps(std::uintptr_t a, std::size_t a_length, std::uintptr_t b, std::size_t b_length) {
  return a < b + b_length && b < a + a_length;
}

std::optional<unsigned> HexValue(char c) {
  if (c >= '0' && c <= '9') return static_cast<unsigned>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<unsigned>(c - 'a' + 10);
  if (c >= 'A' && c <= 'F') return static_cast<unsigned>(c - 'A' + 10);
  return std::nullopt;
}

// A registration ID: exactly four hex digits, either case.
std::optional<std::uint16_t> ParsePciId(const void* text, USHORT length) {
  if (text == nullptr || length != kPciIdDigits) return std::nullopt;
  const char* digits = static_cast<const char*>(text);
  unsigned value = 0;
  for (USHORT i = 0; i < length; ++i) {
    const auto digit = HexValue(digits[i]);
    if (!digit) return std::nullopt;
    value = value * 16 + *digit;
  }
  return static_cast<std::uint16_t>(value);
}

// The bytes handed to the driver, with guard bytes of a fixed pattern on
// both sides. Under AddressSanitizer the guards are also poisoned, so a
// direct access is caught where it happens.
class GuardedBuffer {
 public:
  // Every byte is set here: the guards, and the data from `initial` (or
  // zeros without it).
  GuardedBuffer(const std::uint8_t* initial, std::size_t length)
      : length_(length), storage_(new std::uint8_t[length + 2 * kGuardLength]) {
    std::memcpy(storage_.get(), kGuardPattern.data(), kGuardLength);
    std::memcpy(storage_.get() + kGuardLength + length_, kGuardPattern.data() + kGuardLength,
                kGuardLength);
    if (initial != nullptr && length_ > 0) {
      std::memcpy(Data(), initial, length_);
    } else if (length_ > 0) {
      std::memset(Data(), 0, length_);
    }
    Poison();
  }
  ~GuardedBuffer() { Unpoison(); }
  GuardedBuffer(const GuardedBuffer&) = delete;
  GuardedBuffer& operator=(const GuardedBuffer&) = delete;

  std::uint8_t* Data() { return storage_.get() + kGuardLength; }
  std::size_t Length() const { return length_; }

  // Offset from the data start of the first guard byte that lost its
  // pattern (negative before the data), if any.
  std::optional<std::ptrdiff_t> FirstDamagedGuard() {
    Unpoison();
    if (std::memcmp(storage_.get(), kGuardPattern.data(), kGuardLength) == 0 &&
        std::memcmp(storage_.get() + kGuardLength + length_, kGuardPattern.data() + kGuardLength,
                    kGuardLength) == 0) {
      Poison();
      return std::nullopt;
    }
    std::optional<std::ptrdiff_t> damaged;
    for (std::size_t i = 0; i < kGuardLength && !damaged; ++i) {
      if (storage_[i] != GuardByte(i))
        damaged = static_cast<std::ptrdiff_t>(i) - static_cast<std::ptrdiff_t>(kGuardLength);
    }
    for (std::size_t i = 0; i < kGuardLength && !damaged; ++i) {
      if (storage_[kGuardLength + length_ + i] != GuardByte(kGuardLength + i))
        damaged = static_cast<std::ptrdiff_t>(length_ + i);
    }
    Poison();
    return damaged;
  }

  std::uintptr_t DataBegin() const {
    return reinterpret_cast<std::uintptr_t>(storage_.get()) + kGuardLength;
  }
  // True when [address, address + length) lies wholly in the data bytes.
  bool Holds(const void* address, std::size_t length) const {
    const auto a = reinterpret_cast<std::uintptr_t>(address);
    const std::uintptr_t begin = DataBegin();
    return a >= begin && a <= begin + length_ && length <= begin + length_ - a;
  }

  bool TouchesGuard(const void* address, std::size_t length) const {
    const auto a = reinterpret_cast<std::uintptr_t>(address);
    const auto front = reinterpret_cast<std::uintptr_t>(storage_.get());
    const auto back = front + kGuardLength + length_;
    return Overlaps(a, length, front, kGuardLength) || Overlaps(a, length, back, kGuardLength);
  }

  void Poison() {
    SIM_POISON(storage_.get(), kGuardLength);
    SIM_POISON(storage_.get() + kGuardLength + length_, kGuardLength);
  }
  void Unpoison() {
    SIM_UNPOISON(storage_.get(), kGuardLength);
    SIM_UNPOISON(storage_.get() + kGuardLength + length_, kGuardLength);
  }

 private:
  std::size_t length_;
  std::unique_ptr<std::uint8_t[]> storage_;
};

// One mapping handed out by ScsiPortGetDeviceBase.
struct Mapping {
  std::uintptr_t base = 0;
  std::size_t reserved = 0;        // bytes reserved (whole pages)
  std::size_t length = 0;          // bytes the driver asked for
  std::uint32_t window_offset = 0; // offset of the mapping in the device's window
};

// One request from submission to the end of its completion. Once handed
// back, the port keeps only a weak reference, so the caller's data is not
// held past the caller's interest.
struct Slot {
  RequestPtr request;              // while queued or outstanding
  std::weak_ptr<Request> finished; // after it was handed back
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

std::string RequestName(const Slot& slot) { return "request " + std::to_string(slot.id); }

// The request of a slot, outstanding or already handed back (then possibly gone).
RequestPtr Owner(const Slot& slot) {
  return slot.request != nullptr ? slot.request : slot.finished.lock();
}

// Finished blocks are reused only after this many later ones finished, so
// that a stale block the driver completes again is still recognised.
constexpr std::size_t kFinishedBlocksKept = 4096;

}  // namespace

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
  std::deque<Slot*> finished;     // handed back, oldest first, for reuse
  std::deque<Slot*> queue;        // submitted, not yet started
  std::vector<Slot*> active;      // started, not yet completed
  std::vector<Slot*> to_finish;   // completed inside the running callback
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
  Slot* last_started = nullptr;   // most recent start through the queue
  bool ready = true;              // the driver asked for the next request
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

  // Callbacks into the driver, one at a time, with the port bound.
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
  PVOID GetDeviceBase(PVOID ext, INTERFACE_TYPE bus_type, ULONG bus,
                      SCSI_PHYSICAL_ADDRESS address, ULONG length, BOOLEAN in_io_space);
  bool CheckBusSlot(PVOID ext, ULONG type, ULONG bus, ULONG slot, const void* buffer,
                    ULONG length, const char* service);
  ULONG GetBusData(PVOID ext, ULONG type, ULONG bus, ULONG slot, PVOID buffer, ULONG length);
  ULONG SetBusData(PVOID ext, ULONG type, ULONG bus, ULONG slot, PVOID buffer, ULONG offset,
                   ULONG length);
  void CheckExtension(PVOID ext, const char* service);

  // Registers.
  [[gnu::noinline, gnu::cold]] void ReportOutsideWindow(std::size_t offset, unsigned width,
                                                        std::size_t length, const char* service);
  [[gnu::noinline, gnu::cold]] void ReportUnmapped(std::uintptr_t address, const char* service);
  std::optional<std::uint32_t> Translate(const void* address, unsigned width,
                                         const char* service);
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
      word_port = *offset == hc::kDataPort && typeid(Device()) == typeid(Controller)
                      ? static_cast<Controller*>(&Device())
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

SimPort::State::~State() {
  for (const Mapping& m : mappings) munmap(reinterpret_cast<void*>(m.base), m.reserved);
  std::free(extension);
}

// ---------------------------------------------------------------------------
// Registration and discovery.

ULONG SimPort::State::Initialize(PVOID argument1, PVOID argument2,
                                 const HW_INITIALIZATION_DATA* data) {
  if (data == nullptr) {
    Report(ViolationKind::kBadServiceCall, "ScsiPortInitialize without a registration record");
    return kStatusNoSuchDevice;
  }
  if (argument1 != driver_object.data() || argument2 != registry_path.data())
    Report(ViolationKind::kBadServiceCall,
           "ScsiPortInitialize not passed the driver object and registry path of the entry call");
  if (data->HwInitializationDataSize != sizeof(HW_INITIALIZATION_DATA)) {
    Report(ViolationKind::kBadServiceCall,
           "HwInitializationDataSize " + std::to_string(data->HwInitializationDataSize) +
               ", expected " + std::to_string(sizeof(HW_INITIALIZATION_DATA)));
    return kStatusNoSuchDevice;
  }
  if (registered) {
    Report(ViolationKind::kUnmodelled, "a second ScsiPortInitialize (one adapter is offered)");
    return kStatusNoSuchDevice;
  }
  registration = *data;
  registered = true;
  if (!RegistrationUsable(registration)) return kStatusNoSuchDevice;
  if (registration.AdapterInterfaceType != PCIBus || !IdentityMatches(registration))
    return kStatusNoSuchDevice;

  AllocateExtension();
  BuildConfiguration();
  again = TRUE;
  find_result = Call([&] {
    return registration.HwFindAdapter(extension, nullptr, nullptr, nullptr, &config, &again);
  });
  if (find_result != SP_RETURN_FOUND) return kStatusNoSuchDevice;
  initialized = Call([&] { return registration.HwInitialize(extension); }) != FALSE;
  return initialized ? kStatusSuccess : kStatusNoSuchDevice;
}

bool SimPort::State::RegistrationUsable(const HW_INITIALIZATION_DATA& data) {
  if (data.HwFindAdapter != nullptr && data.HwInitialize != nullptr && data.HwStartIo != nullptr)
    return true;
  Report(ViolationKind::kBadServiceCall,
         "registration without HwFindAdapter, HwInitialize or HwStartIo");
  return false;
}

bool SimPort::State::IdentityMatches(const HW_INITIALIZATION_DATA& data) {
  const auto vendor = ParsePciId(data.VendorId, data.VendorIdLength);
  const auto device = ParsePciId(data.DeviceId, data.DeviceIdLength);
  if (!vendor || !device) return false;
  std::array<std::uint8_t, kPciIdBytes> ids{};
  if (Device().ReadConfig(0, ids.data(), kPciIdBytes) != kPciIdBytes) return false;
  const auto config_vendor = static_cast<std::uint16_t>(ids[0] | (ids[1] << 8));
  const auto config_device = static_cast<std::uint16_t>(ids[2] | (ids[3] << 8));
  return *vendor == config_vendor && *device == config_device;
}

void SimPort::State::AllocateExtension() {
  extension_size = registration.DeviceExtensionSize;
  // Exactly the announced size, so that AddressSanitizer sees an overrun.
  extension = std::calloc(1, std::max<std::size_t>(extension_size, 1));
  if (extension == nullptr) Fatal("cannot allocate the device extension");
}

void SimPort::State::BuildConfiguration() {
  const PortOptions& options = Options();
  config = PORT_CONFIGURATION_INFORMATION{};
  config.Length = sizeof(PORT_CONFIGURATION_INFORMATION);
  config.SystemIoBusNumber = options.bus;
  config.SlotNumber = options.slot;
  config.AdapterInterfaceType = PCIBus;
  config.InterruptMode = LevelSensitive;
  config.MaximumTransferLength = kUninitializedValue;
  config.NumberOfPhysicalBreaks = kUninitializedValue;
  config.DmaChannel = kUninitializedValue;
  config.DmaPort = kUninitializedValue;
  config.NumberOfAccessRanges = options.number_of_access_ranges;
  // At least as many entries as the driver registered, so that reading the
  // first one is always safe.
  const std::size_t entries = std::max<std::size_t>(
      {options.number_of_access_ranges, registration.NumberOfAccessRanges, 1});
  ranges.assign(entries, ACCESS_RANGE{});
  if (options.number_of_access_ranges > 0) {
    ranges[0].RangeStart.QuadPart = static_cast<LONGLONG>(options.window_start);
    ranges[0].RangeLength = options.window_length;
    ranges[0].RangeInMemory = TRUE;
  }
  config.AccessRanges = reinterpret_cast<ACCESS_RANGE(*)[]>(ranges.data());
}

void SimPort::State::CheckExtension(PVOID ext, const char* service) {
  if (ext != extension)
    Report(ViolationKind::kBadServiceCall,
           std::string(service) + " called with an extension the port did not allocate");
}

bool SimPort::State::IsOfferedRange(INTERFACE_TYPE bus_type, ULONG bus,
                                    SCSI_PHYSICAL_ADDRESS address, ULONG length,
                                    BOOLEAN in_io_space) {
  const PortOptions& options = Options();
  if (options.number_of_access_ranges == 0) return false;
  if (bus_type != PCIBus || bus != options.bus || in_io_space != FALSE) return false;
  const auto start = static_cast<std::uint64_t>(address.QuadPart);
  const std::uint64_t end = options.window_start + options.window_length;
  return start >= options.window_start && start + length <= end;
}

BOOLEAN SimPort::State::ValidateRange(PVOID ext, INTERFACE_TYPE bus_type, ULONG bus,
                                      SCSI_PHYSICAL_ADDRESS address, ULONG length,
                                      BOOLEAN in_io_space) {
  CheckExtension(ext, "ScsiPortValidateRange");
  validate_calls.push_back(
      {bus_type, bus, static_cast<std::uint64_t>(address.QuadPart), length, in_io_space});
  if (Options().validate_range_fails) return FALSE;
  return IsOfferedRange(bus_type, bus, address, length, in_io_space) ? TRUE : FALSE;
}

PVOID SimPort::State::GetDeviceBase(PVOID ext, INTERFACE_TYPE bus_type, ULONG bus,
                                    SCSI_PHYSICAL_ADDRESS address, ULONG length,
                                    BOOLEAN in_io_space) {
  CheckExtension(ext, "ScsiPortGetDeviceBase");
  device_base_calls.push_back(
      {bus_type, bus, static_cast<std::uint64_t>(address.QuadPart), length, in_io_space});
  if (Options().map_fails) return nullptr;
  if (!IsOfferedRange(bus_type, bus, address, length, in_io_space)) {
    Report(ViolationKind::kBadServiceCall,
           "ScsiPortGetDeviceBase for a range outside the offered memory window");
    return nullptr;
  }
  Mapping mapping;
  mapping.reserved = RoundUpToPages(length);
  mapping.length = length;
  mapping.window_offset =
      static_cast<std::uint32_t>(static_cast<std::uint64_t>(address.QuadPart) -
                                 Options().window_start);
  // Reserved but inaccessible: the driver must go through the register services.
  void* base = mmap(nullptr, mapping.reserved, PROT_NONE,
                    MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (base == MAP_FAILED) Fatal("cannot reserve address space for the register window");
  mapping.base = reinterpret_cast<std::uintptr_t>(base);
  mappings.push_back(mapping);
  return base;
}

bool SimPort::State::CheckBusSlot(PVOID ext, ULONG type, ULONG bus, ULONG slot,
                                  const void* buffer, ULONG length, const char* service) {
  CheckExtension(ext, service);
  const PortOptions& options = Options();
  if (type != PCIConfiguration || bus != options.bus || slot != options.slot) {
    Report(ViolationKind::kBadServiceCall,
           std::string(service) + " for bus data type " + std::to_string(type) + ", bus " +
               std::to_string(bus) + ", slot " + std::to_string(slot) +
               " (the adapter is PCI bus " + std::to_string(options.bus) + ", slot " +
               std::to_string(options.slot) + ")");
    return false;
  }
  if (buffer == nullptr && length > 0) {
    Report(ViolationKind::kBadServiceCall, std::string(service) + " with a NULL buffer");
    return false;
  }
  return true;
}

ULONG SimPort::State::GetBusData(PVOID ext, ULONG type, ULONG bus, ULONG slot, PVOID buffer,
                                 ULONG length) {
  if (!CheckBusSlot(ext, type, bus, slot, buffer, length, "ScsiPortGetBusData")) return 0;
  return Device().ReadConfig(0, static_cast<std::uint8_t*>(buffer), length);
}

ULONG SimPort::State::SetBusData(PVOID ext, ULONG type, ULONG bus, ULONG slot, PVOID buffer,
                                 ULONG offset, ULONG length) {
  if (!CheckBusSlot(ext, type, bus, slot, buffer, length, "ScsiPortSetBusDataByOffset"))
    return 0;
  return Device().WriteConfig(offset, static_cast<const std::uint8_t*>(buffer), length);
}

// ---------------------------------------------------------------------------
// Registers.

// The device offset of an access, or nothing (reported) when the access
// does not lie wholly inside a mapped window.
std::optional<std::uint32_t> SimPort::State::Translate(const void* address, unsigned width,
                                                       const char* service) {
  const auto a = reinterpret_cast<std::uintptr_t>(address);
  for (const Mapping& m : mappings) {
    if (a < m.base || a >= m.base + m.reserved) continue;
    const std::size_t offset = a - m.base;
    if (offset + width <= m.length) return static_cast<std::uint32_t>(m.window_offset + offset);
    ReportOutsideWindow(offset, width, m.length, service);
    return std::nullopt;
  }
  ReportUnmapped(a, service);
  return std::nullopt;
}

void SimPort::State::ReportOutsideWindow(std::size_t offset, unsigned width, std::size_t length,
                                         const char* service) {
  Report(ViolationKind::kRegisterOutsideWindow,
         std::string(service) + " at offset " + std::to_string(offset) + ", width " +
             std::to_string(width) + ", window length " + std::to_string(length));
}

void SimPort::State::ReportUnmapped(std::uintptr_t address, const char* service) {
  char text[32];
  std::snprintf(text, sizeof text, "%#lx", static_cast<unsigned long>(address));
  Report(ViolationKind::kRegisterOutsideWindow,
         std::string(service) + " at " + text + ", which no mapped window holds");
}

std::uint32_t SimPort::State::ReadRegister(const void* address, unsigned width,
                                           const char* service) {
  const auto offset = Translate(address, width, service);
  if (!offset) return AllOnes(width);
  return Device().ReadRegister(*offset, width);
}

void SimPort::State::WriteRegister(void* address, unsigned width, std::uint32_t value,
                                   const char* service) {
  const auto offset = Translate(address, width, service);
  if (offset) Device().WriteRegister(*offset, width, value);
}

// The data-port transfers may use any memory of the driver's, but never a
// guard byte of an outstanding request's buffers.
bool SimPort::State::TransferTouchesGuard(const void* buffer, std::size_t length,
                                          const char* service) {
  bool touched = false;
  const GuardedBuffer* holder = nullptr;
  for (Slot* slot : active) {
    GuardedBuffer* const buffers[] = {slot->data.get(), slot->sense.get()};
    for (GuardedBuffer* guarded : buffers) {
      if (guarded == nullptr) continue;
      if (guarded->Holds(buffer, length)) holder = guarded;
      if (!guarded->TouchesGuard(buffer, length)) continue;
      touched = true;
      if (slot->overrun_reported) continue;
      slot->overrun_reported = true;
      ReportTransferOverrun(*slot, *guarded, buffer, length, service);
    }
  }
  if (!touched && holder != nullptr) SetClearArea(holder->DataBegin(), holder->Length());
  return touched;
}

void SimPort::State::ReportTransferOverrun(const Slot& slot, GuardedBuffer& guarded,
                                           const void* buffer, std::size_t length,
                                           const char* service) {
  const auto offset = static_cast<const std::uint8_t*>(buffer) - guarded.Data();
  Report(ViolationKind::kBufferOverrun,
         std::string(service) + " moves " + std::to_string(length) + " bytes at offset " +
             std::to_string(offset) + " of " + RequestName(slot) + "'s " +
             std::to_string(guarded.Length()) + "-byte buffer");
}

void SimPort::State::OpenGuards() {
  for (Slot* slot : active) {
    if (slot->data) slot->data->Unpoison();
    if (slot->sense) slot->sense->Unpoison();
  }
}

void SimPort::State::CloseGuards() {
  for (Slot* slot : active) {
    if (slot->data) slot->data->Poison();
    if (slot->sense) slot->sense->Poison();
  }
}

void SimPort::State::ReadRegisterBuffer(PULONG port_register, PULONG buffer, ULONG count) {
  constexpr const char* kService = "ScsiPortReadRegisterBufferUlong";
  const std::size_t length = std::size_t{count} * sizeof(ULONG);
  const bool guarded = TransferGuarded(buffer, length, kService);
  // The transfer still happens as asked; the guards are opened so that the
  // overrun is reported here instead of stopping the run.
  if (guarded) OpenGuards();
  for (ULONG i = 0; i < count; ++i) {
    const auto offset = TranslateWord(port_register, kService);
    ULONG value = AllOnes(4);
    if (offset && word_port != nullptr) {
      value = word_port->ReadDataPortWord();
    } else if (offset) {
      value = Device().ReadRegister(*offset, sizeof(ULONG));
    }
    std::memcpy(reinterpret_cast<std::uint8_t*>(buffer) + i * sizeof(ULONG), &value,
                sizeof value);
  }
  if (guarded) CloseGuards();
}

void SimPort::State::WriteRegisterBuffer(PULONG port_register, PULONG buffer, ULONG count) {
  constexpr const char* kService = "ScsiPortWriteRegisterBufferUlong";
  const std::size_t length = std::size_t{count} * sizeof(ULONG);
  const bool guarded = TransferGuarded(buffer, length, kService);
  if (guarded) OpenGuards();
  for (ULONG i = 0; i < count; ++i) {
    ULONG value;
    std::memcpy(&value, reinterpret_cast<const std::uint8_t*>(buffer) + i * sizeof(ULONG),
                sizeof value);
    const auto offset = TranslateWord(port_register, kService);
    if (offset && word_port != nullptr) {
      word_port->WriteDataPortWord(value);
    } else if (offset) {
      Device().WriteRegister(*offset, sizeof(ULONG), value);
    }
  }
  if (guarded) CloseGuards();
}

void SimPort::State::Stall(ULONG microseconds) {
  ++stall_calls;
  const Time delay = Time{microseconds} * kMicrosecond;
  stalled += delay;
  Clock().Advance(delay);
}

// ---------------------------------------------------------------------------
// Requests.

Slot& SimPort::State::NewSlot(const RequestPtr& request) {
  if (request == nullptr) Fatal("a NULL request was submitted");
  for (Slot* slot : queue)
    if (slot->request == request) Fatal("a request was submitted while still queued");
  for (Slot* slot : active)
    if (slot->request == request) Fatal("a request was submitted while still outstanding");
  Slot& slot = FreshSlot();
  slot.request = request;
  slot.id = next_id++;
  request->id = slot.id;
  return slot;
}

Slot& SimPort::State::FreshSlot() {
  if (finished.size() > kFinishedBlocksKept) {
    Slot* reused = finished.front();
    finished.pop_front();
    if (last_started == reused) last_started = nullptr;
    *reused = Slot{};
    return *reused;
  }
  auto slot = std::make_unique<Slot>();
  Slot* raw = slot.get();
  slots.emplace(&raw->srb, std::move(slot));
  return *raw;
}

void SimPort::State::Enqueue(const RequestPtr& request) { queue.push_back(&NewSlot(request)); }

// The block the driver sees: the caller's fields, with buffers, deadline and
// status as the port sets them.
void SimPort::State::PrepareBlock(Slot& slot) {
  Request& request = *slot.request;
  SCSI_REQUEST_BLOCK& srb = slot.srb;
  srb = request.srb;
  srb.Length = sizeof(SCSI_REQUEST_BLOCK);
  srb.SrbStatus = SRB_STATUS_PENDING;
  srb.ScsiStatus = SCSISTAT_GOOD;
  srb.NextSrb = nullptr;
  srb.OriginalRequest = nullptr;
  if (srb.TimeOutValue == 0) srb.TimeOutValue = Options().default_timeout_seconds;

  ForgetClearArea();
  srb.DataBuffer = nullptr;
  if (!request.null_buffer) {
    if (request.data.size() < srb.DataTransferLength) request.data.resize(srb.DataTransferLength);
    slot.data = std::make_unique<GuardedBuffer>(request.data.data(), srb.DataTransferLength);
    srb.DataBuffer = slot.data->Data();
  }
  srb.SenseInfoBuffer = nullptr;
  if (srb.SenseInfoBufferLength > 0) {
    slot.sense = std::make_unique<GuardedBuffer>(nullptr, srb.SenseInfoBufferLength);
    srb.SenseInfoBuffer = slot.sense->Data();
  }
  srb.SrbExtension = nullptr;
  if (registration.SrbExtensionSize > 0) {
    slot.srb_extension.assign(registration.SrbExtensionSize, 0);
    srb.SrbExtension = slot.srb_extension.data();
  }
}

void SimPort::State::Start(Slot& slot) {
  if (!initialized) Fatal("a request was started before the adapter was initialized");
  PrepareBlock(slot);
  slot.started = true;
  slot.request->started_at = Clock().Now();
  slot.deadline = Clock().Now() + Time{slot.srb.TimeOutValue} * kSecond;
  active.push_back(&slot);
  if (Options().costs.request_overhead != 0) Clock().Charge(Options().costs.request_overhead);
  // The request may be handed back before Call returns.
  const RequestPtr request = slot.request;
  if (ExceedsTransferLimit(slot.srb)) {
    RefuseOversized(slot);
    return;
  }
  request->start_io_result = Call([&] { return registration.HwStartIo(extension, &slot.srb); });
}

// The port driver splits or refuses disk requests above the transfer length
// the miniport reported; the miniport-control path is not limited by it.
bool SimPort::State::ExceedsTransferLimit(const SCSI_REQUEST_BLOCK& srb) const {
  return srb.Function == SRB_FUNCTION_EXECUTE_SCSI &&
         srb.DataTransferLength > config.MaximumTransferLength;
}

// Completes the request without handing it to the driver, which stays ready
// for the next one.
void SimPort::State::RefuseOversized(Slot& slot) {
  slot.srb.SrbStatus = SRB_STATUS_INVALID_REQUEST;
  slot.completed = true;
  slot.request->refused_by_port = true;
  ++slot.request->completions;
  slot.request->completed_at = Clock().Now();
  ready = true;
  Retire(slot);
}

bool SimPort::State::StartQueued() {
  if (!ready || queue.empty()) return false;
  Slot& slot = *queue.front();
  queue.pop_front();
  ready = false;
  last_started = &slot;
  Start(slot);
  return true;
}

void SimPort::State::Notify(SCSI_NOTIFICATION_TYPE type, PVOID ext, va_list args) {
  CheckExtension(ext, "ScsiPortNotification");
  switch (type) {
    case RequestComplete:
      RequestCompleted(va_arg(args, PSCSI_REQUEST_BLOCK));
      return;
    case NextRequest:
      AskedForNext();
      return;
    default:
      Report(ViolationKind::kUnmodelled,
             "ScsiPortNotification type " + std::to_string(static_cast<int>(type)));
      return;
  }
}

void SimPort::State::RequestCompleted(PSCSI_REQUEST_BLOCK srb) {
  const auto found = slots.find(srb);
  if (found == slots.end() || !found->second->started) {
    Report(ViolationKind::kBadServiceCall,
           "RequestComplete for a request block the port did not hand out");
    return;
  }
  Slot& slot = *found->second;
  if (const RequestPtr owner = Owner(slot)) ++owner->completions;
  if (slot.completed) {
    Report(ViolationKind::kCompletedTwice, RequestName(slot) + " completed again");
    return;
  }
  if (slot.forced) return;  // late, after the port gave up on it (already reported)
  slot.completed = true;
  slot.request->completed_at = Clock().Now();
  Retire(slot);
}

void SimPort::State::AskedForNext() {
  ++next_requests;
  if (last_started != nullptr && !last_started->completed && !last_started->forced)
    Report(ViolationKind::kNextRequestTooEarly,
           "NextRequest while " + RequestName(*last_started) + " is in progress");
  ready = true;
}

void SimPort::State::CompleteMatching(UCHAR path, UCHAR target, UCHAR lun, UCHAR status) {
  const std::vector<Slot*> started = active;
  for (Slot* slot : started) {
    const SCSI_REQUEST_BLOCK& srb = slot->srb;
    if ((path != kAllUnits && srb.PathId != path) ||
        (target != kAllUnits && srb.TargetId != target) || (lun != kAllUnits && srb.Lun != lun))
      continue;
    slot->srb.SrbStatus = status;
    slot->completed = true;
    slot->request->completed_by_reset = true;
    ++slot->request->completions;
    slot->request->completed_at = Clock().Now();
    Retire(*slot);
  }
}

// A completed request leaves the driver; the port finishes it once the
// running callback has returned, as the real port driver does.
void SimPort::State::Retire(Slot& slot) {
  active.erase(std::remove(active.begin(), active.end(), &slot), active.end());
  if (in_callback) {
    to_finish.push_back(&slot);
  } else {
    Finish(slot);
  }
}

void SimPort::State::Finish(Slot& slot) {
  CheckGuards(slot);
  Request& request = *slot.request;
  if (slot.data && slot.data->Length() > 0)
    std::memcpy(request.data.data(), slot.data->Data(), slot.data->Length());
  request.srb = slot.srb;
  // The port's buffers end here: the caller's copy points at the caller's side.
  request.srb.DataBuffer = request.null_buffer ? nullptr : request.data.data();
  request.srb.SenseInfoBuffer = nullptr;
  request.srb.SrbExtension = nullptr;
  ForgetClearArea();
  slot.data.reset();
  slot.sense.reset();
  slot.srb_extension.clear();
  slot.done = true;
  if (slot.sense_for != nullptr) {
    TakeSense(slot);
  } else if (WantsRequestSense(slot)) {
    IssueRequestSense(slot);
  }
  slot.finished = slot.request;
  slot.request.reset();
  slot.sense_for.reset();
  finished.push_back(&slot);
}

void SimPort::State::CheckGuards(Slot& slot) {
  CheckGuard(slot, slot.data.get(), "data buffer");
  CheckGuard(slot, slot.sense.get(), "sense buffer");
}

void SimPort::State::CheckGuard(Slot& slot, GuardedBuffer* buffer, const char* what) {
  if (buffer == nullptr || slot.overrun_reported) return;
  const auto damaged = buffer->FirstDamagedGuard();
  if (!damaged) return;
  slot.overrun_reported = true;
  Report(ViolationKind::kBufferOverrun,
         "byte at offset " + std::to_string(*damaged) + " of " + RequestName(slot) + "'s " +
             std::to_string(buffer->Length()) + "-byte " + what + " changed");
}

bool SimPort::State::WantsRequestSense(const Slot& slot) {
  return Options().request_sense_after_check_condition && !slot.forced &&
         !slot.request->completed_by_reset &&
         slot.srb.Function == SRB_FUNCTION_EXECUTE_SCSI &&
         slot.srb.ScsiStatus == SCSISTAT_CHECK_CONDITION && slot.srb.SenseInfoBufferLength > 0;
}

// REQUEST SENSE to the same unit, ahead of everything queued.
void SimPort::State::IssueRequestSense(Slot& failed) {
  const UCHAR length = failed.srb.SenseInfoBufferLength;
  auto request = MakeScsiRequest({kRequestSenseOpcode, 0, 0, 0, length, 0}, length,
                                 failed.srb.TargetId, failed.srb.Lun);
  request->srb.CdbLength = kRequestSenseCdbLength;
  request->srb.Cdb[kRequestSenseLengthByte] = length;
  request->srb.PathId = failed.srb.PathId;
  request->srb.SenseInfoBufferLength = 0;
  Slot& slot = NewSlot(request);
  slot.sense_for = failed.request;
  queue.push_front(&slot);
}

void SimPort::State::TakeSense(Slot& sense) {
  if ((sense.srb.SrbStatus & kSrbStatusMask) != SRB_STATUS_SUCCESS) return;
  Request& original = *sense.sense_for;
  original.sense = sense.request->data;
  original.sense_fetched = true;
  original.srb.SrbStatus |= SRB_STATUS_AUTOSENSE_VALID;
}

void SimPort::State::Force(Slot& slot, UCHAR status) {
  slot.srb.SrbStatus = status;
  slot.forced = true;
  slot.request->completed_at = Clock().Now();
  Retire(slot);
  ready = true;
}

void SimPort::State::AfterCallback() {
  std::vector<Slot*> completed;
  completed.swap(to_finish);
  for (Slot* slot : completed) Finish(*slot);
  for (Slot* slot : active) CheckGuards(*slot);
}

// ---------------------------------------------------------------------------
// The run loop.

bool SimPort::State::Idle() {
  return queue.empty() && active.empty() && !Device().InterruptLine();
}

void SimPort::State::ResetStormWatch() {
  declined_in_row = 0;
  claimed_in_row = 0;
  streak_at = kNever;
  storm_quiet = false;
}

// Calls HwInterrupt while the line is asserted, unless a storm is being
// sat out. True when it called.
bool SimPort::State::ServiceLine() {
  if (!Device().InterruptLine()) {
    ResetStormWatch();
    storm_reported = false;
    return false;
  }
  if (storm_quiet) {
    if (Uncharged() == storm_quiet_at) return false;
    ResetStormWatch();
  }
  if (Options().costs.interrupt_latency != 0) {
    Clock().Charge(Options().costs.interrupt_latency);
    // Level-triggered: a line that dropped meanwhile interrupts nothing.
    if (!Device().InterruptLine()) return true;
  }
  CallInterrupt();
  return true;
}

void SimPort::State::CallInterrupt() {
  const Time before = Uncharged();
  ++interrupt_calls;
  const BOOLEAN claimed = Call([&]() -> BOOLEAN {
    return registration.HwInterrupt != nullptr ? registration.HwInterrupt(extension) : FALSE;
  });
  if (!Device().InterruptLine()) return;
  if (Uncharged() != before || before != streak_at) {
    declined_in_row = 0;
    claimed_in_row = 0;
  }
  streak_at = Uncharged();
  if (claimed != FALSE) {
    ++claimed_in_row;
    declined_in_row = 0;
  } else {
    ++declined_in_row;
    claimed_in_row = 0;
  }
  if (declined_in_row < Options().storm_threshold && claimed_in_row < kClaimedStormLimit) return;
  if (!storm_reported)
    Report(ViolationKind::kInterruptStorm,
           declined_in_row > 0
               ? "HwInterrupt declined " + std::to_string(declined_in_row) +
                     " times in a row with the line asserted"
               : "HwInterrupt claimed " + std::to_string(claimed_in_row) +
                     " times in a row without the line dropping");
  storm_reported = true;
  storm_quiet = true;
  storm_quiet_at = Uncharged();
}

Slot* SimPort::State::EarliestDeadline() {
  Slot* earliest = nullptr;
  for (Slot* slot : active)
    if (earliest == nullptr || slot->deadline < earliest->deadline) earliest = slot;
  return earliest;
}

// Like the real port driver: the request ran out of time, so the bus is
// reset; if even that does not complete it, the port gives up on it.
void SimPort::State::TimeOut(Slot& slot) {
  slot.request->timed_out = true;
  if (registration.HwResetBus != nullptr)
    Call([&] { return registration.HwResetBus(extension, 0); });
  if (slot.completed || slot.forced) return;
  Report(ViolationKind::kNeverCompleted,
         RequestName(slot) + " not completed by its deadline, nor by the bus reset");
  slot.never_reported = true;
  Force(slot, SRB_STATUS_TIMEOUT);
}

// One thing that can happen next, no later than `until`. False when
// nothing more happens before then (the clock is then at `until`).
bool SimPort::State::Step(Time until) {
  if (ServiceLine()) return true;
  if (StartQueued()) return true;
  Slot* due = EarliestDeadline();
  const Time deadline = due != nullptr ? due->deadline : kNever;
  const Time event = Clock().HasPending() ? Clock().NextEventTime() : kNever;
  if (std::min(deadline, event) > until) {
    if (Clock().Now() >= until) return false;
    Clock().AdvanceTo(until);
    return true;
  }
  if (deadline < event) {
    Clock().AdvanceTo(deadline);
    TimeOut(*due);
  } else {
    Clock().RunNext();
  }
  return true;
}

std::vector<RequestPtr> SimPort::State::Outstanding() {
  std::vector<RequestPtr> out;
  for (Slot* slot : active) out.push_back(slot->request);
  for (Slot* slot : queue) out.push_back(slot->request);
  return out;
}

void SimPort::State::CheckAllCompleted() {
  std::vector<Slot*> left(active.begin(), active.end());
  left.insert(left.end(), queue.begin(), queue.end());
  for (Slot* slot : left) {
    if (slot->never_reported) continue;
    slot->never_reported = true;
    Report(ViolationKind::kNeverCompleted,
           RequestName(*slot) + (slot->started ? " is still in progress" : " was never started"));
  }
}

}  // namespace sim

// ---------------------------------------------------------------------------
// SimPort.

namespace sim {

namespace {
[[noreturn, gnu::noinline, gnu::cold]] void Unbound(const char* service) {
  std::fprintf(stderr,
               "simulated port driver: %s called with no simulated port bound "
               "(wrap direct driver calls in a sim::PortBinding)\n",
               service);
  std::fflush(stderr);
  std::abort();
}

SimPort::State& CurrentState(const char* service) {
  SimPort* const port = t_current_port;
  if (port == nullptr) [[unlikely]] Unbound(service);
  return port->ServiceState();
}

[[gnu::noinline]] void ReadRegisterBufferFull(PULONG port_register, PULONG buffer, ULONG count) {
  SimPort::State& state = CurrentState("ScsiPortReadRegisterBufferUlong");
  if (state.DirectWord(port_register, buffer, count)) {
    const std::uint32_t word = state.word_port->ReadDataPortWordFull();
    std::memcpy(buffer, &word, sizeof word);
    return;
  }
  state.ReadRegisterBuffer(port_register, buffer, count);
}

[[gnu::noinline]] void WriteRegisterBufferFull(PULONG port_register, PULONG buffer, ULONG count) {
  SimPort::State& state = CurrentState("ScsiPortWriteRegisterBufferUlong");
  if (state.DirectWord(port_register, buffer, count)) {
    std::uint32_t word;
    std::memcpy(&word, buffer, sizeof word);
    state.word_port->WriteDataPortWordFull(word);
    return;
  }
  state.WriteRegisterBuffer(port_register, buffer, count);
}

}  // namespace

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
};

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
  return saved;
}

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
  if (!saved.extension.empty()) std::memcpy(s.extension, saved.extension.data(), saved.extension.size());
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
}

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

// ---------------------------------------------------------------------------
// The port services, with C linkage as the platform declares them.

using sim::CurrentState;

extern "C" {

ULONG NTAPI ScsiPortInitialize(PVOID Argument1, PVOID Argument2,
                               struct _HW_INITIALIZATION_DATA* HwInitializationData,
                               PVOID /*HwContext*/) {
  return CurrentState("ScsiPortInitialize").Initialize(Argument1, Argument2, HwInitializationData);
}

BOOLEAN NTAPI ScsiPortValidateRange(PVOID HwDeviceExtension, INTERFACE_TYPE BusType,
                                    ULONG SystemIoBusNumber, SCSI_PHYSICAL_ADDRESS IoAddress,
                                    ULONG NumberOfBytes, BOOLEAN InIoSpace) {
  return CurrentState("ScsiPortValidateRange")
      .ValidateRange(HwDeviceExtension, BusType, SystemIoBusNumber, IoAddress, NumberOfBytes,
                     InIoSpace);
}

PVOID NTAPI ScsiPortGetDeviceBase(PVOID HwDeviceExtension, INTERFACE_TYPE BusType,
                                  ULONG SystemIoBusNumber, SCSI_PHYSICAL_ADDRESS IoAddress,
                                  ULONG NumberOfBytes, BOOLEAN InIoSpace) {
  return CurrentState("ScsiPortGetDeviceBase")
      .GetDeviceBase(HwDeviceExtension, BusType, SystemIoBusNumber, IoAddress, NumberOfBytes,
                     InIoSpace);
}

ULONG NTAPI ScsiPortGetBusData(PVOID DeviceExtension, ULONG BusDataType, ULONG SystemIoBusNumber,
                               ULONG SlotNumber, PVOID Buffer, ULONG Length) {
  return CurrentState("ScsiPortGetBusData")
      .GetBusData(DeviceExtension, BusDataType, SystemIoBusNumber, SlotNumber, Buffer, Length);
}

ULONG NTAPI ScsiPortSetBusDataByOffset(PVOID DeviceExtension, ULONG BusDataType,
                                       ULONG SystemIoBusNumber, ULONG SlotNumber, PVOID Buffer,
                                       ULONG Offset, ULONG Length) {
  return CurrentState("ScsiPortSetBusDataByOffset")
      .SetBusData(DeviceExtension, BusDataType, SystemIoBusNumber, SlotNumber, Buffer, Offset,
                  Length);
}

UCHAR NTAPI ScsiPortReadRegisterUchar(PUCHAR Register) {
  constexpr const char* kService = "ScsiPortReadRegisterUchar";
  return static_cast<UCHAR>(CurrentState(kService).ReadRegister(Register, 1, kService));
}

USHORT NTAPI ScsiPortReadRegisterUshort(PUSHORT Register) {
  constexpr const char* kService = "ScsiPortReadRegisterUshort";
  return static_cast<USHORT>(CurrentState(kService).ReadRegister(Register, 2, kService));
}

ULONG NTAPI ScsiPortReadRegisterUlong(PULONG Register) {
  constexpr const char* kService = "ScsiPortReadRegisterUlong";
  return CurrentState(kService).ReadRegister(Register, 4, kService);
}

VOID NTAPI ScsiPortWriteRegisterUchar(PUCHAR Register, UCHAR Value) {
  constexpr const char* kService = "ScsiPortWriteRegisterUchar";
  CurrentState(kService).WriteRegister(Register, 1, Value, kService);
}

VOID NTAPI ScsiPortWriteRegisterUshort(PUSHORT Register, USHORT Value) {
  constexpr const char* kService = "ScsiPortWriteRegisterUshort";
  CurrentState(kService).WriteRegister(Register, 2, Value, kService);
}

VOID NTAPI ScsiPortWriteRegisterUlong(PULONG Register, ULONG Value) {
  constexpr const char* kService = "ScsiPortWriteRegisterUlong";
  CurrentState(kService).WriteRegister(Register, 4, Value, kService);
}

// The data-port buffer services: the inline path of a word first (see
// SimPort::State::DirectWord and Controller::ReadFastWord), everything else
// out of line.
VOID NTAPI ScsiPortReadRegisterBufferUlong(PULONG Register, PULONG Buffer, ULONG Count) {
  if (const sim::SimPort::State* const state_ptr = sim::t_current_state; state_ptr != nullptr)
      [[likely]] {
    const sim::SimPort::State& state = *state_ptr;
    std::uint32_t word;
    if (state.DirectWord(Register, Buffer, Count) && state.word_port->ReadFastWord(word))
        [[likely]] {
      std::memcpy(Buffer, &word, sizeof word);
      return;
    }
  }
  sim::ReadRegisterBufferFull(Register, Buffer, Count);
}

VOID NTAPI ScsiPortWriteRegisterBufferUlong(PULONG Register, PULONG Buffer, ULONG Count) {
  if (const sim::SimPort::State* const state_ptr = sim::t_current_state; state_ptr != nullptr)
      [[likely]] {
    const sim::SimPort::State& state = *state_ptr;
    if (state.DirectWord(Register, Buffer, Count)) [[likely]] {
      std::uint32_t word;
      std::memcpy(&word, Buffer, sizeof word);
      if (state.word_port->WriteFastWord(word)) [[likely]] return;
    }
  }
  sim::WriteRegisterBufferFull(Register, Buffer, Count);
}

VOID NTAPI ScsiPortStallExecution(ULONG Delay) {
  CurrentState("ScsiPortStallExecution").Stall(Delay);
}

VOID ScsiPortNotification(SCSI_NOTIFICATION_TYPE NotificationType, PVOID HwDeviceExtension, ...) {
  sim::SimPort::State& state = CurrentState("ScsiPortNotification");
  va_list args;
  va_start(args, HwDeviceExtension);
  state.Notify(NotificationType, HwDeviceExtension, args);
  va_end(args);
}

VOID NTAPI ScsiPortCompleteRequest(PVOID HwDeviceExtension, UCHAR PathId, UCHAR TargetId,
                                   UCHAR Lun, UCHAR SrbStatus) {
  sim::SimPort::State& state = CurrentState("ScsiPortCompleteRequest");
  state.CheckExtension(HwDeviceExtension, "ScsiPortCompleteRequest");
  state.CompleteMatching(PathId, TargetId, Lun, SrbStatus);
}

VOID NTAPI ScsiPortMoveMemory(PVOID WriteBuffer, PVOID ReadBuffer, ULONG Length) {
  CurrentState("ScsiPortMoveMemory");
  if (Length > 0) std::memmove(WriteBuffer, ReadBuffer, Length);
}

}  // extern "C"
