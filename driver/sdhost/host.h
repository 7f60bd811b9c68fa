// Small controller operations: PCI configuration access, card power and
// enable, host initialization, soft reset, the activity indicator, the slot.
#ifndef DRIVER_SDHOST_HOST_H
#define DRIVER_SDHOST_HOST_H

#include "driver/miniport/adapter.h"

BOOLEAN PciConfigAccess(PADAPTER_EXTENSION Adapter, USHORT Offset, PVOID Buffer, ULONG Length,
                        USHORT Direction);
BOOLEAN SetCardPower(PADAPTER_EXTENSION Adapter, BOOLEAN On);
BOOLEAN SetCardEnable(PADAPTER_EXTENSION Adapter, BOOLEAN On);
BOOLEAN InitializeHost(PADAPTER_EXTENSION Adapter);
BOOLEAN SoftResetController(PADAPTER_EXTENSION Adapter);
VOID ActivityOn(PADAPTER_EXTENSION Adapter);
VOID ActivityOff(PADAPTER_EXTENSION Adapter);
VOID ActivityForceOff(PADAPTER_EXTENSION Adapter);
BOOLEAN IsCardPresent(PADAPTER_EXTENSION Adapter);
BOOLEAN IsWriteProtected(PADAPTER_EXTENSION Adapter);
VOID ClearStatusBits(PUCHAR Registers, USHORT CardStatusMask, USHORT BufferStatusMask);

#endif  // DRIVER_SDHOST_HOST_H
