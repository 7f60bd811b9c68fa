/*
 * Turns recorded protocol violations into readable text: ToString gives each kind a fixed phrase,
 * and Violations::Describe builds one line per recorded entry from those phrases.
 */
#include "sim/violations.h"

namespace sim {

const char* ToString(ViolationKind kind) {
  switch (kind) {
    case ViolationKind::kCompletedTwice: return "request completed twice";
    case ViolationKind::kNeverCompleted: return "request never completed";
    case ViolationKind::kNextRequestTooEarly:
      return "NextRequest before the request in progress completed";
    case ViolationKind::kRegisterOutsideWindow: return "register access outside the mapped window";
    case ViolationKind::kRegisterWidth: return "register access at the wrong width";
    case ViolationKind::kInterruptStorm: return "interrupt storm";
    case ViolationKind::kBufferOverrun: return "byte outside a caller's buffer touched";
    case ViolationKind::kEmptyDataPort: return "data port accessed with no data or no room";
    case ViolationKind::kBadServiceCall: return "port service called with bad arguments";
    case ViolationKind::kUnmodelled: return "feature the bench does not model";
    case ViolationKind::kStoppedAdapterActive: return "interrupt raised by a stopped adapter";
  }
  // Reached only for a value matching none of the listed enumerators, such as one cast from an
  // integer.
  return "unknown violation";
}

std::string Violations::Describe() const {
  std::string out;
  for (const auto& v : list_) {
    out += "[t=" + std::to_string(v.at) + "ns] ";
    out += ToString(v.kind);
    // An empty detail adds no colon, so a violation at 1500 with detail "x" gives "[t=1500ns]
    // interrupt storm: x".
    if (!v.detail.empty()) out += ": " + v.detail;
    out += "\n";
  }
  // An empty list gives an empty string.
  return out;
}

}  // namespace sim
