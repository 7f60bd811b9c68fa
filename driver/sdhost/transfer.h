// The interrupt routine and the programmed-I/O data phase.
#ifndef DRIVER_SDHOST_TRANSFER_H
#define DRIVER_SDHOST_TRANSFER_H

#include "driver/miniport/adapter.h"

BOOLEAN ServiceInterrupt(PADAPTER_EXTENSION Adapter);
VOID FinishDataPhase(PADAPTER_EXTENSION Adapter);
VOID MoveChunk(PADAPTER_EXTENSION Adapter, PUCHAR Registers, PSD_CARD Card);
VOID ReadDataPort(PUCHAR Registers, PVOID Destination, ULONG Length);
VOID WriteDataPort(PUCHAR Registers, const VOID* Source, ULONG Length);
VOID ComputeProtectedAreaSize(PADAPTER_EXTENSION Adapter);

#endif  // DRIVER_SDHOST_TRANSFER_H
