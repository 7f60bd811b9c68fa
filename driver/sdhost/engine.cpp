// Placeholder: not yet written.
#include "driver/sdhost/commands.h"

BOOLEAN IssueCommand(PADAPTER_EXTENSION, PUCHAR, PSD_CARD, ULONG, ULONG) { return FALSE; }
BOOLEAN DecodeResponse(USHORT, PUCHAR, PSD_CARD) { return FALSE; }
VOID SetBlockLength(PUCHAR, PSD_CARD) {}
VOID SetupMultiBlock(PUCHAR, PSD_CARD) {}
