// What the platform's own work costs in virtual time: register accesses
// across the bus, the delivery of an interrupt and the port driver's
// handling of a request. The card and the SD bus keep their own timing
// (sim/cards.h, sim/controller.h); ScsiPortStallExecution costs what the
// driver asks for.
#ifndef SIM_COSTS_H
#define SIM_COSTS_H

#include "sim/clock.h"

namespace sim {

// One register access by its width in bytes (1, 2 or 4).
struct AccessCost {
  Time byte = 0;
  Time word = 0;   // 16 bits
  Time dword = 0;  // 32 bits

  constexpr Time Of(unsigned width) const { return width == 1 ? byte : width == 2 ? word : dword; }
};

struct CostModel {
  AccessCost read;   // the processor waits for the controller's answer
  AccessCost write;  // posted: the processor goes on once the bridge has it
  // From the controller raising its line to the interrupt routine's first
  // instruction: the processor's interrupt entry, the kernel's dispatch and
  // the port driver's wrapper around HwInterrupt.
  Time interrupt_latency = 0;
  // The port driver's work for one request before HwStartIo: taking it from
  // the class driver, queuing it, building and mapping the request block.
  Time request_overhead = 0;

  // Nothing costs anything: the unit-level fixtures' model, in which virtual
  // time moves only with the bus, the card and the driver's stalls.
  static constexpr CostModel Free() { return {}; }

  // A 33 MHz, 32-bit PCI bus behind a host bridge of the late 1990s.
  //
  // A read is not posted: the processor waits while the bridge arbitrates,
  // sends the address, the controller decodes it (medium DEVSEL), inserts
  // its wait states and returns the data, and the bridge hands it back.
  // Bench measurements of single uncached reads on that class of machine
  // range from about 0.3 to 1 us; 20 PCI clocks (600 ns) is the middle of
  // that range. PCI moves up to 32 bits in one data phase whatever the byte
  // enables, so every width costs the same.
  //
  // A write is posted into the bridge's buffer; a stream of them drains at
  // the bus's pace for single-word transactions: address, data, turnaround
  // and a wait state, 6 PCI clocks (180 ns).
  //
  // The interrupt latency of 5 us and the request overhead of 20 us are the
  // order of what a processor of 200 to 400 MHz spends on the way into an
  // interrupt routine and on a request's trip through the port driver.
  static constexpr Time kPciClock = 30 * kNanosecond;
  static constexpr Time kReadClocks = 20;
  static constexpr Time kWriteClocks = 6;
  static constexpr CostModel Pci() {
    CostModel model;
    model.read = {kReadClocks * kPciClock, kReadClocks * kPciClock, kReadClocks * kPciClock};
    model.write = {kWriteClocks * kPciClock, kWriteClocks * kPciClock, kWriteClocks * kPciClock};
    model.interrupt_latency = 5 * kMicrosecond;
    model.request_overhead = 20 * kMicrosecond;
    return model;
  }
};

}  // namespace sim

#endif  // SIM_COSTS_H
