// SCSI command dispatch and the commands that move no card data.
#include "driver/disk/blocks.h"
#include "driver/disk/scsi.h"
#include "driver/disk/sense.h"
#include "driver/sdhost/bytes.h"
#include "driver/sdhost/host.h"

namespace {

BOOLEAN IsDiskAddress(PADAPTER_EXTENSION, PSCSI_REQUEST_BLOCK Srb) {
  return Srb->TargetId == DISK_TARGET_ID && Srb->Lun == DISK_LUN;
}

ULONG SmallerLength(PADAPTER_EXTENSION, ULONG A, ULONG B) {
  return A < B ? A : B;
}

VOID TestUnitReady(PADAPTER_EXTENSION Adapter, PSCSI_REQUEST_BLOCK Srb) {
  if (!IsDiskAddress(Adapter, Srb)) {
    Adapter->Card.Result = RESULT_NOT_READY;
    return;
  }
  if (!IsCardPresent(Adapter)) {
    Adapter->Card.Result = RESULT_NOT_READY;
    return;
  }
  // The card was exchanged: the system drops what it cached of the old one
  // once told. The new card is not touched until then.
  if (Adapter->MediumChanged) {
    Adapter->Card.Result = RESULT_MEDIUM_CHANGED;
    return;
  }
  // A card the system has not yet been told about: the following REQUEST
  // SENSE reports UNIT ATTENTION and clears the condition.
  if (Adapter->UnitAttention) {
    Adapter->Card.Result = RESULT_CARD_BUSY;
    return;
  }
  Adapter->Card.Result = RESULT_OK;
}

// Reports the last result as sense data and consumes it; with nothing else
// to report, a changed medium not yet reported is. Reporting the change
// acknowledges it. A buffer shorter than the sense bytes gets the ones that
// fit; the others keep their contents.
VOID RequestSense(PADAPTER_EXTENSION Adapter, PSCSI_REQUEST_BLOCK Srb) {
  SHORT reported = Adapter->Card.Result;
  if (Adapter->MediumChanged && (reported == RESULT_OK || reported == RESULT_MEDIUM_CHANGED)) {
    reported = RESULT_MEDIUM_CHANGED;
    Adapter->MediumChanged = FALSE;
  }
  Adapter->Card.Result = RESULT_OK;
  Adapter->UnitAttention = FALSE;

  const ULONG length = SmallerLength(Adapter, UsableDataLength(Adapter, Srb), SENSE_WRITTEN_LENGTH);
  if (length == 0) {
    return;
  }
  UCHAR sense[SENSE_WRITTEN_LENGTH];
  CopyBytes(sense, Srb->DataBuffer, static_cast<USHORT>(length));
  BuildSenseData(sense, reported);
  CopyBytes(Srb->DataBuffer, sense, static_cast<USHORT>(length));
}

// Copies one identification text when all of it fits in the buffer.
VOID PutInquiryText(PADAPTER_EXTENSION, PUCHAR Buffer, ULONG Length, ULONG Offset,
                    const CHAR* Text, ULONG TextLength) {
  if (Length < Offset + TextLength) {
    return;
  }
  CopyBytes(Buffer + Offset, Text, static_cast<USHORT>(TextLength));
}

VOID Inquiry(PADAPTER_EXTENSION Adapter, PSCSI_REQUEST_BLOCK Srb) {
  if (!IsDiskAddress(Adapter, Srb)) {
    Adapter->Card.Result = RESULT_TIMEOUT;
    return;
  }
  const ULONG length = UsableDataLength(Adapter, Srb);
  PUCHAR data = static_cast<PUCHAR>(Srb->DataBuffer);
  ZeroBytes(data, length);
  if (length > INQUIRY_DEVICE_TYPE_OFFSET) {
    data[INQUIRY_DEVICE_TYPE_OFFSET] = INQUIRY_DIRECT_ACCESS_DEVICE;
  }
  if (length > INQUIRY_REMOVABLE_OFFSET) {
    data[INQUIRY_REMOVABLE_OFFSET] = INQUIRY_REMOVABLE_MEDIUM;
  }
  PutInquiryText(Adapter, data, length, INQUIRY_VENDOR_OFFSET, INQUIRY_VENDOR_TEXT,
                 INQUIRY_VENDOR_LENGTH);
  PutInquiryText(Adapter, data, length, INQUIRY_PRODUCT_OFFSET, INQUIRY_PRODUCT_TEXT,
                 INQUIRY_PRODUCT_LENGTH);
  PutInquiryText(Adapter, data, length, INQUIRY_REVISION_OFFSET, INQUIRY_REVISION_TEXT,
                 INQUIRY_REVISION_LENGTH);
  Adapter->Card.Result = RESULT_OK;
}

// A mode parameter header and nothing else: no block descriptor, no pages.
VOID ModeSense(PADAPTER_EXTENSION Adapter, PSCSI_REQUEST_BLOCK Srb) {
  UCHAR header[MODE_SENSE_HEADER_LENGTH];
  ZeroBytes(header, sizeof(header));
  header[MODE_DATA_LENGTH_OFFSET] = MODE_DATA_LENGTH;
  if (IsWriteProtected(Adapter)) {
    header[MODE_DEVICE_SPECIFIC_OFFSET] |= MODE_WRITE_PROTECTED;
  }
  const ULONG length =
      SmallerLength(Adapter, UsableDataLength(Adapter, Srb), MODE_SENSE_HEADER_LENGTH);
  if (length != 0) {
    ScsiPortMoveMemory(Srb->DataBuffer, header, length);
  }
  Adapter->Card.Result = RESULT_OK;
}

// Every START STOP UNIT releases the exclusive lock, darkens the indicator
// and disables the card, whatever its START and LOEJ bits say.
VOID StartStopUnit(PADAPTER_EXTENSION Adapter, PSCSI_REQUEST_BLOCK) {
  Adapter->AccessFlags = 0;
  ActivityForceOff(Adapter);
  SetCardEnable(Adapter, FALSE);
  Adapter->Card.Result = RESULT_OK;
}

// Sets the request's status from Result and completes it, unless a block
// command has left its data phase running.
VOID FinishScsiCommand(PADAPTER_EXTENSION Adapter, PSCSI_REQUEST_BLOCK Srb, UCHAR OpCode) {
  const BOOLEAN dataCommand = OpCode == OPCODE_READ || OpCode == OPCODE_WRITE;
  if (dataCommand && Adapter->Card.Result == RESULT_OK) {
    return;
  }
  SetRequestStatus(Adapter, Srb);
  CompleteRequest(Adapter, Srb);
}

}  // namespace

ULONG UsableDataLength(PADAPTER_EXTENSION, PSCSI_REQUEST_BLOCK Srb) {
  return Srb->DataBuffer == NULL ? 0 : Srb->DataTransferLength;
}

VOID ExecuteScsiCommand(PADAPTER_EXTENSION Adapter, PSCSI_REQUEST_BLOCK Srb) {
  const UCHAR opCode = Srb->Cdb[0];
  switch (opCode) {
    case OPCODE_TEST_UNIT_READY:
      TestUnitReady(Adapter, Srb);
      break;
    case OPCODE_REQUEST_SENSE:
      RequestSense(Adapter, Srb);
      break;
    case OPCODE_INQUIRY:
      Inquiry(Adapter, Srb);
      break;
    case OPCODE_MODE_SENSE:
      ModeSense(Adapter, Srb);
      break;
    case OPCODE_START_STOP_UNIT:
      StartStopUnit(Adapter, Srb);
      break;
    case OPCODE_MEDIUM_REMOVAL:
    case OPCODE_VERIFY:  // the card is not touched
      Adapter->Card.Result = RESULT_OK;
      break;
    case OPCODE_READ_CAPACITY:
      ReadCapacity(Adapter, Srb);
      break;
    case OPCODE_READ:
      ReadBlocks(Adapter, Srb);
      break;
    case OPCODE_WRITE:
      WriteBlocks(Adapter, Srb);
      break;
    default:
      Adapter->Card.Result = RESULT_INVALID_OPCODE;
      break;
  }
  FinishScsiCommand(Adapter, Srb, opCode);
}
