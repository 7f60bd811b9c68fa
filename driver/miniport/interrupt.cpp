// The interrupt callback: the host services the controller and reports how
// the data phase went; the request in progress is completed here, with the
// steps of its kind.
#include "driver/control/vendor.h"
#include "driver/miniport/adapter.h"
#include "driver/sdhost/host.h"
#include "driver/sdhost/transfer.h"

// The steps that end a request whose data phase has ended, once its status
// is set: the status block of a pass-through request, the completion, the
// indicator.
static VOID ReleaseDataRequest(PADAPTER_EXTENSION Adapter, PSCSI_REQUEST_BLOCK Srb) {
  if (Adapter->Vendor.PassThroughActive) {
    WriteStatusBlock(&Adapter->Host, &Adapter->Vendor, Srb);
  }
  Adapter->Vendor.PassThroughActive = FALSE;
  CompleteRequest(Adapter, Srb);
  ActivityOff(&Adapter->Host);
}

// The data phase moved all it was asked to: the request succeeds whatever
// Result holds; a pass-through request carries Result in its status block.
static VOID FinishDataRequest(PADAPTER_EXTENSION Adapter, USHORT CommandWord) {
  if (Adapter->Vendor.PassThroughActive) {
    FinishPassThroughData(&Adapter->Host, &Adapter->Vendor, Adapter->CurrentSrb, CommandWord);
  }
  PSCSI_REQUEST_BLOCK Srb = Adapter->CurrentSrb;
  if (Srb == NULL) {
    Adapter->Vendor.PassThroughActive = FALSE;
    return;
  }
  Srb->SrbStatus = SRB_STATUS_SUCCESS;
  Srb->ScsiStatus = SCSISTAT_GOOD;
  ReleaseDataRequest(Adapter, Srb);
  Adapter->Host.Card.CommandWord = 0;
}

// The data phase failed: the request in progress, if any, ends with the
// failure's result. A pass-through request reports it in its status block
// instead.
static VOID FailDataRequest(PADAPTER_EXTENSION Adapter, SHORT Result) {
  PSCSI_REQUEST_BLOCK Srb = Adapter->CurrentSrb;
  if (Srb == NULL) {
    return;
  }
  Adapter->Host.Card.CommandWord = 0;
  Srb->SrbStatus = SRB_STATUS_ERROR;
  Srb->ScsiStatus = SCSISTAT_CHECK_CONDITION;
  Adapter->Host.Card.Result = Result;
  ReleaseDataRequest(Adapter, Srb);
}

BOOLEAN NTAPI HwInterrupt(IN PVOID HwDeviceExtension) {
  PADAPTER_EXTENSION Adapter = static_cast<PADAPTER_EXTENSION>(HwDeviceExtension);
  // A stopped controller raises nothing (its interrupts are masked, its
  // registers may be without power): a call on a shared line is not ours.
  if (Adapter->Stopped) {
    return FALSE;
  }
  const DATA_PHASE_REPORT Report = ServiceDataPhase(&Adapter->Host);
  if (Report.Outcome == DATA_PHASE_FINISHED) {
    FinishDataRequest(Adapter, Report.CommandWord);
  } else if (Report.Outcome == DATA_PHASE_FAILED) {
    FailDataRequest(Adapter, Report.Result);
    FollowUpFailedDataPhase(&Adapter->Host, &Report);
  }
  return Report.Claimed;
}
