// The idle tracker: tells the run loop, through Done, that the service has had no open
// connection for `Duration`, so that a socket-activated service can end and be started
// again by systemd on the next connection.
//
// States: counting (countdown running, no open connection), paused (at least one open
// connection, countdown stopped), notifying (waiting for the run loop to take the
// notification), ended (stopped; reports are ignored). The countdown runs on the given
// clock.
//
// Activity reports never wait: the tracker keeps only the latest one, because a later
// report supersedes every earlier one (each one sets the countdown anew). So a connection
// task that ends while the run loop is busy stopping can always report and finish, and
// Stop ends the tracker also while its notification is never taken.
//
// Thread-safety: every operation is safe from any thread; Start and Stop are called once
// each, by the owner.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>

#include "base/clock.hpp"
#include "base/notice.hpp"
#include "base/task.hpp"

namespace zlk::net {

class ConnTracker {
 public:
  enum class State { Counting, Paused, Notifying, Ended };

  explicit ConnTracker(zlk::Duration duration, Clock& clock = CurrentClock());
  // Stops the tracker if it still runs.
  ~ConnTracker();
  ConnTracker(const ConnTracker&) = delete;
  ConnTracker& operator=(const ConnTracker&) = delete;

  // Starts the tracker's task (HandleActivity on a background task of its own).
  void Start();
  // Asks the tracker to end and waits until its task has ended. Done is closed.
  void Stop();

  // Reports activity: false when a connection was accepted, true when the last open
  // connection was closed. Ignored once the tracker has ended. Never waits.
  void TrackActivity(bool noConnLeft);
  // The body of the tracker's task; returns when the tracker is stopped.
  void HandleActivity();

  // Offers one notification each time the service has been idle for Duration (the run
  // loop's idle notice); closed when the tracker ends.
  const std::shared_ptr<Notice>& Done() const { return done_; }
  bool Ended() const { return isClosed_.load(std::memory_order_acquire); }
  State CurrentState();
  // Waits (real time, at most `limit`) until the tracker is in `state`.
  bool WaitForStateForTest(State state, std::chrono::milliseconds limit = std::chrono::seconds(10));

  const zlk::Duration Duration;

 private:
  void setState(State s);  // requires mu_

  Clock& clock_;
  const std::shared_ptr<Notice> done_;
  std::atomic<bool> isClosed_{false};
  // Lock order: mu_, then the task's own lock (HandleActivity asks whether it is
  // stopping while it holds mu_); a report nudges the task after it let go of mu_.
  std::mutex mu_;
  std::condition_variable changed_;  // a new state, for tests
  std::optional<bool> idleChan_;     // guarded by mu_: the latest report not yet taken
  State state_ = State::Counting;    // guarded by mu_
  BackgroundTask task_;              // last: stopped before the rest goes
};

}  // namespace zlk::net
