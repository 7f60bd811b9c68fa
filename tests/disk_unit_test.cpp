// The pure routines of the disk emulation and the miniport frame, which need
// no port driver: sense data and request status, CSD decoding and geometry,
// the byte helpers and the exclusive-access check.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "driver/disk/csd.h"
#include "driver/disk/sense.h"
#include "driver/sdhost/bytes.h"
#include "driver/sdhost/host.h"

// The routines tested here call no port service, but the driver library they
// live in does. These weak stand-ins let this file link on its own; the
// simulated port driver's services take precedence wherever they are linked
// in, and a call that reaches a stand-in fails the test.
extern "C" {
#define DISK_UNIT_UNEXPECTED() ADD_FAILURE() << "port service called by a pure routine"
__attribute__((weak)) ULONG ScsiPortInitialize(PVOID, PVOID, struct _HW_INITIALIZATION_DATA*, PVOID) {
  DISK_UNIT_UNEXPECTED();
  return 0;
}
__attribute__((weak)) BOOLEAN ScsiPortValidateRange(PVOID, INTERFACE_TYPE, ULONG, SCSI_PHYSICAL_ADDRESS, ULONG,
                                                    BOOLEAN) {
  DISK_UNIT_UNEXPECTED();
  return FALSE;
}
__attribute__((weak)) PVOID ScsiPortGetDeviceBase(PVOID, INTERFACE_TYPE, ULONG, SCSI_PHYSICAL_ADDRESS, ULONG, BOOLEAN) {
  DISK_UNIT_UNEXPECTED();
  return nullptr;
}
__attribute__((weak)) ULONG ScsiPortGetBusData(PVOID, ULONG, ULONG, ULONG, PVOID, ULONG) {
  DISK_UNIT_UNEXPECTED();
  return 0;
}
__attribute__((weak)) ULONG ScsiPortSetBusDataByOffset(PVOID, ULONG, ULONG, ULONG, PVOID, ULONG, ULONG) {
  DISK_UNIT_UNEXPECTED();
  return 0;
}
__attribute__((weak)) UCHAR ScsiPortReadRegisterUchar(PUCHAR) {
  DISK_UNIT_UNEXPECTED();
  return 0;
}
__attribute__((weak)) USHORT ScsiPortReadRegisterUshort(PUSHORT) {
  DISK_UNIT_UNEXPECTED();
  return 0;
}
__attribute__((weak)) ULONG ScsiPortReadRegisterUlong(PULONG) {
  DISK_UNIT_UNEXPECTED();
  return 0;
}
__attribute__((weak)) VOID ScsiPortWriteRegisterUchar(PUCHAR, UCHAR) { DISK_UNIT_UNEXPECTED(); }
__attribute__((weak)) VOID ScsiPortWriteRegisterUshort(PUSHORT, USHORT) { DISK_UNIT_UNEXPECTED(); }
__attribute__((weak)) VOID ScsiPortWriteRegisterUlong(PULONG, ULONG) { DISK_UNIT_UNEXPECTED(); }
__attribute__((weak)) VOID ScsiPortReadRegisterBufferUlong(PULONG, PULONG, ULONG) { DISK_UNIT_UNEXPECTED(); }
__attribute__((weak)) VOID ScsiPortWriteRegisterBufferUlong(PULONG, PULONG, ULONG) { DISK_UNIT_UNEXPECTED(); }
__attribute__((weak)) VOID ScsiPortStallExecution(ULONG) { DISK_UNIT_UNEXPECTED(); }
__attribute__((weak)) VOID ScsiPortNotification(SCSI_NOTIFICATION_TYPE, PVOID, ...) { DISK_UNIT_UNEXPECTED(); }
__attribute__((weak)) VOID ScsiPortCompleteRequest(PVOID, UCHAR, UCHAR, UCHAR, UCHAR) { DISK_UNIT_UNEXPECTED(); }
__attribute__((weak)) VOID ScsiPortMoveMemory(PVOID, PVOID, ULONG) { DISK_UNIT_UNEXPECTED(); }
#undef DISK_UNIT_UNEXPECTED
}

namespace {

// ---------------------------------------------------------------------------
// Sense data and request status.

struct ResultCase {
  SHORT result;
  UCHAR sense_key;
  UCHAR asc;
  UCHAR srb_status;
  UCHAR scsi_status;
};

// Fixed-format sense bytes and status values written out here, not taken
// from the driver's headers.
const ResultCase kResultCases[] = {
    {0, 0x0, 0x00, 0x01, 0x00},    // OK: NO SENSE, success, GOOD
    {-2, 0x2, 0x3A, 0x04, 0x02},   // NOT READY, medium not present
    {-3, 0x5, 0x00, 0x04, 0x02},   // ILLEGAL REQUEST
    {-4, 0x4, 0x00, 0x04, 0x02},   // bad length: HARDWARE ERROR
    {-5, 0x7, 0x27, 0x04, 0x02},   // DATA PROTECT, write protected
    {-6, 0x4, 0x25, 0x09, 0x02},   // timeout: HARDWARE ERROR, LUN not supported, SRB timeout
    {-8, 0x4, 0x00, 0x04, 0x02},   // no response: HARDWARE ERROR
    {-16, 0x6, 0x00, 0x04, 0x02},  // card busy: UNIT ATTENTION
    {1, 0x3, 0x00, 0x04, 0x02},    // controller error bits: MEDIUM ERROR
    {0x04, 0x3, 0x00, 0x04, 0x02}, {0x08, 0x3, 0x00, 0x04, 0x02},
    {127, 0x3, 0x00, 0x04, 0x02},  {4096, 0x3, 0x00, 0x04, 0x02},  // geometry: MEDIUM ERROR
    {-1, 0x3, 0x00, 0x04, 0x02},                                   // codes without a row of their own
    {-7, 0x3, 0x00, 0x04, 0x02},
};

constexpr std::size_t kSenseRecord = 18;
constexpr std::size_t kGuard = 8;

class SenseTest : public ::testing::TestWithParam<ResultCase> {};

TEST_P(SenseTest, PrefilledBufferKeepsEveryByteNotWritten) {
  const ResultCase& c = GetParam();
  std::vector<UCHAR> buffer(kGuard + kSenseRecord + kGuard, 0xFF);
  BuildSenseData(buffer.data() + kGuard, c.result);
  for (std::size_t i = 0; i < buffer.size(); ++i) {
    const std::size_t offset = i - kGuard;
    UCHAR expected = 0xFF;
    if (i >= kGuard && offset < kSenseRecord) {
      switch (offset) {
        case 0: expected = 0xF0; break;
        case 2: expected = static_cast<UCHAR>(0xF0 | c.sense_key); break;
        case 7: expected = 0x0B; break;
        case 12: expected = c.asc; break;
        case 13: expected = 0x00; break;
        default: break;
      }
    }
    EXPECT_EQ(buffer[i], expected) << "byte " << static_cast<long>(offset) << " for result " << c.result;
  }
}

TEST_P(SenseTest, ZeroedBufferGetsTheRecord) {
  const ResultCase& c = GetParam();
  std::array<UCHAR, kSenseRecord> buffer{};
  BuildSenseData(buffer.data(), c.result);
  std::array<UCHAR, kSenseRecord> expected{};
  expected[0] = 0xF0;
  expected[2] = c.sense_key;
  expected[7] = 0x0B;
  expected[12] = c.asc;
  EXPECT_EQ(buffer, expected);
}

TEST_P(SenseTest, RequestStatusFollowsResultAndLeavesIt) {
  const ResultCase& c = GetParam();
  SD_HOST host{};
  host.Card.Result = c.result;
  SCSI_REQUEST_BLOCK srb{};
  srb.SrbStatus = 0x77;
  srb.ScsiStatus = 0x77;
  SetRequestStatus(&host, &srb);
  EXPECT_EQ(srb.SrbStatus, c.srb_status);
  EXPECT_EQ(srb.ScsiStatus, c.scsi_status);
  EXPECT_EQ(host.Card.Result, c.result);
}

// Readable case names and failure messages instead of byte dumps.
void PrintTo(const ResultCase& c, std::ostream* os) {
  *os << "result " << c.result << " (sense key " << int{c.sense_key} << ", ASC " << int{c.asc} << ")";
}

INSTANTIATE_TEST_SUITE_P(EveryResultCode, SenseTest, ::testing::ValuesIn(kResultCases),
                         [](const ::testing::TestParamInfo<ResultCase>& info) {
                           const int result = info.param.result;
                           return (result < 0 ? "ResultMinus" : "Result") +
                                  std::to_string(result < 0 ? -result : result);
                         });

TEST(SenseNullBuffer, WritesNothingAndReturns) {
  BuildSenseData(nullptr, -5);
  BuildSenseData(nullptr, 0);
  SUCCEED();
}

// ---------------------------------------------------------------------------
// CSD decoding. The image is built here from field values: image byte j holds
// CSD bits 8j+15..8j+8, CSD bit 8j+8 in bit 0.

struct CsdFields {
  unsigned read_bl_len;
  unsigned c_size;
  unsigned c_size_mult;
  unsigned sector_size;
};

void PutCsdField(UCHAR* image, unsigned low_bit, unsigned width, unsigned value) {
  for (unsigned i = 0; i < width; ++i) {
    const unsigned image_bit = low_bit + i - 8;
    const UCHAR mask = static_cast<UCHAR>(1u << (image_bit % 8));
    if ((value >> i) & 1u) {
      image[image_bit / 8] |= mask;
    } else {
      image[image_bit / 8] &= static_cast<UCHAR>(~mask);
    }
  }
}

// background: what every bit outside the four fields holds.
void FillCsd(SD_CARD& card, const CsdFields& f, UCHAR background) {
  std::memset(card.Csd, background, sizeof(card.Csd));
  PutCsdField(card.Csd, 80, 4, f.read_bl_len);  // READ_BL_LEN, bits 83..80
  PutCsdField(card.Csd, 62, 12, f.c_size);      // C_SIZE, bits 73..62
  PutCsdField(card.Csd, 47, 3, f.c_size_mult);  // C_SIZE_MULT, bits 49..47
  PutCsdField(card.Csd, 39, 7, f.sector_size);  // SECTOR_SIZE, bits 45..39
}

struct DecodeCase {
  const char* name;
  CsdFields fields;
  bool decodes;
  USHORT block_length;
  ULONG block_count;
};

// READ_BL_LEN 9 to 11 are the block lengths the card standards allow; any
// other value makes the CSD undecodable.
const DecodeCase kDecodeCases[] = {
    {"WorkedExample", {9, 511, 7, 31}, true, 512, 262144},
    {"NineHundredMegabyte", {9, 3871, 7, 0}, true, 512, 1982464},
    {"KilobyteBlocks", {10, 1000, 5, 127}, true, 1024, 1001u * 128u},
    {"LargestBlockLength", {11, 4095, 7, 63}, true, 2048, 2097152},
    {"ReadBlLenZeroFails", {0, 0, 0, 0}, false, 0, 0},
    {"ReadBlLenEightFails", {8, 511, 7, 31}, false, 0, 0},
    {"ReadBlLenTwelveFails", {12, 511, 7, 31}, false, 0, 0},
    {"ReadBlLenFifteenFails", {15, 4095, 7, 127}, false, 0, 0},
};

class DecodeCsdTest : public ::testing::TestWithParam<std::tuple<DecodeCase, UCHAR>> {};

TEST_P(DecodeCsdTest, FieldsBlockLengthAndCount) {
  const auto& [c, background] = GetParam();
  SD_CARD card{};
  card.BlockLength = 512;
  FillCsd(card, c.fields, background);
  const SD_CARD before = card;
  CSD_INFO info;
  std::memset(&info, 0xA5, sizeof(info));

  const BOOLEAN decoded = DecodeCsd(&card, &info);

  EXPECT_EQ(decoded, c.decodes ? TRUE : FALSE);
  EXPECT_EQ(std::memcmp(&card, &before, sizeof(card)), 0) << "the card record changed";
  EXPECT_EQ(info.BlockLength, c.block_length);
  EXPECT_EQ(info.ReadBlLen, c.fields.read_bl_len);
  EXPECT_EQ(info.CSize, c.fields.c_size);
  EXPECT_EQ(CsdSizeMultiplier(&card), c.fields.c_size_mult);
  if (c.decodes) {
    EXPECT_EQ(info.CSizeMult, c.fields.c_size_mult);
    EXPECT_EQ(info.BlockCount, c.block_count);
    EXPECT_EQ(info.Capacity, std::uint64_t{c.block_count} * c.block_length);
    EXPECT_EQ(info.EraseSectorSize, c.fields.sector_size + 1);
  } else {
    // A failed decoding writes nothing beyond C_SIZE, READ_BL_LEN and a
    // capacity and block length of 0.
    CSD_INFO untouched;
    std::memset(&untouched, 0xA5, sizeof(untouched));
    EXPECT_EQ(info.Capacity, 0u);
    EXPECT_EQ(info.CSizeMult, untouched.CSizeMult);
    EXPECT_EQ(info.BlockCount, untouched.BlockCount);
    EXPECT_EQ(info.EraseSectorSize, untouched.EraseSectorSize);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, DecodeCsdTest,
                         ::testing::Combine(::testing::ValuesIn(kDecodeCases),
                                            ::testing::Values(UCHAR{0x00}, UCHAR{0xFF})),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param).name) +
                                  (std::get<1>(info.param) == 0 ? "_ClearBackground" : "_SetBackground");
                         });

// The largest standard-capacity card, 4096 x 512 blocks of 2048 bytes, is
// 4 GiB: the capacity does not wrap to 0.
TEST(DecodeCsdCapacity, FourGibibytesDoesNotWrap) {
  SD_CARD card{};
  FillCsd(card, {11, 4095, 7, 0}, 0);
  CSD_INFO info{};
  ASSERT_TRUE(DecodeCsd(&card, &info));
  EXPECT_EQ(info.Capacity, 4ull << 30);
}

// ---------------------------------------------------------------------------
// Geometry.

struct GeometryCase {
  ULONG capacity;
  USHORT block_length;
  bool found;
  ULONG cylinders;
  ULONG heads;
  ULONG sectors;
};

const GeometryCase kGeometryCases[] = {
    {0x00200000, 512, true, 128, 2, 16},  // each bound is inclusive...
    {0x00200001, 512, true, 64, 2, 32},   // ...one byte more takes the next row
    {0x01000000, 512, true, 512, 2, 32},
    {0x01000001, 512, true, 256, 4, 32},
    {0x02000000, 512, true, 512, 4, 32},
    {0x02000001, 512, true, 256, 8, 32},
    {0x08000000, 512, true, 1024, 8, 32},  // the worked example
    {0x08000001, 512, true, 512, 16, 32},
    {0x10000000, 512, true, 1024, 16, 32},
    {0x10000001, 512, true, 520, 16, 63},
    {0x1F800000, 512, true, 1024, 16, 63},
    {0x1F800001, 512, true, 512, 32, 63},
    {0x3F000000, 512, true, 1024, 32, 63},
    {0x3F000001, 512, true, 512, 64, 63},
    {0x7E000000, 512, true, 1024, 64, 63},
    {0x7E000001, 512, true, 512, 128, 63},
    {0x80000000, 1024, true, 260, 128, 63},
    {0x80000000, 512, true, 520, 128, 63},
    {0x00FFFFFF, 512, true, 511, 2, 32},  // not a whole number of cylinders: rounded down
    {0x7A000000, 2048, true, 247, 64, 63},
    {0, 512, true, 0, 2, 16},           // empty card: first row, no cylinders
    {0x80000001, 512, false, 0, 0, 0},  // above 2 GiB
    {0xFFFFFFFF, 2048, false, 0, 0, 0},
    {0x00100000, 0, false, 0, 0, 0},  // no block length: nothing to divide by
};

class GeometryTest : public ::testing::TestWithParam<GeometryCase> {};

TEST_P(GeometryTest, RowAndCylinders) {
  const GeometryCase& c = GetParam();
  CHS_GEOMETRY geometry{0xDEAD, 0xBEEF, 0xCAFE};
  const BOOLEAN found = ComputeGeometry(&geometry, c.block_length, c.capacity);
  EXPECT_EQ(found, c.found ? TRUE : FALSE);
  if (c.found) {
    EXPECT_EQ(geometry.Cylinders, c.cylinders);
    EXPECT_EQ(geometry.Heads, c.heads);
    EXPECT_EQ(geometry.SectorsPerTrack, c.sectors);
  } else {
    EXPECT_EQ(geometry.Cylinders, 0xDEADu);
    EXPECT_EQ(geometry.Heads, 0xBEEFu);
    EXPECT_EQ(geometry.SectorsPerTrack, 0xCAFEu);
  }
}

INSTANTIATE_TEST_SUITE_P(Table, GeometryTest, ::testing::ValuesIn(kGeometryCases));

TEST(GeometryFromCsd, WorkedExampleEndToEnd) {
  SD_CARD card{};
  FillCsd(card, {9, 511, 7, 0}, 0x5A);
  CSD_INFO info{};
  ASSERT_TRUE(DecodeCsd(&card, &info));
  CHS_GEOMETRY geometry{};
  ASSERT_TRUE(ComputeGeometry(&geometry, info.BlockLength, static_cast<ULONG>(info.Capacity)));
  EXPECT_EQ(geometry.Heads, 8u);
  EXPECT_EQ(geometry.SectorsPerTrack, 32u);
  EXPECT_EQ(geometry.Cylinders, 1024u);
}

// ---------------------------------------------------------------------------
// Byte helpers. Every buffer has guard bytes around the part a helper may
// touch.

class BytesTest : public ::testing::Test {
 protected:
  static constexpr UCHAR kFill = 0xC3;
  std::array<UCHAR, 64> buffer_;
  void SetUp() override { buffer_.fill(kFill); }
  void ExpectUntouchedOutside(std::size_t begin, std::size_t end) {
    for (std::size_t i = 0; i < buffer_.size(); ++i) {
      if (i < begin || i >= end) {
        EXPECT_EQ(buffer_[i], kFill) << "byte " << i;
      }
    }
  }
};

TEST_F(BytesTest, ZeroBytesClearsExactlyCount) {
  for (ULONG count : {0u, 1u, 3u, 17u}) {
    buffer_.fill(kFill);
    ZeroBytes(buffer_.data() + 5, count);
    for (ULONG i = 0; i < count; ++i) EXPECT_EQ(buffer_[5 + i], 0) << count;
    ExpectUntouchedOutside(5, 5 + count);
  }
}

TEST_F(BytesTest, CopyBytesCopiesExactlyCountAtAnyAlignment) {
  std::array<UCHAR, 32> source;
  for (std::size_t i = 0; i < source.size(); ++i) source[i] = static_cast<UCHAR>(i + 1);
  for (USHORT count : {USHORT{0}, USHORT{1}, USHORT{7}, USHORT{32}}) {
    buffer_.fill(kFill);
    CopyBytes(buffer_.data() + 3, source.data(), count);
    for (USHORT i = 0; i < count; ++i) EXPECT_EQ(buffer_[3 + i], source[i]);
    ExpectUntouchedOutside(3, 3u + count);
  }
}

TEST(BytesEqualTest, ComparesExactlyCount) {
  const UCHAR a[] = {1, 2, 3, 4, 5};
  const UCHAR b[] = {1, 2, 3, 4, 9};
  const UCHAR c[] = {9, 2, 3, 4, 5};
  EXPECT_TRUE(BytesEqual(a, b, 0));
  EXPECT_TRUE(BytesEqual(a, c, 0));
  EXPECT_TRUE(BytesEqual(a, b, 4));
  EXPECT_FALSE(BytesEqual(a, b, 5));  // differs in the last byte
  EXPECT_FALSE(BytesEqual(a, c, 1));  // differs in the first byte
  EXPECT_TRUE(BytesEqual(a, a, 5));
}

TEST(SwapBytes32Test, ReversesByteOrder) {
  EXPECT_EQ(SwapBytes32(0x12345678u), 0x78563412u);
  EXPECT_EQ(SwapBytes32(0x000000FFu), 0xFF000000u);
  EXPECT_EQ(SwapBytes32(0u), 0u);
  EXPECT_EQ(SwapBytes32(SwapBytes32(0xA1B2C3D4u)), 0xA1B2C3D4u);
}

TEST_F(BytesTest, ReadersTakeTheirByteOrderAtAnyAlignment) {
  const UCHAR bytes[] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
  EXPECT_EQ(ReadLe16(bytes + 1), 0x2211);
  EXPECT_EQ(ReadLe32(bytes + 1), 0x44332211u);
  EXPECT_EQ(ReadBe32(bytes + 1), 0x11223344u);
  EXPECT_EQ(ReadBe32(bytes + 2), 0x22334455u);
}

TEST_F(BytesTest, WritersPutFourBytesInTheirOrder) {
  WriteLe32(buffer_.data() + 1, 0x11223344u);
  EXPECT_EQ(buffer_[1], 0x44);
  EXPECT_EQ(buffer_[2], 0x33);
  EXPECT_EQ(buffer_[3], 0x22);
  EXPECT_EQ(buffer_[4], 0x11);
  ExpectUntouchedOutside(1, 5);

  buffer_.fill(kFill);
  WriteBe32(buffer_.data() + 7, 0x001E3FFFu);  // READ CAPACITY's last block of a 1,982,464-block card
  EXPECT_EQ(buffer_[7], 0x00);
  EXPECT_EQ(buffer_[8], 0x1E);
  EXPECT_EQ(buffer_[9], 0x3F);
  EXPECT_EQ(buffer_[10], 0xFF);
  ExpectUntouchedOutside(7, 11);
  EXPECT_EQ(ReadBe32(buffer_.data() + 7), 0x001E3FFFu);
}

// ---------------------------------------------------------------------------
// Exclusive-access check.

struct AccessCase {
  UCHAR flags;
  bool blocked;
};

class AccessCheckTest : public ::testing::TestWithParam<AccessCase> {};

TEST_P(AccessCheckTest, BlocksWhenPathAndLockDisagree) {
  const AccessCase& c = GetParam();
  SD_HOST host{};
  host.AccessFlags = c.flags;
  host.Card.Result = -6;  // left over from an earlier operation
  const BOOLEAN blocked = IsAccessBlocked(&host);
  EXPECT_EQ(blocked, c.blocked ? TRUE : FALSE);
  EXPECT_EQ(host.Card.Result, c.blocked ? -5 : 0);
  EXPECT_EQ(host.AccessFlags, c.flags);
}

INSTANTIATE_TEST_SUITE_P(FourFlagValues, AccessCheckTest,
                         ::testing::Values(AccessCase{0, false},    // no lock, disk path
                                           AccessCase{1, true},     // exclusive path without the lock
                                           AccessCase{2, true},     // lock held, disk path
                                           AccessCase{3, false}));  // lock held, exclusive path

}  // namespace
