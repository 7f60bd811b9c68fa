// The SCSI port driver's services and the platform types the miniport uses.
//
// On the Windows target this is the platform's own headers. On the host the
// same names are declared here, from the platform's public documentation:
// type names, field names, field types and constant values as documented, so
// the driver compiles unchanged against either branch. The Windows build of
// the driver is what proves the two branches agree.
#ifndef PLATFORM_SCSIPORT_H
#define PLATFORM_SCSIPORT_H

#if defined(_WIN32)

#include <ntdef.h>
#include <ddk/miniport.h>
#include <ddk/srb.h>
#include <ddk/scsi.h>
#include <ntddscsi.h>

#else  // host

#ifdef __cplusplus
extern "C" {
#endif

// Basic types with their Windows widths (LLP64: ULONG and LONG are 32 bits).
typedef void VOID;
// Each typedef gives its name the width the platform documents, so the structures below lay out
// here as they do in the platform's headers; one wrong width would shift every later field.
typedef void* PVOID;
typedef char CHAR;
typedef char* PCHAR;
typedef const char* PCCHAR;
typedef unsigned char UCHAR;
typedef UCHAR* PUCHAR;
typedef short SHORT;
typedef unsigned short USHORT;
typedef USHORT* PUSHORT;
// LONG and ULONG are spelled with int because long is 64 bits on an LP64 host; long here would
// make ULONG 8 bytes and break every structure that holds one.
typedef int LONG;
typedef unsigned int ULONG;
typedef ULONG* PULONG;
typedef long long LONGLONG;
typedef unsigned long long ULONGLONG;
typedef unsigned long ULONG_PTR;  // pointer-sized on the host (LP64)
// BOOLEAN is one byte, and in a C test any nonzero byte counts as true, not just TRUE.
typedef UCHAR BOOLEAN;
typedef BOOLEAN* PBOOLEAN;

#ifndef TRUE
// Guarded, so a host header that already defines TRUE, FALSE or NULL keeps its own definition.
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif
#ifndef NULL
#define NULL 0
#endif

// On a 32-bit host the port services and the miniport's callbacks keep the
// platform's calling convention (the callee pops its arguments), so a bench
// built with -m32 can call into the Windows image and be called from it.
// A 64-bit host has one calling convention.
#if defined(__i386__)
#define NTAPI __attribute__((stdcall))
#else
#define NTAPI
#endif
#define IN
#define OUT
#define OPTIONAL

// 8-byte aligned as on Windows, also where the host aligns a 64-bit integer
// to 4 bytes (i386 Linux).
typedef union __attribute__((aligned(8))) _LARGE_INTEGER {
  // LowPart comes first, so on a little-endian host it aliases the low 32 bits of QuadPart:
  // QuadPart 0x100000002 reads as LowPart 2, HighPart 1.
  struct {
    ULONG LowPart;
    LONG HighPart;
  };
  LONGLONG QuadPart;
} LARGE_INTEGER, *PLARGE_INTEGER;

// A physical address is the same 64-bit union, set either through LowPart and HighPart or as one
// QuadPart.
typedef LARGE_INTEGER PHYSICAL_ADDRESS, *PPHYSICAL_ADDRESS;
typedef PHYSICAL_ADDRESS SCSI_PHYSICAL_ADDRESS, *PSCSI_PHYSICAL_ADDRESS;

// Explicit values pin the numbering, because these values pass between the bench and the Windows
// image; Internal is 0 and the list ends at MaximumInterfaceType, 16.
typedef enum _INTERFACE_TYPE {
  InterfaceTypeUndefined = -1,
  Internal = 0,
  Isa = 1,
  Eisa = 2,
  MicroChannel = 3,
  TurboChannel = 4,
  PCIBus = 5,
  VMEBus = 6,
  NuBus = 7,
  PCMCIABus = 8,
  CBus = 9,
  MPIBus = 10,
  MPSABus = 11,
  ProcessorInternal = 12,
  InternalPowerBus = 13,
  PNPISABus = 14,
  PNPBus = 15,
  MaximumInterfaceType = 16
} INTERFACE_TYPE, *PINTERFACE_TYPE;

typedef enum _BUS_DATA_TYPE {
  ConfigurationSpaceUndefined = -1,
  Cmos = 0,
  EisaConfiguration = 1,
  Pos = 2,
  CbusConfiguration = 3,
  PCIConfiguration = 4,
  VMEConfiguration = 5,
  NuBusConfiguration = 6,
  PCMCIAConfiguration = 7,
  MPIConfiguration = 8,
  MPSAConfiguration = 9,
  PNPISAConfiguration = 10,
  SgiInternalConfiguration = 11,
  MaximumBusDataType = 12
} BUS_DATA_TYPE, *PBUS_DATA_TYPE;

typedef enum _KINTERRUPT_MODE { LevelSensitive = 0, Latched = 1 } KINTERRUPT_MODE;

// Enumerators without values count from 0, so Width8Bits is 0 and Width32Bits is 2; inserting a
// name would renumber every one after it.
typedef enum _DMA_WIDTH { Width8Bits, Width16Bits, Width32Bits, MaximumDmaWidth } DMA_WIDTH;

typedef enum _DMA_SPEED { Compatible, TypeA, TypeB, TypeC, TypeF, MaximumDmaSpeed } DMA_SPEED;

// Because LARGE_INTEGER is 8-aligned, an entry takes 8 + 4 + 1 bytes plus 3 bytes of padding: 16
// bytes on every host, and that is the stride AccessRanges is walked with.
typedef struct _ACCESS_RANGE {
  SCSI_PHYSICAL_ADDRESS RangeStart;
  ULONG RangeLength;
  BOOLEAN RangeInMemory;
} ACCESS_RANGE, *PACCESS_RANGE;

typedef struct _PORT_CONFIGURATION_INFORMATION {
  ULONG Length;
  ULONG SystemIoBusNumber;
  INTERFACE_TYPE AdapterInterfaceType;
  ULONG BusInterruptLevel;
  ULONG BusInterruptVector;
  KINTERRUPT_MODE InterruptMode;
  ULONG MaximumTransferLength;
  ULONG NumberOfPhysicalBreaks;
  ULONG DmaChannel;
  ULONG DmaPort;
  DMA_WIDTH DmaWidth;
  DMA_SPEED DmaSpeed;
  ULONG AlignmentMask;
  ULONG NumberOfAccessRanges;
  // A pointer to an array of unknown bound, indexed as (*AccessRanges)[i] for i below
  // NumberOfAccessRanges.
  ACCESS_RANGE (*AccessRanges)[];
  PVOID Reserved;
  UCHAR NumberOfBuses;
  // One initiator id per bus, so at most 8 buses are described; NumberOfBuses says how many of the
  // entries are in use.
  UCHAR InitiatorBusId[8];
  BOOLEAN ScatterGather;
  BOOLEAN Master;
  BOOLEAN CachesData;
  BOOLEAN AdapterScansDown;
  BOOLEAN AtdiskPrimaryClaimed;
  BOOLEAN AtdiskSecondaryClaimed;
  BOOLEAN Dma32BitAddresses;
  BOOLEAN DemandMode;
  BOOLEAN MapBuffers;
  BOOLEAN NeedPhysicalAddresses;
  BOOLEAN TaggedQueuing;
  BOOLEAN AutoRequestSense;
  BOOLEAN MultipleRequestPerLu;
  BOOLEAN ReceiveEvent;
  BOOLEAN RealModeInitialized;
  BOOLEAN BufferAccessScsiPortControlled;
  UCHAR MaximumNumberOfTargets;
  UCHAR ReservedUchars[2];
  ULONG SlotNumber;
  ULONG BusInterruptLevel2;
  ULONG BusInterruptVector2;
  KINTERRUPT_MODE InterruptMode2;
  ULONG DmaChannel2;
  ULONG DmaPort2;
  DMA_WIDTH DmaWidth2;
  DMA_SPEED DmaSpeed2;
  ULONG DeviceExtensionSize;
  ULONG SpecificLuExtensionSize;
  ULONG SrbExtensionSize;
  UCHAR Dma64BitAddresses;
  BOOLEAN ResetTargetSupported;
  UCHAR MaximumNumberOfLogicalUnits;
  BOOLEAN WmiDataProvider;
} PORT_CONFIGURATION_INFORMATION, *PPORT_CONFIGURATION_INFORMATION;

typedef enum _SCSI_ADAPTER_CONTROL_TYPE {
  ScsiQuerySupportedControlTypes = 0,
  ScsiStopAdapter,
  ScsiRestartAdapter,
  ScsiSetBootConfig,
  ScsiSetRunningConfig,
  ScsiAdapterControlMax,
  // An enumerator of 0xffffffff widens the enumeration's range to a full unsigned 32 bits, so the
  // type fills a ULONG whatever size the compiler would pick for the values 0 to 5.
  MakeAdapterControlTypeSizeOfUlong = 0xffffffff
} SCSI_ADAPTER_CONTROL_TYPE, *PSCSI_ADAPTER_CONTROL_TYPE;

typedef enum _SCSI_ADAPTER_CONTROL_STATUS {
  ScsiAdapterControlSuccess = 0,
  ScsiAdapterControlUnsuccessful
} SCSI_ADAPTER_CONTROL_STATUS, *PSCSI_ADAPTER_CONTROL_STATUS;

// MaxControlType says how many entries follow in SupportedTypeList, and an entry is TRUE where its
// control type is handled.
typedef struct _SCSI_SUPPORTED_CONTROL_TYPE_LIST {
  ULONG MaxControlType;
  BOOLEAN SupportedTypeList[0];  // the caller's list has ScsiAdapterControlMax entries
} SCSI_SUPPORTED_CONTROL_TYPE_LIST, *PSCSI_SUPPORTED_CONTROL_TYPE_LIST;

// Field order and sizes fix the layout. With 4-byte pointers the SRB is 64 bytes and Cdb starts at
// offset 48. With 8-byte pointers DataBuffer stays at 24, the union lands at 64 and Cdb at 72, for
// 88 bytes in all.
typedef struct _SCSI_REQUEST_BLOCK {
  USHORT Length;
  UCHAR Function;
  UCHAR SrbStatus;
  UCHAR ScsiStatus;
  UCHAR PathId;
  UCHAR TargetId;
  UCHAR Lun;
  UCHAR QueueTag;
  UCHAR QueueAction;
  UCHAR CdbLength;
  UCHAR SenseInfoBufferLength;
  ULONG SrbFlags;
  ULONG DataTransferLength;
  ULONG TimeOutValue;
  PVOID DataBuffer;
  PVOID SenseInfoBuffer;
  struct _SCSI_REQUEST_BLOCK* NextSrb;
  PVOID OriginalRequest;
  PVOID SrbExtension;
  // Three names for one 4-byte slot, so writing any one of them overwrites the other two.
  union {
    ULONG InternalStatus;
    ULONG QueueSortKey;
    ULONG LinkTimeoutValue;
  };
#if defined(__LP64__)
  // Without this field Cdb would start at 68; the extra ULONG moves it to 72 in the 64-bit layout.
  ULONG Reserved;  // present on 64-bit platforms only
#endif
  UCHAR Cdb[16];
} SCSI_REQUEST_BLOCK, *PSCSI_REQUEST_BLOCK;

// Every field is 4-byte aligned, so the header is 28 bytes with no padding on any host.
typedef struct _SRB_IO_CONTROL {
  ULONG HeaderLength;
  UCHAR Signature[8];
  ULONG Timeout;
  ULONG ControlCode;
  ULONG ReturnCode;
  ULONG Length;
} SRB_IO_CONTROL, *PSRB_IO_CONTROL;

typedef enum _SCSI_NOTIFICATION_TYPE {
  // Values run from 0 in order, RequestComplete 0 through TraceNotification 14. The kind is passed
  // as a number, so reordering the list would change what each number means.
  RequestComplete,
  NextRequest,
  NextLuRequest,
  ResetDetected,
  CallDisableInterrupts,
  CallEnableInterrupts,
  RequestTimerCall,
  BusChangeDetected,
  WMIEvent,
  WMIReregister,
  LinkUp,
  LinkDown,
  QueryTickCount,
  BufferOverrunDetected,
  TraceNotification
} SCSI_NOTIFICATION_TYPE, *PSCSI_NOTIFICATION_TYPE;

// Miniport callbacks.
typedef BOOLEAN(NTAPI* PHW_INITIALIZE)(IN PVOID DeviceExtension);
// Putting NTAPI inside the pointer type makes every call through these pointers use stdcall on
// i386, which matches the miniport's functions built for the platform.
typedef BOOLEAN(NTAPI* PHW_STARTIO)(IN PVOID DeviceExtension, IN PSCSI_REQUEST_BLOCK Srb);
typedef BOOLEAN(NTAPI* PHW_INTERRUPT)(IN PVOID DeviceExtension);
typedef VOID(NTAPI* PHW_TIMER)(IN PVOID DeviceExtension);
typedef VOID(NTAPI* PHW_DMA_STARTED)(IN PVOID DeviceExtension);
// HwFindAdapter answers with one of the SP_RETURN_ values and sets *Again to ask to be called once
// more.
typedef ULONG(NTAPI* PHW_FIND_ADAPTER)(IN PVOID DeviceExtension, IN PVOID HwContext,
                                       IN PVOID BusInformation, IN PCHAR ArgumentString,
                                       IN OUT PPORT_CONFIGURATION_INFORMATION ConfigInfo,
                                       OUT PBOOLEAN Again);
typedef BOOLEAN(NTAPI* PHW_RESET_BUS)(IN PVOID DeviceExtension, IN ULONG PathId);
typedef BOOLEAN(NTAPI* PHW_ADAPTER_STATE)(IN PVOID DeviceExtension, IN PVOID Context,
                                          IN BOOLEAN SaveState);
typedef SCSI_ADAPTER_CONTROL_STATUS(NTAPI* PHW_ADAPTER_CONTROL)(
    IN PVOID DeviceExtension, IN SCSI_ADAPTER_CONTROL_TYPE ControlType, IN PVOID Parameters);

typedef struct _HW_INITIALIZATION_DATA {
  // The miniport sets this to sizeof(HW_INITIALIZATION_DATA) before passing the structure to
  // ScsiPortInitialize.
  ULONG HwInitializationDataSize;
  INTERFACE_TYPE AdapterInterfaceType;
  PHW_INITIALIZE HwInitialize;
  PHW_STARTIO HwStartIo;
  PHW_INTERRUPT HwInterrupt;
  PHW_FIND_ADAPTER HwFindAdapter;
  PHW_RESET_BUS HwResetBus;
  PHW_DMA_STARTED HwDmaStarted;
  PHW_ADAPTER_STATE HwAdapterState;
  ULONG DeviceExtensionSize;
  ULONG SpecificLuExtensionSize;
  ULONG SrbExtensionSize;
  ULONG NumberOfAccessRanges;
  PVOID Reserved;
  BOOLEAN MapBuffers;
  BOOLEAN NeedPhysicalAddresses;
  BOOLEAN TaggedQueuing;
  BOOLEAN AutoRequestSense;
  BOOLEAN MultipleRequestPerLu;
  BOOLEAN ReceiveEvent;
  // Each id buffer comes with its length in bytes.
  USHORT VendorIdLength;
  PVOID VendorId;
  union {
    USHORT ReservedUshort;
    USHORT PortVersionFlags;
  };
  USHORT DeviceIdLength;
  PVOID DeviceId;
  PHW_ADAPTER_CONTROL HwAdapterControl;
} HW_INITIALIZATION_DATA, *PHW_INITIALIZATION_DATA;

// SRB functions.
#define SRB_FUNCTION_EXECUTE_SCSI 0x00
#define SRB_FUNCTION_CLAIM_DEVICE 0x01
#define SRB_FUNCTION_IO_CONTROL 0x02
#define SRB_FUNCTION_RECEIVE_EVENT 0x03
#define SRB_FUNCTION_RELEASE_QUEUE 0x04
#define SRB_FUNCTION_ATTACH_DEVICE 0x05
#define SRB_FUNCTION_RELEASE_DEVICE 0x06
#define SRB_FUNCTION_SHUTDOWN 0x07
#define SRB_FUNCTION_FLUSH 0x08
#define SRB_FUNCTION_ABORT_COMMAND 0x10
#define SRB_FUNCTION_RELEASE_RECOVERY 0x11
#define SRB_FUNCTION_RESET_BUS 0x12
#define SRB_FUNCTION_RESET_DEVICE 0x13
#define SRB_FUNCTION_TERMINATE_IO 0x14
#define SRB_FUNCTION_FLUSH_QUEUE 0x15
#define SRB_FUNCTION_REMOVE_DEVICE 0x16
#define SRB_FUNCTION_WMI 0x17
#define SRB_FUNCTION_LOCK_QUEUE 0x18
#define SRB_FUNCTION_UNLOCK_QUEUE 0x19
#define SRB_FUNCTION_RESET_LOGICAL_UNIT 0x20

// SRB status values.
#define SRB_STATUS_PENDING 0x00
#define SRB_STATUS_SUCCESS 0x01
#define SRB_STATUS_ABORTED 0x02
#define SRB_STATUS_ABORT_FAILED 0x03
#define SRB_STATUS_ERROR 0x04
#define SRB_STATUS_BUSY 0x05
#define SRB_STATUS_INVALID_REQUEST 0x06
#define SRB_STATUS_INVALID_PATH_ID 0x07
#define SRB_STATUS_NO_DEVICE 0x08
#define SRB_STATUS_TIMEOUT 0x09
#define SRB_STATUS_SELECTION_TIMEOUT 0x0A
#define SRB_STATUS_COMMAND_TIMEOUT 0x0B
#define SRB_STATUS_MESSAGE_REJECTED 0x0D
#define SRB_STATUS_BUS_RESET 0x0E
#define SRB_STATUS_PARITY_ERROR 0x0F
#define SRB_STATUS_REQUEST_SENSE_FAILED 0x10
#define SRB_STATUS_NO_HBA 0x11
#define SRB_STATUS_DATA_OVERRUN 0x12
#define SRB_STATUS_INVALID_LUN 0x20
#define SRB_STATUS_INVALID_TARGET_ID 0x21
#define SRB_STATUS_BAD_FUNCTION 0x22
#define SRB_STATUS_ERROR_RECOVERY 0x23
// The two high bits are flags ORed onto a status code, and every code is at most 0x23. For
// example, 0x84 reads as SRB_STATUS_ERROR with sense data valid, so statuses are compared after
// masking off 0xC0.
#define SRB_STATUS_QUEUE_FROZEN 0x40
#define SRB_STATUS_AUTOSENSE_VALID 0x80

// SRB flags used by the port driver for data direction.
#define SRB_FLAGS_DATA_IN 0x00000040
// Direction comes from these two bits; a request with neither bit set, SRB_FLAGS_NO_DATA_TRANSFER,
// moves no data.
#define SRB_FLAGS_DATA_OUT 0x00000080
#define SRB_FLAGS_NO_DATA_TRANSFER 0x00000000

// SCSI status bytes.
#define SCSISTAT_GOOD 0x00
// These are the SCSI status byte as a target returns it; CHECK_CONDITION, 0x02, means sense data
// is waiting.
#define SCSISTAT_CHECK_CONDITION 0x02
#define SCSISTAT_CONDITION_MET 0x04
#define SCSISTAT_BUSY 0x08

// HwFindAdapter results.
#define SP_RETURN_NOT_FOUND 0
// HwFindAdapter's return values; only SP_RETURN_FOUND reports an adapter found.
#define SP_RETURN_FOUND 1
#define SP_RETURN_ERROR 2
#define SP_RETURN_BAD_CONFIG 3

// Port services.
ULONG NTAPI ScsiPortInitialize(IN PVOID Argument1, IN PVOID Argument2,
                               IN struct _HW_INITIALIZATION_DATA* HwInitializationData,
                               IN PVOID HwContext OPTIONAL);
// ScsiPortValidateRange and ScsiPortGetDeviceBase take the same bus, address, length and space
// arguments, and InIoSpace selects port space over memory space.
BOOLEAN NTAPI ScsiPortValidateRange(IN PVOID HwDeviceExtension, IN INTERFACE_TYPE BusType,
                                    IN ULONG SystemIoBusNumber,
                                    IN SCSI_PHYSICAL_ADDRESS IoAddress,
                                    IN ULONG NumberOfBytes, IN BOOLEAN InIoSpace);
PVOID NTAPI ScsiPortGetDeviceBase(IN PVOID HwDeviceExtension, IN INTERFACE_TYPE BusType,
                                  IN ULONG SystemIoBusNumber, IN SCSI_PHYSICAL_ADDRESS IoAddress,
                                  IN ULONG NumberOfBytes, IN BOOLEAN InIoSpace);
ULONG NTAPI ScsiPortGetBusData(IN PVOID DeviceExtension, IN ULONG BusDataType,
                               IN ULONG SystemIoBusNumber, IN ULONG SlotNumber,
                               IN PVOID Buffer, IN ULONG Length);
ULONG NTAPI ScsiPortSetBusDataByOffset(IN PVOID DeviceExtension, IN ULONG BusDataType,
                                       IN ULONG SystemIoBusNumber, IN ULONG SlotNumber,
                                       IN PVOID Buffer, IN ULONG Offset, IN ULONG Length);
// Each accessor reads or writes one register of the named width; the buffer forms move Count
// ULONGs between one register and a buffer.
UCHAR NTAPI ScsiPortReadRegisterUchar(IN PUCHAR Register);
USHORT NTAPI ScsiPortReadRegisterUshort(IN PUSHORT Register);
ULONG NTAPI ScsiPortReadRegisterUlong(IN PULONG Register);
VOID NTAPI ScsiPortWriteRegisterUchar(IN PUCHAR Register, IN UCHAR Value);
VOID NTAPI ScsiPortWriteRegisterUshort(IN PUSHORT Register, IN USHORT Value);
VOID NTAPI ScsiPortWriteRegisterUlong(IN PULONG Register, IN ULONG Value);
VOID NTAPI ScsiPortReadRegisterBufferUlong(IN PULONG Register, IN PULONG Buffer, IN ULONG Count);
VOID NTAPI ScsiPortWriteRegisterBufferUlong(IN PULONG Register, IN PULONG Buffer, IN ULONG Count);
// Delay is in microseconds.
VOID NTAPI ScsiPortStallExecution(IN ULONG Delay);
// Variadic, so it carries no NTAPI: with a callee-pops convention the callee cannot know how many
// arguments a variadic caller pushed, so the caller cleans up instead. The arguments after
// HwDeviceExtension depend on NotificationType.
VOID ScsiPortNotification(IN SCSI_NOTIFICATION_TYPE NotificationType, IN PVOID HwDeviceExtension,
                          ...);
VOID NTAPI ScsiPortCompleteRequest(IN PVOID HwDeviceExtension, IN UCHAR PathId,
                                   IN UCHAR TargetId, IN UCHAR Lun, IN UCHAR SrbStatus);
// WriteBuffer is the destination and ReadBuffer the source, in the same order as memcpy.
VOID NTAPI ScsiPortMoveMemory(IN PVOID WriteBuffer, IN PVOID ReadBuffer, IN ULONG Length);

#ifdef __cplusplus
}
#endif

#endif  // host

#endif  // PLATFORM_SCSIPORT_H
