#include "net/clock_timers.hpp"

#include <vector>

namespace zlk::net {

ClockTimers::Handle ClockTimers::At(TimePoint when, std::function<void()> task) {
  std::lock_guard start(startMu_);
  std::lock_guard lock(mu_);
  const Handle handle{when, nextId_++};
  due_.emplace(Key{when, handle.id}, std::move(task));
  if (!thread_.joinable()) {
    stop_ = false;
    wakeAt_ = TimePoint::min();
    thread_ = std::thread([this] { main(); });
    return handle;
  }
  // Only a task due before the thread looks again needs it to wait anew; with time
  // limits of one length, each new one falls after those already waited for.
  if (when < wakeAt_) {
    if (sleep_) sleep_->Stop();
    cv_.notify_one();
  }
  return handle;
}

void ClockTimers::Cancel(const Handle& handle) {
  if (handle.id == 0) return;
  std::function<void()> dropped;
  std::lock_guard lock(mu_);
  auto it = due_.find(Key{handle.when, handle.id});
  if (it == due_.end()) return;
  // The task goes after the lock: what it holds may take locks of its own when destroyed.
  dropped = std::move(it->second);
  due_.erase(it);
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
  std::map<Key, std::function<void()>> dropped;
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
      wakeAt_ = TimePoint::max();
      cv_.wait(lock);
      wakeAt_ = TimePoint::min();
      continue;
    }
    const TimePoint next = due_.begin()->first.first;
    auto signal = std::make_shared<StopSignal>();
    sleep_ = signal;
    wakeAt_ = next;
    lock.unlock();
    Clock& clock = CurrentClock();
    clock.SleepUntil(next, signal.get());
    const TimePoint now = clock.Now();
    lock.lock();
    wakeAt_ = TimePoint::min();
    sleep_.reset();
    if (stop_) break;
    std::vector<std::function<void()>> ready;
    while (!due_.empty() && due_.begin()->first.first <= now) {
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
