// Placeholder: not yet written.
#include "driver/disk/csd.h"

UCHAR CsdSizeMultiplier(const SD_CARD*) { return 0; }
BOOLEAN DecodeCsd(PSD_CARD, PCSD_INFO) { return FALSE; }
BOOLEAN ComputeGeometry(PCHS_GEOMETRY, USHORT, ULONG) { return FALSE; }
