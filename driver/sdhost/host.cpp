// Placeholder: not yet written.
#include "driver/sdhost/host.h"

BOOLEAN PciConfigAccess(PADAPTER_EXTENSION, USHORT, PVOID, ULONG, USHORT) { return FALSE; }
BOOLEAN SetCardPower(PADAPTER_EXTENSION, BOOLEAN) { return TRUE; }
BOOLEAN SetCardEnable(PADAPTER_EXTENSION, BOOLEAN) { return TRUE; }
BOOLEAN InitializeHost(PADAPTER_EXTENSION) { return TRUE; }
BOOLEAN SoftResetController(PADAPTER_EXTENSION) { return TRUE; }
VOID ActivityOn(PADAPTER_EXTENSION) {}
VOID ActivityOff(PADAPTER_EXTENSION) {}
VOID ActivityForceOff(PADAPTER_EXTENSION) {}
BOOLEAN IsCardPresent(PADAPTER_EXTENSION) { return FALSE; }
BOOLEAN IsWriteProtected(PADAPTER_EXTENSION) { return FALSE; }
VOID ClearStatusBits(PUCHAR, USHORT, USHORT) {}
