// CSD decoding against the card models: cards of several kinds, sizes,
// block lengths and erase fields are brought up by the driver, and READ
// CAPACITY and the decoded record must describe the card the model built.
// The decoding's bit-level edge cases and the geometry table are covered on
// hand-made images in disk_unit_test.cpp.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

#include "driver/disk/csd.h"
#include "driver/miniport/adapter.h"
#include "sim/bench.h"
#include "tests/support/driver_fixture.h"

namespace {

using sim::SlotCard;

struct CsdCase {
  const char* name;
  SlotCard kind;
  std::uint64_t capacity;
  unsigned read_bl_len;
  std::optional<unsigned> c_size_mult;  // forced; otherwise the model's choice
  unsigned erase_field;                 // SD: SECTOR_SIZE; MMC: ERASE_GRP_SIZE and _MULT, both this
  unsigned c_size;                      // what the model must encode
  unsigned expected_mult;
  ULONG erase_sector_size;  // CSD bits 45..39, plus 1
};

// C_SIZE and C_SIZE_MULT worked out by hand: blocks = capacity >> READ_BL_LEN
// = (C_SIZE + 1) << (C_SIZE_MULT + 2). On an MMC, bits 45..39 are the low
// four bits of ERASE_GRP_SIZE followed by the top three of ERASE_GRP_MULT.
const CsdCase kCsdCases[] = {
    {"Sd3MiBSmallestMultiplier", SlotCard::kSd, 3ull << 20, 9, 0u, 0, 1535, 0, 1},
    {"Sd3MiB", SlotCard::kSd, 3ull << 20, 9, std::nullopt, 127, 11, 7, 128},
    {"Sd64MiB", SlotCard::kSd, 64ull << 20, 9, std::nullopt, 127, 255, 7, 128},
    {"Sd1GiB", SlotCard::kSd, 1ull << 30, 9, std::nullopt, 63, 4095, 7, 64},
    {"Sd100MiBKilobyteBlocks", SlotCard::kSd, 100ull << 20, 10, std::nullopt, 31, 199, 7, 32},
    {"Sd2GiBKilobyteBlocks", SlotCard::kSd, 2ull << 30, 10, std::nullopt, 127, 4095, 7, 128},
    {"Sd5MiB2KBlocksMultiplier2", SlotCard::kSd, 5ull << 20, 11, 2u, 8, 159, 2, 9},
    {"Sd2GiB2KBlocks", SlotCard::kSd, 2ull << 30, 11, std::nullopt, 0, 2047, 7, 1},
    {"Mmc8MiB", SlotCard::kMmc, 8ull << 20, 9, std::nullopt, 31, 31, 7, 128},
    {"Mmc128MiBKilobyteBlocks", SlotCard::kMmc, 128ull << 20, 10, std::nullopt, 0, 255, 7, 1},
    {"Mmc1GiB2KBlocksMultiplier5", SlotCard::kMmc, 1ull << 30, 11, 5u, 21, 4095, 5, 0x2E},
    {"Mmc2GiB2KBlocks", SlotCard::kMmc, 2ull << 30, 11, std::nullopt, 7, 2047, 7, 0x3A},
};

class CsdThroughTheBench : public sdtest::LoadedDriver, public ::testing::WithParamInterface<CsdCase> {
 protected:
  sim::BenchOptions Options() override {
    const CsdCase& c = GetParam();
    sim::BenchOptions o;
    o.card.kind = c.kind;
    o.card.capacity = c.capacity;
    o.card.config.read_bl_len = c.read_bl_len;
    o.card.config.c_size_mult = c.c_size_mult;
    if (c.kind == SlotCard::kSd) {
      o.card.config.sector_size = c.erase_field;
    } else {
      o.card.config.erase_grp_size = c.erase_field;
      o.card.config.erase_grp_mult = c.erase_field;
    }
    return o;
  }
  static std::uint32_t BigEndian(const std::vector<std::uint8_t>& data, std::size_t at) {
    return std::uint32_t{data[at]} << 24 | std::uint32_t{data[at + 1]} << 16 | std::uint32_t{data[at + 2]} << 8 |
           data[at + 3];
  }
};

TEST_P(CsdThroughTheBench, ModelEncodesTheCaseAsWorkedOut) {
  // The expectations below are only as good as this agreement.
  const CsdCase& c = GetParam();
  const sim::CsdFields fields = bench->card->DecodedCsd();
  EXPECT_EQ(fields.read_bl_len, c.read_bl_len);
  EXPECT_EQ(fields.c_size, c.c_size);
  EXPECT_EQ(fields.c_size_mult, c.expected_mult);
  EXPECT_EQ(fields.capacity, c.capacity);
  EXPECT_EQ(sim::RegisterBits(bench->card->Csd(), 45, 39) + 1, c.erase_sector_size);
}

// The disk's blocks are 512 bytes whatever READ_BL_LEN says: the card is
// switched to them at selection and the capacity is counted in them.
TEST_P(CsdThroughTheBench, ReadCapacityCountsSectorsOfTheCapacity) {
  const CsdCase& c = GetParam();
  auto request = bench->ReadCapacity();
  ASSERT_EQ(request->SrbStatus(), SRB_STATUS_SUCCESS);
  ASSERT_EQ(request->data.size(), 8u);
  EXPECT_EQ(BigEndian(request->data, 0), static_cast<std::uint32_t>(c.capacity / 512 - 1));
  EXPECT_EQ(BigEndian(request->data, 4), 512u);
  EXPECT_EQ(bench->card->BlockLength(), 512u) << "the card moves 512-byte blocks";
}

// CMD16 goes to the card only when its own block is not 512 bytes: a card
// with READ_BL_LEN 9 sees the same commands as before.
TEST_P(CsdThroughTheBench, SetBlockLengthOnlyForLongerBlocks) {
  const CsdCase& c = GetParam();
  EXPECT_EQ(bench->card->CommandCount(16), c.read_bl_len == 9 ? 0u : 1u);
}

TEST_P(CsdThroughTheBench, DecodedRecordMatchesTheCard) {
  const CsdCase& c = GetParam();
  EXPECT_EQ(Adapter()->Host.Card.BlockLength, 512);
  CSD_INFO info{};
  ASSERT_TRUE(DecodeCsd(&Adapter()->Host.Card, &info));
  EXPECT_EQ(info.BlockCount, static_cast<ULONG>(c.capacity >> c.read_bl_len));
  EXPECT_EQ(info.BlockLength, 1u << c.read_bl_len);
  EXPECT_EQ(info.Capacity, c.capacity);
  EXPECT_EQ(info.ReadBlLen, c.read_bl_len);
  EXPECT_EQ(info.CSize, c.c_size);
  EXPECT_EQ(info.CSizeMult, c.expected_mult);
  EXPECT_EQ(info.EraseSectorSize, c.erase_sector_size);
  EXPECT_EQ(Adapter()->Host.Card.BlockLength, 512) << "decoding leaves the block length in use alone";
}

INSTANTIATE_TEST_SUITE_P(Table, CsdThroughTheBench, ::testing::ValuesIn(kCsdCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
