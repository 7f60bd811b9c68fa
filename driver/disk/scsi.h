// SCSI command dispatch: the operation codes the disk answers and the
// identification it reports.
#ifndef DRIVER_DISK_SCSI_H
#define DRIVER_DISK_SCSI_H

#include "driver/sdhost/card.h"

// The one target and logical unit the disk answers at.
constexpr UCHAR DISK_TARGET_ID = 0;
constexpr UCHAR DISK_LUN = 0;

// Operation codes (Cdb[0]).
constexpr UCHAR OPCODE_TEST_UNIT_READY = 0x00;
constexpr UCHAR OPCODE_REQUEST_SENSE = 0x03;
constexpr UCHAR OPCODE_INQUIRY = 0x12;
constexpr UCHAR OPCODE_MODE_SENSE = 0x1A;
constexpr UCHAR OPCODE_START_STOP_UNIT = 0x1B;
constexpr UCHAR OPCODE_MEDIUM_REMOVAL = 0x1E;
constexpr UCHAR OPCODE_READ_CAPACITY = 0x25;
constexpr UCHAR OPCODE_READ = 0x28;
constexpr UCHAR OPCODE_WRITE = 0x2A;
constexpr UCHAR OPCODE_VERIFY = 0x2F;
// INQUIRY data.
constexpr ULONG INQUIRY_DEVICE_TYPE_OFFSET = 0;
constexpr UCHAR INQUIRY_DIRECT_ACCESS_DEVICE = 0x00;
constexpr ULONG INQUIRY_REMOVABLE_OFFSET = 1;
constexpr UCHAR INQUIRY_REMOVABLE_MEDIUM = 0x80;
constexpr ULONG INQUIRY_VENDOR_OFFSET = 8;
constexpr ULONG INQUIRY_VENDOR_LENGTH = 8;
constexpr ULONG INQUIRY_PRODUCT_OFFSET = 16;
constexpr ULONG INQUIRY_PRODUCT_LENGTH = 16;
constexpr ULONG INQUIRY_REVISION_OFFSET = 32;
constexpr ULONG INQUIRY_REVISION_LENGTH = 4;
// The identification texts, without terminators in the data.
constexpr CHAR INQUIRY_VENDOR_TEXT[INQUIRY_VENDOR_LENGTH + 1] = "Kestrel ";
constexpr CHAR INQUIRY_PRODUCT_TEXT[INQUIRY_PRODUCT_LENGTH + 1] = "Wrenwood Disk   ";
constexpr CHAR INQUIRY_REVISION_TEXT[INQUIRY_REVISION_LENGTH + 1] = "0000";

// MODE SENSE(6): a 4-byte header, nothing else.
constexpr ULONG MODE_SENSE_HEADER_LENGTH = 4;
constexpr ULONG MODE_DATA_LENGTH_OFFSET = 0;
constexpr UCHAR MODE_DATA_LENGTH = 3;
constexpr ULONG MODE_DEVICE_SPECIFIC_OFFSET = 2;
constexpr UCHAR MODE_WRITE_PROTECTED = 0x80;

// READ(10) / WRITE(10): logical block address in CDB bytes 2..5, big-endian.
constexpr ULONG CDB10_LBA_OFFSET = 2;

// Fewest bytes a data command moves.
constexpr ULONG MINIMUM_DATA_LENGTH = 4;

// Runs a disk request. TRUE when it is finished (its status set) and is to be
// completed now; FALSE when a block command has left its data phase running.
BOOLEAN ExecuteScsiCommand(PSD_HOST Host, PSCSI_REQUEST_BLOCK Srb);

// Bytes of the request's data buffer the driver may touch: DataTransferLength,
// or 0 when there is no buffer.
ULONG UsableDataLength(PSCSI_REQUEST_BLOCK Srb);

#endif  // DRIVER_DISK_SCSI_H
