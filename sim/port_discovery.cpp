// The simulated port's registration and discovery: ScsiPortInitialize, the
// device extension, the configuration, the access range and its mapping, and
// the PCI configuration space.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "sim/port_state.h"

namespace sim {
namespace {

// Status values of ScsiPortInitialize.
constexpr ULONG kStatusSuccess = 0x00000000;
// Every failure path of Initialize returns this status, whether or not it was reported.
constexpr ULONG kStatusNoSuchDevice = 0xC000000E;

// Fields the port leaves "not set" for the miniport to fill in.
constexpr ULONG kUninitializedValue = 0xFFFFFFFF;

// PCI configuration space: vendor ID at 0, device ID at 2, little-endian.
constexpr std::uint32_t kPciIdBytes = 4;
// A registration ID must be exactly this many characters long. ParsePciId rejects every other
// length, and it reads no terminator.
constexpr USHORT kPciIdDigits = 4;

std::size_t PageSize() { return static_cast<std::size_t>(sysconf(_SC_PAGESIZE)); }

// Rounds up to whole pages for the mmap reservation in GetDeviceBase. With 4096-byte pages, a
// length of 5000 becomes (5000 + 4095) / 4096 * 4096 = 8192.
std::size_t RoundUpToPages(std::size_t length) {
  const std::size_t page = PageSize();
  // A zero length still reserves one page, so mmap is never asked for zero bytes.
  if (length == 0) return page;
  return (length + page - 1) / page * page;
}

// Any character other than a hex digit yields nothing, which makes ParsePciId reject the whole ID.
std::optional<unsigned> HexValue(char c) {
  if (c >= '0' && c <= '9') return static_cast<unsigned>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<unsigned>(c - 'a' + 10);
  if (c >= 'A' && c <= 'F') return static_cast<unsigned>(c - 'A' + 10);
  return std::nullopt;
}

// A registration ID: exactly four hex digits, either case.
std::optional<std::uint16_t> ParsePciId(const void* text, USHORT length) {
  // Reads exactly the four characters given and assumes no terminator. A null pointer or any other
  // length means no identity, so Initialize finds no device.
  if (text == nullptr || length != kPciIdDigits) return std::nullopt;
  const char* digits = static_cast<const char*>(text);
  unsigned value = 0;
  for (USHORT i = 0; i < length; ++i) {
    const auto digit = HexValue(digits[i]);
    if (!digit) return std::nullopt;
    // The digits accumulate most significant first, so "1A2b" gives 1*4096 + 10*256 + 2*16 + 11 =
    // 6699. Four digits never exceed 0xFFFF, so the cast below keeps every bit.
    value = value * 16 + *digit;
  }
  return static_cast<std::uint16_t>(value);
}

}  // namespace

SimPort::State::~State() {
  // Each reservation is released with its page-rounded size, the same size mmap was given.
  for (const Mapping& m : mappings) munmap(reinterpret_cast<void*>(m.base), m.reserved);
  std::free(extension);
}

// ---------------------------------------------------------------------------
// Registration and discovery.

ULONG SimPort::State::Initialize(PVOID argument1, PVOID argument2,
                                 const HW_INITIALIZATION_DATA* data) {
  // Without the record there is nothing to copy, so the call fails at once.
  if (data == nullptr) {
    Report(ViolationKind::kBadServiceCall, "ScsiPortInitialize without a registration record");
    return kStatusNoSuchDevice;
  }
  // A wrong driver object or registry path is only reported, and registration goes on.
  if (argument1 != driver_object.data() || argument2 != registry_path.data())
    Report(ViolationKind::kBadServiceCall,
           "ScsiPortInitialize not passed the driver object and registry path of the entry call");
  // A size mismatch is caught before the record is copied, so a record of another layout is never
  // read field by field.
  if (data->HwInitializationDataSize != sizeof(HW_INITIALIZATION_DATA)) {
    Report(ViolationKind::kBadServiceCall,
           "HwInitializationDataSize " + std::to_string(data->HwInitializationDataSize) +
               ", expected " + std::to_string(sizeof(HW_INITIALIZATION_DATA)));
    return kStatusNoSuchDevice;
  }
  // One adapter is offered, so every later call is refused.
  if (registered) {
    Report(ViolationKind::kUnmodelled, "a second ScsiPortInitialize (one adapter is offered)");
    return kStatusNoSuchDevice;
  }
  // The flag is set before the checks below, so even a registration that fails them blocks any
  // second call.
  registration = *data;
  registered = true;
  if (!RegistrationUsable(registration)) return kStatusNoSuchDevice;
  // A non-PCI bus or IDs that do not match configuration space quietly report no device.
  if (registration.AdapterInterfaceType != PCIBus || !IdentityMatches(registration))
    return kStatusNoSuchDevice;

  // HwFindAdapter receives both the extension and the configuration, so they must exist before it
  // runs.
  AllocateExtension();
  BuildConfiguration();
  // Reset to TRUE before each find call. RestartAdapter does the same when it repeats the load
  // sequence.
  again = TRUE;
  find_result = Call(Callback::kFindAdapter, [&] {
    return registration.HwFindAdapter(extension, nullptr, nullptr, nullptr, &config, &again);
  });
  // Only SP_RETURN_FOUND goes on to HwInitialize. The result is kept in find_result.
  if (find_result != SP_RETURN_FOUND) return kStatusNoSuchDevice;
  // Start calls Fatal for any request while this is false, so a failed HwInitialize leaves the
  // adapter unusable.
  initialized =
      Call(Callback::kInitialize, [&] { return registration.HwInitialize(extension); }) != FALSE;
  return initialized ? kStatusSuccess : kStatusNoSuchDevice;
}

// All three callbacks are required; a missing HwAdapterControl or other optional entry is not
// checked here.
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
  // A short read of configuration space counts as a mismatch.
  if (Device().ReadConfig(0, ids.data(), kPciIdBytes) != kPciIdBytes) return false;
  // The IDs are little-endian. Bytes {0x34, 0x12, 0x78, 0x56} give vendor 0x1234 and device
  // 0x5678.
  const auto config_vendor = static_cast<std::uint16_t>(ids[0] | (ids[1] << 8));
  const auto config_device = static_cast<std::uint16_t>(ids[2] | (ids[3] << 8));
  return *vendor == config_vendor && *device == config_device;
}

void SimPort::State::AllocateExtension() {
  // The calloc below zeroes the extension. The minimum of one byte keeps a zero-size extension
  // from yielding a null pointer, which would hit Fatal.
  extension_size = registration.DeviceExtensionSize;
  // Exactly the announced size, so that AddressSanitizer sees an overrun.
  extension = std::calloc(1, std::max<std::size_t>(extension_size, 1));
  if (extension == nullptr) Fatal("cannot allocate the device extension");
}

void SimPort::State::BuildConfiguration() {
  const PortOptions& options = Options();
  // Every field starts from zero, and only the fields below are given values by the port.
  config = PORT_CONFIGURATION_INFORMATION{};
  config.Length = sizeof(PORT_CONFIGURATION_INFORMATION);
  config.SystemIoBusNumber = options.bus;
  config.SlotNumber = options.slot;
  config.AdapterInterfaceType = PCIBus;
  config.InterruptMode = LevelSensitive;
  // Left at the largest ULONG, so ExceedsTransferLimit refuses nothing unless HwFindAdapter lowers
  // it.
  config.MaximumTransferLength = kUninitializedValue;
  config.NumberOfPhysicalBreaks = kUninitializedValue;
  config.DmaChannel = kUninitializedValue;
  config.DmaPort = kUninitializedValue;
  // The count the driver sees comes from the port options, not from the count it registered.
  config.NumberOfAccessRanges = options.number_of_access_ranges;
  // At least as many entries as the driver registered, so that reading the
  // first one is always safe.
  const std::size_t entries = std::max<std::size_t>(
      {options.number_of_access_ranges, registration.NumberOfAccessRanges, 1});
  // Extra entries stay zeroed. Only the first entry describes the memory window, and only when a
  // window is offered.
  ranges.assign(entries, ACCESS_RANGE{});
  if (options.number_of_access_ranges > 0) {
    ranges[0].RangeStart.QuadPart = static_cast<LONGLONG>(options.window_start);
    ranges[0].RangeLength = options.window_length;
    ranges[0].RangeInMemory = TRUE;
  }
  // The configuration points into the vector's storage, so ranges must not be resized while the
  // driver can still read the configuration.
  config.AccessRanges = reinterpret_cast<ACCESS_RANGE(*)[]>(ranges.data());
}

void SimPort::State::CheckExtension(PVOID ext, const char* service) {
  // A mismatch is reported, but the calling service carries on.
  if (ext != extension)
    Report(ViolationKind::kBadServiceCall,
           std::string(service) + " called with an extension the port did not allocate");
}

bool SimPort::State::IsOfferedRange(INTERFACE_TYPE bus_type, ULONG bus,
                                    SCSI_PHYSICAL_ADDRESS address, ULONG length,
                                    BOOLEAN in_io_space) {
  const PortOptions& options = Options();
  // With no access range offered, no range is valid.
  if (options.number_of_access_ranges == 0) return false;
  // Only memory space on the configured bus matches; the slot is not compared.
  if (bus_type != PCIBus || bus != options.bus || in_io_space != FALSE) return false;
  const auto start = static_cast<std::uint64_t>(address.QuadPart);
  const std::uint64_t end = options.window_start + options.window_length;
  // With window_start 0x1000 and window_length 0x100, the window ends at 0x1100. Address 0x10F0
  // with length 0x10 fits, but length 0x11 does not.
  return start >= options.window_start && start + length <= end;
}

BOOLEAN SimPort::State::ValidateRange(PVOID ext, INTERFACE_TYPE bus_type, ULONG bus,
                                      SCSI_PHYSICAL_ADDRESS address, ULONG length,
                                      BOOLEAN in_io_space) {
  CheckExtension(ext, "ScsiPortValidateRange");
  // Every call is recorded before its outcome is decided, so refused calls appear too.
  validate_calls.push_back(
      {bus_type, bus, static_cast<std::uint64_t>(address.QuadPart), length, in_io_space});
  // The forced-failure option wins even for a range inside the window.
  if (Options().validate_range_fails) return FALSE;
  return IsOfferedRange(bus_type, bus, address, length, in_io_space) ? TRUE : FALSE;
}

PVOID SimPort::State::GetDeviceBase(PVOID ext, INTERFACE_TYPE bus_type, ULONG bus,
                                    SCSI_PHYSICAL_ADDRESS address, ULONG length,
                                    BOOLEAN in_io_space) {
  CheckExtension(ext, "ScsiPortGetDeviceBase");
  device_base_calls.push_back(
      {bus_type, bus, static_cast<std::uint64_t>(address.QuadPart), length, in_io_space});
  // A forced mapping failure returns null with no report, unlike a range outside the window.
  if (Options().map_fails) return nullptr;
  if (!IsOfferedRange(bus_type, bus, address, length, in_io_space)) {
    Report(ViolationKind::kBadServiceCall,
           "ScsiPortGetDeviceBase for a range outside the offered memory window");
    return nullptr;
  }
  Mapping mapping;
  // reserved is the page-rounded size that gets mapped. length is the exact requested size that
  // Translate checks each access against.
  mapping.reserved = RoundUpToPages(length);
  mapping.length = length;
  // The offset of the mapped start inside the window. Translate adds it to each access's offset
  // within the mapping to reach the device offset.
  mapping.window_offset = static_cast<std::uint32_t>(static_cast<std::uint64_t>(address.QuadPart) -
                                                     Options().window_start);
  // Reserved but inaccessible: the driver must go through the register services.
  void* base = mmap(nullptr, mapping.reserved, PROT_NONE,
                    MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (base == MAP_FAILED) Fatal("cannot reserve address space for the register window");
  mapping.base = reinterpret_cast<std::uintptr_t>(base);
  mappings.push_back(mapping);
  return base;
}

bool SimPort::State::CheckBusSlot(PVOID ext, ULONG type, ULONG bus, ULONG slot, const void* buffer,
                                  ULONG length, const char* service) {
  CheckExtension(ext, service);
  const PortOptions& options = Options();
  // Only PCI configuration data of the configured bus and slot is served.
  if (type != PCIConfiguration || bus != options.bus || slot != options.slot) {
    Report(ViolationKind::kBadServiceCall,
           std::string(service) + " for bus data type " + std::to_string(type) + ", bus " +
               std::to_string(bus) + ", slot " + std::to_string(slot) +
               " (the adapter is PCI bus " + std::to_string(options.bus) + ", slot " +
               std::to_string(options.slot) + ")");
    return false;
  }
  // A null buffer passes only when the length is zero.
  if (buffer == nullptr && length > 0) {
    Report(ViolationKind::kBadServiceCall, std::string(service) + " with a NULL buffer");
    return false;
  }
  return true;
}

ULONG SimPort::State::GetBusData(PVOID ext, ULONG type, ULONG bus, ULONG slot, PVOID buffer,
                                 ULONG length) {
  // A rejected call moves nothing and returns 0.
  if (!CheckBusSlot(ext, type, bus, slot, buffer, length, "ScsiPortGetBusData")) return 0;
  // The device fills a buffer of the port's own, and the port copies what
  // it moved into the driver's: the driver's memory is written here, where
  // every build checks the bounds (the fuzz build leaves the device models
  // without the sanitizers).
  std::vector<std::uint8_t> staged(length);
  // Configuration space is always read from offset 0. Only the bytes the device moved are copied,
  // so the rest of the driver's buffer stays untouched.
  const std::uint32_t moved = Device().ReadConfig(0, staged.data(), length);
  if (moved > 0) std::memcpy(buffer, staged.data(), moved);
  return moved;
}

ULONG SimPort::State::SetBusData(PVOID ext, ULONG type, ULONG bus, ULONG slot, PVOID buffer,
                                 ULONG offset, ULONG length) {
  if (!CheckBusSlot(ext, type, bus, slot, buffer, length, "ScsiPortSetBusDataByOffset")) return 0;
  // The driver's bytes are read here, as above for its buffer written.
  const auto* const bytes = static_cast<const std::uint8_t*>(buffer);
  // The driver's bytes are copied before the device sees them. The return value is the count the
  // device reports writing.
  const std::vector<std::uint8_t> staged(bytes, bytes + length);
  return Device().WriteConfig(offset, staged.data(), length);
}

}  // namespace sim
