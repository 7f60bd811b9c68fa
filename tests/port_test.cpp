// The simulated port driver on its own: loading, the services it offers, the
// request flow, and each detector catching a deliberately bad miniport. The
// miniport here is a fake with its own entry point and callbacks; the tests
// give it whatever behaviour they need.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "sim/port.h"
#include "tests/support/fake_device.h"

namespace {

using sim::kMicrosecond;
using sim::kMillisecond;
using sim::kSecond;
using sim::PortOptions;
using sim::RequestPtr;
using sim::SimPort;
using sim::Time;
using sim::ViolationKind;
using simtest::FakeDevice;

// Load's result when the miniport was registered and an adapter was found; every test that goes on
// to send requests asserts it first.
constexpr ULONG kStatusSuccess = 0;
// Load's result when no adapter is offered or discovery reports SP_RETURN_NOT_FOUND, as the
// ID-matching and validation tests expect.
constexpr ULONG kStatusNoSuchDevice = 0xC000000E;

// Registers the fake miniport gives meaning to.
constexpr std::uint32_t kGoRegister = 0x04;      // writing starts the device's work
// RaiseLineAfterGo pokes 1 here before raising the line, CompleteOnInterrupt reads it to decide
// whether to claim, and any write to it makes the bench drop the line.
constexpr std::uint32_t kStatusRegister = 0x08;  // non-zero: the device raised its interrupt
// Zero until a test schedules a Poke of 1; StallsAdvanceVirtualTime sets it at 500 us, and
// ABoundedPoll never sets it, so that poll runs to the limit.
constexpr std::uint32_t kReadyRegister = 0x0C;   // polled by the stall tests

// The poll loops test `polls <= kPollLimit`, so a poll that never succeeds runs kPollLimit + 1 =
// 1,500,001 times: that many 1 us stalls, or 1.500001 s of virtual time.
constexpr ULONG kPollLimit = 1500000;

// The device extension as the port allocates and zero-fills it, sized by
// registration.DeviceExtensionSize; the port hands its address back to every callback, and Ext
// casts it to this type.
struct FakeExtension {
  // Set by DefaultFindAdapter from ScsiPortGetDeviceBase; Reg and Reg32 add offsets to it, and the
  // result is only usable through the port's register services, since a direct dereference dies.
  PUCHAR registers;
  // The block a behaviour is holding: set by HoldRequest and HoldAndGo, cleared by Complete when
  // it matches and by the default reset_bus.
  PSCSI_REQUEST_BLOCK current;
  // Incremented by FakeInterrupt on every HwInterrupt call, claimed or declined; the
  // stopped-adapter test expects it to stay zero.
  ULONG interrupts;
};

// A miniport with replaceable behaviour. The defaults are well behaved:
// discovery validates and maps the first range, every request completes
// at once, a bus reset completes everything outstanding.
struct FakeMiniport {
  // Fills registration with the trampolines below and installs the well-behaved default
  // behaviours.
  FakeMiniport();

  // Passed by address to ScsiPortInitialize in FakeEntry, so a test may change any field between
  // constructing the Bench and calling Load.
  HW_INITIALIZATION_DATA registration{};
  // Four characters with no terminator; registration.VendorId points at this array, so the
  // ID-matching test overwrites it in place and sets VendorIdLength to the text's length.
  char vendor_id[4] = {'5', '3', '4', '4'};
  // Same arrangement as vendor_id, through DeviceId and DeviceIdLength.
  char device_id[4] = {'0', '0', '0', '1'};

  // Called through FakeFindAdapter after find_calls is counted; the default is DefaultFindAdapter.
  std::function<ULONG(FakeExtension*, PPORT_CONFIGURATION_INFORMATION, PBOOLEAN)> find_adapter;
  std::function<BOOLEAN(FakeExtension*)> initialize;
  // Called after FakeStartIo has copied the block into started and stamped started_at; its return
  // value goes back to the port.
  std::function<BOOLEAN(FakeExtension*, PSCSI_REQUEST_BLOCK)> start_io;
  // Its result decides whether the interrupt is claimed; the default declines every call, which
  // the storm tests rely on.
  std::function<BOOLEAN(FakeExtension*)> interrupt;
  // Called through FakeResetBus after the path and time are recorded.
  std::function<BOOLEAN(FakeExtension*, ULONG)> reset_bus;
  // The control types it reports (none registers no HwAdapterControl).
  std::vector<SCSI_ADAPTER_CONTROL_TYPE> supported;
  // FakeAdapterControl appends before answering, so the query itself is the first entry whenever
  // HwAdapterControl is registered.
  std::vector<SCSI_ADAPTER_CONTROL_TYPE> controls;  // the control calls, in order
  // Counted by FakeInitialize; the power tests expect it to equal find_calls, one initialization
  // per discovery.
  int initialize_calls = 0;

  // What it saw.
  int find_calls = 0;
  // Filled only by DefaultFindAdapter; a replaced find_adapter leaves it value-initialized.
  PORT_CONFIGURATION_INFORMATION config_seen{};
  ACCESS_RANGE first_range_seen{};
  // Checked over registration.DeviceExtensionSize bytes, the announced size, so it covers the 1000
  // bytes one test announces rather than sizeof(FakeExtension).
  bool extension_was_zero = false;
  // Copied before start_io runs, so each entry keeps the fields as the port handed them even if
  // the behaviour then changes the block.
  std::vector<SCSI_REQUEST_BLOCK> started;  // each block as HwStartIo received it
  // Virtual time at entry to HwStartIo; with a request overhead configured this falls after the
  // overhead, not at the request's start.
  std::vector<Time> started_at;
  // The path argument of each HwResetBus call, in order; the timeout test expects a single 0.
  std::vector<ULONG> resets;
  // Virtual time of each HwResetBus call, parallel to resets.
  std::vector<Time> reset_at;
};

// The fake the running test drives; set by Bench for its lifetime.
FakeMiniport* g_fake = nullptr;
// Read by FakeStartIo and FakeResetBus to stamp their calls; like g_fake it is only set while a
// Bench exists.
sim::VirtualClock* g_clock = nullptr;

// Dereferences g_fake unchecked, so every callback that uses it must run while a Bench is alive.
FakeMiniport& Fake() { return *g_fake; }
// Gives back the FakeExtension view of the pointer the port passes to each callback.
FakeExtension* Ext(PVOID extension) { return static_cast<FakeExtension*>(extension); }

// The port calls plain function pointers, so each trampoline routes to the replaceable
// std::function of the current fake; find_calls counts the call even when find_adapter reports not
// found.
ULONG NTAPI FakeFindAdapter(PVOID extension, PVOID, PVOID, PCHAR, PPORT_CONFIGURATION_INFORMATION config,
                            PBOOLEAN again) {
  ++Fake().find_calls;
  return Fake().find_adapter(Ext(extension), config, again);
}
// Counts every HwInitialize call before delegating, matching find_calls one for one in the power
// tests.
BOOLEAN NTAPI FakeInitialize(PVOID extension) {
  ++Fake().initialize_calls;
  return Fake().initialize(Ext(extension));
}
// Answers the query by marking each supported type below MaxControlType in the port's list; for
// any other type it returns success only if that type is in supported. Example: supported {query,
// stop} marks both entries, then a stop call succeeds and a restart call fails.
SCSI_ADAPTER_CONTROL_STATUS NTAPI FakeAdapterControl(PVOID, SCSI_ADAPTER_CONTROL_TYPE type, PVOID parameters) {
  Fake().controls.push_back(type);
  // The query fills the caller's list instead of being checked against supported, so it succeeds
  // even when supported is empty.
  if (type == ScsiQuerySupportedControlTypes) {
    auto* list = static_cast<PSCSI_SUPPORTED_CONTROL_TYPE_LIST>(parameters);
    // Types at or above MaxControlType are skipped, keeping the writes inside SupportedTypeList.
    for (const SCSI_ADAPTER_CONTROL_TYPE supported : Fake().supported)
      if (supported < list->MaxControlType) list->SupportedTypeList[supported] = TRUE;
    return ScsiAdapterControlSuccess;
  }
  // Every type other than the query is judged by membership in supported alone.
  const auto& s = Fake().supported;
  return std::find(s.begin(), s.end(), type) != s.end() ? ScsiAdapterControlSuccess : ScsiAdapterControlUnsuccessful;
}
// Records the block and the time before start_io, so started and started_at grow even when the
// behaviour fails or holds the request.
BOOLEAN NTAPI FakeStartIo(PVOID extension, PSCSI_REQUEST_BLOCK srb) {
  Fake().started.push_back(*srb);
  Fake().started_at.push_back(g_clock->Now());
  return Fake().start_io(Ext(extension), srb);
}
// Counts on the extension rather than the fake, so the count follows the allocation the port
// handed over.
BOOLEAN NTAPI FakeInterrupt(PVOID extension) {
  ++Ext(extension)->interrupts;
  return Fake().interrupt(Ext(extension));
}
// Records path and time first, so resets and reset_at show a call even when reset_bus completes
// nothing.
BOOLEAN NTAPI FakeResetBus(PVOID extension, ULONG path) {
  Fake().resets.push_back(path);
  Fake().reset_at.push_back(g_clock->Now());
  return Fake().reset_bus(Ext(extension), path);
}
// The driver entry that Load passes to the port; it registers the current fake's registration with
// a null hardware context.
ULONG NTAPI FakeEntry(PVOID driver_object, PVOID registry_path) {
  return ScsiPortInitialize(driver_object, registry_path, &Fake().registration, nullptr);
}

// The completion sequence of a well-behaved miniport.
void Complete(FakeExtension* ext, PSCSI_REQUEST_BLOCK srb, UCHAR status, UCHAR scsi_status = SCSISTAT_GOOD) {
  srb->SrbStatus = status;
  srb->ScsiStatus = scsi_status;
  ScsiPortNotification(RequestComplete, ext, srb);
  ScsiPortNotification(NextRequest, ext);
  if (ext->current == srb) ext->current = nullptr;
}

// Records what the port offered and whether the extension arrived zeroed, then validates and maps
// the first range; either failure returns not found, which makes Load fail with
// kStatusNoSuchDevice.
ULONG DefaultFindAdapter(FakeExtension* ext, PPORT_CONFIGURATION_INFORMATION config, PBOOLEAN again) {
  // Snapshots taken before anything else, so a failing validation still leaves them for the test
  // to inspect.
  Fake().config_seen = *config;
  Fake().first_range_seen = (*config->AccessRanges)[0];
  // The zero check must come before registers is written, since that write makes the extension
  // non-zero.
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(ext);
  Fake().extension_was_zero =
      std::all_of(bytes, bytes + Fake().registration.DeviceExtensionSize, [](std::uint8_t b) { return b == 0; });
  const ACCESS_RANGE& range = (*config->AccessRanges)[0];
  // Uses the bus type and bus number the port put in the configuration, so a port that validates
  // only the range it offered answers TRUE here.
  if (!ScsiPortValidateRange(ext, config->AdapterInterfaceType, config->SystemIoBusNumber, range.RangeStart,
                             range.RangeLength, FALSE))
    return SP_RETURN_NOT_FOUND;
  // Mapping comes only after validation succeeds; a null base also ends discovery as not found.
  PVOID base = ScsiPortGetDeviceBase(ext, config->AdapterInterfaceType, config->SystemIoBusNumber, range.RangeStart,
                                     range.RangeLength, FALSE);
  if (base == nullptr) return SP_RETURN_NOT_FOUND;
  // Every later register access goes through this base, by way of Reg and Reg32.
  ext->registers = static_cast<PUCHAR>(base);
  *again = FALSE;
  return SP_RETURN_FOUND;
}

FakeMiniport::FakeMiniport() {
  // The exact structure size; RejectsARegistrationRecordOfTheWrongSize makes it 8 bytes short, and
  // the port refuses the registration before discovery.
  registration.HwInitializationDataSize = sizeof(HW_INITIALIZATION_DATA);
  registration.AdapterInterfaceType = PCIBus;
  registration.HwInitialize = FakeInitialize;
  registration.HwStartIo = FakeStartIo;
  registration.HwInterrupt = FakeInterrupt;
  registration.HwFindAdapter = FakeFindAdapter;
  registration.HwResetBus = FakeResetBus;
  // Matches the FakeExtension layout the Ext cast assumes; one test raises it to 1000.
  registration.DeviceExtensionSize = sizeof(FakeExtension);
  // Non-zero, so each block the port hands out carries an SrbExtension, which the port-owned-block
  // test expects to be non-null.
  registration.SrbExtensionSize = 4;
  // One range; DefaultFindAdapter reads only the first entry of AccessRanges.
  registration.NumberOfAccessRanges = 1;
  // The tests' behaviours read and write DataBuffer directly, so it must be an address the
  // miniport can use.
  registration.MapBuffers = TRUE;
  registration.VendorIdLength = 4;
  registration.VendorId = vendor_id;
  registration.DeviceIdLength = 4;
  registration.DeviceId = device_id;

  // The defaults below make a miniport that is found, initializes, and completes each request at
  // once.
  find_adapter = DefaultFindAdapter;
  initialize = [](FakeExtension*) -> BOOLEAN { return TRUE; };
  // Completes inside HwStartIo with success and asks for the next request, so Execute returns with
  // the request finished.
  start_io = [](FakeExtension* ext, PSCSI_REQUEST_BLOCK srb) -> BOOLEAN {
    Complete(ext, srb, SRB_STATUS_SUCCESS);
    return TRUE;
  };
  // Declines every interrupt; tests that expect a claim install their own routine.
  interrupt = [](FakeExtension*) -> BOOLEAN { return FALSE; };
  // Completes everything outstanding on the path, for any target and LUN, with BUS_RESET; it asks
  // for the next request only if one was held, since that request's NextRequest was never given.
  reset_bus = [](FakeExtension* ext, ULONG path) -> BOOLEAN {
    const bool had_request = ext->current != nullptr;
    ext->current = nullptr;
    ScsiPortCompleteRequest(ext, static_cast<UCHAR>(path), 0xFF, 0xFF, SRB_STATUS_BUS_RESET);
    if (had_request) ScsiPortNotification(NextRequest, ext);
    return TRUE;
  };
}

// Register access through the port services, as a driver makes it.
PUCHAR Reg(FakeExtension* ext, std::uint32_t offset) { return ext->registers + offset; }
// Forms a ULONG pointer into the mapped window; it is only ever passed to the port's register
// services.
PULONG Reg32(FakeExtension* ext, std::uint32_t offset) { return reinterpret_cast<PULONG>(ext->registers + offset); }

// Changes one byte of a buffer where the driver must not write. Exempt from
// AddressSanitizer, so the port's own guard check is what must notice.
__attribute__((noinline, no_sanitize_address)) void FlipByte(PVOID buffer, std::ptrdiff_t offset) {
  // The volatile access keeps the flip from being optimized away; negative offsets reach the guard
  // area before the buffer.
  volatile std::uint8_t* byte = static_cast<volatile std::uint8_t*>(buffer) + offset;
  *byte = static_cast<std::uint8_t>(~*byte);
}

// One simulated machine with the fake miniport.
struct Bench {
  // Members are built in declaration order, so port is constructed last, after the clock, device
  // and violations it is given; the globals are then pointed at this bench.
  explicit Bench(PortOptions options = {}) : port(clock, device, violations, options) {
    g_fake = &fake;
    g_clock = &clock;
  }
  // Nulls both globals so no pointer to this bench's fake or clock outlives it.
  ~Bench() {
    g_fake = nullptr;
    g_clock = nullptr;
  }
  // Loads through FakeEntry; returns kStatusSuccess or the failing status for the test to check.
  ULONG Load() { return port.Load(FakeEntry); }
  // The port's extension pointer as a FakeExtension, for reading registers, current and
  // interrupts.
  FakeExtension* Extension() { return Ext(port.Extension()); }
  // The device raises its interrupt `delay` after the driver writes kGoRegister.
  void RaiseLineAfterGo(Time delay) {
    // A write to kGoRegister schedules status 1 and a raised line delay later; a write to
    // kStatusRegister drops the line. Example: RaiseLineAfterGo(100 us) with go written at 0 gives
    // a raised line at 100 us.
    device.on_write = [this, delay](std::uint32_t offset, std::uint32_t) {
      if (offset == kGoRegister)
        clock.ScheduleAfter(delay, [this] {
          device.Poke(kStatusRegister, 4, 1);
          device.SetLine(true);
        });
      // Any value written to the status register drops the line; without this a level-sensitive
      // line would keep interrupting after the acknowledgment.
      if (offset == kStatusRegister) device.SetLine(false);
    };
  }

  sim::VirtualClock clock;
  FakeDevice device;
  sim::Violations violations;
  FakeMiniport fake;
  // Declared last, so it is constructed after and destroyed before the clock, device and
  // violations it refers to.
  SimPort port;
};

// Behaviours shared by several tests.
BOOLEAN HoldRequest(FakeExtension* ext, PSCSI_REQUEST_BLOCK srb) {
  // Holds the block without completing it or asking for the next, so nothing else starts until a
  // reset or timeout ends it.
  ext->current = srb;
  return TRUE;
}
// Holds the block and writes go, so a device set up by RaiseLineAfterGo raises its line later and
// the interrupt routine finishes the work.
BOOLEAN HoldAndGo(FakeExtension* ext, PSCSI_REQUEST_BLOCK srb) {
  ext->current = srb;
  ScsiPortWriteRegisterUlong(Reg32(ext, kGoRegister), 1);
  return TRUE;
}
// Claims the device's interrupt, acknowledges it and completes the request held.
BOOLEAN CompleteOnInterrupt(FakeExtension* ext) {
  // A zero status means the device did not interrupt, so the call is declined rather than claimed.
  if (ScsiPortReadRegisterUlong(Reg32(ext, kStatusRegister)) == 0) return FALSE;
  // Writing zero acknowledges; under RaiseLineAfterGo this is also what drops the line.
  ScsiPortWriteRegisterUlong(Reg32(ext, kStatusRegister), 0);
  // current may be null, for an interrupt with nothing held; the interrupt is still claimed and
  // acknowledged.
  if (ext->current != nullptr) Complete(ext, ext->current, SRB_STATUS_SUCCESS);
  return TRUE;
}

// Gives the violation list as text for the failure messages of the expectations below.
std::string Described(const sim::Violations& violations) { return violations.Describe(); }

// ===========================================================================
// Loading and discovery.

TEST(PortLoadTest, RecordsRegistrationAndOffersTheConfiguredFunction) {
  // Non-default bus and slot, so the expectations on config_seen show the port passes them through
  // rather than fixed values.
  PortOptions options;
  options.bus = 2;
  options.slot = 7;
  Bench bench(options);

  EXPECT_EQ(bench.Load(), kStatusSuccess);

  ASSERT_TRUE(bench.port.Registered());
  const HW_INITIALIZATION_DATA& record = bench.port.Registration();
  EXPECT_EQ(record.HwInitializationDataSize, sizeof(HW_INITIALIZATION_DATA));
  EXPECT_EQ(record.HwStartIo, &FakeStartIo);
  EXPECT_EQ(record.HwFindAdapter, &FakeFindAdapter);
  EXPECT_EQ(record.DeviceExtensionSize, sizeof(FakeExtension));
  // Compares pointers: the recorded registration still points at the fake's own array.
  EXPECT_EQ(record.VendorId, bench.fake.vendor_id);

  EXPECT_EQ(bench.fake.find_calls, 1);
  const PORT_CONFIGURATION_INFORMATION& seen = bench.fake.config_seen;
  EXPECT_EQ(seen.Length, sizeof(PORT_CONFIGURATION_INFORMATION));
  EXPECT_EQ(seen.SystemIoBusNumber, 2u);
  EXPECT_EQ(seen.SlotNumber, 7u);
  EXPECT_EQ(seen.AdapterInterfaceType, PCIBus);
  // The offered interrupt mode; the bench's device drops its line only when acknowledged, which
  // fits a level-sensitive line.
  EXPECT_EQ(seen.InterruptMode, LevelSensitive);
  EXPECT_EQ(seen.NumberOfAccessRanges, 1u);
  EXPECT_EQ(static_cast<std::uint64_t>(bench.fake.first_range_seen.RangeStart.QuadPart), options.window_start);
  EXPECT_EQ(bench.fake.first_range_seen.RangeLength, options.window_length);
  // A memory range, matching the validation cases below in which asking for I/O space fails.
  EXPECT_EQ(bench.fake.first_range_seen.RangeInMemory, TRUE);

  EXPECT_EQ(bench.port.FindAdapterResult(), static_cast<ULONG>(SP_RETURN_FOUND));
  EXPECT_EQ(bench.port.FindAdapterAgain(), FALSE);
  EXPECT_TRUE(bench.port.Initialized());
  // The driver stored the very base the port mapped, so register accesses through it translate
  // back into the window.
  EXPECT_EQ(bench.port.MappedBase(), bench.Extension()->registers);
  EXPECT_TRUE(bench.violations.Empty()) << Described(bench.violations);
}

// The adapter is offered only when the registered texts read as the configuration-space IDs: hex
// digits in either case match, while a three-character text or a non-hex character does not.
TEST(PortLoadTest, OffersTheAdapterOnlyWhenTheRegisteredIdsMatchConfigurationSpace) {
  struct Case {
    const char* name;
    std::uint16_t config_vendor, config_device;
    std::string vendor_text, device_text;
    bool offered;
  };
  const Case cases[] = {
      {"same IDs", 0x5344, 0x0001, "5344", "0001", true},
      {"other vendor", 0x5345, 0x0001, "5344", "0001", false},
      {"other device", 0x5344, 0x0002, "5344", "0001", false},
      {"hex letters in either case", 0xABCD, 0x00EF, "abcd", "00Ef", true},
      {"three digits", 0x0534, 0x0001, "534", "0001", false},
      {"not hex", 0x5344, 0x0001, "53G4", "0001", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bench bench;
    bench.device.SetIds(c.config_vendor, c.config_device);
    // Only the text's own bytes are copied, so for "534" the fourth character keeps its old value
    // and VendorIdLength 3 is what limits the comparison.
    std::memcpy(bench.fake.vendor_id, c.vendor_text.data(), c.vendor_text.size());
    std::memcpy(bench.fake.device_id, c.device_text.data(), c.device_text.size());
    bench.fake.registration.VendorIdLength = static_cast<USHORT>(c.vendor_text.size());
    bench.fake.registration.DeviceIdLength = static_cast<USHORT>(c.device_text.size());

    const ULONG status = bench.Load();

    EXPECT_EQ(status, c.offered ? kStatusSuccess : kStatusNoSuchDevice);
    // When nothing is offered, HwFindAdapter is never called.
    EXPECT_EQ(bench.fake.find_calls, c.offered ? 1 : 0);
    // The registration is recorded whether or not an adapter was offered.
    EXPECT_TRUE(bench.port.Registered());
    EXPECT_TRUE(bench.violations.Empty()) << Described(bench.violations);
  }
}

TEST(PortLoadTest, RejectsARegistrationRecordOfTheWrongSize) {
  Bench bench;
  bench.fake.registration.HwInitializationDataSize = sizeof(HW_INITIALIZATION_DATA) - 8;

  EXPECT_NE(bench.Load(), kStatusSuccess);
  // The wrong-size record is refused before discovery, and the refusal is listed as a bad service
  // call.
  EXPECT_EQ(bench.fake.find_calls, 0);
  EXPECT_TRUE(bench.violations.Has(ViolationKind::kBadServiceCall));
}

TEST(PortLoadTest, ValidationAndMappingFailuresReachTheDriver) {
  struct Case {
    const char* name;
    bool validate_fails, map_fails;
    BOOLEAN validated;
    bool mapped;
  };
  const Case cases[] = {
      {"both succeed", false, false, TRUE, true},
      {"validation fails", true, false, FALSE, true},
      {"mapping fails", false, true, TRUE, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PortOptions options;
    options.validate_range_fails = c.validate_fails;
    options.map_fails = c.map_fails;
    Bench bench(options);
    // Starts at 2, neither TRUE nor FALSE, so the expectation proves ScsiPortValidateRange
    // actually produced its answer.
    BOOLEAN validated = 2;
    PVOID base = nullptr;
    bench.fake.find_adapter = [&](FakeExtension* ext, PPORT_CONFIGURATION_INFORMATION config, PBOOLEAN) -> ULONG {
      const ACCESS_RANGE& range = (*config->AccessRanges)[0];
      validated = ScsiPortValidateRange(ext, PCIBus, 0, range.RangeStart, range.RangeLength, FALSE);
      // Both services are called whatever validation said, so each failure can be observed on its
      // own.
      base = ScsiPortGetDeviceBase(ext, PCIBus, 0, range.RangeStart, range.RangeLength, FALSE);
      return base != nullptr && validated ? SP_RETURN_FOUND : SP_RETURN_NOT_FOUND;
    };

    const ULONG status = bench.Load();

    EXPECT_EQ(validated, c.validated);
    EXPECT_EQ(base != nullptr, c.mapped);
    const bool found = c.validated && c.mapped;
    EXPECT_EQ(status, found ? kStatusSuccess : kStatusNoSuchDevice);
    // Initialization happens only after a found adapter, so Initialized tracks found exactly.
    EXPECT_EQ(bench.port.Initialized(), found);
    EXPECT_TRUE(bench.violations.Empty()) << Described(bench.violations);
  }
}

TEST(PortLoadTest, ValidatesOnlyTheOfferedMemoryRange) {
  struct Case {
    const char* name;
    INTERFACE_TYPE bus_type;
    ULONG bus;
    std::uint64_t start;
    ULONG length;
    BOOLEAN in_io_space;
    BOOLEAN expected;
  };
  // A default-constructed PortOptions gives the window the port offers, from which each case below
  // is built.
  const std::uint64_t start = PortOptions{}.window_start;
  const ULONG length = PortOptions{}.window_length;
  // "running past the end" starts 4 bytes in with the full length, ending 4 bytes beyond the
  // window; "before the start" covers 4 bytes below it and 4 inside; both fail.
  const Case cases[] = {
      {"the offered range", PCIBus, 0, start, length, FALSE, TRUE},
      {"a part of it", PCIBus, 0, start + 0x100, 0x20, FALSE, TRUE},
      {"in I/O space", PCIBus, 0, start, length, TRUE, FALSE},
      {"another bus", PCIBus, 1, start, length, FALSE, FALSE},
      {"another bus type", Isa, 0, start, length, FALSE, FALSE},
      {"running past the end", PCIBus, 0, start + 4, length, FALSE, FALSE},
      {"before the start", PCIBus, 0, start - 4, 8, FALSE, FALSE},
  };
  Bench bench;
  std::vector<BOOLEAN> answers;
  // Every case is asked inside one HwFindAdapter call, with discovery then reported as not found
  // so Load ends there.
  bench.fake.find_adapter = [&](FakeExtension* ext, PPORT_CONFIGURATION_INFORMATION, PBOOLEAN) -> ULONG {
    for (const Case& c : cases) {
      SCSI_PHYSICAL_ADDRESS address;
      address.QuadPart = static_cast<LONGLONG>(c.start);
      answers.push_back(ScsiPortValidateRange(ext, c.bus_type, c.bus, address, c.length, c.in_io_space));
    }
    return SP_RETURN_NOT_FOUND;
  };

  // The load status is not checked; only the collected answers matter.
  bench.Load();

  // Guards that every case produced an answer before the answers are compared pairwise.
  ASSERT_EQ(answers.size(), std::size(cases));
  for (std::size_t i = 0; i < answers.size(); ++i) EXPECT_EQ(answers[i], cases[i].expected) << cases[i].name;
  EXPECT_TRUE(bench.violations.Empty()) << Described(bench.violations);
}

// Announces 1000 bytes, more than FakeExtension needs, so both the size record and the zero check
// are measured against the announced size.
TEST(PortLoadTest, ExtensionIsZeroFilledWithTheAnnouncedSize) {
  Bench bench;
  bench.fake.registration.DeviceExtensionSize = 1000;

  ASSERT_EQ(bench.Load(), kStatusSuccess);

  EXPECT_TRUE(bench.fake.extension_was_zero);
  EXPECT_EQ(bench.port.ExtensionSize(), 1000u);
  EXPECT_NE(bench.port.Extension(), nullptr);
}

TEST(PortLoadTest, ConfigurationSpaceServicesReachTheOfferedFunctionOnly) {
  Bench bench;
  ASSERT_EQ(bench.Load(), kStatusSuccess);
  FakeExtension* ext = bench.Extension();
  // Services called from the test body need a port bound to the thread; without one, the death
  // test below shows a service aborts.
  sim::PortBinding binding(bench.port);

  UCHAR ids[4] = {};
  // Reads 4 bytes at offset 0; the vendor ID comes from the first two as a little-endian value and
  // the device ID from the next two.
  EXPECT_EQ(ScsiPortGetBusData(ext, PCIConfiguration, 0, 4, ids, 4), 4u);
  EXPECT_EQ(ids[0] | ids[1] << 8, FakeDevice::kVendorId);
  EXPECT_EQ(ids[2] | ids[3] << 8, FakeDevice::kDeviceId);

  UCHAR power[3] = {0x01, 0x02, 0x03};
  // Writes three bytes at 0x48, landing at config offsets 0x48 through 0x4A.
  EXPECT_EQ(ScsiPortSetBusDataByOffset(ext, PCIConfiguration, 0, 4, power, 0x48, 3), 3u);
  EXPECT_EQ(bench.device.config[0x48], 0x01);
  EXPECT_EQ(bench.device.config[0x4A], 0x03);
  EXPECT_TRUE(bench.violations.Empty()) << Described(bench.violations);

  struct Case {
    const char* name;
    ULONG type, bus, slot;
  };
  // Each case differs from the offered function in one way only: slot, bus, or data type.
  const Case wrong[] = {
      {"another slot", PCIConfiguration, 0, 5},
      {"another bus", PCIConfiguration, 1, 4},
      {"another data type", Cmos, 0, 4},
  };
  for (const Case& c : wrong) {
    SCOPED_TRACE(c.name);
    // Cleared per case, so Has(kBadServiceCall) reflects this case alone.
    bench.violations.Clear();
    const int reads = bench.device.config_reads;
    const int writes = bench.device.config_writes;
    EXPECT_EQ(ScsiPortGetBusData(ext, c.type, c.bus, c.slot, ids, 4), 0u);
    EXPECT_EQ(ScsiPortSetBusDataByOffset(ext, c.type, c.bus, c.slot, power, 0x48, 3), 0u);
    // Unchanged counters show the refused calls never reached the device's configuration space.
    EXPECT_EQ(bench.device.config_reads, reads);
    EXPECT_EQ(bench.device.config_writes, writes);
    EXPECT_TRUE(bench.violations.Has(ViolationKind::kBadServiceCall));
  }
}

TEST(PortLoadTest, ServicesCalledWithAForeignExtensionAreReported) {
  Bench bench;
  ASSERT_EQ(bench.Load(), kStatusSuccess);
  sim::PortBinding binding(bench.port);
  // A zeroed local extension, not the one the port allocated, so the port does not recognise it.
  FakeExtension other{};
  UCHAR ids[4] = {};

  ScsiPortGetBusData(&other, PCIConfiguration, 0, 4, ids, 4);

  EXPECT_TRUE(bench.violations.Has(ViolationKind::kBadServiceCall));
}

TEST(PortServiceDeathTest, AServiceWithNoPortBoundAbortsWithAClearMessage) {
  // No Bench and no binding exist here, so the service has no port to reach and aborts with this
  // message.
  EXPECT_DEATH(ScsiPortStallExecution(1), "ScsiPortStallExecution called with no simulated port");
}

// ===========================================================================
// Registers.

class PortRegisterTest : public ::testing::Test {
 protected:
  // Loads first and then clears the access log, so only the accesses a test makes are compared.
  void SetUp() override {
    ASSERT_EQ(bench.Load(), kStatusSuccess);
    ext = bench.Extension();
    bench.device.accesses.clear();
  }
  Bench bench;
  FakeExtension* ext = nullptr;
};

TEST_F(PortRegisterTest, AccessesReachTheDeviceAtTheirOffsetAndWidthInOrder) {
  sim::PortBinding binding(bench.port);
  // Pokes 0x11223344 at 0x40; the reads below show little-endian layout: byte 0x41 is 0x33 and the
  // halfword at 0x42 is 0x1122.
  bench.device.Poke(0x40, 4, 0x11223344);

  ScsiPortWriteRegisterUchar(Reg(ext, 0x10), 0xAB);
  ScsiPortWriteRegisterUshort(reinterpret_cast<PUSHORT>(Reg(ext, 0x12)), 0xCDEF);
  ScsiPortWriteRegisterUlong(Reg32(ext, 0x14), 0x01020304);
  const UCHAR b = ScsiPortReadRegisterUchar(Reg(ext, 0x41));
  const USHORT h = ScsiPortReadRegisterUshort(reinterpret_cast<PUSHORT>(Reg(ext, 0x42)));
  const ULONG w = ScsiPortReadRegisterUlong(Reg32(ext, 0x40));
  // The last full word inside the window is still allowed and reaches the device.
  ScsiPortWriteRegisterUlong(Reg32(ext, FakeDevice::kWindowLength - 4), 7);  // last word

  EXPECT_EQ(b, 0x33);
  EXPECT_EQ(h, 0x1122);
  EXPECT_EQ(w, 0x11223344u);
  // One entry per access in program order, with writes first marked true, then offset, width and
  // value.
  const std::vector<FakeDevice::Access> expected = {
      {true, 0x10, 1, 0xAB},
      {true, 0x12, 2, 0xCDEF},
      {true, 0x14, 4, 0x01020304},
      {false, 0x41, 1, 0x33},
      {false, 0x42, 2, 0x1122},
      {false, 0x40, 4, 0x11223344},
      {true, FakeDevice::kWindowLength - 4, 4, 7},
  };
  EXPECT_EQ(bench.device.accesses, expected);
  EXPECT_TRUE(bench.violations.Empty()) << Described(bench.violations);
}

TEST_F(PortRegisterTest, AccessOutsideTheWindowIsReportedAndNeverReachesTheDevice) {
  struct Case {
    const char* name;
    std::intptr_t offset;
    unsigned width;
    std::uint32_t all_ones;
  };
  const std::intptr_t end = PortOptions{}.window_length;
  // An access counts as outside if any of its bytes is: the halfword at end - 1 and the word at
  // end - 2 each cover one or more bytes past the window.
  const Case cases[] = {
      {"byte just past the end", end, 1, 0xFF},
      {"halfword straddling the end", end - 1, 2, 0xFFFF},
      {"word straddling the end", end - 2, 4, 0xFFFFFFFF},
      {"a page away", end + 0x10000, 4, 0xFFFFFFFF},
      {"before the base", -4, 4, 0xFFFFFFFF},
  };
  sim::PortBinding binding(bench.port);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bench.violations.Clear();
    // Only the address is formed here; the port translates it, nothing dereferences it.
    const std::uintptr_t address = reinterpret_cast<std::uintptr_t>(ext->registers) + c.offset;
    std::uint32_t value = 0;
    switch (c.width) {
      case 1:
        value = ScsiPortReadRegisterUchar(reinterpret_cast<PUCHAR>(address));
        ScsiPortWriteRegisterUchar(reinterpret_cast<PUCHAR>(address), 0);
        break;
      case 2:
        value = ScsiPortReadRegisterUshort(reinterpret_cast<PUSHORT>(address));
        ScsiPortWriteRegisterUshort(reinterpret_cast<PUSHORT>(address), 0);
        break;
      default:
        value = ScsiPortReadRegisterUlong(reinterpret_cast<PULONG>(address));
        ScsiPortWriteRegisterUlong(reinterpret_cast<PULONG>(address), 0);
        break;
    }
    // Reads outside the window return all ones for their width, with no device access.
    EXPECT_EQ(value, c.all_ones);
    EXPECT_TRUE(bench.violations.Has(ViolationKind::kRegisterOutsideWindow));
    // Exactly two violations per case, one for the read and one for the write.
    EXPECT_EQ(bench.violations.List().size(), 2u);
  }
  // Checked after all cases: none of the out-of-window accesses reached the device.
  EXPECT_TRUE(bench.device.accesses.empty());
}

TEST_F(PortRegisterTest, AMistakeRepeatedInAPollIsListedAThousandTimesAtMost) {
  sim::PortBinding binding(bench.port);
  // The word just past the window, so every read is a violation.
  PULONG outside = Reg32(ext, PortOptions{}.window_length);

  // 5000 reads produce 5000 violations, of which only the first 1000 are kept.
  for (int i = 0; i < 5000; ++i) ScsiPortReadRegisterUlong(outside);

  ASSERT_EQ(bench.violations.List().size(), 1000u);
  EXPECT_EQ(bench.violations.List().back().kind, ViolationKind::kRegisterOutsideWindow);
}

TEST_F(PortRegisterTest, DataPortBufferTransfersMoveOneWordPerCount) {
  sim::PortBinding binding(bench.port);
  // Words queued for the data port, consumed in order by reads of it.
  bench.device.data_in = {0x11111111, 0x22222222, 0x33333333};
  ULONG in[3] = {};
  ULONG out[2] = {0xAAAAAAAA, 0xBBBBBBBB};

  ScsiPortReadRegisterBufferUlong(Reg32(ext, FakeDevice::kDataPort), in, 3);
  ScsiPortWriteRegisterBufferUlong(Reg32(ext, FakeDevice::kDataPort), out, 2);

  EXPECT_EQ(in[0], 0x11111111u);
  EXPECT_EQ(in[2], 0x33333333u);
  EXPECT_EQ(bench.device.data_out, (std::vector<std::uint32_t>{0xAAAAAAAA, 0xBBBBBBBB}));
  // Five device accesses for five words, one per count across both transfers.
  EXPECT_EQ(bench.device.accesses.size(), 5u);
  EXPECT_TRUE(bench.violations.Empty()) << Described(bench.violations);
}

TEST_F(PortRegisterTest, TheMappedWindowCannotBeDereferencedDirectly) {
  // The mapped base is not real memory, so a direct dereference kills the process; the empty
  // pattern accepts any message.
  EXPECT_DEATH((void)*reinterpret_cast<volatile ULONG*>(ext->registers), "");
}

// ===========================================================================
// The request flow.

TEST(PortRequestTest, StartsOneRequestAtATime) {
  // Each request writes go at its start and completes at the interrupt 100 us later, so the three
  // start at 0, 100 and 200 us and complete 100 us after each.
  Bench bench;
  bench.RaiseLineAfterGo(100 * kMicrosecond);
  bench.fake.start_io = HoldAndGo;
  bench.fake.interrupt = CompleteOnInterrupt;
  ASSERT_EQ(bench.Load(), kStatusSuccess);
  std::vector<RequestPtr> requests;
  for (int i = 0; i < 3; ++i) {
    requests.push_back(sim::MakeRequest(SRB_FUNCTION_EXECUTE_SCSI, 0));
    bench.port.Submit(requests.back());
  }

  EXPECT_TRUE(bench.port.Run());

  EXPECT_EQ(bench.fake.started_at, (std::vector<Time>{0, 100 * kMicrosecond, 200 * kMicrosecond}));
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(requests[i]->completions, 1);
    EXPECT_EQ(requests[i]->SrbStatus(), SRB_STATUS_SUCCESS);
    EXPECT_EQ(requests[i]->started_at, static_cast<Time>(i) * 100 * kMicrosecond);
    EXPECT_EQ(requests[i]->completed_at, static_cast<Time>(i + 1) * 100 * kMicrosecond);
  }
  // One NextRequest per Complete, three in all.
  EXPECT_EQ(bench.port.NextRequestCount(), 3u);
  EXPECT_EQ(bench.port.InterruptCalls(), 3u);
  EXPECT_TRUE(bench.port.Outstanding().empty());
  EXPECT_TRUE(bench.violations.Empty()) << Described(bench.violations);
}

TEST(PortRequestTest, TheNextRequestWaitsForNextRequest) {
  // HwStartIo completes at once but only the interrupt 50 us later asks for the next request, so
  // the second starts at 50 us rather than 0.
  Bench bench;
  bench.RaiseLineAfterGo(50 * kMicrosecond);
  // Completes at once but asks for the next request only at the interrupt.
  bench.fake.start_io = [](FakeExtension* ext, PSCSI_REQUEST_BLOCK srb) -> BOOLEAN {
    srb->SrbStatus = SRB_STATUS_SUCCESS;
    ScsiPortNotification(RequestComplete, ext, srb);
    ScsiPortWriteRegisterUlong(Reg32(ext, kGoRegister), 1);
    return TRUE;
  };
  bench.fake.interrupt = [](FakeExtension* ext) -> BOOLEAN {
    ScsiPortWriteRegisterUlong(Reg32(ext, kStatusRegister), 0);
    ScsiPortNotification(NextRequest, ext);
    return TRUE;
  };
  ASSERT_EQ(bench.Load(), kStatusSuccess);
  auto first = sim::MakeRequest(SRB_FUNCTION_EXECUTE_SCSI, 0);
  auto second = sim::MakeRequest(SRB_FUNCTION_EXECUTE_SCSI, 0);
  bench.port.Submit(first);
  bench.port.Submit(second);

  EXPECT_TRUE(bench.port.Run());

  // The first request completed inside HwStartIo at time 0, before its interrupt.
  EXPECT_EQ(first->completed_at, 0u);
  EXPECT_EQ(second->started_at, 50 * kMicrosecond);
  EXPECT_TRUE(bench.violations.Empty()) << Described(bench.violations);
}

TEST(PortRequestTest, StartNowReachesTheDriverWhileAnotherRequestIsInProgress) {
  Bench bench;
  bench.RaiseLineAfterGo(100 * kMicrosecond);
  bench.fake.start_io = [](FakeExtension* ext, PSCSI_REQUEST_BLOCK srb) -> BOOLEAN {
    if (ext->current != nullptr) {  // busy: answered at once, no NextRequest
      srb->SrbStatus = SRB_STATUS_BUSY;
      ScsiPortNotification(RequestComplete, ext, srb);
      return TRUE;
    }
    return HoldAndGo(ext, srb);
  };
  bench.fake.interrupt = CompleteOnInterrupt;
  ASSERT_EQ(bench.Load(), kStatusSuccess);
  auto running = sim::MakeRequest(SRB_FUNCTION_EXECUTE_SCSI, 0);
  auto intruder = sim::MakeRequest(SRB_FUNCTION_EXECUTE_SCSI, 0);
  bench.port.Submit(running);
  // Runs 10 us, before the line rises at 100 us, so the first request is still held.
  bench.port.RunFor(10 * kMicrosecond);
  ASSERT_FALSE(running->Completed());

  // StartNow reaches HwStartIo without waiting for NextRequest, so the intruder meets a held
  // request and is answered busy at once.
  bench.port.StartNow(intruder);

  EXPECT_EQ(bench.fake.started.size(), 2u);
  EXPECT_EQ(intruder->SrbStatus(), SRB_STATUS_BUSY);
  // Started at the moment StartNow was called, 10 us in.
  EXPECT_EQ(intruder->started_at, 10 * kMicrosecond);
  EXPECT_TRUE(bench.port.Run());
  EXPECT_EQ(running->SrbStatus(), SRB_STATUS_SUCCESS);
  // The busy answer did not disturb the held request, which still completes at its interrupt.
  EXPECT_EQ(running->completed_at, 100 * kMicrosecond);
  EXPECT_TRUE(bench.violations.Empty()) << Described(bench.violations);
}

TEST(PortRequestTest, TheDriverSeesAPortOwnedBlockAndTheCallerGetsItsDataBack) {
  Bench bench;
  std::vector<std::uint8_t> seen;
  // Copied inside HwStartIo, so it shows the block exactly as the port handed it over.
  SCSI_REQUEST_BLOCK block{};
  bench.fake.start_io = [&](FakeExtension* ext, PSCSI_REQUEST_BLOCK srb) -> BOOLEAN {
    block = *srb;
    auto* data = static_cast<std::uint8_t*>(srb->DataBuffer);
    seen.assign(data, data + srb->DataTransferLength);
    // Overwrites each byte with 0xF0 ^ i, e.g. byte 1 becomes 0xF1, so the caller's data after
    // Execute shows the port copied the buffer back.
    for (ULONG i = 0; i < srb->DataTransferLength; ++i) data[i] = static_cast<std::uint8_t>(0xF0 ^ i);
    Complete(ext, srb, SRB_STATUS_SUCCESS);
    return TRUE;
  };
  ASSERT_EQ(bench.Load(), kStatusSuccess);
  // The third argument becomes the block's TargetId and the fourth its Lun, as the sense and
  // completion tests show.
  auto request = sim::MakeScsiRequest({0x2A, 0, 0, 0, 0, 0, 0, 0, 1, 0}, 512, 0, 0);
  for (std::size_t i = 0; i < request->data.size(); ++i) request->data[i] = static_cast<std::uint8_t>(i);
  const std::vector<std::uint8_t> original = request->data;

  bench.port.Execute(request);

  // The driver saw the caller's bytes, so the port copied them into its own buffer before
  // HwStartIo.
  EXPECT_EQ(seen, original);
  EXPECT_EQ(block.Length, sizeof(SCSI_REQUEST_BLOCK));
  EXPECT_EQ(block.Function, SRB_FUNCTION_EXECUTE_SCSI);
  EXPECT_EQ(block.CdbLength, 10);
  EXPECT_EQ(block.Cdb[0], 0x2A);
  EXPECT_EQ(block.DataTransferLength, 512u);
  EXPECT_EQ(block.SrbFlags, static_cast<ULONG>(SRB_FLAGS_DATA_OUT));
  // The request set no timeout, so the block carries the port's default.
  EXPECT_EQ(block.TimeOutValue, PortOptions{}.default_timeout_seconds);
  EXPECT_EQ(block.SenseInfoBufferLength, 18);
  EXPECT_NE(block.SenseInfoBuffer, nullptr);
  EXPECT_NE(block.SrbExtension, nullptr);
  // Still pending at hand-out; only the miniport sets a final status.
  EXPECT_EQ(block.SrbStatus, SRB_STATUS_PENDING);
  ASSERT_EQ(request->data.size(), 512u);
  for (std::size_t i = 0; i < request->data.size(); ++i)
    ASSERT_EQ(request->data[i], static_cast<std::uint8_t>(0xF0 ^ i)) << i;
  EXPECT_EQ(request->SrbStatus(), SRB_STATUS_SUCCESS);
  EXPECT_EQ(request->srb.DataTransferLength, 512u);
  EXPECT_TRUE(bench.violations.Empty()) << Described(bench.violations);
}

TEST(PortRequestTest, ANullBufferRequestHandsTheDriverNoBuffer) {
  Bench bench;
  // Preset to a non-null value, so a null result proves the driver really saw no buffer.
  PVOID buffer = reinterpret_cast<PVOID>(1);
  ULONG length = 0;
  bench.fake.start_io = [&](FakeExtension* ext, PSCSI_REQUEST_BLOCK srb) -> BOOLEAN {
    buffer = srb->DataBuffer;
    length = srb->DataTransferLength;
    Complete(ext, srb, SRB_STATUS_SUCCESS);
    return TRUE;
  };
  ASSERT_EQ(bench.Load(), kStatusSuccess);
  auto request = sim::MakeRequest(SRB_FUNCTION_EXECUTE_SCSI, 64);
  request->null_buffer = true;

  bench.port.Execute(request);

  EXPECT_EQ(buffer, nullptr);
  // The length is passed unchanged even though there is no buffer.
  EXPECT_EQ(length, 64u);
  EXPECT_TRUE(bench.violations.Empty()) << Described(bench.violations);
}

// REQUEST SENSE answers with these bytes; anything else ends as the test says.
const std::uint8_t kSense[18] = {0x70, 0, 0x02, 0, 0, 0, 0, 10, 0, 0, 0, 0, 0x3A, 0, 0, 0, 0, 0};

TEST(PortRequestTest, ACheckConditionIsFollowedByTheFetchOfItsSenseData) {
  struct Case {
    const char* name;
    bool port_option;
    UCHAR sense_length;
    UCHAR scsi_status;
    bool fetched;
  };
  // The sense fetch happens only with the option on, a non-zero sense buffer, and a check
  // condition; each other case drops one of the three.
  const Case cases[] = {
      {"check condition", true, 18, SCSISTAT_CHECK_CONDITION, true},
      {"option off", false, 18, SCSISTAT_CHECK_CONDITION, false},
      {"no sense buffer", true, 0, SCSISTAT_CHECK_CONDITION, false},
      {"good status", true, 18, SCSISTAT_GOOD, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PortOptions options;
    options.request_sense_after_check_condition = c.port_option;
    Bench bench(options);
    bench.fake.start_io = [&](FakeExtension* ext, PSCSI_REQUEST_BLOCK srb) -> BOOLEAN {
      // The fetch is answered with kSense, copying at most the smaller of the transfer length and
      // 18 bytes.
      if (srb->Cdb[0] == 0x03) {
        std::memcpy(srb->DataBuffer, kSense, std::min<ULONG>(srb->DataTransferLength, 18));
        Complete(ext, srb, SRB_STATUS_SUCCESS);
      } else if (srb->Cdb[0] == 0x28) {
        const bool failed = c.scsi_status == SCSISTAT_CHECK_CONDITION;
        // A check condition is reported as SRB_STATUS_ERROR with that SCSI status; a good status
        // completes with success.
        Complete(ext, srb, failed ? SRB_STATUS_ERROR : SRB_STATUS_SUCCESS, c.scsi_status);
      } else {
        Complete(ext, srb, SRB_STATUS_SUCCESS);
      }
      return TRUE;
    };
    ASSERT_EQ(bench.Load(), kStatusSuccess);
    // Target 0, LUN 1, so the fetch is expected to address the same target and LUN.
    auto read = sim::MakeScsiRequest({0x28, 0, 0, 0, 0, 0, 0, 0, 1, 0}, 512, 0, 1);
    read->srb.SenseInfoBufferLength = c.sense_length;
    // Submitted after the read, so the expected order shows the fetch goes ahead of requests
    // already queued.
    auto queued = sim::MakeScsiRequest({0x00, 0, 0, 0, 0, 0}, 0);
    bench.port.Submit(read);
    bench.port.Submit(queued);

    EXPECT_TRUE(bench.port.Run());

    std::vector<UCHAR> opcodes;
    for (const auto& srb : bench.fake.started) opcodes.push_back(srb.Cdb[0]);
    if (c.fetched) {
      EXPECT_EQ(opcodes, (std::vector<UCHAR>{0x28, 0x03, 0x00}));
      const SCSI_REQUEST_BLOCK& sense = bench.fake.started[1];
      EXPECT_EQ(sense.Function, SRB_FUNCTION_EXECUTE_SCSI);
      EXPECT_EQ(sense.CdbLength, 6);
      EXPECT_EQ(sense.Cdb[4], 18);
      EXPECT_EQ(sense.DataTransferLength, 18u);
      EXPECT_EQ(sense.TargetId, 0);
      EXPECT_EQ(sense.Lun, 1);
      EXPECT_TRUE(read->sense_fetched);
      EXPECT_EQ(read->sense, std::vector<std::uint8_t>(kSense, kSense + 18));
      // The raw status carries the AUTOSENSE_VALID flag, while SrbStatus() on the next line gives
      // the status without it.
      EXPECT_EQ(read->srb.SrbStatus, SRB_STATUS_ERROR | SRB_STATUS_AUTOSENSE_VALID);
      EXPECT_EQ(read->SrbStatus(), SRB_STATUS_ERROR);
    } else {
      EXPECT_EQ(opcodes, (std::vector<UCHAR>{0x28, 0x00}));
      EXPECT_FALSE(read->sense_fetched);
      EXPECT_EQ(read->srb.SrbStatus & SRB_STATUS_AUTOSENSE_VALID, 0);
    }
    EXPECT_EQ(read->ScsiStatus(), c.scsi_status);
    EXPECT_TRUE(bench.violations.Empty()) << Described(bench.violations);
  }
}

TEST(PortRequestTest, ARequestPastItsDeadlineLeadsToABusReset) {
  struct Case {
    const char* name;
    ULONG timeout_value;
    Time deadline;
  };
  // A TimeOutValue of zero falls back to the port's default timeout.
  const Case cases[] = {
      {"the request's own timeout", 3, 3 * kSecond},
      {"the default timeout", 0, PortOptions{}.default_timeout_seconds * kSecond},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bench bench;
    bench.fake.start_io = [](FakeExtension* ext, PSCSI_REQUEST_BLOCK srb) -> BOOLEAN {
      if (srb->Cdb[0] == 0x28) return HoldRequest(ext, srb);  // the device never answers
      Complete(ext, srb, SRB_STATUS_SUCCESS);
      return TRUE;
    };
    ASSERT_EQ(bench.Load(), kStatusSuccess);
    auto stuck = sim::MakeScsiRequest({0x28, 0, 0, 0, 0, 0, 0, 0, 1, 0}, 512);
    stuck->srb.TimeOutValue = c.timeout_value;
    auto next = sim::MakeScsiRequest({0x00, 0, 0, 0, 0, 0}, 0);
    bench.port.Submit(stuck);
    bench.port.Submit(next);

    EXPECT_TRUE(bench.port.Run());

    EXPECT_EQ(bench.fake.resets, std::vector<ULONG>{0});
    // The one reset comes exactly at the deadline measured from the start at 0.
    EXPECT_EQ(bench.fake.reset_at, std::vector<Time>{c.deadline});
    EXPECT_TRUE(stuck->timed_out);
    EXPECT_TRUE(stuck->completed_by_reset);
    EXPECT_EQ(stuck->SrbStatus(), SRB_STATUS_BUS_RESET);
    EXPECT_EQ(stuck->completed_at, c.deadline);
    // The default reset_bus held a request and so asked for the next, letting the queued request
    // start at the deadline.
    EXPECT_EQ(next->SrbStatus(), SRB_STATUS_SUCCESS);
    EXPECT_EQ(next->started_at, c.deadline);
    EXPECT_TRUE(bench.violations.Empty()) << Described(bench.violations);
  }
}

TEST(PortRequestTest, StallsAdvanceVirtualTimeAndRunDueEvents) {
  Bench bench;
  ULONG polls = 0;
  // Each 1 us stall runs events falling due, so the Poke at 500 us is seen after 500 polls; the
  // 1500 us stall then brings the total to 2000 us over 501 stalls.
  bench.fake.start_io = [&](FakeExtension* ext, PSCSI_REQUEST_BLOCK srb) -> BOOLEAN {
    while (ScsiPortReadRegisterUlong(Reg32(ext, kReadyRegister)) == 0 && polls <= kPollLimit) {
      ScsiPortStallExecution(1);
      ++polls;
    }
    ScsiPortStallExecution(1500);
    Complete(ext, srb, SRB_STATUS_SUCCESS);
    return TRUE;
  };
  ASSERT_EQ(bench.Load(), kStatusSuccess);
  // Scheduled against the virtual clock; only stalls move time forward inside HwStartIo.
  bench.clock.ScheduleAt(500 * kMicrosecond, [&] { bench.device.Poke(kReadyRegister, 4, 1); });

  auto request = bench.port.Execute(sim::MakeRequest(SRB_FUNCTION_EXECUTE_SCSI, 0));

  EXPECT_EQ(polls, 500u);
  EXPECT_EQ(bench.port.StallCalls(), 501u);
  EXPECT_EQ(bench.port.StalledTime(), 2000 * kMicrosecond);
  EXPECT_EQ(request->completed_at, 2000 * kMicrosecond);
  EXPECT_TRUE(bench.violations.Empty()) << Described(bench.violations);
}

// An exhausted poll only moves the virtual clock: kPollLimit + 1 stalls of 1 us each, with the
// clock equal to the stalled time.
TEST(PortRequestTest, ABoundedPollThatRunsOutCostsOnlyVirtualTime) {
  Bench bench;
  ULONG polls = 0;
  bench.fake.start_io = [&](FakeExtension* ext, PSCSI_REQUEST_BLOCK srb) -> BOOLEAN {
    while (ScsiPortReadRegisterUlong(Reg32(ext, kReadyRegister)) == 0 && polls <= kPollLimit) {
      ScsiPortStallExecution(1);
      ++polls;
    }
    Complete(ext, srb, SRB_STATUS_TIMEOUT);
    return TRUE;
  };
  ASSERT_EQ(bench.Load(), kStatusSuccess);

  auto request = bench.port.Execute(sim::MakeRequest(SRB_FUNCTION_EXECUTE_SCSI, 0));

  EXPECT_EQ(bench.port.StallCalls(), kPollLimit + 1);
  EXPECT_EQ(bench.port.StalledTime(), (kPollLimit + 1) * kMicrosecond);
  // Nothing but the stalls moved the clock, so Now equals the stalled time.
  EXPECT_EQ(bench.clock.Now(), (kPollLimit + 1) * kMicrosecond);
  EXPECT_EQ(request->SrbStatus(), SRB_STATUS_TIMEOUT);
}

TEST(PortRequestTest, CompleteRequestEndsTheMatchingOutstandingRequests) {
  struct Case {
    const char* name;
    UCHAR target;
    bool first_done, second_done;
  };
  // With both held requests on target 0 and target 1, target 1 ends only the second, 0xFF ends
  // both, and target 5 ends neither.
  const Case cases[] = {
      {"target 1 only", 1, false, true},
      {"every target", 0xFF, true, true},
      {"a target with nothing outstanding", 5, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bench bench;
    bench.fake.start_io = HoldRequest;
    // Completes by target with the LUN wildcard and asks for no next request.
    bench.fake.reset_bus = [&](FakeExtension* ext, ULONG) -> BOOLEAN {
      ScsiPortCompleteRequest(ext, 0, c.target, 0xFF, SRB_STATUS_BUS_RESET);
      return TRUE;
    };
    ASSERT_EQ(bench.Load(), kStatusSuccess);
    auto first = sim::MakeScsiRequest({0x00, 0, 0, 0, 0, 0}, 0, 0);
    auto second = sim::MakeScsiRequest({0x00, 0, 0, 0, 0, 0}, 0, 1);
    // StartNow twice with HoldRequest leaves both outstanding at once, the second as current.
    bench.port.StartNow(first);
    bench.port.StartNow(second);

    bench.port.ResetBus(0);

    EXPECT_EQ(first->Completed(), c.first_done);
    EXPECT_EQ(second->Completed(), c.second_done);
    for (const auto& r : {first, second}) {
      if (!r->Completed()) continue;
      EXPECT_TRUE(r->completed_by_reset);
      EXPECT_EQ(r->SrbStatus(), SRB_STATUS_BUS_RESET);
    }
    // Whatever the completion left behind stays outstanding.
    EXPECT_EQ(bench.port.Outstanding().size(),
              static_cast<std::size_t>(!c.first_done) + static_cast<std::size_t>(!c.second_done));
    EXPECT_TRUE(bench.violations.Empty()) << Described(bench.violations);
  }
}

// ===========================================================================
// The detectors, each shown catching a bad miniport, and a good miniport
// that sets none of them off.

// A miniport that moves data through the data port, one interrupt per
// request, and completes as it should.
TEST(PortDetectorTest, AWellBehavedMiniportSetsOffNoDetector) {
  Bench bench;
  bench.RaiseLineAfterGo(30 * kMicrosecond);
  bench.fake.start_io = HoldAndGo;
  // Moves one word per buffer call, reading when the block's flags say DATA_IN and writing
  // otherwise, then completes.
  bench.fake.interrupt = [](FakeExtension* ext) -> BOOLEAN {
    if (ScsiPortReadRegisterUlong(Reg32(ext, kStatusRegister)) == 0) return FALSE;
    ScsiPortWriteRegisterUlong(Reg32(ext, kStatusRegister), 0);
    PSCSI_REQUEST_BLOCK srb = ext->current;
    auto* word = static_cast<PULONG>(srb->DataBuffer);
    for (ULONG i = 0; i < srb->DataTransferLength / 4; ++i) {
      if (srb->SrbFlags & SRB_FLAGS_DATA_IN)
        ScsiPortReadRegisterBufferUlong(Reg32(ext, FakeDevice::kDataPort), word + i, 1);
      else
        ScsiPortWriteRegisterBufferUlong(Reg32(ext, FakeDevice::kDataPort), word + i, 1);
    }
    Complete(ext, srb, SRB_STATUS_SUCCESS);
    return TRUE;
  };
  ASSERT_EQ(bench.Load(), kStatusSuccess);
  // 128 words make 512 bytes; the last, 0xC0DE0000 | 127, is 0xC0DE007F and lands at offset 508.
  for (std::uint32_t i = 0; i < 128; ++i) bench.device.data_in.push_back(0xC0DE0000 | i);
  auto read = sim::MakeScsiRequest({0x28, 0, 0, 0, 0, 0, 0, 0, 1, 0}, 512);
  auto write = sim::MakeScsiRequest({0x2A, 0, 0, 0, 0, 0, 0, 0, 1, 0}, 16);
  // Four little-endian words, read out by the device as 1, 2, 3, 4.
  write->data = {1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0, 4, 0, 0, 0};
  bench.port.Submit(read);
  bench.port.Submit(write);

  EXPECT_TRUE(bench.port.Run());
  bench.port.CheckAllCompleted();

  ULONG last = 0;
  std::memcpy(&last, read->data.data() + 508, 4);
  EXPECT_EQ(last, 0xC0DE007Fu);
  EXPECT_EQ(bench.device.data_out, (std::vector<std::uint32_t>{1, 2, 3, 4}));
  // Handed back: the port holds on to neither request nor its data.
  EXPECT_EQ(read.use_count(), 1);
  // A use count of one means the test's pointer is the only owner left.
  EXPECT_EQ(write.use_count(), 1);
  EXPECT_TRUE(bench.violations.Empty()) << Described(bench.violations);
}

TEST(PortDetectorTest, CatchesARequestCompletedTwice) {
  struct Case {
    const char* name;
    bool again_at_interrupt;
  };
  // The second completion comes either at once or from the interrupt 10 us later; both must be
  // caught.
  const Case cases[] = {{"twice in one call", false}, {"again in a later interrupt", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bench bench;
    bench.RaiseLineAfterGo(10 * kMicrosecond);
    bench.fake.start_io = [&](FakeExtension* ext, PSCSI_REQUEST_BLOCK srb) -> BOOLEAN {
      ext->current = srb;
      srb->SrbStatus = SRB_STATUS_SUCCESS;
      ScsiPortNotification(RequestComplete, ext, srb);
      if (c.again_at_interrupt) {
        ScsiPortWriteRegisterUlong(Reg32(ext, kGoRegister), 1);
      } else {
        ScsiPortNotification(RequestComplete, ext, srb);
      }
      // Asked after the completion in both cases.
      ScsiPortNotification(NextRequest, ext);
      return TRUE;
    };
    bench.fake.interrupt = [](FakeExtension* ext) -> BOOLEAN {
      ScsiPortWriteRegisterUlong(Reg32(ext, kStatusRegister), 0);
      ScsiPortNotification(RequestComplete, ext, ext->current);  // the stale block
      return TRUE;
    };
    ASSERT_EQ(bench.Load(), kStatusSuccess);

    auto request = bench.port.Execute(sim::MakeRequest(SRB_FUNCTION_EXECUTE_SCSI, 0));
    // 100 us covers the line raised 10 us after go.
    bench.port.RunFor(100 * kMicrosecond);  // the later interrupt, if any

    // Both completions are counted, and the second is what is reported.
    EXPECT_EQ(request->completions, 2);
    EXPECT_TRUE(bench.violations.Has(ViolationKind::kCompletedTwice)) << Described(bench.violations);
  }
}

TEST(PortDetectorTest, CatchesARequestThatIsNeverCompleted) {
  Bench bench;
  bench.fake.start_io = HoldRequest;
  // Completes nothing, so only the port's giving up ends the request.
  bench.fake.reset_bus = [](FakeExtension*, ULONG) -> BOOLEAN { return TRUE; };  // completes nothing
  ASSERT_EQ(bench.Load(), kStatusSuccess);
  auto forgotten = sim::MakeRequest(SRB_FUNCTION_EXECUTE_SCSI, 0);
  // Two seconds, so the reset and the port's giving up come at 2 s.
  forgotten->srb.TimeOutValue = 2;
  bench.port.Submit(forgotten);

  // The port gives up on it after the reset, so the run still ends.
  EXPECT_TRUE(bench.port.Run());

  EXPECT_TRUE(bench.violations.Has(ViolationKind::kNeverCompleted));
  EXPECT_TRUE(forgotten->timed_out);
  EXPECT_FALSE(forgotten->Completed());
  // Given up by the port, it reads as a timeout yet never counts as completed by the driver.
  EXPECT_EQ(forgotten->SrbStatus(), SRB_STATUS_TIMEOUT);
  EXPECT_EQ(forgotten->completed_at, 2 * kSecond);
  EXPECT_EQ(bench.fake.resets.size(), 1u);
  EXPECT_TRUE(bench.port.Outstanding().empty());
}

TEST(PortDetectorTest, CheckAllCompletedReportsEveryRequestLeftBehind) {
  Bench bench;
  bench.fake.start_io = HoldRequest;
  ASSERT_EQ(bench.Load(), kStatusSuccess);
  // The first is held by HoldRequest and never asks for the next, so the second is never started.
  bench.port.Submit(sim::MakeRequest(SRB_FUNCTION_EXECUTE_SCSI, 0));  // started, held
  bench.port.Submit(sim::MakeRequest(SRB_FUNCTION_EXECUTE_SCSI, 0));  // never started
  bench.port.RunFor(kMillisecond);
  ASSERT_EQ(bench.port.Outstanding().size(), 2u);

  bench.port.CheckAllCompleted();

  // One kNeverCompleted for each request left, started or not.
  ASSERT_EQ(bench.violations.List().size(), 2u) << Described(bench.violations);
  for (const auto& v : bench.violations.List()) EXPECT_EQ(v.kind, ViolationKind::kNeverCompleted);
}

TEST(PortDetectorTest, CatchesNextRequestBeforeTheRequestCompletes) {
  Bench bench;
  bench.RaiseLineAfterGo(10 * kMicrosecond);
  bench.fake.start_io = [](FakeExtension* ext, PSCSI_REQUEST_BLOCK srb) -> BOOLEAN {
    HoldAndGo(ext, srb);
    ScsiPortNotification(NextRequest, ext);  // too early
    return TRUE;
  };
  bench.fake.interrupt = CompleteOnInterrupt;
  ASSERT_EQ(bench.Load(), kStatusSuccess);

  auto request = bench.port.Execute(sim::MakeRequest(SRB_FUNCTION_EXECUTE_SCSI, 0));

  // The request still completes at its interrupt; only the early NextRequest is reported.
  EXPECT_TRUE(request->Completed());
  EXPECT_TRUE(bench.violations.Has(ViolationKind::kNextRequestTooEarly)) << Described(bench.violations);
}

TEST(PortDetectorTest, CatchesAWriteToAGuardByteAroundTheBuffer) {
  struct Case {
    const char* name;
    std::ptrdiff_t offset;  // from the start of the data
    bool overrun;
    bool complete_first;  // written before completing, or while still in progress
  };
  constexpr std::ptrdiff_t kLength = 512;
  // Guard areas reach 64 bytes on each side: offsets -64 and 575 are caught, the first and last
  // data bytes are not.
  const Case cases[] = {
      {"first byte", 0, false, true},
      {"last byte", kLength - 1, false, true},
      {"byte before", -1, true, true},
      {"farthest guard byte before", -64, true, true},
      {"byte after", kLength, true, true},
      {"farthest guard byte after", kLength + 63, true, true},
      {"byte after, request still in progress", kLength, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bench bench;
    bench.fake.start_io = [&](FakeExtension* ext, PSCSI_REQUEST_BLOCK srb) -> BOOLEAN {
      FlipByte(srb->DataBuffer, c.offset);
      // Without completion the request is still outstanding when StartNow returns, yet the flip is
      // reported.
      if (c.complete_first) Complete(ext, srb, SRB_STATUS_SUCCESS);
      return TRUE;
    };
    ASSERT_EQ(bench.Load(), kStatusSuccess);

    bench.port.StartNow(sim::MakeScsiRequest({0x28, 0, 0, 0, 0, 0, 0, 0, 1, 0}, kLength));

    EXPECT_EQ(bench.violations.Has(ViolationKind::kBufferOverrun), c.overrun) << Described(bench.violations);
  }
}

TEST(PortDetectorTest, CatchesADataPortTransferIntoAGuardArea) {
  struct Case {
    const char* name;
    bool to_device;
    std::ptrdiff_t offset;  // from the start of the data; 0x7FFF: a buffer of the driver's own
    bool overrun;
  };
  constexpr ULONG kLength = 16;
  // A word read at offset 14 covers bytes 14 to 17, two of them guard bytes; a word written from
  // -4 is read wholly from the guard; the driver's own stack buffer is no port buffer at all.
  const Case cases[] = {
      {"read into the last word", false, kLength - 4, false},
      {"read straddling the end", false, kLength - 2, true},
      {"write from the word before", true, -4, true},
      {"write from the first word", true, 0, false},
      {"read into the driver's own stack", false, 0x7FFF, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bench bench;
    bench.fake.start_io = [&](FakeExtension* ext, PSCSI_REQUEST_BLOCK srb) -> BOOLEAN {
      ULONG own[2] = {};
      auto* target = c.offset == 0x7FFF ? reinterpret_cast<PULONG>(own)
                                        : reinterpret_cast<PULONG>(static_cast<PUCHAR>(srb->DataBuffer) + c.offset);
      if (c.to_device)
        ScsiPortWriteRegisterBufferUlong(Reg32(ext, FakeDevice::kDataPort), target, 1);
      else
        ScsiPortReadRegisterBufferUlong(Reg32(ext, FakeDevice::kDataPort), target, 1);
      Complete(ext, srb, SRB_STATUS_SUCCESS);
      return TRUE;
    };
    ASSERT_EQ(bench.Load(), kStatusSuccess);
    // One word queued, for the read cases to consume.
    bench.device.data_in = {0x12345678};

    bench.port.Execute(sim::MakeScsiRequest({0x28, 0, 0, 0, 0, 0, 0, 0, 1, 0}, kLength));

    EXPECT_EQ(bench.violations.Has(ViolationKind::kBufferOverrun), c.overrun) << Described(bench.violations);
    // An overrun is listed once, and no other violation appears in any case.
    EXPECT_EQ(bench.violations.List().size(), c.overrun ? 1u : 0u) << Described(bench.violations);
    // The transfer itself still reached the device.
    EXPECT_EQ(c.to_device ? bench.device.data_out.size() : bench.device.data_in.size(), c.to_device ? 1u : 0u);
  }
}

TEST(PortDetectorTest, CatchesAnInterruptTheDriverKeepsDeclining) {
  PortOptions options;
  // A low threshold, so the storm is caught after a handful of calls.
  options.storm_threshold = 8;
  Bench bench(options);
  ASSERT_EQ(bench.Load(), kStatusSuccess);
  bench.device.SetLine(true);  // the driver's interrupt routine always declines

  // The port cannot go quiet while the line stays up, so Run returns false.
  EXPECT_FALSE(bench.port.Run(10 * kMillisecond));

  EXPECT_GE(bench.port.InterruptCalls(), 8u);
  // The port stops calling soon after the threshold, well before 10 ms of calls.
  EXPECT_LT(bench.port.InterruptCalls(), 100u);
  ASSERT_EQ(bench.violations.List().size(), 1u) << Described(bench.violations);
  EXPECT_EQ(bench.violations.List()[0].kind, ViolationKind::kInterruptStorm);
}

TEST(PortDetectorTest, CatchesAnInterruptClaimedButNeverCleared) {
  Bench bench;
  // Claims every interrupt but never acknowledges, so the line stays up.
  bench.fake.interrupt = [](FakeExtension*) -> BOOLEAN { return TRUE; };
  ASSERT_EQ(bench.Load(), kStatusSuccess);
  bench.device.SetLine(true);

  EXPECT_FALSE(bench.port.Run(kMillisecond));

  // Claimed calls keep coming past 100000 within 1 ms before the storm is reported, and it is
  // reported once.
  EXPECT_GE(bench.port.InterruptCalls(), 100000u);
  ASSERT_EQ(bench.violations.List().size(), 1u) << Described(bench.violations);
  EXPECT_EQ(bench.violations.List()[0].kind, ViolationKind::kInterruptStorm);
}

TEST(PortDetectorTest, ADeclinedInterruptThatTimeClearsIsNoStorm) {
  PortOptions options;
  options.storm_threshold = 8;
  Bench bench(options);
  // Declines, but waits a little each time; the device drops the line at 5 us.
  bench.fake.interrupt = [](FakeExtension*) -> BOOLEAN {
    ScsiPortStallExecution(1);
    return FALSE;
  };
  ASSERT_EQ(bench.Load(), kStatusSuccess);
  bench.device.SetLine(true);
  // Each declined call stalls 1 us, so time reaches 5 us and the line drops after five calls.
  bench.clock.ScheduleAt(5 * kMicrosecond, [&] { bench.device.SetLine(false); });

  EXPECT_TRUE(bench.port.Run());

  EXPECT_EQ(bench.port.InterruptCalls(), 5u);
  EXPECT_TRUE(bench.violations.Empty()) << Described(bench.violations);
}

// ===========================================================================
// The port's own costs: each HwStartIo comes the request overhead after the
// request's start, each HwInterrupt the interrupt latency after the line
// rose (or stayed up).

TEST(PortCostTest, RequestOverheadAndInterruptLatencyComeBeforeTheCallbacks) {
  PortOptions options;
  options.costs.request_overhead = 20 * kMicrosecond;
  options.costs.interrupt_latency = 7 * kMicrosecond;
  Bench bench(options);
  bench.RaiseLineAfterGo(100 * kMicrosecond);
  bench.fake.start_io = HoldAndGo;
  std::vector<Time> interrupted_at;
  bench.fake.interrupt = [&](FakeExtension* ext) {
    interrupted_at.push_back(bench.clock.Now());
    return CompleteOnInterrupt(ext);
  };
  ASSERT_EQ(bench.Load(), kStatusSuccess);
  std::vector<RequestPtr> requests;
  for (int i = 0; i < 2; ++i) {
    requests.push_back(sim::MakeRequest(SRB_FUNCTION_EXECUTE_SCSI, 0));
    bench.port.Submit(requests.back());
  }

  EXPECT_TRUE(bench.port.Run());

  // Each request: 20 us to HwStartIo, 100 us to the line, 7 us to HwInterrupt.
  constexpr Time kRequest = (20 + 100 + 7) * kMicrosecond;
  EXPECT_EQ(bench.fake.started_at, (std::vector<Time>{20 * kMicrosecond, kRequest + 20 * kMicrosecond}));
  EXPECT_EQ(interrupted_at, (std::vector<Time>{kRequest, 2 * kRequest}));
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(requests[i]->started_at, static_cast<Time>(i) * kRequest);
    EXPECT_EQ(requests[i]->completed_at, static_cast<Time>(i + 1) * kRequest);
  }
  // Only the port's own costs are charged, 2 × (20 + 7) = 54 us; the device's 100 us delay is not.
  EXPECT_EQ(bench.clock.Charged(), 2 * (20 + 7) * kMicrosecond);
  EXPECT_TRUE(bench.violations.Empty()) << Described(bench.violations);
}

TEST(PortCostTest, ALineThatDropsDuringTheLatencyInterruptsNothing) {
  PortOptions options;
  options.costs.interrupt_latency = 10 * kMicrosecond;
  Bench bench(options);
  ASSERT_EQ(bench.Load(), kStatusSuccess);
  // The line is up from 1 us to 5 us; with 10 us latency the call would come at 11 us, after it
  // dropped, so none is made.
  bench.clock.ScheduleAt(kMicrosecond, [&] { bench.device.SetLine(true); });
  bench.clock.ScheduleAt(5 * kMicrosecond, [&] { bench.device.SetLine(false); });

  EXPECT_TRUE(bench.port.Run());

  EXPECT_EQ(bench.port.InterruptCalls(), 0u);
  EXPECT_TRUE(bench.violations.Empty()) << Described(bench.violations);
}

// The storm watch goes by the time that moves other than by the costs: the
// latency before every call does not hide a driver that keeps declining,
// and a line that time clears is still no storm.
TEST(PortCostTest, TheStormWatchLooksPastTheLatency) {
  struct Case {
    const char* name;
    bool cleared_by_time;
  };
  for (const Case c : {Case{"declined for ever", false}, Case{"cleared at 500 us", true}}) {
    SCOPED_TRACE(c.name);
    PortOptions options;
    options.storm_threshold = 8;
    options.costs.interrupt_latency = 5 * kMicrosecond;
    Bench bench(options);
    ASSERT_EQ(bench.Load(), kStatusSuccess);
    bench.device.SetLine(true);
    // Each call costs 5 us latency plus a 100 us stall, so a few calls pass before the line drops
    // at 500 us.
    if (c.cleared_by_time) bench.clock.ScheduleAt(500 * kMicrosecond, [&] { bench.device.SetLine(false); });
    bench.fake.interrupt = [&](FakeExtension*) -> BOOLEAN {
      if (c.cleared_by_time) ScsiPortStallExecution(100);
      return FALSE;
    };

    // Run returns true only when everything went quiet, which is just the cleared case.
    EXPECT_EQ(bench.port.Run(10 * kMillisecond), c.cleared_by_time);

    if (c.cleared_by_time) {
      EXPECT_TRUE(bench.violations.Empty()) << Described(bench.violations);
    } else {
      EXPECT_GE(bench.port.InterruptCalls(), 8u);
      EXPECT_LT(bench.port.InterruptCalls(), 100u);
      ASSERT_EQ(bench.violations.List().size(), 1u) << Described(bench.violations);
      EXPECT_EQ(bench.violations.List()[0].kind, ViolationKind::kInterruptStorm);
    }
  }
}

TEST(PortDetectorTest, ReportsNotificationsTheBenchDoesNotModel) {
  Bench bench;
  ASSERT_EQ(bench.Load(), kStatusSuccess);
  sim::PortBinding binding(bench.port);

  // A notification the bench has no model for is listed as kUnmodelled.
  ScsiPortNotification(ResetDetected, bench.port.Extension());

  EXPECT_TRUE(bench.violations.Has(ViolationKind::kUnmodelled));
}

TEST(PortDetectorTest, ReportsTheCompletionOfABlockThePortNeverHandedOut) {
  Bench bench;
  ASSERT_EQ(bench.Load(), kStatusSuccess);
  sim::PortBinding binding(bench.port);
  // A zeroed block the port never handed out; completing it is a bad service call.
  SCSI_REQUEST_BLOCK foreign{};

  ScsiPortNotification(RequestComplete, bench.port.Extension(), &foreign);

  EXPECT_TRUE(bench.violations.Has(ViolationKind::kBadServiceCall));
}

// Power sequences: the port asks once for the supported control types and
// calls only those; a driver without the restart is found and initialized
// anew after the power-up, as at load.
struct PowerCase {
  const char* name;
  bool registers_control;
  std::vector<SCSI_ADAPTER_CONTROL_TYPE> supported;
  std::vector<SCSI_ADAPTER_CONTROL_TYPE> calls;  // after a standby and a PnP stop and start
  // HwFindAdapter calls over the whole sequence, load included: 3 when the adapter is found anew
  // after both the standby and the PnP start, 1 when restart is supported.
  int find_calls;
};

class PortPower : public ::testing::TestWithParam<PowerCase> {};

TEST_P(PortPower, CallsOnlyTheReportedControlTypes) {
  const PowerCase& c = GetParam();
  Bench bench;
  // Without HwAdapterControl the port makes no control calls at all.
  if (c.registers_control) bench.fake.registration.HwAdapterControl = FakeAdapterControl;
  bench.fake.supported = c.supported;
  ASSERT_EQ(bench.Load(), kStatusSuccess);
  bench.port.Standby();
  bench.port.PnpStop();
  EXPECT_TRUE(bench.port.AdapterStopped());
  bench.port.PnpStart();
  EXPECT_FALSE(bench.port.AdapterStopped());
  EXPECT_EQ(bench.fake.controls, c.calls);
  EXPECT_EQ(bench.fake.find_calls, c.find_calls);
  // Every discovery was followed by one initialization.
  EXPECT_EQ(bench.fake.initialize_calls, c.find_calls);
  // The adapter serves requests again.
  RequestPtr read = bench.port.Execute(sim::MakeScsiRequest({0x28, 0, 0, 0, 0, 0, 0, 0, 1, 0}, 512));
  EXPECT_EQ(read->SrbStatus(), SRB_STATUS_SUCCESS);
  EXPECT_TRUE(bench.violations.Empty()) << bench.violations.Describe();
}

constexpr SCSI_ADAPTER_CONTROL_TYPE kQuery = ScsiQuerySupportedControlTypes;
constexpr SCSI_ADAPTER_CONTROL_TYPE kStop = ScsiStopAdapter;
constexpr SCSI_ADAPTER_CONTROL_TYPE kRestart = ScsiRestartAdapter;
constexpr SCSI_ADAPTER_CONTROL_TYPE kRunning = ScsiSetRunningConfig;

// Read against Standby, PnpStop, PnpStart: the query comes once, at load, and never on
// rediscovery; in "All", ScsiSetBootConfig is supported yet never called, and each power-up gives
// set-running-config before restart.
INSTANTIATE_TEST_SUITE_P(Cases, PortPower,
                         ::testing::Values(PowerCase{"NoAdapterControl", false, {}, {}, 3},
                                           PowerCase{"QueryOnly", true, {kQuery}, {kQuery}, 3},
                                           PowerCase{
                                               "StopWithoutRestart", true, {kQuery, kStop}, {kQuery, kStop, kStop}, 3},
                                           PowerCase{"All",
                                                     true,
                                                     {kQuery, kStop, kRestart, ScsiSetBootConfig, kRunning},
                                                     {kQuery, kStop, kRunning, kRestart, kStop, kRunning, kRestart},
                                                     1}),
                         [](const auto& info) { return std::string(info.param.name); });

// Requests submitted while the adapter is stopped wait for the restart; a
// line raised while stopped is not serviced and is reported.
TEST(PortPowerTest, StoppedAdapterStartsNothingAndALineRaisedIsReported) {
  Bench bench;
  bench.fake.registration.HwAdapterControl = FakeAdapterControl;
  bench.fake.supported = {kQuery, kStop, kRestart, kRunning};
  ASSERT_EQ(bench.Load(), kStatusSuccess);
  bench.port.PnpStop();
  RequestPtr read = sim::MakeScsiRequest({0x28, 0, 0, 0, 0, 0, 0, 0, 1, 0}, 512);
  bench.port.Submit(read);
  // The line rises while the adapter is stopped, so it is reported rather than serviced.
  bench.device.SetLine(true);
  bench.port.RunFor(10 * sim::kMillisecond);
  EXPECT_FALSE(read->Completed());
  // HwInterrupt was never called while stopped.
  EXPECT_EQ(bench.Extension()->interrupts, 0u);
  EXPECT_TRUE(bench.violations.Has(ViolationKind::kStoppedAdapterActive));
  // Lowered before the start, so only the queued read remains to run after the restart.
  bench.device.SetLine(false);
  bench.port.PnpStart();
  bench.port.Run();
  // The request submitted while stopped completes after the restart.
  EXPECT_EQ(read->SrbStatus(), SRB_STATUS_SUCCESS);
}

#if defined(__SANITIZE_ADDRESS__)
// With AddressSanitizer the guard areas are poisoned, so even a read of a
// guard byte, which leaves no trace in the guard, stops the run where it happens.
TEST(PortDetectorDeathTest, AReadOfAGuardByteIsCaughtWhereItHappens) {
  EXPECT_DEATH(
      {
        Bench bench;
        bench.fake.start_io = [](FakeExtension* ext, PSCSI_REQUEST_BLOCK srb) -> BOOLEAN {
          // Reads the byte just before the buffer, which leaves the guard unchanged.
          volatile UCHAR before = static_cast<volatile UCHAR*>(srb->DataBuffer)[-1];
          (void)before;
          Complete(ext, srb, SRB_STATUS_SUCCESS);
          return TRUE;
        };
        bench.Load();
        bench.port.Execute(sim::MakeScsiRequest({0x28, 0, 0, 0, 0, 0, 0, 0, 1, 0}, 512));
      },
      "use-after-poison");
}
#endif

}  // namespace
