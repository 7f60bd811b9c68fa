// Placeholder: not yet written.
#include "driver/disk/sense.h"

VOID BuildSenseData(PUCHAR, SHORT) {}
VOID SetRequestStatus(PADAPTER_EXTENSION, PSCSI_REQUEST_BLOCK) {}
