// The layouts of the platform structures the driver shares with the port
// driver, as the 32-bit Windows platform lays them out (column 32) and as the
// 64-bit host declares them (column 64). The driver's build and the 32-bit
// bench check their own declarations against this one table, so the host
// declarations cannot drift from the platform's, and a 32-bit bench can hand
// its structures to the Windows image as they are.
#ifndef DRIVER_MINIPORT_PLATFORM_LAYOUT_H
#define DRIVER_MINIPORT_PLATFORM_LAYOUT_H

#include "platform/scsiport.h"

// SD_PLATFORM_TYPE(type, size 32, alignment 32, size 64, alignment 64)
#define SD_PLATFORM_TYPES(X)                        \
  X(LARGE_INTEGER, 8, 8, 8, 8)                      \
  X(ACCESS_RANGE, 16, 8, 16, 8)                     \
  X(PORT_CONFIGURATION_INFORMATION, 140, 4, 152, 8) \
  X(SCSI_SUPPORTED_CONTROL_TYPE_LIST, 4, 4, 4, 4)   \
  X(SCSI_REQUEST_BLOCK, 64, 4, 88, 8)               \
  X(SRB_IO_CONTROL, 28, 4, 28, 4)                   \
  X(HW_INITIALIZATION_DATA, 80, 4, 128, 8)

// SD_PLATFORM_FIELD(type, field, offset 32, offset 64)
#define SD_PLATFORM_FIELDS(X)                                               \
  X(LARGE_INTEGER, LowPart, 0, 0)                                           \
  X(LARGE_INTEGER, HighPart, 4, 4)                                          \
  X(LARGE_INTEGER, QuadPart, 0, 0)                                          \
  X(ACCESS_RANGE, RangeStart, 0, 0)                                         \
  X(ACCESS_RANGE, RangeLength, 8, 8)                                        \
  X(ACCESS_RANGE, RangeInMemory, 12, 12)                                    \
  X(PORT_CONFIGURATION_INFORMATION, Length, 0, 0)                           \
  X(PORT_CONFIGURATION_INFORMATION, SystemIoBusNumber, 4, 4)                \
  X(PORT_CONFIGURATION_INFORMATION, AdapterInterfaceType, 8, 8)             \
  X(PORT_CONFIGURATION_INFORMATION, BusInterruptLevel, 12, 12)              \
  X(PORT_CONFIGURATION_INFORMATION, BusInterruptVector, 16, 16)             \
  X(PORT_CONFIGURATION_INFORMATION, InterruptMode, 20, 20)                  \
  X(PORT_CONFIGURATION_INFORMATION, MaximumTransferLength, 24, 24)          \
  X(PORT_CONFIGURATION_INFORMATION, NumberOfPhysicalBreaks, 28, 28)         \
  X(PORT_CONFIGURATION_INFORMATION, DmaChannel, 32, 32)                     \
  X(PORT_CONFIGURATION_INFORMATION, DmaPort, 36, 36)                        \
  X(PORT_CONFIGURATION_INFORMATION, DmaWidth, 40, 40)                       \
  X(PORT_CONFIGURATION_INFORMATION, DmaSpeed, 44, 44)                       \
  X(PORT_CONFIGURATION_INFORMATION, AlignmentMask, 48, 48)                  \
  X(PORT_CONFIGURATION_INFORMATION, NumberOfAccessRanges, 52, 52)           \
  X(PORT_CONFIGURATION_INFORMATION, AccessRanges, 56, 56)                   \
  X(PORT_CONFIGURATION_INFORMATION, Reserved, 60, 64)                       \
  X(PORT_CONFIGURATION_INFORMATION, NumberOfBuses, 64, 72)                  \
  X(PORT_CONFIGURATION_INFORMATION, InitiatorBusId, 65, 73)                 \
  X(PORT_CONFIGURATION_INFORMATION, ScatterGather, 73, 81)                  \
  X(PORT_CONFIGURATION_INFORMATION, Master, 74, 82)                         \
  X(PORT_CONFIGURATION_INFORMATION, CachesData, 75, 83)                     \
  X(PORT_CONFIGURATION_INFORMATION, AdapterScansDown, 76, 84)               \
  X(PORT_CONFIGURATION_INFORMATION, AtdiskPrimaryClaimed, 77, 85)           \
  X(PORT_CONFIGURATION_INFORMATION, AtdiskSecondaryClaimed, 78, 86)         \
  X(PORT_CONFIGURATION_INFORMATION, Dma32BitAddresses, 79, 87)              \
  X(PORT_CONFIGURATION_INFORMATION, DemandMode, 80, 88)                     \
  X(PORT_CONFIGURATION_INFORMATION, MapBuffers, 81, 89)                     \
  X(PORT_CONFIGURATION_INFORMATION, NeedPhysicalAddresses, 82, 90)          \
  X(PORT_CONFIGURATION_INFORMATION, TaggedQueuing, 83, 91)                  \
  X(PORT_CONFIGURATION_INFORMATION, AutoRequestSense, 84, 92)               \
  X(PORT_CONFIGURATION_INFORMATION, MultipleRequestPerLu, 85, 93)           \
  X(PORT_CONFIGURATION_INFORMATION, ReceiveEvent, 86, 94)                   \
  X(PORT_CONFIGURATION_INFORMATION, RealModeInitialized, 87, 95)            \
  X(PORT_CONFIGURATION_INFORMATION, BufferAccessScsiPortControlled, 88, 96) \
  X(PORT_CONFIGURATION_INFORMATION, MaximumNumberOfTargets, 89, 97)         \
  X(PORT_CONFIGURATION_INFORMATION, ReservedUchars, 90, 98)                 \
  X(PORT_CONFIGURATION_INFORMATION, SlotNumber, 92, 100)                    \
  X(PORT_CONFIGURATION_INFORMATION, BusInterruptLevel2, 96, 104)            \
  X(PORT_CONFIGURATION_INFORMATION, BusInterruptVector2, 100, 108)          \
  X(PORT_CONFIGURATION_INFORMATION, InterruptMode2, 104, 112)               \
  X(PORT_CONFIGURATION_INFORMATION, DmaChannel2, 108, 116)                  \
  X(PORT_CONFIGURATION_INFORMATION, DmaPort2, 112, 120)                     \
  X(PORT_CONFIGURATION_INFORMATION, DmaWidth2, 116, 124)                    \
  X(PORT_CONFIGURATION_INFORMATION, DmaSpeed2, 120, 128)                    \
  X(PORT_CONFIGURATION_INFORMATION, DeviceExtensionSize, 124, 132)          \
  X(PORT_CONFIGURATION_INFORMATION, SpecificLuExtensionSize, 128, 136)      \
  X(PORT_CONFIGURATION_INFORMATION, SrbExtensionSize, 132, 140)             \
  X(PORT_CONFIGURATION_INFORMATION, Dma64BitAddresses, 136, 144)            \
  X(PORT_CONFIGURATION_INFORMATION, ResetTargetSupported, 137, 145)         \
  X(PORT_CONFIGURATION_INFORMATION, MaximumNumberOfLogicalUnits, 138, 146)  \
  X(PORT_CONFIGURATION_INFORMATION, WmiDataProvider, 139, 147)              \
  X(SCSI_SUPPORTED_CONTROL_TYPE_LIST, MaxControlType, 0, 0)                 \
  X(SCSI_SUPPORTED_CONTROL_TYPE_LIST, SupportedTypeList, 4, 4)              \
  X(SCSI_REQUEST_BLOCK, Length, 0, 0)                                       \
  X(SCSI_REQUEST_BLOCK, Function, 2, 2)                                     \
  X(SCSI_REQUEST_BLOCK, SrbStatus, 3, 3)                                    \
  X(SCSI_REQUEST_BLOCK, ScsiStatus, 4, 4)                                   \
  X(SCSI_REQUEST_BLOCK, PathId, 5, 5)                                       \
  X(SCSI_REQUEST_BLOCK, TargetId, 6, 6)                                     \
  X(SCSI_REQUEST_BLOCK, Lun, 7, 7)                                          \
  X(SCSI_REQUEST_BLOCK, QueueTag, 8, 8)                                     \
  X(SCSI_REQUEST_BLOCK, QueueAction, 9, 9)                                  \
  X(SCSI_REQUEST_BLOCK, CdbLength, 10, 10)                                  \
  X(SCSI_REQUEST_BLOCK, SenseInfoBufferLength, 11, 11)                      \
  X(SCSI_REQUEST_BLOCK, SrbFlags, 12, 12)                                   \
  X(SCSI_REQUEST_BLOCK, DataTransferLength, 16, 16)                         \
  X(SCSI_REQUEST_BLOCK, TimeOutValue, 20, 20)                               \
  X(SCSI_REQUEST_BLOCK, DataBuffer, 24, 24)                                 \
  X(SCSI_REQUEST_BLOCK, SenseInfoBuffer, 28, 32)                            \
  X(SCSI_REQUEST_BLOCK, NextSrb, 32, 40)                                    \
  X(SCSI_REQUEST_BLOCK, OriginalRequest, 36, 48)                            \
  X(SCSI_REQUEST_BLOCK, SrbExtension, 40, 56)                               \
  X(SCSI_REQUEST_BLOCK, InternalStatus, 44, 64)                             \
  X(SCSI_REQUEST_BLOCK, QueueSortKey, 44, 64)                               \
  X(SCSI_REQUEST_BLOCK, LinkTimeoutValue, 44, 64)                           \
  X(SCSI_REQUEST_BLOCK, Cdb, 48, 72)                                        \
  X(SRB_IO_CONTROL, HeaderLength, 0, 0)                                     \
  X(SRB_IO_CONTROL, Signature, 4, 4)                                        \
  X(SRB_IO_CONTROL, Timeout, 12, 12)                                        \
  X(SRB_IO_CONTROL, ControlCode, 16, 16)                                    \
  X(SRB_IO_CONTROL, ReturnCode, 20, 20)                                     \
  X(SRB_IO_CONTROL, Length, 24, 24)                                         \
  X(HW_INITIALIZATION_DATA, HwInitializationDataSize, 0, 0)                 \
  X(HW_INITIALIZATION_DATA, AdapterInterfaceType, 4, 4)                     \
  X(HW_INITIALIZATION_DATA, HwInitialize, 8, 8)                             \
  X(HW_INITIALIZATION_DATA, HwStartIo, 12, 16)                              \
  X(HW_INITIALIZATION_DATA, HwInterrupt, 16, 24)                            \
  X(HW_INITIALIZATION_DATA, HwFindAdapter, 20, 32)                          \
  X(HW_INITIALIZATION_DATA, HwResetBus, 24, 40)                             \
  X(HW_INITIALIZATION_DATA, HwDmaStarted, 28, 48)                           \
  X(HW_INITIALIZATION_DATA, HwAdapterState, 32, 56)                         \
  X(HW_INITIALIZATION_DATA, DeviceExtensionSize, 36, 64)                    \
  X(HW_INITIALIZATION_DATA, SpecificLuExtensionSize, 40, 68)                \
  X(HW_INITIALIZATION_DATA, SrbExtensionSize, 44, 72)                       \
  X(HW_INITIALIZATION_DATA, NumberOfAccessRanges, 48, 76)                   \
  X(HW_INITIALIZATION_DATA, Reserved, 52, 80)                               \
  X(HW_INITIALIZATION_DATA, MapBuffers, 56, 88)                             \
  X(HW_INITIALIZATION_DATA, NeedPhysicalAddresses, 57, 89)                  \
  X(HW_INITIALIZATION_DATA, TaggedQueuing, 58, 90)                          \
  X(HW_INITIALIZATION_DATA, AutoRequestSense, 59, 91)                       \
  X(HW_INITIALIZATION_DATA, MultipleRequestPerLu, 60, 92)                   \
  X(HW_INITIALIZATION_DATA, ReceiveEvent, 61, 93)                           \
  X(HW_INITIALIZATION_DATA, VendorIdLength, 62, 94)                         \
  X(HW_INITIALIZATION_DATA, VendorId, 64, 96)                               \
  X(HW_INITIALIZATION_DATA, ReservedUshort, 68, 104)                        \
  X(HW_INITIALIZATION_DATA, PortVersionFlags, 68, 104)                      \
  X(HW_INITIALIZATION_DATA, DeviceIdLength, 70, 106)                        \
  X(HW_INITIALIZATION_DATA, DeviceId, 72, 112)                              \
  X(HW_INITIALIZATION_DATA, HwAdapterControl, 76, 120)

namespace platform_layout {

// Picks the column every check below compares against: a 4-byte pointer selects the 32 columns,
// any other size the 64 columns. Example: SCSI_REQUEST_BLOCK has DataBuffer at 24 in both columns,
// but the pointer there is 4 or 8 bytes wide, so SenseInfoBuffer sits at 28 on a 32-bit build and
// at 32 on a 64-bit one, and each pointer after it moves by one more 4-byte step (NextSrb 32
// against 40).
constexpr bool kIs32Bit = sizeof(void*) == 4;
// kIs32Bit alone would send a build of any other pointer size to the 64 column. Refusing such a
// build here means the two columns cover every build that compiles, and a mismatch always reads as
// drift in one column.
static_assert(sizeof(void*) == 4 || sizeof(void*) == 8, "a 32-bit or a 64-bit build");

// Each row of the type table becomes two compile-time asserts, one for the size and one for the
// alignment of the column kIs32Bit picks. The message carries the type's name, so a failing build
// names the structure that drifted. No code or data is emitted. Worked case:
// PORT_CONFIGURATION_INFORMATION's 64-bit fields run 8 bytes behind from NumberOfBuses on (72
// against 64), so WmiDataProvider ends at 148. Alignment 8 rounds that up to the 152 in the table,
// where the 32-bit 140 needs no padding at alignment 4.
#define SD_CHECK_PLATFORM_TYPE(Type, Size32, Align32, Size64, Align64)               \
  static_assert(sizeof(Type) == (kIs32Bit ? (Size32) : (Size64)), "size of " #Type); \
  static_assert(alignof(Type) == (kIs32Bit ? (Align32) : (Align64)), "alignment of " #Type);
// Expands the check once for every row of SD_PLATFORM_TYPES, so a new row there is checked with no
// other change. A structure whose fields are to be checked also needs rows in SD_PLATFORM_FIELDS,
// which the field checks below expand the same way, with the same kIs32Bit choice of column. Rows
// that give several fields one offset check that those fields overlay each other. Examples are
// LowPart and QuadPart at 0, the three SCSI_REQUEST_BLOCK fields at 44 or 64, and ReservedUshort
// with PortVersionFlags at 68 or 104. The checks run in every file that includes this header, so
// any build that uses these declarations is checked.
SD_PLATFORM_TYPES(SD_CHECK_PLATFORM_TYPE)
#undef SD_CHECK_PLATFORM_TYPE

#define SD_CHECK_PLATFORM_FIELD(Type, Field, Offset32, Offset64)                         \
  static_assert(__builtin_offsetof(Type, Field) == (kIs32Bit ? (Offset32) : (Offset64)), \
                "offset of " #Type "::" #Field);
SD_PLATFORM_FIELDS(SD_CHECK_PLATFORM_FIELD)
#undef SD_CHECK_PLATFORM_FIELD

}  // namespace platform_layout

#endif  // DRIVER_MINIPORT_PLATFORM_LAYOUT_H
