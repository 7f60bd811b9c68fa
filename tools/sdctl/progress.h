// A progress line on stderr for transfers that take a while: bytes moved,
// the rate and the time left, redrawn in place. Shown only when stderr is a
// terminal, --quiet was not given and the transfer has run for a second
// (SDCTL_PROGRESS_AFTER=SECONDS changes that delay).
#ifndef TOOLS_SDCTL_PROGRESS_H
#define TOOLS_SDCTL_PROGRESS_H

#include <chrono>
#include <cstdint>
#include <string>

#include "tools/sdctl/output.h"

namespace sdctl {

class Progress {
 public:
  Progress(Output& out, std::string what, std::uint64_t total);
  ~Progress();
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;

  // `done` bytes of the total have moved.
  void Update(std::uint64_t done);

 private:
  using Clock = std::chrono::steady_clock;
  Output& out_;
  std::string what_;
  std::uint64_t total_;
  bool enabled_;
  bool shown_ = false;
  double after_seconds_ = 1.0;
  Clock::time_point start_ = Clock::now();
  Clock::time_point last_ = start_;
};

// "1:05" for a number of seconds.
std::string Minutes(double seconds);

}  // namespace sdctl

#endif  // TOOLS_SDCTL_PROGRESS_H
