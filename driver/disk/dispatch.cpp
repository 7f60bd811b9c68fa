// Placeholder: not yet written.
#include "driver/disk/scsi.h"

VOID ExecuteScsiCommand(PADAPTER_EXTENSION, PSCSI_REQUEST_BLOCK) {}
