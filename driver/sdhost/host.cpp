// Small controller operations: PCI configuration access, card power and
// enable, host initialization, the soft reset, the activity indicator, the
// slot tests and the status clear.
#include "driver/sdhost/host.h"

#include "driver/sdhost/bringup.h"
#include "driver/sdhost/commands.h"
#include "driver/sdhost/registers.h"

// Writes one byte of the controller's PCI configuration space.
static VOID WriteConfigByte(PSD_HOST Host, USHORT Offset, UCHAR Value) {
  UCHAR Byte = Value;
  PciConfigAccess(Host, Offset, &Byte, sizeof(Byte), PCI_CONFIG_WRITE);
}

// One stall of a wait, counted toward the card's time or not.
static VOID Stall(PSD_HOST Host, ULONG Microseconds, STALL_ACCOUNTING Accounting) {
  if (Accounting == STALLS_COUNTED_FOR_CARD) {
    StallForCard(&Host->Card, Microseconds);
  } else {
    ScsiPortStallExecution(Microseconds);
  }
}

VOID PulseSoftReset(PSD_HOST Host, STALL_ACCOUNTING Accounting) {
  // The reset clears the card events the controller latched. One latched
  // and not seen yet is a change of card all the same: lost here, it would
  // leave the change unreported when no bring-up after it reaches the CID.
  if (CardEventsOf(Host, ReadRegister16(Host->Registers, REG_CARD_STATUS)) != 0) {
    NoteCardChange(Host);
  }
  WriteRegister16(Host->Registers, REG_SOFT_RESET, SOFT_RESET_ASSERT);
  Stall(Host, STALL_SETTLE_US, Accounting);
  WriteRegister16(Host->Registers, REG_SOFT_RESET, SOFT_RESET_RELEASE);
  Stall(Host, STALL_SETTLE_US, Accounting);
}

BOOLEAN WaitForRegister(PSD_HOST Host, ULONG Offset, USHORT Bits, STALL_ACCOUNTING Accounting) {
  ULONG Rounds = 0;
  while (!(ReadRegister16(Host->Registers, Offset) & Bits)) {
    if (Rounds > POLL_LIMIT) {
      return FALSE;
    }
    Rounds++;
    Stall(Host, STALL_POLL_US, Accounting);
  }
  return TRUE;
}

BOOLEAN PciConfigAccess(PSD_HOST Host, USHORT Offset, PVOID Buffer, ULONG Length,
                        USHORT Direction) {
  // The byte counts the port driver returns are not looked at.
  if (Direction == PCI_CONFIG_READ) {
    // Reads always start at the beginning of configuration space.
    ScsiPortGetBusData(Host->PortContext, PCIConfiguration, Host->BusNumber, Host->SlotNumber,
                       Buffer, Length);
    return TRUE;
  }
  if (Direction == PCI_CONFIG_WRITE) {
    ScsiPortSetBusDataByOffset(Host->PortContext, PCIConfiguration, Host->BusNumber,
                               Host->SlotNumber, Buffer, Offset, Length);
    return TRUE;
  }
  return FALSE;
}

VOID SetCardPower(PSD_HOST Host, BOOLEAN On) {
  const BOOLEAN PowerOn = (On == TRUE) ? TRUE : FALSE;
  Host->Card.CardState = PowerOn ? CARD_STATE_POWERED : CARD_STATE_OFF;
  // The three power bytes, in this order, on and off alike.
  WriteConfigByte(Host, PCI_CONFIG_POWER_0, PowerOn ? PCI_POWER_0_ON : PCI_POWER_OFF);
  WriteConfigByte(Host, PCI_CONFIG_POWER_1, PowerOn ? PCI_POWER_1_ON : PCI_POWER_OFF);
  WriteConfigByte(Host, PCI_CONFIG_POWER_2, PowerOn ? PCI_POWER_2_ON : PCI_POWER_OFF);
  ScsiPortStallExecution(STALL_POWER_US);
}

VOID SetCardEnable(PSD_HOST Host, BOOLEAN On) {
  // The card-control byte takes the same value when enabling and disabling.
  WriteConfigByte(Host, PCI_CONFIG_CARD_CONTROL, PCI_CARD_CONTROL_VALUE);
  WriteRegister16(Host->Registers, REG_CARD_ENABLE,
                  (On == TRUE) ? CARD_ENABLE_ON : CARD_ENABLE_OFF);
  ScsiPortStallExecution(STALL_POWER_US);
}

// The card-event interrupts are masked as the host set them up, and the
// events found stuck besides.
static VOID WriteCardInterruptMask(PSD_HOST Host) {
  WriteRegister16(Host->Registers, REG_CARD_INT_MASK,
                  static_cast<USHORT>(CARD_INT_MASK_VALUE | Host->MaskedCardEvents));
}

// A masked event is acknowledged again; the ones that now stay cleared are
// unmasked. Whether the slot changed while they were masked cannot be told,
// so a released event counts as a change of card.
static VOID ReleaseMaskedCardEvents(PSD_HOST Host) {
  const USHORT Masked = Host->MaskedCardEvents;
  ClearStatusBits(Host->Registers, Masked, STATUS_BITS_NONE);
  const USHORT CardStatus = ReadRegister16(Host->Registers, REG_CARD_STATUS);
  if (CardStatus == REGISTER_READ_FAILED) {
    return;
  }
  const USHORT Released = static_cast<USHORT>(Masked & ~CardStatus);
  if (Released == 0) {
    return;
  }
  Host->MaskedCardEvents = static_cast<USHORT>(Masked & ~Released);
  WriteCardInterruptMask(Host);
  NoteCardChange(Host);
}

VOID InitializeHost(PSD_HOST Host) {
  PUCHAR Registers = Host->Registers;
  Host->Card.CommandWord = 0;
  SetCardEnable(Host, TRUE);
  PulseSoftReset(Host, STALLS_UNCOUNTED);
  // An event found stuck stays masked: the reset does not unstick a detect
  // line, and unmasked it would count as a change of card again at every
  // set-up. The slot test unmasks it once it stays cleared.
  WriteCardInterruptMask(Host);
  WriteRegister16(Registers, REG_BUFFER_INT_MASK, BUFFER_INT_MASK_VALUE);
  WriteRegister16(Registers, REG_CARD_OPTION, CARD_OPTION_INITIAL);
  WriteRegister16(Registers, REG_CARD_ENABLE, CARD_ENABLE_OFF);
  WriteRegister16(Registers, REG_CLOCK_CONTROL, CLOCK_CONTROL_IDENTIFICATION);
  ScsiPortStallExecution(STALL_SETTLE_US);
  WriteRegister16(Registers, REG_CARD_ENABLE, CARD_ENABLE_ON);
}

VOID SoftResetController(PSD_HOST Host) {
  ActivityForceOff(Host);
  PulseSoftReset(Host, STALLS_UNCOUNTED);
}

// Masks every event of both status registers.
static VOID MaskAllInterrupts(PUCHAR Registers) {
  WriteRegister16(Registers, REG_CARD_INT_MASK, INT_MASK_ALL);
  WriteRegister16(Registers, REG_BUFFER_INT_MASK, INT_MASK_ALL);
}

VOID PowerDownHost(PSD_HOST Host) {
  // A card with power may still be programming the last block written; it
  // keeps its data only if its power stays on until it is done. The wait
  // is bounded: a card that stays busy loses its power all the same. The
  // result a REQUEST SENSE is still to report is kept.
  if (Host->Card.CardState != CARD_STATE_OFF) {
    const SHORT Result = Host->Card.Result;
    WaitForCardReady(Host);
    Host->Card.Result = Result;
  }
  MaskAllInterrupts(Host->Registers);
  ActivityForceOff(Host);
  SetCardPower(Host, FALSE);
}

VOID RestoreHostConfiguration(PSD_HOST Host) {
  WriteConfigByte(Host, PCI_CONFIG_CARD_CONTROL, PCI_CARD_CONTROL_VALUE);
}

VOID ReinitializeHost(PSD_HOST Host) {
  const BOOLEAN MediumChanged = Host->MediumChanged;
  const BOOLEAN CardChangePending = Host->CardChangePending;
  InitializeHost(Host);
  SoftResetController(Host);
  Host->MediumChanged = MediumChanged;
  Host->CardChangePending = CardChangePending;
  // The card lost its power with the slot: the next data command brings it
  // up from power-off.
  Host->Card.CardState = CARD_STATE_OFF;
  Host->Card.CommandWord = 0;
}

VOID ActivityOn(PSD_HOST Host) {
  Host->ActivityCount++;
  Host->AccessActive = TRUE;
  if (Host->ActivityCount > 0) {
    WriteRegister16(Host->Registers, REG_ACTIVITY, ACTIVITY_LIT);
  }
}

VOID ActivityOff(PSD_HOST Host) {
  Host->ActivityCount--;
  Host->AccessActive = FALSE;
  if (Host->ActivityCount < 0) {
    Host->ActivityCount = 0;
  }
  if (Host->ActivityCount <= 0) {
    WriteRegister16(Host->Registers, REG_ACTIVITY, ACTIVITY_DARK);
  }
}

VOID ActivityForceOff(PSD_HOST Host) {
  Host->AccessActive = FALSE;
  Host->ActivityCount = 0;
  WriteRegister16(Host->Registers, REG_ACTIVITY, ACTIVITY_DARK);
}

BOOLEAN IsCardPresent(PSD_HOST Host) {
  // Until a bring-up has run, there is no card whatever the slot shows; the
  // controller is not even asked, unless a card event since says otherwise.
  if (Host->CardAbsent && !Host->CardChangePending) {
    return FALSE;
  }
  if (Host->MaskedCardEvents != 0) {
    ReleaseMaskedCardEvents(Host);
  }
  const USHORT CardStatus = ReadRegister16(Host->Registers, REG_CARD_STATUS);
  // A card event the interrupt routine has not seen yet counts as well.
  const USHORT Events = CardEventsOf(Host, CardStatus);
  if (Events != 0) {
    AcknowledgeCardEvents(Host, Events);
  }
  return (CardStatus & CARD_STATUS_CARD_PRESENT) ? TRUE : FALSE;
}

USHORT CardEventsOf(PSD_HOST Host, USHORT CardStatus) {
  if (CardStatus == REGISTER_READ_FAILED) {
    return 0;
  }
  return static_cast<USHORT>(CardStatus & CARD_STATUS_CARD_EVENTS & ~Host->MaskedCardEvents);
}

VOID AcknowledgeCardEvents(PSD_HOST Host, USHORT Events) {
  ClearStatusBits(Host->Registers, Events, STATUS_BITS_NONE);
  NoteCardChange(Host);
  const USHORT Stuck = static_cast<USHORT>(
      CardEventsOf(Host, ReadRegister16(Host->Registers, REG_CARD_STATUS)) & Events);
  if (Stuck == 0) {
    return;
  }
  Host->MaskedCardEvents = static_cast<USHORT>(Host->MaskedCardEvents | Stuck);
  WriteCardInterruptMask(Host);
}

BOOLEAN IsWriteProtected(PSD_HOST Host) {
  return (ReadRegister16(Host->Registers, REG_CARD_STATUS) & CARD_STATUS_WRITABLE) ? FALSE : TRUE;
}

VOID ClearStatusBits(PUCHAR Registers, USHORT CardStatusMask, USHORT BufferStatusMask) {
  // A latched status bit clears when written as 0 and keeps its value when
  // written as 1, so the complement of the mask clears exactly those bits.
  // The register is not read first: an event latched between a read and the
  // write-back would be cleared unseen. A zero mask leaves its register alone.
  if (CardStatusMask != STATUS_BITS_NONE) {
    WriteRegister16(Registers, REG_CARD_STATUS, static_cast<USHORT>(~CardStatusMask));
  }
  if (BufferStatusMask != STATUS_BITS_NONE) {
    WriteRegister16(Registers, REG_BUFFER_STATUS, static_cast<USHORT>(~BufferStatusMask));
  }
}

BOOLEAN IsAccessBlocked(PSD_HOST Host) {
  Host->Card.Result = RESULT_OK;
  const BOOLEAN ExclusivePath = (Host->AccessFlags & ACCESS_FLAG_EXCLUSIVE_PATH) != 0;
  const BOOLEAN LockHeld = (Host->AccessFlags & ACCESS_FLAG_LOCK_HELD) != 0;
  if (ExclusivePath != LockHeld) {
    Host->Card.Result = RESULT_PROTECTED;
    return TRUE;
  }
  return FALSE;
}
