// The cylinder-head-sector geometry of a capacity: a pure computation.
#include "driver/disk/csd.h"

typedef struct _GEOMETRY_ROW {
  ULONG MaximumCapacity;  // inclusive upper bound, in bytes
  ULONG Heads;
  ULONG SectorsPerTrack;
} GEOMETRY_ROW;

// Searched from the top; the first row whose bound the capacity does not
// exceed gives heads and sectors per track.
constexpr GEOMETRY_ROW GEOMETRY_TABLE[] = {
    {0x00200000, 2, 16},  {0x01000000, 2, 32},  {0x02000000, 4, 32},
    {0x08000000, 8, 32},  {0x10000000, 16, 32}, {0x1F800000, 16, 63},
    {0x3F000000, 32, 63}, {0x7E000000, 64, 63}, {MAX_GEOMETRY_CAPACITY, 128, 63},
};
constexpr ULONG GEOMETRY_ROWS = sizeof(GEOMETRY_TABLE) / sizeof(GEOMETRY_TABLE[0]);

BOOLEAN ComputeGeometry(PCHS_GEOMETRY Geometry, USHORT BlockLength, ULONG Capacity) {
  // Without a block length there is no geometry, and nothing may divide by it.
  if (BlockLength == 0) {
    return FALSE;
  }
  for (ULONG Row = 0; Row < GEOMETRY_ROWS; ++Row) {
    const GEOMETRY_ROW& Bounds = GEOMETRY_TABLE[Row];
    if (Capacity <= Bounds.MaximumCapacity) {
      Geometry->Heads = Bounds.Heads;
      Geometry->SectorsPerTrack = Bounds.SectorsPerTrack;
      Geometry->Cylinders =
          Capacity / (static_cast<ULONG>(BlockLength) * Bounds.Heads * Bounds.SectorsPerTrack);
      return TRUE;
    }
  }
  return FALSE;
}
