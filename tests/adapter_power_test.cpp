// Standby, hibernation and PnP stop through the simulated port driver: the
// adapter stopped (card idle, controller silent, card unpowered) and
// restarted (set up as at load, the card brought up by the first request
// without a time-out), a card changed or taken out meanwhile reported, the
// vendor lock released at the stop; and a control request of another
// program refused as one the driver does not recognize.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sim/bench.h"
#include "sim/card_image.h"
#include "tests/support/driver_fixture.h"
#include "tests/support/scsi.h"
#include "tests/support/vendor_requests.h"

namespace {

using sim::RequestPtr;
using sim::Time;

using namespace sdtest::scsi;
namespace vendor = sdtest::vendor;

constexpr std::uint64_t kFirstSeed = 0x5EED;
constexpr std::uint64_t kSecondSeed = 0xB0B;
constexpr std::uint32_t kSecondSerial = 0x0BADCAFE;
constexpr std::uint16_t kCardMaskAtLoad = 0xFFE3;
constexpr std::uint16_t kBufferMaskAtLoad = 0xFCFF;
constexpr std::uint16_t kMaskAll = 0xFFFF;
// A bring-up and a 4 KB read take a few milliseconds of bus time; a
// time-out takes more than a second.
constexpr Time kNoTimeOut = 100 * sim::kMillisecond;

enum class Sequence { kStandby, kHibernate, kPnp };

const char* Name(Sequence sequence) {
  switch (sequence) {
    case Sequence::kStandby: return "Standby";
    case Sequence::kHibernate: return "Hibernate";
    case Sequence::kPnp: return "PnpStopStart";
  }
  return "?";
}

// What happens to the slot while the adapter is stopped.
enum class Slot { kSameCard, kSwapped, kEmptied };

// READ(10) or WRITE(10) of `length` bytes at `lba`.
RequestPtr BlockRequest(std::uint8_t opcode, std::uint32_t lba, std::uint32_t length) {
  const std::vector<std::uint8_t> cdb = sim::Cdb10(opcode, lba, static_cast<std::uint16_t>(length / 512));
  RequestPtr request = sim::MakeScsiRequest({}, length);
  request->srb.CdbLength = static_cast<UCHAR>(cdb.size());
  std::copy(cdb.begin(), cdb.end(), request->srb.Cdb);
  request->srb.SrbFlags = opcode == kWrite10 ? SRB_FLAGS_DATA_OUT : SRB_FLAGS_DATA_IN;
  request->data.assign(length, kFill);
  return request;
}

void ExpectCheckCondition(const sim::Request& request, std::uint8_t key, std::uint8_t asc) {
  EXPECT_EQ(request.completions, 1);
  EXPECT_EQ(request.SrbStatus(), SRB_STATUS_ERROR);
  EXPECT_EQ(request.ScsiStatus(), SCSISTAT_CHECK_CONDITION);
  ExpectAutoSense(request, key, asc);
}

std::vector<std::uint8_t> ImageOf(sim::MemoryCard& card, std::uint64_t offset, std::size_t length) {
  std::vector<std::uint8_t> bytes(length);
  EXPECT_TRUE(card.Image().Read(offset, bytes.data(), length));
  return bytes;
}

class AdapterPower : public sdtest::LoadedDriver {
 protected:
  sim::BenchOptions Options() override {
    sim::BenchOptions options;
    options.card.fill = sim::CardImage::Fill::kPattern;
    options.card.seed = kFirstSeed;
    return options;
  }

  // The sequence, with `while_off` run while the adapter is stopped (and,
  // for standby and hibernation, the machine without power).
  void Cycle(Sequence sequence, const std::function<void()>& while_off = {}) {
    switch (sequence) {
      case Sequence::kStandby: bench->port.Standby(while_off); break;
      case Sequence::kHibernate: bench->port.Hibernate(while_off); break;
      case Sequence::kPnp:
        bench->port.PnpStop();
        bench->port.RunFor(sim::kSecond);
        if (while_off) while_off();
        bench->port.RunFor(sim::kSecond);
        bench->port.PnpStart();
        break;
    }
    EXPECT_FALSE(bench->port.AdapterStopped());
  }

  std::shared_ptr<sim::MemoryCard> SecondCard() {
    sim::CardDescription description;
    description.capacity = 16ull << 20;
    description.fill = sim::CardImage::Fill::kPattern;
    description.seed = kSecondSeed;
    description.config.serial = kSecondSerial;
    return bench->NewCard(description);
  }

  std::size_t BusEvents(sim::BusEventKind kind, std::size_t from = 0) const {
    const auto& trace = bench->controller.BusTrace();
    return static_cast<std::size_t>(
        std::count_if(trace.begin() + static_cast<std::ptrdiff_t>(std::min(from, trace.size())), trace.end(),
                      [kind](const sim::BusEvent& e) { return e.kind == kind; }));
  }

  // The values last written to a register since the trace was cleared.
  std::uint32_t LastWrite(std::uint32_t offset) const {
    const std::vector<std::uint32_t> writes = bench->controller.Writes(offset);
    return writes.empty() ? 0xDEADBEEF : writes.back();
  }
};

// ---------------------------------------------------------------------------
// The table: each sequence, with the card left, swapped or taken out.

struct ResumeCase {
  Sequence sequence;
  Slot slot;
};

std::string CaseName(const ResumeCase& c) {
  static const char* const kSlot[] = {"SameCard", "Swapped", "Emptied"};
  return std::string(Name(c.sequence)) + kSlot[static_cast<int>(c.slot)];
}

class Resume : public AdapterPower, public ::testing::WithParamInterface<ResumeCase> {};

TEST_P(Resume, FirstReadAnswersWithoutATimeOut) {
  const ResumeCase& c = GetParam();
  ASSERT_EQ(bench->Read10(0, 4096)->SrbStatus(), SRB_STATUS_SUCCESS);
  auto second = SecondCard();
  Cycle(c.sequence, [&] {
    if (c.slot == Slot::kSwapped) bench->controller.InsertCard(second);
    if (c.slot == Slot::kEmptied) bench->controller.RemoveCard();
  });

  // The controller is set up as at load, its interrupt masks included.
  EXPECT_EQ(LastWrite(sim::hc::kCardIntMask), kCardMaskAtLoad);
  EXPECT_EQ(LastWrite(sim::hc::kBufferIntMask), kBufferMaskAtLoad);

  const std::size_t mark = bench->controller.BusTrace().size();
  const Time start = bench->clock.Now();
  RequestPtr read = bench->port.Execute(BlockRequest(kRead10, 8, 4096));
  EXPECT_EQ(read->completions, 1);
  EXPECT_FALSE(read->timed_out);
  EXPECT_LT(bench->clock.Now() - start, kNoTimeOut) << "the first request waited for a card that was not there";
  EXPECT_EQ(BusEvents(sim::BusEventKind::kNoResponse, mark), 0u);
  EXPECT_EQ(BusEvents(sim::BusEventKind::kDataTimeout, mark), 0u);

  switch (c.slot) {
    case Slot::kSameCard:
      ASSERT_EQ(read->SrbStatus(), SRB_STATUS_SUCCESS);
      EXPECT_EQ(read->data, ImageOf(*bench->card, 8 * 512, 4096));
      // One bring-up: the card is powered once, and never power-cycled for a recovery.
      EXPECT_EQ(BusEvents(sim::BusEventKind::kPowerOn, mark), 1u);
      EXPECT_EQ(BusEvents(sim::BusEventKind::kPowerOff, mark), 0u);
      break;
    case Slot::kSwapped: {
      ExpectCheckCondition(*read, kUnitAttention, kAscMediumMayHaveChanged);
      EXPECT_EQ(bench->TestUnitReady()->SrbStatus(), SRB_STATUS_SUCCESS);
      RequestPtr again = bench->port.Execute(BlockRequest(kRead10, 8, 4096));
      ASSERT_EQ(again->SrbStatus(), SRB_STATUS_SUCCESS);
      EXPECT_EQ(again->data, ImageOf(*second, 8 * 512, 4096)) << "the new card is the one read";
      RequestPtr capacity = bench->ReadCapacity();
      ASSERT_EQ(capacity->SrbStatus(), SRB_STATUS_SUCCESS);
      EXPECT_EQ(BigEndian32(capacity->data, 0), (16u << 20) / 512 - 1);
      break;
    }
    case Slot::kEmptied:
      ExpectCheckCondition(*read, kNotReady, kAscMediumNotPresent);
      EXPECT_EQ(BusEvents(sim::BusEventKind::kCommand, mark), 0u) << "an empty slot was sent commands";
      break;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Resume,
    ::testing::Values(ResumeCase{Sequence::kStandby, Slot::kSameCard}, ResumeCase{Sequence::kStandby, Slot::kSwapped},
                      ResumeCase{Sequence::kStandby, Slot::kEmptied}, ResumeCase{Sequence::kHibernate, Slot::kSameCard},
                      ResumeCase{Sequence::kHibernate, Slot::kSwapped},
                      ResumeCase{Sequence::kHibernate, Slot::kEmptied}, ResumeCase{Sequence::kPnp, Slot::kSameCard},
                      ResumeCase{Sequence::kPnp, Slot::kSwapped}, ResumeCase{Sequence::kPnp, Slot::kEmptied}),
    [](const auto& info) { return CaseName(info.param); });

// A card that was in the slot at load and is again after resume, with the
// change from before the stop still unreported: the change survives.
TEST_F(AdapterPower, ChangeSeenBeforeTheStopIsStillReportedAfter) {
  ASSERT_EQ(bench->Read10(0, 512)->SrbStatus(), SRB_STATUS_SUCCESS);
  auto second = SecondCard();
  bench->controller.InsertCard(second);
  bench->port.RunFor(sim::kMillisecond);
  Cycle(Sequence::kStandby);
  ExpectCheckCondition(*bench->port.Execute(BlockRequest(kRead10, 0, 512)), kUnitAttention, kAscMediumMayHaveChanged);
}

// ---------------------------------------------------------------------------
// The stop itself.

// A card still programming the last block written keeps its power until it
// is done: the stop waits for it.
TEST_F(AdapterPower, StopWaitsForTheCardToFinishProgramming) {
  constexpr Time kProgramming = 40 * sim::kMillisecond;
  bench->controller.HoldBusyAfterWrites(kProgramming);
  const std::vector<std::uint8_t> data(512, 0x6B);
  ASSERT_EQ(bench->Write10(5, data)->SrbStatus(), SRB_STATUS_SUCCESS);
  ASSERT_TRUE(bench->controller.CardBusy()) << "the write left the card programming";
  const Time written = bench->clock.Now();
  const std::size_t mark = bench->controller.BusTrace().size();

  bench->port.PnpStop();

  EXPECT_FALSE(bench->controller.SlotPowered());
  const auto& trace = bench->controller.BusTrace();
  const auto off = std::find_if(trace.begin() + static_cast<std::ptrdiff_t>(mark), trace.end(),
                                [](const sim::BusEvent& e) { return e.kind == sim::BusEventKind::kPowerOff; });
  ASSERT_NE(off, trace.end());
  EXPECT_GE(off->at, written + kProgramming) << "the card lost power while it was still programming";
  EXPECT_FALSE(bench->controller.ActivityLit());
  EXPECT_EQ(ImageOf(*bench->card, 5 * 512, 512), data);
  bench->port.PnpStart();
}

// After the stop no interrupt can be raised: a card taken out and put back
// while the adapter is stopped (the controller keeps its power in a PnP
// stop) latches its events with every one masked. The bench reports a line
// raised while stopped as a violation, which the fixture turns into a
// failure. The card put back is the same one (its CID tells), so it is
// served without a change reported.
TEST_F(AdapterPower, NoInterruptLineAfterTheStop) {
  ASSERT_EQ(bench->Read10(0, 512)->SrbStatus(), SRB_STATUS_SUCCESS);
  bench->controller.ClearTrace();
  bench->port.PnpStop();
  EXPECT_EQ(LastWrite(sim::hc::kCardIntMask), kMaskAll);
  EXPECT_EQ(LastWrite(sim::hc::kBufferIntMask), kMaskAll);
  auto card = bench->controller.Card();
  bench->controller.RemoveCardAt(bench->clock.Now() + sim::kMillisecond);
  bench->controller.InsertCardAt(bench->clock.Now() + 2 * sim::kMillisecond, card);
  bench->port.RunFor(10 * sim::kMillisecond);
  EXPECT_FALSE(bench->controller.InterruptLine());
  EXPECT_TRUE(bench->violations.Empty()) << bench->violations.Describe();
  bench->port.PnpStart();
  EXPECT_EQ(bench->Read10(0, 512)->SrbStatus(), SRB_STATUS_SUCCESS);
}

// A request that reaches a stopped adapter (the port driver sends none) is
// refused without a register access.
TEST_F(AdapterPower, RequestWhileStoppedIsRefusedUntouched) {
  bench->port.PnpStop();
  bench->controller.ClearTrace();
  RequestPtr read = BlockRequest(kRead10, 0, 512);
  bench->port.StartNow(read);
  EXPECT_EQ(read->completions, 1);
  EXPECT_EQ(read->SrbStatus(), SRB_STATUS_ERROR);
  EXPECT_TRUE(bench->controller.Trace().empty());
  bench->port.PnpStart();
  EXPECT_EQ(bench->Read10(0, 512)->SrbStatus(), SRB_STATUS_SUCCESS);
}

// The vendor lock goes with the stop: the disk path reaches the card after
// the resume, and the old holder's release is answered as for a lock not
// held.
TEST_F(AdapterPower, VendorLockIsReleasedAtTheStop) {
  using vendor::Path;
  auto release = [&] { return bench->port.Execute(vendor::PassThrough(Path::kCdb, vendor::kOpExclusive, 1, 0, 0)); };
  ASSERT_EQ(bench->port.Execute(vendor::PassThrough(Path::kCdb, vendor::kOpExclusive, 0, 0, 0))->SrbStatus(),
            SRB_STATUS_SUCCESS);
  ASSERT_NE(bench->Read10(0, 512)->SrbStatus(), SRB_STATUS_SUCCESS) << "the lock shuts the disk path out";

  Cycle(Sequence::kStandby);

  EXPECT_EQ(bench->Read10(0, 512)->SrbStatus(), SRB_STATUS_SUCCESS);
  RequestPtr late = release();
  // A release with no lock taken, for comparison.
  RequestPtr unheld = release();
  EXPECT_EQ(late->SrbStatus(), unheld->SrbStatus());
  EXPECT_EQ(late->ScsiStatus(), unheld->ScsiStatus());
  EXPECT_EQ(late->sense, unheld->sense);
  EXPECT_EQ(vendor::Bytes(*late, 0, vendor::kStatusLength), vendor::Bytes(*unheld, 0, vendor::kStatusLength));
  EXPECT_EQ(vendor::ReadStatus(*late, Path::kCdb).sense_key, kDataProtect);
}

// Only the control types the driver reported are called, each with success,
// and the data written before a hibernation is there after it.
TEST_F(AdapterPower, DataSurvivesRepeatedSequences) {
  for (const Sequence sequence : {Sequence::kStandby, Sequence::kHibernate, Sequence::kPnp, Sequence::kStandby}) {
    SCOPED_TRACE(Name(sequence));
    const std::vector<std::uint8_t> data(8192, static_cast<std::uint8_t>(0x40 + static_cast<int>(sequence)));
    ASSERT_EQ(bench->Write10(64, data)->SrbStatus(), SRB_STATUS_SUCCESS);
    Cycle(sequence);
    RequestPtr read = bench->Read10(64, 8192);
    ASSERT_EQ(read->SrbStatus(), SRB_STATUS_SUCCESS);
    EXPECT_EQ(read->data, data);
  }
}

// ---------------------------------------------------------------------------
// A control request of another program.

struct ForeignCase {
  const char* name;
  vendor::Path path;
  std::string header_signature;
  UCHAR srb_status;
  std::optional<std::uint32_t> return_code;  // none: the buffer comes back untouched
};

class ForeignSignature : public AdapterPower, public ::testing::WithParamInterface<ForeignCase> {};

// On the IOCTL path another program's signature is not recognized: refused
// as an invalid request, the buffer as it came. The CDB path is ours
// whatever its buffer holds: a foreign header there is refused as before.
TEST_P(ForeignSignature, RefusedAsThePortDriverExpects) {
  const ForeignCase& c = GetParam();
  RequestPtr request;
  if (c.path == vendor::Path::kIoctl) {
    request = vendor::IoctlRequest(vendor::kControlHandshake, vendor::CommandBlock(vendor::kOpHandshake, 0, 0, ""), 64,
                                   c.header_signature);
  } else {
    request = vendor::CdbRequest(vendor::HandshakeBlock(), 64);
    request->data = vendor::BufferWith(vendor::ControlHeader(vendor::kControlHandshake, c.header_signature), 64);
  }
  const std::vector<std::uint8_t> before = request->data;
  bench->port.Execute(request);
  EXPECT_EQ(request->completions, 1);
  EXPECT_EQ(request->SrbStatus(), c.srb_status);
  if (!c.return_code) {
    EXPECT_EQ(request->data, before);
  } else {
    EXPECT_EQ(vendor::ReturnCode(*request), *c.return_code);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ForeignSignature,
    ::testing::Values(
        ForeignCase{"IoctlDiskHealthProbe", vendor::Path::kIoctl, "SCSIDISK", SRB_STATUS_INVALID_REQUEST, std::nullopt},
        ForeignCase{"IoctlOneByteOff", vendor::Path::kIoctl, "KESSDCTX", SRB_STATUS_INVALID_REQUEST, std::nullopt},
        ForeignCase{"IoctlOwn", vendor::Path::kIoctl, "KESSDCTL", SRB_STATUS_SUCCESS, vendor::kReturnAccepted},
        ForeignCase{"CdbForeignHeader", vendor::Path::kCdb, "SCSIDISK", SRB_STATUS_ERROR, vendor::kReturnRefused},
        ForeignCase{"CdbOwn", vendor::Path::kCdb, "KESSDCTL", SRB_STATUS_SUCCESS, vendor::kReturnAccepted}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
