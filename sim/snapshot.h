// A saved point of a bench, to return to. A fuzz target builds its bench
// once, loads the driver, brings the card up and saves; before every input
// it returns there, instead of building the bench and bringing the card up
// again, and the input runs exactly as it would on a bench built for it.
//
// Saved: the clock with its pending events, the violation list, the
// controller model, the card model in the slot (an SD or MMC model with a
// memory image, its data included) and the port with the driver's adapter
// context. Every object goes back in place, at its own address, so that
// what the others hold of it (the clock's events, the controller's card,
// the driver's view of its adapter context) stays right. Cards made after
// the save are not the snapshot's: whoever made them drops them.
#ifndef SIM_SNAPSHOT_H
#define SIM_SNAPSHOT_H

#include <memory>

#include "sim/bench.h"
#include "sim/cards.h"
#include "sim/clock.h"
#include "sim/controller.h"
#include "sim/port.h"
#include "sim/violations.h"

namespace sim {

class BenchSnapshot {
 public:
  // Saves the parts as they are now. The port is idle (no request queued
  // or outstanding, no callback running). `card` is the model to put back
  // in place (the one in the slot, or the model inside a card that wraps
  // it); null when there is none. The snapshot goes before the parts do.
  BenchSnapshot(VirtualClock& clock, Violations& violations, Controller& controller, SimPort& port,
                MemoryCard* card);
  // The whole bench, with the card it was built with.
  explicit BenchSnapshot(Bench& bench);
  ~BenchSnapshot();
  BenchSnapshot(const BenchSnapshot&) = delete;
  BenchSnapshot& operator=(const BenchSnapshot&) = delete;

  // Puts every part back as it was saved.
  void Restore();

 private:
  VirtualClock& clock_;
  Violations& violations_;
  Controller& controller_;
  SimPort& port_;
  MemoryCard* card_;

  VirtualClock saved_clock_;
  Violations saved_violations_;
  std::unique_ptr<Controller> saved_controller_;
  std::unique_ptr<MemoryCard> saved_card_;
  std::shared_ptr<const SimPort::Saved> saved_port_;
};

}  // namespace sim

#endif  // SIM_SNAPSHOT_H
