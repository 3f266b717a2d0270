#include "net/worker_pool.hpp"

#include <algorithm>
#include <cstring>
#include <utility>

namespace zlk::net {

struct WorkerPool::Worker {
  WorkerPool* pool = nullptr;
  pthread_t thread{};
  std::function<void()> task;  // guarded by pool->mu_ once the thread runs
  bool stop = false;           // guarded by pool->mu_
  std::condition_variable wake;
};

size_t WorkerPool::defaultStackSize() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  return size_t{1} << 20;
#else
  return size_t{256} << 10;
#endif
}

WorkerPool::WorkerPool(Options options) : options_(options) {}

WorkerPool::~WorkerPool() {
  Shutdown();
}

void WorkerPool::joinRetiredLocked(std::unique_lock<std::mutex>& lock) {
  if (retired_.empty()) return;
  std::vector<pthread_t> ended = std::move(retired_);
  retired_.clear();
  // A retired worker no longer needs the lock; it only has to return from its function.
  lock.unlock();
  for (pthread_t t : ended) pthread_join(t, nullptr);
  lock.lock();
}

Status WorkerPool::Run(std::function<void()> task) {
  std::unique_lock lock(mu_);
  joinRetiredLocked(lock);
  if (shutdown_) return Fail(Error("start worker: pool is shut down"));
  if (!idle_.empty()) {
    Worker* w = idle_.back();
    idle_.pop_back();
    w->task = std::move(task);
    w->wake.notify_one();
    return Ok();
  }
  if (options_.maxWorkers != 0 && workers_.size() >= options_.maxWorkers) {
    lock.unlock();
    return Fail(Error("start worker: all " + std::to_string(options_.maxWorkers) + " workers busy")
                    .WithCode(ErrorCode::kBusy));
  }
  auto w = std::make_unique<Worker>();
  w->pool = this;
  w->task = std::move(task);
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, std::max(options_.stackSize, static_cast<size_t>(PTHREAD_STACK_MIN)));
  int err = pthread_create(&w->thread, &attr, &WorkerPool::threadMain, w.get());
  pthread_attr_destroy(&attr);
  if (err != 0) {
    lock.unlock();
    w.reset();  // the task and what it holds go now, outside the lock
    return Fail(Error::Wrap("start worker thread", Error::FromErrno(err)));
  }
  workers_.push_back(std::move(w));
  return Ok();
}

void* WorkerPool::threadMain(void* arg) {
  auto* w = static_cast<Worker*>(arg);
  w->pool->workerLoop(w);
  return nullptr;
}

void WorkerPool::workerLoop(Worker* w) {
  std::unique_lock lock(mu_);
  for (;;) {
    std::function<void()> task = std::move(w->task);
    w->task = nullptr;
    lock.unlock();
    task();
    // What the task holds (a connection, say) is released before the worker waits.
    task = nullptr;
    lock.lock();
    if (shutdown_) break;
    idle_.push_back(w);
    w->wake.wait_for(lock, options_.idleTimeout, [&] { return w->task != nullptr || w->stop; });
    if (w->task) continue;  // Run took it off the idle list
    idle_.erase(std::find(idle_.begin(), idle_.end(), w));
    break;
  }
  retired_.push_back(w->thread);
  auto it = std::find_if(workers_.begin(), workers_.end(), [&](auto& p) { return p.get() == w; });
  workers_.erase(it);  // w is gone from here on
  allGone_.notify_all();
}

void WorkerPool::Shutdown() {
  std::unique_lock lock(mu_);
  shutdown_ = true;
  for (Worker* w : idle_) {
    w->stop = true;
    w->wake.notify_one();
  }
  allGone_.wait(lock, [&] { return workers_.empty(); });
  joinRetiredLocked(lock);
}

size_t WorkerPool::Workers() {
  std::lock_guard lock(mu_);
  return workers_.size();
}

size_t WorkerPool::Idle() {
  std::lock_guard lock(mu_);
  return idle_.size();
}

}  // namespace zlk::net
