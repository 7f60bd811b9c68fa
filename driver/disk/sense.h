// Fixed-format sense data and the request status, both mapped from Result.
#ifndef DRIVER_DISK_SENSE_H
#define DRIVER_DISK_SENSE_H

#include "driver/sdhost/card.h"

// Sense keys.
constexpr UCHAR SENSE_NO_SENSE = 0x0;
constexpr UCHAR SENSE_NOT_READY = 0x2;
constexpr UCHAR SENSE_MEDIUM_ERROR = 0x3;
constexpr UCHAR SENSE_HARDWARE_ERROR = 0x4;
constexpr UCHAR SENSE_ILLEGAL_REQUEST = 0x5;
constexpr UCHAR SENSE_UNIT_ATTENTION = 0x6;
constexpr UCHAR SENSE_DATA_PROTECT = 0x7;

// Additional sense codes.
constexpr UCHAR ASC_NONE = 0x00;
constexpr UCHAR ASC_INVALID_OPCODE = 0x20;
constexpr UCHAR ASC_LBA_OUT_OF_RANGE = 0x21;
constexpr UCHAR ASC_LUN_NOT_SUPPORTED = 0x25;
constexpr UCHAR ASC_WRITE_PROTECTED = 0x27;
constexpr UCHAR ASC_MEDIUM_MAY_HAVE_CHANGED = 0x28;  // not ready to ready change
constexpr UCHAR ASC_MEDIUM_NOT_PRESENT = 0x3A;
constexpr UCHAR ASCQ_NONE = 0x00;

// Fixed-format sense record.
constexpr ULONG SENSE_RESPONSE_CODE_OFFSET = 0;
constexpr UCHAR SENSE_RESPONSE_CODE = 0xF0;  // valid, current error (0x70)
constexpr ULONG SENSE_KEY_OFFSET = 2;
constexpr UCHAR SENSE_KEY_MASK = 0x0F;
constexpr ULONG SENSE_ADDITIONAL_LENGTH_OFFSET = 7;
constexpr UCHAR SENSE_ADDITIONAL_LENGTH = 0x0B;  // an 18-byte record
constexpr ULONG SENSE_ASC_OFFSET = 12;
constexpr ULONG SENSE_ASCQ_OFFSET = 13;
constexpr ULONG SENSE_WRITTEN_LENGTH = 14;  // bytes 0..13 hold everything written
constexpr ULONG SENSE_RECORD_LENGTH = 18;

VOID BuildSenseData(PUCHAR Buffer, SHORT Code);
VOID SetRequestStatus(PSD_HOST Host, PSCSI_REQUEST_BLOCK Srb);

#endif  // DRIVER_DISK_SENSE_H
