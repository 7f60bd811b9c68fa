// SCSI command dispatch and the commands that move no card data.
#include "driver/disk/blocks.h"
#include "driver/disk/scsi.h"
#include "driver/disk/sense.h"
#include "driver/sdhost/bytes.h"
#include "driver/sdhost/host.h"

static BOOLEAN IsDiskAddress(PSCSI_REQUEST_BLOCK Srb) {
  return Srb->TargetId == DISK_TARGET_ID && Srb->Lun == DISK_LUN;
}

static ULONG SmallerLength(ULONG A, ULONG B) {
  return A < B ? A : B;
}

static VOID TestUnitReady(PSD_HOST Host, PSCSI_REQUEST_BLOCK Srb) {
  if (!IsDiskAddress(Srb)) {
    Host->Card.Result = RESULT_NOT_READY;
    return;
  }
  if (!IsCardPresent(Host)) {
    Host->Card.Result = RESULT_NOT_READY;
    return;
  }
  // The card was exchanged: the system drops what it cached of the old one
  // once told. The new card is not touched until then.
  if (Host->MediumChanged) {
    Host->Card.Result = RESULT_MEDIUM_CHANGED;
    return;
  }
  // A card the system has not yet been told about: the following REQUEST
  // SENSE reports UNIT ATTENTION and clears the condition.
  if (Host->UnitAttention) {
    Host->Card.Result = RESULT_CARD_BUSY;
    return;
  }
  Host->Card.Result = RESULT_OK;
}

// Reports the last result as sense data and consumes it; with nothing else
// to report, a changed medium not yet reported is. Reporting the change
// acknowledges it. A buffer shorter than the sense bytes gets the ones that
// fit; the others keep their contents.
static VOID RequestSense(PSD_HOST Host, PSCSI_REQUEST_BLOCK Srb) {
  SHORT Reported = Host->Card.Result;
  if (Host->MediumChanged && (Reported == RESULT_OK || Reported == RESULT_MEDIUM_CHANGED)) {
    Reported = RESULT_MEDIUM_CHANGED;
    Host->MediumChanged = FALSE;
  }
  Host->Card.Result = RESULT_OK;
  Host->UnitAttention = FALSE;

  const ULONG Length = SmallerLength(UsableDataLength(Srb), SENSE_WRITTEN_LENGTH);
  if (Length == 0) {
    return;
  }
  UCHAR Sense[SENSE_WRITTEN_LENGTH];
  CopyBytes(Sense, Srb->DataBuffer, static_cast<USHORT>(Length));
  BuildSenseData(Sense, Reported);
  CopyBytes(Srb->DataBuffer, Sense, static_cast<USHORT>(Length));
}

// Copies one identification text when all of it fits in the buffer.
static VOID PutInquiryText(PUCHAR Buffer, ULONG Length, ULONG Offset, const CHAR* Text,
                           ULONG TextLength) {
  if (Length < Offset + TextLength) {
    return;
  }
  CopyBytes(Buffer + Offset, Text, static_cast<USHORT>(TextLength));
}

static VOID Inquiry(PSD_HOST Host, PSCSI_REQUEST_BLOCK Srb) {
  if (!IsDiskAddress(Srb)) {
    Host->Card.Result = RESULT_TIMEOUT;
    return;
  }
  const ULONG Length = UsableDataLength(Srb);
  PUCHAR Data = static_cast<PUCHAR>(Srb->DataBuffer);
  ZeroBytes(Data, Length);
  if (Length > INQUIRY_DEVICE_TYPE_OFFSET) {
    Data[INQUIRY_DEVICE_TYPE_OFFSET] = INQUIRY_DIRECT_ACCESS_DEVICE;
  }
  if (Length > INQUIRY_REMOVABLE_OFFSET) {
    Data[INQUIRY_REMOVABLE_OFFSET] = INQUIRY_REMOVABLE_MEDIUM;
  }
  PutInquiryText(Data, Length, INQUIRY_VENDOR_OFFSET, INQUIRY_VENDOR_TEXT, INQUIRY_VENDOR_LENGTH);
  PutInquiryText(Data, Length, INQUIRY_PRODUCT_OFFSET, INQUIRY_PRODUCT_TEXT,
                 INQUIRY_PRODUCT_LENGTH);
  PutInquiryText(Data, Length, INQUIRY_REVISION_OFFSET, INQUIRY_REVISION_TEXT,
                 INQUIRY_REVISION_LENGTH);
  Host->Card.Result = RESULT_OK;
}

// A mode parameter header and nothing else: no block descriptor, no pages.
static VOID ModeSense(PSD_HOST Host, PSCSI_REQUEST_BLOCK Srb) {
  UCHAR Header[MODE_SENSE_HEADER_LENGTH];
  ZeroBytes(Header, sizeof(Header));
  Header[MODE_DATA_LENGTH_OFFSET] = MODE_DATA_LENGTH;
  if (IsWriteProtected(Host)) {
    Header[MODE_DEVICE_SPECIFIC_OFFSET] |= MODE_WRITE_PROTECTED;
  }
  const ULONG Length = SmallerLength(UsableDataLength(Srb), MODE_SENSE_HEADER_LENGTH);
  if (Length != 0) {
    ScsiPortMoveMemory(Srb->DataBuffer, Header, Length);
  }
  Host->Card.Result = RESULT_OK;
}

// Every START STOP UNIT releases the exclusive lock, darkens the indicator
// and disables the card, whatever its START and LOEJ bits say.
static VOID StartStopUnit(PSD_HOST Host, PSCSI_REQUEST_BLOCK) {
  Host->AccessFlags = 0;
  ActivityForceOff(Host);
  SetCardEnable(Host, FALSE);
  Host->Card.Result = RESULT_OK;
}

// Sets the request's status from Result, unless a block command has left
// its data phase running. TRUE when the request is finished.
static BOOLEAN FinishScsiCommand(PSD_HOST Host, PSCSI_REQUEST_BLOCK Srb, UCHAR OpCode) {
  const BOOLEAN DataCommand = OpCode == OPCODE_READ || OpCode == OPCODE_WRITE;
  if (DataCommand && Host->Card.Result == RESULT_OK) {
    return FALSE;
  }
  SetRequestStatus(Host, Srb);
  return TRUE;
}

ULONG UsableDataLength(PSCSI_REQUEST_BLOCK Srb) {
  return Srb->DataBuffer == NULL ? 0 : Srb->DataTransferLength;
}

BOOLEAN ExecuteScsiCommand(PSD_HOST Host, PSCSI_REQUEST_BLOCK Srb) {
  const UCHAR OpCode = Srb->Cdb[0];
  switch (OpCode) {
    case OPCODE_TEST_UNIT_READY:
      TestUnitReady(Host, Srb);
      break;
    case OPCODE_REQUEST_SENSE:
      RequestSense(Host, Srb);
      break;
    case OPCODE_INQUIRY:
      Inquiry(Host, Srb);
      break;
    case OPCODE_MODE_SENSE:
      ModeSense(Host, Srb);
      break;
    case OPCODE_START_STOP_UNIT:
      StartStopUnit(Host, Srb);
      break;
    case OPCODE_MEDIUM_REMOVAL:
    case OPCODE_VERIFY:  // the card is not touched
      Host->Card.Result = RESULT_OK;
      break;
    case OPCODE_READ_CAPACITY:
      ReadCapacity(Host, Srb);
      break;
    case OPCODE_READ:
      ReadBlocks(Host, Srb);
      break;
    case OPCODE_WRITE:
      WriteBlocks(Host, Srb);
      break;
    default:
      Host->Card.Result = RESULT_INVALID_OPCODE;
      break;
  }
  return FinishScsiCommand(Host, Srb, OpCode);
}
