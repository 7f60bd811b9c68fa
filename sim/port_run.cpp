// The simulated port's run loop: interrupts while the line is asserted,
// queued requests, deadlines and events on the virtual clock, and the
// driver's stalls.
#include <algorithm>
#include <string>
#include <vector>

#include "sim/port_state.h"

namespace sim {
namespace {

// Claimed interrupts in a row, line still asserted and no time passing,
// that show a driver which never clears its interrupt.
constexpr std::uint64_t kClaimedStormLimit = 100000;

}  // namespace

// ---------------------------------------------------------------------------
// The run loop.

bool SimPort::State::Idle() {
  if (stopped) return active.empty();
  return queue.empty() && active.empty() && !Device().InterruptLine();
}

void SimPort::State::ResetStormWatch() {
  declined_in_row = 0;
  claimed_in_row = 0;
  streak_at = kNever;
  storm_quiet = false;
}

// Calls HwInterrupt while the line is asserted, unless a storm is being
// sat out. True when it called.
bool SimPort::State::ServiceLine() {
  if (stopped) return WatchStoppedLine();
  if (!Device().InterruptLine()) {
    ResetStormWatch();
    storm_reported = false;
    return false;
  }
  if (storm_quiet) {
    if (Uncharged() == storm_quiet_at) return false;
    ResetStormWatch();
  }
  if (Options().costs.interrupt_latency != 0) {
    Clock().Charge(Options().costs.interrupt_latency);
    // Level-triggered: a line that dropped meanwhile interrupts nothing.
    if (!Device().InterruptLine()) return true;
  }
  CallInterrupt();
  return true;
}

void SimPort::State::CallInterrupt() {
  const Time before = Uncharged();
  ++interrupt_calls;
  const BOOLEAN claimed = Call(Callback::kInterrupt, [&]() -> BOOLEAN {
    return registration.HwInterrupt != nullptr ? registration.HwInterrupt(extension) : FALSE;
  });
  if (!Device().InterruptLine()) return;
  if (Uncharged() != before || before != streak_at) {
    declined_in_row = 0;
    claimed_in_row = 0;
  }
  streak_at = Uncharged();
  if (claimed != FALSE) {
    ++claimed_in_row;
    declined_in_row = 0;
  } else {
    ++declined_in_row;
    claimed_in_row = 0;
  }
  if (declined_in_row < Options().storm_threshold && claimed_in_row < kClaimedStormLimit) return;
  if (!storm_reported)
    Report(ViolationKind::kInterruptStorm,
           declined_in_row > 0 ? "HwInterrupt declined " + std::to_string(declined_in_row) +
                                     " times in a row with the line asserted"
                               : "HwInterrupt claimed " + std::to_string(claimed_in_row) +
                                     " times in a row without the line dropping");
  storm_reported = true;
  storm_quiet = true;
  storm_quiet_at = Uncharged();
}

Slot* SimPort::State::EarliestDeadline() {
  Slot* earliest = nullptr;
  for (Slot* slot : active)
    if (earliest == nullptr || slot->deadline < earliest->deadline) earliest = slot;
  return earliest;
}

// Like the real port driver: the request ran out of time, so the bus is
// reset; if even that does not complete it, the port gives up on it.
void SimPort::State::TimeOut(Slot& slot) {
  slot.request->timed_out = true;
  if (registration.HwResetBus != nullptr)
    Call(Callback::kResetBus, [&] { return registration.HwResetBus(extension, 0); });
  if (slot.completed || slot.forced) return;
  Report(ViolationKind::kNeverCompleted,
         RequestName(slot) + " not completed by its deadline, nor by the bus reset");
  slot.never_reported = true;
  Force(slot, SRB_STATUS_TIMEOUT);
}

// One thing that can happen next, no later than `until`. False when
// nothing more happens before then (the clock is then at `until`).
bool SimPort::State::Step(Time until) {
  if (ServiceLine()) return true;
  if (StartQueued()) return true;
  Slot* due = EarliestDeadline();
  const Time deadline = due != nullptr ? due->deadline : kNever;
  const Time event = Clock().HasPending() ? Clock().NextEventTime() : kNever;
  if (std::min(deadline, event) > until) {
    if (Clock().Now() >= until) return false;
    Clock().AdvanceTo(until);
    return true;
  }
  if (deadline < event) {
    Clock().AdvanceTo(deadline);
    TimeOut(*due);
  } else {
    Clock().RunNext();
  }
  return true;
}

std::vector<RequestPtr> SimPort::State::Outstanding() {
  std::vector<RequestPtr> out;
  for (Slot* slot : active) out.push_back(slot->request);
  for (Slot* slot : queue) out.push_back(slot->request);
  return out;
}

void SimPort::State::CheckAllCompleted() {
  std::vector<Slot*> left(active.begin(), active.end());
  left.insert(left.end(), queue.begin(), queue.end());
  for (Slot* slot : left) {
    if (slot->never_reported) continue;
    slot->never_reported = true;
    Report(ViolationKind::kNeverCompleted,
           RequestName(*slot) + (slot->started ? " is still in progress" : " was never started"));
  }
}

void SimPort::State::Stall(ULONG microseconds) {
  ++stall_calls;
  const Time delay = Time{microseconds} * kMicrosecond;
  stalled += delay;
  Clock().Advance(delay);
}

}  // namespace sim
