// Placeholder: not yet written.
#include "driver/control/vendor.h"

VOID HandleControlRequest(PADAPTER_EXTENSION, PSCSI_REQUEST_BLOCK) {}
VOID AnswerHandshake(PADAPTER_EXTENSION, PSCSI_REQUEST_BLOCK, const VENDOR_COMMAND_BLOCK*) {}
VOID PrepareVendorBuffer(PADAPTER_EXTENSION, PSCSI_REQUEST_BLOCK) {}
VOID WriteStatusBlock(PADAPTER_EXTENSION, PSCSI_REQUEST_BLOCK) {}
