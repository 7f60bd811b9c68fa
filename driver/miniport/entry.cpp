// Placeholder: not yet written.
#include "driver/miniport/adapter.h"

extern "C" ULONG NTAPI DriverEntry(PVOID, PVOID) { return 0; }
ULONG NTAPI HwFindAdapter(PVOID, PVOID, PVOID, PCHAR, PPORT_CONFIGURATION_INFORMATION, PBOOLEAN) { return SP_RETURN_NOT_FOUND; }
BOOLEAN NTAPI HwInitialize(PVOID) { return TRUE; }
BOOLEAN NTAPI HwInterrupt(PVOID) { return FALSE; }
BOOLEAN NTAPI HwResetBus(PVOID, ULONG) { return TRUE; }
SCSI_ADAPTER_CONTROL_STATUS NTAPI HwAdapterControl(PVOID, SCSI_ADAPTER_CONTROL_TYPE, PVOID) { return ScsiAdapterControlUnsuccessful; }
BOOLEAN IsSupportedController(PADAPTER_EXTENSION) { return FALSE; }
