// Sense data and request status, both pure mappings of a result code.
#include "driver/disk/sense.h"

typedef struct _SENSE_CODES {
  UCHAR SenseKey;
  UCHAR AdditionalSenseCode;
} SENSE_CODES;

// The sense key and additional sense code that report a result code. Every
// code without a row of its own (the controller's error bits, a geometry
// failure) is a medium error.
static SENSE_CODES SenseCodesFor(SHORT Code) {
  switch (Code) {
    case RESULT_OK:
      return {SENSE_NO_SENSE, ASC_NONE};
    case RESULT_NOT_READY:
      return {SENSE_NOT_READY, ASC_MEDIUM_NOT_PRESENT};
    case RESULT_INVALID:
      return {SENSE_ILLEGAL_REQUEST, ASC_NONE};
    case RESULT_INVALID_OPCODE:
      return {SENSE_ILLEGAL_REQUEST, ASC_INVALID_OPCODE};
    case RESULT_BAD_LENGTH:
      return {SENSE_HARDWARE_ERROR, ASC_NONE};
    case RESULT_PROTECTED:
      return {SENSE_DATA_PROTECT, ASC_WRITE_PROTECTED};
    case RESULT_TIMEOUT:
      return {SENSE_HARDWARE_ERROR, ASC_LUN_NOT_SUPPORTED};
    case RESULT_NO_RESPONSE:
      return {SENSE_HARDWARE_ERROR, ASC_NONE};
    case RESULT_CARD_BUSY:
      return {SENSE_UNIT_ATTENTION, ASC_NONE};
    case RESULT_MEDIUM_CHANGED:
      return {SENSE_UNIT_ATTENTION, ASC_MEDIUM_MAY_HAVE_CHANGED};
    case RESULT_OUT_OF_RANGE:
      return {SENSE_ILLEGAL_REQUEST, ASC_LBA_OUT_OF_RANGE};
    default:
      return {SENSE_MEDIUM_ERROR, ASC_NONE};
  }
}

VOID BuildSenseData(PUCHAR Buffer, SHORT Code) {
  if (Buffer == NULL) {
    return;
  }
  const SENSE_CODES Codes = SenseCodesFor(Code);
  Buffer[SENSE_RESPONSE_CODE_OFFSET] = SENSE_RESPONSE_CODE;
  // The upper half of the sense-key byte keeps what the buffer held.
  Buffer[SENSE_KEY_OFFSET] =
      static_cast<UCHAR>((Buffer[SENSE_KEY_OFFSET] & ~SENSE_KEY_MASK) | Codes.SenseKey);
  Buffer[SENSE_ADDITIONAL_LENGTH_OFFSET] = SENSE_ADDITIONAL_LENGTH;
  Buffer[SENSE_ASC_OFFSET] = Codes.AdditionalSenseCode;
  Buffer[SENSE_ASCQ_OFFSET] = ASCQ_NONE;
}

VOID SetRequestStatus(PSD_HOST Host, PSCSI_REQUEST_BLOCK Srb) {
  const SHORT Result = Host->Card.Result;
  if (Result == RESULT_OK) {
    Srb->SrbStatus = SRB_STATUS_SUCCESS;
    Srb->ScsiStatus = SCSISTAT_GOOD;
    return;
  }
  Srb->SrbStatus = (Result == RESULT_TIMEOUT) ? SRB_STATUS_TIMEOUT : SRB_STATUS_ERROR;
  Srb->ScsiStatus = SCSISTAT_CHECK_CONDITION;
}
