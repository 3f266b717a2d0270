// The injectable clock. Every rule that depends on time reads the process-wide clock
// (or one handed in), and timed waits go through it, so tests move time instead of sleeping.
// Thread-safety: all operations are safe from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "base/seam.hpp"

namespace zlk {

using TimePoint = std::chrono::system_clock::time_point;
using Duration = std::chrono::system_clock::duration;

// A stop flag that timed waits also watch. Stop() is sticky and wakes every waiter.
class StopSignal {
 public:
  void Stop();
  bool Stopped() const;
  // Wakes waiters without stopping them, so they look at the clock again.
  void Wake();

 private:
  friend class SystemClockImpl;
  friend class FakeClock;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool stopped_ = false;  // guarded by mu_
  uint64_t wakes_ = 0;    // guarded by mu_
};

class Clock {
 public:
  virtual ~Clock() = default;
  virtual TimePoint Now() = 0;
  // Blocks until Now() >= deadline or `stop` (when given) is stopped.
  // Returns true when the deadline was reached, false when stopped first.
  virtual bool SleepUntil(TimePoint deadline, StopSignal* stop) = 0;
  bool SleepFor(Duration d, StopSignal* stop) { return SleepUntil(Now() + d, stop); }
};

// The real wall clock.
Clock& SystemClock();

// The process-wide clock: the system clock unless a test installed another.
Clock& CurrentClock();

// Installs `clock` as the process-wide clock for the life of this object.
extern SeamSlot<Clock*> clockSeam;
using ScopedClock = ScopedOverride<clockSeam>;

// Whole Unix seconds (fraction dropped), as the store and statistics keep time.
int64_t UnixSeconds(TimePoint t);
int64_t UnixNanos(TimePoint t);
int64_t UnixMillis(TimePoint t);
TimePoint FromUnixSeconds(int64_t s);

}  // namespace zlk
