// The interrupt-driven data phase through the simulated port driver: one
// chunk per buffer-ready event, partial units at the data port, the
// interrupts the routine declines, controller errors in the middle and at
// the end of a transfer, the state poll after a protected-area read, and
// the request's life when the card leaves, the bus is reset or another
// request arrives.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "sim/bench.h"
#include "sim/card_image.h"
#include "tests/support/driver_fixture.h"

namespace {

using sim::BusEventKind;
using sim::RequestPtr;
using sim::Time;
namespace hc = sim::hc;

constexpr std::uint8_t kFill = 0xEE;
constexpr std::uint64_t kSeed = 0xDA7A;

constexpr std::uint8_t kRead10 = 0x28;
constexpr std::uint8_t kWrite10 = 0x2A;
constexpr std::uint8_t kStopTransmission = 12;  // CMD12
constexpr std::uint8_t kSendStatus = 13;        // CMD13

constexpr std::uint8_t kMediumError = 0x3;
constexpr std::uint8_t kHardwareError = 0x4;
constexpr std::uint8_t kAscNone = 0x00;
constexpr std::uint8_t kAscLunNotSupported = 0x25;
constexpr std::uint8_t kNotReady = 0x2;
constexpr std::uint8_t kAscMediumNotPresent = 0x3A;

enum class Op { kRead, kWrite };
const char* Name(Op op) { return op == Op::kRead ? "Read" : "Write"; }

std::vector<std::uint8_t> Pattern(std::size_t length, std::uint8_t salt) {
  std::vector<std::uint8_t> data(length);
  for (std::size_t i = 0; i < length; ++i) data[i] = static_cast<std::uint8_t>((i * 29 + (i >> 9) + salt) & 0xFF);
  return data;
}

RequestPtr BlockRequest(Op op, std::uint32_t lba, std::uint32_t length) {
  const auto cdb = sim::Cdb10(op == Op::kRead ? kRead10 : kWrite10, lba, 0);
  RequestPtr request = sim::MakeScsiRequest({}, length);
  request->srb.CdbLength = static_cast<UCHAR>(cdb.size());
  std::copy(cdb.begin(), cdb.end(), request->srb.Cdb);
  if (op == Op::kWrite) {
    request->srb.SrbFlags = SRB_FLAGS_DATA_OUT;
    request->data = Pattern(length, static_cast<std::uint8_t>(lba + length));
  } else {
    request->data.assign(length, kFill);
  }
  return request;
}

void ExpectSense(const std::vector<std::uint8_t>& sense, std::uint8_t key, std::uint8_t asc) {
  ASSERT_GE(sense.size(), 14u);
  EXPECT_EQ(sense[2] & 0x0F, key);
  EXPECT_EQ(sense[12], asc);
}

class DataPhase : public sdtest::LoadedDriver {
 protected:
  sim::BenchOptions Options() override {
    sim::BenchOptions options;
    options.card.fill = sim::CardImage::Fill::kPattern;
    options.card.seed = kSeed;
    return options;
  }

  sim::Controller& Hc() { return bench->controller; }

  std::vector<std::uint8_t> Image(std::uint64_t offset, std::size_t length) {
    std::vector<std::uint8_t> bytes(length);
    EXPECT_TRUE(bench->Card()->Image().Read(offset, bytes.data(), length));
    return bytes;
  }

  // Hands the request to the driver at once; the driver issues its command
  // and returns, and no interrupt is serviced until the test says so.
  RequestPtr Start(const RequestPtr& request) {
    bench->port.StartNow(request);
    EXPECT_FALSE(request->Completed()) << "the command was not accepted";
    return request;
  }

  // Lets the controller and the card run, servicing no interrupt, until
  // `done` holds.
  void AdvanceQuietlyUntil(const std::function<bool()>& done) {
    for (int i = 0; i < 100000 && !done(); ++i) ASSERT_TRUE(bench->clock.RunNext()) << "nothing more happens";
    ASSERT_TRUE(done());
  }

  // Services the interrupt line by hand (as the port would) until `done`
  // holds; `done` is checked before each interrupt.
  void ServiceUntil(const std::function<bool()>& done) {
    for (int i = 0; i < 100000 && !done(); ++i) {
      if (Hc().InterruptLine()) {
        bench->port.Interrupt();
      } else {
        ASSERT_TRUE(bench->clock.RunNext()) << "nothing more happens";
      }
    }
    ASSERT_TRUE(done());
  }

  bool ReadyPending() { return (Hc().BufferStatus() & (hc::kReadReady | hc::kWriteReady)) != 0; }
  bool AccessEndPending() { return (Hc().CardStatus() & hc::kAccessEnd) != 0; }

  // Latches status bits as the controller would raise them.
  void Raise(std::uint16_t card_status, std::uint16_t buffer_status) {
    Hc().SetStuckBits(card_status, buffer_status);
    Hc().SetStuckBits(0, 0);
  }

  std::size_t Count(BusEventKind kind, std::size_t from = 0) const {
    const auto& trace = bench->controller.BusTrace();
    return static_cast<std::size_t>(
        std::count_if(trace.begin() + static_cast<std::ptrdiff_t>(std::min(from, trace.size())), trace.end(),
                      [kind](const sim::BusEvent& e) { return e.kind == kind; }));
  }
  std::size_t BusMark() const { return bench->controller.BusTrace().size(); }
  std::vector<std::uint8_t> CommandsSince(std::size_t mark) const {
    std::vector<std::uint8_t> out;
    const auto& trace = bench->controller.BusTrace();
    for (std::size_t i = mark; i < trace.size(); ++i)
      if (trace[i].kind == BusEventKind::kCommand) out.push_back(trace[i].index);
    return out;
  }

  std::uint64_t DataPortAccesses(Op op) {
    return op == Op::kRead ? Hc().ReadCount(hc::kDataPort) : Hc().Writes(hc::kDataPort).size();
  }

  void ExpectMoved(Op op, const sim::Request& request, std::uint64_t at) {
    if (op == Op::kRead) {
      EXPECT_EQ(request.data, Image(at, request.data.size()));
    } else {
      EXPECT_EQ(Image(at, request.data.size()), request.data);
    }
  }

  void ExpectSuccess(const sim::Request& request) {
    EXPECT_EQ(request.completions, 1);
    EXPECT_FALSE(request.completed_by_reset);
    EXPECT_EQ(request.SrbStatus(), SRB_STATUS_SUCCESS);
    EXPECT_EQ(request.ScsiStatus(), SCSISTAT_GOOD);
  }

  // The disk works on after whatever the test did.
  void ExpectDiskWorks() {
    RequestPtr read = bench->port.Execute(BlockRequest(Op::kRead, 40, 4096));
    ExpectSuccess(*read);
    EXPECT_EQ(read->data, Image(40 * 512, 4096));
  }
};

// ---------------------------------------------------------------------------
// One chunk per buffer-ready event.

struct ChunkCase {
  const char* name;
  sim::SlotCard kind;
  unsigned read_bl_len;
  std::uint32_t blocks;
  bool keeps_block_length = false;  // starts at its own block and refuses CMD16
};

class Chunks : public DataPhase, public ::testing::WithParamInterface<std::tuple<ChunkCase, Op>> {
 protected:
  sim::BenchOptions Options() override {
    sim::BenchOptions options = DataPhase::Options();
    options.card.kind = std::get<0>(GetParam()).kind;
    options.card.config.read_bl_len = std::get<0>(GetParam()).read_bl_len;
    options.card.config.sd_starts_at_read_bl_len = std::get<0>(GetParam()).keeps_block_length;
    options.card.config.refuses_set_blocklen = std::get<0>(GetParam()).keeps_block_length;
    return options;
  }
};

// Blocks are 512 bytes on the bus whatever the card's own block length,
// unless the card refused to change it.
TEST_P(Chunks, EachBlockIsOneBufferReadyEventOfOneBlock) {
  const auto& [c, op] = GetParam();
  ASSERT_EQ(bench->ReadCapacity()->SrbStatus(), SRB_STATUS_SUCCESS);
  const std::uint32_t block = c.keeps_block_length ? 1u << c.read_bl_len : 512u;
  Hc().ClearTrace();
  const std::uint64_t interrupts = bench->port.InterruptCalls();

  RequestPtr request = bench->port.Execute(BlockRequest(op, 3, c.blocks * block));
  ExpectSuccess(*request);
  ExpectMoved(op, *request, std::uint64_t{3} * block);

  const auto kind = op == Op::kRead ? BusEventKind::kBlockRead : BusEventKind::kBlockWrite;
  EXPECT_EQ(Count(kind), c.blocks);
  for (const sim::BusEvent& e : Hc().BusTrace())
    if (e.kind == kind) {
      EXPECT_EQ(e.length, block);
    }
  EXPECT_EQ(DataPortAccesses(op), std::uint64_t{c.blocks} * block / 4);
  // The block length is written at the command and again before each chunk.
  EXPECT_EQ(Hc().Writes(hc::kBlockLength), std::vector<std::uint32_t>(c.blocks + 1, block));
  // One interrupt per block, one for access end.
  EXPECT_EQ(bench->port.InterruptCalls() - interrupts, c.blocks + 1);
  EXPECT_FALSE(Hc().ActivityLit());
}

INSTANTIATE_TEST_SUITE_P(Cases, Chunks,
                         ::testing::Combine(::testing::Values(ChunkCase{"Sd512x1", sim::SlotCard::kSd, 9, 1},
                                                              ChunkCase{"Sd512x8", sim::SlotCard::kSd, 9, 8},
                                                              ChunkCase{"Sd512x128", sim::SlotCard::kSd, 9, 128},
                                                              ChunkCase{"Sd1024x4", sim::SlotCard::kSd, 10, 4},
                                                              ChunkCase{"Sd2048x32", sim::SlotCard::kSd, 11, 32},
                                                              ChunkCase{"Mmc512x8", sim::SlotCard::kMmc, 9, 8},
                                                              ChunkCase{"Mmc2048x3", sim::SlotCard::kMmc, 11, 3},
                                                              ChunkCase{"OlderSd2048x3", sim::SlotCard::kSd, 11, 3,
                                                                        true}),
                                            ::testing::Values(Op::kRead, Op::kWrite)),
                         [](const ::testing::TestParamInfo<std::tuple<ChunkCase, Op>>& info) {
                           return std::string(std::get<0>(info.param).name) + Name(std::get<1>(info.param));
                         });

// ---------------------------------------------------------------------------
// A transfer shorter than a block is one shorter chunk: the block length
// register carries it, and every byte moves, the last 1 to 3 with one more
// 32-bit access (a read keeps only the bytes inside the buffer, a write pads
// with zeros).

class ShortChunk : public DataPhase, public ::testing::WithParamInterface<std::tuple<std::uint32_t, Op>> {};

TEST_P(ShortChunk, MovesEveryByteAndSetsTheBlockLengthToTheChunk) {
  const auto& [length, op] = GetParam();
  constexpr std::uint32_t kLba = 21;
  const std::uint64_t at = kLba * 512;
  const auto rest_before = Image(at + length, 512 - length);
  Hc().ClearTrace();

  RequestPtr request = bench->port.Execute(BlockRequest(op, kLba, length));
  ExpectSuccess(*request);
  ExpectMoved(op, *request, at);
  // A write leaves the rest of the block as it was.
  EXPECT_EQ(Image(at + length, 512 - length), rest_before);

  const std::uint64_t units = (length + 3) / 4;
  EXPECT_EQ(DataPortAccesses(op), units);
  EXPECT_EQ(Hc().Writes(hc::kBlockLength), std::vector<std::uint32_t>(2, length));
  const auto kind = op == Op::kRead ? BusEventKind::kBlockRead : BusEventKind::kBlockWrite;
  ASSERT_EQ(Count(kind), 1u);
  if (op == Op::kWrite && length % 4 != 0) {
    const std::uint32_t last = Hc().Writes(hc::kDataPort).back();
    EXPECT_EQ(last >> (8 * (length % 4)), 0u) << "the padding of the last unit";
  }
}

INSTANTIATE_TEST_SUITE_P(Lengths, ShortChunk,
                         ::testing::Combine(::testing::Values(4u, 5u, 6u, 7u, 8u, 100u, 101u, 102u, 103u, 508u, 509u,
                                                              511u),
                                            ::testing::Values(Op::kRead, Op::kWrite)),
                         [](const auto& info) {
                           return std::string(Name(std::get<1>(info.param))) + std::to_string(std::get<0>(info.param));
                         });

// ---------------------------------------------------------------------------
// Buffer-ready and access end in one interrupt: the last chunk moves first,
// then the data phase ends.

TEST_F(DataPhase, LastChunkAndAccessEndInOneInterrupt) {
  RequestPtr read = Start(BlockRequest(Op::kRead, 6, 512));
  AdvanceQuietlyUntil([&] { return ReadyPending(); });
  Raise(hc::kAccessEnd, 0);

  EXPECT_EQ(bench->port.Interrupt(), TRUE);
  ExpectSuccess(*read);
  EXPECT_EQ(read->data, Image(6 * 512, 512));
  EXPECT_EQ(Hc().ReadCount(hc::kDataPort), 128u);
  EXPECT_FALSE(Hc().ActivityLit());

  // The controller's own access end, after its automatic stop, finds no
  // command in flight; the next command's status clear takes it away.
  AdvanceQuietlyUntil([&] { return AccessEndPending(); });
  RequestPtr next = Start(BlockRequest(Op::kRead, 8, 1024));
  bench->port.Run();
  ExpectSuccess(*next);
  EXPECT_EQ(next->data, Image(8 * 512, 1024));
}

// ---------------------------------------------------------------------------
// Interrupts the routine declines.

struct CardEventCase {
  const char* name;
  std::uint16_t events;
};

class CardEvents : public DataPhase, public ::testing::WithParamInterface<CardEventCase> {};

// A card event is declined, but acknowledged, and nothing else with it.
TEST_P(CardEvents, IdleEventIsAcknowledgedAloneAndDeclined) {
  Raise(static_cast<std::uint16_t>(hc::kResponseEnd | GetParam().events), 0);
  ASSERT_TRUE(Hc().InterruptLine());
  Hc().ClearTrace();
  const std::uint16_t shown = Hc().CardStatus();

  EXPECT_EQ(bench->port.Interrupt(), FALSE);
  // Only the event bits are written as 0; no read-modify-write. The second
  // read looks whether they latched again at once (a stuck event).
  EXPECT_EQ(Hc().Writes(hc::kCardStatus), std::vector<std::uint32_t>{static_cast<std::uint16_t>(~(shown & 0x0018))});
  EXPECT_EQ(Hc().ReadCount(hc::kCardStatus), 2u);
  EXPECT_TRUE(Hc().Writes(hc::kCardIntMask).empty()) << "an event that stayed cleared was masked";
  EXPECT_TRUE(Hc().Writes(hc::kBufferStatus).empty());
  EXPECT_EQ(Hc().CardStatus() & hc::kCardStatusLatched, hc::kResponseEnd);
  EXPECT_FALSE(Hc().InterruptLine());
}

// With a buffer-ready event pending the card event is still declined, and
// the chunk stays where it is until the next interrupt.
TEST_P(CardEvents, EventDuringADataPhaseIsDeclinedAndTheTransferGoesOn) {
  RequestPtr read = Start(BlockRequest(Op::kRead, 12, 4 * 512));
  AdvanceQuietlyUntil([&] { return ReadyPending(); });
  Raise(GetParam().events, 0);
  Hc().ClearTrace();

  EXPECT_EQ(bench->port.Interrupt(), FALSE);
  EXPECT_EQ(Hc().ReadCount(hc::kDataPort), 0u);
  EXPECT_TRUE(Hc().BufferStatus() & hc::kReadReady);
  EXPECT_EQ(Hc().CardStatus() & GetParam().events, 0);
  EXPECT_FALSE(read->Completed());

  bench->port.Run();
  ExpectSuccess(*read);
  EXPECT_EQ(read->data, Image(12 * 512, 4 * 512));
}

// With access end pending, likewise.
TEST_P(CardEvents, EventWithAccessEndIsDeclinedAndTheRequestEndsLater) {
  RequestPtr read = Start(BlockRequest(Op::kRead, 12, 2 * 512));
  ServiceUntil([&] { return AccessEndPending(); });
  Raise(GetParam().events, 0);

  EXPECT_EQ(bench->port.Interrupt(), FALSE);
  EXPECT_TRUE(AccessEndPending());
  EXPECT_FALSE(read->Completed());

  bench->port.Run();
  ExpectSuccess(*read);
  EXPECT_EQ(read->data, Image(12 * 512, 2 * 512));
}

INSTANTIATE_TEST_SUITE_P(Events, CardEvents,
                         ::testing::Values(CardEventCase{"Removed", hc::kCardRemoved},
                                           CardEventCase{"Inserted", hc::kCardInserted},
                                           CardEventCase{"Both", hc::kCardRemoved | hc::kCardInserted}),
                         [](const auto& info) { return std::string(info.param.name); });

// A card pulled out and pushed back while idle: each event fires once and
// goes; no interrupt storm (the fixture fails the test on one).
TEST_F(DataPhase, SlotEventsWhileIdleDoNotStorm) {
  const std::uint64_t interrupts = bench->port.InterruptCalls();
  auto card = bench->controller.Card();
  Hc().RemoveCardAt(bench->clock.Now() + 100 * sim::kMicrosecond);
  Hc().InsertCardAt(bench->clock.Now() + 300 * sim::kMicrosecond, card);
  bench->port.RunFor(sim::kMillisecond);
  EXPECT_EQ(bench->port.InterruptCalls() - interrupts, 2u);
  EXPECT_FALSE(Hc().InterruptLine());
}

// The controller reads all ones (gone): declined, nothing written.
TEST_F(DataPhase, AllOnesStatusIsDeclinedAndChangesNothing) {
  RequestPtr read = Start(BlockRequest(Op::kRead, 2, 3 * 512));
  AdvanceQuietlyUntil([&] { return ReadyPending(); });
  Hc().SetGone(true);
  Hc().ClearTrace();

  EXPECT_EQ(bench->port.Interrupt(), FALSE);
  EXPECT_EQ(bench->port.Interrupt(), FALSE);
  for (const sim::Access& access : Hc().Trace())
    EXPECT_EQ(access.kind, sim::AccessKind::kRegisterRead) << "offset " << access.offset;
  EXPECT_EQ(Hc().ReadCount(hc::kDataPort), 0u);
  EXPECT_FALSE(read->Completed());

  Hc().SetGone(false);
  bench->port.Run();
  ExpectSuccess(*read);
  EXPECT_EQ(read->data, Image(2 * 512, 3 * 512));
}

// No command in flight: buffer-ready, access-end and error bits belong to
// nothing. They are acknowledged (else the level-triggered line would stay
// asserted) and the interrupt is claimed; no data moves.
TEST_F(DataPhase, NoCommandInFlightAcknowledgesStrayEventsAndClaims) {
  for (std::uint16_t card_status : {hc::kAccessEnd, std::uint16_t{0}}) {
    for (std::uint16_t buffer_status :
         {hc::kReadReady, hc::kWriteReady, std::uint16_t{hc::kReadReady | hc::kWriteReady}, std::uint16_t{0}}) {
      for (std::uint16_t errors : {std::uint16_t{0}, hc::kErrorDataCrc}) {
        const auto buffer = static_cast<std::uint16_t>(buffer_status | errors);
        if (card_status == 0 && buffer == 0) continue;
        SCOPED_TRACE(std::to_string(card_status) + "/" + std::to_string(buffer));
        Raise(card_status, buffer);
        Hc().ClearTrace();
        EXPECT_EQ(bench->port.Interrupt(), TRUE);
        EXPECT_EQ(Hc().ReadCount(hc::kDataPort), 0u);
        EXPECT_TRUE(Hc().Writes(hc::kDataPort).empty());
        EXPECT_EQ(Hc().CardStatus() & hc::kAccessEnd, 0);
        EXPECT_EQ(Hc().BufferStatus() & hc::kBufferStatusLatched, 0);
        EXPECT_FALSE(Hc().InterruptLine());
      }
    }
  }
  ExpectDiskWorks();
}

// A stray event while the card is idle: handled once, no storm (the port
// reports a storm as a violation, which fails the test).
TEST_F(DataPhase, StrayAccessEndWhileIdleDoesNotStorm) {
  const std::uint64_t interrupts = bench->port.InterruptCalls();
  Raise(hc::kAccessEnd, hc::kReadReady);
  bench->port.RunFor(sim::kMillisecond);
  EXPECT_EQ(bench->port.InterruptCalls() - interrupts, 1u);
  EXPECT_FALSE(Hc().InterruptLine());
  ExpectDiskWorks();
}

// ---------------------------------------------------------------------------
// Buffer-ready events that do not fit the transfer: claimed, but only a
// read-ready event of a read moves data, and with both bits set only the
// read-ready bit counts.

enum class Reach {
  kStarted,       // the command is in flight; a write's first buffer-ready is pending
  kReadyPending,  // a read's first block waits in the buffer
  kAllMoved,      // every chunk moved, access end not yet come
};

struct StrayCase {
  const char* name;
  Op op;
  Reach reach;
  std::uint16_t raised;        // buffer-ready bits latched by the test
  std::uint64_t moved_units;   // data port accesses of the interrupt
  std::uint16_t acknowledged;  // buffer-ready bits the interrupt clears
};

class StrayBufferEvents : public DataPhase, public ::testing::WithParamInterface<StrayCase> {};

TEST_P(StrayBufferEvents, AreClaimedAndServicedOnlyWhenTheyFit) {
  const StrayCase& c = GetParam();
  RequestPtr request = Start(BlockRequest(c.op, 14, 512));
  switch (c.reach) {
    case Reach::kStarted: break;
    case Reach::kReadyPending: AdvanceQuietlyUntil([&] { return ReadyPending(); }); break;
    case Reach::kAllMoved: ServiceUntil([&] { return DataPortAccesses(c.op) == 128; }); break;
  }
  const std::uint16_t pending = static_cast<std::uint16_t>(Hc().BufferStatus() & (hc::kReadReady | hc::kWriteReady));
  Raise(0, c.raised);
  Hc().ClearTrace();

  EXPECT_EQ(bench->port.Interrupt(), TRUE);
  EXPECT_EQ(DataPortAccesses(c.op), c.moved_units);
  const std::uint16_t after = Hc().BufferStatus() & (hc::kReadReady | hc::kWriteReady);
  EXPECT_EQ(after, (pending | c.raised) & ~c.acknowledged);
  if (c.acknowledged == 0) {
    EXPECT_TRUE(Hc().Writes(hc::kBufferStatus).empty());
  }
  EXPECT_FALSE(request->Completed());

  // Take the stray bit away as the next status clear would, and let the
  // transfer finish.
  Hc().WriteRegister(hc::kBufferStatus, 2, static_cast<std::uint16_t>(Hc().BufferStatus() & ~(c.raised & ~pending)));
  bench->port.Run();
  ExpectSuccess(*request);
  ExpectMoved(c.op, *request, 14 * 512);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StrayBufferEvents,
    ::testing::Values(
        StrayCase{"WriteReadyDuringARead", Op::kRead, Reach::kStarted, hc::kWriteReady, 0, 0},
        StrayCase{"ReadReadyDuringAWrite", Op::kWrite, Reach::kStarted, hc::kReadReady, 0, 0},
        StrayCase{"BothBitsDuringARead", Op::kRead, Reach::kReadyPending, hc::kWriteReady, 128, hc::kReadReady},
        StrayCase{"ReadReadyWithNothingLeft", Op::kRead, Reach::kAllMoved, hc::kReadReady, 0, hc::kReadReady},
        StrayCase{"WriteReadyWithNothingLeft", Op::kWrite, Reach::kAllMoved, hc::kWriteReady, 0, hc::kWriteReady}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Controller errors in the data phase. At a buffer-ready event: no chunk
// moves, CMD12 stops the transfer, the card is recovered once, and the
// request completes then and there with MEDIUM ERROR; no access end follows.
// At access end: the request completes with the error and the card is
// recovered once, with no CMD12 of the driver's.

struct ErrorCase {
  const char* name;
  std::uint32_t block;  // 8 = past the last block: with access end
  std::uint16_t errors;
};

class DataErrors : public DataPhase, public ::testing::WithParamInterface<std::tuple<ErrorCase, Op>> {};

TEST_P(DataErrors, CompleteOnceAfterStopAndOneRecovery) {
  const auto& [c, op] = GetParam();
  constexpr std::uint32_t kBlocks = 8;
  constexpr std::uint32_t kLba = 50;
  const bool at_access_end = c.block >= kBlocks;
  Hc().ForceErrorsAtBlock(c.block, c.errors);
  Hc().ClearTrace();
  const std::size_t mark = BusMark();

  RequestPtr request = bench->port.Execute(BlockRequest(op, kLba, kBlocks * 512));
  EXPECT_EQ(request->completions, 1);
  EXPECT_FALSE(request->completed_by_reset);
  EXPECT_EQ(request->SrbStatus(), SRB_STATUS_ERROR);
  EXPECT_EQ(request->ScsiStatus(), SCSISTAT_CHECK_CONDITION);
  ASSERT_TRUE(request->sense_fetched);
  ExpectSense(request->sense, kMediumError, kAscNone);

  // Chunks before the error moved; none after it.
  const std::uint32_t moved = at_access_end ? kBlocks : c.block;
  EXPECT_EQ(DataPortAccesses(op), std::uint64_t{moved} * 128);
  if (op == Op::kRead) {
    const auto image = Image(kLba * 512, kBlocks * 512);
    EXPECT_TRUE(std::equal(request->data.begin(), request->data.begin() + moved * 512, image.begin()));
    EXPECT_TRUE(std::all_of(request->data.begin() + moved * 512, request->data.end(),
                            [](std::uint8_t b) { return b == kFill; }));
  }

  // The driver's own CMD12 only at a buffer-ready error, before the one recovery.
  const std::vector<std::uint8_t> commands = CommandsSince(mark);
  ASSERT_FALSE(commands.empty());
  EXPECT_EQ(std::count(commands.begin(), commands.end(), kStopTransmission), at_access_end ? 0 : 1);
  if (!at_access_end) {
    EXPECT_EQ(commands[1], kStopTransmission) << "right after the data command";
  }
  EXPECT_EQ(Count(BusEventKind::kPowerOff, mark), 1u) << "one recovery";
  // At a buffer-ready error the request completes once the recovery's last
  // command is done; at access end it completes before the recovery starts.
  const auto& trace = Hc().BusTrace();
  const auto last_command = std::find_if(trace.rbegin(), trace.rend(),
                                         [](const sim::BusEvent& e) { return e.kind == BusEventKind::kCommand; });
  const auto power_off = std::find_if(trace.begin(), trace.end(),
                                      [](const sim::BusEvent& e) { return e.kind == BusEventKind::kPowerOff; });
  ASSERT_NE(last_command, trace.rend());
  ASSERT_NE(power_off, trace.end());
  if (at_access_end) {
    EXPECT_LE(request->completed_at, power_off->at);
  } else {
    EXPECT_GE(request->completed_at, last_command->at);
  }

  EXPECT_EQ(bench->Card()->State(), sim::CardState::kTran);
  EXPECT_EQ(Adapter()->Host.Card.CardState, 4);
  EXPECT_FALSE(Hc().ActivityLit());
  EXPECT_FALSE(Hc().InterruptLine());
  ExpectDiskWorks();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DataErrors,
    ::testing::Combine(::testing::Values(ErrorCase{"FirstBlockCrc", 0, hc::kErrorDataCrc},
                                         ErrorCase{"MiddleBlockCrc", 3, hc::kErrorDataCrc},
                                         ErrorCase{"LastBlockTimeout", 7, hc::kErrorDataTimeout},
                                         ErrorCase{"MiddleBlockMany", 5,
                                                   hc::kErrorDataCrc | hc::kErrorDataEndBit | hc::kErrorBuffer},
                                         ErrorCase{"AtAccessEnd", 8, hc::kErrorDataCrc},
                                         ErrorCase{"AtAccessEndTimeout", 8, hc::kErrorResponseTimeout}),
                       ::testing::Values(Op::kRead, Op::kWrite)),
    [](const ::testing::TestParamInfo<std::tuple<ErrorCase, Op>>& info) {
      return std::string(std::get<0>(info.param).name) + Name(std::get<1>(info.param));
    });

// A buffer-ready event with errors and access end in the same interrupt:
// one completion, one recovery.
TEST_F(DataPhase, ErrorsAtTheLastBlockTogetherWithAccessEnd) {
  Hc().ForceErrorsAtBlock(1, hc::kErrorDataCrc);
  RequestPtr read = Start(BlockRequest(Op::kRead, 10, 2 * 512));
  const std::size_t mark = BusMark();
  ServiceUntil([&] { return (Hc().BufferStatus() & hc::kErrorDataCrc) != 0; });
  Raise(hc::kAccessEnd, 0);

  EXPECT_EQ(bench->port.Interrupt(), TRUE);
  EXPECT_EQ(read->completions, 1);
  EXPECT_EQ(read->SrbStatus(), SRB_STATUS_ERROR);
  EXPECT_EQ(Count(BusEventKind::kPowerOff, mark), 1u);
  EXPECT_EQ(Hc().ReadCount(hc::kDataPort), 128u);
  bench->port.Run();
  ASSERT_TRUE(read->sense_fetched);
  ExpectSense(read->sense, kMediumError, kAscNone);
  EXPECT_EQ(bench->Card()->State(), sim::CardState::kTran);
  ExpectDiskWorks();
}

// ---------------------------------------------------------------------------
// After a protected-area multi-block read the card's state is polled with
// CMD13; a CMD13 that times out ends the poll at once with RESULT_TIMEOUT,
// which the pass-through status block reports.

// Shared pass-through, CDB path: status block at 0..15, data from 16.
RequestPtr ProtectedReadRequest(std::uint32_t data_length) {
  RequestPtr request = sim::MakeScsiRequest({}, 16 + data_length);
  request->srb.CdbLength = 16;
  request->srb.Cdb[0] = 0xD3;
  request->srb.Cdb[2] = 82;  // ACMD18, protected-area multi-block read
  std::memcpy(&request->srb.Cdb[9], "KES_SD", 6);
  request->data.assign(16 + data_length, kFill);
  return request;
}

TEST_F(DataPhase, ProtectedReadPollEndsAtTheFirstCmd13Timeout) {
  bench->Card()->SilenceCommand(kSendStatus);
  const std::size_t mark = BusMark();
  const Time started = bench->clock.Now();

  RequestPtr request = bench->port.Execute(ProtectedReadRequest(512));
  ExpectSuccess(*request);
  const std::vector<std::uint8_t> commands = CommandsSince(mark);
  EXPECT_EQ(std::count(commands.begin(), commands.end(), kSendStatus), 1);
  // Status block: sense key and additional sense code of RESULT_TIMEOUT.
  EXPECT_EQ(request->data[0], kHardwareError);
  EXPECT_EQ(request->data[1], 0);
  EXPECT_EQ(request->data[2], kAscLunNotSupported);
  EXPECT_EQ(request->data[3], 0);
  EXPECT_LT(bench->clock.Now() - started, 100 * sim::kMillisecond);
  EXPECT_EQ(bench->Card()->State(), sim::CardState::kTran);

  bench->Card()->ClearFaults();
  ExpectDiskWorks();
}

TEST_F(DataPhase, ProtectedReadPollEndsWhenTheCardIsBackInTransfer) {
  const std::size_t mark = BusMark();
  RequestPtr request = bench->port.Execute(ProtectedReadRequest(1024));
  ExpectSuccess(*request);
  const std::vector<std::uint8_t> commands = CommandsSince(mark);
  EXPECT_GE(std::count(commands.begin(), commands.end(), kSendStatus), 1);
  EXPECT_EQ(std::count(commands.begin(), commands.end(), kStopTransmission), 0);
  EXPECT_EQ(request->data[0], 0);
  EXPECT_EQ(request->data[2], 0);
  EXPECT_EQ(Count(BusEventKind::kBlockRead, mark), 2u);
}

// ---------------------------------------------------------------------------
// An access end that arrives while the request still has bytes to move (a
// controller that ends the data phase early): the request fails once with a
// hardware error instead of reporting success for bytes never moved, the
// controller's data phase is stopped and the card recovered.

class EarlyAccessEnd : public DataPhase, public ::testing::WithParamInterface<Op> {};

TEST_P(EarlyAccessEnd, FailsTheRequestStopsTheDataPhaseAndRecovers) {
  const Op op = GetParam();
  const std::vector<std::uint8_t> before = Image(20 * 512, 4 * 512);
  Hc().ClearTrace();
  const std::size_t mark = BusMark();
  RequestPtr request = Start(BlockRequest(op, 20, 4 * 512));
  // One chunk moves, then the controller claims the phase is over.
  ServiceUntil([&] { return DataPortAccesses(op) >= 128; });
  ASSERT_FALSE(request->Completed());
  Raise(hc::kAccessEnd, 0);
  ServiceUntil([&] { return request->Completed(); });
  bench->port.Run();  // the port's REQUEST SENSE

  EXPECT_EQ(request->completions, 1);
  EXPECT_EQ(request->SrbStatus(), SRB_STATUS_ERROR);
  EXPECT_EQ(request->ScsiStatus(), SCSISTAT_CHECK_CONDITION);
  ASSERT_TRUE(request->sense_fetched);
  ExpectSense(request->sense, kHardwareError, kAscNone);
  EXPECT_FALSE(Hc().DataPhaseActive());
  EXPECT_GE(Count(BusEventKind::kSoftResetHeld, mark), 1u) << "the controller was reset";
  EXPECT_FALSE(Hc().ActivityLit());
  if (op == Op::kWrite) {
    // At most the blocks that moved before the early end reached the card.
    const std::vector<std::uint8_t> after = Image(21 * 512, 3 * 512);
    EXPECT_EQ(after, std::vector<std::uint8_t>(before.begin() + 512, before.end()));
  }
  bench->port.RunFor(sim::kMillisecond);
  EXPECT_FALSE(Hc().InterruptLine());
  ExpectDiskWorks();
}

INSTANTIATE_TEST_SUITE_P(Ops, EarlyAccessEnd, ::testing::Values(Op::kRead, Op::kWrite),
                         [](const auto& info) { return std::string(Name(info.param)); });

// ---------------------------------------------------------------------------
// The card leaves in the middle of a 64 KB transfer: the request completes
// exactly once, with an error, and no byte outside its buffer is touched
// (the port's guards and the sanitizer watch every buffer).

struct RemovalCase {
  const char* name;
  Time after;  // from the start of the request
};

class CardRemoval : public DataPhase, public ::testing::WithParamInterface<std::tuple<RemovalCase, Op>> {};

TEST_P(CardRemoval, RequestCompletesOnceWithAnError) {
  const auto& [c, op] = GetParam();
  const std::size_t mark = BusMark();
  Hc().RemoveCardAt(bench->clock.Now() + c.after);
  RequestPtr request = bench->port.Execute(BlockRequest(op, 100, 65536));

  EXPECT_EQ(request->completions, 1);
  EXPECT_FALSE(request->completed_by_reset);
  EXPECT_FALSE(request->timed_out);
  EXPECT_NE(request->SrbStatus(), SRB_STATUS_SUCCESS);
  EXPECT_EQ(request->ScsiStatus(), SCSISTAT_CHECK_CONDITION);
  // The card really went in the middle of the transfer.
  const auto kind = op == Op::kRead ? BusEventKind::kBlockRead : BusEventKind::kBlockWrite;
  EXPECT_GT(Count(kind, mark), 0u);
  EXPECT_LT(Count(kind, mark), 128u);
  EXPECT_FALSE(Hc().ActivityLit());

  bench->port.RunFor(sim::kSecond);
  EXPECT_FALSE(Hc().InterruptLine());
  RequestPtr tur = bench->TestUnitReady();
  EXPECT_EQ(tur->SrbStatus(), SRB_STATUS_ERROR);
  ASSERT_TRUE(tur->sense_fetched);
  ExpectSense(tur->sense, kNotReady, kAscMediumNotPresent);
}

INSTANTIATE_TEST_SUITE_P(Cases, CardRemoval,
                         ::testing::Combine(::testing::Values(RemovalCase{"Early", 400 * sim::kMicrosecond},
                                                              RemovalCase{"Middle", 2 * sim::kMillisecond},
                                                              RemovalCase{"Late", 4 * sim::kMillisecond}),
                                            ::testing::Values(Op::kRead, Op::kWrite)),
                         [](const ::testing::TestParamInfo<std::tuple<RemovalCase, Op>>& info) {
                           return std::string(std::get<0>(info.param).name) + Name(std::get<1>(info.param));
                         });

// ---------------------------------------------------------------------------
// A bus reset in each phase of a transfer: the request completes once, by
// the reset; the driver forgets its buffer, so nothing the controller still
// raises reaches it; the card is back in the transfer state.

enum class Phase {
  kCommandAccepted,   // the card has answered; no block has moved yet
  kBufferReady,       // a buffer-ready event waits to be serviced
  kBetweenBlocks,     // some chunks moved, the next block on its way
  kAccessEndPending,  // every chunk moved, access end not yet serviced
};

const char* Name(Phase phase) {
  switch (phase) {
    case Phase::kCommandAccepted: return "CommandAccepted";
    case Phase::kBufferReady: return "BufferReady";
    case Phase::kBetweenBlocks: return "BetweenBlocks";
    case Phase::kAccessEndPending: return "AccessEndPending";
  }
  return "?";
}

class ResetInPhase : public DataPhase, public ::testing::WithParamInterface<std::tuple<Phase, Op>> {
 protected:
  void ReachPhase(Phase phase, Op op) {
    const auto kind = op == Op::kRead ? BusEventKind::kBlockRead : BusEventKind::kBlockWrite;
    switch (phase) {
      case Phase::kCommandAccepted: return;
      case Phase::kBufferReady: AdvanceQuietlyUntil([&] { return ReadyPending(); }); return;
      case Phase::kBetweenBlocks: ServiceUntil([&] { return Count(kind) >= 3 && !ReadyPending(); }); return;
      case Phase::kAccessEndPending: ServiceUntil([&] { return AccessEndPending(); }); return;
    }
  }
};

TEST_P(ResetInPhase, CompletesByResetAndForgetsTheBuffer) {
  const auto& [phase, op] = GetParam();
  RequestPtr request = Start(BlockRequest(op, 60, 8 * 512));
  ReachPhase(phase, op);
  ASSERT_FALSE(request->Completed());
  const std::uint64_t next_requests = bench->port.NextRequestCount();

  EXPECT_EQ(bench->port.ResetBus(0), TRUE);
  EXPECT_EQ(request->completions, 1);
  EXPECT_TRUE(request->completed_by_reset);
  EXPECT_EQ(request->SrbStatus(), SRB_STATUS_BUS_RESET);
  EXPECT_EQ(bench->port.NextRequestCount(), next_requests + 1);
  EXPECT_EQ(Adapter()->CurrentSrb, nullptr);
  EXPECT_EQ(Adapter()->Host.Card.BytesRemaining, 0u);
  EXPECT_EQ(Adapter()->Host.Card.DataPointer, nullptr);
  EXPECT_EQ(Adapter()->Host.Card.UserBuffer, nullptr);
  EXPECT_FALSE(Hc().ActivityLit());
  EXPECT_EQ(bench->Card()->State(), sim::CardState::kTran);

  Hc().ClearTrace();
  bench->port.RunFor(200 * sim::kMillisecond);
  EXPECT_TRUE(Hc().Trace().empty()) << "the driver touched the controller for a finished request";
  EXPECT_FALSE(Hc().InterruptLine());
  ExpectDiskWorks();
}

INSTANTIATE_TEST_SUITE_P(Phases, ResetInPhase,
                         ::testing::Combine(::testing::Values(Phase::kCommandAccepted, Phase::kBufferReady,
                                                              Phase::kBetweenBlocks, Phase::kAccessEndPending),
                                            ::testing::Values(Op::kRead, Op::kWrite)),
                         [](const ::testing::TestParamInfo<std::tuple<Phase, Op>>& info) {
                           return std::string(Name(std::get<0>(info.param))) + Name(std::get<1>(info.param));
                         });

// ---------------------------------------------------------------------------
// A request that arrives while a write's data phase runs is refused as busy;
// the write runs on to success.

TEST_F(DataPhase, RequestsArrivingDuringAWriteAreBusy) {
  RequestPtr write = BlockRequest(Op::kWrite, 70, 32 * 512);
  bench->port.Submit(write);
  for (int i = 0; i < 1000 && Count(BusEventKind::kBlockWrite) < 4; ++i) bench->port.RunFor(50 * sim::kMicrosecond);
  ASSERT_FALSE(write->Completed());

  for (Op op : {Op::kRead, Op::kWrite}) {
    RequestPtr newcomer = BlockRequest(op, 0, 512);
    bench->port.StartNow(newcomer);
    EXPECT_EQ(newcomer->completions, 1);
    EXPECT_EQ(newcomer->SrbStatus(), SRB_STATUS_BUSY);
  }
  RequestPtr tur = sim::MakeScsiRequest({0x00, 0, 0, 0, 0, 0}, 0);
  bench->port.StartNow(tur);
  EXPECT_EQ(tur->SrbStatus(), SRB_STATUS_BUSY);

  bench->port.Run();
  ExpectSuccess(*write);
  EXPECT_EQ(Image(70 * 512, 32 * 512), write->data);
  // Nothing of the busy write reached the card.
  EXPECT_NE(Image(0, 512), Pattern(512, static_cast<std::uint8_t>(0 + 512)));
}

}  // namespace
