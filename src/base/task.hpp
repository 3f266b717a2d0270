// A background task: one named thread that runs a body under fault capture (RunCaptured)
// until the body returns, with the one stop signal its owner uses to end it. Stop wakes
// the body's wait at once, whatever it waits for, and joins the thread. Every timed wait
// goes through the task's clock, so a test moves time instead of sleeping.
//
// A body that needs more than a period waits through WaitUntil and WaitForNudge, which
// also return on Nudge: a source of work nudges the task instead of ringing a wait of its
// own. A nudge given while the body is not waiting is kept for its next wait, so none is
// lost between the body's look at its state and its wait.
//
// Thread-safety: Nudge and Stopping are safe from any thread; Start, StartEvery, Stop and
// WaitForEnd belong to the owner (Stop may be called any number of times, and a stopped
// task never runs again); WaitUntil and WaitForNudge are for the body only.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "base/clock.hpp"
#include "base/error.hpp"

namespace zlk {

class BackgroundTask {
 public:
  // `name` names the thread (its first 15 bytes).
  explicit BackgroundTask(std::string name, Clock& clock = CurrentClock());
  ~BackgroundTask();  // Stop
  BackgroundTask(const BackgroundTask&) = delete;
  BackgroundTask& operator=(const BackgroundTask&) = delete;

  // Runs `body` on the task's thread. Fails when it was started before, or with the
  // system's error when no thread can be had; the caller adds what it was starting.
  Status Start(std::function<void()> body);
  // A periodic task: waits `period` on the clock, counted from the end of the previous
  // run, and runs `tick`, until `tick` returns false or the task is stopped. When a stop
  // ends the wait, `atStop` (when given) runs once more before the task ends.
  Status StartEvery(Duration period, std::function<bool()> tick, std::function<void()> atStop = nullptr);

  // Signals the stop (sticky), wakes the body's wait and waits until the body returned.
  void Stop();
  bool Stopping();
  // Wakes the body's current wait, or its next one, without stopping the task.
  void Nudge();

  // For the body. WaitUntil: true when the clock reached `deadline`; false when stopped or
  // nudged first. WaitForNudge: returns on a nudge or the stop, without looking at time.
  bool WaitUntil(TimePoint deadline);
  void WaitForNudge();

  // Waits on the clock until the body has returned (true) or `deadline` passed (false);
  // it does not stop the task. True at once when the task is not running.
  bool WaitForEnd(TimePoint deadline);

  const std::string& Name() const { return name_; }

 private:
  const std::string name_;
  Clock& clock_;
  std::mutex mu_;
  std::condition_variable cv_;      // rung on stop and nudge, for WaitForNudge
  bool stopped_ = false;            // guarded by mu_
  bool nudged_ = false;             // guarded by mu_
  StopSignal* sleeping_ = nullptr;  // guarded by mu_: the body's timed wait
  StopSignal ended_;                // stopped by the thread once the body returned
  bool started_ = false;            // touched by the owner only
  std::thread thread_;              // touched by the owner only
};

}  // namespace zlk
