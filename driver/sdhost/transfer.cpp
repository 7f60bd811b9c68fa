// The interrupt routine and the data phase: one chunk through the data port
// per buffer-ready event, the request completed at access end, and the card
// recovered when the controller reports errors.
#include "driver/sdhost/transfer.h"

#include "driver/control/vendor.h"
#include "driver/sdhost/csd.h"
#include "driver/sdhost/bytes.h"
#include "driver/sdhost/bringup.h"
#include "driver/sdhost/commands.h"
#include "driver/sdhost/host.h"
#include "driver/sdhost/registers.h"

// --- The data port -----------------------------------------------------------

static PULONG DataPort(PUCHAR Registers) {
  return reinterpret_cast<PULONG>(Registers + REG_DATA_PORT);
}

VOID ReadDataPort(PUCHAR Registers, PVOID Destination, ULONG Length) {
  PUCHAR Bytes = static_cast<PUCHAR>(Destination);
  const ULONG Units = Length / DATA_PORT_UNIT_LENGTH;
  for (ULONG Unit = 0; Unit < Units; Unit++) {
    ScsiPortReadRegisterBufferUlong(DataPort(Registers),
                                    reinterpret_cast<PULONG>(Bytes + Unit * DATA_PORT_UNIT_LENGTH),
                                    DATA_PORT_UNITS_PER_CALL);
  }
  // A last partial unit is read whole; only the bytes inside the buffer are
  // kept.
  const ULONG Tail = Length - Units * DATA_PORT_UNIT_LENGTH;
  if (Tail != 0) {
    ULONG Last = 0;
    ScsiPortReadRegisterBufferUlong(DataPort(Registers), &Last, DATA_PORT_UNITS_PER_CALL);
    CopyBytes(Bytes + Units * DATA_PORT_UNIT_LENGTH, &Last, static_cast<USHORT>(Tail));
  }
}

VOID WriteDataPort(PUCHAR Registers, const VOID* Source, ULONG Length) {
  // The platform call takes a non-const buffer but only reads it.
  PUCHAR Bytes = static_cast<PUCHAR>(const_cast<PVOID>(Source));
  const ULONG Units = Length / DATA_PORT_UNIT_LENGTH;
  for (ULONG Unit = 0; Unit < Units; Unit++) {
    ScsiPortWriteRegisterBufferUlong(DataPort(Registers),
                                     reinterpret_cast<PULONG>(Bytes + Unit * DATA_PORT_UNIT_LENGTH),
                                     DATA_PORT_UNITS_PER_CALL);
  }
  // A last partial unit goes out whole, padded with zeros.
  const ULONG Tail = Length - Units * DATA_PORT_UNIT_LENGTH;
  if (Tail != 0) {
    ULONG Last = 0;
    CopyBytes(&Last, Bytes + Units * DATA_PORT_UNIT_LENGTH, static_cast<USHORT>(Tail));
    ScsiPortWriteRegisterBufferUlong(DataPort(Registers), &Last, DATA_PORT_UNITS_PER_CALL);
  }
}

VOID MoveChunk(PADAPTER_EXTENSION /*Adapter*/, PUCHAR Registers, PSD_CARD Card) {
  // Nothing left to move, or no buffer to move it to or from.
  if (Card->BytesRemaining == 0 || Card->DataPointer == NULL) {
    return;
  }
  const USHORT Unit = TransferBlockLength(Card);
  if (Unit < Card->BytesRemaining) {
    Card->ChunkLength = Unit;
    Card->BytesRemaining -= Unit;
  } else {
    Card->ChunkLength = static_cast<USHORT>(Card->BytesRemaining);
    Card->BytesRemaining = 0;
  }
  SetBlockLength(Registers, Card);
  if (Card->CommandWord & CMDW_READ) {
    ReadDataPort(Registers, Card->DataPointer, Card->ChunkLength);
  } else {
    WriteDataPort(Registers, Card->DataPointer, Card->ChunkLength);
  }
  if (Card->BytesRemaining != 0) {
    Card->DataPointer += Card->ChunkLength;
  } else {
    Card->DataPointer = NULL;
  }
}

// --- Completion ---------------------------------------------------------------

// The steps that end the request in progress once its status is set: the
// status block of a pass-through request, the notifications, the indicator.
static VOID ReleaseRequest(PADAPTER_EXTENSION Adapter, PSCSI_REQUEST_BLOCK Srb) {
  if (Adapter->PassThroughActive) {
    WriteStatusBlock(Adapter, Srb);
  }
  Adapter->PassThroughActive = FALSE;
  ScsiPortNotification(RequestComplete, Adapter, Srb);
  ScsiPortNotification(NextRequest, Adapter);
  ActivityOff(Adapter);
  Adapter->CurrentSrb = NULL;
}

// Ends the request in progress, if any, with a failure result. A
// pass-through request reports it in its status block instead.
static VOID CompleteWithResult(PADAPTER_EXTENSION Adapter, SHORT Result) {
  PSCSI_REQUEST_BLOCK Srb = Adapter->CurrentSrb;
  if (Srb == NULL) {
    return;
  }
  Adapter->Card.CommandWord = 0;
  Srb->SrbStatus = SRB_STATUS_ERROR;
  Srb->ScsiStatus = SCSISTAT_CHECK_CONDITION;
  Adapter->Card.Result = Result;
  ReleaseRequest(Adapter, Srb);
}

// Ends the request in progress, if any, with the controller's error bits.
static VOID CompleteWithError(PADAPTER_EXTENSION Adapter, USHORT Errors) {
  CompleteWithResult(Adapter, static_cast<SHORT>(Errors));
}

// Ends the request in progress, if any, with success whatever Result holds;
// a pass-through request carries Result in its status block.
static VOID CompleteWithSuccess(PADAPTER_EXTENSION Adapter) {
  PSCSI_REQUEST_BLOCK Srb = Adapter->CurrentSrb;
  if (Srb == NULL) {
    Adapter->PassThroughActive = FALSE;
    return;
  }
  Srb->SrbStatus = SRB_STATUS_SUCCESS;
  Srb->ScsiStatus = SCSISTAT_GOOD;
  ReleaseRequest(Adapter, Srb);
  Adapter->Card.CommandWord = 0;
}

// --- End of the data phase ------------------------------------------------------

static BOOLEAN IsCardInTransferState(const SD_CARD* Card) {
  return ((Card->CardStatusWord & R1_CURRENT_STATE) == R1_STATE_TRANSFER) ? TRUE : FALSE;
}

// A CMD13 that got no answer: the controller either flagged the response
// time-out among its error bits or never ended the response at all.
static BOOLEAN IsStatusTimeout(SHORT Result) {
  if (Result == RESULT_TIMEOUT) {
    return TRUE;
  }
  if (Result <= RESULT_OK || Result > static_cast<SHORT>(BUFFER_STATUS_ERRORS)) {
    return FALSE;
  }
  return (static_cast<USHORT>(Result) & BUFFER_STATUS_ERROR_TIMEOUT) ? TRUE : FALSE;
}

// After a protected-area multi-block read: wait, bounded, until the card is
// back in the transfer state. A card that no longer answers ends the wait at
// once with a time-out: each unanswered CMD13 costs a card recovery, and its
// card status is no answer to wait on.
static VOID PollAfterProtectedRead(PADAPTER_EXTENSION Adapter) {
  PSD_CARD Card = &Adapter->Card;
  ULONG Rounds = 0;
  for (;;) {
    if (!SendCardStatus(Adapter, Adapter->Registers) && IsStatusTimeout(Card->Result)) {
      Card->Result = RESULT_TIMEOUT;
      return;
    }
    if (Rounds > POLL_LIMIT) {
      Card->Result = RESULT_TIMEOUT;
      return;
    }
    ScsiPortStallExecution(STALL_POLL_US);
    Rounds++;
    if (IsCardInTransferState(Card)) {
      return;
    }
  }
}

// After a protected-area multi-block write: a short poll for the transfer
// state, then CMD12 if the card never got there. The status of the last
// CMD13 is not tested.
static VOID PollAfterProtectedWrite(PADAPTER_EXTENSION Adapter) {
  PUCHAR Registers = Adapter->Registers;
  SendCardStatus(Adapter, Registers);
  ULONG Rounds = 0;
  for (;;) {
    ScsiPortStallExecution(STALL_POLL_US);
    Rounds++;
    if (IsCardInTransferState(&Adapter->Card)) {
      return;
    }
    SendCardStatus(Adapter, Registers);
    if (Rounds > PROTECTED_WRITE_POLL_LIMIT) {
      break;
    }
  }
  IssueCommand(Adapter, Registers, &Adapter->Card, CMD_STOP_TRANSMISSION, COMMAND_ARGUMENT_NONE);
}

VOID FinishDataPhase(PADAPTER_EXTENSION Adapter) {
  // The polls issue commands of their own, so the word is taken first. Other
  // multi-block commands were stopped by the controller itself.
  const USHORT Word = Adapter->Card.CommandWord;
  if (IsProtectedMultiBlock(Word)) {
    if (Word & CMDW_READ) {
      PollAfterProtectedRead(Adapter);
    } else {
      PollAfterProtectedWrite(Adapter);
    }
  }
  if (Word == ACMD_SD_STATUS) {
    ComputeProtectedAreaSize(Adapter);
  }
  CompleteWithSuccess(Adapter);
}

VOID ComputeProtectedAreaSize(PADAPTER_EXTENSION Adapter) {
  // The four bytes go to offset 60 of the caller's buffer only when the
  // request in progress has a buffer that holds them; otherwise nothing is
  // written.
  PSCSI_REQUEST_BLOCK Srb = Adapter->CurrentSrb;
  PUCHAR Buffer = Adapter->Card.UserBuffer;
  if (Srb == NULL || Srb->DataBuffer == NULL || Buffer == NULL ||
      Srb->DataTransferLength < SD_STATUS_REQUEST_MINIMUM) {
    return;
  }
  // The SD status arrives most significant byte first.
  const ULONG ProtectedBlocks =
      SwapBytes32(ReadLe32(&Adapter->SdStatus[SD_STATUS_PROTECTED_AREA_OFFSET]));
  const ULONG Multiplier = CsdSizeMultiplier(&Adapter->Card);
  WriteLe32(Buffer + PROTECTED_AREA_SIZE_OFFSET,
            ProtectedBlocks << (Multiplier + CSD_C_SIZE_MULT_BIAS));
}

// --- The interrupt routine --------------------------------------------------------

// The data phase ended while the request still had bytes to move: it has not
// moved what it was asked to, so it fails. Nothing more may reach the
// caller's buffer, and the recovery resets the controller, which stops its
// data phase, and brings the card back to the transfer state.
static VOID EndShortDataPhase(PADAPTER_EXTENSION Adapter) {
  Adapter->Card.BytesRemaining = 0;
  Adapter->Card.DataPointer = NULL;
  CompleteWithResult(Adapter, RESULT_NO_RESPONSE);
  RecoverCard(Adapter);
  Adapter->Card.Result = RESULT_NO_RESPONSE;
}

// Acknowledges response end, access end and every error bit.
static VOID AcknowledgeErrors(PUCHAR Registers) {
  ClearStatusBits(Registers, CARD_STATUS_RESPONSE_END | CARD_STATUS_ACCESS_END,
                  BUFFER_STATUS_ERRORS);
}

// Errors at a buffer-ready event: an ordinary multi-block transfer is
// stopped (its outcome is not examined), then the card is recovered.
static VOID StopAfterBufferError(PADAPTER_EXTENSION Adapter, USHORT Errors) {
  PSD_CARD Card = &Adapter->Card;
  if ((Card->CommandWord & CMDW_MULTI_BLOCK) && !(Card->CommandWord & CMDW_PROTECTED)) {
    AcknowledgeErrors(Adapter->Registers);
    IssueCommand(Adapter, Adapter->Registers, Card, CMD_STOP_TRANSMISSION, COMMAND_ARGUMENT_NONE);
  }
  RecoverCard(Adapter);
  Card->Result = static_cast<SHORT>(Errors);
}

// A buffer-ready event without errors: the chunk moves when the event's
// direction is the command's. With both bits set only read-ready counts; an
// event of the other direction is left pending.
static VOID ServiceBufferReady(PADAPTER_EXTENSION Adapter, USHORT BufferStatus) {
  PUCHAR Registers = Adapter->Registers;
  PSD_CARD Card = &Adapter->Card;
  const BOOLEAN ReadCommand = (Card->CommandWord & CMDW_READ) ? TRUE : FALSE;
  if (BufferStatus & BUFFER_STATUS_READ_READY) {
    if (ReadCommand) {
      ClearStatusBits(Registers, STATUS_BITS_NONE, BUFFER_STATUS_READ_READY);
      MoveChunk(Adapter, Registers, Card);
    }
    return;
  }
  if (!ReadCommand) {
    ClearStatusBits(Registers, STATUS_BITS_NONE, BUFFER_STATUS_WRITE_READY);
    MoveChunk(Adapter, Registers, Card);
  }
}

// Buffer-ready, access-end or error bits with no command in flight belong to
// nothing: left latched they would hold the level-triggered line asserted, so
// they are acknowledged and the interrupt claimed. FALSE when none was set.
static BOOLEAN AcknowledgeStrayEvents(PUCHAR Registers, USHORT CardStatus, USHORT BufferStatus) {
  const USHORT CardBits = static_cast<USHORT>(CardStatus & CARD_STATUS_COMMAND_EVENTS);
  const USHORT BufferBits = static_cast<USHORT>(BufferStatus & BUFFER_STATUS_COMMAND_EVENTS);
  if (CardBits == 0 && BufferBits == 0) {
    return FALSE;
  }
  ClearStatusBits(Registers, CardBits, BufferBits);
  return TRUE;
}

BOOLEAN ServiceInterrupt(PADAPTER_EXTENSION Adapter) {
  PUCHAR Registers = Adapter->Registers;
  const USHORT CardStatus = ReadRegister16(Registers, REG_CARD_STATUS);
  const USHORT BufferStatus = ReadRegister16(Registers, REG_BUFFER_STATUS);
  if (CardStatus == REGISTER_READ_FAILED || BufferStatus == REGISTER_READ_FAILED) {
    return FALSE;
  }
  if (CardStatus & CARD_STATUS_CARD_EVENTS) {
    // A card event is acknowledged so that it does not hold the interrupt
    // asserted; the next request reports the changed medium and brings the
    // card up.
    ClearStatusBits(Registers, static_cast<USHORT>(CardStatus & CARD_STATUS_CARD_EVENTS),
                    STATUS_BITS_NONE);
    NoteCardChange(Adapter);
    return FALSE;
  }
  if (Adapter->Card.CommandWord == 0) {
    return AcknowledgeStrayEvents(Registers, CardStatus, BufferStatus);
  }

  const USHORT Errors = static_cast<USHORT>(BufferStatus & BUFFER_STATUS_ERRORS);
  BOOLEAN Claimed = FALSE;
  BOOLEAN Recovered = FALSE;
  if (BufferStatus & (BUFFER_STATUS_READ_READY | BUFFER_STATUS_WRITE_READY)) {
    Claimed = TRUE;
    if (Errors != 0) {
      // No chunk moves after an error.
      StopAfterBufferError(Adapter, Errors);
      Recovered = TRUE;
    } else {
      ServiceBufferReady(Adapter, BufferStatus);
    }
  }

  if (!(CardStatus & CARD_STATUS_ACCESS_END)) {
    if (Recovered) {
      // The recovery has reset the controller, so no access end will
      // follow: the request ends here.
      CompleteWithError(Adapter, Errors);
      Adapter->Card.Result = static_cast<SHORT>(Errors);
    }
    return Claimed;
  }

  ClearStatusBits(Registers, CARD_STATUS_ACCESS_END, STATUS_BITS_NONE);
  if (Errors == 0 && Adapter->Card.BytesRemaining != 0) {
    EndShortDataPhase(Adapter);
    return TRUE;
  }
  if (Errors == 0) {
    FinishDataPhase(Adapter);
    return TRUE;
  }
  CompleteWithError(Adapter, Errors);
  AcknowledgeErrors(Registers);
  if (!Recovered) {
    RecoverCard(Adapter);
  }
  // The status block and the recovery may have changed Result; a following
  // REQUEST SENSE reports the error bits.
  Adapter->Card.Result = static_cast<SHORT>(Errors);
  return TRUE;
}
