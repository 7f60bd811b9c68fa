// Card bring-up: identification (SD memory card first, MultiMediaCard as the
// fallback), selection with the bus width, deselection, the status query,
// the full recovery and the bring-up of a card found at initialization.
#include "driver/sdhost/bringup.h"

#include "driver/sdhost/bytes.h"
#include "driver/sdhost/commands.h"
#include "driver/sdhost/csd.h"
#include "driver/sdhost/host.h"
#include "driver/sdhost/registers.h"

// Sends one command through the engine for the adapter's card.
static BOOLEAN SendCommand(PSD_HOST Host, USHORT CommandWord, ULONG Argument) {
  return IssueCommand(Host, CommandWord, Argument);
}

// Forgets what is known of the card before identification starts.
static VOID ForgetCardIdentity(PSD_HOST Host) {
  Host->Card.CardType = CARD_TYPE_NONE;
  Host->Card.RelativeAddress = 0;
  Host->Card.Ocr = 0;
}

// Repeats the operating-conditions query (ACMD41, or CMD1 for a
// MultiMediaCard), offering the voltage window the card last reported, until
// the card reports power-up complete. The bound is checked before the
// power-up bit, so the last answer's bit is not looked at.
//
// The bound is time, not rounds: at the identification clock one query takes
// hundreds of microseconds on the bus, so 1.5 million rounds would keep a card
// that never powers up for many minutes. Each round's 1 us stall and the
// engine's response polls are counted instead, which comes to the same 1.5
// million rounds when the card answers at once.
static BOOLEAN WaitForPowerUp(PSD_HOST Host, USHORT OpCondWord) {
  PSD_CARD Card = &Host->Card;
  const ULONG Start = Card->StalledMicroseconds;
  for (;;) {
    if (!SendCommand(Host, OpCondWord, Card->Ocr)) {
      return FALSE;
    }
    if (Card->StalledMicroseconds - Start > POLL_LIMIT) {
      Card->Result = RESULT_TIMEOUT;
      return FALSE;
    }
    StallForCard(Card, STALL_POLL_US);
    if (Card->Ocr & OCR_POWER_UP_COMPLETE) {
      return TRUE;
    }
  }
}

// The card switches to the data clock once it has its relative address.
static VOID SwitchToTransferClock(PUCHAR Registers) {
  WriteRegister16(Registers, REG_CLOCK_CONTROL, CLOCK_CONTROL_TRANSFER);
  ScsiPortStallExecution(STALL_SETTLE_US);
}

// CMD3: an SD card answers with the address it picked, which the engine
// keeps; a MultiMediaCard takes the address the host assigns in the argument,
// and the host keeps that one (its R1 answer carries no address).
static BOOLEAN AssignRelativeAddress(PSD_HOST Host, USHORT CardType) {
  const ULONG Argument = (CardType == CARD_TYPE_MMC) ? MMC_RELATIVE_ADDRESS : SD_CMD3_ARGUMENT;
  if (!SendCommand(Host, CMD_SEND_RELATIVE_ADDR, Argument)) {
    return FALSE;
  }
  if (CardType == CARD_TYPE_MMC) {
    Host->Card.RelativeAddress = MMC_RELATIVE_ADDRESS;
  }
  return TRUE;
}

// CMD2. A card whose CID differs from the one identified before is another
// card: the medium has changed, even when no card event was seen. Only a
// CMD2 that succeeded counts: a failed one may leave any bytes in Cid.
static BOOLEAN ReadCid(PSD_HOST Host) {
  if (!SendCommand(Host, CMD_ALL_SEND_CID, COMMAND_ARGUMENT_NONE)) {
    return FALSE;
  }
  const UCHAR* Cid = Host->Card.Cid;
  if (Host->CardIdentified && !BytesEqual(Host->KnownCid, Cid, sizeof(Host->KnownCid))) {
    Host->MediumChanged = TRUE;
  }
  CopyBytes(Host->KnownCid, Cid, sizeof(Host->KnownCid));
  Host->CardIdentified = TRUE;
  return TRUE;
}

// After power-up: CID, relative address, the clock switch, CSD.
static BOOLEAN ReadCardIdentity(PSD_HOST Host, USHORT CardType) {
  if (!ReadCid(Host)) {
    return FALSE;
  }
  if (!AssignRelativeAddress(Host, CardType)) {
    return FALSE;
  }
  SwitchToTransferClock(Host->Registers);
  return SendCommand(Host, CMD_SEND_CSD, Host->Card.RelativeAddress);
}

// The card has been identified as the given type and waits in stand-by.
static VOID EnterStandby(PSD_HOST Host, USHORT CardType) {
  Host->Card.CardState = CARD_STATE_STANDBY;
  Host->Card.CardType = CardType;
}

// The MultiMediaCard path of identification, run after the SD path failed.
// A card that refuses its first CMD0 or CMD1 reports no reason.
static BOOLEAN IdentifyMultiMediaCard(PSD_HOST Host) {
  if (!SendCommand(Host, CMD_GO_IDLE_STATE, COMMAND_ARGUMENT_NONE)) {
    Host->Card.Result = RESULT_OK;
    return FALSE;
  }
  if (!SendCommand(Host, CMD_SEND_OP_COND, COMMAND_ARGUMENT_NONE)) {
    Host->Card.Result = RESULT_OK;
    return FALSE;
  }
  if (!WaitForPowerUp(Host, CMD_SEND_OP_COND)) {
    return FALSE;
  }
  if (!ReadCardIdentity(Host, CARD_TYPE_MMC)) {
    return FALSE;
  }
  EnterStandby(Host, CARD_TYPE_MMC);
  return TRUE;
}

BOOLEAN IdentifyCard(PSD_HOST Host) {
  ForgetCardIdentity(Host);
  if (!SendCommand(Host, CMD_GO_IDLE_STATE, COMMAND_ARGUMENT_NONE)) {
    return FALSE;
  }
  Host->Card.Result = RESULT_OK;
  if (IdentifySdCard(Host)) {
    return TRUE;
  }
  return IdentifyMultiMediaCard(Host);
}

BOOLEAN IdentifySdCard(PSD_HOST Host) {
  ForgetCardIdentity(Host);
  if (!SendCommand(Host, CMD_GO_IDLE_STATE, COMMAND_ARGUMENT_NONE)) {
    return FALSE;
  }
  if (!SendCommand(Host, ACMD_SD_SEND_OP_COND, COMMAND_ARGUMENT_NONE)) {
    return FALSE;
  }
  if (!WaitForPowerUp(Host, ACMD_SD_SEND_OP_COND)) {
    return FALSE;
  }
  if (!ReadCardIdentity(Host, CARD_TYPE_SD)) {
    return FALSE;
  }
  EnterStandby(Host, CARD_TYPE_SD);
  return TRUE;
}

BOOLEAN WaitForCardReady(PSD_HOST Host) {
  if (!WaitForRegister(Host, REG_BUFFER_STATUS, BUFFER_STATUS_CARD_READY, STALLS_UNCOUNTED)) {
    Host->Card.Result = RESULT_TIMEOUT;
    return FALSE;
  }
  return TRUE;
}

// The card answered CMD16 and refused the length (BLOCK_LEN_ERROR in its
// status): it keeps its own block length. Any other error flag, or no
// answer at all, is a failure: the card may have taken the length or not,
// so nothing is known of the block it will move.
static BOOLEAN WasRefusedByCard(const SD_CARD* Card) {
  const ULONG Errors = Card->CardStatusWord & R1_ERROR_BITS;
  return (Card->Result == RESULT_NO_RESPONSE && Errors == R1_BLOCK_LEN_ERROR) ? TRUE : FALSE;
}

// The disk's geometry is settled anew for a card it was already in use on
// (a recovery, a bus reset): if it came out otherwise (the card refused
// CMD16 this time and not before, or the other way round), the system's
// idea of the medium no longer holds. It is told as a change, so that it
// reads the capacity again before it addresses another block.
static VOID NoteGeometry(PSD_HOST Host, USHORT LengthBefore, ULONG CountBefore) {
  const SD_CARD* Card = &Host->Card;
  // No geometry before: the first bring-up, or the first after a change
  // (already noted) or after an undecodable CSD.
  if (LengthBefore == 0 || CountBefore == 0) {
    return;
  }
  if (Card->BlockLength != LengthBefore || Card->BlockCount != CountBefore) {
    Host->MediumChanged = TRUE;
  }
}

// Decodes the CSD read at identification and settles the block length of
// the selected card: a card whose own block is not 512 bytes is told to use
// 512-byte blocks, so that the disk's logical block is the card's. A card
// that refuses keeps its own block length; an undecodable CSD leaves no
// block length at all. BlockCount follows the block length in use.
static BOOLEAN SettleBlockLength(PSD_HOST Host) {
  PSD_CARD Card = &Host->Card;
  const USHORT LengthBefore = Card->BlockLength;
  const ULONG CountBefore = Card->BlockCount;
  CSD_INFO Info;
  if (!DecodeCsd(Card, &Info)) {
    Card->BlockLength = 0;
    Card->BlockCount = 0;
    return TRUE;
  }
  USHORT Length = Info.BlockLength;
  if (Length != SECTOR_LENGTH) {
    const SHORT Before = Card->Result;
    if (SendCommand(Host, CMD_SET_BLOCKLEN, SECTOR_LENGTH)) {
      Length = SECTOR_LENGTH;
    } else if (WasRefusedByCard(Card)) {
      Card->Result = Before;
    } else {
      return FALSE;
    }
  }
  // Length is the card's own block or 512, which divides it.
  Card->BlockLength = Length;
  Card->BlockCount = Info.BlockCount * (Info.BlockLength / Length);
  NoteGeometry(Host, LengthBefore, CountBefore);
  return TRUE;
}

BOOLEAN SelectCard(PSD_HOST Host) {
  PSD_CARD Card = &Host->Card;
  if (!SendCommand(Host, CMD_SELECT_CARD, Card->RelativeAddress)) {
    Card->CardType = CARD_TYPE_NONE;
    return FALSE;
  }
  if (!WaitForCardReady(Host)) {
    return FALSE;
  }
  // An SD card runs on the 4-bit bus, a MultiMediaCard on the 1-bit bus; a
  // card of no known type cannot be selected.
  USHORT BusOption;
  if (Card->CardType == CARD_TYPE_SD) {
    BusOption = CARD_OPTION_FOUR_BIT_BUS;
  } else if (Card->CardType == CARD_TYPE_MMC) {
    BusOption = CARD_OPTION_ONE_BIT_BUS;
  } else {
    return FALSE;
  }
  if (!SetBusWidth(Host, BusOption)) {
    Card->CardType = CARD_TYPE_NONE;
    return FALSE;
  }
  if (!SettleBlockLength(Host)) {
    Card->CardType = CARD_TYPE_NONE;
    return FALSE;
  }
  Card->CardState = CARD_STATE_TRANSFER;
  return TRUE;
}

// Sets or clears the 1-bit bus bit of the card options, leaving the other
// bits as they are.
static VOID SetHostBusWidth(PUCHAR Registers, BOOLEAN OneBitBus) {
  const USHORT Option = ReadRegister16(Registers, REG_CARD_OPTION);
  const USHORT NewOption = OneBitBus ? static_cast<USHORT>(Option | CARD_OPTION_ONE_BIT_BUS)
                                     : static_cast<USHORT>(Option & ~CARD_OPTION_ONE_BIT_BUS);
  WriteRegister16(Registers, REG_CARD_OPTION, NewOption);
}

BOOLEAN SetBusWidth(PSD_HOST Host, USHORT OneBitBus) {
  if (Host->Card.CardType != CARD_TYPE_SD) {
    // A MultiMediaCard always runs on the 1-bit bus; it is told nothing.
    SetHostBusWidth(Host->Registers, TRUE);
    return TRUE;
  }
  const BOOLEAN WantOneBit = (OneBitBus != 0) ? TRUE : FALSE;
  const ULONG Argument = WantOneBit ? BUS_WIDTH_ARGUMENT_1BIT : BUS_WIDTH_ARGUMENT_4BIT;
  if (!SendCommand(Host, ACMD_SET_BUS_WIDTH, Argument)) {
    return FALSE;
  }
  SetHostBusWidth(Host->Registers, WantOneBit);
  return TRUE;
}

BOOLEAN DeselectCard(PSD_HOST Host) {
  PSD_CARD Card = &Host->Card;
  if (!SetBusWidth(Host, CARD_OPTION_ONE_BIT_BUS)) {
    Card->CardType = CARD_TYPE_NONE;
    return FALSE;
  }
  if (!SendCommand(Host, CMD_DESELECT_CARD, COMMAND_ARGUMENT_NONE)) {
    Card->CardType = CARD_TYPE_NONE;
    return FALSE;
  }
  Card->CardState = CARD_STATE_STANDBY;
  return TRUE;
}

BOOLEAN SendCardStatus(PSD_HOST Host) {
  return SendCommand(Host, CMD_SEND_STATUS, Host->Card.RelativeAddress);
}

// From the transfer state only deselection leads down; a failed deselection
// resets the controller.
static BOOLEAN LeaveTransferState(PSD_HOST Host, USHORT Target) {
  if (Target == CARD_STATE_TRANSFER) {
    return TRUE;
  }
  if (!DeselectCard(Host)) {
    SoftResetController(Host);
    return FALSE;
  }
  return TRUE;
}

BOOLEAN SetCardState(PSD_HOST Host, USHORT Target) {
  if (Target != CARD_STATE_STANDBY && Target != CARD_STATE_TRANSFER) {
    // Only stand-by and transfer can be asked for.
    Host->Card.Result = RESULT_INVALID;
    return FALSE;
  }
  const USHORT Current = Host->Card.CardState;
  if (Current == CARD_STATE_TRANSFER) {
    return LeaveTransferState(Host, Target);
  }
  if (Current != CARD_STATE_STANDBY) {
    // Not identified yet; a card without power needs the host set up first.
    if (Current == CARD_STATE_OFF) {
      InitializeHost(Host);
    }
    if (!IdentifyCard(Host)) {
      return FALSE;
    }
  }
  if (Target == CARD_STATE_STANDBY) {
    return TRUE;
  }
  return SelectCard(Host);
}

// Power off, controller reset, power on, host set-up.
static VOID PowerCycleCard(PSD_HOST Host) {
  SetCardPower(Host, FALSE);
  SoftResetController(Host);
  SetCardPower(Host, TRUE);
  InitializeHost(Host);
}

VOID RecoverCard(PSD_HOST Host) {
  // The card is identified from scratch, so a card exchanged in the meantime
  // is found anew. The state stays below transfer until the final selection
  // succeeds, so no command failure in here starts another recovery.
  PowerCycleCard(Host);
  if (!SetCardState(Host, CARD_STATE_TRANSFER)) {
    ActivityForceOff(Host);
  }
}

BOOLEAN PrepareCardForData(PSD_HOST Host) {
  PSD_CARD Card = &Host->Card;
  if (Card->CardState == CARD_STATE_TRANSFER) {
    return TRUE;
  }
  // A bring-up or recovery that stopped short (a card that never showed
  // ready after its selection, a card switched off) leaves the card in no
  // known state: it may even be selected already, still at its own block
  // length, which is not the one the data phase counts in. It is brought
  // up anew, from power-off, before any data command reaches it.
  RecoverCard(Host);
  if (Card->CardState == CARD_STATE_TRANSFER) {
    Card->Result = RESULT_OK;
    return TRUE;
  }
  if (Card->Result == RESULT_OK) {
    Card->Result = RESULT_NOT_READY;
  }
  return FALSE;
}

VOID BringUpInsertedCard(PSD_HOST Host) {
  // From here on the slot is believed, whatever this bring-up achieves.
  Host->CardAbsent = FALSE;
  ActivityOn(Host);
  // Power on and host set-up for the card found in the slot.
  SetCardPower(Host, TRUE);
  InitializeHost(Host);
  if (SetCardState(Host, CARD_STATE_TRANSFER)) {
    ActivityOff(Host);
    return;
  }
  ActivityForceOff(Host);
}

VOID DetectCardAtInit(PSD_HOST Host) {
  // The card events latched before the driver started (the card that was in
  // the slot at power-on) went with the resets of the host set-up: they
  // describe the card found now, which is no change of card.
  Host->MediumChanged = FALSE;
  Host->CardChangePending = FALSE;
  // The register is read directly: the card-present test reports no card
  // until the bring-up below has run.
  const USHORT CardStatus = ReadRegister16(Host->Registers, REG_CARD_STATUS);
  if (CardStatus & CARD_STATUS_CARD_PRESENT) {
    BringUpInsertedCard(Host);
    return;
  }
  SetCardPower(Host, FALSE);
}

VOID NoteCardChange(PSD_HOST Host) {
  Host->MediumChanged = TRUE;
  Host->CardChangePending = TRUE;
}

VOID BringUpChangedCard(PSD_HOST Host) {
  if (!Host->CardChangePending) {
    return;
  }
  Host->CardChangePending = FALSE;
  // Nothing of the card that left may be used for the one that came. Its
  // CID goes too: the change is already noted, and another CID found now
  // is that change, not a second one.
  Host->Card.BlockLength = 0;
  Host->Card.BlockCount = 0;
  Host->CardIdentified = FALSE;
  const USHORT CardStatus = ReadRegister16(Host->Registers, REG_CARD_STATUS);
  if (!(CardStatus & CARD_STATUS_CARD_PRESENT)) {
    Host->Card.CardType = CARD_TYPE_NONE;
    SetCardPower(Host, FALSE);
    return;
  }
  Host->CardAbsent = FALSE;
  ActivityOn(Host);
  PowerCycleCard(Host);
  if (SetCardState(Host, CARD_STATE_TRANSFER)) {
    ActivityOff(Host);
    return;
  }
  ActivityForceOff(Host);
}
