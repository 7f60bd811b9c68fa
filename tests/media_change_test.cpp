// A card exchanged in the slot: the disk reports a changed medium (UNIT
// ATTENTION, medium may have changed) before it touches the new card, until
// REQUEST SENSE or READ CAPACITY acknowledges it; the new card is then
// brought up and described; the vendor path is not held up. Also: a card
// event raised between two of the driver's register accesses is not lost.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "sim/bench.h"
#include "sim/card_image.h"
#include "tests/support/driver_fixture.h"
#include "tests/support/scsi.h"
#include "tests/support/vendor_requests.h"

namespace {

using sim::RequestPtr;
using sim::SlotCard;

using namespace sdtest::scsi;

constexpr std::uint64_t kFirstSeed = 0x1111;
constexpr std::uint64_t kSecondSeed = 0x2222;
constexpr std::uint32_t kFirstSerial = 0x00C0FFEE;
constexpr std::uint32_t kSecondSerial = 0x0BADCAFE;

// READ(10) or WRITE(10) whose condition nothing acknowledges: the port
// issues no REQUEST SENSE of its own after its CHECK CONDITION.
RequestPtr BlockWithoutAutoSense(std::uint8_t opcode, std::uint32_t lba, std::uint32_t length) {
  return WithoutAutoSense(Request(sim::Cdb10(opcode, lba, 0), length));
}

sim::CardDescription Wanted(SlotCard kind, std::uint64_t capacity, std::uint64_t seed, std::uint32_t serial) {
  sim::CardDescription wanted;
  wanted.kind = kind;
  wanted.capacity = capacity;
  wanted.fill = sim::CardImage::Fill::kPattern;
  wanted.seed = seed;
  wanted.config.serial = serial;
  return wanted;
}

class MediaChange : public sdtest::LoadedDriver {
 protected:
  sim::BenchOptions Options() override {
    sim::BenchOptions options;
    options.card = Wanted(SlotCard::kSd, 64ull << 20, kFirstSeed, kFirstSerial);
    return options;
  }

  // Gets past the unit attention of a freshly loaded unit.
  void SettleUnit() {
    RequestPtr capacity = bench->ReadCapacity();
    ASSERT_EQ(capacity->SrbStatus(), SRB_STATUS_SUCCESS);
  }

  std::vector<std::uint8_t> ImageOf(sim::MemoryCard& card, std::uint64_t offset, std::size_t length) {
    std::vector<std::uint8_t> bytes(length);
    EXPECT_TRUE(card.Image().Read(offset, bytes.data(), length));
    return bytes;
  }

  void ExpectCapacity(std::uint32_t blocks) {
    RequestPtr capacity = bench->ReadCapacity();
    ASSERT_EQ(capacity->SrbStatus(), SRB_STATUS_SUCCESS);
    EXPECT_EQ(BigEndian32(capacity->data, 0), blocks - 1);
    EXPECT_EQ(BigEndian32(capacity->data, 4), 512u);
  }

  // The sense the port fetched for a TEST UNIT READY now.
  void ExpectTestUnitReadySense(Sense expected) {
    RequestPtr tur = bench->TestUnitReady();
    ASSERT_TRUE(tur->sense_fetched);
    EXPECT_EQ(SenseOf(tur->sense), expected);
  }

  // The card exchanged for `second` while the driver is idle.
  void SwapWhileIdle(const std::shared_ptr<sim::MemoryCard>& second) {
    bench->controller.SwapCardAt(bench->clock.Now() + 100 * sim::kMicrosecond, second);
    bench->port.RunFor(sim::kMillisecond);
  }

  void ExpectReads(sim::MemoryCard& card, std::uint32_t lba) {
    RequestPtr read = bench->Read10(lba, 4096);
    ASSERT_EQ(read->SrbStatus(), SRB_STATUS_SUCCESS);
    EXPECT_EQ(read->data, ImageOf(card, std::uint64_t{lba} * 512, 4096));
  }
};

// How the slot changes while the driver is idle.
struct ChangeCase {
  const char* name;
  SlotCard kind;
  std::uint64_t capacity;
  bool pull_first;  // removed and inserted again later, rather than swapped at once
};

class SlotChange : public MediaChange, public ::testing::WithParamInterface<ChangeCase> {};

TEST_P(SlotChange, ReportedBeforeTheNewCardIsTouchedThenTheNewCardIsServed) {
  const ChangeCase& c = GetParam();
  SettleUnit();
  auto second = bench->NewCard(Wanted(c.kind, c.capacity, kSecondSeed, kSecondSerial));
  if (c.pull_first) {
    bench->controller.RemoveCardAt(bench->clock.Now() + 100 * sim::kMicrosecond);
    bench->controller.InsertCardAt(bench->clock.Now() + 300 * sim::kMicrosecond, second);
  } else {
    bench->controller.SwapCardAt(bench->clock.Now() + 100 * sim::kMicrosecond, second);
  }
  bench->port.RunFor(sim::kMillisecond);

  // Until acknowledged, the disk requests that would use the card report the
  // change and leave the new card alone.
  for (RequestPtr request :
       {BlockWithoutAutoSense(kRead10, 0, 4096), BlockWithoutAutoSense(kWrite10, 0, 4096),
        WithoutAutoSense(Request({kTestUnitReady, 0, 0, 0, 0, 0}, 0)), BlockWithoutAutoSense(kRead10, 8, 512)}) {
    SCOPED_TRACE(int{request->srb.Cdb[0]});
    bench->port.Execute(request);
    EXPECT_EQ(request->completions, 1);
    EXPECT_EQ(request->SrbStatus(), SRB_STATUS_ERROR);
    EXPECT_EQ(request->ScsiStatus(), SCSISTAT_CHECK_CONDITION);
  }
  EXPECT_EQ(second->CommandsReceived(), 0u) << "the new card was touched before the change was reported";

  RequestPtr sense = bench->RequestSense();
  ASSERT_EQ(sense->SrbStatus(), SRB_STATUS_SUCCESS);
  EXPECT_EQ(SenseOf(sense->data), (Sense{kUnitAttention, kAscMediumMayHaveChanged}));
  EXPECT_EQ(bench->TestUnitReady()->SrbStatus(), SRB_STATUS_SUCCESS);

  // The new card, brought up now, is what the disk describes and serves.
  ExpectCapacity(static_cast<std::uint32_t>(c.capacity / 512));
  ExpectReads(*second, 16);
  const std::vector<std::uint8_t> data(2048, 0x3C);
  ASSERT_EQ(bench->Write10(24, data)->SrbStatus(), SRB_STATUS_SUCCESS);
  EXPECT_EQ(ImageOf(*second, 24 * 512, 2048), data);
}

INSTANTIATE_TEST_SUITE_P(Cases, SlotChange,
                         ::testing::Values(ChangeCase{"SwappedForASmallerSdCard", SlotCard::kSd, 16ull << 20, false},
                                           ChangeCase{"SwappedForAnMmc", SlotCard::kMmc, 8ull << 20, false},
                                           ChangeCase{"PulledAndAnotherInserted", SlotCard::kSd, 32ull << 20, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// READ CAPACITY acknowledges the change as well, and describes the new card.
TEST_F(MediaChange, ReadCapacityAcknowledgesTheChange) {
  SettleUnit();
  auto second = bench->NewCard(Wanted(SlotCard::kSd, 8ull << 20, kSecondSeed, kSecondSerial));
  SwapWhileIdle(second);

  ExpectCapacity(16384);
  EXPECT_EQ(bench->TestUnitReady()->SrbStatus(), SRB_STATUS_SUCCESS);
  ExpectReads(*second, 0);
}

// A change acknowledged by REQUEST SENSE alone: the READ(10) that then
// brings the new card up is served, and so is every request after it. The
// bring-up finding another card than the one before is the change already
// reported, not a second one.
TEST_F(MediaChange, ChangeReportedOnceWhenAReadBringsTheNewCardUp) {
  SettleUnit();
  auto second = bench->NewCard(Wanted(SlotCard::kSd, 8ull << 20, kSecondSeed, kSecondSerial));
  SwapWhileIdle(second);

  RequestPtr sense = bench->RequestSense();
  ASSERT_EQ(sense->SrbStatus(), SRB_STATUS_SUCCESS);
  EXPECT_EQ(SenseOf(sense->data), (Sense{kUnitAttention, kAscMediumMayHaveChanged}));
  ExpectReads(*second, 16);
  ExpectReads(*second, 32);
  EXPECT_EQ(bench->TestUnitReady()->SrbStatus(), SRB_STATUS_SUCCESS);
  ExpectCapacity(16384);
}

// A READ CAPACITY that cannot describe the new card (its bring-up failed)
// acknowledges nothing: the change is still reported before the new card is
// used, and the next READ CAPACITY brings the card up and describes it.
TEST_F(MediaChange, FailedReadCapacityLeavesTheChangeToBeReported) {
  SettleUnit();
  auto second = bench->NewCard(Wanted(SlotCard::kSd, 8ull << 20, kSecondSeed, kSecondSerial));
  second->SetNeverPowersUp(true);
  SwapWhileIdle(second);

  EXPECT_NE(bench->ReadCapacity()->SrbStatus(), SRB_STATUS_SUCCESS);
  second->SetNeverPowersUp(false);
  ExpectTestUnitReadySense({kUnitAttention, kAscMediumMayHaveChanged});
  ExpectCapacity(16384);
  EXPECT_EQ(bench->TestUnitReady()->SrbStatus(), SRB_STATUS_SUCCESS);
  ExpectReads(*second, 8);
}

// A card pulled out and left out reads as not present; one pushed in later
// is reported as a change and then served (it does not stay not ready).
TEST_F(MediaChange, EmptySlotIsNotReadyUntilACardComes) {
  SettleUnit();
  auto first = bench->controller.Card();
  bench->controller.RemoveCardAt(bench->clock.Now() + 100 * sim::kMicrosecond);
  bench->port.RunFor(sim::kMillisecond);

  for (int i = 0; i < 2; ++i) {
    ExpectTestUnitReadySense({kNotReady, kAscMediumNotPresent});
  }
  EXPECT_NE(bench->ReadCapacity()->SrbStatus(), SRB_STATUS_SUCCESS);

  bench->controller.InsertCardAt(bench->clock.Now() + 100 * sim::kMicrosecond, first);
  bench->port.RunFor(sim::kMillisecond);
  ExpectTestUnitReadySense({kUnitAttention, kAscMediumMayHaveChanged});
  EXPECT_EQ(bench->TestUnitReady()->SrbStatus(), SRB_STATUS_SUCCESS);
  ExpectCapacity(131072);
  ExpectReads(*bench->Card(), 100);
}

// A slot empty when the driver loaded: a card inserted later is found.
class EmptyAtLoad : public MediaChange {
 protected:
  sim::BenchOptions Options() override {
    sim::BenchOptions options;
    options.card.kind = SlotCard::kNone;
    return options;
  }
};

TEST_F(EmptyAtLoad, CardInsertedLaterIsReportedAndServed) {
  ExpectTestUnitReadySense({kNotReady, kAscMediumNotPresent});

  auto card = bench->NewCard(Wanted(SlotCard::kSd, 16ull << 20, kSecondSeed, kSecondSerial));
  bench->controller.InsertCardAt(bench->clock.Now() + 100 * sim::kMicrosecond, card);
  bench->port.RunFor(sim::kMillisecond);

  ExpectTestUnitReadySense({kUnitAttention, kAscMediumMayHaveChanged});
  ExpectCapacity(32768);
  ExpectReads(*card, 3);
}

// A change whose card events nobody saw (the bus reset's bring-up clears the
// status before any interrupt): the reset identifies another CID, and that
// alone reports the change.
TEST_F(MediaChange, AnotherCidFoundByReidentificationIsAChange) {
  SettleUnit();
  auto second = bench->NewCard(Wanted(SlotCard::kSd, 64ull << 20, kSecondSeed, kSecondSerial));
  bench->controller.InsertCard(second);  // no virtual time passes: no interrupt
  bench->port.ResetBus();

  ExpectTestUnitReadySense({kUnitAttention, kAscMediumMayHaveChanged});
  ExpectReads(*second, 7);
}

// The same card identified again (a bus reset) is no change.
TEST_F(MediaChange, SameCidAfterAResetIsNoChange) {
  SettleUnit();
  bench->port.ResetBus();
  EXPECT_EQ(bench->TestUnitReady()->SrbStatus(), SRB_STATUS_SUCCESS);
}

// The same card brought up again may count in other blocks than before: it
// refused CMD16 this time and not the last (or the other way round). The
// disk's geometry changed under the system, which is told so, and READ
// CAPACITY then gives the geometry every request counts in.
class GeometryChange : public MediaChange {
 protected:
  sim::BenchOptions Options() override {
    sim::BenchOptions options = MediaChange::Options();
    options.card.config.read_bl_len = 10;
    options.card.config.sd_starts_at_read_bl_len = true;
    return options;
  }

  void ExpectGeometry(std::uint32_t block_length) {
    RequestPtr capacity = bench->ReadCapacity();
    ASSERT_EQ(capacity->SrbStatus(), SRB_STATUS_SUCCESS);
    EXPECT_EQ(BigEndian32(capacity->data, 0), (64u << 20) / block_length - 1);
    EXPECT_EQ(BigEndian32(capacity->data, 4), block_length);
  }
};

TEST_F(GeometryChange, SameCardSettledInOtherBlocksIsReportedAsAChange) {
  SettleUnit();
  sim::MemoryCard& card = *bench->Card();
  for (const bool refuses : {true, false}) {
    SCOPED_TRACE(refuses ? "refusing CMD16" : "taking CMD16 again");
    card.SetRefusesSetBlockLen(refuses);
    bench->port.ResetBus();
    ExpectTestUnitReadySense({kUnitAttention, kAscMediumMayHaveChanged});
    const std::uint32_t block_length = refuses ? 1024 : 512;
    ExpectGeometry(block_length);
    RequestPtr read = bench->Read10(7, block_length);
    ASSERT_EQ(read->SrbStatus(), SRB_STATUS_SUCCESS);
    EXPECT_EQ(read->data, ImageOf(card, 7ull * block_length, block_length));
  }
  // Settled alike once more: no change.
  bench->port.ResetBus();
  EXPECT_EQ(bench->TestUnitReady()->SrbStatus(), SRB_STATUS_SUCCESS);
}

// The vendor path is not held up by an unacknowledged change: it brings the
// new card up and uses it; the disk still reports the change afterwards.
TEST_F(MediaChange, VendorPathIsNotHeldUp) {
  SettleUnit();
  auto second = bench->NewCard(Wanted(SlotCard::kSd, 16ull << 20, kSecondSeed, kSecondSerial));
  SwapWhileIdle(second);

  namespace vendor = sdtest::vendor;
  constexpr std::uint8_t kReadBlocks = 18;
  for (vendor::Path path : {vendor::Path::kIoctl, vendor::Path::kCdb}) {
    SCOPED_TRACE(vendor::PathName(path));
    RequestPtr request = bench->port.Execute(vendor::PassThrough(path, vendor::kOpShared, kReadBlocks, 5, 1024));
    EXPECT_EQ(request->completions, 1);
    EXPECT_EQ(vendor::ReadStatus(*request, path).sense_key, kNoSense);
    EXPECT_EQ(vendor::DataArea(*request, path), ImageOf(*second, 5 * 512, 1024));
  }

  ExpectTestUnitReadySense({kUnitAttention, kAscMediumMayHaveChanged});
}

// A card-detect line stuck at "inserted" is one change, not one per request:
// the event stays masked across the bring-ups and resets that follow, so the
// card is neither reported changed again nor powered off to be brought up
// anew. The line coming free is one more change.
TEST_F(MediaChange, StuckDetectLineIsOneChange) {
  SettleUnit();
  const auto power_offs = [&] {
    const auto& trace = bench->controller.BusTrace();
    return std::count_if(trace.begin(), trace.end(),
                         [](const sim::BusEvent& event) { return event.kind == sim::BusEventKind::kPowerOff; });
  };
  for (const bool stuck : {true, false}) {
    SCOPED_TRACE(stuck ? "stuck" : "free again");
    bench->controller.SetStuckBits(stuck ? sim::hc::kCardInserted : 0, 0);
    bench->port.RunFor(sim::kMillisecond);
    ExpectTestUnitReadySense({kUnitAttention, kAscMediumMayHaveChanged});
    ExpectReads(*bench->Card(), 3);
    const auto settled = power_offs();
    for (std::uint32_t lba = 4; lba < 8; ++lba) {
      EXPECT_EQ(bench->TestUnitReady()->SrbStatus(), SRB_STATUS_SUCCESS);
      ExpectReads(*bench->Card(), lba);
      bench->port.ResetBus();
    }
    EXPECT_EQ(bench->TestUnitReady()->SrbStatus(), SRB_STATUS_SUCCESS);
    EXPECT_EQ(power_offs() - settled, 4) << "one power cycle for each bus reset and none more";
  }
}

// The unit attention of a freshly loaded unit keeps its own sense (no
// additional sense code), distinct from a change of medium.
TEST_F(MediaChange, PowerOnUnitAttentionIsNotAMediumChange) {
  ExpectTestUnitReadySense({kUnitAttention, kAscNone});
  EXPECT_EQ(bench->TestUnitReady()->SrbStatus(), SRB_STATUS_SUCCESS);
}

// ---------------------------------------------------------------------------
// A card swap that lands between any two of the driver's register accesses
// during a READ(10), including between the interrupt routine's status read
// and its acknowledgement, is reported: a status bit the driver clears must
// not take an event latched in the meantime with it.

// The request completed with the change of medium in the sense the port
// fetched for it.
bool ReportsChange(const sim::Request& request) {
  return request.sense_fetched && SenseOf(request.sense) == Sense{kUnitAttention, kAscMediumMayHaveChanged};
}

// Between the requests the driver makes of the card: a READ(10), and a
// card-information request, whose deselection, CMD9 and reselection are
// commands in a row (each starts by clearing the status bits).
struct SwapCase {
  const char* name;
  RequestPtr (*make)();
  bool reported_by_request;  // a disk request may itself carry the report
};

RequestPtr ReadTenSectors() {
  const auto cdb = sim::Cdb10(kRead10, 10, 2);
  RequestPtr request = sim::MakeScsiRequest({}, 1024);
  request->srb.CdbLength = static_cast<UCHAR>(cdb.size());
  std::copy(cdb.begin(), cdb.end(), request->srb.Cdb);
  return request;
}

RequestPtr CardInformation() {
  namespace vendor = sdtest::vendor;
  constexpr std::uint8_t kSubCardInformation = 2;
  constexpr std::uint32_t kRecordLength = 68;
  return vendor::PassThrough(vendor::Path::kIoctl, vendor::kOpShared, kSubCardInformation, 0, kRecordLength);
}

class SwapBetweenAccesses : public ::testing::TestWithParam<SwapCase> {};

TEST_P(SwapBetweenAccesses, IsReportedWhereverItLands) {
  const SwapCase& c = GetParam();
  sim::BenchOptions options;
  options.card = Wanted(SlotCard::kSd, 64ull << 20, kFirstSeed, kFirstSerial);
  const sim::CardDescription second = Wanted(SlotCard::kSd, 32ull << 20, kSecondSeed, kSecondSerial);

  // The accesses of the request and the TEST UNIT READY after it, other
  // than the data-port words.
  std::uint64_t accesses = 0;
  {
    sim::Bench bench(options);
    ASSERT_EQ(bench.Load(), 0u);
    ASSERT_EQ(bench.ReadCapacity()->SrbStatus(), SRB_STATUS_SUCCESS);
    bench.controller.ClearTrace();
    ASSERT_EQ(bench.port.Execute(c.make())->SrbStatus(), SRB_STATUS_SUCCESS);
    ASSERT_EQ(bench.TestUnitReady()->SrbStatus(), SRB_STATUS_SUCCESS);
    for (const sim::Access& access : bench.controller.Trace())
      if (access.offset != sim::hc::kDataPort) ++accesses;
  }
  ASSERT_GT(accesses, 10u);

  // Up to just before the TEST UNIT READY's last access, which must see a
  // swap that came after the request.
  for (std::uint64_t k = 0; k < accesses; ++k) {
    SCOPED_TRACE("swap after access " + std::to_string(k));
    sim::Bench bench(options);
    ASSERT_EQ(bench.Load(), 0u);
    ASSERT_EQ(bench.ReadCapacity()->SrbStatus(), SRB_STATUS_SUCCESS);
    auto card = bench.NewCard(second);
    bench.controller.ChangeCardAfterAccesses(k, card);

    RequestPtr request = bench.port.Execute(c.make());
    RequestPtr tur = bench.TestUnitReady();
    EXPECT_TRUE((c.reported_by_request && ReportsChange(*request)) || ReportsChange(*tur))
        << "the swap went unreported";
    EXPECT_EQ(request->completions, 1);

    RequestPtr capacity = bench.ReadCapacity();
    ASSERT_EQ(capacity->SrbStatus(), SRB_STATUS_SUCCESS);
    EXPECT_EQ(BigEndian32(capacity->data, 0), 65535u) << "the new card is described";
    EXPECT_TRUE(bench.violations.Empty()) << bench.violations.Describe();
    bench.port.CheckAllCompleted();
  }
}

INSTANTIATE_TEST_SUITE_P(Requests, SwapBetweenAccesses,
                         ::testing::Values(SwapCase{"Read10", &ReadTenSectors, true},
                                           SwapCase{"CardInformation", &CardInformation, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// A swap that lands while the driver brings the card up again, in the
// recovery after a failed READ(10), and the card that came never gets as far
// as its CID: the controller resets of the recovery clear the card events it
// latched, and no identification finds another card. The change is reported
// all the same, by the request or by the TEST UNIT READY after it, whenever
// the swap comes.
TEST(SwapDuringFailingRecovery, IsReportedThoughNoCidIsRead) {
  sim::BenchOptions options;
  options.card = Wanted(SlotCard::kSd, 64ull << 20, kFirstSeed, kFirstSerial);
  sim::CardDescription second = Wanted(SlotCard::kSd, 32ull << 20, kSecondSeed, kSecondSerial);
  second.config.never_powers_up = true;

  // A data CRC error at the second block starts a recovery, in which the
  // card (powering up no more) is never identified.
  const auto start_failing_read = [](sim::Bench& bench) {
    bench.Card()->SetNeverPowersUp(true);
    bench.controller.ForceErrorsAtBlock(1, sim::hc::kErrorDataCrc);
    return bench.port.Execute(ReadTenSectors());
  };

  // Every moment the driver touches the controller, up to the recovery's
  // first command after its two controller resets (power-off and host
  // set-up): the card's long wait for power-up after that clears nothing.
  std::vector<sim::Time> moments;
  {
    sim::Bench bench(options);
    ASSERT_EQ(bench.Load(), 0u);
    ASSERT_EQ(bench.ReadCapacity()->SrbStatus(), SRB_STATUS_SUCCESS);
    bench.controller.ClearTrace();
    ASSERT_NE(start_failing_read(bench)->SrbStatus(), SRB_STATUS_SUCCESS);
    int resets = 0;
    for (const sim::Access& access : bench.controller.Trace()) {
      if (access.kind == sim::AccessKind::kRegisterWrite && access.offset == sim::hc::kSoftReset &&
          access.value == sim::hc::kSoftResetRelease)
        ++resets;
      if (resets >= 2 && access.kind == sim::AccessKind::kRegisterWrite && access.offset == sim::hc::kCommand) break;
      if (moments.empty() || moments.back() != access.at) moments.push_back(access.at);
    }
    ASSERT_GE(resets, 2);
  }
  ASSERT_GT(moments.size(), 5u);

  for (const sim::Time at : moments) {
    SCOPED_TRACE("swap at " + std::to_string(at) + " ns");
    sim::Bench bench(options);
    ASSERT_EQ(bench.Load(), 0u);
    ASSERT_EQ(bench.ReadCapacity()->SrbStatus(), SRB_STATUS_SUCCESS);
    bench.controller.SwapCardAt(at, bench.NewCard(second));

    RequestPtr request = start_failing_read(bench);
    RequestPtr tur = bench.TestUnitReady();
    EXPECT_TRUE(ReportsChange(*request) || ReportsChange(*tur)) << "the swap went unreported";
    EXPECT_EQ(request->completions, 1);
    EXPECT_TRUE(bench.violations.Empty()) << bench.violations.Describe();
    bench.port.CheckAllCompleted();
  }
}

}  // namespace
