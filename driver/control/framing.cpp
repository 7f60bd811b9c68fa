// Framing of vendor requests: the control request on the IOCTL path, the open
// handshake on both paths, the caller's buffer layout and the status block.
#include "driver/control/vendor.h"
#include "driver/disk/sense.h"
#include "driver/sdhost/bytes.h"

ULONG BytesFromOffset(ULONG Length, ULONG Offset) {
  if (Length <= Offset) {
    return 0;
  }
  return Length - Offset;
}

BOOLEAN HasVendorSignature(const VENDOR_COMMAND_BLOCK* Block) {
  return BytesEqual(Block->VendorSignature, VENDOR_SIGNATURE, VENDOR_SIGNATURE_LENGTH);
}

BOOLEAN IsVendorOperation(UCHAR OpCode) {
  switch (OpCode) {
    case VENDOR_OP_EXCLUSIVE:
    case VENDOR_OP_INFORMATION:
    case VENDOR_OP_DIAGNOSTIC:
    case VENDOR_OP_SHARED:
    case VENDOR_OP_HANDSHAKE:
      return TRUE;
    default:
      return FALSE;
  }
}

VOID HandleVendorCdb(PADAPTER_EXTENSION Adapter, PSCSI_REQUEST_BLOCK Srb) {
  const VENDOR_COMMAND_BLOCK* Block = reinterpret_cast<const VENDOR_COMMAND_BLOCK*>(Srb->Cdb);
  Adapter->Card.Result = RESULT_OK;
  switch (Block->OpCode) {
    case VENDOR_OP_EXCLUSIVE:  // completes the request itself or leaves it running
      DispatchExclusive(Adapter, Srb, Block);
      return;
    case VENDOR_OP_SHARED:  // likewise
      DispatchShared(Adapter, Srb, Block);
      return;
    case VENDOR_OP_INFORMATION:
      ReportDeviceInformation(Adapter, Srb, Block);
      break;
    case VENDOR_OP_DIAGNOSTIC:
      DumpDiagnostics(Adapter, Srb, Block);
      break;
    default:  // VENDOR_OP_HANDSHAKE, the last the intake routes here
      AnswerHandshake(Adapter, Srb, Block);
      break;
  }
  SetRequestStatus(Adapter, Srb);
  CompleteRequest(Adapter, Srb);
}

// The control header at the start of the caller's buffer. Only called once
// the buffer is known to hold the field that is read or written.
static PUCHAR ControlHeader(PSCSI_REQUEST_BLOCK Srb) {
  return static_cast<PUCHAR>(Srb->DataBuffer);
}

static BOOLEAN HeaderSignatureMatches(PSCSI_REQUEST_BLOCK Srb) {
  return BytesEqual(ControlHeader(Srb) + IOCTL_SIGNATURE_OFFSET, IOCTL_SIGNATURE,
                    IOCTL_SIGNATURE_LENGTH);
}

static ULONG HeaderControlCode(PSCSI_REQUEST_BLOCK Srb) {
  return ReadLe32(ControlHeader(Srb) + IOCTL_CONTROL_CODE_OFFSET);
}

// Writes ReturnCode when the caller's buffer reaches that far; a shorter
// buffer is left untouched.
static VOID SetReturnCode(PADAPTER_EXTENSION Adapter, PSCSI_REQUEST_BLOCK Srb, ULONG Code) {
  if (UsableDataLength(Adapter, Srb) < IOCTL_RETURN_CODE_OFFSET + IOCTL_RETURN_CODE_LENGTH) {
    return;
  }
  WriteLe32(ControlHeader(Srb) + IOCTL_RETURN_CODE_OFFSET, Code);
}

// A header whose signature is wrong: refused, yet the request itself succeeds.
static VOID RefuseForeignSignature(PADAPTER_EXTENSION Adapter, PSCSI_REQUEST_BLOCK Srb) {
  SetReturnCode(Adapter, Srb, RETURN_CODE_REFUSED);
  Adapter->Card.Result = RESULT_INVALID;
  Srb->SrbStatus = SRB_STATUS_SUCCESS;
  Srb->ScsiStatus = SCSISTAT_GOOD;
  CompleteRequest(Adapter, Srb);
}

// Runs the handler that the control code and the block's opcode select. The
// pass-through dispatchers complete the request themselves (TRUE); the other
// handlers leave completion to the caller (FALSE).
static BOOLEAN RouteControlRequest(PADAPTER_EXTENSION Adapter, PSCSI_REQUEST_BLOCK Srb,
                                   const VENDOR_COMMAND_BLOCK* Block) {
  const ULONG ControlCode = HeaderControlCode(Srb);
  if (ControlCode == CONTROL_CODE_HANDSHAKE) {
    if (Block->OpCode == VENDOR_OP_HANDSHAKE) {
      AnswerHandshake(Adapter, Srb, NULL);
    } else {
      Adapter->Card.Result = RESULT_INVALID;
    }
    return FALSE;
  }
  if (ControlCode != CONTROL_CODE_COMMAND) {
    Adapter->Card.Result = RESULT_INVALID;
    return FALSE;
  }
  switch (Block->OpCode) {
    case VENDOR_OP_EXCLUSIVE:
      DispatchExclusive(Adapter, Srb, Block);
      return TRUE;
    case VENDOR_OP_SHARED:
      DispatchShared(Adapter, Srb, Block);
      return TRUE;
    case VENDOR_OP_INFORMATION:
      ReportDeviceInformation(Adapter, Srb, Block);
      return FALSE;
    case VENDOR_OP_DIAGNOSTIC:
      DumpDiagnostics(Adapter, Srb, Block);
      return FALSE;
    case VENDOR_OP_HANDSHAKE:
      AnswerHandshake(Adapter, Srb, NULL);
      return FALSE;
    default:
      Adapter->Card.Result = RESULT_INVALID;
      return FALSE;
  }
}

// The end of every control request that the dispatchers do not complete:
// a refusal shows in ReturnCode, the result in the request's status.
static VOID FinishControlRequest(PADAPTER_EXTENSION Adapter, PSCSI_REQUEST_BLOCK Srb) {
  if (Adapter->Card.Result != RESULT_OK) {
    SetReturnCode(Adapter, Srb, RETURN_CODE_REFUSED);
    Adapter->Card.Result = RESULT_INVALID;
  }
  SetRequestStatus(Adapter, Srb);
  CompleteRequest(Adapter, Srb);
  Adapter->FromIoControl = FALSE;
}

VOID HandleControlRequest(PADAPTER_EXTENSION Adapter, PSCSI_REQUEST_BLOCK Srb) {
  Adapter->Card.Result = RESULT_OK;
  const ULONG Length = UsableDataLength(Adapter, Srb);
  if (Length < IOCTL_HEADER_LENGTH) {
    // Too short for a header: nothing of it is read.
    Adapter->Card.Result = RESULT_INVALID;
    FinishControlRequest(Adapter, Srb);
    return;
  }
  SetReturnCode(Adapter, Srb, RETURN_CODE_ACCEPTED);
  if (!HeaderSignatureMatches(Srb)) {
    RefuseForeignSignature(Adapter, Srb);
    return;
  }
  if (Length < IOCTL_REQUEST_MINIMUM) {
    // No whole command block behind the header.
    Adapter->Card.Result = RESULT_INVALID;
    FinishControlRequest(Adapter, Srb);
    return;
  }
  const VENDOR_COMMAND_BLOCK* Block = reinterpret_cast<const VENDOR_COMMAND_BLOCK*>(
      ControlHeader(Srb) + IOCTL_COMMAND_BLOCK_OFFSET);
  if (RouteControlRequest(Adapter, Srb, Block)) {
    return;
  }
  FinishControlRequest(Adapter, Srb);
}

// The CDB-path handshake names the driver in CDB bytes 1..7.
static BOOLEAN HandshakeNameMatches(const VENDOR_COMMAND_BLOCK* Block) {
  return BytesEqual(reinterpret_cast<const UCHAR*>(Block) + HANDSHAKE_NAME_OFFSET, HANDSHAKE_NAME,
                    HANDSHAKE_NAME_LENGTH);
}

static VOID RefuseHandshake(PADAPTER_EXTENSION Adapter, PSCSI_REQUEST_BLOCK Srb) {
  Adapter->Card.Result = RESULT_INVALID;
  SetReturnCode(Adapter, Srb, RETURN_CODE_REFUSED);
}

VOID AnswerHandshake(PADAPTER_EXTENSION Adapter, PSCSI_REQUEST_BLOCK Srb,
                     const VENDOR_COMMAND_BLOCK* Block) {
  Adapter->Card.Result = RESULT_OK;
  if (UsableDataLength(Adapter, Srb) < IOCTL_HEADER_LENGTH) {
    // No whole header to answer in: refused, nothing written.
    Adapter->Card.Result = RESULT_INVALID;
    return;
  }
  if (Block != NULL) {
    if (!HandshakeNameMatches(Block) || HeaderControlCode(Srb) != CONTROL_CODE_HANDSHAKE) {
      RefuseHandshake(Adapter, Srb);
      return;
    }
  }
  if (!HeaderSignatureMatches(Srb)) {
    RefuseHandshake(Adapter, Srb);
    return;
  }
  SetReturnCode(Adapter, Srb, RETURN_CODE_ACCEPTED);
}

// Offset of the data area in the caller's buffer on the request's path.
static ULONG DataAreaOffset(PADAPTER_EXTENSION Adapter) {
  return Adapter->FromIoControl ? IOCTL_DATA_OFFSET : CDB_DATA_OFFSET;
}

// Offset of the status block in the caller's buffer on the request's path.
static ULONG StatusBlockOffset(PADAPTER_EXTENSION Adapter) {
  return Adapter->FromIoControl ? IOCTL_STATUS_OFFSET : CDB_STATUS_OFFSET;
}

VOID PrepareVendorBuffer(PADAPTER_EXTENSION Adapter, PSCSI_REQUEST_BLOCK Srb) {
  const PUCHAR Buffer = static_cast<PUCHAR>(Srb->DataBuffer);
  const ULONG Length = UsableDataLength(Adapter, Srb);
  const ULONG Offset = DataAreaOffset(Adapter);
  Adapter->Card.UserBuffer = Buffer;
  Adapter->Card.DataPointer = NULL;
  Adapter->Card.BytesRemaining = BytesFromOffset(Length, Offset);
  if (Buffer != NULL && Length >= Offset) {
    // A buffer that ends where the data area begins has an empty one.
    Adapter->Card.DataPointer = Buffer + Offset;
  }
}

// Builds the status block for Code in Status.
static VOID BuildStatusBlock(PPASS_THROUGH_STATUS Status, SHORT Code) {
  UCHAR Sense[STATUS_SENSE_SCRATCH_LENGTH];
  ZeroBytes(Sense, sizeof(Sense));
  BuildSenseData(Sense, Code);
  ZeroBytes(Status, sizeof(*Status));
  Status->SenseKey = static_cast<USHORT>(Sense[SENSE_KEY_OFFSET] & SENSE_KEY_MASK);
  Status->AdditionalSenseCode = Sense[SENSE_ASC_OFFSET];
}

VOID WriteStatusBlock(PADAPTER_EXTENSION Adapter, PSCSI_REQUEST_BLOCK Srb) {
  const ULONG Offset = StatusBlockOffset(Adapter);
  const BOOLEAN Fits = UsableDataLength(Adapter, Srb) >= Offset + PASS_THROUGH_STATUS_LENGTH;
  if (Adapter->Card.UserBuffer != NULL && Fits) {
    // Without a whole block the result stays for REQUEST SENSE.
    PASS_THROUGH_STATUS Status;
    BuildStatusBlock(&Status, Adapter->Card.Result);
    Adapter->Card.Result = RESULT_OK;
    CopyBytes(Adapter->Card.UserBuffer + Offset, &Status,
              static_cast<USHORT>(PASS_THROUGH_STATUS_LENGTH));
  }
  Srb->ScsiStatus = SCSISTAT_GOOD;
  Srb->SrbStatus = SRB_STATUS_SUCCESS;
}
