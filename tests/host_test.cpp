// The small controller operations, called directly on a loaded adapter:
// the activity indicator, the slot tests, the status clear, configuration
// access, card power and enable, host set-up and the soft reset. Assertions
// are on the controller's register and configuration trace and on what the
// operations report.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "driver/miniport/adapter.h"
#include "driver/sdhost/host.h"
#include "driver/sdhost/registers.h"
#include "sim/bench.h"
#include "tests/support/driver_fixture.h"

namespace {

using sim::AccessKind;
using sim::Time;
namespace hc = sim::hc;

// One access of the trace, without its time.
struct Access {
  AccessKind kind;
  std::uint32_t offset;
  std::uint32_t value;
  bool operator==(const Access&) const = default;
};

void PrintTo(const Access& a, std::ostream* os) {
  static const char* const kNames[] = {"read", "write", "config read", "config write"};
  *os << "{" << kNames[static_cast<int>(a.kind)] << " 0x" << std::hex << a.offset << " = 0x" << a.value << std::dec
      << "}";
}

Access Read(std::uint32_t offset, std::uint32_t value) { return {AccessKind::kRegisterRead, offset, value}; }
Access Write(std::uint32_t offset, std::uint32_t value) { return {AccessKind::kRegisterWrite, offset, value}; }
Access ConfigWrite(std::uint32_t offset, std::uint32_t value) { return {AccessKind::kConfigWrite, offset, value}; }

// A loaded driver with an SD card in the transfer state; the test calls the
// operations directly with the port services bound and an empty trace.
class HostOps : public sdtest::LoadedDriver {
 protected:
  void SetUp() override {
    LoadedDriver::SetUp();
    binding = std::make_unique<sim::PortBinding>(bench->port);
    adapter = Adapter();
    bench->controller.ClearTrace();
    start = bench->clock.Now();
  }

  void TearDown() override {
    binding.reset();
    LoadedDriver::TearDown();
  }

  // The accesses since the last ClearTrace, every register access checked
  // for the 16-bit width of the registers these operations use.
  std::vector<Access> Accesses() const {
    std::vector<Access> out;
    for (const sim::Access& a : bench->controller.Trace()) {
      if (a.kind == AccessKind::kRegisterRead || a.kind == AccessKind::kRegisterWrite) {
        EXPECT_EQ(a.width, 2u) << "register 0x" << std::hex << a.offset;
      }
      out.push_back({a.kind, a.offset, a.value});
    }
    return out;
  }

  void Restart() {
    bench->controller.ClearTrace();
    start = bench->clock.Now();
  }
  Time ElapsedUs() const { return (bench->clock.Now() - start) / sim::kMicrosecond; }

  std::unique_ptr<sim::PortBinding> binding;
  PADAPTER_EXTENSION adapter = nullptr;
  Time start = 0;
};

// ---------------------------------------------------------------------------
// Activity indicator.

enum class Op { kOn, kOff, kForceOff };

TEST_F(HostOps, ActivityIndicatorCountsNestedActivities) {
  struct Case {
    const char* name;
    std::vector<Op> ops;
    std::vector<std::uint32_t> writes;  // to the indicator, in order
    LONG count;
    BOOLEAN access_active;
    bool lit;
  };
  using enum Op;
  const Case cases[] = {
      {"two on, one off", {kOn, kOn, kOff}, {1, 1}, 1, FALSE, true},
      {"off with the count at 0", {kOff}, {0}, 0, FALSE, false},
      {"one off too many", {kOn, kOff, kOff}, {1, 0, 0}, 0, FALSE, false},
      {"on after an off at 0", {kOff, kOn}, {0, 1}, 1, TRUE, true},
      {"force off after three on", {kOn, kOn, kOn, kForceOff}, {1, 1, 1, 0}, 0, FALSE, false},
      {"force off, then on", {kOn, kOn, kForceOff, kOn}, {1, 1, 0, 1}, 1, TRUE, true},
      {"force off when dark", {kForceOff}, {0}, 0, FALSE, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ActivityForceOff(&adapter->Host);
    Restart();
    for (Op op : c.ops) {
      switch (op) {
        case kOn: ActivityOn(&adapter->Host); break;
        case kOff: ActivityOff(&adapter->Host); break;
        case kForceOff: ActivityForceOff(&adapter->Host); break;
      }
    }
    std::vector<Access> expected;
    for (std::uint32_t value : c.writes) expected.push_back(Write(hc::kActivity, value));
    EXPECT_EQ(Accesses(), expected);
    EXPECT_EQ(adapter->Host.ActivityCount, c.count);
    EXPECT_EQ(adapter->Host.AccessActive, c.access_active);
    EXPECT_EQ(bench->controller.ActivityLit(), c.lit);
    EXPECT_EQ(ElapsedUs(), 0u);
  }
  ActivityForceOff(&adapter->Host);
}

// ---------------------------------------------------------------------------
// Slot tests.

TEST_F(HostOps, CardPresentBelievesTheSlotOnlyOnceTheContextDoes) {
  struct Case {
    const char* name;
    BOOLEAN card_absent;
    bool card_in_slot;
    BOOLEAN present;
    bool reads_status;
  };
  const Case cases[] = {
      {"context says absent, card in slot", TRUE, true, FALSE, false},
      {"card in slot", FALSE, true, TRUE, true},
      {"context says absent, slot empty", TRUE, false, FALSE, false},
      {"slot empty", FALSE, false, FALSE, true},
  };
  auto card = bench->controller.Card();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.card_in_slot && !bench->controller.Card()) bench->controller.InsertCard(card);
    if (!c.card_in_slot && bench->controller.Card()) bench->controller.RemoveCard();
    adapter->Host.CardAbsent = c.card_absent;
    bench->controller.WriteRegister(hc::kCardStatus, 2, 0);  // no card event latched
    Restart();

    EXPECT_EQ(IsCardPresent(&adapter->Host), c.present);

    std::vector<Access> expected;
    if (c.reads_status) expected.push_back(Read(hc::kCardStatus, bench->controller.CardStatus()));
    EXPECT_EQ(Accesses(), expected);
  }
  adapter->Host.CardAbsent = FALSE;
}

// A card event still latched when the slot is asked (the interrupt routine
// has not seen it) is taken as a change of medium and acknowledged, and
// only its own bits are cleared.
TEST_F(HostOps, CardPresentNotesALatchedCardEvent) {
  adapter->Host.CardAbsent = FALSE;
  adapter->Host.MediumChanged = FALSE;
  adapter->Host.CardChangePending = FALSE;
  bench->controller.SetStuckBits(hc::kAccessEnd, 0);
  bench->controller.SetStuckBits(0, 0);
  bench->controller.RemoveCard();
  const std::uint16_t shown = bench->controller.CardStatus();
  Restart();

  EXPECT_EQ(IsCardPresent(&adapter->Host), FALSE);
  // The event is cleared alone, and the status read again to see whether it
  // latched again at once.
  EXPECT_EQ(Accesses(),
            (std::vector<Access>{Read(hc::kCardStatus, shown),
                                 Write(hc::kCardStatus, static_cast<std::uint16_t>(~hc::kCardRemoved)),
                                 Read(hc::kCardStatus, static_cast<std::uint16_t>(shown & ~hc::kCardRemoved))}));
  EXPECT_EQ(adapter->Host.MediumChanged, TRUE);
  EXPECT_EQ(adapter->Host.CardChangePending, TRUE);
  EXPECT_EQ(bench->controller.CardStatus() & hc::kCardStatusLatched, hc::kAccessEnd);
  bench->controller.WriteRegister(hc::kCardStatus, 2, 0);
}

TEST_F(HostOps, WriteProtectionFollowsTheSlotsWritableBit) {
  struct Case {
    const char* name;
    bool tab;
    bool card_in_slot;
    BOOLEAN is_protected;
  };
  const Case cases[] = {
      {"writable card", false, true, FALSE},
      {"write-protect tab set", true, true, TRUE},
      // With no card the writable bit reads clear: protection is reported.
      {"empty slot", false, false, TRUE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bench->Card()->SetWriteProtectTab(c.tab);
    if (!c.card_in_slot) bench->controller.RemoveCard();
    adapter->Host.Card.Result = RESULT_TIMEOUT;
    Restart();

    EXPECT_EQ(IsWriteProtected(&adapter->Host), c.is_protected);

    // The test only reports; the caller decides what protection means.
    EXPECT_EQ(adapter->Host.Card.Result, RESULT_TIMEOUT);
    EXPECT_EQ(Accesses(), (std::vector<Access>{Read(hc::kCardStatus, bench->controller.CardStatus())}));
  }
}

// ---------------------------------------------------------------------------
// Status clear.

TEST_F(HostOps, ClearStatusBitsClearsOnlyTheChosenBits) {
  struct Case {
    const char* name;
    std::uint16_t latched_card, latched_buffer;  // latched before the call
    USHORT card_mask, buffer_mask;
    std::uint16_t left_card, left_buffer;  // latched bits left afterwards
  };
  const Case cases[] = {
      {"both masks 0", 0x0005, 0x0301, 0, 0, 0x0005, 0x0301},
      {"response end only", 0x0005, 0x0301, 0x0001, 0, 0x0004, 0x0301},
      {"read buffer ready only", 0x0005, 0x0301, 0, 0x0100, 0x0005, 0x0201},
      {"error completion", 0x0005, 0x0103, 0x0005, 0x007F, 0x0000, 0x0100},
      {"bit already clear", 0x0004, 0x0000, 0x0001, 0x0200, 0x0004, 0x0000},
  };
  const std::uint16_t live = bench->controller.CardStatus();  // present and writable
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Latch the bits: a stuck event sets them, and they stay once it ends.
    bench->controller.SetStuckBits(c.latched_card, c.latched_buffer);
    bench->controller.SetStuckBits(0, 0);
    Restart();

    ClearStatusBits(adapter->Host.Registers, c.card_mask, c.buffer_mask);

    // One write per register, of the complement of its mask; no read first.
    std::vector<Access> expected;
    if (c.card_mask != 0) {
      expected.push_back(Write(hc::kCardStatus, static_cast<std::uint16_t>(~c.card_mask)));
    }
    if (c.buffer_mask != 0) {
      expected.push_back(Write(hc::kBufferStatus, static_cast<std::uint16_t>(~c.buffer_mask)));
    }
    EXPECT_EQ(Accesses(), expected);
    EXPECT_EQ(bench->controller.CardStatus(), live | c.left_card);
    EXPECT_EQ(bench->controller.BufferStatus() & hc::kBufferStatusLatched, c.left_buffer);

    // Leave nothing latched for the next case.
    ClearStatusBits(adapter->Host.Registers, 0xFFFF, 0xFFFF);
  }
  EXPECT_FALSE(bench->controller.InterruptLine());
}

// A card event the controller raises inside the clear, right after the
// clear's first register access, survives it: the clear has no read whose
// value it writes back.
TEST_F(HostOps, ClearStatusBitsKeepsAnEventRaisedDuringIt) {
  bench->controller.SetStuckBits(hc::kAccessEnd, 0);
  bench->controller.SetStuckBits(0, 0);
  Restart();
  bench->controller.ChangeCardAfterAccesses(1, nullptr);  // the card leaves
  ClearStatusBits(adapter->Host.Registers, CARD_STATUS_ACCESS_END, STATUS_BITS_NONE);
  const USHORT after = ReadRegister16(adapter->Host.Registers, REG_CARD_STATUS);
  EXPECT_EQ(after & CARD_STATUS_ACCESS_END, 0);
  EXPECT_EQ(after & CARD_STATUS_CARD_REMOVED, CARD_STATUS_CARD_REMOVED) << "the removal was lost";
  ClearStatusBits(adapter->Host.Registers, 0xFFFF, 0xFFFF);
}

// A card-detect event that latches again as soon as it is acknowledged would
// hold the level-triggered line asserted for ever: it is masked once, counts
// as one change, and is unmasked, as one more change, once it stays cleared.
TEST_F(HostOps, StuckCardEventIsMaskedUntilItStaysCleared) {
  bench->controller.SetStuckBits(hc::kCardInserted, 0);
  ASSERT_TRUE(bench->controller.InterruptLine());
  EXPECT_TRUE(IsCardPresent(&adapter->Host));
  EXPECT_TRUE(adapter->Host.MediumChanged);
  EXPECT_FALSE(bench->controller.InterruptLine()) << "the stuck event still holds the line";

  // While it stays stuck, later looks at the slot see no new change.
  adapter->Host.MediumChanged = FALSE;
  EXPECT_TRUE(IsCardPresent(&adapter->Host));
  EXPECT_FALSE(adapter->Host.MediumChanged);
  EXPECT_FALSE(bench->controller.InterruptLine());

  // The fault ends: the next look releases the event, as a change, and a
  // real event interrupts again.
  bench->controller.SetStuckBits(0, 0);
  EXPECT_TRUE(IsCardPresent(&adapter->Host));
  EXPECT_TRUE(adapter->Host.MediumChanged);
  EXPECT_FALSE(bench->controller.InterruptLine());
  bench->controller.RemoveCard();
  EXPECT_TRUE(bench->controller.InterruptLine()) << "the card events stayed masked";
}

// ---------------------------------------------------------------------------
// Configuration space.

TEST_F(HostOps, PciConfigAccessReadsFromTheStartWritesAtTheOffsetAndKnowsTwoDirections) {
  struct Case {
    const char* name;
    USHORT offset;
    ULONG length;
    USHORT direction;
    BOOLEAN result;
    std::vector<Access> trace;
    std::vector<std::uint8_t> buffer_after;
  };
  const std::vector<std::uint8_t> marker = {0x1F, 0xEE, 0xDD, 0xCC};
  const Case cases[] = {
      // A read ignores the offset: configuration space is read from byte 0.
      {"read", 0x40, 4, 0, TRUE, {{AccessKind::kConfigRead, 0, 0x00015344}}, {0x44, 0x53, 0x01, 0x00}},
      {"write one byte", 0x40, 1, 1, TRUE, {ConfigWrite(0x40, 0x1F)}, marker},
      {"direction 2", 0x40, 4, 2, FALSE, {}, marker},
      {"direction 0xFFFF", 0x00, 4, 0xFFFF, FALSE, {}, marker},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::uint8_t> buffer = marker;
    Restart();

    EXPECT_EQ(PciConfigAccess(&adapter->Host, c.offset, buffer.data(), c.length, c.direction), c.result);

    EXPECT_EQ(Accesses(), c.trace);
    EXPECT_EQ(buffer, c.buffer_after);
  }
}

// ---------------------------------------------------------------------------
// Card power and enable.

TEST_F(HostOps, CardPowerWritesTheThreeBytesInOrderAndSettles) {
  struct Case {
    const char* name;
    BOOLEAN on;
    std::uint32_t b48, b49, b4a;
    USHORT state;
    bool powered;
  };
  const Case cases[] = {
      {"off", FALSE, 0, 0, 0, 0, false},
      {"off when already off", FALSE, 0, 0, 0, 0, false},
      {"on", TRUE, 0x01, 0x02, 0x01, 1, true},
      {"any value other than 1 is off", 2, 0, 0, 0, 0, false},
      {"on again", TRUE, 0x01, 0x02, 0x01, 1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    adapter->Host.Card.CardState = 3;
    Restart();

    SetCardPower(&adapter->Host, c.on);

    EXPECT_EQ(Accesses(),
              (std::vector<Access>{ConfigWrite(hc::kConfigPower0, c.b48), ConfigWrite(hc::kConfigPower1, c.b49),
                                   ConfigWrite(hc::kConfigPower2, c.b4a)}));
    for (const sim::Access& a : bench->controller.Trace()) {
      EXPECT_EQ(a.width, 1u) << "one byte per write";
      EXPECT_EQ(a.at, start) << "written before the settling delay";
    }
    EXPECT_EQ(ElapsedUs(), 1500u);
    EXPECT_EQ(adapter->Host.Card.CardState, c.state);
    EXPECT_EQ(bench->controller.SlotPowered(), c.powered);
  }
}

TEST_F(HostOps, CardEnableWritesTheControlByteThenTheEnableRegister) {
  struct Case {
    const char* name;
    BOOLEAN on;
    std::uint32_t enable;
  };
  const Case cases[] = {
      {"enable", TRUE, 0x0100},
      {"disable", FALSE, 0},
      {"any value other than 1 disables", 2, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Restart();

    SetCardEnable(&adapter->Host, c.on);

    // The control byte takes 0x1F whichever way the card is switched.
    EXPECT_EQ(Accesses(),
              (std::vector<Access>{ConfigWrite(hc::kConfigCardControl, 0x1F), Write(hc::kCardEnable, c.enable)}));
    EXPECT_EQ(ElapsedUs(), 1500u);
    EXPECT_EQ(bench->controller.CardEnabled(), c.on == TRUE);
  }
  SetCardEnable(&adapter->Host, TRUE);
}

// ---------------------------------------------------------------------------
// Host set-up and soft reset.

TEST_F(HostOps, InitializeHostForgetsTheCommandInFlightAndNothingElse) {
  adapter->Host.Card.CommandWord = 0x3C12;
  adapter->Host.Card.CardState = 4;
  ActivityOn(&adapter->Host);
  Restart();

  InitializeHost(&adapter->Host);

  EXPECT_EQ(adapter->Host.Card.CommandWord, 0);
  EXPECT_EQ(adapter->Host.Card.CardState, 4) << "card state is the bring-up's business";
  EXPECT_EQ(adapter->Host.ActivityCount, 1);
  EXPECT_EQ(adapter->Host.AccessActive, TRUE);
  EXPECT_TRUE(bench->controller.ActivityLit());
  EXPECT_EQ(bench->controller.Writes(hc::kActivity).size(), 0u);
  EXPECT_EQ(bench->controller.ConfigWrites(hc::kConfigPower0).size(), 0u) << "power untouched";
  EXPECT_EQ(ElapsedUs(), 4500u);
  EXPECT_TRUE(bench->controller.CardEnabled());
  EXPECT_EQ(bench->controller.BusClockHz(), bench->controller.Options().identification_clock_hz);
  ActivityForceOff(&adapter->Host);
}

TEST_F(HostOps, SoftResetDarkensTheIndicatorThenPulsesTheReset) {
  ActivityOn(&adapter->Host);
  ActivityOn(&adapter->Host);
  Restart();

  SoftResetController(&adapter->Host);

  // The card status is looked at for events the reset would clear.
  const std::uint16_t slot = bench->controller.CardStatus();
  EXPECT_EQ(Accesses(), (std::vector<Access>{Write(hc::kActivity, 0), Read(hc::kCardStatus, slot),
                                             Write(hc::kSoftReset, 0), Write(hc::kSoftReset, 7)}));
  const auto& trace = bench->controller.Trace();
  ASSERT_EQ(trace.size(), 4u);
  EXPECT_EQ(trace[2].at - start, 0u);
  EXPECT_EQ(trace[3].at - start, 1000 * sim::kMicrosecond) << "reset held for 1000 us";
  EXPECT_EQ(ElapsedUs(), 2000u);
  EXPECT_EQ(adapter->Host.ActivityCount, 0);
  EXPECT_EQ(adapter->Host.AccessActive, FALSE);
  EXPECT_FALSE(bench->controller.InReset());
}

}  // namespace
