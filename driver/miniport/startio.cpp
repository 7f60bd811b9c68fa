// Placeholder: not yet written.
#include "driver/miniport/adapter.h"

BOOLEAN NTAPI HwStartIo(PVOID, PSCSI_REQUEST_BLOCK) { return TRUE; }
VOID CompleteRequest(PADAPTER_EXTENSION, PSCSI_REQUEST_BLOCK) {}
BOOLEAN IsAccessBlocked(PADAPTER_EXTENSION) { return FALSE; }
