// CSD decoding and the cylinder-head-sector geometry of a capacity: pure
// computations on memory, no register or card access.
#include "driver/disk/csd.h"

#include "driver/miniport/bytes.h"

namespace {

typedef struct _GEOMETRY_ROW {
  ULONG MaximumCapacity;  // inclusive upper bound, in bytes
  ULONG Heads;
  ULONG SectorsPerTrack;
} GEOMETRY_ROW;

// Searched from the top; the first row whose bound the capacity does not
// exceed gives heads and sectors per track.
constexpr GEOMETRY_ROW GEOMETRY_TABLE[] = {
    {0x00200000, 2, 16},  {0x01000000, 2, 32},  {0x02000000, 4, 32},
    {0x08000000, 8, 32},  {0x10000000, 16, 32}, {0x1F800000, 16, 63},
    {0x3F000000, 32, 63}, {0x7E000000, 64, 63}, {MAX_GEOMETRY_CAPACITY, 128, 63},
};
constexpr ULONG GEOMETRY_ROWS = sizeof(GEOMETRY_TABLE) / sizeof(GEOMETRY_TABLE[0]);

UCHAR CsdReadBlockLength(const SD_CARD* Card) {
  return static_cast<UCHAR>(Card->Csd[CSD_READ_BL_LEN_BYTE] & CSD_READ_BL_LEN_MASK);
}

USHORT CsdDeviceSize(const SD_CARD* Card) {
  return static_cast<USHORT>((ReadLe32(&Card->Csd[CSD_C_SIZE_BYTE]) >> CSD_C_SIZE_SHIFT) &
                             CSD_C_SIZE_MASK);
}

ULONG CsdSectorSize(const SD_CARD* Card) {
  return (static_cast<ULONG>(ReadLe16(&Card->Csd[CSD_SECTOR_SIZE_BYTE])) >>
          CSD_SECTOR_SIZE_SHIFT) &
         CSD_SECTOR_SIZE_MASK;
}

}  // namespace

UCHAR CsdSizeMultiplier(const SD_CARD* Card) {
  return static_cast<UCHAR>(
      (static_cast<ULONG>(ReadLe16(&Card->Csd[CSD_C_SIZE_MULT_BYTE])) >> CSD_C_SIZE_MULT_SHIFT) &
      CSD_C_SIZE_MULT_MASK);
}

BOOLEAN DecodeCsd(const SD_CARD* Card, PCSD_INFO Info) {
  Info->BlockLength = 0;
  Info->Capacity = 0;
  Info->CSize = CsdDeviceSize(Card);
  Info->ReadBlLen = CsdReadBlockLength(Card);
  if (Info->ReadBlLen < MIN_READ_BL_LEN || Info->ReadBlLen > MAX_READ_BL_LEN) {
    return FALSE;
  }
  Info->CSizeMult = CsdSizeMultiplier(Card);
  Info->BlockLength = static_cast<USHORT>(1U << Info->ReadBlLen);
  Info->BlockCount = (static_cast<ULONG>(Info->CSize) + 1)
                     << (Info->CSizeMult + CSD_C_SIZE_MULT_BIAS);
  Info->Capacity = static_cast<ULONGLONG>(Info->BlockCount) * Info->BlockLength;
  Info->EraseSectorSize = CsdSectorSize(Card) + 1;
  return TRUE;
}

BOOLEAN ComputeGeometry(PCHS_GEOMETRY Geometry, USHORT BlockLength, ULONG Capacity) {
  // Without a block length there is no geometry, and nothing may divide by it.
  if (BlockLength == 0) {
    return FALSE;
  }
  for (ULONG row = 0; row < GEOMETRY_ROWS; ++row) {
    const GEOMETRY_ROW& bounds = GEOMETRY_TABLE[row];
    if (Capacity <= bounds.MaximumCapacity) {
      Geometry->Heads = bounds.Heads;
      Geometry->SectorsPerTrack = bounds.SectorsPerTrack;
      Geometry->Cylinders =
          Capacity / (static_cast<ULONG>(BlockLength) * bounds.Heads * bounds.SectorsPerTrack);
      return TRUE;
    }
  }
  return FALSE;
}
