// CSD decoding: the card's block length, capacity and erase sector size from
// the CSD image the card record holds.
#ifndef DRIVER_SDHOST_CSD_H
#define DRIVER_SDHOST_CSD_H

#include "driver/sdhost/card.h"

typedef struct _CSD_INFO {
  ULONG BlockCount;       // (C_SIZE + 1) * 2^(C_SIZE_MULT + 2)
  USHORT BlockLength;     // 2^READ_BL_LEN, the card's own block
  ULONGLONG Capacity;     // BlockCount * BlockLength, in bytes
  ULONG EraseSectorSize;  // SECTOR_SIZE + 1
  UCHAR ReadBlLen;        // READ_BL_LEN
  USHORT CSize;           // C_SIZE
  UCHAR CSizeMult;        // C_SIZE_MULT
} CSD_INFO, *PCSD_INFO;

// READ_BL_LEN of the card standards: 512- to 2048-byte blocks.
constexpr UCHAR MIN_READ_BL_LEN = 9;
constexpr UCHAR MAX_READ_BL_LEN = 11;

// Where the fields sit in the CSD image (least significant byte first, CSD
// bit 8j+8 in bit 0 of image byte j; multi-byte values read little-endian).
constexpr ULONG CSD_READ_BL_LEN_BYTE = 9;  // READ_BL_LEN, CSD bits 83..80
constexpr UCHAR CSD_READ_BL_LEN_MASK = 0x0F;
constexpr ULONG CSD_C_SIZE_BYTE = 6;  // C_SIZE, CSD bits 73..62: 32 bits from here
constexpr ULONG CSD_C_SIZE_SHIFT = 6;
constexpr ULONG CSD_C_SIZE_MASK = 0x0FFF;
constexpr ULONG CSD_C_SIZE_MULT_BYTE = 4;  // C_SIZE_MULT, CSD bits 49..47: 16 bits from here
constexpr ULONG CSD_C_SIZE_MULT_SHIFT = 7;
constexpr ULONG CSD_C_SIZE_MULT_MASK = 0x7;
constexpr ULONG CSD_SECTOR_SIZE_BYTE = 3;  // SECTOR_SIZE, CSD bits 45..39: 16 bits from here
constexpr ULONG CSD_SECTOR_SIZE_SHIFT = 7;
constexpr ULONG CSD_SECTOR_SIZE_MASK = 0x7F;
// BlockCount = (C_SIZE + 1) << (C_SIZE_MULT + 2).
constexpr ULONG CSD_C_SIZE_MULT_BIAS = 2;

// C_SIZE_MULT as the CSD image holds it (also used for the protected area).
UCHAR CsdSizeMultiplier(const SD_CARD* Card);

// Decodes the stored CSD; FALSE for a READ_BL_LEN the standards do not
// allow. The card record is not changed.
BOOLEAN DecodeCsd(const SD_CARD* Card, PCSD_INFO Info);

#endif  // DRIVER_SDHOST_CSD_H
