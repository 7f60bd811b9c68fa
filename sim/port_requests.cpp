// The simulated port's requests: slots, the block the driver sees, start,
// completion and the port's own REQUEST SENSE.
#include <algorithm>
#include <cstdarg>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "sim/port_state.h"

namespace sim {
namespace {

// SrbStatus without the queue-frozen and autosense-valid flags.
constexpr UCHAR kSrbStatusMask = 0x3F;

// Wildcard of ScsiPortCompleteRequest's path, target and LUN.
constexpr UCHAR kAllUnits = 0xFF;

// The port's own REQUEST SENSE.
constexpr UCHAR kRequestSenseOpcode = 0x03;
constexpr UCHAR kRequestSenseCdbLength = 6;
constexpr unsigned kRequestSenseLengthByte = 4;

// Finished blocks are reused only after this many later ones finished, so
// that a stale block the driver completes again is still recognised.
constexpr std::size_t kFinishedBlocksKept = 4096;

}  // namespace

// ---------------------------------------------------------------------------
// Requests.

Slot& SimPort::State::NewSlot(const RequestPtr& request) {
  if (request == nullptr) Fatal("a NULL request was submitted");
  for (Slot* slot : queue)
    if (slot->request == request) Fatal("a request was submitted while still queued");
  for (Slot* slot : active)
    if (slot->request == request) Fatal("a request was submitted while still outstanding");
  Slot& slot = FreshSlot();
  slot.request = request;
  slot.id = next_id++;
  request->id = slot.id;
  return slot;
}

Slot& SimPort::State::FreshSlot() {
  if (finished.size() > kFinishedBlocksKept) {
    Slot* reused = finished.front();
    finished.pop_front();
    if (last_started == reused) last_started = nullptr;
    *reused = Slot{};
    return *reused;
  }
  auto slot = std::make_unique<Slot>();
  Slot* raw = slot.get();
  slots.emplace(&raw->srb, std::move(slot));
  return *raw;
}

void SimPort::State::Enqueue(const RequestPtr& request) { queue.push_back(&NewSlot(request)); }

// The block the driver sees: the caller's fields, with buffers, deadline and
// status as the port sets them.
void SimPort::State::PrepareBlock(Slot& slot) {
  Request& request = *slot.request;
  SCSI_REQUEST_BLOCK& srb = slot.srb;
  srb = request.srb;
  srb.Length = sizeof(SCSI_REQUEST_BLOCK);
  srb.SrbStatus = SRB_STATUS_PENDING;
  srb.ScsiStatus = SCSISTAT_GOOD;
  srb.NextSrb = nullptr;
  srb.OriginalRequest = nullptr;
  if (srb.TimeOutValue == 0) srb.TimeOutValue = Options().default_timeout_seconds;

  ForgetClearArea();
  srb.DataBuffer = nullptr;
  if (!request.null_buffer) {
    if (request.data.size() < srb.DataTransferLength) request.data.resize(srb.DataTransferLength);
    slot.data = std::make_unique<GuardedBuffer>(request.data.data(), srb.DataTransferLength);
    srb.DataBuffer = slot.data->Data();
  }
  srb.SenseInfoBuffer = nullptr;
  if (srb.SenseInfoBufferLength > 0) {
    slot.sense = std::make_unique<GuardedBuffer>(nullptr, srb.SenseInfoBufferLength);
    srb.SenseInfoBuffer = slot.sense->Data();
  }
  srb.SrbExtension = nullptr;
  if (registration.SrbExtensionSize > 0) {
    slot.srb_extension.assign(registration.SrbExtensionSize, 0);
    srb.SrbExtension = slot.srb_extension.data();
  }
}

void SimPort::State::Start(Slot& slot) {
  if (!initialized) Fatal("a request was started before the adapter was initialized");
  PrepareBlock(slot);
  slot.started = true;
  slot.request->started_at = Clock().Now();
  slot.deadline = Clock().Now() + Time{slot.srb.TimeOutValue} * kSecond;
  active.push_back(&slot);
  if (Options().costs.request_overhead != 0) Clock().Charge(Options().costs.request_overhead);
  // The request may be handed back before Call returns.
  const RequestPtr request = slot.request;
  if (ExceedsTransferLimit(slot.srb)) {
    RefuseOversized(slot);
    return;
  }
  request->start_io_result =
      Call(Callback::kStartIo, [&] { return registration.HwStartIo(extension, &slot.srb); });
}

// The port driver splits or refuses disk requests above the transfer length
// the miniport reported; the miniport-control path is not limited by it.
bool SimPort::State::ExceedsTransferLimit(const SCSI_REQUEST_BLOCK& srb) const {
  return srb.Function == SRB_FUNCTION_EXECUTE_SCSI &&
         srb.DataTransferLength > config.MaximumTransferLength;
}

// Completes the request without handing it to the driver, which stays ready
// for the next one.
void SimPort::State::RefuseOversized(Slot& slot) {
  slot.srb.SrbStatus = SRB_STATUS_INVALID_REQUEST;
  slot.completed = true;
  slot.request->refused_by_port = true;
  ++slot.request->completions;
  slot.request->completed_at = Clock().Now();
  ready = true;
  Retire(slot);
}

bool SimPort::State::StartQueued() {
  if (!ready || queue.empty() || stopped) return false;
  Slot& slot = *queue.front();
  queue.pop_front();
  ready = false;
  last_started = &slot;
  Start(slot);
  return true;
}

void SimPort::State::Notify(SCSI_NOTIFICATION_TYPE type, PVOID ext, va_list args) {
  CheckExtension(ext, "ScsiPortNotification");
  switch (type) {
    case RequestComplete: RequestCompleted(va_arg(args, PSCSI_REQUEST_BLOCK)); return;
    case NextRequest: AskedForNext(); return;
    default:
      Report(ViolationKind::kUnmodelled,
             "ScsiPortNotification type " + std::to_string(static_cast<int>(type)));
      return;
  }
}

void SimPort::State::RequestCompleted(PSCSI_REQUEST_BLOCK srb) {
  const auto found = slots.find(srb);
  if (found == slots.end() || !found->second->started) {
    Report(ViolationKind::kBadServiceCall,
           "RequestComplete for a request block the port did not hand out");
    return;
  }
  Slot& slot = *found->second;
  if (const RequestPtr owner = Owner(slot)) ++owner->completions;
  if (slot.completed) {
    Report(ViolationKind::kCompletedTwice, RequestName(slot) + " completed again");
    return;
  }
  if (slot.forced) return;  // late, after the port gave up on it (already reported)
  slot.completed = true;
  slot.request->completed_at = Clock().Now();
  Retire(slot);
}

void SimPort::State::AskedForNext() {
  ++next_requests;
  if (last_started != nullptr && !last_started->completed && !last_started->forced)
    Report(ViolationKind::kNextRequestTooEarly,
           "NextRequest while " + RequestName(*last_started) + " is in progress");
  ready = true;
}

void SimPort::State::CompleteMatching(UCHAR path, UCHAR target, UCHAR lun, UCHAR status) {
  const std::vector<Slot*> started = active;
  for (Slot* slot : started) {
    const SCSI_REQUEST_BLOCK& srb = slot->srb;
    if ((path != kAllUnits && srb.PathId != path) ||
        (target != kAllUnits && srb.TargetId != target) || (lun != kAllUnits && srb.Lun != lun))
      continue;
    slot->srb.SrbStatus = status;
    slot->completed = true;
    slot->request->completed_by_reset = true;
    ++slot->request->completions;
    slot->request->completed_at = Clock().Now();
    Retire(*slot);
  }
}

// A completed request leaves the driver; the port finishes it once the
// running callback has returned, as the real port driver does.
void SimPort::State::Retire(Slot& slot) {
  active.erase(std::remove(active.begin(), active.end(), &slot), active.end());
  if (in_callback) {
    to_finish.push_back(&slot);
  } else {
    Finish(slot);
  }
}

void SimPort::State::Finish(Slot& slot) {
  CheckGuards(slot);
  Request& request = *slot.request;
  if (slot.data && slot.data->Length() > 0)
    std::memcpy(request.data.data(), slot.data->Data(), slot.data->Length());
  request.srb = slot.srb;
  // The port's buffers end here: the caller's copy points at the caller's side.
  request.srb.DataBuffer = request.null_buffer ? nullptr : request.data.data();
  request.srb.SenseInfoBuffer = nullptr;
  request.srb.SrbExtension = nullptr;
  ForgetClearArea();
  slot.data.reset();
  slot.sense.reset();
  slot.srb_extension.clear();
  slot.done = true;
  if (slot.sense_for != nullptr) {
    TakeSense(slot);
  } else if (WantsRequestSense(slot)) {
    IssueRequestSense(slot);
  }
  slot.finished = slot.request;
  slot.request.reset();
  slot.sense_for.reset();
  finished.push_back(&slot);
}

bool SimPort::State::WantsRequestSense(const Slot& slot) {
  return Options().request_sense_after_check_condition && !slot.forced &&
         !slot.request->completed_by_reset && slot.srb.Function == SRB_FUNCTION_EXECUTE_SCSI &&
         slot.srb.ScsiStatus == SCSISTAT_CHECK_CONDITION && slot.srb.SenseInfoBufferLength > 0;
}

// REQUEST SENSE to the same unit, ahead of everything queued.
void SimPort::State::IssueRequestSense(Slot& failed) {
  const UCHAR length = failed.srb.SenseInfoBufferLength;
  auto request = MakeScsiRequest({kRequestSenseOpcode, 0, 0, 0, length, 0}, length,
                                 failed.srb.TargetId, failed.srb.Lun);
  request->srb.CdbLength = kRequestSenseCdbLength;
  request->srb.Cdb[kRequestSenseLengthByte] = length;
  request->srb.PathId = failed.srb.PathId;
  request->srb.SenseInfoBufferLength = 0;
  Slot& slot = NewSlot(request);
  slot.sense_for = failed.request;
  queue.push_front(&slot);
}

void SimPort::State::TakeSense(Slot& sense) {
  if ((sense.srb.SrbStatus & kSrbStatusMask) != SRB_STATUS_SUCCESS) return;
  Request& original = *sense.sense_for;
  original.sense = sense.request->data;
  original.sense_fetched = true;
  original.srb.SrbStatus |= SRB_STATUS_AUTOSENSE_VALID;
}

void SimPort::State::Force(Slot& slot, UCHAR status) {
  slot.srb.SrbStatus = status;
  slot.forced = true;
  slot.request->completed_at = Clock().Now();
  Retire(slot);
  ready = true;
}

void SimPort::State::AfterCallback() {
  std::vector<Slot*> completed;
  completed.swap(to_finish);
  for (Slot* slot : completed) Finish(*slot);
  for (Slot* slot : active) CheckGuards(*slot);
}

}  // namespace sim
