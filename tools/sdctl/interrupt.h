// SIGINT and SIGTERM while a command moves data: instead of dying half-way,
// sdctl notes the signal, finishes the request in flight, reports how far it
// got (and restores what it promised to restore), and exits with 128 plus
// the signal's number, as a shell would report it.
#ifndef TOOLS_SDCTL_INTERRUPT_H
#define TOOLS_SDCTL_INTERRUPT_H

#include <string>

#include "tools/sdctl/exit_status.h"

namespace sdctl {

// Catches SIGINT and SIGTERM for its lifetime (the handlers before it are
// put back when it ends). Not for `serve`, which waits for the signals itself.
class InterruptCatcher {
 public:
  InterruptCatcher();
  ~InterruptCatcher();
  InterruptCatcher(const InterruptCatcher&) = delete;
  InterruptCatcher& operator=(const InterruptCatcher&) = delete;
};

// The signal caught since the catcher was made (0: none).
int CaughtSignal();

// "SIGINT", "SIGTERM".
std::string SignalName(int signal);

// 130 for SIGINT, 143 for SIGTERM.
ExitStatus StatusForSignal(int signal);

}  // namespace sdctl

#endif  // TOOLS_SDCTL_INTERRUPT_H
