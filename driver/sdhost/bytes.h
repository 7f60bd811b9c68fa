// Byte helpers. The driver links no runtime library, so these stand in for
// the usual ones.
#ifndef DRIVER_SDHOST_BYTES_H
#define DRIVER_SDHOST_BYTES_H

#include "platform/scsiport.h"

// Writes Count zero bytes at Buffer.
VOID ZeroBytes(PVOID Buffer, ULONG Count);

// Copies Count bytes from Source to Destination (the ranges do not overlap).
VOID CopyBytes(PVOID Destination, const VOID* Source, USHORT Count);

// TRUE when the first Count bytes of A and B are equal (so also for Count 0).
BOOLEAN BytesEqual(const VOID* A, const VOID* B, USHORT Count);

// Reverses the byte order of a 32-bit value: little-endian <-> big-endian.
ULONG SwapBytes32(ULONG Value);

// Reads a little-endian 16- or 32-bit value at any alignment.
USHORT ReadLe16(const UCHAR* Bytes);
ULONG ReadLe32(const UCHAR* Bytes);

// Reads a big-endian 32-bit value (a SCSI field) at any alignment.
ULONG ReadBe32(const UCHAR* Bytes);

// Writes a 32-bit value little-endian / big-endian at any alignment.
VOID WriteLe32(UCHAR* Bytes, ULONG Value);
VOID WriteBe32(UCHAR* Bytes, ULONG Value);

#endif  // DRIVER_SDHOST_BYTES_H
