// Virtual time and the event queue of the test bench. Nothing sleeps: time
// moves only when the bench advances it, and events due at the same instant
// run in the order they were scheduled.
#ifndef SIM_CLOCK_H
#define SIM_CLOCK_H

#include <cstdint>
#include <functional>
#include <map>
#include <utility>

namespace sim {

// Virtual time in nanoseconds.
using Time = std::uint64_t;

constexpr Time kNanosecond = 1;
constexpr Time kMicrosecond = 1000;
constexpr Time kMillisecond = 1000 * kMicrosecond;
constexpr Time kSecond = 1000 * kMillisecond;

class VirtualClock {
 public:
  using EventId = std::uint64_t;

  Time Now() const { return now_; }

  // Schedules fn at absolute time `at` (not before now). Returns an id for Cancel.
  EventId ScheduleAt(Time at, std::function<void()> fn) {
    if (at < now_) at = now_;
    EventId id = ++next_id_;
    events_.emplace(Key{at, id}, std::move(fn));
    return id;
  }
  EventId ScheduleAfter(Time delay, std::function<void()> fn) {
    return ScheduleAt(now_ + delay, std::move(fn));
  }

  // Cancels a pending event; cancelling one that already ran is harmless.
  void Cancel(EventId id) {
    for (auto it = events_.begin(); it != events_.end(); ++it) {
      if (it->first.id == id) {
        events_.erase(it);
        return;
      }
    }
  }

  bool HasPending() const { return !events_.empty(); }
  Time NextEventTime() const { return events_.empty() ? now_ : events_.begin()->first.at; }

  // Runs every event due at or before `t`, in (time, scheduling order), then
  // leaves the clock at `t`.
  void AdvanceTo(Time t) {
    while (!events_.empty() && events_.begin()->first.at <= t) {
      auto node = events_.extract(events_.begin());
      now_ = node.key().at;
      node.mapped()();
    }
    if (t > now_) now_ = t;
  }
  void Advance(Time dt) { AdvanceTo(now_ + dt); }

  // Advances by dt for work the platform charges (a register access, an
  // interrupt's delivery), running what falls due on the way. Charged()
  // totals it, so that what else moved the clock can be told apart.
  void Charge(Time dt) {
    charged_ += dt;
    AdvanceTo(now_ + dt);
  }
  // The same when nothing falls due by now + dt; false, having done
  // nothing, otherwise.
  bool ChargeQuietly(Time dt) {
    const Time t = now_ + dt;
    if (!events_.empty() && events_.begin()->first.at <= t) return false;
    now_ = t;
    charged_ += dt;
    return true;
  }
  Time Charged() const { return charged_; }

  // Runs the next pending event (advancing to its time). False when none.
  bool RunNext() {
    if (events_.empty()) return false;
    AdvanceTo(events_.begin()->first.at);
    return true;
  }

 private:
  struct Key {
    Time at;
    EventId id;
    bool operator<(const Key& o) const { return at != o.at ? at < o.at : id < o.id; }
  };
  Time now_ = 0;
  Time charged_ = 0;
  EventId next_id_ = 0;
  std::map<Key, std::function<void()>> events_;
};

}  // namespace sim

#endif  // SIM_CLOCK_H
