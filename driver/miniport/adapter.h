// The adapter context every routine of the driver works on, with the card
// record embedded in it, and the routines of the miniport frame.
#ifndef DRIVER_MINIPORT_ADAPTER_H
#define DRIVER_MINIPORT_ADAPTER_H

#include "driver/sdhost/card.h"
#include "driver/sdhost/results.h"
#include "platform/scsiport.h"

// AccessFlags bits.
constexpr UCHAR ACCESS_FLAG_EXCLUSIVE_PATH = 0x01;  // request came through the exclusive vendor path
constexpr UCHAR ACCESS_FLAG_LOCK_HELD = 0x02;       // the exclusive lock is held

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

// The one target and logical unit the disk answers at.
constexpr UCHAR DISK_TARGET_ID = 0;
constexpr UCHAR DISK_LUN = 0;

// A bus reset completes the requests of every target and logical unit.
constexpr UCHAR ALL_TARGETS = 0xFF;
constexpr UCHAR ALL_LUNS = 0xFF;

// Adapter-control types the driver answers: ScsiQuerySupportedControlTypes
// up to ScsiSetRunningConfig.
constexpr ULONG SUPPORTED_CONTROL_TYPE_COUNT = 5;

// The context dump copies this record as it lies in memory, so it is laid
// out to read the same from the 32-bit image and from a 64-bit host build:
// fixed-width fields first, at the same offsets in both, and pointer-sized
// fields last. driver/miniport/context_layout.h pins the offsets.
typedef struct _ADAPTER_EXTENSION {
  BOOLEAN CardAbsent;               // set: no card, whatever the slot shows
  BOOLEAN UnitAttention;            // set: TEST UNIT READY does not report ready
  BOOLEAN AccessActive;             // reported in the device information word
  BOOLEAN PassThroughActive;        // the request in progress needs a status block
  BOOLEAN FromIoControl;            // the request in progress came as SRB_FUNCTION_IO_CONTROL
  UCHAR AccessFlags;                // ACCESS_FLAG_*
  BOOLEAN MediumChanged;            // set: a card change the system has not acknowledged
  BOOLEAN CardChangePending;        // set: the card in the slot must be brought up before use
  ULONG SlotNumber;                 // PCI slot of the adapter
  ULONG BusNumber;                  // PCI bus of the adapter
  LONG ActivityCount;               // nesting count of the activity indicator
  UCHAR SdStatus[SD_STATUS_LENGTH]; // last SD status read
  BOOLEAN CardIdentified;           // set: KnownCid holds the CID of a card identified earlier
  UCHAR KnownCid[16];               // CID of the last card identified, from a CMD2 that succeeded
  // (3 bytes of padding: the card record starts at a multiple of 8 in both builds)
  SD_CARD Card;                     // the card record (its pointers at its end)
  // Pointer-sized fields.
  PUCHAR Registers;                 // mapped register window
  PSCSI_REQUEST_BLOCK CurrentSrb;   // request in progress, NULL when idle
} ADAPTER_EXTENSION, *PADAPTER_EXTENSION;

// Registration and lifecycle callbacks (driver/miniport/entry.cpp).
extern "C" ULONG NTAPI DriverEntry(IN PVOID DriverObject, IN PVOID Argument2);
ULONG NTAPI HwFindAdapter(IN PVOID HwDeviceExtension, IN PVOID HwContext, IN PVOID BusInformation,
                          IN PCHAR ArgumentString, IN OUT PPORT_CONFIGURATION_INFORMATION ConfigInfo,
                          OUT PBOOLEAN Again);
BOOLEAN NTAPI HwInitialize(IN PVOID HwDeviceExtension);
BOOLEAN NTAPI HwInterrupt(IN PVOID HwDeviceExtension);
BOOLEAN NTAPI HwResetBus(IN PVOID HwDeviceExtension, IN ULONG PathId);
SCSI_ADAPTER_CONTROL_STATUS NTAPI HwAdapterControl(IN PVOID HwDeviceExtension,
                                                   IN SCSI_ADAPTER_CONTROL_TYPE ControlType,
                                                   IN PVOID Parameters);
BOOLEAN IsSupportedController(PADAPTER_EXTENSION Adapter);

// Request intake and completion (driver/miniport/startio.cpp).
BOOLEAN NTAPI HwStartIo(IN PVOID HwDeviceExtension, IN PSCSI_REQUEST_BLOCK Srb);

// Steps 2 to 4 of the completion sequence: RequestComplete, NextRequest,
// CurrentSrb cleared. The caller has set SrbStatus and ScsiStatus.
VOID CompleteRequest(PADAPTER_EXTENSION Adapter, PSCSI_REQUEST_BLOCK Srb);

// Exclusive-access check: TRUE when the request is blocked (Result is then
// RESULT_PROTECTED); FALSE leaves Result at RESULT_OK.
BOOLEAN IsAccessBlocked(PADAPTER_EXTENSION Adapter);

#endif  // DRIVER_MINIPORT_ADAPTER_H
