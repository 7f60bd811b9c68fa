// Protocol violations the bench sees the driver commit. Every detector of the
// port driver and the controller model reports here; a test fails when the
// list is not empty at its end.
#ifndef SIM_VIOLATIONS_H
#define SIM_VIOLATIONS_H

#include <string>
#include <vector>

#include "sim/clock.h"

namespace sim {

enum class ViolationKind {
  kCompletedTwice,         // RequestComplete for a request already completed
  kNeverCompleted,         // a request not completed by its deadline or the end of the run
  kNextRequestTooEarly,    // NextRequest while the request in progress is not completed
  kRegisterOutsideWindow,  // register access outside the mapped window
  kRegisterWidth,          // register access at a width the register does not have
  kInterruptStorm,         // the line stays asserted while the driver keeps declining
  kBufferOverrun,          // a byte outside a caller's buffer written or read
  kEmptyDataPort,          // data port read with no data, or written with no room
  kBadServiceCall,         // a port service called with arguments the platform rejects
  kUnmodelled,             // the driver used a feature the bench does not model
  kStoppedAdapterActive,   // the interrupt line raised while the adapter is stopped
};

const char* ToString(ViolationKind kind);

struct Violation {
  ViolationKind kind;
  Time at;
  std::string detail;
};

class Violations {
 public:
  void Report(ViolationKind kind, Time at, std::string detail) {
    list_.push_back(Violation{kind, at, std::move(detail)});
  }
  const std::vector<Violation>& List() const { return list_; }
  bool Empty() const { return list_.empty(); }
  bool Has(ViolationKind kind) const {
    for (const auto& v : list_)
      if (v.kind == kind) return true;
    return false;
  }
  void Clear() { list_.clear(); }
  // One line per violation, for test failure messages.
  std::string Describe() const;

 private:
  std::vector<Violation> list_;
};

}  // namespace sim

#endif  // SIM_VIOLATIONS_H
