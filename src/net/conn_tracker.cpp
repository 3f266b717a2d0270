#include "net/conn_tracker.hpp"

#include "log/log.hpp"

namespace zlk::net {

ConnTracker::ConnTracker(zlk::Duration duration, Clock& clock)
    : Duration(duration), clock_(clock), done_(std::make_shared<Notice>()), task_("HandleActivity", clock) {}

ConnTracker::~ConnTracker() {
  Stop();
}

void ConnTracker::Start() {
  if (auto st = task_.Start([this] { HandleActivity(); }); !st) {
    log::WithError(st.error()).Error("start idle tracker: {}", st.error());
  }
}

void ConnTracker::Stop() {
  // Ends a hand-over that the run loop will never take (it may be stopping for a signal).
  done_->Close();
  task_.Stop();
}

void ConnTracker::TrackActivity(bool noConnLeft) {
  if (Ended()) return;
  {
    std::lock_guard lock(mu_);
    idleChan_ = noConnLeft;
  }
  // A nudge is kept until the task's next wait, so a report that comes between the
  // task's look at idleChan_ and its wait still ends that wait.
  task_.Nudge();
}

void ConnTracker::setState(State s) {
  state_ = s;
  changed_.notify_all();
}

void ConnTracker::HandleActivity() {
  std::unique_lock lock(mu_);
  // The countdown starts at once: a service that never gets a connection ends too.
  // A plain value and a flag rather than std::optional: GCC 12 at -O1 misreads the
  // optional's engaged state and warns that the time may be uninitialised.
  TimePoint deadline = clock_.Now() + Duration;
  bool counting = true;
  setState(State::Counting);
  while (!task_.Stopping()) {
    if (idleChan_) {
      // A report taken also when the countdown ran out meanwhile: its value decides,
      // so a connection accepted at that moment keeps the service up.
      bool noConnLeft = *idleChan_;
      idleChan_.reset();
      if (noConnLeft) {
        deadline = clock_.Now() + Duration;
        counting = true;
        setState(State::Counting);
      } else {
        counting = false;
        setState(State::Paused);
      }
      continue;
    }
    if (!counting) {
      lock.unlock();
      task_.WaitForNudge();
      lock.lock();
      continue;
    }
    if (clock_.Now() < deadline) {
      TimePoint until = deadline;
      lock.unlock();
      task_.WaitUntil(until);
      lock.lock();
      continue;
    }
    // Idle for Duration: hand the notification over and wait until it is taken. The
    // countdown stays stopped until the next report.
    counting = false;
    setState(State::Notifying);
    lock.unlock();
    // Not taken: the notice is closed, which only the stop does, just before it stops
    // the task.
    const bool taken = done_->Send();
    lock.lock();
    if (taken && !task_.Stopping()) setState(State::Paused);
  }
  isClosed_.store(true, std::memory_order_release);
  idleChan_.reset();
  setState(State::Ended);
  lock.unlock();
  done_->Close();
}

ConnTracker::State ConnTracker::CurrentState() {
  std::lock_guard lock(mu_);
  return state_;
}

bool ConnTracker::WaitForStateForTest(State state, std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  return changed_.wait_for(lock, limit, [&] { return state_ == state; });
}

}  // namespace zlk::net
