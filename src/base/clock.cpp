/*
 * Implements the wall clock and the stop flag that its sleeps watch. A sleep holds the signal's
 * mutex and waits on its condition variable, so Stop or Wake from another thread makes it check
 * again. CurrentClock falls back to the system clock while the seam slot is empty.
 */
#include "base/clock.hpp"

#include <atomic>

namespace zlk {

SeamSlot<Clock*> clockSeam;

void StopSignal::Stop() {
  std::lock_guard lock(mu_);
  stopped_ = true;
  cv_.notify_all();
}

bool StopSignal::Stopped() const {
  std::lock_guard lock(mu_);
  return stopped_;
}

void StopSignal::Wake() {
  std::lock_guard lock(mu_);
  ++wakes_;
  cv_.notify_all();
}

class SystemClockImpl final : public Clock {
 public:
  TimePoint Now() override { return std::chrono::system_clock::now(); }

  bool SleepUntil(TimePoint deadline, StopSignal* stop) override {
    StopSignal local;
    // Without a caller's signal, a local one supplies the mutex and condition variable.
    StopSignal& s = stop ? *stop : local;
    std::unique_lock lock(s.mu_);
    // wait_for measures on the steady clock; the wall clock is read again after each wake.
    for (;;) {
      // Checked before the deadline, so a stopped signal gives false even when the deadline has
      // passed.
      if (s.stopped_) return false;
      auto now = std::chrono::system_clock::now();
      if (now >= deadline) return true;
      s.cv_.wait_for(lock, deadline - now);
    }
  }
};

Clock& SystemClock() {
  static SystemClockImpl clock;
  return clock;
}

Clock& CurrentClock() {
  Clock* c = clockSeam.Get();
  return c ? *c : SystemClock();
}

int64_t UnixSeconds(TimePoint t) {
  // floor rounds toward the past: -1.5 s gives -2, where a cast would give -1.
  auto s = std::chrono::floor<std::chrono::seconds>(t.time_since_epoch());
  return s.count();
}
int64_t UnixNanos(TimePoint t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}
int64_t UnixMillis(TimePoint t) {
  return std::chrono::floor<std::chrono::milliseconds>(t.time_since_epoch()).count();
}
TimePoint FromUnixSeconds(int64_t s) {
  return TimePoint(std::chrono::seconds(s));
}

}  // namespace zlk
