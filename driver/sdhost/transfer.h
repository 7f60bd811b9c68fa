// The interrupt routine and the programmed-I/O data phase.
#ifndef DRIVER_SDHOST_TRANSFER_H
#define DRIVER_SDHOST_TRANSFER_H

#include "driver/miniport/adapter.h"

// SIZE_OF_PROTECTED_AREA: bytes 4..7 of the card's SD status, most
// significant byte first.
constexpr ULONG SD_STATUS_PROTECTED_AREA_OFFSET = 4;

// After a protected-area multi-block write the card's state is polled while
// the round count is at most this; then the transmission is stopped (CMD12).
constexpr ULONG PROTECTED_WRITE_POLL_LIMIT = 10;

BOOLEAN ServiceInterrupt(PADAPTER_EXTENSION Adapter);
VOID FinishDataPhase(PADAPTER_EXTENSION Adapter);
VOID MoveChunk(PADAPTER_EXTENSION Adapter, PUCHAR Registers, PSD_CARD Card);
VOID ReadDataPort(PUCHAR Registers, PVOID Destination, ULONG Length);
VOID WriteDataPort(PUCHAR Registers, const VOID* Source, ULONG Length);
VOID ComputeProtectedAreaSize(PADAPTER_EXTENSION Adapter);

#endif  // DRIVER_SDHOST_TRANSFER_H
