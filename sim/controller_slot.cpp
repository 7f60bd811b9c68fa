// The controller model's card slot: insertion and removal, now or at a time.
#include <functional>
#include <memory>
#include <utility>

#include "sim/controller.h"
#include "sim/controller_parts.h"

namespace sim {

// Any card present is removed first, so inserting into an occupied slot latches both removed and
// inserted. A null card leaves the slot empty, because DoInsert returns on it.
void Controller::InsertCard(std::shared_ptr<BusCard> card) {
  DoRemove();
  DoInsert(std::move(card));
}

void Controller::RemoveCard() { DoRemove(); }

void Controller::InsertCardAt(Time at, std::shared_ptr<BusCard> card) {
  ScheduleSlot(at, [this, card] { InsertCard(card); });
}

void Controller::RemoveCardAt(Time at) {
  ScheduleSlot(at, [this] { RemoveCard(); });
}

// This schedules the same call as InsertCardAt; the swap comes from InsertCard removing the old
// card before inserting.
void Controller::SwapCardAt(Time at, std::shared_ptr<BusCard> card) {
  ScheduleSlot(at, [this, card] { InsertCard(card); });
}

void Controller::ScheduleSlot(Time at, std::function<void()> fn) {
  // The clock's handles are kept in slot_events_.
  slot_events_.push_back(clock_.ScheduleAt(at, std::move(fn)));
}

void Controller::DoInsert(std::shared_ptr<BusCard> card) {
  CloseFastWords();
  if (!card) return;
  card_ = std::move(card);
  // A freshly inserted card starts out not busy.
  busy_until_ = clock_.Now();
  card_latched_ |= hc::kCardInserted;
  RecordBus({.kind = BusEventKind::kCardInserted});
  if (powered_) card_->PowerOn();
  UpdateInterruptLine();
}

void Controller::DoRemove() {
  CloseFastWords();
  if (!card_) return;
  if (powered_) card_->PowerOff();
  card_.reset();
  busy_until_ = clock_.Now();
  card_latched_ |= hc::kCardRemoved;
  RecordBus({.kind = BusEventKind::kCardRemoved});
  CardLost();
  UpdateInterruptLine();
}

}  // namespace sim
