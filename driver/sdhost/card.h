// The host part of the adapter context: the register window, the slot and
// the card record (what the driver knows of the card in the slot and of the
// command and data phase in flight), with the card types and the bring-up
// states the card moves through.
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
  USHORT CommandWord;               // command word in flight; 0 when none
  USHORT ChunkLength;               // bytes moved at the current buffer-ready event
  ULONG BytesRemaining;             // bytes of the data phase still to move
  SHORT Result;                     // result code of the last operation
  USHORT CardState;                 // CARD_STATE_*
  USHORT CardType;                  // CARD_TYPE_*
  USHORT BlockLength;               // bytes per block
  ULONG RelativeAddress;            // RCA in bits 31..16
  ULONG Ocr;                        // masked OCR of the last R3 response
  ULONG CardStatusWord;             // card status of the last R1/R1b response
  UCHAR Csd[CARD_REGISTER_LENGTH];  // CSD image as read from the response registers
  UCHAR Cid[CARD_REGISTER_LENGTH];  // CID image as read from the response registers
  ULONG StalledMicroseconds;        // running count of the card commands' stalls (wraps)
  ULONG BlockCount;                 // blocks of BlockLength bytes on the card; 0 when unknown
  ULONG Reserved;                   // the pointers start at a multiple of 8 bytes in both builds
  // Pointer-sized fields last.
  PUCHAR UserBuffer;   // caller's buffer of a vendor pass-through request
  PUCHAR DataPointer;  // next byte of the data phase
} SD_CARD, *PSD_CARD;

// Access flags (SD_HOST::AccessFlags): which path may use the card.
constexpr UCHAR ACCESS_FLAG_EXCLUSIVE_PATH = 0x01;  // request came through the exclusive path
constexpr UCHAR ACCESS_FLAG_LOCK_HELD = 0x02;       // the exclusive lock is held

constexpr ULONG CID_LENGTH = CARD_REGISTER_LENGTH;

// Everything the host routines work on. The adapter context embeds it.
typedef struct _SD_HOST {
  PVOID PortContext;           // the device extension the port services are called with
  PUCHAR Registers;            // mapped register window
  ULONG SlotNumber;            // PCI slot of the adapter
  ULONG BusNumber;             // PCI bus of the adapter
  LONG ActivityCount;          // nesting count of the activity indicator
  BOOLEAN AccessActive;        // reported in the device information word
  BOOLEAN CardAbsent;          // set: no card, whatever the slot shows
  BOOLEAN UnitAttention;       // set: TEST UNIT READY does not report ready
  BOOLEAN MediumChanged;       // set: a card change the system has not acknowledged
  BOOLEAN CardChangePending;   // set: the card in the slot must be brought up before use
  BOOLEAN CardIdentified;      // set: KnownCid holds the CID of a card identified earlier
  UCHAR AccessFlags;           // ACCESS_FLAG_*
  USHORT MaskedCardEvents;     // card events masked for re-latching as soon as acknowledged
  UCHAR KnownCid[CID_LENGTH];  // CID of the last card identified, from a CMD2 that succeeded
  SD_CARD Card;                // the card record
} SD_HOST, *PSD_HOST;

#endif  // DRIVER_SDHOST_CARD_H
