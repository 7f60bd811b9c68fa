// Faults scripted from the command line (--fault FAULT): the bench's fault
// switches, armed on the card and the controller before or after the driver
// loads.
#ifndef TOOLS_SDCTL_FAULTS_H
#define TOOLS_SDCTL_FAULTS_H

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "sim/bench.h"

namespace sdctl {

struct ArmedFault;

struct Fault {
  std::string fault_text;
  bool before_load = false;  // armed before the driver loads (hits the bring-up)
  // Arms the fault on the bench; times and counts start at this moment.
  std::function<void(sim::Bench&)> arm;
  // Whether what the fault waits for has happened since it was armed; empty
  // for a fault that acts the moment it is armed.
  std::function<bool(const ArmedFault&, const sim::Bench&)> fired;
};

// What the bench looked like when a fault was armed.
struct ArmedFault {
  const Fault* fault = nullptr;
  sim::Time at = 0;                       // virtual time
  std::uint64_t controller_commands = 0;  // commands the controller had issued
  std::size_t card_commands = 0;          // entries in the card's command trace
  std::shared_ptr<sim::MemoryCard> card;  // the card in the slot
  bool Fired(const sim::Bench& bench) const { return !fault->fired || fault->fired(*this, bench); }
};

// Parses every fault description. Throws Failure(kUsage) naming the one it cannot read.
std::vector<Fault> ParseFaults(const std::vector<std::string>& fault_texts);

// Arms a fault; throws Failure(kUsage) when it needs a card and there is
// none. The card's command trace must be on from here for Fired().
ArmedFault ArmFault(const Fault& fault, sim::Bench& bench);

// The list of fault descriptions, for --help.
std::string FaultHelp();

// The fault kinds' names, as --fault values begin (for the bash completion).
std::vector<std::string> FaultNames();

}  // namespace sdctl

#endif  // TOOLS_SDCTL_FAULTS_H
