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

BOOLEAN HandleVendorCdb(PSD_HOST Host, PVENDOR_STATE Vendor, PSCSI_REQUEST_BLOCK Srb) {
  const VENDOR_COMMAND_BLOCK* Block = reinterpret_cast<const VENDOR_COMMAND_BLOCK*>(Srb->Cdb);
  Host->Card.Result = RESULT_OK;
  switch (Block->OpCode) {
    case VENDOR_OP_EXCLUSIVE:  // sets the status itself, or leaves a data phase running
      return DispatchExclusive(Host, Vendor, Srb, Block);
    case VENDOR_OP_SHARED:  // likewise
      return DispatchShared(Host, Vendor, Srb, Block);
    case VENDOR_OP_INFORMATION:
      ReportDeviceInformation(Host, Vendor, Srb, Block);
      break;
    case VENDOR_OP_DIAGNOSTIC:
      DumpDiagnostics(Host, Vendor, Srb, Block);
      break;
    default:  // VENDOR_OP_HANDSHAKE, the last the intake routes here
      AnswerHandshake(Host, Srb, Block);
      break;
  }
  SetRequestStatus(Host, Srb);
  return TRUE;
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
static VOID SetReturnCode(PSCSI_REQUEST_BLOCK Srb, ULONG Code) {
  if (UsableDataLength(Srb) < IOCTL_RETURN_CODE_OFFSET + IOCTL_RETURN_CODE_LENGTH) {
    return;
  }
  WriteLe32(ControlHeader(Srb) + IOCTL_RETURN_CODE_OFFSET, Code);
}

// A control request of another program: its header carries a signature
// that is not ours. It is not recognized, so the request is refused as such
// and nothing of the caller's buffer is written. A buffer too short to hold
// a signature is ours to refuse as too short.
static BOOLEAN IsForeignControlRequest(PSCSI_REQUEST_BLOCK Srb) {
  if (UsableDataLength(Srb) < IOCTL_SIGNATURE_OFFSET + IOCTL_SIGNATURE_LENGTH) {
    return FALSE;
  }
  return HeaderSignatureMatches(Srb) ? FALSE : TRUE;
}

// Runs the handler that the control code and the block's opcode select. The
// pass-through dispatchers set the request's status themselves (TRUE); the
// other handlers leave it to the caller (FALSE). *Finished tells whether the
// request is finished (a pass-through data phase may run on).
static BOOLEAN RouteControlRequest(PSD_HOST Host, PVENDOR_STATE Vendor, PSCSI_REQUEST_BLOCK Srb,
                                   const VENDOR_COMMAND_BLOCK* Block, PBOOLEAN Finished) {
  const ULONG ControlCode = HeaderControlCode(Srb);
  if (ControlCode == CONTROL_CODE_HANDSHAKE) {
    if (Block->OpCode == VENDOR_OP_HANDSHAKE) {
      AnswerHandshake(Host, Srb, NULL);
    } else {
      Host->Card.Result = RESULT_INVALID;
    }
    return FALSE;
  }
  if (ControlCode != CONTROL_CODE_COMMAND) {
    Host->Card.Result = RESULT_INVALID;
    return FALSE;
  }
  switch (Block->OpCode) {
    case VENDOR_OP_EXCLUSIVE:
      *Finished = DispatchExclusive(Host, Vendor, Srb, Block);
      return TRUE;
    case VENDOR_OP_SHARED:
      *Finished = DispatchShared(Host, Vendor, Srb, Block);
      return TRUE;
    case VENDOR_OP_INFORMATION:
      ReportDeviceInformation(Host, Vendor, Srb, Block);
      return FALSE;
    case VENDOR_OP_DIAGNOSTIC:
      DumpDiagnostics(Host, Vendor, Srb, Block);
      return FALSE;
    case VENDOR_OP_HANDSHAKE:
      AnswerHandshake(Host, Srb, NULL);
      return FALSE;
    default:
      Host->Card.Result = RESULT_INVALID;
      return FALSE;
  }
}

// The end of every control request whose status the dispatchers do not set:
// a refusal shows in ReturnCode, the result in the request's status.
static VOID FinishControlRequest(PSD_HOST Host, PVENDOR_STATE Vendor, PSCSI_REQUEST_BLOCK Srb) {
  if (Host->Card.Result != RESULT_OK) {
    SetReturnCode(Srb, RETURN_CODE_REFUSED);
    Host->Card.Result = RESULT_INVALID;
  }
  SetRequestStatus(Host, Srb);
  Vendor->FromIoControl = FALSE;
}

BOOLEAN HandleControlRequest(PSD_HOST Host, PVENDOR_STATE Vendor, PSCSI_REQUEST_BLOCK Srb) {
  // Another program's request changes nothing here, not even what REQUEST
  // SENSE would report.
  if (IsForeignControlRequest(Srb)) {
    Srb->SrbStatus = SRB_STATUS_INVALID_REQUEST;
    Srb->ScsiStatus = SCSISTAT_GOOD;
    Vendor->FromIoControl = FALSE;
    return TRUE;
  }
  Host->Card.Result = RESULT_OK;
  const ULONG Length = UsableDataLength(Srb);
  if (Length < IOCTL_HEADER_LENGTH) {
    // Too short for a header: nothing of it is read.
    Host->Card.Result = RESULT_INVALID;
    FinishControlRequest(Host, Vendor, Srb);
    return TRUE;
  }
  SetReturnCode(Srb, RETURN_CODE_ACCEPTED);
  if (Length < IOCTL_REQUEST_MINIMUM) {
    // No whole command block behind the header.
    Host->Card.Result = RESULT_INVALID;
    FinishControlRequest(Host, Vendor, Srb);
    return TRUE;
  }
  const VENDOR_COMMAND_BLOCK* Block = reinterpret_cast<const VENDOR_COMMAND_BLOCK*>(
      ControlHeader(Srb) + IOCTL_COMMAND_BLOCK_OFFSET);
  BOOLEAN Finished = TRUE;
  if (RouteControlRequest(Host, Vendor, Srb, Block, &Finished)) {
    return Finished;
  }
  FinishControlRequest(Host, Vendor, Srb);
  return TRUE;
}

// The CDB-path handshake names the driver in CDB bytes 1..7.
static BOOLEAN HandshakeNameMatches(const VENDOR_COMMAND_BLOCK* Block) {
  return BytesEqual(reinterpret_cast<const UCHAR*>(Block) + HANDSHAKE_NAME_OFFSET, HANDSHAKE_NAME,
                    HANDSHAKE_NAME_LENGTH);
}

static VOID RefuseHandshake(PSD_HOST Host, PSCSI_REQUEST_BLOCK Srb) {
  Host->Card.Result = RESULT_INVALID;
  SetReturnCode(Srb, RETURN_CODE_REFUSED);
}

VOID AnswerHandshake(PSD_HOST Host, PSCSI_REQUEST_BLOCK Srb, const VENDOR_COMMAND_BLOCK* Block) {
  Host->Card.Result = RESULT_OK;
  if (UsableDataLength(Srb) < IOCTL_HEADER_LENGTH) {
    // No whole header to answer in: refused, nothing written.
    Host->Card.Result = RESULT_INVALID;
    return;
  }
  if (Block != NULL) {
    if (!HandshakeNameMatches(Block) || HeaderControlCode(Srb) != CONTROL_CODE_HANDSHAKE) {
      RefuseHandshake(Host, Srb);
      return;
    }
  }
  if (!HeaderSignatureMatches(Srb)) {
    RefuseHandshake(Host, Srb);
    return;
  }
  SetReturnCode(Srb, RETURN_CODE_ACCEPTED);
}

// Offset of the data area in the caller's buffer on the request's path.
static ULONG DataAreaOffset(PVENDOR_STATE Vendor) {
  return Vendor->FromIoControl ? IOCTL_DATA_OFFSET : CDB_DATA_OFFSET;
}

// Offset of the status block in the caller's buffer on the request's path.
static ULONG StatusBlockOffset(PVENDOR_STATE Vendor) {
  return Vendor->FromIoControl ? IOCTL_STATUS_OFFSET : CDB_STATUS_OFFSET;
}

VOID PrepareVendorBuffer(PSD_HOST Host, PVENDOR_STATE Vendor, PSCSI_REQUEST_BLOCK Srb) {
  const PUCHAR Buffer = static_cast<PUCHAR>(Srb->DataBuffer);
  const ULONG Length = UsableDataLength(Srb);
  const ULONG Offset = DataAreaOffset(Vendor);
  Host->Card.UserBuffer = Buffer;
  Host->Card.DataPointer = NULL;
  Host->Card.BytesRemaining = BytesFromOffset(Length, Offset);
  if (Buffer != NULL && Length >= Offset) {
    // A buffer that ends where the data area begins has an empty one.
    Host->Card.DataPointer = Buffer + Offset;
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

VOID WriteStatusBlock(PSD_HOST Host, PVENDOR_STATE Vendor, PSCSI_REQUEST_BLOCK Srb) {
  const ULONG Offset = StatusBlockOffset(Vendor);
  const BOOLEAN Fits = UsableDataLength(Srb) >= Offset + PASS_THROUGH_STATUS_LENGTH;
  if (Host->Card.UserBuffer != NULL && Fits) {
    // Without a whole block the result stays for REQUEST SENSE.
    PASS_THROUGH_STATUS Status;
    BuildStatusBlock(&Status, Host->Card.Result);
    Host->Card.Result = RESULT_OK;
    CopyBytes(Host->Card.UserBuffer + Offset, &Status,
              static_cast<USHORT>(PASS_THROUGH_STATUS_LENGTH));
  }
  Srb->ScsiStatus = SCSISTAT_GOOD;
  Srb->SrbStatus = SRB_STATUS_SUCCESS;
}
