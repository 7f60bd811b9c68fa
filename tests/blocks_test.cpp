// READ CAPACITY, READ(10) and WRITE(10) through the simulated port driver:
// the capacity from the card's CSD, the card byte address in the multi-block
// command, the checks and their order, and the refusals that must happen
// before any card command.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "sim/bench.h"
#include "sim/card_image.h"
#include "tests/support/driver_fixture.h"
#include "tests/support/patterns.h"
#include "tests/support/scsi.h"

namespace {

using sim::RequestPtr;

using namespace sdtest::scsi;
using sdtest::Pattern;

constexpr std::uint8_t kReadMultipleBlock = 18;   // CMD18
constexpr std::uint8_t kWriteMultipleBlock = 25;  // CMD25

constexpr std::uint64_t kSeed = 0x5EED;

enum class Op { kRead, kWrite };

const char* Name(Op op) { return op == Op::kRead ? "Read" : "Write"; }

// READ(10) or WRITE(10); `cdb_blocks` goes in the transfer length field,
// which the driver must ignore. A read buffer starts as kFill, a write buffer
// holds a pattern.
RequestPtr BlockRequest(Op op, std::uint32_t lba, std::uint32_t length, std::uint16_t cdb_blocks = 1) {
  const std::vector<std::uint8_t> cdb = sim::Cdb10(op == Op::kRead ? kRead10 : kWrite10, lba, cdb_blocks);
  RequestPtr request = sim::MakeScsiRequest({}, length);
  request->srb.CdbLength = static_cast<UCHAR>(cdb.size());
  std::copy(cdb.begin(), cdb.end(), request->srb.Cdb);
  if (op == Op::kWrite) {
    request->srb.SrbFlags = length > 0 ? SRB_FLAGS_DATA_OUT : SRB_FLAGS_NO_DATA_TRANSFER;
    request->data = Pattern(length, static_cast<std::uint8_t>(lba));
  } else {
    request->data.assign(length, kFill);
  }
  return request;
}

RequestPtr ReadCapacityRequest(std::uint32_t length) {
  RequestPtr request = sim::MakeScsiRequest({kReadCapacity, 0, 0, 0, 0, 0, 0, 0, 0, 0}, length);
  request->data.assign(length, kFill);
  return request;
}

// The vendor lock, taken through the exclusive pass-through path, and the
// unit-hold sub-operation on the same path.
RequestPtr ExclusiveRequest(std::uint8_t sub_operation) {
  RequestPtr request = sim::MakeScsiRequest({}, 16);
  request->srb.CdbLength = 16;
  request->srb.Cdb[0] = 0xD0;
  request->srb.Cdb[2] = sub_operation;
  std::memcpy(&request->srb.Cdb[9], "KES_SD", 6);
  return request;
}
constexpr std::uint8_t kTakeLock = 0;
constexpr std::uint8_t kHoldUnit = 4;

void ExpectSuccess(const sim::Request& request) {
  EXPECT_EQ(request.completions, 1);
  EXPECT_EQ(request.SrbStatus(), SRB_STATUS_SUCCESS);
  EXPECT_EQ(request.ScsiStatus(), SCSISTAT_GOOD);
}

void ExpectCheckCondition(const sim::Request& request, UCHAR srb_status, std::uint8_t key, std::uint8_t asc) {
  EXPECT_EQ(request.completions, 1);
  EXPECT_EQ(request.SrbStatus(), srb_status);
  EXPECT_EQ(request.ScsiStatus(), SCSISTAT_CHECK_CONDITION);
  ExpectAutoSense(request, key, asc);
}

class BlockCommands : public sdtest::LoadedDriver {
 protected:
  sim::BenchOptions Options() override {
    sim::BenchOptions options;
    options.card.fill = sim::CardImage::Fill::kPattern;
    options.card.seed = kSeed;
    return options;
  }

  RequestPtr Run(RequestPtr request) { return bench->port.Execute(request); }

  std::vector<std::uint8_t> Image(std::uint64_t offset, std::size_t length) {
    std::vector<std::uint8_t> bytes(length);
    EXPECT_TRUE(bench->Card()->Image().Read(offset, bytes.data(), length));
    return bytes;
  }

  // The commands sent on the bus, as (index, argument), since `mark`.
  std::vector<std::pair<std::uint8_t, std::uint32_t>> CommandsSince(std::size_t mark) const {
    std::vector<std::pair<std::uint8_t, std::uint32_t>> out;
    std::size_t seen = 0;
    for (const sim::BusEvent& event : bench->controller.BusTrace()) {
      if (event.kind != sim::BusEventKind::kCommand) continue;
      if (seen++ >= mark) out.emplace_back(event.index, event.value);
    }
    return out;
  }
  std::size_t CommandMark() const { return bench->controller.CommandIndices().size(); }

  std::size_t BusEvents(sim::BusEventKind kind) const {
    return static_cast<std::size_t>(std::count_if(bench->controller.BusTrace().begin(),
                                                  bench->controller.BusTrace().end(),
                                                  [kind](const sim::BusEvent& e) { return e.kind == kind; }));
  }
};

// ---------------------------------------------------------------------------
// READ CAPACITY.

struct CapacityCase {
  const char* name;
  sim::SlotCard kind;
  unsigned read_bl_len;
  std::uint64_t capacity;
  std::vector<std::uint8_t> expected;
  bool keeps_block_length = false;  // starts at its own block and refuses CMD16
};

class Capacity : public BlockCommands, public ::testing::WithParamInterface<CapacityCase> {
 protected:
  sim::BenchOptions Options() override {
    sim::BenchOptions options = BlockCommands::Options();
    options.card.kind = GetParam().kind;
    options.card.capacity = GetParam().capacity;
    options.card.config.read_bl_len = GetParam().read_bl_len;
    options.card.config.c_size_mult = 7;
    options.card.config.sd_starts_at_read_bl_len = GetParam().keeps_block_length;
    options.card.config.refuses_set_blocklen = GetParam().keeps_block_length;
    return options;
  }
};

// The disk counts 512-byte blocks whatever the CSD's block length, unless the
// card refused to move 512-byte blocks.
TEST_P(Capacity, ReportsTheLastBlockAndTheBlockLengthInUse) {
  RequestPtr capacity = Run(ReadCapacityRequest(8));
  ExpectSuccess(*capacity);
  EXPECT_EQ(capacity->data, GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cards, Capacity,
    ::testing::Values(
        // READ_BL_LEN 9, C_SIZE 3871, C_SIZE_MULT 7: 1,982,464 blocks.
        CapacityCase{
            "Sd512", sim::SlotCard::kSd, 9, 3872ull * 512 * 512, {0x00, 0x1E, 0x3F, 0xFF, 0x00, 0x00, 0x02, 0x00}},
        CapacityCase{"Sd1024", sim::SlotCard::kSd, 10, 64ull << 20, {0x00, 0x01, 0xFF, 0xFF, 0x00, 0x00, 0x02, 0x00}},
        CapacityCase{"Sd2048", sim::SlotCard::kSd, 11, 64ull << 20, {0x00, 0x01, 0xFF, 0xFF, 0x00, 0x00, 0x02, 0x00}},
        // C_SIZE 4095, C_SIZE_MULT 7, 1024-byte blocks: 2 GiB in 4 Mi sectors.
        CapacityCase{"Sd2GiB", sim::SlotCard::kSd, 10, 2ull << 30, {0x00, 0x3F, 0xFF, 0xFF, 0x00, 0x00, 0x02, 0x00}},
        CapacityCase{"Mmc512", sim::SlotCard::kMmc, 9, 64ull << 20, {0x00, 0x01, 0xFF, 0xFF, 0x00, 0x00, 0x02, 0x00}},
        CapacityCase{"Mmc2048", sim::SlotCard::kMmc, 11, 64ull << 20, {0x00, 0x01, 0xFF, 0xFF, 0x00, 0x00, 0x02, 0x00}},
        CapacityCase{"Sd2048RefusingCmd16",
                     sim::SlotCard::kSd,
                     11,
                     64ull << 20,
                     {0x00, 0x00, 0x7F, 0xFF, 0x00, 0x00, 0x08, 0x00},
                     true}),
    [](const ::testing::TestParamInfo<CapacityCase>& info) { return info.param.name; });

// Below 8 bytes nothing is written and the request fails with a length
// error, after the presence, lock and CSD steps (so the unit attention is
// cleared); 8 bytes or more get exactly 8.
class CapacityBuffer : public BlockCommands, public ::testing::WithParamInterface<std::uint32_t> {};

TEST_P(CapacityBuffer, ShortBufferIsRefusedWithoutWritingAndLongerGetsEightBytes) {
  const std::uint32_t length = GetParam();
  RequestPtr capacity = Run(WithoutAutoSense(ReadCapacityRequest(length)));
  std::vector<std::uint8_t> expected(length, kFill);
  if (length < 8) {
    EXPECT_EQ(capacity->SrbStatus(), SRB_STATUS_ERROR);
    EXPECT_EQ(capacity->ScsiStatus(), SCSISTAT_CHECK_CONDITION);
    ExpectFixedSense(bench->RequestSense(18)->data, kHardwareError, kAscNone);
  } else {
    ExpectSuccess(*capacity);
    const std::vector<std::uint8_t> data = {0x00, 0x01, 0xFF, 0xFF, 0x00, 0x00, 0x02, 0x00};
    std::copy(data.begin(), data.end(), expected.begin());
  }
  EXPECT_EQ(capacity->data, expected);
  // The unit attention of the fresh adapter went with this READ CAPACITY.
  ExpectSuccess(*bench->TestUnitReady());
}

INSTANTIATE_TEST_SUITE_P(Lengths, CapacityBuffer, ::testing::Values(0u, 1u, 4u, 7u, 8u, 9u, 64u));

TEST_F(BlockCommands, ReadCapacityWithoutBufferIsALengthError) {
  RequestPtr capacity = ReadCapacityRequest(8);
  capacity->null_buffer = true;
  ExpectCheckCondition(*Run(capacity), SRB_STATUS_ERROR, kHardwareError, kAscNone);
}

// ---------------------------------------------------------------------------
// The card byte address: logical block × 512, whatever the card's own block
// length; the data is the card's at that address (a 4 KB transfer on a card
// with 2048-byte blocks moves eight 512-byte blocks, in order).

struct AddressCase {
  const char* name;
  sim::SlotCard kind;
  unsigned read_bl_len;
  bool read_capacity_first;  // otherwise the discovery value, 512, is in force
  std::uint32_t lba;
  std::uint32_t length;
  std::uint32_t address;  // expected argument of CMD18 / CMD25
};

class Addressing : public BlockCommands, public ::testing::WithParamInterface<std::tuple<AddressCase, Op>> {
 protected:
  sim::BenchOptions Options() override {
    sim::BenchOptions options = BlockCommands::Options();
    options.card.kind = std::get<0>(GetParam()).kind;
    options.card.config.read_bl_len = std::get<0>(GetParam()).read_bl_len;
    return options;
  }
};

TEST_P(Addressing, CommandArgumentIsBlockTimesBlockLength) {
  const auto& [c, op] = GetParam();
  if (c.read_capacity_first) {
    ExpectSuccess(*Run(ReadCapacityRequest(8)));
  }
  const std::size_t mark = CommandMark();

  RequestPtr request = Run(BlockRequest(op, c.lba, c.length));
  ExpectSuccess(*request);
  const auto commands = CommandsSince(mark);
  ASSERT_FALSE(commands.empty());
  EXPECT_EQ(commands.front().first, op == Op::kRead ? kReadMultipleBlock : kWriteMultipleBlock);
  EXPECT_EQ(commands.front().second, c.address);

  if (op == Op::kRead) {
    EXPECT_EQ(request->data, Image(c.address, c.length));
  } else {
    EXPECT_EQ(Image(c.address, c.length), request->data);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Addressing,
    ::testing::Combine(
        ::testing::Values(AddressCase{"Sd512Block10", sim::SlotCard::kSd, 9, true, 10, 1024, 0x1400},
                          AddressCase{"Sd1024", sim::SlotCard::kSd, 10, true, 10, 2048, 5120},
                          AddressCase{"Sd2048", sim::SlotCard::kSd, 11, true, 3, 4096, 1536},
                          AddressCase{"Mmc512", sim::SlotCard::kMmc, 9, true, 7, 512, 3584},
                          AddressCase{"Mmc1024", sim::SlotCard::kMmc, 10, true, 5, 1024, 2560},
                          AddressCase{"Mmc2048", sim::SlotCard::kMmc, 11, true, 9, 8192, 4608},
                          // READ CAPACITY changes nothing: the blocks are 512 bytes from the start.
                          AddressCase{"Sd1024BeforeCapacity", sim::SlotCard::kSd, 10, false, 10, 512, 5120},
                          AddressCase{"Sd2048BeforeCapacity", sim::SlotCard::kSd, 11, false, 13, 4096, 6656}),
        ::testing::Values(Op::kRead, Op::kWrite)),
    [](const ::testing::TestParamInfo<std::tuple<AddressCase, Op>>& info) {
      return std::string(std::get<0>(info.param).name) + Name(std::get<1>(info.param));
    });

// The CDB's transfer length plays no part: DataTransferLength decides.
struct LengthFieldCase {
  std::uint16_t cdb_blocks;
  std::uint32_t length;
  std::uint32_t blocks;  // on the bus
};

class CdbLengthIgnored : public BlockCommands, public ::testing::WithParamInterface<std::tuple<LengthFieldCase, Op>> {};

TEST_P(CdbLengthIgnored, DataTransferLengthDecidesTheBlocks) {
  const auto& [c, op] = GetParam();
  RequestPtr request = Run(BlockRequest(op, 20, c.length, c.cdb_blocks));
  ExpectSuccess(*request);
  const auto kind = op == Op::kRead ? sim::BusEventKind::kBlockRead : sim::BusEventKind::kBlockWrite;
  EXPECT_EQ(BusEvents(kind), c.blocks);
  const auto counts = bench->controller.Writes(sim::hc::kBlockCount);
  ASSERT_FALSE(counts.empty());
  EXPECT_EQ(counts.back(), c.blocks);
  if (op == Op::kRead) {
    EXPECT_EQ(request->data, Image(20 * 512, c.length));
  } else {
    EXPECT_EQ(Image(20 * 512, c.length), request->data);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, CdbLengthIgnored,
                         ::testing::Combine(::testing::Values(LengthFieldCase{8, 1024, 2}, LengthFieldCase{0, 4096, 8},
                                                              LengthFieldCase{1, 2048, 4},
                                                              LengthFieldCase{200, 65536, 128}),
                                            ::testing::Values(Op::kRead, Op::kWrite)));

// ---------------------------------------------------------------------------
// Lengths: below 4 bytes, and above one block but not whole blocks, are
// refused before the indicator or the card is touched; up to one block moves
// as one shorter block; whole blocks move.

struct LengthCase {
  std::uint32_t length;
  bool accepted;
};

class TransferLengths : public BlockCommands, public ::testing::WithParamInterface<std::tuple<LengthCase, Op>> {};

TEST_P(TransferLengths, RefusedBeforeAnyCardCommandOrMovedWhole) {
  const auto& [c, op] = GetParam();
  const auto image_before = Image(30 * 512, 65536 + 512);
  bench->controller.ClearTrace();
  RequestPtr request = Run(BlockRequest(op, 30, c.length));
  if (!c.accepted) {
    ExpectCheckCondition(*request, SRB_STATUS_ERROR, kHardwareError, kAscNone);
    EXPECT_TRUE(bench->controller.CommandIndices().empty());
    EXPECT_TRUE(bench->controller.Writes(sim::hc::kActivity).empty());
    EXPECT_EQ(Image(30 * 512, 65536 + 512), image_before);
    if (op == Op::kRead) {
      EXPECT_EQ(request->data, std::vector<std::uint8_t>(c.length, kFill));
    }
    return;
  }
  ExpectSuccess(*request);
  if (op == Op::kRead) {
    EXPECT_EQ(request->data, Image(30 * 512, c.length));
  } else {
    EXPECT_EQ(Image(30 * 512, c.length), request->data);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TransferLengths,
    ::testing::Combine(::testing::Values(LengthCase{0, false}, LengthCase{1, false}, LengthCase{3, false},
                                         LengthCase{4, true}, LengthCase{5, true}, LengthCase{511, true},
                                         LengthCase{512, true}, LengthCase{513, false}, LengthCase{1000, false},
                                         LengthCase{1536, true}, LengthCase{1537, false}, LengthCase{65535, false},
                                         LengthCase{65536, true}),
                       ::testing::Values(Op::kRead, Op::kWrite)));

class PortLimit : public BlockCommands, public ::testing::WithParamInterface<Op> {};

// The port driver hands the driver no disk request above the 64 KiB the
// driver reported as its maximum transfer length; the card is not touched.
TEST_P(PortLimit, DiskRequestAboveTheMaximumNeverReachesTheDriver) {
  const Op op = GetParam();
  const auto image_before = Image(30 * 512, 65536 + 512);
  bench->controller.ClearTrace();
  RequestPtr request = Run(BlockRequest(op, 30, 65536 + 512));
  EXPECT_EQ(request->completions, 1);
  EXPECT_TRUE(request->refused_by_port);
  EXPECT_EQ(request->SrbStatus(), SRB_STATUS_INVALID_REQUEST);
  EXPECT_TRUE(bench->controller.Trace().empty()) << "the driver saw the request";
  EXPECT_EQ(Image(30 * 512, 65536 + 512), image_before);
  // The adapter goes on with the next request.
  RequestPtr next = Run(BlockRequest(op, 30, 65536));
  ExpectSuccess(*next);
  EXPECT_FALSE(next->refused_by_port);
}

INSTANTIATE_TEST_SUITE_P(Ops, PortLimit, ::testing::Values(Op::kRead, Op::kWrite),
                         [](const auto& info) { return std::string(Name(info.param)); });

TEST_F(BlockCommands, ReadWithoutBufferIsALengthErrorAndIssuesNothing) {
  const std::size_t mark = CommandMark();
  RequestPtr read = BlockRequest(Op::kRead, 0, 512);
  read->null_buffer = true;
  ExpectCheckCondition(*Run(read), SRB_STATUS_ERROR, kHardwareError, kAscNone);
  EXPECT_EQ(CommandMark(), mark);
}

// A card that refuses CMD16 keeps its own block length for everything: the
// capacity, the address, and the partial-block rule.
class CardKeepingItsBlockLength : public BlockCommands {
 protected:
  sim::BenchOptions Options() override {
    sim::BenchOptions options = BlockCommands::Options();
    options.card.config.read_bl_len = 10;
    options.card.config.sd_starts_at_read_bl_len = true;
    options.card.config.refuses_set_blocklen = true;
    return options;
  }
};

TEST_F(CardKeepingItsBlockLength, CountsInItsOwnBlocks) {
  EXPECT_EQ(bench->Card()->CommandCount(16), 1u) << "CMD16 was asked for once";
  RequestPtr capacity = Run(ReadCapacityRequest(8));
  ExpectSuccess(*capacity);
  EXPECT_EQ(capacity->data, (std::vector<std::uint8_t>{0x00, 0x00, 0xFF, 0xFF, 0x00, 0x00, 0x04, 0x00}));
  // 1536 bytes are three 512-byte blocks but one and a half 1024-byte ones.
  const std::size_t mark = CommandMark();
  ExpectCheckCondition(*Run(BlockRequest(Op::kRead, 2, 1536)), SRB_STATUS_ERROR, kHardwareError, kAscNone);
  EXPECT_EQ(CommandMark(), mark);
  RequestPtr whole = Run(BlockRequest(Op::kRead, 2, 2048));
  ExpectSuccess(*whole);
  EXPECT_EQ(whole->data, Image(2048, 2048));
  RequestPtr shorter = Run(BlockRequest(Op::kRead, 2, 1000));
  ExpectSuccess(*shorter);
  EXPECT_EQ(shorter->data, Image(2048, 1000));
  RequestPtr write = Run(BlockRequest(Op::kWrite, 5, 2048));
  ExpectSuccess(*write);
  EXPECT_EQ(Image(5 * 1024, 2048), write->data);
}

// Only BLOCK_LEN_ERROR refuses the length. CMD16 answered with another error
// flag may have been taken or not: the card is not counted in its own blocks
// on a guess, and the next data command finds it brought up anew, at 512.
struct Cmd16ErrorCase {
  const char* name;
  std::uint32_t status;
};

class Cmd16AnsweredWithAnError : public CardKeepingItsBlockLength,
                                 public ::testing::WithParamInterface<Cmd16ErrorCase> {
 protected:
  sim::BenchOptions Options() override {
    sim::BenchOptions options = CardKeepingItsBlockLength::Options();
    options.card.config.refuses_set_blocklen = false;
    return options;
  }
};

TEST_P(Cmd16AnsweredWithAnError, IsNoRefusalAndTheReadCountsIn512ByteSectors) {
  bench->Card()->InjectStatusOn(16, false, GetParam().status, 1);
  bench->port.ResetBus();
  ASSERT_TRUE(bench->port.Run(10 * sim::kSecond));
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i == 0 ? "first read" : "second read");
    RequestPtr read = Run(BlockRequest(Op::kRead, 3, 512));
    if (read->SrbStatus() == SRB_STATUS_SUCCESS) {
      EXPECT_EQ(read->data, Image(3 * 512, 512));
    }
  }
  RequestPtr capacity = Run(ReadCapacityRequest(8));
  ExpectSuccess(*capacity);
  EXPECT_EQ(capacity->data, (std::vector<std::uint8_t>{0x00, 0x01, 0xFF, 0xFF, 0x00, 0x00, 0x02, 0x00}));
}

INSTANTIATE_TEST_SUITE_P(Bits, Cmd16AnsweredWithAnError,
                         ::testing::Values(Cmd16ErrorCase{"ComCrcError", 1u << 23}, Cmd16ErrorCase{"CcError", 1u << 20},
                                           Cmd16ErrorCase{"GeneralError", 1u << 19},
                                           Cmd16ErrorCase{"IllegalCommand", 1u << 22}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Write protection.

class ProtectedCard : public BlockCommands {
 protected:
  sim::BenchOptions Options() override {
    sim::BenchOptions options = BlockCommands::Options();
    options.card.config.write_protect_tab = true;
    return options;
  }
};

// Write protection is tested before the length.
TEST_F(ProtectedCard, WriteIsRefusedForProtectionBeforeItsLength) {
  const auto image_before = Image(4 * 512, 1024);
  for (std::uint32_t length : {2u, 3u, 512u, 513u}) {
    SCOPED_TRACE(length);
    const std::size_t mark = CommandMark();
    RequestPtr write = Run(BlockRequest(Op::kWrite, 4, length));
    ExpectCheckCondition(*write, SRB_STATUS_ERROR, kDataProtect, kAscWriteProtected);
    EXPECT_EQ(CommandMark(), mark);
  }
  EXPECT_EQ(Image(4 * 512, 1024), image_before);
}

TEST_F(ProtectedCard, RefusedWriteIsReportedOnceByRequestSense) {
  RequestPtr write = Run(WithoutAutoSense(BlockRequest(Op::kWrite, 4, 512)));
  EXPECT_EQ(write->SrbStatus(), SRB_STATUS_ERROR);
  RequestPtr first = bench->RequestSense(18);
  ExpectSuccess(*first);
  ExpectFixedSense(first->data, kDataProtect, kAscWriteProtected);
  ExpectFixedSense(bench->RequestSense(18)->data, kNoSense, kAscNone);
}

TEST_F(ProtectedCard, ReadsStillWork) {
  RequestPtr read = Run(BlockRequest(Op::kRead, 4, 1024));
  ExpectSuccess(*read);
  EXPECT_EQ(read->data, Image(4 * 512, 1024));
}

// ---------------------------------------------------------------------------
// Blocks whose byte address would not fit in 32 bits lie past the card's end
// and are refused as such, before a wrapped address could reach the wrong
// blocks.

struct OverflowCase {
  const char* name;
  unsigned read_bl_len;
  std::uint32_t lba;
};

class AddressOverflow : public BlockCommands, public ::testing::WithParamInterface<std::tuple<OverflowCase, Op>> {
 protected:
  sim::BenchOptions Options() override {
    sim::BenchOptions options = BlockCommands::Options();
    options.card.config.read_bl_len = std::get<0>(GetParam()).read_bl_len;
    return options;
  }
};

TEST_P(AddressOverflow, IsOutOfRangeAndIssuesNothing) {
  const auto& [c, op] = GetParam();
  ExpectSuccess(*Run(ReadCapacityRequest(8)));
  const std::uint32_t block = 512;
  // Where a wrapped 32-bit address would land.
  const std::uint32_t wrapped = c.lba << 9;
  const bool on_card = wrapped + std::uint64_t{block} <= bench->Card()->Image().Size();
  const auto image_before = on_card ? Image(wrapped, block) : std::vector<std::uint8_t>{};
  const std::size_t mark = CommandMark();
  RequestPtr request = Run(BlockRequest(op, c.lba, block));
  ExpectCheckCondition(*request, SRB_STATUS_ERROR, kIllegalRequest, kAscLbaOutOfRange);
  EXPECT_EQ(CommandMark(), mark);
  if (on_card) {
    EXPECT_EQ(Image(wrapped, block), image_before);
  }
  if (op == Op::kRead) {
    EXPECT_EQ(request->data, std::vector<std::uint8_t>(block, kFill));
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, AddressOverflow,
                         ::testing::Combine(::testing::Values(OverflowCase{"Bl512At2Pow32", 9, 0x00800000},
                                                              OverflowCase{"Bl1024At2Pow32", 10, 0x00800000},
                                                              OverflowCase{"Bl2048Above", 11, 0x00800001},
                                                              OverflowCase{"Bl512Last", 9, 0xFFFFFFFF}),
                                            ::testing::Values(Op::kRead, Op::kWrite)),
                         [](const ::testing::TestParamInfo<std::tuple<OverflowCase, Op>>& info) {
                           return std::string(std::get<0>(info.param).name) + Name(std::get<1>(info.param));
                         });

// ---------------------------------------------------------------------------
// A range that runs past the last block is refused before any card command:
// a refused write has changed nothing, and a read reports an illegal request
// rather than a medium or hardware error. The range counts the blocks of the
// data length (a shorter last block counts as one).

struct EndCase {
  const char* name;
  std::uint32_t lba;
  std::uint32_t length;
  bool refused;
};

class CardEnd : public BlockCommands, public ::testing::WithParamInterface<std::tuple<EndCase, Op>> {};

TEST_P(CardEnd, RangePastTheLastBlockIsRefusedBeforeTheCard) {
  const auto& [c, op] = GetParam();
  constexpr std::uint64_t kCardBytes = 64ull << 20;  // 131072 blocks
  const std::uint64_t from = std::uint64_t{c.lba} * 512;
  const std::size_t tail = from < kCardBytes ? static_cast<std::size_t>(kCardBytes - from) : 0;
  const auto before = Image(kCardBytes - 4096, 4096);
  const std::size_t mark = CommandMark();
  RequestPtr request = Run(BlockRequest(op, c.lba, c.length));
  if (c.refused) {
    ExpectCheckCondition(*request, SRB_STATUS_ERROR, kIllegalRequest, kAscLbaOutOfRange);
    EXPECT_EQ(CommandMark(), mark) << "a card command was issued";
    EXPECT_EQ(Image(kCardBytes - 4096, 4096), before);
    if (op == Op::kRead) {
      EXPECT_EQ(request->data, std::vector<std::uint8_t>(c.length, kFill));
    }
  } else {
    ExpectSuccess(*request);
    ASSERT_LE(c.length, tail);
    if (op == Op::kRead) {
      EXPECT_EQ(request->data, Image(from, c.length));
    } else {
      EXPECT_EQ(Image(from, c.length), request->data);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, CardEnd,
                         ::testing::Combine(::testing::Values(EndCase{"LastBlock", 131071, 512, false},
                                                              EndCase{"LastEightBlocks", 131064, 4096, false},
                                                              EndCase{"ShortLastBlock", 131071, 100, false},
                                                              EndCase{"OneBlockPast", 131072, 512, true},
                                                              EndCase{"StraddlesTheEnd", 131070, 4096, true},
                                                              EndCase{"ShortBlockPast", 131072, 8, true},
                                                              EndCase{"FarPast", 0x00700000, 512, true}),
                                            ::testing::Values(Op::kRead, Op::kWrite)),
                         [](const ::testing::TestParamInfo<std::tuple<EndCase, Op>>& info) {
                           return std::string(std::get<0>(info.param).name) + Name(std::get<1>(info.param));
                         });

// ---------------------------------------------------------------------------
// The exclusive lock shuts the disk path out; READ CAPACITY then leaves the
// unit attention as it was.

TEST_F(BlockCommands, ExclusiveLockRefusesTheBlockCommands) {
  ExpectSuccess(*Run(ExclusiveRequest(kTakeLock)));
  RequestPtr hold = Run(ExclusiveRequest(kHoldUnit));
  ExpectSuccess(*hold);
  ASSERT_EQ(hold->data[0], 0) << "the unit was not held";

  const std::size_t mark = CommandMark();
  RequestPtr capacity = Run(WithoutAutoSense(ReadCapacityRequest(8)));
  EXPECT_EQ(capacity->SrbStatus(), SRB_STATUS_ERROR);
  EXPECT_EQ(capacity->data, std::vector<std::uint8_t>(8, kFill));
  ExpectFixedSense(bench->RequestSense(18)->data, kDataProtect, kAscWriteProtected);
  for (Op op : {Op::kRead, Op::kWrite}) {
    SCOPED_TRACE(Name(op));
    ExpectCheckCondition(*Run(BlockRequest(op, 0, 512)), SRB_STATUS_ERROR, kDataProtect, kAscWriteProtected);
  }
  EXPECT_EQ(CommandMark(), mark);
}

TEST_F(BlockCommands, RefusedReadCapacityLeavesTheUnitAttention) {
  ExpectSuccess(*Run(ExclusiveRequest(kTakeLock)));
  ExpectSuccess(*Run(ExclusiveRequest(kHoldUnit)));
  Run(WithoutAutoSense(ReadCapacityRequest(8)));
  RequestPtr tur = Run(WithoutAutoSense(sim::MakeScsiRequest({0x00, 0, 0, 0, 0, 0}, 0)));
  EXPECT_EQ(tur->SrbStatus(), SRB_STATUS_ERROR);
  ExpectFixedSense(bench->RequestSense(18)->data, kUnitAttention, kAscNone);
}

// ---------------------------------------------------------------------------
// No card, or a card the adapter has not brought up (CardAbsent).

class EmptySlot : public BlockCommands {
 protected:
  sim::BenchOptions Options() override {
    sim::BenchOptions options = BlockCommands::Options();
    options.card.kind = sim::SlotCard::kNone;
    return options;
  }
};

// A card inserted after initialization does not stay absent: the disk
// requests report the change, and READ CAPACITY brings the card up.
TEST_F(EmptySlot, CardInsertedAfterInitializationIsBroughtUp) {
  ExpectCheckCondition(*Run(BlockRequest(Op::kRead, 0, 512)), SRB_STATUS_ERROR, kNotReady, kAscMediumNotPresent);
  sim::CardDescription card_description;
  bench->controller.InsertCard(bench->NewCard(card_description));
  bench->port.RunFor(sim::kMillisecond);  // the insertion event comes and goes
  EXPECT_TRUE(bench->controller.CommandIndices().empty());

  for (Op op : {Op::kRead, Op::kWrite}) {
    SCOPED_TRACE(Name(op));
    RequestPtr request = Run(WithoutAutoSense(BlockRequest(op, 0, 512)));
    EXPECT_EQ(request->SrbStatus(), SRB_STATUS_ERROR);
  }
  EXPECT_TRUE(bench->controller.CommandIndices().empty()) << "the card was touched unannounced";
  RequestPtr capacity = Run(ReadCapacityRequest(8));
  ExpectSuccess(*capacity);
  EXPECT_EQ(capacity->data, (std::vector<std::uint8_t>{0x00, 0x01, 0xFF, 0xFF, 0x00, 0x00, 0x02, 0x00}));
  RequestPtr read = Run(BlockRequest(Op::kRead, 9, 1024));
  ExpectSuccess(*read);
  EXPECT_EQ(read->data, Image(9 * 512, 1024));
}

// ---------------------------------------------------------------------------
// A CSD whose READ_BL_LEN cannot be decoded (above 11) leaves no block
// length: READ CAPACITY reports NOT READY, and READ(10) and WRITE(10) are
// refused with NOT READY before any card command, dividing by nothing.

// A card whose CSD, as CMD9 carries it, claims a READ_BL_LEN of 12.
class UndecodableCsdCard : public sim::BusCard {
 public:
  explicit UndecodableCsdCard(std::shared_ptr<sim::MemoryCard> card) : card_(std::move(card)) {}
  void PowerOn() override { card_->PowerOn(); }
  void PowerOff() override { card_->PowerOff(); }
  sim::BusResponse Command(std::uint8_t index, std::uint32_t argument) override {
    sim::BusResponse response = card_->Command(index, argument);
    if (index == kSendCsd && response.kind == sim::BusResponse::Kind::kLong)
      response.reg[kReadBlLenByte] = static_cast<std::uint8_t>((response.reg[kReadBlLenByte] & 0xF0) | kReadBlLen);
    return response;
  }
  sim::BlockResult ReadBlock(std::uint8_t* out, std::uint32_t length) override { return card_->ReadBlock(out, length); }
  sim::BlockResult WriteBlock(const std::uint8_t* in, std::uint32_t length) override {
    return card_->WriteBlock(in, length);
  }
  unsigned BusWidth() const override { return card_->BusWidth(); }
  bool WriteProtectTab() const override { return card_->WriteProtectTab(); }
  const sim::CardTiming& Timing() const override { return card_->Timing(); }

 private:
  static constexpr std::uint8_t kSendCsd = 9;
  static constexpr std::size_t kReadBlLenByte = 5;  // CSD bits 87..80; READ_BL_LEN is 83..80
  static constexpr std::uint8_t kReadBlLen = 12;
  std::shared_ptr<sim::MemoryCard> card_;
};

class UndecodableCsd : public BlockCommands {
 protected:
  void SetUp() override {
    sim::BenchOptions options = BlockCommands::Options();
    options.card.kind = sim::SlotCard::kNone;
    bench = std::make_unique<sim::Bench>(options);
    sim::CardDescription card_description = BlockCommands::Options().card;
    bench->controller.InsertCard(std::make_shared<UndecodableCsdCard>(bench->NewCard(card_description)));
    ASSERT_EQ(bench->Load(), 0u) << bench->violations.Describe();
  }
};

TEST_F(UndecodableCsd, BlockCommandsAreNotReadyAndIssueNothing) {
  ExpectCheckCondition(*Run(ReadCapacityRequest(8)), SRB_STATUS_ERROR, kNotReady, kAscMediumNotPresent);
  const std::size_t mark = CommandMark();
  for (Op op : {Op::kRead, Op::kWrite}) {
    for (std::uint32_t length : {4u, 512u, 4096u}) {
      SCOPED_TRACE(std::string(Name(op)) + " " + std::to_string(length));
      RequestPtr request = Run(BlockRequest(op, 1, length));
      ExpectCheckCondition(*request, SRB_STATUS_ERROR, kNotReady, kAscMediumNotPresent);
      if (op == Op::kRead) {
        EXPECT_EQ(request->data, std::vector<std::uint8_t>(length, kFill));
      }
    }
  }
  EXPECT_EQ(CommandMark(), mark);
  EXPECT_FALSE(bench->controller.ActivityLit());
}

// ---------------------------------------------------------------------------
// Data written is data read back, on both card kinds and every block length.

struct RoundTripCase {
  const char* name;
  sim::SlotCard kind;
  unsigned read_bl_len;
};

class RoundTrip : public BlockCommands, public ::testing::WithParamInterface<RoundTripCase> {
 protected:
  sim::BenchOptions Options() override {
    sim::BenchOptions options = BlockCommands::Options();
    options.card.kind = GetParam().kind;
    options.card.config.read_bl_len = GetParam().read_bl_len;
    return options;
  }
};

TEST_P(RoundTrip, WrittenBlocksReadBackAndLeaveTheirNeighboursAlone) {
  ExpectSuccess(*Run(ReadCapacityRequest(8)));
  const std::uint32_t block = 512;  // the disk's block, whatever the card's own
  const std::uint32_t lba = 9;
  const std::uint64_t at = std::uint64_t{lba} * block;
  for (std::uint32_t length : {4u, 100u, block - 1, block, 2 * block, 65536u}) {
    SCOPED_TRACE(length);
    const auto before = Image(at - block, block);
    const auto after = Image(at + std::max(length, block), block);
    RequestPtr write = BlockRequest(Op::kWrite, lba, length);
    write->data = Pattern(length, static_cast<std::uint8_t>(length));
    const std::vector<std::uint8_t> written = write->data;
    ExpectSuccess(*Run(write));
    EXPECT_EQ(Image(at, length), written);
    EXPECT_EQ(Image(at - block, block), before);
    EXPECT_EQ(Image(at + std::max(length, block), block), after);

    RequestPtr read = Run(BlockRequest(Op::kRead, lba, length));
    ExpectSuccess(*read);
    EXPECT_EQ(read->data, written);
  }
}

INSTANTIATE_TEST_SUITE_P(Cards, RoundTrip,
                         ::testing::Values(RoundTripCase{"Sd512", sim::SlotCard::kSd, 9},
                                           RoundTripCase{"Sd1024", sim::SlotCard::kSd, 10},
                                           RoundTripCase{"Sd2048", sim::SlotCard::kSd, 11},
                                           RoundTripCase{"Mmc512", sim::SlotCard::kMmc, 9},
                                           RoundTripCase{"Mmc2048", sim::SlotCard::kMmc, 11}),
                         [](const ::testing::TestParamInfo<RoundTripCase>& info) { return info.param.name; });

}  // namespace
