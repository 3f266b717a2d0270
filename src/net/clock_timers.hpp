// Tasks due at a time of the process clock, all waited for by one thread (started with the
// first task), so that a time limit per request costs an entry in a map, not a thread.
// Waits go through the process clock, so tests move time instead of sleeping.
// Thread-safety: At and Stop are safe from any thread; a due task is handed to `run`
// from the timer thread.
#pragma once

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "base/clock.hpp"

namespace zlk::net {

class ClockTimers {
 public:
  // How a due task runs (a worker): never on the timer thread itself, so one slow task
  // delays no other.
  using Runner = std::function<void(std::function<void()>)>;
  explicit ClockTimers(Runner run) : run_(std::move(run)) {}
  ~ClockTimers() { Stop(); }
  ClockTimers(const ClockTimers&) = delete;
  ClockTimers& operator=(const ClockTimers&) = delete;

  // Hands `task` to the runner once the process clock reaches `when`.
  void At(TimePoint when, std::function<void()> task);
  // Ends the timer thread; tasks not yet due are dropped. At may start it again.
  void Stop();
  size_t Pending();

 private:
  void main();

  const Runner run_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::multimap<TimePoint, std::function<void()>> due_;  // guarded by mu_
  std::shared_ptr<StopSignal> sleep_;                    // guarded by mu_: the current wait's
  bool stop_ = false;                                    // guarded by mu_
  std::thread thread_;                                   // started and joined under startMu_
  std::mutex startMu_;
};

}  // namespace zlk::net
