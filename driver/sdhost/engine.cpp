// The command engine: every card command goes through IssueCommand, which
// programs the block registers, starts the command, waits for the response,
// decodes it into the card record and checks the controller's error bits.
#include "driver/sdhost/bringup.h"
#include "driver/sdhost/bytes.h"
#include "driver/sdhost/commands.h"
#include "driver/sdhost/host.h"
#include "driver/sdhost/registers.h"

// --- Response decoding -----------------------------------------------------

// Response bytes 0..3, read one byte at a time, least significant first.
static ULONG ReadResponseBytes(PUCHAR Registers) {
  UCHAR Bytes[sizeof(ULONG)];
  for (ULONG Index = 0; Index < sizeof(Bytes); Index++) {
    Bytes[Index] = ReadRegister8(Registers, REG_RESPONSE + Index);
  }
  return ReadLe32(Bytes);
}

// R1 and R1b: the whole card status in one 32-bit read. Any flag in its upper
// half fails the command; the lower half (CURRENT_STATE and the like) does not.
static BOOLEAN DecodeR1(PUCHAR Registers, PSD_CARD Card) {
  Card->CardStatusWord = ReadRegister32(Registers, REG_RESPONSE);
  return (Card->CardStatusWord & R1_ERROR_BITS) ? FALSE : TRUE;
}

// R6: the new relative address in bytes 2..3. A card that shows 0 there is
// read again, a bounded number of times; the decoding succeeds in any case.
static VOID DecodeR6(PUCHAR Registers, PSD_CARD Card) {
  for (ULONG Attempt = 0; Attempt < R6_READ_ATTEMPTS; Attempt++) {
    Card->RelativeAddress = ReadResponseBytes(Registers) & RCA_MASK;
    if (Card->RelativeAddress != 0) {
      break;
    }
  }
}

// R3: the operating conditions, keeping only the voltage window and the
// power-up bit.
static VOID DecodeR3(PUCHAR Registers, PSD_CARD Card) {
  Card->Ocr = ReadResponseBytes(Registers) & OCR_KEPT_BITS;
}

// R2: the 16 response bytes, byte k into byte k of the image.
static VOID DecodeR2(PUCHAR Registers, PUCHAR Image) {
  for (ULONG Index = 0; Index < REG_RESPONSE_LENGTH; Index++) {
    Image[Index] = ReadRegister8(Registers, REG_RESPONSE + Index);
  }
}

BOOLEAN DecodeResponse(USHORT CommandWord, PUCHAR Registers, PSD_CARD Card) {
  switch (CommandWord & CMDW_RESPONSE) {
    case CMDW_RESPONSE_NONE:
      return TRUE;
    case CMDW_RESPONSE_R1:
      if (CommandWord == CMD_SEND_RELATIVE_ADDR) {
        DecodeR6(Registers, Card);
        return TRUE;
      }
      return DecodeR1(Registers, Card);
    case CMDW_RESPONSE_R1B:
      // The engine does not wait for the busy signal; callers that need the
      // card ready wait for it themselves.
      return DecodeR1(Registers, Card);
    case CMDW_RESPONSE_R2:
      DecodeR2(Registers, (CommandWord == CMD_SEND_CSD) ? Card->Csd : Card->Cid);
      return TRUE;
    case CMDW_RESPONSE_R3:
      DecodeR3(Registers, Card);
      return TRUE;
    default:
      // Response types 0, 1 and 2 are never issued.
      return FALSE;
  }
}

// --- Block registers -------------------------------------------------------

// The protected-area commands that move 8 bytes (ACMD44 to ACMD48).
static BOOLEAN IsShortProtectedCommand(USHORT CommandWord) {
  return (CommandWord == ACMD_PROTECTED_44 || CommandWord == ACMD_PROTECTED_45 ||
          CommandWord == ACMD_PROTECTED_46 || CommandWord == ACMD_PROTECTED_47 ||
          CommandWord == ACMD_PROTECTED_48)
             ? TRUE
             : FALSE;
}

// The data commands that the controller stops by itself after the
// programmed block count.
static BOOLEAN IsMultiBlockCommand(USHORT CommandWord) {
  return (CommandWord == CMD_WRITE_MULTIPLE_BLOCK || CommandWord == CMD_READ_MULTIPLE_BLOCK ||
          CommandWord == ACMD_PROTECTED_WRITE_MULTIPLE ||
          CommandWord == ACMD_PROTECTED_READ_MULTIPLE || CommandWord == ACMD_PROTECTED_43)
             ? TRUE
             : FALSE;
}

USHORT TransferBlockLength(const SD_CARD* Card) {
  if (IsProtectedMultiBlock(Card->CommandWord)) {
    return PROTECTED_BLOCK_LENGTH;
  }
  return Card->BlockLength;
}

VOID SetBlockLength(PUCHAR Registers, PSD_CARD Card) {
  const USHORT Word = Card->CommandWord;
  USHORT Value = Card->ChunkLength;
  if ((Word & CMDW_KIND) == CMDW_PROTECTED) {
    // The card fixes the block length of its protected-area commands.
    Value = IsShortProtectedCommand(Word) ? PROTECTED_SHORT_BLOCK_LENGTH : PROTECTED_BLOCK_LENGTH;
  }
  WriteRegister16(Registers, REG_BLOCK_LENGTH, Value);
}

VOID SetupMultiBlock(PUCHAR Registers, PSD_CARD Card) {
  if (!IsMultiBlockCommand(Card->CommandWord)) {
    WriteRegister16(Registers, REG_STOP_CONTROL, STOP_CONTROL_NONE);
    return;
  }
  WriteRegister16(Registers, REG_STOP_CONTROL, STOP_CONTROL_AUTOMATIC);
  const ULONG Unit = TransferBlockLength(Card);
  if (Unit == 0) {
    // No usable block length (the CSD could not be decoded): there is no
    // count to program, and nothing may divide by it.
    return;
  }
  // A transfer shorter than one block is programmed as one block.
  const ULONG Span = (Card->BytesRemaining > Unit) ? Card->BytesRemaining : Unit;
  WriteRegister16(Registers, REG_BLOCK_COUNT, static_cast<USHORT>(Span / Unit));
}

// --- The engine's steps ----------------------------------------------------

VOID StallForCard(PSD_CARD Card, ULONG Microseconds) {
  ScsiPortStallExecution(Microseconds);
  Card->StalledMicroseconds += Microseconds;
}

// An application command is announced with CMD55 at the card's address.
static BOOLEAN SendApplicationPrefix(PSD_HOST Host) {
  return IssueCommand(Host, CMD_APP_CMD, Host->Card.RelativeAddress);
}

// Records the command in flight and programs block length and block count.
static VOID ProgramTransfer(PUCHAR Registers, PSD_CARD Card, USHORT Word) {
  Card->CommandWord = Word;
  const USHORT Unit = TransferBlockLength(Card);
  if ((Word & CMDW_DATA) && Unit >= Card->BytesRemaining) {
    Card->ChunkLength = static_cast<USHORT>(Card->BytesRemaining);
  } else {
    Card->ChunkLength = Unit;
  }
  SetBlockLength(Registers, Card);
  SetupMultiBlock(Registers, Card);
}

// Clears every status bit but the card events, then writes argument and
// command; the command write starts the command. CMD0 gets the card a
// moment to settle.
static VOID StartCommand(PUCHAR Registers, PSD_CARD Card, USHORT Word, ULONG Argument) {
  WriteRegister16(Registers, REG_CARD_STATUS, CARD_STATUS_CLEAR_KEEPING_EVENTS);
  WriteRegister16(Registers, REG_BUFFER_STATUS, STATUS_CLEAR_ALL);
  WriteRegister32(Registers, REG_ARGUMENT, Argument);
  WriteRegister16(Registers, REG_COMMAND, Word);
  if (Word == CMD_GO_IDLE_STATE) {
    StallForCard(Card, STALL_SETTLE_US);
  }
}

// A data command that failed outside the transfer state gets no recovery, yet
// the controller may already run its data phase: nothing would move it, so
// the next request would meet a transfer that is not its own. The reset
// pulse stops it (the controller keeps its set-up), and the command is no
// longer in flight. The activity indicator is left as it is.
static VOID AbandonDataPhase(PSD_HOST Host, USHORT Word) {
  if (!(Word & CMDW_DATA)) {
    return;
  }
  PulseSoftReset(Host, STALLS_COUNTED_FOR_CARD);
  Host->Card.CommandWord = 0;
}

// No response within the wait. In the transfer state ACMD49 is allowed to
// time out; any other command there recovers the card before reporting.
// So does an ACMD49 that may never have reached the card: a card still
// waiting for its application command would take the next command as one
// (a CMD25 as the protected-area ACMD25).
static BOOLEAN FailAfterTimeout(PSD_HOST Host, USHORT Word) {
  PSD_CARD Card = &Host->Card;
  if (Card->CardState == CARD_STATE_TRANSFER) {
    RecoverCard(Host);
    if (Word == ACMD_PROTECTED_49) {
      Card->Result = RESULT_TIMEOUT;
      return TRUE;
    }
  } else {
    AbandonDataPhase(Host, Word);
  }
  Card->Result = RESULT_TIMEOUT;
  return FALSE;
}

// The response failed its decoding.
static BOOLEAN FailAfterBadResponse(PSD_HOST Host, USHORT Word) {
  PSD_CARD Card = &Host->Card;
  if (Card->CardState == CARD_STATE_TRANSFER) {
    RecoverCard(Host);
  } else {
    AbandonDataPhase(Host, Word);
  }
  Card->Result = RESULT_NO_RESPONSE;
  return FALSE;
}

// A command without data is over: check the controller's error bits. They
// are left for the next command's clear.
static BOOLEAN CheckCommandErrors(PSD_HOST Host, USHORT Word) {
  PSD_CARD Card = &Host->Card;
  Card->CommandWord = 0;
  const USHORT Errors = static_cast<USHORT>(ReadRegister16(Host->Registers, REG_BUFFER_STATUS) &
                                            BUFFER_STATUS_ERRORS);
  if (Errors == 0) {
    return TRUE;
  }
  if (Card->CardState == CARD_STATE_TRANSFER) {
    // An unanswered ACMD49 recovers the card too (see FailAfterTimeout).
    RecoverCard(Host);
    if (Word == ACMD_PROTECTED_49 && (Errors & BUFFER_STATUS_ERROR_TIMEOUT)) {
      Card->Result = RESULT_TIMEOUT;
      return TRUE;
    }
  }
  Card->Result = static_cast<SHORT>(Errors);
  return FALSE;
}

// A data command the card did not answer: the controller flags the response
// time-out and starts no data phase, so no interrupt would ever end the
// command. The response register still holds an older response.
static BOOLEAN IsUnansweredDataCommand(PUCHAR Registers, USHORT Word) {
  if (!(Word & CMDW_DATA)) {
    return FALSE;
  }
  return (ReadRegister16(Registers, REG_BUFFER_STATUS) & BUFFER_STATUS_ERROR_TIMEOUT) ? TRUE
                                                                                      : FALSE;
}

BOOLEAN IssueCommand(PSD_HOST Host, ULONG CommandWord, ULONG Argument) {
  PUCHAR Registers = Host->Registers;
  PSD_CARD Card = &Host->Card;
  const USHORT Word = static_cast<USHORT>(CommandWord);
  if ((Word & CMDW_APPLICATION) && !SendApplicationPrefix(Host)) {
    return FALSE;
  }
  ProgramTransfer(Registers, Card, Word);
  StartCommand(Registers, Card, Word, Argument);
  // The response end, waited for in the card's time.
  if (!WaitForRegister(Host, REG_CARD_STATUS, CARD_STATUS_RESPONSE_END, STALLS_COUNTED_FOR_CARD)) {
    return FailAfterTimeout(Host, Word);
  }
  if (IsUnansweredDataCommand(Registers, Word)) {
    // It fails at once, as a command without data would, rather than
    // leaving its request to wait for the port driver's time-out.
    ClearStatusBits(Registers, CARD_STATUS_RESPONSE_END, STATUS_BITS_NONE);
    return CheckCommandErrors(Host, Word);
  }
  if ((Word & CMDW_RESPONSE) != CMDW_RESPONSE_NONE && !DecodeResponse(Word, Registers, Card)) {
    return FailAfterBadResponse(Host, Word);
  }
  ClearStatusBits(Registers, CARD_STATUS_RESPONSE_END, STATUS_BITS_NONE);
  if (Word & CMDW_DATA) {
    // The data phase follows under interrupts; it examines its own errors.
    return TRUE;
  }
  return CheckCommandErrors(Host, Word);
}
