// Placeholder: not yet written.
#include "driver/miniport/bytes.h"

VOID ZeroBytes(PVOID, ULONG) {}
VOID CopyBytes(PVOID, const VOID*, USHORT) {}
BOOLEAN BytesEqual(const VOID*, const VOID*, USHORT) { return FALSE; }
ULONG SwapBytes32(ULONG v) { return v; }
USHORT ReadLe16(const UCHAR*) { return 0; }
ULONG ReadLe32(const UCHAR*) { return 0; }
VOID WriteLe32(UCHAR*, ULONG) {}
VOID WriteBe32(UCHAR*, ULONG) {}
