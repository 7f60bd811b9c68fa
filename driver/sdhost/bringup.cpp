// Card bring-up: identification (SD memory card first, MultiMediaCard as the
// fallback), selection with the bus width, deselection, the status query,
// the full recovery and the bring-up of a card found at initialization.
#include "driver/sdhost/bringup.h"

#include "driver/sdhost/csd.h"
#include "driver/sdhost/bytes.h"
#include "driver/sdhost/commands.h"
#include "driver/sdhost/host.h"
#include "driver/sdhost/registers.h"

// Sends one command through the engine for the adapter's card.
static BOOLEAN SendCommand(PADAPTER_EXTENSION Adapter, PUCHAR Registers, USHORT CommandWord,
                           ULONG Argument) {
  return IssueCommand(Adapter, Registers, &Adapter->Card, CommandWord, Argument);
}

// Forgets what is known of the card before identification starts.
static VOID ForgetCardIdentity(PADAPTER_EXTENSION Adapter) {
  Adapter->Card.CardType = CARD_TYPE_NONE;
  Adapter->Card.RelativeAddress = 0;
  Adapter->Card.Ocr = 0;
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
static BOOLEAN WaitForPowerUp(PADAPTER_EXTENSION Adapter, PUCHAR Registers, USHORT OpCondWord) {
  PSD_CARD Card = &Adapter->Card;
  const ULONG Start = Card->StalledMicroseconds;
  for (;;) {
    if (!SendCommand(Adapter, Registers, OpCondWord, Card->Ocr)) {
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
static BOOLEAN AssignRelativeAddress(PADAPTER_EXTENSION Adapter, PUCHAR Registers,
                                     USHORT CardType) {
  const ULONG Argument = (CardType == CARD_TYPE_MMC) ? MMC_RELATIVE_ADDRESS : SD_CMD3_ARGUMENT;
  if (!SendCommand(Adapter, Registers, CMD_SEND_RELATIVE_ADDR, Argument)) {
    return FALSE;
  }
  if (CardType == CARD_TYPE_MMC) {
    Adapter->Card.RelativeAddress = MMC_RELATIVE_ADDRESS;
  }
  return TRUE;
}

// CMD2. A card whose CID differs from the one identified before is another
// card: the medium has changed, even when no card event was seen. Only a
// CMD2 that succeeded counts: a failed one may leave any bytes in Cid.
static BOOLEAN ReadCid(PADAPTER_EXTENSION Adapter, PUCHAR Registers) {
  if (!SendCommand(Adapter, Registers, CMD_ALL_SEND_CID, COMMAND_ARGUMENT_NONE)) {
    return FALSE;
  }
  const UCHAR* Cid = Adapter->Card.Cid;
  if (Adapter->CardIdentified && !BytesEqual(Adapter->KnownCid, Cid, sizeof(Adapter->KnownCid))) {
    Adapter->MediumChanged = TRUE;
  }
  CopyBytes(Adapter->KnownCid, Cid, sizeof(Adapter->KnownCid));
  Adapter->CardIdentified = TRUE;
  return TRUE;
}

// After power-up: CID, relative address, the clock switch, CSD.
static BOOLEAN ReadCardIdentity(PADAPTER_EXTENSION Adapter, PUCHAR Registers, USHORT CardType) {
  if (!ReadCid(Adapter, Registers)) {
    return FALSE;
  }
  if (!AssignRelativeAddress(Adapter, Registers, CardType)) {
    return FALSE;
  }
  SwitchToTransferClock(Registers);
  return SendCommand(Adapter, Registers, CMD_SEND_CSD, Adapter->Card.RelativeAddress);
}

// The card has been identified as the given type and waits in stand-by.
static BOOLEAN EnterStandby(PADAPTER_EXTENSION Adapter, USHORT CardType) {
  Adapter->Card.CardState = CARD_STATE_STANDBY;
  Adapter->Card.CardType = CardType;
  return TRUE;
}

// The MultiMediaCard path of identification, run after the SD path failed.
// A card that refuses its first CMD0 or CMD1 reports no reason.
static BOOLEAN IdentifyMultiMediaCard(PADAPTER_EXTENSION Adapter, PUCHAR Registers) {
  if (!SendCommand(Adapter, Registers, CMD_GO_IDLE_STATE, COMMAND_ARGUMENT_NONE)) {
    Adapter->Card.Result = RESULT_OK;
    return FALSE;
  }
  if (!SendCommand(Adapter, Registers, CMD_SEND_OP_COND, COMMAND_ARGUMENT_NONE)) {
    Adapter->Card.Result = RESULT_OK;
    return FALSE;
  }
  if (!WaitForPowerUp(Adapter, Registers, CMD_SEND_OP_COND)) {
    return FALSE;
  }
  if (!ReadCardIdentity(Adapter, Registers, CARD_TYPE_MMC)) {
    return FALSE;
  }
  return EnterStandby(Adapter, CARD_TYPE_MMC);
}

BOOLEAN IdentifyCard(PADAPTER_EXTENSION Adapter, PUCHAR Registers) {
  ForgetCardIdentity(Adapter);
  if (!SendCommand(Adapter, Registers, CMD_GO_IDLE_STATE, COMMAND_ARGUMENT_NONE)) {
    return FALSE;
  }
  Adapter->Card.Result = RESULT_OK;
  if (IdentifySdCard(Adapter, Registers)) {
    return TRUE;
  }
  return IdentifyMultiMediaCard(Adapter, Registers);
}

BOOLEAN IdentifySdCard(PADAPTER_EXTENSION Adapter, PUCHAR Registers) {
  ForgetCardIdentity(Adapter);
  if (!SendCommand(Adapter, Registers, CMD_GO_IDLE_STATE, COMMAND_ARGUMENT_NONE)) {
    return FALSE;
  }
  if (!SendCommand(Adapter, Registers, ACMD_SD_SEND_OP_COND, COMMAND_ARGUMENT_NONE)) {
    return FALSE;
  }
  if (!WaitForPowerUp(Adapter, Registers, ACMD_SD_SEND_OP_COND)) {
    return FALSE;
  }
  if (!ReadCardIdentity(Adapter, Registers, CARD_TYPE_SD)) {
    return FALSE;
  }
  return EnterStandby(Adapter, CARD_TYPE_SD);
}

// Bounded wait for the card-ready bit after selection.
static BOOLEAN WaitForCardReady(PADAPTER_EXTENSION Adapter, PUCHAR Registers) {
  ULONG Rounds = 0;
  while (!(ReadRegister16(Registers, REG_BUFFER_STATUS) & BUFFER_STATUS_CARD_READY)) {
    if (Rounds > POLL_LIMIT) {
      Adapter->Card.Result = RESULT_TIMEOUT;
      return FALSE;
    }
    Rounds++;
    ScsiPortStallExecution(STALL_POLL_US);
  }
  return TRUE;
}

// The card answered CMD16 and refused it (an error flag in its status):
// it keeps its own block length. No answer at all is a failure.
static BOOLEAN WasRefusedByCard(const SD_CARD* Card) {
  return (Card->Result == RESULT_NO_RESPONSE && (Card->CardStatusWord & R1_ERROR_BITS) != 0)
             ? TRUE
             : FALSE;
}

// Decodes the CSD read at identification and settles the block length of
// the selected card: a card whose own block is not 512 bytes is told to use
// 512-byte blocks, so that the disk's logical block is the card's. A card
// that refuses keeps its own block length; an undecodable CSD leaves no
// block length at all. BlockCount follows the block length in use.
static BOOLEAN SettleBlockLength(PADAPTER_EXTENSION Adapter, PUCHAR Registers) {
  PSD_CARD Card = &Adapter->Card;
  CSD_INFO Info;
  if (!DecodeCsd(Card, &Info)) {
    Card->BlockLength = 0;
    Card->BlockCount = 0;
    return TRUE;
  }
  USHORT Length = Info.BlockLength;
  if (Length != SECTOR_LENGTH) {
    const SHORT Before = Card->Result;
    if (SendCommand(Adapter, Registers, CMD_SET_BLOCKLEN, SECTOR_LENGTH)) {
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
  return TRUE;
}

BOOLEAN SelectCard(PADAPTER_EXTENSION Adapter, PUCHAR Registers) {
  PSD_CARD Card = &Adapter->Card;
  if (!SendCommand(Adapter, Registers, CMD_SELECT_CARD, Card->RelativeAddress)) {
    Card->CardType = CARD_TYPE_NONE;
    return FALSE;
  }
  if (!WaitForCardReady(Adapter, Registers)) {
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
  if (!SetBusWidth(Adapter, Registers, BusOption)) {
    Card->CardType = CARD_TYPE_NONE;
    return FALSE;
  }
  if (!SettleBlockLength(Adapter, Registers)) {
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

BOOLEAN SetBusWidth(PADAPTER_EXTENSION Adapter, PUCHAR Registers, USHORT OneBitBus) {
  if (Adapter->Card.CardType != CARD_TYPE_SD) {
    // A MultiMediaCard always runs on the 1-bit bus; it is told nothing.
    SetHostBusWidth(Registers, TRUE);
    return TRUE;
  }
  const BOOLEAN WantOneBit = (OneBitBus != 0) ? TRUE : FALSE;
  const ULONG Argument = WantOneBit ? BUS_WIDTH_ARGUMENT_1BIT : BUS_WIDTH_ARGUMENT_4BIT;
  if (!SendCommand(Adapter, Registers, ACMD_SET_BUS_WIDTH, Argument)) {
    return FALSE;
  }
  SetHostBusWidth(Registers, WantOneBit);
  return TRUE;
}

BOOLEAN DeselectCard(PADAPTER_EXTENSION Adapter, PUCHAR Registers) {
  PSD_CARD Card = &Adapter->Card;
  if (!SetBusWidth(Adapter, Registers, CARD_OPTION_ONE_BIT_BUS)) {
    Card->CardType = CARD_TYPE_NONE;
    return FALSE;
  }
  if (!SendCommand(Adapter, Registers, CMD_DESELECT_CARD, COMMAND_ARGUMENT_NONE)) {
    Card->CardType = CARD_TYPE_NONE;
    return FALSE;
  }
  Card->CardState = CARD_STATE_STANDBY;
  return TRUE;
}

BOOLEAN SendCardStatus(PADAPTER_EXTENSION Adapter, PUCHAR Registers) {
  return SendCommand(Adapter, Registers, CMD_SEND_STATUS, Adapter->Card.RelativeAddress);
}

// From the transfer state only deselection leads down; a failed deselection
// resets the controller.
static BOOLEAN LeaveTransferState(PADAPTER_EXTENSION Adapter, PUCHAR Registers, USHORT Target) {
  if (Target == CARD_STATE_TRANSFER) {
    return TRUE;
  }
  if (!DeselectCard(Adapter, Registers)) {
    SoftResetController(Adapter);
    return FALSE;
  }
  return TRUE;
}

BOOLEAN SetCardState(PADAPTER_EXTENSION Adapter, PUCHAR Registers, USHORT Target) {
  if (Target != CARD_STATE_STANDBY && Target != CARD_STATE_TRANSFER) {
    // Only stand-by and transfer can be asked for.
    Adapter->Card.Result = RESULT_INVALID;
    return FALSE;
  }
  const USHORT Current = Adapter->Card.CardState;
  if (Current == CARD_STATE_TRANSFER) {
    return LeaveTransferState(Adapter, Registers, Target);
  }
  if (Current != CARD_STATE_STANDBY) {
    // Not identified yet; a card without power needs the host set up first.
    if (Current == CARD_STATE_OFF && !InitializeHost(Adapter)) {
      return FALSE;
    }
    if (!IdentifyCard(Adapter, Registers)) {
      return FALSE;
    }
  }
  if (Target == CARD_STATE_STANDBY) {
    return TRUE;
  }
  return SelectCard(Adapter, Registers);
}

// Power off, controller reset, power on, host set-up.
static BOOLEAN PowerCycleCard(PADAPTER_EXTENSION Adapter) {
  if (!SetCardPower(Adapter, FALSE)) {
    return FALSE;
  }
  if (!SoftResetController(Adapter)) {
    return FALSE;
  }
  if (!SetCardPower(Adapter, TRUE)) {
    return FALSE;
  }
  return InitializeHost(Adapter);
}

VOID RecoverCard(PADAPTER_EXTENSION Adapter) {
  // The card is identified from scratch, so a card exchanged in the meantime
  // is found anew. The state stays below transfer until the final selection
  // succeeds, so no command failure in here starts another recovery.
  if (!PowerCycleCard(Adapter) ||
      !SetCardState(Adapter, Adapter->Registers, CARD_STATE_TRANSFER)) {
    ActivityForceOff(Adapter);
  }
}

// Power on and host set-up for a card found in the slot.
static BOOLEAN PowerUpCard(PADAPTER_EXTENSION Adapter) {
  if (!SetCardPower(Adapter, TRUE)) {
    return FALSE;
  }
  return InitializeHost(Adapter);
}

VOID BringUpInsertedCard(PADAPTER_EXTENSION Adapter) {
  // From here on the slot is believed, whatever this bring-up achieves.
  Adapter->CardAbsent = FALSE;
  ActivityOn(Adapter);
  if (PowerUpCard(Adapter) && SetCardState(Adapter, Adapter->Registers, CARD_STATE_TRANSFER)) {
    ActivityOff(Adapter);
    return;
  }
  ActivityForceOff(Adapter);
}

VOID DetectCardAtInit(PADAPTER_EXTENSION Adapter) {
  // The register is read directly: the card-present test reports no card
  // until the bring-up below has run.
  const USHORT CardStatus = ReadRegister16(Adapter->Registers, REG_CARD_STATUS);
  if (CardStatus & CARD_STATUS_CARD_PRESENT) {
    BringUpInsertedCard(Adapter);
    return;
  }
  SetCardPower(Adapter, FALSE);
}

VOID NoteCardChange(PADAPTER_EXTENSION Adapter) {
  Adapter->MediumChanged = TRUE;
  Adapter->CardChangePending = TRUE;
}

VOID BringUpChangedCard(PADAPTER_EXTENSION Adapter) {
  if (!Adapter->CardChangePending) {
    return;
  }
  Adapter->CardChangePending = FALSE;
  // Nothing of the card that left may be used for the one that came.
  Adapter->Card.BlockLength = 0;
  Adapter->Card.BlockCount = 0;
  const USHORT CardStatus = ReadRegister16(Adapter->Registers, REG_CARD_STATUS);
  if (!(CardStatus & CARD_STATUS_CARD_PRESENT)) {
    Adapter->Card.CardType = CARD_TYPE_NONE;
    SetCardPower(Adapter, FALSE);
    return;
  }
  Adapter->CardAbsent = FALSE;
  ActivityOn(Adapter);
  if (PowerCycleCard(Adapter) && SetCardState(Adapter, Adapter->Registers, CARD_STATE_TRANSFER)) {
    ActivityOff(Adapter);
    return;
  }
  ActivityForceOff(Adapter);
}
