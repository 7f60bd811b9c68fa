// Placeholder: not yet written.
#include "driver/control/vendor.h"

VOID ReportDeviceInformation(PADAPTER_EXTENSION, PSCSI_REQUEST_BLOCK, const VENDOR_COMMAND_BLOCK*) {}
VOID DumpDiagnostics(PADAPTER_EXTENSION, PSCSI_REQUEST_BLOCK, const VENDOR_COMMAND_BLOCK*) {}
