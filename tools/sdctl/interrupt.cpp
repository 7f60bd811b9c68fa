#include "tools/sdctl/interrupt.h"

#include <csignal>

namespace sdctl {
namespace {

// Written only by the handler, read between requests.
volatile std::sig_atomic_t caught = 0;

constexpr int kCaught[] = {SIGINT, SIGTERM};
struct sigaction previous[std::size(kCaught)];

extern "C" void NoteSignal(int signal) { caught = signal; }

}  // namespace

InterruptCatcher::InterruptCatcher() {
  caught = 0;
  struct sigaction action {};
  action.sa_handler = NoteSignal;
  sigemptyset(&action.sa_mask);
  // No SA_RESTART: a read from a pipe that waits returns, so the signal is seen.
  action.sa_flags = 0;
  for (std::size_t i = 0; i < std::size(kCaught); ++i) sigaction(kCaught[i], &action, &previous[i]);
}

InterruptCatcher::~InterruptCatcher() {
  for (std::size_t i = 0; i < std::size(kCaught); ++i) sigaction(kCaught[i], &previous[i], nullptr);
}

int CaughtSignal() { return caught; }

std::string SignalName(int signal) {
  switch (signal) {
    case SIGINT: return "SIGINT";
    case SIGTERM: return "SIGTERM";
    default: return "signal " + std::to_string(signal);
  }
}

ExitStatus StatusForSignal(int signal) {
  return signal == SIGTERM ? ExitStatus::kTerminated : ExitStatus::kInterrupted;
}

}  // namespace sdctl
