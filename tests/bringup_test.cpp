// Card bring-up through the loaded driver: identification and selection as
// the SD bus and the card saw them, the bounded waits in virtual time, the
// moves between stand-by and transfer, the bring-up at initialization, and
// the full recovery after a failure in the transfer state.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "driver/miniport/adapter.h"
#include "driver/sdhost/bringup.h"
#include "driver/sdhost/host.h"
#include "sim/bench.h"
#include "tests/support/driver_fixture.h"

namespace {

using sim::BusEvent;
using sim::BusEventKind;
using sim::kMicrosecond;
using sim::kMillisecond;
using sim::kSecond;
using sim::SlotCard;
using sim::Time;

// Register offsets and values as the controller defines them, written out
// here rather than taken from the driver's headers.
constexpr std::uint32_t kRegCommand = 0x00;
constexpr std::uint32_t kRegBufferStatus = 0x1E;
constexpr std::uint32_t kRegClockControl = 0x24;
constexpr std::uint32_t kRegCardOption = 0x28;
constexpr std::uint32_t kRegActivity = 0x13E;
constexpr std::uint32_t kClockIdentification = 0x0120;
constexpr std::uint32_t kClockTransfer = 0x0100;
constexpr std::uint32_t kOneBitBus = 0x8000;
constexpr std::uint8_t kConfigPower[] = {0x48, 0x49, 0x4A};

// Card states and results as the driver publishes them in its card record.
constexpr USHORT kStateOff = 0;
constexpr USHORT kStatePowered = 1;
constexpr USHORT kStateStandby = 3;
constexpr USHORT kStateTransfer = 4;
constexpr USHORT kTypeNone = 0;
constexpr USHORT kTypeSd = 1;
constexpr USHORT kTypeMmc = 2;
constexpr SHORT kResultOk = 0;
constexpr SHORT kResultInvalid = -3;
constexpr SHORT kResultTimeout = -6;

// The address the MultiMediaCard is given, and the one the SD card picks.
constexpr std::uint32_t kMmcAddress = 0x00010000;
constexpr std::uint16_t kSdRca = 0x4567;
constexpr std::uint32_t kSdAddress = std::uint32_t{kSdRca} << 16;
constexpr std::uint32_t kDefaultWindow = 0x00FF8000;

// A bounded wait gives up after 1,500,000 polls of 1 us; the commands and
// settling delays around it add a little.
constexpr Time kBoundedWait = 1500 * kMillisecond;
constexpr Time kWaitSlack = 100 * kMillisecond;

// Error bits of the controller's buffer status.
constexpr std::uint16_t kDataCrcError = 0x04;

struct Cmd {
  unsigned index;
  std::uint32_t argument;
  bool operator==(const Cmd&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Cmd& c) {
  return os << "CMD" << c.index << "(0x" << std::hex << c.argument << std::dec << ")";
}

// The commands that went out on the bus from trace position `from` on.
std::vector<Cmd> BusCommands(const sim::Controller& hc, std::size_t from = 0) {
  std::vector<Cmd> out;
  const auto& trace = hc.BusTrace();
  for (std::size_t i = from; i < trace.size(); ++i)
    if (trace[i].kind == BusEventKind::kCommand) out.push_back({trace[i].index, trace[i].value});
  return out;
}

std::size_t CountEvents(const sim::Controller& hc, BusEventKind kind, std::size_t from = 0) {
  const auto& trace = hc.BusTrace();
  return static_cast<std::size_t>(std::count_if(trace.begin() + static_cast<std::ptrdiff_t>(from), trace.end(),
                                                [kind](const BusEvent& e) { return e.kind == kind; }));
}

std::size_t CountCommands(const sim::Controller& hc, unsigned index, std::size_t from = 0) {
  const auto commands = BusCommands(hc, from);
  return static_cast<std::size_t>(
      std::count_if(commands.begin(), commands.end(), [index](const Cmd& c) { return c.index == index; }));
}

// Position in the bus trace of the first command matching `index` (and
// `argument`, when given) at or after `from`.
std::optional<std::size_t> FindCommand(const sim::Controller& hc, unsigned index, std::size_t from = 0,
                                       std::optional<std::uint32_t> argument = std::nullopt) {
  const auto& trace = hc.BusTrace();
  for (std::size_t i = from; i < trace.size(); ++i) {
    if (trace[i].kind != BusEventKind::kCommand || trace[i].index != index) continue;
    if (argument && trace[i].value != *argument) continue;
    return i;
  }
  return std::nullopt;
}

// Time at which the command at trace position `at` ended with its response.
Time ResponseTime(const sim::Controller& hc, std::size_t at) {
  const auto& trace = hc.BusTrace();
  for (std::size_t i = at + 1; i < trace.size(); ++i)
    if (trace[i].kind == BusEventKind::kResponse || trace[i].kind == BusEventKind::kNoResponse) return trace[i].at;
  ADD_FAILURE() << "no response after trace position " << at;
  return 0;
}

struct RegisterWrite {
  Time at;
  std::uint32_t value;
};

// Writes to one register, in order, with their times.
std::vector<RegisterWrite> WritesTo(const sim::Controller& hc, std::uint32_t offset) {
  std::vector<RegisterWrite> out;
  for (const sim::Access& a : hc.Trace())
    if (a.kind == sim::AccessKind::kRegisterWrite && a.offset == offset) out.push_back({a.at, a.value});
  return out;
}

// The identification and selection sequences an SD card and a MultiMediaCard
// should see, given how many power-up polls the card answers busy.
std::vector<Cmd> SdBringUp(unsigned busy_polls, std::uint32_t window, std::uint32_t address) {
  std::vector<Cmd> v = {{0, 0}, {0, 0}, {55, 0}, {41, 0}};
  for (unsigned i = 0; i <= busy_polls; ++i) {
    v.push_back({55, 0});
    v.push_back({41, window});
  }
  v.insert(v.end(), {{2, 0}, {3, 0}, {9, address}, {7, address}, {55, address}, {6, 2}});
  return v;
}

std::vector<Cmd> MmcBringUp(unsigned busy_polls, std::uint32_t window) {
  std::vector<Cmd> v = {{0, 0}, {0, 0}, {55, 0}, {41, 0}, {0, 0}, {1, 0}};
  for (unsigned i = 0; i <= busy_polls; ++i) v.push_back({1, window});
  v.insert(v.end(), {{2, 0}, {3, kMmcAddress}, {9, kMmcAddress}, {7, kMmcAddress}});
  return v;
}

// The loaded driver with the card's own command trace on from power-up.
class TracedDriver : public sdtest::LoadedDriver {
 protected:
  void SetUp() override {
    bench = std::make_unique<sim::Bench>(Options());
    if (bench->card) bench->card->SetTrace(true);
    ASSERT_EQ(bench->Load(), 0u) << bench->violations.Describe();
  }

  sim::Controller& hc() { return bench->controller; }
  PUCHAR Registers() { return Adapter()->Host.Registers; }
  SD_CARD& Card() { return Adapter()->Host.Card; }
  std::size_t Mark() { return hc().BusTrace().size(); }

  // Card power off and on with the host set up again: the card is powered
  // and unidentified, as the recovery leaves it before identification.
  void PowerCycle() {
    sim::PortBinding bind(bench->port);
    SetCardPower(&Adapter()->Host, FALSE);
    SetCardPower(&Adapter()->Host, TRUE);
    InitializeHost(&Adapter()->Host);
  }

  static sim::BenchOptions CardOptions(SlotCard kind) {
    sim::BenchOptions o;
    o.card.kind = kind;
    return o;
  }
};

// ---------------------------------------------------------------------------
// Identification and selection at initialization.

struct BringUpCase {
  const char* name;
  SlotCard kind;
  unsigned busy_polls;
  std::uint32_t window;    // the operating conditions the card reports
  std::uint32_t fed_back;  // what the driver offers back: the voltage window alone
};

const BringUpCase kBringUpCases[] = {
    {"SdReadyAtOnce", SlotCard::kSd, 0, kDefaultWindow, kDefaultWindow},
    {"SdBusyTwice", SlotCard::kSd, 2, kDefaultWindow, kDefaultWindow},
    {"SdNarrowWindow", SlotCard::kSd, 5, 0x00300000, 0x00300000},
    {"SdReservedBitsNotFedBack", SlotCard::kSd, 1, 0x7FFF80FF, 0x00FF8000},
    {"MmcReadyAtOnce", SlotCard::kMmc, 0, kDefaultWindow, kDefaultWindow},
    {"MmcBusyThrice", SlotCard::kMmc, 3, 0x00018000, 0x00018000},
    {"MmcReservedBitsNotFedBack", SlotCard::kMmc, 2, 0x00FF80FF, 0x00FF8000},
};

// The card holds DAT0 busy this long after CMD7, so the ready wait shows.
constexpr Time kSelectBusy = 3 * kMillisecond;

class BringUpTrace : public TracedDriver, public ::testing::WithParamInterface<BringUpCase> {
 protected:
  sim::BenchOptions Options() override {
    sim::BenchOptions o = CardOptions(GetParam().kind);
    o.card.config.busy_polls = GetParam().busy_polls;
    o.card.config.ocr_window = GetParam().window;
    o.card.config.timing.select_busy = kSelectBusy;
    return o;
  }
  bool Sd() const { return GetParam().kind == SlotCard::kSd; }
};

TEST_P(BringUpTrace, CommandsOnTheBusInOrder) {
  const BringUpCase& c = GetParam();
  const auto expected = Sd() ? SdBringUp(c.busy_polls, c.fed_back, kSdAddress) : MmcBringUp(c.busy_polls, c.fed_back);
  EXPECT_EQ(BusCommands(hc()), expected);
}

TEST_P(BringUpTrace, EveryOperatingConditionsQueryAnnouncedWithAddressZero) {
  const auto& trace = bench->card->Trace();
  std::size_t queries = 0;
  for (std::size_t i = 0; i < trace.size(); ++i) {
    if (trace[i].index != 41) continue;
    ++queries;
    ASSERT_GT(i, 0u);
    EXPECT_EQ(trace[i - 1].index, 55u) << "before query " << queries;
    EXPECT_EQ(trace[i - 1].argument, 0u) << "before query " << queries;
    // The SD card takes it as ACMD41; the MultiMediaCard knows no
    // application command and leaves it unanswered.
    EXPECT_EQ(trace[i].app, Sd());
    EXPECT_EQ(trace[i].response, Sd() ? sim::BusResponse::Kind::kShort : sim::BusResponse::Kind::kNone);
  }
  EXPECT_EQ(queries, Sd() ? GetParam().busy_polls + 2 : 1u);
}

TEST_P(BringUpTrace, ClockSwitchedAfterAddressAndSettledBeforeCsd) {
  const auto cmd3 = FindCommand(hc(), 3);
  const auto cmd9 = FindCommand(hc(), 9);
  ASSERT_TRUE(cmd3 && cmd9);
  const Time address_known = ResponseTime(hc(), *cmd3);
  const Time csd_asked = hc().BusTrace()[*cmd9].at;

  std::optional<RegisterWrite> before_cmd3, before_cmd9;
  for (const RegisterWrite& w : WritesTo(hc(), kRegClockControl)) {
    if (w.at <= hc().BusTrace()[*cmd3].at) before_cmd3 = w;
    if (w.at <= csd_asked) before_cmd9 = w;
  }
  ASSERT_TRUE(before_cmd3 && before_cmd9);
  EXPECT_EQ(before_cmd3->value, kClockIdentification);
  EXPECT_EQ(before_cmd9->value, kClockTransfer);
  EXPECT_GE(before_cmd9->at, address_known);
  EXPECT_GE(csd_asked - before_cmd9->at, 1000 * kMicrosecond);
}

TEST_P(BringUpTrace, SelectionWaitsForReadyThenSetsBusWidth) {
  const auto cmd7 = FindCommand(hc(), 7);
  ASSERT_TRUE(cmd7);
  const Time ready = ResponseTime(hc(), *cmd7) + kSelectBusy;

  std::vector<RegisterWrite> after_select;
  for (const RegisterWrite& w : WritesTo(hc(), kRegCardOption))
    if (w.at >= hc().BusTrace()[*cmd7].at) after_select.push_back(w);
  ASSERT_EQ(after_select.size(), 1u);
  EXPECT_GE(after_select[0].at, ready);
  if (Sd()) {
    const auto cmd55 = FindCommand(hc(), 55, *cmd7);
    ASSERT_TRUE(cmd55);
    EXPECT_GE(hc().BusTrace()[*cmd55].at, ready);
    EXPECT_EQ(after_select[0].value & kOneBitBus, 0u) << "4-bit bus";
  } else {
    EXPECT_FALSE(FindCommand(hc(), 6)) << "no bus width command to a MultiMediaCard";
    EXPECT_EQ(after_select[0].value & kOneBitBus, kOneBitBus) << "1-bit bus";
  }
  EXPECT_EQ(hc().HostBusWidth(), bench->card->BusWidth());
}

TEST_P(BringUpTrace, CardRecordShowsTheSelectedCard) {
  const SD_CARD& card = Card();
  EXPECT_EQ(card.CardState, kStateTransfer);
  EXPECT_EQ(card.CardType, Sd() ? kTypeSd : kTypeMmc);
  EXPECT_EQ(card.RelativeAddress, Sd() ? kSdAddress : kMmcAddress);
  EXPECT_EQ(card.Ocr, GetParam().fed_back | 0x80000000u);
  EXPECT_EQ(card.CommandWord, 0);
  const sim::CardRegister& cid = bench->card->Cid();
  for (unsigned k = 0; k < 15; ++k) EXPECT_EQ(card.Cid[k], cid[14 - k]) << "CID image byte " << k;
  EXPECT_EQ(bench->card->State(), sim::CardState::kTran);
  EXPECT_EQ(Adapter()->Host.CardAbsent, FALSE);
  EXPECT_EQ(Adapter()->Host.ActivityCount, 0);
  EXPECT_FALSE(hc().ActivityLit());
}

INSTANTIATE_TEST_SUITE_P(Cards, BringUpTrace, ::testing::ValuesIn(kBringUpCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Cards of several sizes and block lengths reach the transfer state.

struct SizeCase {
  const char* name;
  SlotCard kind;
  std::uint64_t capacity;
  unsigned read_bl_len;
};

const SizeCase kSizeCases[] = {
    {"Sd3MiB", SlotCard::kSd, 3ull << 20, 9},
    {"Sd100MiB", SlotCard::kSd, 100ull << 20, 9},
    {"Sd1GiB", SlotCard::kSd, 1ull << 30, 9},
    {"Sd32MiBKilobyteBlocks", SlotCard::kSd, 32ull << 20, 10},
    {"Sd2GiBKilobyteBlocks", SlotCard::kSd, 2ull << 30, 10},
    {"Sd256MiB2KBlocks", SlotCard::kSd, 256ull << 20, 11},
    {"Sd2GiB2KBlocks", SlotCard::kSd, 2ull << 30, 11},
    {"Mmc8MiB", SlotCard::kMmc, 8ull << 20, 9},
    {"Mmc128MiBKilobyteBlocks", SlotCard::kMmc, 128ull << 20, 10},
    {"Mmc2GiB2KBlocks", SlotCard::kMmc, 2ull << 30, 11},
};

class CardSizes : public TracedDriver, public ::testing::WithParamInterface<SizeCase> {
 protected:
  sim::BenchOptions Options() override {
    sim::BenchOptions o = CardOptions(GetParam().kind);
    o.card.capacity = GetParam().capacity;
    o.card.config.read_bl_len = GetParam().read_bl_len;
    return o;
  }
};

TEST_P(CardSizes, ReachTransferState) {
  const bool sd = GetParam().kind == SlotCard::kSd;
  EXPECT_EQ(Card().CardState, kStateTransfer);
  EXPECT_EQ(Card().CardType, sd ? kTypeSd : kTypeMmc);
  EXPECT_EQ(bench->card->State(), sim::CardState::kTran);
  EXPECT_EQ(bench->card->BusWidth(), sd ? 4u : 1u);
  const sim::CardRegister& csd = bench->card->Csd();
  for (unsigned k = 0; k < 15; ++k) EXPECT_EQ(Card().Csd[k], csd[14 - k]) << "CSD image byte " << k;
}

// Selection ends with CMD16 for 512-byte blocks on a card whose own block is
// longer (its last command); a card with 512-byte blocks is not sent one.
// Either way the disk then counts the capacity in 512-byte blocks.
TEST_P(CardSizes, SelectionSetsSectorLengthBlocks) {
  const SizeCase& c = GetParam();
  const auto commands = BusCommands(hc());
  ASSERT_FALSE(commands.empty());
  const std::uint64_t sets = bench->card->CommandCount(16);
  if (c.read_bl_len == 9) {
    EXPECT_EQ(sets, 0u);
  } else {
    EXPECT_EQ(sets, 1u);
    EXPECT_EQ(commands.back().index, 16u);
    EXPECT_EQ(commands.back().argument, 512u);
  }
  EXPECT_EQ(bench->card->BlockLength(), 512u);
  EXPECT_EQ(Card().BlockLength, 512);
  EXPECT_EQ(Card().BlockCount, static_cast<ULONG>(c.capacity / 512));
}

INSTANTIATE_TEST_SUITE_P(Table, CardSizes, ::testing::ValuesIn(kSizeCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Power-up that never completes: the bounded loop, then the fallback.

class PowerUpNeverCompletes : public TracedDriver, public ::testing::WithParamInterface<SlotCard> {
 protected:
  sim::BenchOptions Options() override {
    sim::BenchOptions o = CardOptions(GetParam());
    o.card.config.never_powers_up = true;
    return o;
  }
  bool Sd() const { return GetParam() == SlotCard::kSd; }
};

TEST_P(PowerUpNeverCompletes, LoopGivesUpAfterTheBoundedWait) {
  // The loop starts once the first query (argument 0) has been answered.
  const unsigned query = Sd() ? 41 : 1;
  const auto first = FindCommand(hc(), query, 0, 0u);
  ASSERT_TRUE(first);
  const auto dark = WritesTo(hc(), kRegActivity);
  ASSERT_FALSE(dark.empty());
  EXPECT_EQ(dark.back().value, 0u);
  const Time spent = dark.back().at - ResponseTime(hc(), *first);
  EXPECT_GE(spent, kBoundedWait);
  EXPECT_LT(spent, kBoundedWait + kWaitSlack);
}

TEST_P(PowerUpNeverCompletes, FallbackRunsAndNoCardIsIdentified) {
  const auto commands = BusCommands(hc());
  ASSERT_GE(commands.size(), 3u);
  EXPECT_EQ(CountCommands(hc(), 2), 0u) << "no CID asked";
  EXPECT_EQ(CountCommands(hc(), 7), 0u) << "nothing selected";
  if (Sd()) {
    // An SD card does not answer CMD1, so the fallback ends there, and the
    // SD path's time-out is not kept.
    const std::vector<Cmd> tail(commands.end() - 3, commands.end());
    EXPECT_EQ(tail, (std::vector<Cmd>{{41, kDefaultWindow}, {0, 0}, {1, 0}}));
    EXPECT_EQ(Card().Result, kResultOk);
  } else {
    EXPECT_EQ(commands.back(), (Cmd{1, kDefaultWindow}));
    EXPECT_EQ(Card().Result, kResultTimeout);
  }
  EXPECT_EQ(Card().CardState, kStatePowered);
  EXPECT_EQ(Card().CardType, kTypeNone);
  EXPECT_EQ(Adapter()->Host.CardAbsent, FALSE);
  EXPECT_EQ(Adapter()->Host.ActivityCount, 0);
  EXPECT_FALSE(hc().ActivityLit());
}

INSTANTIATE_TEST_SUITE_P(Cards, PowerUpNeverCompletes, ::testing::Values(SlotCard::kSd, SlotCard::kMmc),
                         [](const auto& info) { return info.param == SlotCard::kSd ? "Sd" : "Mmc"; });

TEST_F(TracedDriver, SdPathAloneEndsWithTimeoutAfterTheBoundedWait) {
  bench->card->SetNeverPowersUp(true);
  PowerCycle();
  const std::size_t mark = Mark();
  const Time start = bench->clock.Now();
  sim::PortBinding bind(bench->port);
  EXPECT_FALSE(IdentifySdCard(&Adapter()->Host));
  const Time spent = bench->clock.Now() - start;
  EXPECT_EQ(Card().Result, kResultTimeout);
  EXPECT_GE(spent, kBoundedWait);
  EXPECT_LT(spent, kBoundedWait + kWaitSlack);
  const auto commands = BusCommands(hc(), mark);
  ASSERT_GE(commands.size(), 4u);
  EXPECT_EQ(commands[0], (Cmd{0, 0}));
  EXPECT_EQ(commands.back(), (Cmd{41, kDefaultWindow}));
  EXPECT_EQ(Card().CardType, kTypeNone);
  EXPECT_EQ(Card().CardState, kStatePowered);
}

// ---------------------------------------------------------------------------
// Identification failures at unit level, from a powered, unidentified card.

enum class IdentifyFault { kNeverPowersUp, kFirstCmd0Errors, kFallbackCmd0Errors, kCsdErrors, kCidSilent };

struct IdentifyFailCase {
  const char* name;
  SlotCard kind;
  IdentifyFault fault;
  SHORT result;
  std::vector<Cmd> tail;  // the last commands on the bus
};

const IdentifyFailCase kIdentifyFailCases[] = {
    {"SdNeverPowersUp",
     SlotCard::kSd,
     IdentifyFault::kNeverPowersUp,
     kResultOk,
     {{41, kDefaultWindow}, {0, 0}, {1, 0}}},
    {"MmcNeverPowersUp",
     SlotCard::kMmc,
     IdentifyFault::kNeverPowersUp,
     kResultTimeout,
     {{1, kDefaultWindow}, {1, kDefaultWindow}}},
    // The first CMD0 failing ends identification with the engine's result.
    {"FirstCmd0Fails", SlotCard::kMmc, IdentifyFault::kFirstCmd0Errors, kDataCrcError, {{0, 0}}},
    // The SD path fails, then the fallback's CMD0: no reason is reported.
    {"FallbackCmd0Fails",
     SlotCard::kMmc,
     IdentifyFault::kFallbackCmd0Errors,
     kResultOk,
     {{0, 0}, {0, 0}, {55, 0}, {41, 0}, {0, 0}}},
    // Whatever made the SD path fail is not kept.
    {"SdCsdFails", SlotCard::kSd, IdentifyFault::kCsdErrors, kResultOk, {{9, kSdAddress}, {0, 0}, {1, 0}}},
    {"MmcCidUnanswered", SlotCard::kMmc, IdentifyFault::kCidSilent, 0x08, {{1, kDefaultWindow}, {2, 0}}},
};

class IdentifyFailure : public TracedDriver, public ::testing::WithParamInterface<IdentifyFailCase> {
 protected:
  sim::BenchOptions Options() override { return CardOptions(GetParam().kind); }
};

TEST_P(IdentifyFailure, ReturnsFalseWithItsResult) {
  const IdentifyFailCase& c = GetParam();
  PowerCycle();
  const std::uint64_t issued = hc().CommandsIssued();
  switch (c.fault) {
    case IdentifyFault::kNeverPowersUp: bench->card->SetNeverPowersUp(true); break;
    case IdentifyFault::kFirstCmd0Errors: hc().ForceErrorsAtCommand(issued + 1, kDataCrcError); break;
    case IdentifyFault::kFallbackCmd0Errors: hc().ForceErrorsAtCommand(issued + 5, kDataCrcError); break;
    case IdentifyFault::kCsdErrors: hc().ForceErrorsOnIndex(9, kDataCrcError); break;
    case IdentifyFault::kCidSilent: bench->card->SilenceCommand(2); break;
  }
  const std::size_t mark = Mark();
  sim::PortBinding bind(bench->port);
  EXPECT_FALSE(IdentifyCard(&Adapter()->Host));
  EXPECT_EQ(Card().Result, c.result);
  EXPECT_EQ(Card().CardType, kTypeNone);
  EXPECT_EQ(Card().CardState, kStatePowered) << "a failed identification leaves the state";
  const auto commands = BusCommands(hc(), mark);
  ASSERT_GE(commands.size(), c.tail.size());
  EXPECT_EQ(std::vector<Cmd>(commands.end() - static_cast<std::ptrdiff_t>(c.tail.size()), commands.end()), c.tail);
  if (c.fault == IdentifyFault::kFirstCmd0Errors || c.fault == IdentifyFault::kFallbackCmd0Errors) {
    EXPECT_EQ(commands.size(), c.tail.size());
  }
  EXPECT_EQ(CountCommands(hc(), 7, mark), 0u);
}

INSTANTIATE_TEST_SUITE_P(Table, IdentifyFailure, ::testing::ValuesIn(kIdentifyFailCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// A card that never becomes ready after CMD7.

class NeverReadyAfterSelect : public TracedDriver, public ::testing::WithParamInterface<SlotCard> {
 protected:
  sim::BenchOptions Options() override {
    sim::BenchOptions o = CardOptions(GetParam());
    o.card.config.never_ready_after_select = true;
    return o;
  }
};

TEST_P(NeverReadyAfterSelect, SelectionTimesOutInStandbyKeepingTheType) {
  const bool sd = GetParam() == SlotCard::kSd;
  const std::uint32_t address = sd ? kSdAddress : kMmcAddress;
  const auto commands = BusCommands(hc());
  ASSERT_FALSE(commands.empty());
  EXPECT_EQ(commands.back(), (Cmd{7, address})) << "nothing after the selection";
  const auto cmd7 = FindCommand(hc(), 7);
  ASSERT_TRUE(cmd7);
  const Time selected = ResponseTime(hc(), *cmd7);
  const auto activity = WritesTo(hc(), kRegActivity);
  ASSERT_FALSE(activity.empty());
  EXPECT_EQ(activity.back().value, 0u);
  EXPECT_GE(activity.back().at - selected, kBoundedWait);
  EXPECT_LT(activity.back().at - selected, kBoundedWait + kWaitSlack);
  EXPECT_GT(hc().ReadCount(kRegBufferStatus), 1500000u);
  for (const RegisterWrite& w : WritesTo(hc(), kRegCardOption)) EXPECT_LT(w.at, selected);

  EXPECT_EQ(Card().Result, kResultTimeout);
  EXPECT_EQ(Card().CardState, kStateStandby);
  EXPECT_EQ(Card().CardType, sd ? kTypeSd : kTypeMmc);
  EXPECT_EQ(Adapter()->Host.ActivityCount, 0);
}

INSTANTIATE_TEST_SUITE_P(Cards, NeverReadyAfterSelect, ::testing::Values(SlotCard::kSd, SlotCard::kMmc),
                         [](const auto& info) { return info.param == SlotCard::kSd ? "Sd" : "Mmc"; });

// ---------------------------------------------------------------------------
// SetCardState between stand-by and transfer.

struct StateCase {
  const char* name;
  SlotCard kind;
  std::vector<USHORT> before;  // SetCardState targets reached first
  USHORT target;
  bool ok;
  std::vector<Cmd> commands;
  USHORT state;
  std::optional<bool> one_bit_bus;  // host bus after the call
  std::optional<SHORT> result;
};

const StateCase kStateCases[] = {
    {"SdTransferToTransfer", SlotCard::kSd, {}, kStateTransfer, true, {}, kStateTransfer, false, {}},
    {"SdTransferToStandby",
     SlotCard::kSd,
     {},
     kStateStandby,
     true,
     {{55, kSdAddress}, {6, 0}, {7, 0}},
     kStateStandby,
     true,
     {}},
    {"SdStandbyToStandby", SlotCard::kSd, {kStateStandby}, kStateStandby, true, {}, kStateStandby, true, {}},
    {"SdStandbyToTransfer",
     SlotCard::kSd,
     {kStateStandby},
     kStateTransfer,
     true,
     {{7, kSdAddress}, {55, kSdAddress}, {6, 2}},
     kStateTransfer,
     false,
     {}},
    {"SdDownAndUpAgain",
     SlotCard::kSd,
     {kStateStandby, kStateTransfer},
     kStateStandby,
     true,
     {{55, kSdAddress}, {6, 0}, {7, 0}},
     kStateStandby,
     true,
     {}},
    {"MmcTransferToStandby", SlotCard::kMmc, {}, kStateStandby, true, {{7, 0}}, kStateStandby, true, {}},
    {"MmcStandbyToTransfer",
     SlotCard::kMmc,
     {kStateStandby},
     kStateTransfer,
     true,
     {{7, kMmcAddress}},
     kStateTransfer,
     true,
     {}},
    {"MmcTransferToTransfer", SlotCard::kMmc, {}, kStateTransfer, true, {}, kStateTransfer, true, {}},
    // Only stand-by and transfer can be asked for.
    {"LowerTargetRefused", SlotCard::kSd, {}, 2, false, {}, kStateTransfer, false, kResultInvalid},
};

class CardStateMoves : public TracedDriver, public ::testing::WithParamInterface<StateCase> {
 protected:
  sim::BenchOptions Options() override { return CardOptions(GetParam().kind); }
};

TEST_P(CardStateMoves, IssuesOnlyTheNeededCommands) {
  const StateCase& c = GetParam();
  sim::PortBinding bind(bench->port);
  for (USHORT step : c.before) ASSERT_TRUE(SetCardState(&Adapter()->Host, step));
  const std::size_t mark = Mark();
  EXPECT_EQ(SetCardState(&Adapter()->Host, c.target), c.ok ? TRUE : FALSE);
  EXPECT_EQ(BusCommands(hc(), mark), c.commands);
  EXPECT_EQ(Card().CardState, c.state);
  if (c.one_bit_bus) {
    EXPECT_EQ(hc().HostBusWidth(), *c.one_bit_bus ? 1u : 4u);
  }
  EXPECT_EQ(hc().HostBusWidth(), bench->card->BusWidth()) << "host and card agree on the bus";
  if (c.result) {
    EXPECT_EQ(Card().Result, *c.result);
  }
  EXPECT_EQ(bench->card->State(), c.state == kStateTransfer ? sim::CardState::kTran : sim::CardState::kStby);
}

INSTANTIATE_TEST_SUITE_P(Table, CardStateMoves, ::testing::ValuesIn(kStateCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(TracedDriver, FromPoweredStandbyIdentifiesWithoutSelecting) {
  PowerCycle();
  const std::size_t mark = Mark();
  sim::PortBinding bind(bench->port);
  EXPECT_TRUE(SetCardState(&Adapter()->Host, kStateStandby));
  auto expected = SdBringUp(2, kDefaultWindow, kSdAddress);
  expected.resize(expected.size() - 3);  // no CMD7, no bus width
  EXPECT_EQ(BusCommands(hc(), mark), expected);
  EXPECT_EQ(Card().CardState, kStateStandby);
  EXPECT_EQ(Card().CardType, kTypeSd);
}

TEST_F(TracedDriver, FromOffTheHostIsSetUpFirstAndAnUnpoweredCardIsNotFound) {
  {
    sim::PortBinding bind(bench->port);
    SetCardPower(&Adapter()->Host, FALSE);
  }
  const std::size_t mark = Mark();
  const std::size_t accesses = hc().Trace().size();
  sim::PortBinding bind(bench->port);
  EXPECT_FALSE(SetCardState(&Adapter()->Host, kStateTransfer));
  // The identification clock is set before the first command.
  const auto cmd0 = FindCommand(hc(), 0, mark);
  ASSERT_TRUE(cmd0);
  bool clock_set = false;
  for (std::size_t i = accesses; i < hc().Trace().size(); ++i) {
    const sim::Access& a = hc().Trace()[i];
    if (a.kind == sim::AccessKind::kRegisterWrite && a.offset == kRegCommand) break;
    if (a.kind == sim::AccessKind::kRegisterWrite && a.offset == kRegClockControl)
      clock_set = a.value == kClockIdentification;
  }
  EXPECT_TRUE(clock_set);
  EXPECT_EQ(Card().CardState, kStateOff);
  EXPECT_EQ(Card().CardType, kTypeNone);
  EXPECT_EQ(CountEvents(hc(), BusEventKind::kPowerOn, mark), 0u) << "power is left as found";
}

// A deselection that fails: the engine recovers the card (it was in the
// transfer state), then SetCardState resets the controller and fails.
class FailedDeselect : public TracedDriver, public ::testing::WithParamInterface<SlotCard> {
 protected:
  sim::BenchOptions Options() override { return CardOptions(GetParam()); }
};

TEST_P(FailedDeselect, SoftResetLastAndFalse) {
  if (GetParam() == SlotCard::kSd) {
    bench->card->SilenceCommand(55, false, 1);  // the ACMD6 announcement is lost
  } else {
    hc().ForceErrorsAtCommand(hc().CommandsIssued() + 1, kDataCrcError);  // CMD7 with 0
  }
  const std::size_t mark = Mark();
  sim::PortBinding bind(bench->port);
  EXPECT_FALSE(SetCardState(&Adapter()->Host, kStateStandby));
  EXPECT_EQ(Card().CardType, kTypeNone);
  EXPECT_EQ(CountEvents(hc(), BusEventKind::kPowerOff, mark), 1u) << "one recovery";
  // After the last command, the controller's soft reset.
  const auto& trace = hc().BusTrace();
  std::size_t last_command = mark;
  for (std::size_t i = mark; i < trace.size(); ++i)
    if (trace[i].kind == BusEventKind::kCommand) last_command = i;
  EXPECT_EQ(CountEvents(hc(), BusEventKind::kSoftResetHeld, last_command), 1u);
  EXPECT_EQ(CountEvents(hc(), BusEventKind::kSoftResetReleased, last_command), 1u);
  EXPECT_EQ(Adapter()->Host.ActivityCount, 0);
}

INSTANTIATE_TEST_SUITE_P(Cards, FailedDeselect, ::testing::Values(SlotCard::kSd, SlotCard::kMmc),
                         [](const auto& info) { return info.param == SlotCard::kSd ? "Sd" : "Mmc"; });

// ---------------------------------------------------------------------------
// The bring-up that initialization runs.

struct InitCase {
  const char* name;
  SlotCard kind;
  bool never_powers_up;
  bool card_absent;
  USHORT state;
};

const InitCase kInitCases[] = {
    {"CardComesUp", SlotCard::kSd, false, false, kStateTransfer},
    {"CardFailsToComeUp", SlotCard::kSd, true, false, kStatePowered},
    {"EmptySlot", SlotCard::kNone, false, true, kStateOff},
};

class InitialBringUp : public TracedDriver, public ::testing::WithParamInterface<InitCase> {
 protected:
  sim::BenchOptions Options() override {
    sim::BenchOptions o = CardOptions(GetParam().kind);
    o.card.config.never_powers_up = GetParam().never_powers_up;
    return o;
  }
};

TEST_P(InitialBringUp, SlotIndicatorAndPower) {
  const InitCase& c = GetParam();
  EXPECT_EQ(Adapter()->Host.CardAbsent, c.card_absent ? TRUE : FALSE);
  EXPECT_EQ(Card().CardState, c.state);
  EXPECT_EQ(Adapter()->Host.ActivityCount, 0);
  EXPECT_EQ(Adapter()->Host.AccessActive, FALSE);
  EXPECT_FALSE(hc().ActivityLit());
  const auto activity = WritesTo(hc(), kRegActivity);
  if (c.kind == SlotCard::kNone) {
    EXPECT_TRUE(BusCommands(hc()).empty());
    EXPECT_FALSE(hc().SlotPowered());
    for (std::uint8_t offset : kConfigPower) {
      const auto writes = hc().ConfigWrites(offset);
      ASSERT_FALSE(writes.empty());
      EXPECT_EQ(writes.back(), 0u) << "power byte 0x" << std::hex << unsigned{offset};
    }
  } else {
    // Lit for the bring-up, dark at its end, on success and failure alike.
    ASSERT_GE(activity.size(), 2u);
    EXPECT_EQ(activity[activity.size() - 2].value, 1u);
    EXPECT_EQ(activity.back().value, 0u);
    EXPECT_TRUE(hc().SlotPowered());
  }
}

INSTANTIATE_TEST_SUITE_P(Table, InitialBringUp, ::testing::ValuesIn(kInitCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Recovery after a failure in the transfer state: one power cycle, never a
// recovery inside the recovery, whatever the recovery itself meets.

enum class RecoveryFault { kNone, kNeverPowersUp, kNeverReady, kBusWidthLost };

struct RecoveryCase {
  const char* name;
  RecoveryFault fault;
  USHORT state;
  USHORT type;
  std::size_t cmd0;  // CMD0s the recovery sends
};

const RecoveryCase kRecoveryCases[] = {
    {"CardComesBack", RecoveryFault::kNone, kStateTransfer, kTypeSd, 2},
    {"IdentificationFails", RecoveryFault::kNeverPowersUp, kStatePowered, kTypeNone, 3},
    {"SelectionTimesOut", RecoveryFault::kNeverReady, kStateStandby, kTypeSd, 2},
    {"BusWidthUnanswered", RecoveryFault::kBusWidthLost, kStateStandby, kTypeNone, 2},
};

class Recovery : public TracedDriver, public ::testing::WithParamInterface<RecoveryCase> {};

TEST_P(Recovery, RunsOnceAndReportsTheTriggeringFailure) {
  const RecoveryCase& c = GetParam();
  // CMD13 ends with a data CRC error; the recovery then meets the fault.
  hc().ForceErrorsAtCommand(hc().CommandsIssued() + 1, kDataCrcError);
  switch (c.fault) {
    case RecoveryFault::kNone: break;
    case RecoveryFault::kNeverPowersUp: bench->card->SetNeverPowersUp(true); break;
    case RecoveryFault::kNeverReady: bench->card->SetNeverReadyAfterSelect(true); break;
    case RecoveryFault::kBusWidthLost: bench->card->SilenceCommand(6, true); break;
  }
  {
    sim::PortBinding bind(bench->port);
    ActivityOn(&Adapter()->Host);  // as a request in progress holds it
  }
  const std::size_t mark = Mark();
  sim::PortBinding bind(bench->port);
  EXPECT_FALSE(SendCardStatus(&Adapter()->Host));

  EXPECT_EQ(Card().Result, kDataCrcError) << "the recovery does not overwrite the result";
  EXPECT_EQ(CountCommands(hc(), 13, mark), 1u);
  EXPECT_EQ(CountEvents(hc(), BusEventKind::kPowerOff, mark), 1u);
  EXPECT_EQ(CountEvents(hc(), BusEventKind::kPowerOn, mark), 1u);
  EXPECT_EQ(CountCommands(hc(), 0, mark), c.cmd0);
  EXPECT_EQ(Card().CardState, c.state);
  EXPECT_EQ(Card().CardType, c.type);
  // The controller reset inside the recovery darkens the indicator, whether
  // or not the card comes back.
  EXPECT_EQ(Adapter()->Host.ActivityCount, 0);
  EXPECT_FALSE(hc().ActivityLit());
}

INSTANTIATE_TEST_SUITE_P(Table, Recovery, ::testing::ValuesIn(kRecoveryCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A data error during READ(10): the request fails, the card is recovered
// once, and the next READ(10) succeeds.
class PatternCard : public TracedDriver {
 protected:
  static constexpr std::uint64_t kSeedA = 11;
  static constexpr std::uint64_t kSeedB = 22;
  static constexpr std::uint16_t kRcaB = 0x0123;
  sim::BenchOptions Options() override {
    sim::BenchOptions o;
    o.card.fill = sim::CardImage::Fill::kPattern;
    o.card.seed = kSeedA;
    return o;
  }
  std::shared_ptr<sim::MemoryCard> CardB() {
    sim::CardDescription card_description;
    card_description.capacity = 32ull << 20;
    card_description.fill = sim::CardImage::Fill::kPattern;
    card_description.seed = kSeedB;
    card_description.config.rca = kRcaB;
    card_description.config.serial = 0x00000B0B;
    return bench->NewCard(card_description);
  }
  static std::vector<std::uint8_t> Pattern(std::uint64_t seed, std::uint64_t offset, std::size_t length) {
    std::vector<std::uint8_t> out(length);
    for (std::size_t i = 0; i < length; ++i) out[i] = sim::CardImage::PatternByte(seed, offset + i);
    return out;
  }
  void ExpectCardRecordShows(const sim::MemoryCard& card, std::uint16_t rca) {
    EXPECT_EQ(Card().CardState, kStateTransfer);
    EXPECT_EQ(Card().RelativeAddress, std::uint32_t{rca} << 16);
    for (unsigned k = 0; k < 15; ++k) EXPECT_EQ(Card().Cid[k], card.Cid()[14 - k]) << "CID image byte " << k;
  }
};

TEST_F(PatternCard, DataErrorDuringReadRecoversOnce) {
  hc().ForceErrorsAtBlock(2, kDataCrcError);
  const std::size_t mark = Mark();
  auto failed = bench->Read10(0, 8 * 512);
  EXPECT_EQ(failed->SrbStatus(), SRB_STATUS_ERROR);
  EXPECT_EQ(failed->ScsiStatus(), SCSISTAT_CHECK_CONDITION);
  ASSERT_GE(failed->sense.size(), 3u);
  EXPECT_EQ(failed->sense[2] & 0x0F, 0x03) << "medium error";
  EXPECT_EQ(CountEvents(hc(), BusEventKind::kPowerOff, mark), 1u);
  EXPECT_EQ(Card().CardState, kStateTransfer);

  auto again = bench->Read10(0, 8 * 512);
  EXPECT_EQ(again->SrbStatus(), SRB_STATUS_SUCCESS);
  EXPECT_EQ(again->data, Pattern(kSeedA, 0, 8 * 512));
  EXPECT_EQ(CountEvents(hc(), BusEventKind::kPowerOff, mark), 1u);
}

// The change of medium a swap makes is reported first (UNIT ATTENTION,
// medium may have changed); the port's REQUEST SENSE acknowledges it.
void ExpectMediumChangeReported(const sim::Request& request) {
  EXPECT_EQ(request.SrbStatus(), SRB_STATUS_ERROR);
  EXPECT_EQ(request.ScsiStatus(), SCSISTAT_CHECK_CONDITION);
  ASSERT_GE(request.sense.size(), 13u);
  EXPECT_EQ(request.sense[2] & 0x0F, 0x06) << "unit attention";
  EXPECT_EQ(request.sense[12], 0x28) << "medium may have changed";
}

// A card exchanged while the slot was idle: a failing command recovers,
// and the recovery identifies the new card; the disk reports the change
// before it reads the new card.
TEST_F(PatternCard, CardSwappedWhileIdleIsIdentifiedAnew) {
  auto card_b = CardB();
  hc().SwapCardAt(bench->clock.Now() + kMillisecond, card_b);
  bench->port.RunFor(2 * kMillisecond);
  ASSERT_EQ(bench->Card(), card_b.get());
  {
    sim::PortBinding bind(bench->port);
    // The old card's address means nothing to the new card.
    EXPECT_FALSE(SendCardStatus(&Adapter()->Host));
  }
  ExpectCardRecordShows(*card_b, kRcaB);
  ExpectMediumChangeReported(*bench->Read10(3, 4 * 512));
  auto read = bench->Read10(3, 4 * 512);
  EXPECT_EQ(read->SrbStatus(), SRB_STATUS_SUCCESS);
  EXPECT_EQ(read->data, Pattern(kSeedB, 3 * 512, 4 * 512));
  ExpectCardRecordShows(*card_b, kRcaB);
}

// A card exchanged while the slot was idle, met first by a READ(10): the
// request reports the change at once without a card command; the next one
// brings the new card up and reads it.
TEST_F(PatternCard, CardSwappedBeforeReadIsReportedThenIdentifiedAnew) {
  auto card_b = CardB();
  hc().SwapCardAt(bench->clock.Now() + kMillisecond, card_b);
  bench->port.RunFor(2 * kMillisecond);
  const std::size_t mark = Mark();
  auto failed = bench->Read10(3, 4 * 512);
  ExpectMediumChangeReported(*failed);
  EXPECT_FALSE(failed->completed_by_reset);
  EXPECT_FALSE(failed->timed_out);
  EXPECT_EQ(failed->data, std::vector<std::uint8_t>(4 * 512, 0)) << "nothing reached the buffer";
  EXPECT_TRUE(BusCommands(hc(), mark).empty()) << "the new card was touched";

  auto read = bench->Read10(3, 4 * 512);
  EXPECT_EQ(read->SrbStatus(), SRB_STATUS_SUCCESS);
  EXPECT_EQ(read->data, Pattern(kSeedB, 3 * 512, 4 * 512));
  EXPECT_EQ(CountEvents(hc(), BusEventKind::kPowerOff, mark), 1u);
  ExpectCardRecordShows(*card_b, kRcaB);
}

// A card exchanged in the middle of a READ(10): the transfer fails, the
// recovery finds the new card, the change is reported, and the next READ(10)
// reads the new card.
TEST_F(PatternCard, CardSwappedDuringReadIsIdentifiedAnew) {
  auto card_b = CardB();
  const std::size_t mark = Mark();
  auto request = sim::MakeScsiRequest({0x28, 0, 0, 0, 0, 0, 0, 0, 128, 0}, 128 * 512);
  bench->port.Submit(request);
  hc().SwapCardAt(bench->clock.Now() + 2 * kMillisecond, card_b);
  ASSERT_TRUE(bench->port.Run());
  ASSERT_GT(CountEvents(hc(), BusEventKind::kBlockRead, mark), 0u) << "the swap came during the transfer";
  EXPECT_EQ(request->SrbStatus(), SRB_STATUS_ERROR);
  EXPECT_GE(CountEvents(hc(), BusEventKind::kPowerOff, mark), 1u);
  ExpectCardRecordShows(*card_b, kRcaB);

  ExpectMediumChangeReported(*bench->Read10(0, 16 * 512));
  auto read = bench->Read10(0, 16 * 512);
  EXPECT_EQ(read->SrbStatus(), SRB_STATUS_SUCCESS);
  EXPECT_EQ(read->data, Pattern(kSeedB, 0, 16 * 512));
}

}  // namespace
