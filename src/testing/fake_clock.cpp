/*
 * Time here is a value under mu_ that moves only through Set and Advance. SleepUntil registers its
 * stop signal in sleepers_ and then waits on that signal; a time change wakes every registered
 * signal, and each sleeper compares the new time with its own deadline.
 */
#include "testing/fake_clock.hpp"

namespace zlk {

FakeClock::FakeClock(TimePoint start) : now_(start) {}

TimePoint FakeClock::Now() {
  std::lock_guard lock(mu_);
  return now_;
}

bool FakeClock::SleepUntil(TimePoint deadline, StopSignal* stop) {
  StopSignal local;
  StopSignal& s = stop ? *stop : local;
  std::list<StopSignal*>::iterator me;
  {
    std::lock_guard lock(mu_);
    // A list keeps this iterator valid while other sleepers come and go, so each call erases its
    // own entry even when two share one signal.
    me = sleepers_.insert(sleepers_.end(), &s);
    sleepersChanged_.notify_all();
  }
  // Lock order is mu_ before s.mu_ (wakeAll); never read Now() while holding s.mu_.
  bool reached = false;
  for (;;) {
    uint64_t seen;
    {
      std::lock_guard slock(s.mu_);
      if (s.stopped_) break;
      seen = s.wakes_;
    }
    // With a deadline of 100, a move from 90 to 95 leads back to the wait, and a move to 100 ends
    // it.
    if (Now() >= deadline) {
      reached = true;
      break;
    }
    // A wake after `seen` was read bumps wakes_, so it is not lost.
    std::unique_lock slock(s.mu_);
    s.cv_.wait(slock, [&] { return s.stopped_ || s.wakes_ != seen; });
  }
  std::lock_guard lock(mu_);
  sleepers_.erase(me);
  sleepersChanged_.notify_all();
  return reached;
}

void FakeClock::Set(TimePoint t) {
  {
    std::lock_guard lock(mu_);
    now_ = t;
  }
  wakeAll();
}

void FakeClock::Advance(Duration d) {
  {
    std::lock_guard lock(mu_);
    now_ += d;
  }
  // Called with mu_ released, because wakeAll locks it again.
  wakeAll();
}

void FakeClock::wakeAll() {
  std::lock_guard lock(mu_);
  for (StopSignal* s : sleepers_) s->Wake();
}

bool FakeClock::WaitForSleepers(size_t n, std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  return sleepersChanged_.wait_for(lock, limit, [&] { return sleepers_.size() >= n; });
}

size_t FakeClock::Sleepers() {
  std::lock_guard lock(mu_);
  return sleepers_.size();
}

}  // namespace zlk
