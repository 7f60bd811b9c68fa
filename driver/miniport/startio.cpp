// Request intake, the completion sequence and the exclusive-access check.
#include "driver/disk/scsi.h"
#include "driver/control/vendor.h"
#include "driver/miniport/adapter.h"

namespace {

// Another request is in progress: the new one is answered busy at once and
// the request in progress is left alone.
VOID RefuseBusy(PADAPTER_EXTENSION Adapter, PSCSI_REQUEST_BLOCK Srb) {
  Srb->SrbStatus = SRB_STATUS_BUSY;
  Srb->ScsiStatus = SCSISTAT_GOOD;
  ScsiPortNotification(RequestComplete, Adapter, Srb);
}

// Functions that need no card work end here with the given status.
VOID FinishAtIntake(PADAPTER_EXTENSION Adapter, PSCSI_REQUEST_BLOCK Srb, UCHAR SrbStatus) {
  Srb->SrbStatus = SrbStatus;
  Srb->ScsiStatus = SCSISTAT_GOOD;
  CompleteRequest(Adapter, Srb);
}

}  // namespace

BOOLEAN NTAPI HwStartIo(IN PVOID HwDeviceExtension, IN PSCSI_REQUEST_BLOCK Srb) {
  PADAPTER_EXTENSION adapter = static_cast<PADAPTER_EXTENSION>(HwDeviceExtension);
  if (adapter->CurrentSrb != NULL) {
    RefuseBusy(adapter, Srb);
    return TRUE;
  }
  adapter->CurrentSrb = Srb;
  adapter->PassThroughActive = FALSE;
  adapter->FromIoControl = FALSE;

  switch (Srb->Function) {
    case SRB_FUNCTION_EXECUTE_SCSI:
      // Vendor requests on the CDB path go to the control interface, every
      // other operation code to the disk.
      if (IsVendorOperation(Srb->Cdb[0])) {
        HandleVendorCdb(adapter, Srb);
      } else {
        ExecuteScsiCommand(adapter, Srb);
      }
      break;
    case SRB_FUNCTION_IO_CONTROL:
      adapter->FromIoControl = TRUE;
      HandleControlRequest(adapter, Srb);
      break;
    case SRB_FUNCTION_ABORT_COMMAND:  // nothing is aborted
    case SRB_FUNCTION_RESET_BUS:      // no reset is done
      FinishAtIntake(adapter, Srb, SRB_STATUS_SUCCESS);
      break;
    default:
      FinishAtIntake(adapter, Srb, SRB_STATUS_INVALID_REQUEST);
      break;
  }
  return TRUE;
}

VOID CompleteRequest(PADAPTER_EXTENSION Adapter, PSCSI_REQUEST_BLOCK Srb) {
  ScsiPortNotification(RequestComplete, Adapter, Srb);
  ScsiPortNotification(NextRequest, Adapter);
  Adapter->CurrentSrb = NULL;
}

BOOLEAN IsAccessBlocked(PADAPTER_EXTENSION Adapter) {
  Adapter->Card.Result = RESULT_OK;
  const BOOLEAN exclusivePath = (Adapter->AccessFlags & ACCESS_FLAG_EXCLUSIVE_PATH) != 0;
  const BOOLEAN lockHeld = (Adapter->AccessFlags & ACCESS_FLAG_LOCK_HELD) != 0;
  if (exclusivePath != lockHeld) {
    Adapter->Card.Result = RESULT_PROTECTED;
    return TRUE;
  }
  return FALSE;
}
