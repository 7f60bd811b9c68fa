/*
 * Draws and clears the progress line that Progress keeps on stderr. The constructor decides once,
 * through Output::ShowProgress, whether the line may appear at all, and reads the delay override.
 * Update redraws at most every quarter second once that delay has passed, and the destructor
 * erases a line that was drawn, so a Progress should live as long as its transfer.
 */
#include "tools/sdctl/progress.h"

#include <fmt/format.h>

#include <cstdlib>

namespace sdctl {
namespace {

constexpr double kRedrawSeconds = 0.25;
constexpr double kMiB = 1024.0 * 1024.0;
constexpr const char* kDelayVariable = "SDCTL_PROGRESS_AFTER";

}  // namespace

// Rounds to the nearest second: 64.6 gives 65, shown as "1:05".
std::string Minutes(double seconds) {
  const auto whole = static_cast<std::uint64_t>(seconds + 0.5);
  return fmt::format("{}:{:02}", whole / 60, whole % 60);
}

Progress::Progress(Output& out, std::string what, std::uint64_t total)
    : out_(out), what_(std::move(what)), total_(total), enabled_(out.ShowProgress()) {
  if (const char* delay = std::getenv(kDelayVariable)) {
    char* end = nullptr;
    const double value = std::strtod(delay, &end);
    // Only a whole, non-negative number is taken: "0.5" sets half a second, while "2s", an empty
    // value and "-1" leave the default.
    if (end != delay && *end == '\0' && value >= 0) after_seconds_ = value;
  }
}

Progress::~Progress() {
  // The line is taken away again, so that what follows starts clean.
  if (shown_) out_.Err() << "\r\033[K" << std::flush;
}

void Progress::Update(std::uint64_t done) {
  if (!enabled_) return;
  const Clock::time_point now = Clock::now();
  const double elapsed = std::chrono::duration<double>(now - start_).count();
  if (elapsed < after_seconds_) return;
  // The throttle lets a count that has reached total_ through, so the final figures are always
  // drawn.
  if (shown_ && std::chrono::duration<double>(now - last_).count() < kRedrawSeconds && done < total_) return;
  last_ = now;
  shown_ = true;
  const double rate = elapsed > 0 ? static_cast<double>(done) / elapsed : 0;
  // For example, 32 MiB done of 64 MiB after 4 s gives 8 MiB/s, 50% and "0:04" left; "?" appears
  // until any bytes have moved.
  const std::string left = rate > 0 ? Minutes(static_cast<double>(total_ - done) / rate) : "?";
  out_.Err() << fmt::format("\r\033[K{}: {} of {} bytes ({:.0f}%), {:.1f} MiB/s, {} left", what_, done, total_,
                            total_ ? 100.0 * static_cast<double>(done) / static_cast<double>(total_) : 100.0,
                            rate / kMiB, left)
             << std::flush;
}

}  // namespace sdctl
