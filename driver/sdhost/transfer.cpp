// The data phase under interrupts: one chunk through the data port per
// buffer-ready event, the end of the phase reported at access end, and the
// card recovered when the controller reports errors.
#include "driver/sdhost/transfer.h"

#include "driver/sdhost/bringup.h"
#include "driver/sdhost/bytes.h"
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

VOID MoveChunk(PUCHAR Registers, PSD_CARD Card) {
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
static VOID PollAfterProtectedRead(PSD_HOST Host) {
  PSD_CARD Card = &Host->Card;
  ULONG Rounds = 0;
  for (;;) {
    if (!SendCardStatus(Host) && IsStatusTimeout(Card->Result)) {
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
static VOID PollAfterProtectedWrite(PSD_HOST Host) {
  SendCardStatus(Host);
  ULONG Rounds = 0;
  for (;;) {
    ScsiPortStallExecution(STALL_POLL_US);
    Rounds++;
    if (IsCardInTransferState(&Host->Card)) {
      return;
    }
    SendCardStatus(Host);
    if (Rounds > PROTECTED_WRITE_POLL_LIMIT) {
      break;
    }
  }
  IssueCommand(Host, CMD_STOP_TRANSMISSION, COMMAND_ARGUMENT_NONE);
}

// The end of a data phase that moved all it was asked to: the
// protected-area multi-block commands still wait for the card (the polls
// issue commands of their own); the controller stopped the others itself.
static VOID FinishDataPhase(PSD_HOST Host, USHORT Word) {
  if (IsProtectedMultiBlock(Word)) {
    if (Word & CMDW_READ) {
      PollAfterProtectedRead(Host);
    } else {
      PollAfterProtectedWrite(Host);
    }
  }
}

// --- The interrupt routine --------------------------------------------------------

// Acknowledges response end, access end and every error bit.
static VOID AcknowledgeErrors(PUCHAR Registers) {
  ClearStatusBits(Registers, CARD_STATUS_RESPONSE_END | CARD_STATUS_ACCESS_END,
                  BUFFER_STATUS_ERRORS);
}

// Errors at a buffer-ready event: an ordinary multi-block transfer is
// stopped (its outcome is not examined), then the card is recovered.
static VOID StopAfterBufferError(PSD_HOST Host, USHORT Errors) {
  PSD_CARD Card = &Host->Card;
  if ((Card->CommandWord & CMDW_MULTI_BLOCK) && !(Card->CommandWord & CMDW_PROTECTED)) {
    AcknowledgeErrors(Host->Registers);
    IssueCommand(Host, CMD_STOP_TRANSMISSION, COMMAND_ARGUMENT_NONE);
  }
  RecoverCard(Host);
  Card->Result = static_cast<SHORT>(Errors);
}

// A buffer-ready event without errors: the chunk moves when the event's
// direction is the command's. With both bits set only read-ready counts; an
// event of the other direction is left pending.
static VOID ServiceBufferReady(PSD_HOST Host, USHORT BufferStatus) {
  PUCHAR Registers = Host->Registers;
  PSD_CARD Card = &Host->Card;
  const BOOLEAN ReadCommand = (Card->CommandWord & CMDW_READ) ? TRUE : FALSE;
  if (BufferStatus & BUFFER_STATUS_READ_READY) {
    if (ReadCommand) {
      ClearStatusBits(Registers, STATUS_BITS_NONE, BUFFER_STATUS_READ_READY);
      MoveChunk(Registers, Card);
    }
    return;
  }
  if (!ReadCommand) {
    ClearStatusBits(Registers, STATUS_BITS_NONE, BUFFER_STATUS_WRITE_READY);
    MoveChunk(Registers, Card);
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

static DATA_PHASE_REPORT Failure(SHORT Result, DATA_PHASE_FOLLOW_UP FollowUp) {
  DATA_PHASE_REPORT Report = {DATA_PHASE_FAILED, TRUE, 0, Result, FollowUp};
  return Report;
}

DATA_PHASE_REPORT ServiceDataPhase(PSD_HOST Host) {
  DATA_PHASE_REPORT Report = {DATA_PHASE_NOTHING, FALSE, 0, RESULT_OK, FOLLOW_UP_NONE};
  PUCHAR Registers = Host->Registers;
  const USHORT CardStatus = ReadRegister16(Registers, REG_CARD_STATUS);
  const USHORT BufferStatus = ReadRegister16(Registers, REG_BUFFER_STATUS);
  if (CardStatus == REGISTER_READ_FAILED || BufferStatus == REGISTER_READ_FAILED) {
    return Report;
  }
  const USHORT CardEvents = CardEventsOf(Host, CardStatus);
  if (CardEvents != 0) {
    // A card event is acknowledged so that it does not hold the interrupt
    // asserted; the next request reports the changed medium and brings the
    // card up.
    AcknowledgeCardEvents(Host, CardEvents);
    return Report;
  }
  if (Host->Card.CommandWord == 0) {
    Report.Claimed = AcknowledgeStrayEvents(Registers, CardStatus, BufferStatus);
    return Report;
  }

  const USHORT Errors = static_cast<USHORT>(BufferStatus & BUFFER_STATUS_ERRORS);
  BOOLEAN Recovered = FALSE;
  if (BufferStatus & (BUFFER_STATUS_READ_READY | BUFFER_STATUS_WRITE_READY)) {
    Report.Claimed = TRUE;
    if (Errors != 0) {
      // No chunk moves after an error.
      StopAfterBufferError(Host, Errors);
      Recovered = TRUE;
    } else {
      ServiceBufferReady(Host, BufferStatus);
    }
  }

  if (!(CardStatus & CARD_STATUS_ACCESS_END)) {
    if (Recovered) {
      // The recovery has reset the controller, so no access end will
      // follow: the request ends here.
      return Failure(static_cast<SHORT>(Errors), FOLLOW_UP_NONE);
    }
    return Report;
  }

  ClearStatusBits(Registers, CARD_STATUS_ACCESS_END, STATUS_BITS_NONE);
  if (Errors == 0 && Host->Card.BytesRemaining != 0) {
    // The data phase ended while the request still had bytes to move: it
    // has not moved what it was asked to, so it fails. Nothing more may
    // reach the caller's buffer, and the recovery resets the controller,
    // which stops its data phase, and brings the card back to the transfer
    // state.
    Host->Card.BytesRemaining = 0;
    Host->Card.DataPointer = NULL;
    return Failure(RESULT_NO_RESPONSE, FOLLOW_UP_RECOVER);
  }
  if (Errors == 0) {
    const USHORT Word = Host->Card.CommandWord;
    FinishDataPhase(Host, Word);
    Report.Outcome = DATA_PHASE_FINISHED;
    Report.Claimed = TRUE;
    Report.CommandWord = Word;
    return Report;
  }
  // The status block and the recovery may change Result; a following
  // REQUEST SENSE reports the error bits.
  return Failure(static_cast<SHORT>(Errors),
                 Recovered ? FOLLOW_UP_ACKNOWLEDGE : FOLLOW_UP_ACKNOWLEDGE_AND_RECOVER);
}

VOID FollowUpFailedDataPhase(PSD_HOST Host, const DATA_PHASE_REPORT* Report) {
  if (Report->FollowUp == FOLLOW_UP_ACKNOWLEDGE ||
      Report->FollowUp == FOLLOW_UP_ACKNOWLEDGE_AND_RECOVER) {
    AcknowledgeErrors(Host->Registers);
  }
  if (Report->FollowUp == FOLLOW_UP_RECOVER ||
      Report->FollowUp == FOLLOW_UP_ACKNOWLEDGE_AND_RECOVER) {
    RecoverCard(Host);
  }
  Host->Card.Result = Report->Result;
}
