// Device information and the diagnostic dumps: reports on the adapter that
// run no card command.
#include "driver/control/context_layout.h"
#include "driver/control/vendor.h"
#include "driver/sdhost/bytes.h"
#include "driver/sdhost/csd.h"
#include "driver/sdhost/host.h"
#include "driver/sdhost/registers.h"

// The output area: from offset 60 of the caller's buffer on the IOCTL path,
// from its start on the CDB path, to the buffer's end. NULL with Length 0
// when the buffer does not reach it.
static PUCHAR OutputArea(PVENDOR_STATE Vendor, PSCSI_REQUEST_BLOCK Srb, PULONG Length) {
  const ULONG Offset = Vendor->FromIoControl ? IOCTL_OUTPUT_OFFSET : CDB_OUTPUT_OFFSET;
  *Length = BytesFromOffset(UsableDataLength(Srb), Offset);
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

static ULONG DeviceTypeFlags(PSD_HOST Host) {
  switch (Host->Card.CardType) {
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
static ULONG SdCardCapacity(PSD_HOST Host) {
  if (Host->Card.CardType != CARD_TYPE_SD) {
    return 0;
  }
  CSD_INFO Info;
  ZeroBytes(&Info, sizeof(Info));
  if (!DecodeCsd(&Host->Card, &Info)) {
    return 0;
  }
  if ((Info.Capacity >> CAPACITY_FIELD_BITS) != 0) {
    return CAPACITY_FIELD_MAXIMUM;
  }
  return static_cast<ULONG>(Info.Capacity);
}

VOID ReportDeviceInformation(PSD_HOST Host, PVENDOR_STATE Vendor, PSCSI_REQUEST_BLOCK Srb,
                             const VENDOR_COMMAND_BLOCK* Block) {
  ULONG Length = 0;
  const PUCHAR Output = OutputArea(Vendor, Srb, &Length);
  if (Length < DEVICE_INFORMATION_LENGTH) {
    // No room for the whole block: nothing is written.
    Host->Card.Result = RESULT_BAD_LENGTH;
    return;
  }
  ZeroBytes(Output, DEVICE_INFORMATION_LENGTH);
  if (!HasVendorSignature(Block)) {
    return;
  }
  if (!IsCardPresent(Host)) {
    return;
  }
  DEVICE_INFORMATION Information;
  ZeroBytes(&Information, sizeof(Information));
  Information.Capacity = SdCardCapacity(Host);
  Information.DeviceFlags = DeviceTypeFlags(Host) | DEVICE_FLAG_PRESENT;
  if (Host->AccessActive) {
    Information.DeviceFlags |= DEVICE_FLAG_ACTIVE;
  }
  if (IsWriteProtected(Host)) {
    Information.DeviceFlags |= DEVICE_FLAG_WRITE_PROTECTED;
  }
  CopyBytes(Output, &Information, static_cast<USHORT>(DEVICE_INFORMATION_LENGTH));
}

// ---------------------------------------------------------------------------
// Diagnostic dumps. Each is clipped to the smaller of the output area and its
// source; output bytes beyond that keep what the caller put there.

static VOID DumpPciConfiguration(PSD_HOST Host, PUCHAR Output, ULONG Length) {
  const ULONG Count = Smaller(Length, PCI_CONFIG_SPACE_LENGTH);
  if (Count == 0) {
    return;
  }
  // A read always starts at the beginning of the space.
  PciConfigAccess(Host, PCI_CONFIG_VENDOR_ID, Output, Count, PCI_CONFIG_READ);
}

static VOID DumpRegisterWindow(PSD_HOST Host, PUCHAR Output, ULONG Length) {
  const ULONG Count = Smaller(Length, REGISTER_WINDOW_LENGTH);
  for (ULONG Offset = 0; Offset < Count; ++Offset) {
    Output[Offset] = ReadRegister8(Host->Registers, Offset);
  }
}

// One field of the context at its place in the dump.
static VOID PutContextField(PUCHAR Image, const CONTEXT_FIELD& Field, const VOID* Source) {
  CopyBytes(Image + Field.Offset, Source, static_cast<USHORT>(Field.Length));
}

#define SD_PUT_CONTEXT_FIELD(Image, Field, Source)                                    \
  static_assert(sizeof(Source) == Field.Length, "length of " #Source " in the dump"); \
  PutContextField(Image, Field, &(Source))

// The context laid out as the dump's format says, whatever its layout in
// memory: each field at its offset, the bytes between fields zero, the
// pointers' room zero (they are kernel addresses).
static VOID DumpAdapterContext(PSD_HOST Host, PVENDOR_STATE Vendor, PUCHAR Output, ULONG Length) {
  UCHAR Image[CONTEXT_DUMP_LENGTH];
  ZeroBytes(Image, sizeof(Image));
  SD_PUT_CONTEXT_FIELD(Image, CONTEXT_CARD_ABSENT, Host->CardAbsent);
  SD_PUT_CONTEXT_FIELD(Image, CONTEXT_UNIT_ATTENTION, Host->UnitAttention);
  SD_PUT_CONTEXT_FIELD(Image, CONTEXT_ACCESS_ACTIVE, Host->AccessActive);
  SD_PUT_CONTEXT_FIELD(Image, CONTEXT_PASS_THROUGH_ACTIVE, Vendor->PassThroughActive);
  SD_PUT_CONTEXT_FIELD(Image, CONTEXT_FROM_IO_CONTROL, Vendor->FromIoControl);
  SD_PUT_CONTEXT_FIELD(Image, CONTEXT_ACCESS_FLAGS, Host->AccessFlags);
  SD_PUT_CONTEXT_FIELD(Image, CONTEXT_MEDIUM_CHANGED, Host->MediumChanged);
  SD_PUT_CONTEXT_FIELD(Image, CONTEXT_CARD_CHANGE_PENDING, Host->CardChangePending);
  SD_PUT_CONTEXT_FIELD(Image, CONTEXT_SLOT_NUMBER, Host->SlotNumber);
  SD_PUT_CONTEXT_FIELD(Image, CONTEXT_BUS_NUMBER, Host->BusNumber);
  SD_PUT_CONTEXT_FIELD(Image, CONTEXT_ACTIVITY_COUNT, Host->ActivityCount);
  SD_PUT_CONTEXT_FIELD(Image, CONTEXT_SD_STATUS, Vendor->SdStatus);
  SD_PUT_CONTEXT_FIELD(Image, CONTEXT_CARD_IDENTIFIED, Host->CardIdentified);
  SD_PUT_CONTEXT_FIELD(Image, CONTEXT_KNOWN_CID, Host->KnownCid);
  CopyBytes(Image + CONTEXT_CARD, &Host->Card,
            static_cast<USHORT>(CONTEXT_FIXED_LENGTH - CONTEXT_CARD));
  CopyBytes(Output, Image, static_cast<USHORT>(Smaller(Length, CONTEXT_DUMP_LENGTH)));
}

#undef SD_PUT_CONTEXT_FIELD

VOID DumpDiagnostics(PSD_HOST Host, PVENDOR_STATE Vendor, PSCSI_REQUEST_BLOCK Srb,
                     const VENDOR_COMMAND_BLOCK* Block) {
  ULONG Length = 0;
  const PUCHAR Output = OutputArea(Vendor, Srb, &Length);
  switch (Block->SubOperation) {
    case DIAGNOSTIC_PCI_CONFIGURATION:
      DumpPciConfiguration(Host, Output, Length);
      return;
    case DIAGNOSTIC_REGISTER_WINDOW:
      DumpRegisterWindow(Host, Output, Length);
      return;
    case DIAGNOSTIC_ADAPTER_CONTEXT:
      DumpAdapterContext(Host, Vendor, Output, Length);
      return;
    default:
      return;
  }
}
