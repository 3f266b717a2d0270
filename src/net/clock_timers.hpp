// Tasks due at a time of the process clock, all waited for by one thread (started with the
// first task), so that a time limit per request costs an entry in a map, not a thread.
// A time limit that is no longer needed is cancelled, so the common case (the work ends
// well before its limit) leaves no task to hand out later. Waits go through the process
// clock, so tests move time instead of sleeping.
// Thread-safety: At, Cancel and Stop are safe from any thread; a due task is handed to
// `run` from the timer thread.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include "base/clock.hpp"

namespace zlk::net {

class ClockTimers {
 public:
  // How a due task runs (a worker): never on the timer thread itself, so one slow task
  // delays no other.
  using Runner = std::function<void(std::function<void()>)>;
  // Names one task given to At, for Cancel.
  struct Handle {
    TimePoint when{};
    uint64_t id = 0;  // 0: none
  };
  explicit ClockTimers(Runner run) : run_(std::move(run)) {}
  ~ClockTimers() { Stop(); }
  ClockTimers(const ClockTimers&) = delete;
  ClockTimers& operator=(const ClockTimers&) = delete;

  // Hands `task` to the runner once the process clock reaches `when`.
  Handle At(TimePoint when, std::function<void()> task);
  // Drops the task if it is not yet due; one already handed out runs. Cancelling never
  // wakes the timer thread: at worst it wakes once for nothing.
  void Cancel(const Handle& handle);
  // Ends the timer thread; tasks not yet due are dropped. At may start it again.
  void Stop();
  size_t Pending();

 private:
  using Key = std::pair<TimePoint, uint64_t>;
  void main();

  const Runner run_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<Key, std::function<void()>> due_;  // guarded by mu_
  uint64_t nextId_ = 1;                       // guarded by mu_
  // guarded by mu_: when the timer thread looks at the tasks next unless woken:
  // TimePoint::max() while it waits for a first task, min() while it runs.
  TimePoint wakeAt_ = TimePoint::min();
  std::shared_ptr<StopSignal> sleep_;  // guarded by mu_: the current wait's
  bool stop_ = false;                  // guarded by mu_
  std::thread thread_;                 // started and joined under startMu_
  std::mutex startMu_;
};

}  // namespace zlk::net
