// An elastic pool of reusable worker threads. An idle worker takes the next task; a new
// worker starts only when none is idle, so a task that blocks for long (a slow peer)
// never holds up another; workers idle for `idleTimeout` retire. Starting a thread costs
// more than serving a whole request, hence the reuse; stacks are small and explicit.
// Thread-safety: every operation is safe from any thread; Shutdown must not be called
// from a task of the same pool.
#pragma once

#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "base/error.hpp"

namespace zlk::net {

class WorkerPool {
 public:
  struct Options {
    size_t stackSize = defaultStackSize();
    std::chrono::milliseconds idleTimeout{std::chrono::seconds(30)};
    // Upper bound on workers, 0 for none. A task beyond the bound is refused like one
    // for which no thread could be started, with ErrorCode::kBusy.
    size_t maxWorkers = 0;
  };
  // 256 KiB; more under the sanitizers, whose instrumentation needs more stack.
  static size_t defaultStackSize();

  WorkerPool() : WorkerPool(Options{}) {}
  explicit WorkerPool(Options options);
  // Shuts down (see Shutdown).
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Hands `task` to an idle worker or to a new one. Fails when no worker can be had
  // (thread creation failed, the bound is reached, or the pool is shut down); the task
  // is then not run and is destroyed before Run returns.
  Status Run(std::function<void()> task);

  // Refuses new tasks, waits for the running ones to finish and joins every worker.
  void Shutdown();

  // Live workers (busy or idle) and idle ones.
  size_t Workers();
  size_t Idle();

 private:
  struct Worker;
  static void* threadMain(void* arg);
  void workerLoop(Worker* w);
  void joinRetiredLocked(std::unique_lock<std::mutex>& lock);

  const Options options_;
  std::mutex mu_;
  std::condition_variable allGone_;
  std::vector<std::unique_ptr<Worker>> workers_;  // guarded by mu_: every live worker
  std::vector<Worker*> idle_;                     // guarded by mu_: most recently idle last
  std::vector<pthread_t> retired_;                // guarded by mu_: ended, to be joined
  bool shutdown_ = false;                         // guarded by mu_
};

}  // namespace zlk::net
