// READ CAPACITY, READ(10), WRITE(10) and the two routines that start a
// multi-block data command.
#ifndef DRIVER_DISK_BLOCKS_H
#define DRIVER_DISK_BLOCKS_H

#include "driver/sdhost/card.h"

// READ CAPACITY data: two big-endian 32-bit numbers.
constexpr ULONG READ_CAPACITY_DATA_LENGTH = 8;
constexpr ULONG READ_CAPACITY_LAST_BLOCK_OFFSET = 0;
constexpr ULONG READ_CAPACITY_BLOCK_LENGTH_OFFSET = 4;

// A card byte address is 32 bits: a logical block whose byte address has
// bits above these cannot be reached.
constexpr ULONG CARD_ADDRESS_BITS = 32;

// The one byte-address computation: the card byte address of a block of
// BlockLength bytes. FALSE, with Result RESULT_INVALID, when the address does
// not fit in 32 bits: a wrapped address would reach the wrong blocks.
BOOLEAN CardAddressOfBlock(PSD_HOST Host, ULONG Block, PULONG Address);

VOID ReadCapacity(PSD_HOST Host, PSCSI_REQUEST_BLOCK Srb);
VOID ReadBlocks(PSD_HOST Host, PSCSI_REQUEST_BLOCK Srb);
VOID WriteBlocks(PSD_HOST Host, PSCSI_REQUEST_BLOCK Srb);
VOID StartMultiBlockRead(PSD_HOST Host, ULONG Address, PVOID Buffer, ULONG Length);
VOID StartMultiBlockWrite(PSD_HOST Host, ULONG Address, PVOID Buffer, ULONG Length);

#endif  // DRIVER_DISK_BLOCKS_H
