#include "base/task.hpp"

#include <pthread.h>

#include <system_error>
#include <utility>

#include "base/fault.hpp"

namespace zlk {

BackgroundTask::BackgroundTask(std::string name, Clock& clock) : name_(std::move(name)), clock_(clock) {}

BackgroundTask::~BackgroundTask() {
  Stop();
}

Status BackgroundTask::Start(std::function<void()> body) {
  if (started_) return Fail(Error("already started"));
  started_ = true;
  try {
    thread_ = std::thread([this, body = std::move(body)] {
      // Linux keeps at most 15 bytes of a thread's name; a longer one is refused.
      (void)pthread_setname_np(pthread_self(), name_.substr(0, 15).c_str());
      RunCaptured(body);
      ended_.Stop();
    });
  } catch (const std::system_error& e) {
    ended_.Stop();
    return Fail(Error::FromErrno(e.code().value()));
  }
  return Ok();
}

Status BackgroundTask::StartEvery(Duration period, std::function<bool()> tick, std::function<void()> atStop) {
  return Start([this, period, tick = std::move(tick), atStop = std::move(atStop)] {
    for (;;) {
      const TimePoint next = clock_.Now() + period;
      while (!WaitUntil(next)) {
        if (!Stopping()) continue;  // a nudge: the period goes on
        if (atStop) atStop();
        return;
      }
      if (!tick()) return;
    }
  });
}

void BackgroundTask::Stop() {
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
    if (sleeping_ != nullptr) sleeping_->Stop();
    cv_.notify_all();
  }
  if (thread_.joinable()) thread_.join();
}

bool BackgroundTask::Stopping() {
  std::lock_guard lock(mu_);
  return stopped_;
}

void BackgroundTask::Nudge() {
  std::lock_guard lock(mu_);
  nudged_ = true;
  if (sleeping_ != nullptr) sleeping_->Stop();
  cv_.notify_all();
}

bool BackgroundTask::WaitUntil(TimePoint deadline) {
  // A signal per wait: stopping it for a nudge must not end the waits after this one.
  StopSignal wake;
  {
    std::lock_guard lock(mu_);
    if (stopped_ || std::exchange(nudged_, false)) return false;
    sleeping_ = &wake;
  }
  const bool reached = clock_.SleepUntil(deadline, &wake);
  std::lock_guard lock(mu_);
  sleeping_ = nullptr;
  nudged_ = false;  // the nudge that ended this wait, or one that came with the deadline
  return reached && !stopped_;
}

void BackgroundTask::WaitForNudge() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return stopped_ || nudged_; });
  nudged_ = false;
}

bool BackgroundTask::WaitForEnd(TimePoint deadline) {
  if (!thread_.joinable()) return true;
  return !clock_.SleepUntil(deadline, &ended_);
}

}  // namespace zlk
