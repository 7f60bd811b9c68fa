// The miniport frame as the port driver meets it: the registration record,
// adapter discovery, initialization, request intake, bus reset and adapter
// control. Assertions are on what crosses the port boundary: the record and
// configuration the port holds, the controller's register and configuration
// trace in virtual time, completions and notifications.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "driver/miniport/adapter.h"
#include "sim/bench.h"
#include "tests/support/driver_fixture.h"

namespace {

using sim::AccessKind;
using sim::BusEventKind;
using sim::RequestPtr;
using sim::Time;

constexpr ULONG kStatusSuccess = 0x00000000;
constexpr ULONG kStatusNoSuchDevice = 0xC000000E;
// Tests expect this value in configuration fields that neither the driver nor the bench's port
// set-up wrote. A field still holding it after discovery shows the driver left that field alone.
constexpr ULONG kUninitializedValue = 0xFFFFFFFF;

// Controller registers and configuration bytes, as the controller's own
// documentation names them (the bench's names; never the driver's tables).
namespace hc = sim::hc;

// ---------------------------------------------------------------------------
// Trace helpers.

// One access of the trace, with its time relative to an origin.
struct Step {
  Time at_us;
  AccessKind kind;
  std::uint32_t offset;
  std::uint32_t width;
  std::uint32_t value;
  // Equality compares all five fields. An expected step list therefore matches only if every
  // access agrees in time, kind, offset, width and value, and comes in the same order. PrintTo
  // below lets a failing comparison show each step in readable form.
  bool operator==(const Step&) const = default;
};

// Names an access kind for PrintTo. A value outside the four listed kinds falls through the switch
// and prints as "?".
const char* KindName(AccessKind kind) {
  switch (kind) {
    case AccessKind::kRegisterRead: return "read";
    case AccessKind::kRegisterWrite: return "write";
    case AccessKind::kConfigRead: return "config read";
    case AccessKind::kConfigWrite: return "config write";
  }
  return "?";
}

// gtest finds this overload because it sits in the same namespace as Step. Example output: "{+1500
// us write 0x10/2 = 0x100}". The 96-byte buffer holds any such line, since each number is printed
// in at most 20 digits.
void PrintTo(const Step& step, std::ostream* os) {
  char text[96];
  std::snprintf(text, sizeof text, "{+%llu us %s 0x%X/%u = 0x%X}", static_cast<unsigned long long>(step.at_us),
                KindName(step.kind), step.offset, step.width, step.value);
  *os << text;
}

// Turns accesses from index `first` onward into Steps timed in whole microseconds after `origin`.
// The division truncates, so an access 1500.9 us after the origin reads as 1500. Callers pass an
// origin at or before every access they keep. Passing `first` = 2 skips the two identity reads
// that come before initialization.
std::vector<Step> Steps(const std::vector<sim::Access>& trace, Time origin, std::size_t first = 0) {
  std::vector<Step> steps;
  for (std::size_t i = first; i < trace.size(); ++i) {
    const sim::Access& a = trace[i];
    steps.push_back({(a.at - origin) / sim::kMicrosecond, a.kind, a.offset, a.width, a.value});
  }
  return steps;
}

// W16 and R16 build 16-bit register accesses of width 2. Cfg builds a one-byte configuration
// write. All three are constexpr, so expected traces can be written as plain lists.
constexpr Step W16(Time at_us, std::uint32_t offset, std::uint32_t value) {
  return {at_us, AccessKind::kRegisterWrite, offset, 2, value};
}
constexpr Step R16(Time at_us, std::uint32_t offset, std::uint32_t value) {
  return {at_us, AccessKind::kRegisterRead, offset, 2, value};
}
constexpr Step Cfg(Time at_us, std::uint32_t offset, std::uint32_t value) {
  return {at_us, AccessKind::kConfigWrite, offset, 1, value};
}

// Configuration writes of a trace as (offset, value) pairs, in order.
std::vector<std::pair<std::uint32_t, std::uint32_t>> ConfigWrites(const std::vector<sim::Access>& trace) {
  std::vector<std::pair<std::uint32_t, std::uint32_t>> writes;
  for (const sim::Access& a : trace)
    if (a.kind == AccessKind::kConfigWrite) writes.emplace_back(a.offset, a.value);
  return writes;
}

// Counts events of one kind over the controller's bus trace as it stands. A loop that polls this
// until it reaches a count waits for bus activity, not for register accesses.
std::size_t CountBus(const sim::Controller& controller, BusEventKind kind) {
  std::size_t n = 0;
  for (const sim::BusEvent& e : controller.BusTrace())
    if (e.kind == kind) ++n;
  return n;
}

// The adapter context's bytes, to show that a call left it alone.
std::vector<std::uint8_t> Snapshot(PADAPTER_EXTENSION adapter) {
  // Copies the raw bytes of the adapter context. Comparing two snapshots shows that no byte
  // changed value between them. A write that stores the value already present cannot be seen this
  // way.
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(adapter);
  return std::vector<std::uint8_t>(bytes, bytes + sizeof(ADAPTER_EXTENSION));
}

// Builds a READ(10) whose block count is length / 512, cut to 16 bits. For example, 4096 bytes
// gives 8 blocks. A length that is not a multiple of 512 asks for fewer blocks than the buffer
// holds. The CDB is copied into the request after it is made, together with its length.
RequestPtr Read10Request(std::uint32_t lba, std::uint32_t length) {
  const auto cdb = sim::Cdb10(0x28, lba, static_cast<std::uint16_t>(length / 512));
  RequestPtr request = sim::MakeScsiRequest({}, length);
  request->srb.CdbLength = static_cast<UCHAR>(cdb.size());
  std::memcpy(request->srb.Cdb, cdb.data(), cdb.size());
  return request;
}

// TEST UNIT READY: a six-byte CDB of zeros with no data phase.
RequestPtr TestUnitReadyRequest() { return sim::MakeScsiRequest({0x00, 0, 0, 0, 0, 0}, 0); }

std::vector<std::uint8_t> ImageBytes(const sim::Bench& bench, std::uint64_t offset, std::size_t length) {
  // The bytes start zeroed. If the image read fails, the test is marked failed and the caller
  // compares against whatever the read left in them.
  std::vector<std::uint8_t> bytes(length);
  EXPECT_TRUE(bench.Card()->Image().Read(offset, bytes.data(), length));
  return bytes;
}

// ---------------------------------------------------------------------------
// Registration.

TEST(Registration, RecordCarriesTheCallbacksSizesFlagsAndIdentity) {
  sim::Bench bench;
  // The violation report is printed only if loading did not return success.
  ASSERT_EQ(bench.Load(), kStatusSuccess) << bench.violations.Describe();
  ASSERT_TRUE(bench.port.Registered());
  const HW_INITIALIZATION_DATA& r = bench.port.Registration();

  // The port trusts the record only if its size matches the structure it expects.
  EXPECT_EQ(r.HwInitializationDataSize, sizeof(HW_INITIALIZATION_DATA));
  EXPECT_EQ(r.AdapterInterfaceType, PCIBus);
  EXPECT_EQ(r.HwInitialize, &HwInitialize);
  EXPECT_EQ(r.HwStartIo, &HwStartIo);
  EXPECT_EQ(r.HwInterrupt, &HwInterrupt);
  EXPECT_EQ(r.HwFindAdapter, &HwFindAdapter);
  EXPECT_EQ(r.HwResetBus, &HwResetBus);
  EXPECT_EQ(r.HwDmaStarted, nullptr);
  EXPECT_EQ(r.HwAdapterState, nullptr);
  EXPECT_EQ(r.HwAdapterControl, &HwAdapterControl);
  EXPECT_EQ(r.DeviceExtensionSize, sizeof(ADAPTER_EXTENSION));
  EXPECT_EQ(bench.port.ExtensionSize(), sizeof(ADAPTER_EXTENSION));
  // Four bytes each of per-unit and per-request extension. The discovery-only entry below leaves
  // both at zero.
  EXPECT_EQ(r.SpecificLuExtensionSize, 4u);
  EXPECT_EQ(r.SrbExtensionSize, 4u);
  EXPECT_EQ(r.NumberOfAccessRanges, 1u);
  EXPECT_EQ(r.Reserved, nullptr);
  EXPECT_EQ(r.MapBuffers, TRUE);
  EXPECT_EQ(r.NeedPhysicalAddresses, FALSE);
  EXPECT_EQ(r.TaggedQueuing, FALSE);
  EXPECT_EQ(r.AutoRequestSense, FALSE);
  EXPECT_EQ(r.MultipleRequestPerLu, FALSE);
  EXPECT_EQ(r.ReceiveEvent, FALSE);
  EXPECT_EQ(r.PortVersionFlags, 0);
  // ASSERT rather than EXPECT: the string constructions below read exactly four bytes from each
  // ID, so they run only once both lengths are known to be 4.
  ASSERT_EQ(r.VendorIdLength, 4);
  ASSERT_EQ(r.DeviceIdLength, 4);
  // The IDs are registered as hexadecimal text. They match the default IDs in DiscoveryCase,
  // 0x5344 and 0x0001.
  EXPECT_EQ(std::string(static_cast<const char*>(r.VendorId), 4), "5344");
  EXPECT_EQ(std::string(static_cast<const char*>(r.DeviceId), 4), "0001");
}

TEST(Registration, DriverEntryReturnsThePortsStatusUnchanged) {
  struct Case {
    const char* name;
    bool validate_range_fails;
    ULONG status;
  };
  const Case cases[] = {
      {"adapter found and initialized", false, kStatusSuccess},
      {"no adapter found", true, kStatusNoSuchDevice},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sim::BenchOptions options;
    // A failing range validation makes discovery find no adapter. The status the port returns for
    // that must come back from loading unchanged.
    options.port.validate_range_fails = c.validate_range_fails;
    sim::Bench bench(options);
    EXPECT_EQ(bench.Load(), c.status);
    EXPECT_TRUE(bench.violations.Empty()) << bench.violations.Describe();
  }
}

// ---------------------------------------------------------------------------
// Discovery.

// The identity registered by the discovery entry point below: whatever the
// controller shows, so that the port hands the driver's HwFindAdapter a PCI
// function the driver itself may not support.
struct OfferedIdentity {
  // Exactly four characters each, with no terminator. The record gives the port the lengths
  // separately.
  char vendor[4];
  char device[4];
};
// A global, because the port calls the entry point through a plain function pointer that carries
// no context. OfferIdentity must fill it before the driver is loaded.
OfferedIdentity g_offered{};

// Formats both IDs as eight hex digits and splits them. For example, vendor 0x1234 and device
// 0x0001 give "12340001", so the vendor text is "1234" and the device text is "0001". The 16-byte
// buffer holds the eight digits and the terminator.
void OfferIdentity(std::uint16_t vendor, std::uint16_t device) {
  char text[16];
  std::snprintf(text, sizeof text, "%04X%04X", vendor, device);
  std::memcpy(g_offered.vendor, text, 4);
  std::memcpy(g_offered.device, text + 4, 4);
}

// Returns FALSE without touching the controller, so nothing after discovery adds to the trace.
BOOLEAN NTAPI DeclineInitialize(PVOID) { return FALSE; }

// Registers the driver's own discovery routine, with an initialization that
// does nothing, so that the trace after loading is discovery's alone.
ULONG NTAPI DiscoveryOnlyEntry(PVOID driver_object, PVOID registry_path) {
  // Zero-initialized, so every field not set below is zero. This includes both extension sizes
  // beyond the adapter's and the DMA-started and adapter-state callbacks.
  HW_INITIALIZATION_DATA init{};
  init.HwInitializationDataSize = sizeof(HW_INITIALIZATION_DATA);
  init.AdapterInterfaceType = PCIBus;
  init.HwInitialize = DeclineInitialize;
  init.HwStartIo = HwStartIo;
  init.HwInterrupt = HwInterrupt;
  init.HwFindAdapter = HwFindAdapter;
  init.HwResetBus = HwResetBus;
  init.DeviceExtensionSize = sizeof(ADAPTER_EXTENSION);
  init.NumberOfAccessRanges = 1;
  init.MapBuffers = TRUE;
  init.VendorIdLength = 4;
  init.VendorId = g_offered.vendor;
  init.DeviceIdLength = 4;
  init.DeviceId = g_offered.device;
  init.HwAdapterControl = HwAdapterControl;
  // Returns the port's status unchanged. Load in the discovery test ignores it and reads the
  // discovery result from the port.
  return ScsiPortInitialize(driver_object, registry_path, &init, nullptr);
}

struct DiscoveryCase {
  // The defaults describe the supported controller with one 0x200-byte memory window that
  // validates and maps. The expected defaults are a not-found result, one validation call and no
  // mapping. Each case overrides only the fields that differ.
  const char* name;
  std::uint16_t vendor_id = 0x5344;
  std::uint16_t device_id = 0x0001;
  bool validate_range_fails = false;
  ULONG window_length = 0x200;
  ULONG number_of_access_ranges = 1;
  bool map_fails = false;
  // Expected.
  ULONG result = SP_RETURN_NOT_FOUND;
  // TRUE is what the port put there. Cases that expect FALSE are those in which the driver writes
  // the flag.
  BOOLEAN again = TRUE;  // the port passes TRUE
  std::size_t validate_calls = 1;
  std::size_t map_calls = 0;
};

void PrintTo(const DiscoveryCase& c, std::ostream* os) { *os << c.name; }

class Discovery : public ::testing::TestWithParam<DiscoveryCase> {};

// Distinct bus and slot numbers let ExpectConfiguration show that the port's values reach the
// configuration untouched. They also let ExpectRangeCalls show that every range call names this
// bus.
constexpr ULONG kDiscoveryBus = 3;
constexpr ULONG kDiscoverySlot = 9;

// The port's range services: how often they were called, and always for
// the memory window the port offered on the adapter's bus (the first entry
// blank when it offered none).
void ExpectRangeCalls(const sim::Bench& bench, const DiscoveryCase& c, const sim::BenchOptions& options) {
  // These are ASSERTs inside a helper, so a count mismatch returns from the helper before the
  // per-call checks. The test itself goes on.
  ASSERT_EQ(bench.port.ValidateRangeCalls().size(), c.validate_calls);
  ASSERT_EQ(bench.port.DeviceBaseCalls().size(), c.map_calls);
  // When the port offered no access range, every call is expected to pass a blank range: start 0
  // and length 0.
  const bool offered = c.number_of_access_ranges > 0;
  for (const auto* calls : {&bench.port.ValidateRangeCalls(), &bench.port.DeviceBaseCalls()}) {
    for (const sim::RangeCall& call : *calls) {
      EXPECT_EQ(call.bus_type, PCIBus);
      EXPECT_EQ(call.bus, kDiscoveryBus);
      EXPECT_EQ(call.start, offered ? options.port.window_start : 0u);
      EXPECT_EQ(call.length, offered ? c.window_length : 0u);
      EXPECT_EQ(call.in_io_space, FALSE) << "the window is always memory";
    }
  }
}

// The port matches the IDs before it calls discovery; discovery reads them
// again and touches no register of the controller.
void ExpectOnlyTheIdentityRead(const sim::Bench& bench, const DiscoveryCase& c) {
  // One 32-bit configuration read at offset 0, with the vendor in the low half and the device in
  // the high half. For example, 0x5344 and 0x0001 give 0x00015344.
  const Step id_read = {0, AccessKind::kConfigRead, 0, 4,
                        std::uint32_t{c.vendor_id} | (std::uint32_t{c.device_id} << 16)};
  // An origin of 0 keeps absolute times, so both reads happen within the first microsecond.
  // Exactly two entries means discovery made no register access and no other configuration access.
  EXPECT_EQ(Steps(bench.controller.Trace(), 0), (std::vector<Step>{id_read, id_read}));
  EXPECT_EQ(bench.port.StallCalls(), 0u);
}

// The port configuration: filled in when the adapter is found, left alone
// otherwise; fields the driver does not set keep what the port put there.
void ExpectConfiguration(const sim::Bench& bench, const DiscoveryCase& c) {
  const PORT_CONFIGURATION_INFORMATION& config = bench.port.Configuration();
  // Only a found adapter gets its transfer limit, its single target and bus, initiator ID 7 and
  // its buffering flags.
  if (c.result == SP_RETURN_FOUND) {
    EXPECT_EQ(config.MaximumTransferLength, 65536u);
    EXPECT_EQ(config.MaximumNumberOfTargets, 1);
    EXPECT_EQ(config.NumberOfBuses, 1);
    EXPECT_EQ(config.InitiatorBusId[0], 7);
    EXPECT_EQ(config.MapBuffers, TRUE);
    EXPECT_EQ(config.ScatterGather, FALSE);
    EXPECT_EQ(config.Master, FALSE);
    EXPECT_EQ(config.Dma32BitAddresses, FALSE);
    EXPECT_EQ(config.DemandMode, FALSE);
    EXPECT_EQ(config.BufferAccessScsiPortControlled, TRUE);
    EXPECT_EQ(config.WmiDataProvider, FALSE);
  } else {
    // On every failing path the port's placeholder survives and the zeroed fields stay zero.
    EXPECT_EQ(config.MaximumTransferLength, kUninitializedValue) << "configuration left alone";
    EXPECT_EQ(config.NumberOfBuses, 0);
    EXPECT_EQ(config.MapBuffers, FALSE);
  }
  // The driver sets no break count in any case, and the port's bus and slot pass through in every
  // case.
  EXPECT_EQ(config.NumberOfPhysicalBreaks, kUninitializedValue);
  EXPECT_EQ(config.SystemIoBusNumber, kDiscoveryBus);
  EXPECT_EQ(config.SlotNumber, kDiscoverySlot);
}

TEST_P(Discovery, FindsOnlyTheSupportedControllerWithAUsableWindow) {
  const DiscoveryCase& c = GetParam();
  sim::BenchOptions options;
  options.controller.vendor_id = c.vendor_id;
  options.controller.device_id = c.device_id;
  options.port.bus = kDiscoveryBus;
  options.port.slot = kDiscoverySlot;
  options.port.validate_range_fails = c.validate_range_fails;
  options.port.window_length = c.window_length;
  options.port.number_of_access_ranges = c.number_of_access_ranges;
  options.port.map_fails = c.map_fails;
  sim::Bench bench(options);
  // Must come before Load, which registers the identity read from g_offered.
  OfferIdentity(c.vendor_id, c.device_id);

  // Loads through the discovery-only entry, so the trace and the port's counters reflect discovery
  // alone.
  bench.port.Load(DiscoveryOnlyEntry);

  EXPECT_EQ(bench.port.FindAdapterResult(), c.result);
  EXPECT_EQ(bench.port.FindAdapterAgain(), c.again);
  ExpectRangeCalls(bench, c, options);
  ExpectOnlyTheIdentityRead(bench, c);
  ExpectConfiguration(bench, c);
  EXPECT_TRUE(bench.violations.Empty()) << bench.violations.Describe();
}

// A foreign vendor or device is rejected before any range is validated and writes FALSE to the
// flag. A validation failure, a zero-length range or an absent range makes no mapping call and
// leaves the flag TRUE. An unmappable window is mapped once and still leaves the adapter not
// found.
INSTANTIATE_TEST_SUITE_P(
    Cases, Discovery,
    ::testing::Values(
        DiscoveryCase{.name = "supported controller", .result = SP_RETURN_FOUND, .again = FALSE, .map_calls = 1},
        DiscoveryCase{.name = "another vendor", .vendor_id = 0x1234, .again = FALSE, .validate_calls = 0},
        DiscoveryCase{.name = "another device", .device_id = 0x0002, .again = FALSE, .validate_calls = 0},
        DiscoveryCase{.name = "range fails validation", .validate_range_fails = true},
        DiscoveryCase{.name = "first range of length 0", .window_length = 0},
        DiscoveryCase{.name = "no access ranges", .window_length = 0, .number_of_access_ranges = 0},
        DiscoveryCase{.name = "window cannot be mapped", .map_fails = true, .map_calls = 1}),
    [](const auto& info) {
      std::string name = info.param.name;
      // gtest accepts only letters, digits and underscores in parameter names, so spaces become
      // underscores.
      for (char& ch : name)
        if (ch == ' ') ch = '_';
      return name;
    });

// ---------------------------------------------------------------------------
// Initialization.

// What HwInitialize does before it looks at the slot: the host set-up with
// its settling delays, then the soft reset, which darkens the indicator first.
// Each reset pulse is preceded by a look at the card status for events it
// would clear: `before_set_up` is what the slot shows then (a card inserted
// before power-on still latched), `before_reset` what it shows after that.
std::vector<Step> HostSetUpAndSoftReset(std::uint32_t before_set_up, std::uint32_t before_reset) {
  // Times are microseconds after the first access that follows the identity reads. There is a 1500
  // us wait after card enable, each reset pulse holds for 1000 us, the host writes then wait 1000
  // us, and the soft reset begins at 4500 us and ends at 5500 us. The first status read may show a
  // latched insertion. The second reads after the first pulse.
  return {
      // Host initialization: card enable, reset pulse, masks, bus option, clock.
      Cfg(0, hc::kConfigCardControl, 0x1F),
      W16(0, hc::kCardEnable, 0x0100),
      R16(1500, hc::kCardStatus, before_set_up),
      W16(1500, hc::kSoftReset, 0),
      W16(2500, hc::kSoftReset, 7),
      W16(3500, hc::kCardIntMask, 0xFFE3),
      W16(3500, hc::kBufferIntMask, 0xFCFF),
      W16(3500, hc::kCardOption, 0xC0E0),
      W16(3500, hc::kCardEnable, 0),
      W16(3500, hc::kClockControl, 0x0120),
      W16(4500, hc::kCardEnable, 0x0100),
      // Soft reset.
      W16(4500, hc::kActivity, 0),
      R16(4500, hc::kCardStatus, before_reset),
      W16(4500, hc::kSoftReset, 0),
      W16(5500, hc::kSoftReset, 7),
  };
}
// The slot is examined 1000 us after the soft reset's second write at 5500 us.
constexpr Time kSlotLookAtUs = 6500;

TEST(Initialization, EmptySlotSetsUpTheHostAndLeavesTheCardUnpowered) {
  sim::BenchOptions options;
  options.card.kind = sim::SlotCard::kNone;
  sim::Bench bench(options);
  ASSERT_EQ(bench.Load(), kStatusSuccess);
  EXPECT_TRUE(bench.port.Initialized()) << "HwInitialize returns TRUE with no card";

  const auto& trace = bench.controller.Trace();
  // The port's and discovery's identity reads come first.
  ASSERT_GE(trace.size(), 3u);
  ASSERT_EQ(trace[1].kind, AccessKind::kConfigRead);
  const Time origin = trace[2].at;
  std::vector<Step> expected = HostSetUpAndSoftReset(0, 0);
  // The status now equals the status at the slot look, since nothing in an empty slot changes it
  // afterwards.
  const auto status = static_cast<std::uint32_t>(bench.controller.CardStatus());
  expected.push_back({kSlotLookAtUs, AccessKind::kRegisterRead, hc::kCardStatus, 2, status});
  // All three power bytes are written as zero, so the slot stays unpowered.
  expected.push_back(Cfg(kSlotLookAtUs, hc::kConfigPower0, 0));
  expected.push_back(Cfg(kSlotLookAtUs, hc::kConfigPower1, 0));
  expected.push_back(Cfg(kSlotLookAtUs, hc::kConfigPower2, 0));
  EXPECT_EQ(Steps(trace, origin, 2), expected);
  EXPECT_EQ(status & hc::kCardPresent, 0u);
  // 6500 us to the look, plus the 1500 us power-switch wait that follows it: 8000 us in all.
  EXPECT_EQ(bench.clock.Now() - origin, (kSlotLookAtUs + 1500) * sim::kMicrosecond)
      << "the power switch settles for 1500 us";

  EXPECT_FALSE(bench.controller.SlotPowered());
  EXPECT_FALSE(bench.controller.ActivityLit());
  EXPECT_TRUE(bench.violations.Empty()) << bench.violations.Describe();
}

struct InitCase {
  const char* name;
  sim::SlotCard kind;
  bool never_powers_up;
  bool reaches_transfer;
};

void PrintTo(const InitCase& c, std::ostream* os) { *os << c.name; }

class InitializationWithCard : public ::testing::TestWithParam<InitCase> {};

TEST_P(InitializationWithCard, BringsTheCardUpAndReturnsTrueWhateverItAchieves) {
  const InitCase& c = GetParam();
  sim::BenchOptions options;
  options.card.kind = c.kind;
  options.card.config.never_powers_up = c.never_powers_up;
  sim::Bench bench(options);
  ASSERT_EQ(bench.Load(), kStatusSuccess);
  EXPECT_TRUE(bench.port.Initialized());

  const auto& trace = bench.controller.Trace();
  // Before set-up the slot also shows the insertion latched at power-on. The status read before
  // the soft reset no longer has it, because the first reset pulse cleared it.
  const std::uint32_t slot = hc::kCardPresent | hc::kCardWritable;
  const std::vector<Step> set_up = HostSetUpAndSoftReset(slot | hc::kCardInserted, slot);
  // Room for the two identity reads, the set-up and at least the slot look after it.
  ASSERT_GT(trace.size(), set_up.size() + 3);
  const Time origin = trace[2].at;
  std::vector<Step> prefix = Steps(trace, origin, 2);
  // Compares only the set-up part. The bring-up that follows differs per card kind.
  prefix.resize(set_up.size());
  EXPECT_EQ(prefix, set_up);
  // The access right after the set-up is the slot look, made at 6500 us as in the empty-slot case.
  const sim::Access& look = trace[2 + set_up.size()];
  EXPECT_EQ(look.kind, AccessKind::kRegisterRead);
  EXPECT_EQ(look.offset, hc::kCardStatus);
  EXPECT_EQ((look.at - origin) / sim::kMicrosecond, kSlotLookAtUs);
  EXPECT_NE(look.value & hc::kCardPresent, 0u);

  EXPECT_TRUE(bench.controller.SlotPowered());
  // The indicator is lit for the bring-up and dark afterwards.
  EXPECT_EQ(bench.controller.Writes(hc::kActivity), (std::vector<std::uint32_t>{0, 1, 0}));
  EXPECT_FALSE(bench.controller.ActivityLit());
  if (c.reaches_transfer) {
    EXPECT_EQ(bench.Card()->State(), sim::CardState::kTran);
  } else {
    EXPECT_NE(bench.Card()->State(), sim::CardState::kTran);
  }
  EXPECT_TRUE(bench.violations.Empty()) << bench.violations.Describe();
}

INSTANTIATE_TEST_SUITE_P(Cases, InitializationWithCard,
                         ::testing::Values(InitCase{"SdCard", sim::SlotCard::kSd, false, true},
                                           InitCase{"MmcCard", sim::SlotCard::kMmc, false, true},
                                           InitCase{"CardThatNeverPowersUp", sim::SlotCard::kSd, true, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Request intake.

// A loaded driver with a 64 MiB SD card of patterned contents.
class Intake : public sdtest::LoadedDriver {
 protected:
  // Patterned contents make each block distinguishable, so reads can be checked against the image
  // byte for byte.
  sim::BenchOptions Options() override {
    sim::BenchOptions o;
    o.card.fill = sim::CardImage::Fill::kPattern;
    o.card.seed = 11;
    return o;
  }

  // Submits a READ(10) and lets the port hand it to the driver, which
  // issues the card command and returns with the request in progress.
  RequestPtr StartRead(std::uint32_t lba, std::uint32_t length) {
    RequestPtr read = Read10Request(lba, length);
    bench->port.Submit(read);
    // Running for zero virtual time lets the port hand the request to the driver. Nothing that
    // needs time to pass, such as the card's data, can arrive yet.
    bench->port.RunFor(0);
    EXPECT_FALSE(read->Completed());
    EXPECT_NE(Adapter()->CurrentSrb, nullptr);
    return read;
  }

  void ExpectReadDelivered(const RequestPtr& read, std::uint32_t lba, std::uint32_t length) {
    EXPECT_EQ(read->completions, 1);
    EXPECT_EQ(read->SrbStatus(), SRB_STATUS_SUCCESS);
    EXPECT_EQ(read->ScsiStatus(), SCSISTAT_GOOD);
    // Block lba starts at byte lba * 512 of the image.
    EXPECT_EQ(read->data, ImageBytes(*bench, std::uint64_t{lba} * 512, length));
  }
};

struct SecondRequest {
  const char* name;
  RequestPtr (*make)();
};

void PrintTo(const SecondRequest& c, std::ostream* os) { *os << c.name; }

class IntakeWhileBusy : public Intake, public ::testing::WithParamInterface<SecondRequest> {};

TEST_P(IntakeWhileBusy, RefusesTheNewcomerAsBusyAndLetsTheReadRunOn) {
  constexpr std::uint32_t kLba = 100;
  constexpr std::uint32_t kLength = 8 * 512;
  RequestPtr read = StartRead(kLba, kLength);
  // Taken before the second request. A busy refusal must not ask the port for the next request.
  const std::uint64_t next_requests = bench->port.NextRequestCount();
  // Snapshot and trace are both taken after the read has started, so only the second request's
  // effects can show.
  const std::vector<std::uint8_t> before = Snapshot(Adapter());
  bench->controller.ClearTrace();

  RequestPtr second = GetParam().make();
  bench->port.StartNow(second);

  EXPECT_EQ(second->completions, 1);
  // Refused with busy status while the SCSI status stays good, and the port gets the request back
  // once.
  EXPECT_EQ(second->SrbStatus(), SRB_STATUS_BUSY);
  EXPECT_EQ(second->ScsiStatus(), SCSISTAT_GOOD);
  EXPECT_FALSE(second->completed_by_reset);
  EXPECT_EQ(second->start_io_result, TRUE);
  EXPECT_EQ(bench->port.NextRequestCount(), next_requests) << "RequestComplete alone";
  EXPECT_TRUE(bench->controller.Trace().empty()) << "the controller is left alone";
  EXPECT_EQ(Snapshot(Adapter()), before) << "nothing of the context changes";
  EXPECT_FALSE(read->Completed());

  // Run lets virtual time pass until the port is idle. The read then finishes with its full data.
  ASSERT_TRUE(bench->port.Run());
  ExpectReadDelivered(read, kLba, kLength);
  EXPECT_EQ(read->start_io_result, TRUE);
  // The next-request call comes only when the read completes, once.
  EXPECT_EQ(bench->port.NextRequestCount(), next_requests + 1) << "NextRequest after the read";
  EXPECT_EQ(Adapter()->CurrentSrb, nullptr);
}

// These include functions that complete at once on an idle adapter, abort and bus reset, to show
// that even these are refused while a read holds the adapter.
INSTANTIATE_TEST_SUITE_P(
    Cases, IntakeWhileBusy,
    ::testing::Values(SecondRequest{"TestUnitReady", [] { return TestUnitReadyRequest(); }},
                      SecondRequest{"AnotherRead", [] { return Read10Request(0, 512); }},
                      SecondRequest{"Abort", [] { return sim::MakeRequest(SRB_FUNCTION_ABORT_COMMAND, 0); }},
                      SecondRequest{"ResetBusFunction", [] { return sim::MakeRequest(SRB_FUNCTION_RESET_BUS, 0); }},
                      SecondRequest{"IoControl", [] { return sim::MakeRequest(SRB_FUNCTION_IO_CONTROL, 64); }},
                      SecondRequest{"Shutdown", [] { return sim::MakeRequest(SRB_FUNCTION_SHUTDOWN, 0); }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Intake, FunctionsWithoutCardWorkCompleteAtOnceWithoutTouchingTheController) {
  struct Case {
    const char* name;
    UCHAR function;
    UCHAR status;
  };
  const Case cases[] = {
      {"abort command", SRB_FUNCTION_ABORT_COMMAND, SRB_STATUS_SUCCESS},
      {"reset bus", SRB_FUNCTION_RESET_BUS, SRB_STATUS_SUCCESS},
      {"shutdown", SRB_FUNCTION_SHUTDOWN, SRB_STATUS_INVALID_REQUEST},
      {"flush", SRB_FUNCTION_FLUSH, SRB_STATUS_INVALID_REQUEST},
      {"reset device", SRB_FUNCTION_RESET_DEVICE, SRB_STATUS_INVALID_REQUEST},
      {"claim device", SRB_FUNCTION_CLAIM_DEVICE, SRB_STATUS_INVALID_REQUEST},
      {"receive event", SRB_FUNCTION_RECEIVE_EVENT, SRB_STATUS_INVALID_REQUEST},
      {"release queue", SRB_FUNCTION_RELEASE_QUEUE, SRB_STATUS_INVALID_REQUEST},
      {"terminate I/O", SRB_FUNCTION_TERMINATE_IO, SRB_STATUS_INVALID_REQUEST},
      {"reset logical unit", SRB_FUNCTION_RESET_LOGICAL_UNIT, SRB_STATUS_INVALID_REQUEST},
      {"undefined 0xFF", 0xFF, SRB_STATUS_INVALID_REQUEST},
  };
  // Taken once for all cases. None of them may send the card a command.
  const std::uint64_t card_commands = bench->Card()->CommandsReceived();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Cleared per case, so each case's trace is its own.
    bench->controller.ClearTrace();
    const std::uint64_t next_requests = bench->port.NextRequestCount();
    RequestPtr request = bench->port.Execute(sim::MakeRequest(c.function, 0));

    EXPECT_EQ(request->completions, 1);
    EXPECT_FALSE(request->completed_by_reset);
    EXPECT_EQ(request->SrbStatus(), c.status);
    EXPECT_EQ(request->ScsiStatus(), SCSISTAT_GOOD);
    EXPECT_EQ(request->start_io_result, TRUE);
    EXPECT_EQ(bench->port.NextRequestCount(), next_requests + 1);
    EXPECT_EQ(Adapter()->CurrentSrb, nullptr);
    // Abort and bus reset succeed without aborting or resetting anything in hardware.
    EXPECT_TRUE(bench->controller.Trace().empty()) << "nothing is aborted or reset";
  }
  EXPECT_EQ(bench->Card()->CommandsReceived(), card_commands);
  EXPECT_EQ(bench->Card()->State(), sim::CardState::kTran);
}

TEST_F(Intake, FlagsLeftByAVendorRequestAreClearedAtTheNextIntake) {
  // A pass-through flag left set would make the read's completion write a
  // status block over the data just read.
  Adapter()->Vendor.PassThroughActive = TRUE;
  // Both flags are set directly in the context, as a vendor request would leave them.
  Adapter()->Vendor.FromIoControl = TRUE;
  constexpr std::uint32_t kLba = 7;
  constexpr std::uint32_t kLength = 2 * 512;
  RequestPtr read = bench->port.Execute(Read10Request(kLba, kLength));
  ExpectReadDelivered(read, kLba, kLength);
  // Cleared by the intake of the next disk request, before its completion could look at them.
  EXPECT_EQ(Adapter()->Vendor.PassThroughActive, FALSE);
  EXPECT_EQ(Adapter()->Vendor.FromIoControl, FALSE);

  // The same for a request that ends inside the intake call.
  Adapter()->Vendor.PassThroughActive = TRUE;
  Adapter()->Vendor.FromIoControl = TRUE;
  // An abort completes within intake. The flags are cleared for it as well, so the clearing comes
  // before the function is dispatched.
  RequestPtr abort = bench->port.Execute(sim::MakeRequest(SRB_FUNCTION_ABORT_COMMAND, 0));
  EXPECT_EQ(abort->SrbStatus(), SRB_STATUS_SUCCESS);
  EXPECT_EQ(Adapter()->Vendor.PassThroughActive, FALSE);
  EXPECT_EQ(Adapter()->Vendor.FromIoControl, FALSE);
}

// ---------------------------------------------------------------------------
// Bus reset.

// A loaded driver whose test decides the card in the slot.
struct ResetCase {
  const char* name;
  // Defaults: an SD card with a read in progress.
  sim::SlotCard kind = sim::SlotCard::kSd;
  bool read_in_progress = true;
};

void PrintTo(const ResetCase& c, std::ostream* os) { *os << c.name; }

class BusReset : public Intake, public ::testing::WithParamInterface<ResetCase> {
 protected:
  sim::BenchOptions Options() override {
    // Keeps Intake's patterned image and takes only the card kind from the case.
    sim::BenchOptions o = Intake::Options();
    o.card.kind = GetParam().kind;
    return o;
  }

  static constexpr std::uint32_t kLba = 64;
  // 128 blocks. It is large enough that a few blocks have moved and many remain when the reset
  // comes.
  static constexpr std::uint32_t kLength = 64 * 1024;

  // A 64 KB READ(10) with a few blocks already in the caller's buffer.
  RequestPtr ReadInDataPhase() {
    RequestPtr read = StartRead(kLba, kLength);
    // Waits in 20 us steps, for at most 20 ms of virtual time, until three blocks have crossed the
    // bus.
    for (int i = 0; i < 1000 && CountBus(bench->controller, BusEventKind::kBlockRead) < 3; ++i)
      bench->port.RunFor(20 * sim::kMicrosecond);
    EXPECT_GE(CountBus(bench->controller, BusEventKind::kBlockRead), 3u);
    EXPECT_FALSE(read->Completed());
    return read;
  }

  // Null when the case wants the adapter idle. ExpectCompletedByReset then checks nothing.
  RequestPtr MaybeRead() { return GetParam().read_in_progress ? ReadInDataPhase() : nullptr; }

  void ExpectCompletedByReset(const RequestPtr& read) {
    if (read == nullptr) return;
    EXPECT_EQ(read->completions, 1);
    EXPECT_TRUE(read->completed_by_reset);
    EXPECT_EQ(read->SrbStatus(), SRB_STATUS_BUS_RESET);
  }

  // With no current request, no bytes remaining and no buffer pointers, a later controller event
  // has no place to put data.
  void ExpectBufferForgotten() {
    EXPECT_EQ(Adapter()->CurrentSrb, nullptr);
    EXPECT_EQ(Adapter()->Host.Card.BytesRemaining, 0u);
    EXPECT_EQ(Adapter()->Host.Card.DataPointer, nullptr);
    EXPECT_EQ(Adapter()->Host.Card.UserBuffer, nullptr);
  }
};

using BusResetWithoutCard = BusReset;

TEST_P(BusResetWithoutCard, CompletesEverythingDarkensTheIndicatorAndLeavesTheHardware) {
  if (GetParam().kind == sim::SlotCard::kNone) {
    // With an empty slot at load, the context already records the card as absent before the reset.
    ASSERT_EQ(Adapter()->Host.CardAbsent, TRUE);
  }
  RequestPtr read = MaybeRead();
  // Removed without virtual time passing. The removal stays latched and unhandled when the reset
  // comes.
  if (GetParam().kind != sim::SlotCard::kNone) bench->controller.RemoveCard();
  const USHORT command_word = Adapter()->Host.Card.CommandWord;
  const std::uint64_t next_requests = bench->port.NextRequestCount();
  bench->controller.ClearTrace();

  EXPECT_EQ(bench->port.ResetBus(0), TRUE);

  ExpectCompletedByReset(read);
  ExpectBufferForgotten();
  // The port is asked for the next request once for the completed read, and not at all when idle.
  EXPECT_EQ(bench->port.NextRequestCount(), next_requests + (read ? 1 : 0));
  EXPECT_FALSE(bench->controller.ActivityLit());
  // Only the slot test (when the context believes the slot) and the indicator.
  std::vector<Step> expected;
  const Time origin = bench->clock.Now();
  if (GetParam().kind != sim::SlotCard::kNone) {
    // The removal the slot test finds latched is acknowledged (and taken as
    // a change of medium); the status read again shows it stayed cleared.
    expected.push_back({0, AccessKind::kRegisterRead, hc::kCardStatus, 2,
                        static_cast<std::uint32_t>(bench->controller.CardStatus() | hc::kCardRemoved)});
    expected.push_back(W16(0, hc::kCardStatus, static_cast<std::uint16_t>(~hc::kCardRemoved)));
    expected.push_back(
        {0, AccessKind::kRegisterRead, hc::kCardStatus, 2, static_cast<std::uint32_t>(bench->controller.CardStatus())});
  }
  // The indicator is darkened last. With no card nothing else is touched: no power change and no
  // controller reset.
  expected.push_back(W16(0, hc::kActivity, 0));
  EXPECT_EQ(Steps(bench->controller.Trace(), origin), expected);
  EXPECT_EQ(Adapter()->Host.Card.CommandWord, command_word) << "the command in flight stays recorded";

  // The port runs on: whatever the controller still raises writes into no
  // completed request's buffer.
  bench->port.RunFor(200 * sim::kMillisecond);
  // No data-port reads during 200 ms of virtual time: nothing is copied into the completed read's
  // buffer.
  EXPECT_EQ(bench->controller.ReadCount(hc::kDataPort), 0u);
}

INSTANTIATE_TEST_SUITE_P(Cases, BusResetWithoutCard,
                         ::testing::Values(ResetCase{"EmptySlotIdle", sim::SlotCard::kNone, false},
                                           ResetCase{"CardPulledDuringARead", sim::SlotCard::kSd, true},
                                           ResetCase{"CardPulledWhileIdle", sim::SlotCard::kSd, false}),
                         [](const auto& info) { return std::string(info.param.name); });

using BusResetWithCard = BusReset;

TEST_P(BusResetWithCard, PowerCyclesTheCardBackToTransferAndCompletesTheRead) {
  RequestPtr read = MaybeRead();
  const std::uint64_t next_requests = bench->port.NextRequestCount();
  bench->controller.ClearTrace();

  EXPECT_EQ(bench->port.ResetBus(0), TRUE);

  ExpectCompletedByReset(read);
  ExpectBufferForgotten();
  EXPECT_EQ(bench->port.NextRequestCount(), next_requests + (read ? 1 : 0));
  // After bring-up there is no command in flight, and the context's card state matches the card's
  // transfer state.
  EXPECT_EQ(Adapter()->Host.Card.CommandWord, 0);
  EXPECT_EQ(Adapter()->Host.Card.CardState, 4);
  EXPECT_EQ(bench->Card()->State(), sim::CardState::kTran);
  EXPECT_FALSE(bench->controller.ActivityLit());
  EXPECT_EQ(bench->controller.Writes(hc::kActivity).back(), 0u);
  // Host set-up, power off, soft reset, power on, host set-up, bring-up.
  const std::vector<std::pair<std::uint32_t, std::uint32_t>> config = {
      {hc::kConfigCardControl, 0x1F}, {hc::kConfigPower0, 0}, {hc::kConfigPower1, 0}, {hc::kConfigPower2, 0},
      {hc::kConfigPower0, 1},         {hc::kConfigPower1, 2}, {hc::kConfigPower2, 1}, {hc::kConfigCardControl, 0x1F}};
  // Only the configuration writes are compared. They show the single power cycle between the two
  // host set-ups.
  EXPECT_EQ(ConfigWrites(bench->controller.Trace()), config);
  EXPECT_EQ(CountBus(bench->controller, BusEventKind::kPowerOff), 1u);
  EXPECT_EQ(CountBus(bench->controller, BusEventKind::kPowerOn), 1u);
  // Three reset pulses: one in each host set-up and one soft reset between them.
  EXPECT_EQ(bench->controller.Writes(hc::kSoftReset), (std::vector<std::uint32_t>{0, 7, 0, 7, 0, 7}));

  // Nothing more arrives for the completed read, and the disk works on.
  bench->port.RunFor(200 * sim::kMillisecond);
  EXPECT_EQ(bench->controller.ReadCount(hc::kDataPort), 0u);
  // The same blocks are read again after the reset and arrive intact.
  RequestPtr again = bench->port.Execute(Read10Request(kLba, 4 * 512));
  ExpectReadDelivered(again, kLba, 4 * 512);
}

INSTANTIATE_TEST_SUITE_P(Cases, BusResetWithCard,
                         ::testing::Values(ResetCase{"ReadInDataPhase", sim::SlotCard::kSd, true},
                                           ResetCase{"Idle", sim::SlotCard::kSd, false},
                                           ResetCase{"MmcReadInDataPhase", sim::SlotCard::kMmc, true}),
                         [](const auto& info) { return std::string(info.param.name); });

struct LostCardCase {
  const char* name;
  // Makes the card unreachable once the reset has begun.
  void (*spoil)(sim::Bench& bench);
};

void PrintTo(const LostCardCase& c, std::ostream* os) { *os << c.name; }

class BusResetCardNotBack : public Intake, public ::testing::WithParamInterface<LostCardCase> {};

TEST_P(BusResetCardNotBack, StillCompletesEveryRequestAndForgetsTheBuffer) {
  constexpr std::uint32_t kLba = 64;
  constexpr std::uint32_t kLength = 64 * 1024;
  RequestPtr read = StartRead(kLba, kLength);
  // Polled as in ReadInDataPhase: up to 20 ms of virtual time, until three blocks have moved.
  for (int i = 0; i < 1000 && CountBus(bench->controller, BusEventKind::kBlockRead) < 3; ++i)
    bench->port.RunFor(20 * sim::kMicrosecond);
  ASSERT_FALSE(read->Completed());
  const std::uint64_t next_requests = bench->port.NextRequestCount();
  GetParam().spoil(*bench);
  bench->controller.ClearTrace();

  // FALSE because the card did not come back. The request is still completed with bus-reset
  // status.
  EXPECT_EQ(bench->port.ResetBus(0), FALSE);

  EXPECT_EQ(read->completions, 1);
  EXPECT_TRUE(read->completed_by_reset);
  EXPECT_EQ(read->SrbStatus(), SRB_STATUS_BUS_RESET);
  EXPECT_EQ(bench->port.NextRequestCount(), next_requests + 1);
  EXPECT_FALSE(bench->controller.ActivityLit());
  EXPECT_EQ(bench->controller.Writes(hc::kActivity).back(), 0u);
  // The indicator's count drops to zero with it, so nothing keeps it lit later.
  EXPECT_EQ(Adapter()->Host.ActivityCount, 0);
  // The card state stays below the value a successful reset reaches.
  EXPECT_LT(Adapter()->Host.Card.CardState, 4);
  EXPECT_EQ(Adapter()->CurrentSrb, nullptr);
  EXPECT_EQ(Adapter()->Host.Card.BytesRemaining, 0u);
  EXPECT_EQ(Adapter()->Host.Card.DataPointer, nullptr);
  EXPECT_EQ(Adapter()->Host.Card.UserBuffer, nullptr);

  // The port runs on; the guard detectors and the sanitizer watch the
  // completed request's buffer, and no data is moved for it.
  bench->controller.ClearTrace();
  // A long run of virtual time gives any late controller event room to show.
  bench->port.RunFor(2 * sim::kSecond);
  EXPECT_EQ(bench->controller.ReadCount(hc::kDataPort), 0u);
}

// One card refuses power from the start of the reset. The other is pulled 12 ms in, after the
// power cycle, while identification runs.
INSTANTIATE_TEST_SUITE_P(
    Cases, BusResetCardNotBack,
    ::testing::Values(LostCardCase{"CardNeverPowersUpAgain", [](sim::Bench& b) { b.Card()->SetNeverPowersUp(true); }},
                      LostCardCase{"CardPulledDuringTheReset",
                                   [](sim::Bench& b) {
                                     // After the power cycle, while the card is identified.
                                     b.controller.RemoveCardAt(b.clock.Now() + 12 * sim::kMillisecond);
                                   }}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Adapter control.

// A supported-types list with room beyond the five entries the driver fills.
struct TypeList {
  // Laid out as the port's type list, with twelve entries after the count.
  ULONG MaxControlType;
  BOOLEAN SupportedTypeList[12];
};

class AdapterControl : public sdtest::LoadedDriver {};

// The query, the boot configuration (nothing the firmware set was changed)
// and the unknown types touch no hardware and change nothing; the stop and
// the restart have tests of their own (adapter_power_test.cpp).
TEST_F(AdapterControl, AnswersTheTypesWithoutHardwareWorkAndTouchesNoHardware) {
  struct Case {
    const char* name;
    ULONG type;
    SCSI_ADAPTER_CONTROL_STATUS status;
  };
  const Case cases[] = {
      {"query supported types", 0, ScsiAdapterControlSuccess},
      {"set boot config", 3, ScsiAdapterControlSuccess},
      {"first unknown type", 5, ScsiAdapterControlUnsuccessful},
      {"another unknown type", 6, ScsiAdapterControlUnsuccessful},
      {"largest type", 0xFFFFFFFF, ScsiAdapterControlUnsuccessful},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TypeList list{};
    // Offers all twelve entries. A reply may fill only those it supports.
    list.MaxControlType = std::size(list.SupportedTypeList);
    // A marker value makes every entry the driver did not write visible.
    for (BOOLEAN& entry : list.SupportedTypeList) entry = 0x5A;
    const std::vector<std::uint8_t> before = Snapshot(Adapter());
    bench->controller.ClearTrace();
    const Time now = bench->clock.Now();

    // Only the query receives the list. Every other type gets a null pointer.
    const SCSI_ADAPTER_CONTROL_STATUS status =
        bench->port.AdapterControl(static_cast<SCSI_ADAPTER_CONTROL_TYPE>(c.type),
                                   c.type == 0 ? reinterpret_cast<PSCSI_SUPPORTED_CONTROL_TYPE_LIST>(&list) : nullptr);

    EXPECT_EQ(status, c.status);
    EXPECT_TRUE(bench->controller.Trace().empty());
    // No virtual time passes: no stall or delay is taken for any type.
    EXPECT_EQ(bench->clock.Now(), now);
    EXPECT_EQ(Snapshot(Adapter()), before) << "the driver's state survives unchanged";
    for (std::size_t i = 0; i < std::size(list.SupportedTypeList); ++i) {
      // For a query, the first five entries become TRUE and the rest keep the marker. For other
      // types, every entry keeps the marker.
      const BOOLEAN expected = (c.type == 0 && i < 5) ? TRUE : 0x5A;
      EXPECT_EQ(list.SupportedTypeList[i], expected) << "entry " << i;
    }
  }
  // The driver still serves a read after all the control calls.
  RequestPtr read = bench->port.Execute(Read10Request(0, 512));
  EXPECT_EQ(read->SrbStatus(), SRB_STATUS_SUCCESS);
}

TEST_F(AdapterControl, QueryWritesNoEntryPastTheCallersListLength) {
  // The room values run from none, through fewer than five, to exactly five and more than five.
  for (const ULONG room : {0u, 1u, 3u, 4u, 5u, 6u}) {
    SCOPED_TRACE(room);
    TypeList list{};
    list.MaxControlType = room;
    for (BOOLEAN& entry : list.SupportedTypeList) entry = 0x5A;

    EXPECT_EQ(bench->port.AdapterControl(ScsiQuerySupportedControlTypes,
                                         reinterpret_cast<PSCSI_SUPPORTED_CONTROL_TYPE_LIST>(&list)),
              ScsiAdapterControlSuccess);
    // The caller's count is read, not written back.
    EXPECT_EQ(list.MaxControlType, room);
    for (std::size_t i = 0; i < std::size(list.SupportedTypeList); ++i) {
      // The driver writes min(room, 5) entries. For example, room 3 gives entries 0 to 2 as TRUE
      // and leaves entries 3 to 11 as the marker. Room 6 gives five.
      const BOOLEAN expected = (i < room && i < 5) ? TRUE : 0x5A;
      EXPECT_EQ(list.SupportedTypeList[i], expected) << "entry " << i;
    }
  }
}

}  // namespace
