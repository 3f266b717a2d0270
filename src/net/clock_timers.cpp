#include "net/clock_timers.hpp"

#include <vector>

namespace zlk::net {

void ClockTimers::At(TimePoint when, std::function<void()> task) {
  std::lock_guard start(startMu_);
  std::lock_guard lock(mu_);
  const bool earliest = due_.empty() || when < due_.begin()->first;
  due_.emplace(when, std::move(task));
  if (!thread_.joinable()) {
    stop_ = false;
    thread_ = std::thread([this] { main(); });
    return;
  }
  if (earliest) {
    if (sleep_) sleep_->Stop();  // the current wait is for a later time: wait again
    cv_.notify_one();
  }
}

void ClockTimers::Stop() {
  std::lock_guard start(startMu_);
  if (!thread_.joinable()) return;
  {
    std::lock_guard lock(mu_);
    stop_ = true;
    if (sleep_) sleep_->Stop();
  }
  cv_.notify_one();
  thread_.join();
  std::multimap<TimePoint, std::function<void()>> dropped;
  {
    std::lock_guard lock(mu_);
    dropped.swap(due_);
  }
}

size_t ClockTimers::Pending() {
  std::lock_guard lock(mu_);
  return due_.size();
}

void ClockTimers::main() {
  std::unique_lock lock(mu_);
  while (!stop_) {
    if (due_.empty()) {
      cv_.wait(lock);
      continue;
    }
    const TimePoint next = due_.begin()->first;
    auto signal = std::make_shared<StopSignal>();
    sleep_ = signal;
    lock.unlock();
    Clock& clock = CurrentClock();
    clock.SleepUntil(next, signal.get());
    const TimePoint now = clock.Now();
    lock.lock();
    sleep_.reset();
    if (stop_) break;
    std::vector<std::function<void()>> ready;
    while (!due_.empty() && due_.begin()->first <= now) {
      ready.push_back(std::move(due_.begin()->second));
      due_.erase(due_.begin());
    }
    lock.unlock();
    for (auto& task : ready) run_(std::move(task));
    ready.clear();
    lock.lock();
  }
}

}  // namespace zlk::net
