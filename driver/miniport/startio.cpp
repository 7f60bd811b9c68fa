// Request intake, routing by function and operation code, and the one
// completion sequence.
#include "driver/control/vendor.h"
#include "driver/disk/scsi.h"
#include "driver/miniport/adapter.h"

// Another request is in progress: the new one is answered busy at once and
// the request in progress is left alone.
static VOID RefuseBusy(PADAPTER_EXTENSION Adapter, PSCSI_REQUEST_BLOCK Srb) {
  Srb->SrbStatus = SRB_STATUS_BUSY;
  Srb->ScsiStatus = SCSISTAT_GOOD;
  ScsiPortNotification(RequestComplete, Adapter, Srb);
}

// The adapter is stopped (no request should come): the request is failed
// without the controller or the card being touched.
static VOID RefuseWhileStopped(PADAPTER_EXTENSION Adapter, PSCSI_REQUEST_BLOCK Srb) {
  Srb->SrbStatus = SRB_STATUS_ERROR;
  Srb->ScsiStatus = SCSISTAT_GOOD;
  ScsiPortNotification(RequestComplete, Adapter, Srb);
  ScsiPortNotification(NextRequest, Adapter);
}

// Functions that need no card work end here with the given status.
static VOID FinishAtIntake(PSCSI_REQUEST_BLOCK Srb, UCHAR SrbStatus) {
  Srb->SrbStatus = SrbStatus;
  Srb->ScsiStatus = SCSISTAT_GOOD;
}

// Hands the request to the layer its function and operation code name.
// TRUE when the request is finished and is to be completed now.
static BOOLEAN RouteRequest(PADAPTER_EXTENSION Adapter, PSCSI_REQUEST_BLOCK Srb) {
  switch (Srb->Function) {
    case SRB_FUNCTION_EXECUTE_SCSI:
      // Vendor requests on the CDB path go to the control interface, every
      // other operation code to the disk.
      if (IsVendorOperation(Srb->Cdb[0])) {
        return HandleVendorCdb(&Adapter->Host, &Adapter->Vendor, Srb);
      }
      return ExecuteScsiCommand(&Adapter->Host, Srb);
    case SRB_FUNCTION_IO_CONTROL:
      Adapter->Vendor.FromIoControl = TRUE;
      return HandleControlRequest(&Adapter->Host, &Adapter->Vendor, Srb);
    case SRB_FUNCTION_ABORT_COMMAND:  // nothing is aborted
    case SRB_FUNCTION_RESET_BUS:      // no reset is done
      FinishAtIntake(Srb, SRB_STATUS_SUCCESS);
      return TRUE;
    default:
      FinishAtIntake(Srb, SRB_STATUS_INVALID_REQUEST);
      return TRUE;
  }
}

BOOLEAN NTAPI HwStartIo(IN PVOID HwDeviceExtension, IN PSCSI_REQUEST_BLOCK Srb) {
  PADAPTER_EXTENSION Adapter = static_cast<PADAPTER_EXTENSION>(HwDeviceExtension);
  if (Adapter->CurrentSrb != NULL) {
    RefuseBusy(Adapter, Srb);
    return TRUE;
  }
  if (Adapter->Stopped) {
    RefuseWhileStopped(Adapter, Srb);
    return TRUE;
  }
  Adapter->CurrentSrb = Srb;
  Adapter->Vendor.PassThroughActive = FALSE;
  Adapter->Vendor.FromIoControl = FALSE;

  if (RouteRequest(Adapter, Srb)) {
    CompleteRequest(Adapter, Srb);
  }
  return TRUE;
}

VOID CompleteRequest(PADAPTER_EXTENSION Adapter, PSCSI_REQUEST_BLOCK Srb) {
  ScsiPortNotification(RequestComplete, Adapter, Srb);
  ScsiPortNotification(NextRequest, Adapter);
  Adapter->CurrentSrb = NULL;
}
