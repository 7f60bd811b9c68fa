// READ CAPACITY, READ(10), WRITE(10) and the two routines that start a
// multi-block data command.
#ifndef DRIVER_DISK_BLOCKS_H
#define DRIVER_DISK_BLOCKS_H

#include "driver/miniport/adapter.h"

constexpr ULONG READ_CAPACITY_DATA_LENGTH = 8;

VOID ReadCapacity(PADAPTER_EXTENSION Adapter, PSCSI_REQUEST_BLOCK Srb);
VOID ReadBlocks(PADAPTER_EXTENSION Adapter, PSCSI_REQUEST_BLOCK Srb);
VOID WriteBlocks(PADAPTER_EXTENSION Adapter, PSCSI_REQUEST_BLOCK Srb);
VOID StartMultiBlockRead(PADAPTER_EXTENSION Adapter, ULONG Address, PVOID Buffer, ULONG Length);
VOID StartMultiBlockWrite(PADAPTER_EXTENSION Adapter, ULONG Address, PVOID Buffer, ULONG Length);

#endif  // DRIVER_DISK_BLOCKS_H
