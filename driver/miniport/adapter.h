// The adapter context, embedding the parts its layers own, and the routines
// of the miniport frame.
#ifndef DRIVER_MINIPORT_ADAPTER_H
#define DRIVER_MINIPORT_ADAPTER_H

#include "driver/control/vendor.h"
#include "driver/sdhost/card.h"
#include "platform/scsiport.h"

// Registration: the per-logical-unit and per-request extensions are asked
// for and never used; the controller's identity goes as 4 hex digits each.
constexpr ULONG LU_EXTENSION_SIZE = 4;
constexpr ULONG SRB_EXTENSION_SIZE = 4;
constexpr ULONG ACCESS_RANGE_COUNT = 1;
constexpr USHORT PCI_ID_TEXT_LENGTH = 4;

// Port configuration reported at discovery.
constexpr UCHAR BUS_COUNT = 1;
constexpr UCHAR INITIATOR_ID = 7;
constexpr ULONG MAXIMUM_TRANSFER_LENGTH = 0x10000;  // 64 KB per request
constexpr UCHAR TARGET_COUNT = 1;

// A bus reset completes the requests of every target and logical unit.
constexpr UCHAR ALL_TARGETS = 0xFF;
constexpr UCHAR ALL_LUNS = 0xFF;

// Adapter-control types the driver answers: ScsiQuerySupportedControlTypes
// up to ScsiSetRunningConfig.
constexpr ULONG SUPPORTED_CONTROL_TYPE_COUNT = 5;

// The adapter context, as the port driver allocates it: the host part
// (register window, slot and card), the vendor interface's request state and
// the request in progress. The context dump (driver/control/context_layout.h)
// does not copy this record: it lays its fields out in a fixed format of its
// own.
typedef struct _ADAPTER_EXTENSION {
  SD_HOST Host;
  VENDOR_STATE Vendor;
  PSCSI_REQUEST_BLOCK CurrentSrb;  // request in progress, NULL when idle
  BOOLEAN Stopped;                 // between the stop and the restart of the adapter
} ADAPTER_EXTENSION, *PADAPTER_EXTENSION;

// Registration and lifecycle callbacks (driver/miniport/entry.cpp).
extern "C" ULONG NTAPI DriverEntry(IN PVOID DriverObject, IN PVOID Argument2);
ULONG NTAPI HwFindAdapter(IN PVOID HwDeviceExtension, IN PVOID HwContext, IN PVOID BusInformation,
                          IN PCHAR ArgumentString,
                          IN OUT PPORT_CONFIGURATION_INFORMATION ConfigInfo, OUT PBOOLEAN Again);
BOOLEAN NTAPI HwInitialize(IN PVOID HwDeviceExtension);
BOOLEAN NTAPI HwInterrupt(IN PVOID HwDeviceExtension);
BOOLEAN NTAPI HwResetBus(IN PVOID HwDeviceExtension, IN ULONG PathId);
SCSI_ADAPTER_CONTROL_STATUS NTAPI HwAdapterControl(IN PVOID HwDeviceExtension,
                                                   IN SCSI_ADAPTER_CONTROL_TYPE ControlType,
                                                   IN PVOID Parameters);

// TRUE when the controller's PCI identity is the supported one.
BOOLEAN IsSupportedController(PSD_HOST Host);

// Request intake and completion (driver/miniport/startio.cpp).
BOOLEAN NTAPI HwStartIo(IN PVOID HwDeviceExtension, IN PSCSI_REQUEST_BLOCK Srb);

// Steps 2 to 4 of the completion sequence: RequestComplete, NextRequest,
// CurrentSrb cleared. The caller has set SrbStatus and ScsiStatus.
VOID CompleteRequest(PADAPTER_EXTENSION Adapter, PSCSI_REQUEST_BLOCK Srb);

#endif  // DRIVER_MINIPORT_ADAPTER_H
