// Byte helpers. Plain loops: the driver has no runtime library to call.
#include "driver/sdhost/bytes.h"

// Byte-level helpers for the driver: zeroing, copying and comparing buffers, and reading or
// writing 16- and 32-bit values at any alignment. Big-endian reads and writes reuse the
// little-endian ones, reversing the value with SwapBytes32.
constexpr ULONG BITS_PER_BYTE = 8;
constexpr ULONG BYTE_MASK = 0xFF;

// Index 0 is the least significant byte, so ByteOf(0x12345678, 1) is 0x56.
static UCHAR ByteOf(ULONG Value, ULONG Index) {
  return static_cast<UCHAR>((Value >> (Index * BITS_PER_BYTE)) & BYTE_MASK);
}

VOID ZeroBytes(PVOID Buffer, ULONG Count) {
  PUCHAR Bytes = static_cast<PUCHAR>(Buffer);
  for (ULONG Index = 0; Index < Count; ++Index) {
    Bytes[Index] = 0;
  }
}

// Count is a USHORT, so one call moves at most 65535 bytes; Count 0 moves none.
VOID CopyBytes(PVOID Destination, const VOID* Source, USHORT Count) {
  PUCHAR To = static_cast<PUCHAR>(Destination);
  const UCHAR* From = static_cast<const UCHAR*>(Source);
  for (USHORT Index = 0; Index < Count; ++Index) {
    To[Index] = From[Index];
  }
}

BOOLEAN BytesEqual(const VOID* A, const VOID* B, USHORT Count) {
  const UCHAR* Left = static_cast<const UCHAR*>(A);
  const UCHAR* Right = static_cast<const UCHAR*>(B);
  for (USHORT Index = 0; Index < Count; ++Index) {
    if (Left[Index] != Right[Index]) {
      return FALSE;
    }
  }
  return TRUE;
}

// Each byte moves to the mirrored position, e.g. 0x12345678 becomes 0x78563412.
ULONG SwapBytes32(ULONG Value) {
  return (static_cast<ULONG>(ByteOf(Value, 0)) << (3 * BITS_PER_BYTE)) |
         (static_cast<ULONG>(ByteOf(Value, 1)) << (2 * BITS_PER_BYTE)) |
         (static_cast<ULONG>(ByteOf(Value, 2)) << BITS_PER_BYTE) |
         static_cast<ULONG>(ByteOf(Value, 3));
}

USHORT ReadLe16(const UCHAR* Bytes) {
  return static_cast<USHORT>(Bytes[0] | (Bytes[1] << BITS_PER_BYTE));
}

ULONG ReadLe32(const UCHAR* Bytes) {
  return static_cast<ULONG>(Bytes[0]) | (static_cast<ULONG>(Bytes[1]) << BITS_PER_BYTE) |
         (static_cast<ULONG>(Bytes[2]) << (2 * BITS_PER_BYTE)) |
         (static_cast<ULONG>(Bytes[3]) << (3 * BITS_PER_BYTE));
}

// Bytes 12 34 56 78 read 0x78563412 little-endian, and the swap gives 0x12345678.
ULONG ReadBe32(const UCHAR* Bytes) {
  return SwapBytes32(ReadLe32(Bytes));
}

VOID WriteLe32(UCHAR* Bytes, ULONG Value) {
  for (ULONG Index = 0; Index < sizeof(ULONG); ++Index) {
    Bytes[Index] = ByteOf(Value, Index);
  }
}

// Swapping first puts the most significant byte at Bytes[0].
VOID WriteBe32(UCHAR* Bytes, ULONG Value) {
  WriteLe32(Bytes, SwapBytes32(Value));
}
