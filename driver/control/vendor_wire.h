// The vendor control interface's wire format, as the driver and its
// companion program both see it: the SRB_IO_CONTROL header as this driver
// uses it, the opcodes and sub-operations, the command block, the caller's
// buffer layouts, the status block, the card-information record, the
// device-information block and the return codes. Nothing of the driver's
// own state.
#ifndef DRIVER_CONTROL_VENDOR_WIRE_H
#define DRIVER_CONTROL_VENDOR_WIRE_H

#include "platform/scsiport.h"

// Every record below is built in the processor's order and copied out byte by
// byte; the interface is little-endian, and so is every processor we run on.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the vendor records are little-endian");

// ---------------------------------------------------------------------------
// SRB_IO_CONTROL header, at the start of the data buffer on the IOCTL path and
// of the handshake's buffer on the CDB path. Fields are reached at their
// offsets, byte-wise, so the caller's buffer may lie at any alignment.
constexpr ULONG IOCTL_HEADER_LENGTH = sizeof(SRB_IO_CONTROL);
constexpr ULONG IOCTL_SIGNATURE_OFFSET = __builtin_offsetof(SRB_IO_CONTROL, Signature);
constexpr ULONG IOCTL_CONTROL_CODE_OFFSET = __builtin_offsetof(SRB_IO_CONTROL, ControlCode);
constexpr ULONG IOCTL_RETURN_CODE_OFFSET = __builtin_offsetof(SRB_IO_CONTROL, ReturnCode);
constexpr ULONG IOCTL_RETURN_CODE_LENGTH = sizeof(ULONG);
static_assert(IOCTL_HEADER_LENGTH == 28, "the control header is 28 bytes");
static_assert(IOCTL_SIGNATURE_OFFSET == 4 && IOCTL_CONTROL_CODE_OFFSET == 16 &&
                  IOCTL_RETURN_CODE_OFFSET == 20,
              "control header field offsets");

// Header signature: these 8 bytes exactly, no terminator compared.
constexpr char IOCTL_SIGNATURE[] = "KESSDCTL";
constexpr USHORT IOCTL_SIGNATURE_LENGTH = 8;
static_assert(sizeof(IOCTL_SIGNATURE) == IOCTL_SIGNATURE_LENGTH + 1, "header signature length");
static_assert(sizeof(SRB_IO_CONTROL::Signature) == IOCTL_SIGNATURE_LENGTH,
              "header signature field");

// Control codes.
constexpr ULONG CONTROL_CODE_COMMAND = 0x8000C000;    // opcodes 0xD0..0xD3 and 0xFF
constexpr ULONG CONTROL_CODE_HANDSHAKE = 0x8000C018;  // opcode 0xFF only

// ReturnCode values.
constexpr ULONG RETURN_CODE_ACCEPTED = 0x00000000;
constexpr ULONG RETURN_CODE_REFUSED = 0x80000001;

// ---------------------------------------------------------------------------
// Vendor opcodes: byte 0 of the command block, on the IOCTL path, and the
// SCSI operation code of a vendor request on the CDB path.
constexpr UCHAR VENDOR_OP_EXCLUSIVE = 0xD0;    // pass-through with the lock
constexpr UCHAR VENDOR_OP_INFORMATION = 0xD1;  // device information
constexpr UCHAR VENDOR_OP_DIAGNOSTIC = 0xD2;   // diagnostic dumps
constexpr UCHAR VENDOR_OP_SHARED = 0xD3;       // pass-through beside the disk
constexpr UCHAR VENDOR_OP_HANDSHAKE = 0xFF;    // the open handshake

// The 16-byte command block: the request's Cdb on the CDB path, bytes 28..43
// of the data buffer on the IOCTL path. Byte-wide fields only, so it may lie
// at any alignment.
typedef struct _VENDOR_COMMAND_BLOCK {
  UCHAR OpCode;              // 0
  UCHAR Reserved1;           // 1
  UCHAR SubOperation;        // 2
  UCHAR Argument[4];         // 3..6, little-endian
  UCHAR Reserved7[2];        // 7..8
  UCHAR VendorSignature[6];  // 9..14: "KES_SD"
  UCHAR Reserved15;          // 15
} VENDOR_COMMAND_BLOCK, *PVENDOR_COMMAND_BLOCK;

constexpr ULONG VENDOR_COMMAND_BLOCK_LENGTH = sizeof(VENDOR_COMMAND_BLOCK);
static_assert(VENDOR_COMMAND_BLOCK_LENGTH == 16, "the command block is 16 bytes");
static_assert(__builtin_offsetof(VENDOR_COMMAND_BLOCK, VendorSignature) == 9,
              "signature at byte 9");

// Command block signature, bytes 9..14 (opcodes 0xD0, 0xD1, 0xD3).
constexpr char VENDOR_SIGNATURE[] = "KES_SD";
constexpr USHORT VENDOR_SIGNATURE_LENGTH = 6;
static_assert(sizeof(VENDOR_SIGNATURE) == VENDOR_SIGNATURE_LENGTH + 1, "block signature length");

// The name a CDB-path handshake carries in CDB bytes 1..7.
constexpr char HANDSHAKE_NAME[] = "KESTREL";
constexpr ULONG HANDSHAKE_NAME_OFFSET = 1;
constexpr USHORT HANDSHAKE_NAME_LENGTH = 7;
static_assert(sizeof(HANDSHAKE_NAME) == HANDSHAKE_NAME_LENGTH + 1, "handshake name length");
static_assert(HANDSHAKE_NAME_OFFSET + HANDSHAKE_NAME_LENGTH <= VENDOR_COMMAND_BLOCK_LENGTH,
              "the handshake name lies inside the command block");

// ---------------------------------------------------------------------------
// The caller's buffer (DataBuffer, DataTransferLength bytes), by path:
//   IOCTL 0xD0/0xD3: header 0..27, block 28..43, status block 44..59, data from 60
//   IOCTL 0xD1/0xD2: header 0..27, block 28..43, 44..59 untouched, output from 60
//   IOCTL 0xFF:      header only (ReturnCode written)
//   CDB 0xD0/0xD3:   status block 0..15, data from 16
//   CDB 0xD1/0xD2:   output from 0
//   CDB 0xFF:        a control header, 28 bytes
constexpr ULONG IOCTL_COMMAND_BLOCK_OFFSET = 28;
constexpr ULONG IOCTL_STATUS_OFFSET = 44;
constexpr ULONG IOCTL_DATA_OFFSET = 60;
constexpr ULONG IOCTL_OUTPUT_OFFSET = 60;
constexpr ULONG CDB_STATUS_OFFSET = 0;
constexpr ULONG CDB_DATA_OFFSET = 16;
constexpr ULONG CDB_OUTPUT_OFFSET = 0;
static_assert(IOCTL_COMMAND_BLOCK_OFFSET == IOCTL_HEADER_LENGTH, "the block follows the header");
// Bytes an IOCTL request needs to carry a whole command block.
constexpr ULONG IOCTL_REQUEST_MINIMUM = IOCTL_COMMAND_BLOCK_OFFSET + VENDOR_COMMAND_BLOCK_LENGTH;

// The status block of a pass-through request.
typedef struct _PASS_THROUGH_STATUS {
  USHORT SenseKey;             // 0: sense key of the result
  USHORT AdditionalSenseCode;  // 2: additional sense code of the result
  UCHAR Reserved[12];          // 4..15: zero
} PASS_THROUGH_STATUS, *PPASS_THROUGH_STATUS;

constexpr ULONG PASS_THROUGH_STATUS_LENGTH = sizeof(PASS_THROUGH_STATUS);
static_assert(PASS_THROUGH_STATUS_LENGTH == 16, "the status block is 16 bytes");
static_assert(IOCTL_STATUS_OFFSET + PASS_THROUGH_STATUS_LENGTH == IOCTL_DATA_OFFSET &&
                  CDB_STATUS_OFFSET + PASS_THROUGH_STATUS_LENGTH == CDB_DATA_OFFSET,
              "the data area follows the status block");

// ---------------------------------------------------------------------------
// Pass-through sub-operations: byte 2 of the command block (0xD0, 0xD3).
constexpr UCHAR SUBOP_TAKE_LOCK = 0;     // 0xD0 only
constexpr UCHAR SUBOP_RELEASE_LOCK = 1;  // 0xD0 only
constexpr UCHAR SUBOP_CARD_INFORMATION = 2;
constexpr UCHAR SUBOP_SD_STATUS = 3;  // data phase
constexpr UCHAR SUBOP_HOLD_UNIT = 4;
constexpr UCHAR SUBOP_NO_OPERATION = 5;
constexpr UCHAR SUBOP_READ_BLOCKS = 18;               // data phase
constexpr UCHAR SUBOP_WRITE_BLOCKS = 25;              // data phase
constexpr UCHAR SUBOP_PROTECTED_READ_MULTIPLE = 82;   // ACMD18, data phase
constexpr UCHAR SUBOP_PROTECTED_WRITE_MULTIPLE = 89;  // ACMD25, data phase
constexpr UCHAR SUBOP_PROTECTED_43 = 107;             // multi-block read, data phase
constexpr UCHAR SUBOP_PROTECTED_44 = 108;             // 8-byte read, data phase
constexpr UCHAR SUBOP_PROTECTED_45 = 109;             // 8-byte write, data phase
constexpr UCHAR SUBOP_PROTECTED_46 = 110;             // 8-byte read, data phase
constexpr UCHAR SUBOP_PROTECTED_47 = 111;             // 8-byte write, data phase
constexpr UCHAR SUBOP_PROTECTED_48 = 112;             // 8-byte read, data phase
constexpr UCHAR SUBOP_PROTECTED_49 = 113;             // ACMD49, no data

// Bytes the 8-byte protected-area commands move.
constexpr ULONG PROTECTED_SHORT_TRANSFER_LENGTH = 8;

// Where the SD-status sub-operation leaves the protected-area size: a
// little-endian ULONG at this offset of the caller's buffer, on both paths.
constexpr ULONG PROTECTED_AREA_SIZE_OFFSET = 60;
constexpr ULONG PROTECTED_AREA_SIZE_LENGTH = sizeof(ULONG);
constexpr ULONG SD_STATUS_REQUEST_MINIMUM = PROTECTED_AREA_SIZE_OFFSET + PROTECTED_AREA_SIZE_LENGTH;

// The card-information record, written at the data area by sub-operation 2.
#pragma pack(push, 1)
typedef struct _CARD_INFORMATION {
  ULONG BlockCount;        // 0: blocks of BlockLength bytes
  ULONG EraseSectorSize;   // 4: SECTOR_SIZE + 1
  USHORT Cylinders;        // 8: low 16 bits of the geometry's cylinders
  USHORT Heads;            // 10: low 16 bits of the geometry's heads
  USHORT BlockLength;      // 12: bytes per block
  USHORT SectorsPerTrack;  // 14: low 16 bits of the geometry's sectors per track
  UCHAR ReadBlLen;         // 16: READ_BL_LEN
  USHORT CSize;            // 17: C_SIZE
  UCHAR CSizeMult;         // 19: C_SIZE_MULT
  UCHAR Reserved[48];      // 20..67: zero
} CARD_INFORMATION, *PCARD_INFORMATION;
#pragma pack(pop)

constexpr ULONG CARD_INFORMATION_LENGTH = sizeof(CARD_INFORMATION);
static_assert(CARD_INFORMATION_LENGTH == 68, "the card-information record is 68 bytes");
static_assert(__builtin_offsetof(CARD_INFORMATION, CSize) == 17 &&
                  __builtin_offsetof(CARD_INFORMATION, CSizeMult) == 19,
              "card-information field offsets");

// ---------------------------------------------------------------------------
// Device information (opcode 0xD1): 12 bytes at the output position.
typedef struct _DEVICE_INFORMATION {
  ULONG DeviceFlags;  // 0: DEVICE_FLAG_* and the card type
  ULONG Capacity;     // 4: bytes of an SD memory card; 0 otherwise
  ULONG Reserved;     // 8: zero
} DEVICE_INFORMATION, *PDEVICE_INFORMATION;

constexpr ULONG DEVICE_INFORMATION_LENGTH = sizeof(DEVICE_INFORMATION);
// Capacity is a 32-bit field; larger capacities read as its largest value.
constexpr ULONG CAPACITY_FIELD_BITS = 32;
constexpr ULONG CAPACITY_FIELD_MAXIMUM = 0xFFFFFFFF;
static_assert(DEVICE_INFORMATION_LENGTH == 12, "the device-information block is 12 bytes");

constexpr ULONG DEVICE_FLAG_ACTIVE = 0x00000001;           // AccessActive is set
constexpr ULONG DEVICE_FLAG_PRESENT = 0x00000002;          // a card is present
constexpr ULONG DEVICE_TYPE_SD = 0x00000008;               // card type field: SD memory card
constexpr ULONG DEVICE_TYPE_MMC = 0x0000000C;              // card type field: MultiMediaCard
constexpr ULONG DEVICE_FLAG_WRITE_PROTECTED = 0x00000020;  // the card is write protected

// Diagnostic dumps (opcode 0xD2): byte 2 of the command block.
constexpr UCHAR DIAGNOSTIC_PCI_CONFIGURATION = 1;
constexpr UCHAR DIAGNOSTIC_REGISTER_WINDOW = 2;
constexpr UCHAR DIAGNOSTIC_ADAPTER_CONTEXT = 3;

#endif  // DRIVER_CONTROL_VENDOR_WIRE_H
