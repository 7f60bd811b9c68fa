// Placeholder: not yet written.
#include "driver/sdhost/transfer.h"

BOOLEAN ServiceInterrupt(PADAPTER_EXTENSION) { return FALSE; }
VOID FinishDataPhase(PADAPTER_EXTENSION) {}
VOID MoveChunk(PADAPTER_EXTENSION, PUCHAR, PSD_CARD) {}
VOID ReadDataPort(PUCHAR, PVOID, ULONG) {}
VOID WriteDataPort(PUCHAR, const VOID*, ULONG) {}
VOID ComputeProtectedAreaSize(PADAPTER_EXTENSION) {}
