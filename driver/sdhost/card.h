// The card record: what the driver knows of the card in the slot and of the
// command and data phase in flight, with the card types and the bring-up
// states it moves through.
#ifndef DRIVER_SDHOST_CARD_H
#define DRIVER_SDHOST_CARD_H

#include "driver/sdhost/results.h"
#include "platform/scsiport.h"

// Card types (SD_CARD::CardType).
constexpr USHORT CARD_TYPE_NONE = 0;
constexpr USHORT CARD_TYPE_SD = 1;
constexpr USHORT CARD_TYPE_MMC = 2;

// Bring-up states (SD_CARD::CardState).
constexpr USHORT CARD_STATE_OFF = 0;       // card power off
constexpr USHORT CARD_STATE_POWERED = 1;   // powered, not identified
constexpr USHORT CARD_STATE_IDLE = 2;      // accepted CMD0; treated like POWERED
constexpr USHORT CARD_STATE_STANDBY = 3;   // identified, not selected
constexpr USHORT CARD_STATE_TRANSFER = 4;  // selected; data commands may be issued

// Block length from discovery until a card has been brought up.
constexpr USHORT DEFAULT_BLOCK_LENGTH = 512;
// The disk's logical block, whatever block the card reports in its CSD;
// cards with longer blocks are switched to it at selection.
constexpr USHORT SECTOR_LENGTH = 512;

// Size of the card's SD status.
constexpr ULONG SD_STATUS_LENGTH = 64;

// Size of the CID and CSD images.
constexpr ULONG CARD_REGISTER_LENGTH = 16;

typedef struct _SD_CARD {
  USHORT CommandWord;      // command word in flight; 0 when none
  USHORT ChunkLength;      // bytes moved at the current buffer-ready event
  ULONG BytesRemaining;    // bytes of the data phase still to move
  SHORT Result;            // result code of the last operation
  USHORT CardState;        // CARD_STATE_*
  USHORT CardType;         // CARD_TYPE_*
  USHORT BlockLength;      // bytes per block
  ULONG RelativeAddress;   // RCA in bits 31..16
  ULONG Ocr;               // masked OCR of the last R3 response
  ULONG CardStatusWord;    // card status of the last R1/R1b response
  UCHAR Csd[CARD_REGISTER_LENGTH];  // CSD image as read from the response registers
  UCHAR Cid[CARD_REGISTER_LENGTH];  // CID image as read from the response registers
  ULONG StalledMicroseconds;  // running count of the card commands' stalls (wraps)
  ULONG BlockCount;        // blocks of BlockLength bytes on the card; 0 when unknown
  ULONG Reserved;          // the pointers start at a multiple of 8 bytes in both builds
  // Pointer-sized fields last.
  PUCHAR UserBuffer;       // caller's buffer of a vendor pass-through request
  PUCHAR DataPointer;      // next byte of the data phase
} SD_CARD, *PSD_CARD;

#endif  // DRIVER_SDHOST_CARD_H
