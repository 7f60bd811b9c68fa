// CSD decoding: pure computations on the card record's CSD image, no
// register or card access.
#include "driver/sdhost/csd.h"

#include "driver/sdhost/bytes.h"

// Turns the card record's 16-byte CSD image into block length, block count, capacity and erase
// sector size. Each field is read as a little-endian window at its byte offset, then shifted and
// masked. DecodeCsd checks READ_BL_LEN (9 to 11) before deriving anything and zeroes BlockLength
// and Capacity first, so a rejected image leaves them 0. For example, C_SIZE 4095, C_SIZE_MULT 7
// and READ_BL_LEN 9 give 4096 << 9 = 2097152 blocks of 512 bytes, 1 GiB.
static UCHAR CsdReadBlockLength(const SD_CARD* Card) {
  return static_cast<UCHAR>(Card->Csd[CSD_READ_BL_LEN_BYTE] & CSD_READ_BL_LEN_MASK);
}

static USHORT CsdDeviceSize(const SD_CARD* Card) {
  return static_cast<USHORT>((ReadLe32(&Card->Csd[CSD_C_SIZE_BYTE]) >> CSD_C_SIZE_SHIFT) &
                             CSD_C_SIZE_MASK);
}

static ULONG CsdSectorSize(const SD_CARD* Card) {
  return (static_cast<ULONG>(ReadLe16(&Card->Csd[CSD_SECTOR_SIZE_BYTE])) >> CSD_SECTOR_SIZE_SHIFT) &
         CSD_SECTOR_SIZE_MASK;
}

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
