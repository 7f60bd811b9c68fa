// The cylinder-head-sector geometry of a capacity, for the card-information
// record; the CSD it starts from is decoded by the host (driver/sdhost/csd.h).
#ifndef DRIVER_DISK_CSD_H
#define DRIVER_DISK_CSD_H

#include "driver/sdhost/csd.h"

typedef struct _CHS_GEOMETRY {
  ULONG Cylinders;
  ULONG Heads;
  ULONG SectorsPerTrack;
} CHS_GEOMETRY, *PCHS_GEOMETRY;

constexpr ULONG MAX_GEOMETRY_CAPACITY = 0x80000000;

BOOLEAN ComputeGeometry(PCHS_GEOMETRY Geometry, USHORT BlockLength, ULONG Capacity);

#endif  // DRIVER_DISK_CSD_H
