// Device information and the diagnostic dumps: reports on the adapter that
// run no card command.
#include "driver/control/vendor.h"
#include "driver/sdhost/csd.h"
#include "driver/sdhost/bytes.h"
#include "driver/miniport/context_layout.h"
#include "driver/sdhost/host.h"
#include "driver/sdhost/registers.h"

// The output area: from offset 60 of the caller's buffer on the IOCTL path,
// from its start on the CDB path, to the buffer's end. NULL with Length 0
// when the buffer does not reach it.
static PUCHAR OutputArea(PADAPTER_EXTENSION Adapter, PSCSI_REQUEST_BLOCK Srb, PULONG Length) {
  const ULONG Offset = Adapter->FromIoControl ? IOCTL_OUTPUT_OFFSET : CDB_OUTPUT_OFFSET;
  *Length = BytesFromOffset(UsableDataLength(Adapter, Srb), Offset);
  if (*Length == 0) {
    return NULL;
  }
  return static_cast<PUCHAR>(Srb->DataBuffer) + Offset;
}

static ULONG Smaller(ULONG A, ULONG B) {
  return A < B ? A : B;
}

// ---------------------------------------------------------------------------
// Device information.

static ULONG DeviceTypeFlags(PADAPTER_EXTENSION Adapter) {
  switch (Adapter->Card.CardType) {
    case CARD_TYPE_SD:
      return DEVICE_TYPE_SD;
    case CARD_TYPE_MMC:
      return DEVICE_TYPE_MMC;
    default:
      return 0;
  }
}

// Bytes of an SD memory card, from the stored CSD; 0 for any other card and
// for a CSD that does not decode. A capacity of 4 GiB or more does not fit
// the field and reads as its largest value rather than wrapping.
static ULONG SdCardCapacity(PADAPTER_EXTENSION Adapter) {
  if (Adapter->Card.CardType != CARD_TYPE_SD) {
    return 0;
  }
  CSD_INFO Info;
  ZeroBytes(&Info, sizeof(Info));
  if (!DecodeCsd(&Adapter->Card, &Info)) {
    return 0;
  }
  if ((Info.Capacity >> CAPACITY_FIELD_BITS) != 0) {
    return CAPACITY_FIELD_MAXIMUM;
  }
  return static_cast<ULONG>(Info.Capacity);
}

static BOOLEAN IsCardWriteProtected(PADAPTER_EXTENSION Adapter) {
  return (ReadRegister16(Adapter->Registers, REG_CARD_STATUS) & CARD_STATUS_WRITABLE) == 0;
}

VOID ReportDeviceInformation(PADAPTER_EXTENSION Adapter, PSCSI_REQUEST_BLOCK Srb,
                             const VENDOR_COMMAND_BLOCK* Block) {
  ULONG Length = 0;
  const PUCHAR Output = OutputArea(Adapter, Srb, &Length);
  if (Length < DEVICE_INFORMATION_LENGTH) {
    // No room for the whole block: nothing is written.
    Adapter->Card.Result = RESULT_BAD_LENGTH;
    return;
  }
  ZeroBytes(Output, DEVICE_INFORMATION_LENGTH);
  if (!HasVendorSignature(Block)) {
    return;
  }
  if (!IsCardPresent(Adapter)) {
    return;
  }
  DEVICE_INFORMATION Information;
  ZeroBytes(&Information, sizeof(Information));
  Information.Capacity = SdCardCapacity(Adapter);
  Information.DeviceFlags = DeviceTypeFlags(Adapter) | DEVICE_FLAG_PRESENT;
  if (Adapter->AccessActive) {
    Information.DeviceFlags |= DEVICE_FLAG_ACTIVE;
  }
  if (IsCardWriteProtected(Adapter)) {
    Information.DeviceFlags |= DEVICE_FLAG_WRITE_PROTECTED;
  }
  CopyBytes(Output, &Information, static_cast<USHORT>(DEVICE_INFORMATION_LENGTH));
}

// ---------------------------------------------------------------------------
// Diagnostic dumps. Each is clipped to the smaller of the output area and its
// source; output bytes beyond that keep what the caller put there.

static VOID DumpPciConfiguration(PADAPTER_EXTENSION Adapter, PUCHAR Output, ULONG Length) {
  const ULONG Count = Smaller(Length, PCI_CONFIG_SPACE_LENGTH);
  if (Count == 0) {
    return;
  }
  // A read always starts at the beginning of the space.
  PciConfigAccess(Adapter, PCI_CONFIG_VENDOR_ID, Output, Count, PCI_CONFIG_READ);
}

static VOID DumpRegisterWindow(PADAPTER_EXTENSION Adapter, PUCHAR Output, ULONG Length) {
  const ULONG Count = Smaller(Length, REGISTER_WINDOW_LENGTH);
  for (ULONG Offset = 0; Offset < Count; ++Offset) {
    Output[Offset] = ReadRegister8(Adapter->Registers, Offset);
  }
}

// Zeroes, in a copy of the adapter context Length bytes long, whatever part of
// the field at FieldOffset the copy holds.
static VOID HideCopiedField(PUCHAR Copy, ULONG Length, ULONG FieldOffset, ULONG FieldLength) {
  if (FieldOffset >= Length) {
    return;
  }
  const ULONG End = Smaller(FieldOffset + FieldLength, Length);
  ZeroBytes(Copy + FieldOffset, End - FieldOffset);
}

// The context's pointers are kernel addresses; the dump shows them as zero.
// They are all that follows the fixed part.
static VOID HideContextPointers(PUCHAR Copy, ULONG Length) {
  HideCopiedField(Copy, Length, CONTEXT_FIXED_LENGTH, sizeof(ADAPTER_EXTENSION) - CONTEXT_FIXED_LENGTH);
}

static VOID DumpAdapterContext(PADAPTER_EXTENSION Adapter, PUCHAR Output, ULONG Length) {
  const ULONG Count = Smaller(Length, sizeof(ADAPTER_EXTENSION));
  CopyBytes(Output, Adapter, static_cast<USHORT>(Count));
  HideContextPointers(Output, Count);
}

VOID DumpDiagnostics(PADAPTER_EXTENSION Adapter, PSCSI_REQUEST_BLOCK Srb,
                     const VENDOR_COMMAND_BLOCK* Block) {
  ULONG Length = 0;
  const PUCHAR Output = OutputArea(Adapter, Srb, &Length);
  switch (Block->SubOperation) {
    case DIAGNOSTIC_PCI_CONFIGURATION:
      DumpPciConfiguration(Adapter, Output, Length);
      return;
    case DIAGNOSTIC_REGISTER_WINDOW:
      DumpRegisterWindow(Adapter, Output, Length);
      return;
    case DIAGNOSTIC_ADAPTER_CONTEXT:
      DumpAdapterContext(Adapter, Output, Length);
      return;
    default:
      return;
  }
}
