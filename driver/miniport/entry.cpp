// Registration with the port driver and the adapter's lifecycle: discovery,
// initialization, interrupts, bus reset and adapter control.
#include "driver/miniport/adapter.h"
#include "driver/miniport/identity.h"
#include "driver/miniport/platform_layout.h"
#include "driver/sdhost/bringup.h"
#include "driver/sdhost/bytes.h"
#include "driver/sdhost/host.h"
#include "driver/sdhost/registers.h"

#if defined(_WIN32)
static_assert(sizeof(HW_INITIALIZATION_DATA) == 80,
              "the registration record must have the port driver's layout");
#endif

// A 16-bit PCI ID as the registration record carries it: 4 ASCII hex digits,
// most significant first, no terminator.
typedef struct _PCI_ID_TEXT {
  CHAR Digits[PCI_ID_TEXT_LENGTH];
} PCI_ID_TEXT;

constexpr ULONG HEX_DIGIT_BITS = 4;
constexpr ULONG HEX_DIGIT_MASK = 0xF;
constexpr ULONG DECIMAL_DIGITS = 10;

static constexpr CHAR HexDigit(ULONG Value) {
  return static_cast<CHAR>(Value < DECIMAL_DIGITS ? '0' + Value : 'A' + (Value - DECIMAL_DIGITS));
}

static constexpr PCI_ID_TEXT PciIdText(USHORT Id) {
  PCI_ID_TEXT Text{};
  for (ULONG Index = 0; Index < PCI_ID_TEXT_LENGTH; ++Index) {
    const ULONG Shift = (PCI_ID_TEXT_LENGTH - 1 - Index) * HEX_DIGIT_BITS;
    Text.Digits[Index] = HexDigit((static_cast<ULONG>(Id) >> Shift) & HEX_DIGIT_MASK);
  }
  return Text;
}

// Constant data: the port driver only reads these, so the record points
// at them as they are.
constexpr PCI_ID_TEXT VENDOR_ID_TEXT = PciIdText(SUPPORTED_VENDOR_ID);
constexpr PCI_ID_TEXT DEVICE_ID_TEXT = PciIdText(SUPPORTED_DEVICE_ID);

static VOID SetDiscoveryDefaults(PADAPTER_EXTENSION Adapter) {
  Adapter->Host.AccessFlags = 0;
  Adapter->Host.AccessActive = FALSE;
  Adapter->Host.Card.BlockLength = DEFAULT_BLOCK_LENGTH;
  Adapter->Host.UnitAttention = TRUE;
  Adapter->Host.CardAbsent = TRUE;
  Adapter->Vendor.FromIoControl = FALSE;
  Adapter->Host.ActivityCount = 0;
  Adapter->Stopped = FALSE;
}

// Length of the register window: the ranges from the first, as long as
// their length is not 0; the last one walked gives the length. 0 when the
// first range is empty.
static ULONG WindowLength(const PORT_CONFIGURATION_INFORMATION* Config) {
  ULONG Length = 0;
  for (ULONG Index = 0; Index < Config->NumberOfAccessRanges; ++Index) {
    const ACCESS_RANGE& Range = (*Config->AccessRanges)[Index];
    if (Range.RangeLength == 0) {
      break;
    }
    Length = Range.RangeLength;
  }
  return Length;
}

static VOID WritePortConfiguration(PPORT_CONFIGURATION_INFORMATION Config) {
  Config->ScatterGather = FALSE;
  Config->Master = FALSE;
  Config->Dma32BitAddresses = FALSE;
  Config->DemandMode = FALSE;
  Config->NumberOfBuses = BUS_COUNT;
  Config->InitiatorBusId[0] = INITIATOR_ID;
  Config->MaximumTransferLength = MAXIMUM_TRANSFER_LENGTH;
  Config->WmiDataProvider = FALSE;
  Config->MapBuffers = TRUE;
  Config->MaximumNumberOfTargets = TARGET_COUNT;
  Config->BufferAccessScsiPortControlled = TRUE;
}

// Power-cycles the card and brings controller and card back to the transfer
// state after a bus reset. FALSE when the card does not get there.
static BOOLEAN RestoreCardAfterReset(PSD_HOST Host) {
  InitializeHost(Host);
  SetCardPower(Host, FALSE);
  SoftResetController(Host);
  SetCardPower(Host, TRUE);
  InitializeHost(Host);
  if (!SetCardState(Host, CARD_STATE_TRANSFER)) {
    ActivityForceOff(Host);
    return FALSE;
  }
  return TRUE;
}

extern "C" ULONG NTAPI DriverEntry(IN PVOID DriverObject, IN PVOID Argument2) {
  HW_INITIALIZATION_DATA Init;
  ZeroBytes(&Init, sizeof(Init));
  Init.HwInitializationDataSize = sizeof(HW_INITIALIZATION_DATA);
  Init.AdapterInterfaceType = PCIBus;
  Init.HwInitialize = HwInitialize;
  Init.HwStartIo = HwStartIo;
  Init.HwInterrupt = HwInterrupt;
  Init.HwFindAdapter = HwFindAdapter;
  Init.HwResetBus = HwResetBus;
  Init.HwDmaStarted = NULL;
  Init.HwAdapterState = NULL;
  Init.DeviceExtensionSize = sizeof(ADAPTER_EXTENSION);
  Init.SpecificLuExtensionSize = LU_EXTENSION_SIZE;
  Init.SrbExtensionSize = SRB_EXTENSION_SIZE;
  Init.NumberOfAccessRanges = ACCESS_RANGE_COUNT;
  Init.MapBuffers = TRUE;
  Init.NeedPhysicalAddresses = FALSE;
  Init.TaggedQueuing = FALSE;
  Init.AutoRequestSense = FALSE;
  Init.MultipleRequestPerLu = FALSE;
  Init.ReceiveEvent = FALSE;
  Init.VendorIdLength = PCI_ID_TEXT_LENGTH;
  Init.VendorId = const_cast<CHAR*>(VENDOR_ID_TEXT.Digits);
  Init.DeviceIdLength = PCI_ID_TEXT_LENGTH;
  Init.DeviceId = const_cast<CHAR*>(DEVICE_ID_TEXT.Digits);
  Init.HwAdapterControl = HwAdapterControl;
  return ScsiPortInitialize(DriverObject, Argument2, &Init, NULL);
}

BOOLEAN IsSupportedController(PSD_HOST Host) {
  UCHAR Ids[PCI_CONFIG_ID_LENGTH];
  ZeroBytes(Ids, sizeof(Ids));
  PciConfigAccess(Host, PCI_CONFIG_VENDOR_ID, Ids, PCI_CONFIG_ID_LENGTH, PCI_CONFIG_READ);
  return ReadLe16(&Ids[PCI_CONFIG_VENDOR_ID]) == SUPPORTED_VENDOR_ID &&
         ReadLe16(&Ids[PCI_CONFIG_DEVICE_ID]) == SUPPORTED_DEVICE_ID;
}

ULONG NTAPI HwFindAdapter(IN PVOID HwDeviceExtension, IN PVOID, IN PVOID, IN PCHAR,
                          IN OUT PPORT_CONFIGURATION_INFORMATION ConfigInfo, OUT PBOOLEAN Again) {
  PADAPTER_EXTENSION Adapter = static_cast<PADAPTER_EXTENSION>(HwDeviceExtension);
  Adapter->Host.PortContext = Adapter;
  Adapter->Host.BusNumber = ConfigInfo->SystemIoBusNumber;
  Adapter->Host.SlotNumber = ConfigInfo->SlotNumber;
  SetDiscoveryDefaults(Adapter);

  if (!IsSupportedController(&Adapter->Host)) {
    *Again = FALSE;
    return SP_RETURN_NOT_FOUND;
  }
  const ACCESS_RANGE& First = (*ConfigInfo->AccessRanges)[0];
  if (!ScsiPortValidateRange(Adapter, ConfigInfo->AdapterInterfaceType,
                             ConfigInfo->SystemIoBusNumber, First.RangeStart, First.RangeLength,
                             FALSE)) {
    return SP_RETURN_NOT_FOUND;
  }
  if (ConfigInfo->NumberOfAccessRanges == 0) {
    return SP_RETURN_NOT_FOUND;
  }
  const ULONG Length = WindowLength(ConfigInfo);
  if (Length == 0) {
    return SP_RETURN_NOT_FOUND;
  }
  Adapter->Host.Registers = static_cast<PUCHAR>(
      ScsiPortGetDeviceBase(Adapter, ConfigInfo->AdapterInterfaceType,
                            ConfigInfo->SystemIoBusNumber, First.RangeStart, Length, FALSE));
  // An unmapped window cannot be worked with: the adapter is not taken.
  if (Adapter->Host.Registers == NULL) {
    return SP_RETURN_NOT_FOUND;
  }
  WritePortConfiguration(ConfigInfo);
  *Again = FALSE;
  return SP_RETURN_FOUND;
}

BOOLEAN NTAPI HwInitialize(IN PVOID HwDeviceExtension) {
  PADAPTER_EXTENSION Adapter = static_cast<PADAPTER_EXTENSION>(HwDeviceExtension);
  InitializeHost(&Adapter->Host);
  SoftResetController(&Adapter->Host);
  DetectCardAtInit(&Adapter->Host);
  return TRUE;
}

BOOLEAN NTAPI HwResetBus(IN PVOID HwDeviceExtension, IN ULONG PathId) {
  PADAPTER_EXTENSION Adapter = static_cast<PADAPTER_EXTENSION>(HwDeviceExtension);
  // A stopped adapter has no request and its controller no power to reset.
  if (Adapter->Stopped) {
    return TRUE;
  }
  const PSCSI_REQUEST_BLOCK Interrupted = Adapter->CurrentSrb;
  Adapter->CurrentSrb = NULL;
  Adapter->Vendor.PassThroughActive = FALSE;
  // The reset completes the request in progress, so nothing may point into
  // its buffer any more, whatever happens to the card.
  Adapter->Host.Card.BytesRemaining = 0;
  Adapter->Host.Card.DataPointer = NULL;
  Adapter->Host.Card.UserBuffer = NULL;

  BOOLEAN Restored = TRUE;
  if (IsCardPresent(&Adapter->Host)) {
    Restored = RestoreCardAfterReset(&Adapter->Host);
  }
  // Even when the card stays down, no request is left hanging.
  ScsiPortCompleteRequest(Adapter, static_cast<UCHAR>(PathId), ALL_TARGETS, ALL_LUNS,
                          SRB_STATUS_BUS_RESET);
  ActivityForceOff(&Adapter->Host);
  if (Interrupted != NULL) {
    ScsiPortNotification(NextRequest, Adapter);
  }
  return Restored;
}

// Before a low-power state or a stop of the device: no request is
// outstanding. The card is left unpowered and the controller silent, and
// the exclusive lock goes: its holder cannot know whether the card it
// locked is still the one in the slot afterwards.
static VOID StopAdapter(PADAPTER_EXTENSION Adapter) {
  PowerDownHost(&Adapter->Host);
  Adapter->Host.AccessFlags = 0;
  Adapter->Host.AccessActive = FALSE;
  Adapter->Stopped = TRUE;
}

// After the stop: the controller may have lost its power and its
// configuration. It is set up as at load; the card is brought up by the
// first request that needs it.
static VOID RestartAdapter(PADAPTER_EXTENSION Adapter) {
  RestoreHostConfiguration(&Adapter->Host);
  ReinitializeHost(&Adapter->Host);
  Adapter->Stopped = FALSE;
}

// Reports the control types the driver answers: ScsiQuerySupportedControlTypes
// up to ScsiSetRunningConfig. The caller's list holds MaxControlType entries;
// none past it is written.
static VOID ReportSupportedTypes(PSCSI_SUPPORTED_CONTROL_TYPE_LIST List) {
  PBOOLEAN Supported = List->SupportedTypeList;
  for (ULONG Type = 0; Type < SUPPORTED_CONTROL_TYPE_COUNT && Type < List->MaxControlType; ++Type) {
    Supported[Type] = TRUE;
  }
}

SCSI_ADAPTER_CONTROL_STATUS NTAPI HwAdapterControl(IN PVOID HwDeviceExtension,
                                                   IN SCSI_ADAPTER_CONTROL_TYPE ControlType,
                                                   IN PVOID Parameters) {
  PADAPTER_EXTENSION Adapter = static_cast<PADAPTER_EXTENSION>(HwDeviceExtension);
  switch (ControlType) {
    case ScsiQuerySupportedControlTypes:
      ReportSupportedTypes(static_cast<PSCSI_SUPPORTED_CONTROL_TYPE_LIST>(Parameters));
      return ScsiAdapterControlSuccess;
    case ScsiStopAdapter:
      StopAdapter(Adapter);
      return ScsiAdapterControlSuccess;
    case ScsiSetRunningConfig:
      // The configuration bytes the driver set; the restart sets them again.
      RestoreHostConfiguration(&Adapter->Host);
      return ScsiAdapterControlSuccess;
    case ScsiRestartAdapter:
      RestartAdapter(Adapter);
      return ScsiAdapterControlSuccess;
    case ScsiSetBootConfig:
      // Nothing the firmware set up was changed: there is nothing to give back.
      return ScsiAdapterControlSuccess;
    default:
      return ScsiAdapterControlUnsuccessful;
  }
}
