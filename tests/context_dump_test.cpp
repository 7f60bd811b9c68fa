// The adapter-context dump, taken through the vendor interface as an
// application takes it and decoded with the driver's description of the
// layout. The same program runs in the host presets and, in the image
// preset, against the 32-bit Windows image: the decoding must hold for both.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "driver/control/context_layout.h"
#include "sim/bench.h"
#include "tests/support/driver_fixture.h"
#include "tests/support/vendor_requests.h"
#include "tools/sdctl/context_dump.h"

namespace {

using namespace sdtest::vendor;

constexpr std::uint8_t kSubOperationContext = 3;
constexpr std::uint8_t kSubOperationLock = 0;
constexpr std::uint8_t kLockHeld = 0x02;
constexpr std::uint16_t kCardTypeSd = 1;
constexpr std::uint16_t kStateTransfer = 4;
constexpr std::uint32_t kOcrPowerUpDone = 0x80000000;
constexpr std::uint32_t kSlot = 4;  // the bench's default PCI slot
// More than either build's record, so the end of the copy shows.
constexpr std::uint32_t kOutput = 256;

class ContextDump : public sdtest::LoadedDriver, public ::testing::WithParamInterface<Path> {
 protected:
  // The dump's output area.
  std::vector<std::uint8_t> Dump() {
    auto request = bench->port.Execute(OutputRequest(GetParam(), kOpDiagnostic, kSubOperationContext, kOutput));
    EXPECT_EQ(request->SrbStatus(), SRB_STATUS_SUCCESS);
    return Bytes(*request, OutputOffset(GetParam()), kOutput);
  }
};

TEST_P(ContextDump, DecodesTheCardAsBroughtUp) {
  const std::vector<std::uint8_t> dump = Dump();
  const auto context = sdctl::DecodeAdapterContext(dump);
  ASSERT_TRUE(context.has_value());
  EXPECT_EQ(context->card_type, kCardTypeSd);
  EXPECT_EQ(context->card_state, kStateTransfer);
  EXPECT_EQ(context->relative_address >> 16, bench->Card()->Rca());
  EXPECT_EQ(context->block_length, 512);
  EXPECT_NE(context->ocr & kOcrPowerUpDone, 0u);
  EXPECT_EQ(context->slot_number, kSlot);
  EXPECT_EQ(context->bus_number, 0u);
  EXPECT_FALSE(context->card_absent);
  EXPECT_TRUE(context->unit_attention);  // a fresh unit
  EXPECT_EQ(context->from_io_control, GetParam() == Path::kIoctl);
  EXPECT_EQ(context->access_flags, 0);
  EXPECT_EQ(context->result, 0);
  EXPECT_TRUE(std::any_of(context->cid.begin(), context->cid.end(), [](auto b) { return b != 0; }));
  EXPECT_TRUE(std::any_of(context->csd.begin(), context->csd.end(), [](auto b) { return b != 0; }));
}

TEST_P(ContextDump, ShowsPointersAsZeroAndStopsAtTheRecordsEnd) {
  const std::vector<std::uint8_t> dump = Dump();
  // This build's record: the fixed part, then its pointers.
  const std::size_t end = CONTEXT_FIXED_LENGTH + CONTEXT_POINTER_COUNT * sizeof(void*);
  ASSERT_LT(end, dump.size());
  EXPECT_TRUE(std::all_of(dump.begin() + CONTEXT_FIXED_LENGTH, dump.begin() + static_cast<std::ptrdiff_t>(end),
                          [](auto b) { return b == 0; }));
  EXPECT_TRUE(
      std::all_of(dump.begin() + static_cast<std::ptrdiff_t>(end), dump.end(), [](auto b) { return b == kFill; }));
}

TEST_P(ContextDump, FollowsTheDriversState) {
  ASSERT_EQ(bench->ReadCapacity()->SrbStatus(), SRB_STATUS_SUCCESS);  // clears the unit attention
  auto lock = bench->port.Execute(PassThrough(GetParam(), kOpExclusive, kSubOperationLock, 0, 0));
  ASSERT_EQ(lock->SrbStatus(), SRB_STATUS_SUCCESS);
  const auto context = sdctl::DecodeAdapterContext(Dump());
  ASSERT_TRUE(context.has_value());
  EXPECT_FALSE(context->unit_attention);
  EXPECT_EQ(context->access_flags & kLockHeld, kLockHeld);
}

TEST(ContextDumpDecoding, RefusesADumpShorterThanTheFixedPart) {
  const std::vector<std::uint8_t> short_dump(CONTEXT_FIXED_LENGTH - 1, 0);
  EXPECT_FALSE(sdctl::DecodeAdapterContext(short_dump).has_value());
  const std::vector<std::uint8_t> fixed_part(CONTEXT_FIXED_LENGTH, 0);
  EXPECT_TRUE(sdctl::DecodeAdapterContext(fixed_part).has_value());
}

INSTANTIATE_TEST_SUITE_P(BothPaths, ContextDump, ::testing::Values(Path::kIoctl, Path::kCdb),
                         [](const auto& info) { return std::string(PathName(info.param)); });

}  // namespace
