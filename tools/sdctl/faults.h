// Faults scripted from the command line (--fault FAULT): the bench's fault
// switches, armed on the card and the controller before or after the driver
// loads.
#ifndef TOOLS_SDCTL_FAULTS_H
#define TOOLS_SDCTL_FAULTS_H

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "sim/bench.h"

namespace sdctl {

struct Fault {
  std::string fault_text;
  bool before_load = false;  // armed before the driver loads (hits the bring-up)
  // Arms the fault on the bench; times and counts start at this moment.
  std::function<void(sim::Bench&)> arm;
};

// Parses every fault description. Throws Failure(kUsage) naming the one it cannot read.
std::vector<Fault> ParseFaults(const std::vector<std::string>& fault_texts);

// Arms a fault; throws Failure(kUsage) when it needs a card and there is none.
void ArmFault(const Fault& fault, sim::Bench& bench);

// "5ms", "250us", "2s", "100ns" in virtual time. Throws Failure(kUsage).
sim::Time ParseDuration(const std::string& text);

// The list of fault descriptions, for --help.
std::string FaultHelp();

}  // namespace sdctl

#endif  // TOOLS_SDCTL_FAULTS_H
