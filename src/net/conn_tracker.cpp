#include "net/conn_tracker.hpp"

#include "base/fault.hpp"

namespace zlk::net {

ConnTracker::ConnTracker(zlk::Duration duration, Clock& clock)
    : Duration(duration), clock_(clock), done_(std::make_shared<Notice>()) {}

ConnTracker::~ConnTracker() {
  Stop();
}

void ConnTracker::Start() {
  task_ = std::thread([this] { RunCaptured([this] { HandleActivity(); }); });
}

void ConnTracker::Stop() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
    if (sleeping_ != nullptr) sleeping_->Stop();
    changed_.notify_all();
  }
  // Ends a hand-over that the run loop will never take (it may be stopping for a signal).
  done_->Close();
  if (task_.joinable()) task_.join();
}

void ConnTracker::TrackActivity(bool noConnLeft) {
  if (Ended()) return;
  std::lock_guard lock(mu_);
  idleChan_ = noConnLeft;
  if (sleeping_ != nullptr) sleeping_->Stop();
  changed_.notify_all();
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
  while (!stop_) {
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
      changed_.wait(lock, [&] { return stop_ || idleChan_.has_value(); });
      continue;
    }
    if (clock_.Now() < deadline) {
      StopSignal wake;
      sleeping_ = &wake;
      TimePoint until = deadline;
      lock.unlock();
      clock_.SleepUntil(until, &wake);
      lock.lock();
      sleeping_ = nullptr;
      continue;
    }
    // Idle for Duration: hand the notification over and wait until it is taken. The
    // countdown stays stopped until the next report.
    counting = false;
    setState(State::Notifying);
    lock.unlock();
    done_->Send();
    lock.lock();
    if (!stop_) setState(State::Paused);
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
