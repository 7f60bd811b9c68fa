// Small controller operations: PCI configuration access, card power and
// enable, host initialization, soft reset, the activity indicator, the slot,
// and which path may use the card.
#ifndef DRIVER_SDHOST_HOST_H
#define DRIVER_SDHOST_HOST_H

#include "driver/sdhost/card.h"

BOOLEAN PciConfigAccess(PSD_HOST Host, USHORT Offset, PVOID Buffer, ULONG Length,
                        USHORT Direction);
BOOLEAN SetCardPower(PSD_HOST Host, BOOLEAN On);
BOOLEAN SetCardEnable(PSD_HOST Host, BOOLEAN On);
BOOLEAN InitializeHost(PSD_HOST Host);
BOOLEAN SoftResetController(PSD_HOST Host);
VOID ActivityOn(PSD_HOST Host);
VOID ActivityOff(PSD_HOST Host);
VOID ActivityForceOff(PSD_HOST Host);
BOOLEAN IsCardPresent(PSD_HOST Host);
BOOLEAN IsWriteProtected(PSD_HOST Host);
VOID ClearStatusBits(PUCHAR Registers, USHORT CardStatusMask, USHORT BufferStatusMask);

// Exclusive-access check: TRUE when the request's path may not use the card
// (Result is then RESULT_PROTECTED): the exclusive path without the lock, or
// any other path while the lock is held. FALSE leaves Result at RESULT_OK.
BOOLEAN IsAccessBlocked(PSD_HOST Host);

#endif  // DRIVER_SDHOST_HOST_H
