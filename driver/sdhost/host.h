// Small controller operations: PCI configuration access, card power and
// enable, host initialization, soft reset, the activity indicator, the slot,
// and which path may use the card.
#ifndef DRIVER_SDHOST_HOST_H
#define DRIVER_SDHOST_HOST_H

#include "driver/sdhost/card.h"

BOOLEAN PciConfigAccess(PSD_HOST Host, USHORT Offset, PVOID Buffer, ULONG Length, USHORT Direction);
VOID SetCardPower(PSD_HOST Host, BOOLEAN On);
VOID SetCardEnable(PSD_HOST Host, BOOLEAN On);
VOID InitializeHost(PSD_HOST Host);
VOID SoftResetController(PSD_HOST Host);

// The host before the controller loses power: the card has finished
// programming (a bounded wait), no interrupt can be raised, the indicator
// is dark and the card's power is off. The card is then to be brought up
// anew before it is used.
VOID PowerDownHost(PSD_HOST Host);
// The card-control byte of configuration space, as the host set it up; the
// controller lost it with its power.
VOID RestoreHostConfiguration(PSD_HOST Host);
// The host set up again after the controller had lost its power: registers
// and interrupt masks as at load. The card events latched by the power-up
// describe the card found now, not a change: whether it is another card is
// told by its CID at the next bring-up, which the first data command runs.
VOID ReinitializeHost(PSD_HOST Host);

// How a wait's stalls are counted: toward the card's own time
// (SD_CARD::StalledMicroseconds, which the command engine's waits add to and
// the power-up wait is bounded by), or not.
enum STALL_ACCOUNTING { STALLS_UNCOUNTED, STALLS_COUNTED_FOR_CARD };

// One soft reset pulse: the register goes low, then high, each held for the
// settling delay. The controller stops a data phase and keeps its set-up;
// the card events it had latched are noted as a change of card first.
VOID PulseSoftReset(PSD_HOST Host, STALL_ACCOUNTING Accounting);

// The one bounded register wait: reads the 16-bit register at Offset until
// one of Bits is set, with a poll stall between reads; FALSE once the round
// count passes POLL_LIMIT (about 1.5 s).
BOOLEAN WaitForRegister(PSD_HOST Host, ULONG Offset, USHORT Bits, STALL_ACCOUNTING Accounting);
VOID ActivityOn(PSD_HOST Host);
VOID ActivityOff(PSD_HOST Host);
VOID ActivityForceOff(PSD_HOST Host);
BOOLEAN IsCardPresent(PSD_HOST Host);
// Acknowledges card events seen in the card status and notes the change. An
// event that latches again at once (a stuck detect line) is masked from the
// interrupt, so the level-triggered line can drop; IsCardPresent unmasks it
// once it stays cleared.
VOID AcknowledgeCardEvents(PSD_HOST Host, USHORT Events);
// The card events of a card status that count: those not masked as stuck.
USHORT CardEventsOf(PSD_HOST Host, USHORT CardStatus);
// The one write-protect test: TRUE when the slot reports the card write
// protected (the writable bit clear, as it also reads with no card).
BOOLEAN IsWriteProtected(PSD_HOST Host);
VOID ClearStatusBits(PUCHAR Registers, USHORT CardStatusMask, USHORT BufferStatusMask);

// Exclusive-access check: TRUE when the request's path may not use the card
// (Result is then RESULT_PROTECTED): the exclusive path without the lock, or
// any other path while the lock is held. FALSE leaves Result at RESULT_OK.
BOOLEAN IsAccessBlocked(PSD_HOST Host);

#endif  // DRIVER_SDHOST_HOST_H
