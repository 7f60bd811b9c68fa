// The host bench runs the driver linked into the same program.
#include "sim/port.h"

extern "C" ULONG NTAPI DriverEntry(PVOID DriverObject, PVOID RegistryPath);

namespace sim {

DriverEntryFn DefaultDriverEntry() { return &DriverEntry; }

}  // namespace sim
