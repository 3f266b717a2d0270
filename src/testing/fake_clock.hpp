// A clock for tests: time stands still until the test moves it. Sleepers wake when the
// clock passes their deadline. WaitForSleepers lets a test wait until a task is parked
// in a timed wait before it moves time, so no step is lost to a race.
// Thread-safety: all operations are safe from any thread.
#pragma once

#include <list>

#include "base/clock.hpp"

namespace zlk {

class FakeClock final : public Clock {
 public:
  explicit FakeClock(TimePoint start = FromUnixSeconds(1700000000));

  TimePoint Now() override;
  bool SleepUntil(TimePoint deadline, StopSignal* stop) override;

  void Set(TimePoint t);
  void Advance(Duration d);
  // Blocks (on real time, at most `limit`) until at least n tasks sleep on this clock.
  // Returns false when the limit passed first.
  bool WaitForSleepers(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10));
  size_t Sleepers();

 private:
  void wakeAll();
  std::mutex mu_;
  std::condition_variable sleepersChanged_;
  TimePoint now_;                    // guarded by mu_
  std::list<StopSignal*> sleepers_;  // guarded by mu_
};

}  // namespace zlk
