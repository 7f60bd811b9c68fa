// The PCI identity of the one supported controller. Build constants: the
// build may override them (-DSD_SUPPORTED_VENDOR_ID=0x....), nothing requires it.
#ifndef DRIVER_MINIPORT_IDENTITY_H
#define DRIVER_MINIPORT_IDENTITY_H

#ifndef SD_SUPPORTED_VENDOR_ID
#define SD_SUPPORTED_VENDOR_ID 0x5344
#endif
#ifndef SD_SUPPORTED_DEVICE_ID
#define SD_SUPPORTED_DEVICE_ID 0x0001
#endif

#include "platform/scsiport.h"

constexpr USHORT SUPPORTED_VENDOR_ID = SD_SUPPORTED_VENDOR_ID;
constexpr USHORT SUPPORTED_DEVICE_ID = SD_SUPPORTED_DEVICE_ID;

#endif  // DRIVER_MINIPORT_IDENTITY_H
