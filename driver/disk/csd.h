// CSD decoding and the cylinder-head-sector geometry of a capacity.
#ifndef DRIVER_DISK_CSD_H
#define DRIVER_DISK_CSD_H

#include "driver/miniport/adapter.h"

typedef struct _CSD_INFO {
  ULONG BlockCount;       // (C_SIZE + 1) * 2^(C_SIZE_MULT + 2)
  ULONG EraseSectorSize;  // SECTOR_SIZE + 1
  UCHAR ReadBlLen;        // READ_BL_LEN
  USHORT CSize;           // C_SIZE
  UCHAR CSizeMult;        // C_SIZE_MULT
} CSD_INFO, *PCSD_INFO;

typedef struct _CHS_GEOMETRY {
  ULONG Cylinders;
  ULONG Heads;
  ULONG SectorsPerTrack;
} CHS_GEOMETRY, *PCHS_GEOMETRY;

constexpr UCHAR MAX_READ_BL_LEN = 11;        // 2048-byte blocks
constexpr ULONG MAX_GEOMETRY_CAPACITY = 0x80000000;

// C_SIZE_MULT as the CSD image holds it (also used for the protected area).
UCHAR CsdSizeMultiplier(const SD_CARD* Card);

BOOLEAN DecodeCsd(PSD_CARD Card, PCSD_INFO Info);
BOOLEAN ComputeGeometry(PCHS_GEOMETRY Geometry, USHORT BlockLength, ULONG Capacity);

#endif  // DRIVER_DISK_CSD_H
