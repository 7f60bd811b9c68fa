// Registration with the port driver and the adapter's lifecycle: discovery,
// initialization, interrupts, bus reset and adapter control.
#include "driver/miniport/adapter.h"
#include "driver/miniport/platform_layout.h"
#include "driver/sdhost/bytes.h"
#include "driver/miniport/identity.h"
#include "driver/sdhost/bringup.h"
#include "driver/sdhost/host.h"
#include "driver/sdhost/registers.h"

#if defined(_WIN32)
static_assert(sizeof(HW_INITIALIZATION_DATA) == 80,
              "the registration record must have the port driver's layout");
#endif

namespace {

// A 16-bit PCI ID as the registration record carries it: 4 ASCII hex digits,
// most significant first, no terminator.
typedef struct _PCI_ID_TEXT {
  CHAR Digits[PCI_ID_TEXT_LENGTH];
} PCI_ID_TEXT;

constexpr ULONG HEX_DIGIT_BITS = 4;
constexpr ULONG HEX_DIGIT_MASK = 0xF;
constexpr ULONG DECIMAL_DIGITS = 10;

constexpr CHAR HexDigit(ULONG Value) {
  return static_cast<CHAR>(Value < DECIMAL_DIGITS ? '0' + Value : 'A' + (Value - DECIMAL_DIGITS));
}

constexpr PCI_ID_TEXT PciIdText(USHORT Id) {
  PCI_ID_TEXT text{};
  for (ULONG i = 0; i < PCI_ID_TEXT_LENGTH; ++i) {
    const ULONG shift = (PCI_ID_TEXT_LENGTH - 1 - i) * HEX_DIGIT_BITS;
    text.Digits[i] = HexDigit((static_cast<ULONG>(Id) >> shift) & HEX_DIGIT_MASK);
  }
  return text;
}

// Constant data: the port driver only reads these, so the record points
// at them as they are.
constexpr PCI_ID_TEXT VENDOR_ID_TEXT = PciIdText(SUPPORTED_VENDOR_ID);
constexpr PCI_ID_TEXT DEVICE_ID_TEXT = PciIdText(SUPPORTED_DEVICE_ID);

VOID SetDiscoveryDefaults(PADAPTER_EXTENSION Adapter) {
  Adapter->Host.AccessFlags = 0;
  Adapter->Host.AccessActive = FALSE;
  Adapter->Host.Card.BlockLength = DEFAULT_BLOCK_LENGTH;
  Adapter->Host.UnitAttention = TRUE;
  Adapter->Host.CardAbsent = TRUE;
  Adapter->Vendor.FromIoControl = FALSE;
  Adapter->Host.ActivityCount = 0;
}

// Length of the register window: the ranges from the first, as long as
// their length is not 0; the last one walked gives the length. 0 when the
// first range is empty.
ULONG WindowLength(PADAPTER_EXTENSION, const PORT_CONFIGURATION_INFORMATION* Config) {
  ULONG length = 0;
  for (ULONG i = 0; i < Config->NumberOfAccessRanges; ++i) {
    const ACCESS_RANGE& range = (*Config->AccessRanges)[i];
    if (range.RangeLength == 0) {
      break;
    }
    length = range.RangeLength;
  }
  return length;
}

VOID WritePortConfiguration(PADAPTER_EXTENSION, PPORT_CONFIGURATION_INFORMATION Config) {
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
BOOLEAN RestoreCardAfterReset(PSD_HOST Host) {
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

}  // namespace

extern "C" ULONG NTAPI DriverEntry(IN PVOID DriverObject, IN PVOID Argument2) {
  HW_INITIALIZATION_DATA init;
  ZeroBytes(&init, sizeof(init));
  init.HwInitializationDataSize = sizeof(HW_INITIALIZATION_DATA);
  init.AdapterInterfaceType = PCIBus;
  init.HwInitialize = HwInitialize;
  init.HwStartIo = HwStartIo;
  init.HwInterrupt = HwInterrupt;
  init.HwFindAdapter = HwFindAdapter;
  init.HwResetBus = HwResetBus;
  init.HwDmaStarted = NULL;
  init.HwAdapterState = NULL;
  init.DeviceExtensionSize = sizeof(ADAPTER_EXTENSION);
  init.SpecificLuExtensionSize = LU_EXTENSION_SIZE;
  init.SrbExtensionSize = SRB_EXTENSION_SIZE;
  init.NumberOfAccessRanges = ACCESS_RANGE_COUNT;
  init.MapBuffers = TRUE;
  init.NeedPhysicalAddresses = FALSE;
  init.TaggedQueuing = FALSE;
  init.AutoRequestSense = FALSE;
  init.MultipleRequestPerLu = FALSE;
  init.ReceiveEvent = FALSE;
  init.VendorIdLength = PCI_ID_TEXT_LENGTH;
  init.VendorId = const_cast<CHAR*>(VENDOR_ID_TEXT.Digits);
  init.DeviceIdLength = PCI_ID_TEXT_LENGTH;
  init.DeviceId = const_cast<CHAR*>(DEVICE_ID_TEXT.Digits);
  init.HwAdapterControl = HwAdapterControl;
  return ScsiPortInitialize(DriverObject, Argument2, &init, NULL);
}

BOOLEAN IsSupportedController(PSD_HOST Host) {
  UCHAR ids[PCI_CONFIG_ID_LENGTH];
  ZeroBytes(ids, sizeof(ids));
  PciConfigAccess(Host, PCI_CONFIG_VENDOR_ID, ids, PCI_CONFIG_ID_LENGTH, PCI_CONFIG_READ);
  return ReadLe16(&ids[PCI_CONFIG_VENDOR_ID]) == SUPPORTED_VENDOR_ID &&
         ReadLe16(&ids[PCI_CONFIG_DEVICE_ID]) == SUPPORTED_DEVICE_ID;
}

ULONG NTAPI HwFindAdapter(IN PVOID HwDeviceExtension, IN PVOID, IN PVOID, IN PCHAR,
                          IN OUT PPORT_CONFIGURATION_INFORMATION ConfigInfo, OUT PBOOLEAN Again) {
  PADAPTER_EXTENSION adapter = static_cast<PADAPTER_EXTENSION>(HwDeviceExtension);
  adapter->Host.PortContext = adapter;
  adapter->Host.BusNumber = ConfigInfo->SystemIoBusNumber;
  adapter->Host.SlotNumber = ConfigInfo->SlotNumber;
  SetDiscoveryDefaults(adapter);

  if (!IsSupportedController(&adapter->Host)) {
    *Again = FALSE;
    return SP_RETURN_NOT_FOUND;
  }
  const ACCESS_RANGE& first = (*ConfigInfo->AccessRanges)[0];
  if (!ScsiPortValidateRange(adapter, ConfigInfo->AdapterInterfaceType,
                             ConfigInfo->SystemIoBusNumber, first.RangeStart, first.RangeLength,
                             FALSE)) {
    return SP_RETURN_NOT_FOUND;
  }
  if (ConfigInfo->NumberOfAccessRanges == 0) {
    return SP_RETURN_NOT_FOUND;
  }
  const ULONG length = WindowLength(adapter, ConfigInfo);
  if (length == 0) {
    return SP_RETURN_NOT_FOUND;
  }
  adapter->Host.Registers = static_cast<PUCHAR>(
      ScsiPortGetDeviceBase(adapter, ConfigInfo->AdapterInterfaceType,
                            ConfigInfo->SystemIoBusNumber, first.RangeStart, length, FALSE));
  // An unmapped window cannot be worked with: the adapter is not taken.
  if (adapter->Host.Registers == NULL) {
    return SP_RETURN_NOT_FOUND;
  }
  WritePortConfiguration(adapter, ConfigInfo);
  *Again = FALSE;
  return SP_RETURN_FOUND;
}

BOOLEAN NTAPI HwInitialize(IN PVOID HwDeviceExtension) {
  PADAPTER_EXTENSION adapter = static_cast<PADAPTER_EXTENSION>(HwDeviceExtension);
  InitializeHost(&adapter->Host);
  SoftResetController(&adapter->Host);
  DetectCardAtInit(&adapter->Host);
  return TRUE;
}

BOOLEAN NTAPI HwResetBus(IN PVOID HwDeviceExtension, IN ULONG PathId) {
  PADAPTER_EXTENSION adapter = static_cast<PADAPTER_EXTENSION>(HwDeviceExtension);
  const PSCSI_REQUEST_BLOCK interrupted = adapter->CurrentSrb;
  adapter->CurrentSrb = NULL;
  adapter->Vendor.PassThroughActive = FALSE;
  // The reset completes the request in progress, so nothing may point into
  // its buffer any more, whatever happens to the card.
  adapter->Host.Card.BytesRemaining = 0;
  adapter->Host.Card.DataPointer = NULL;
  adapter->Host.Card.UserBuffer = NULL;

  BOOLEAN restored = TRUE;
  if (IsCardPresent(&adapter->Host)) {
    restored = RestoreCardAfterReset(&adapter->Host);
  }
  // Even when the card stays down, no request is left hanging.
  ScsiPortCompleteRequest(adapter, static_cast<UCHAR>(PathId), ALL_TARGETS, ALL_LUNS,
                          SRB_STATUS_BUS_RESET);
  ActivityForceOff(&adapter->Host);
  if (interrupted != NULL) {
    ScsiPortNotification(NextRequest, adapter);
  }
  return restored;
}

SCSI_ADAPTER_CONTROL_STATUS NTAPI HwAdapterControl(IN PVOID, IN SCSI_ADAPTER_CONTROL_TYPE ControlType,
                                                   IN PVOID Parameters) {
  switch (ControlType) {
    case ScsiQuerySupportedControlTypes: {
      PSCSI_SUPPORTED_CONTROL_TYPE_LIST list =
          static_cast<PSCSI_SUPPORTED_CONTROL_TYPE_LIST>(Parameters);
      PBOOLEAN supported = list->SupportedTypeList;
      // The caller's list holds MaxControlType entries; none past it is written.
      for (ULONG type = 0; type < SUPPORTED_CONTROL_TYPE_COUNT && type < list->MaxControlType;
           ++type) {
        supported[type] = TRUE;
      }
      return ScsiAdapterControlSuccess;
    }
    case ScsiStopAdapter:
    case ScsiRestartAdapter:
    case ScsiSetBootConfig:
    case ScsiSetRunningConfig:
      return ScsiAdapterControlSuccess;
    default:
      return ScsiAdapterControlUnsuccessful;
  }
}
