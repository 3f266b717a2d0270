#include "platform/bounded_lookup.hpp"

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "platform/resolver.hpp"

namespace zlk::platform {

namespace {

// What the waiting caller and the worker share; whoever is last frees it.
struct Job {
  std::string host;
  Resolver* resolver = nullptr;
  std::mutex mu;
  std::optional<Result<std::vector<std::string>>> result;  // guarded by mu
  bool abandoned = false;                                  // guarded by mu
  StopSignal done;
};

class LookupPool {
 public:
  // False when the queue is full.
  bool Submit(std::shared_ptr<Job> job) {
    std::lock_guard lock(mu_);
    if (queue_.size() >= kLookupQueue) {
      // Lookups whose callers gave up would hold their places until a worker comes free.
      std::erase_if(queue_, [](const std::shared_ptr<Job>& j) {
        std::lock_guard jobLock(j->mu);
        return j->abandoned;
      });
      if (queue_.size() >= kLookupQueue) return false;
    }
    // A worker is started when the idle ones (woken or not) cannot take every queued
    // lookup, up to the bound.
    if (queue_.size() + 1 > idle_ && workers_ < kLookupWorkers) {
      try {
        std::thread([this] { serve(); }).detach();
        ++workers_;
      } catch (const std::system_error&) {
        // No thread to spare: the lookup waits for a worker there is, or runs out of time.
        if (workers_ == 0) return false;
      }
    }
    queue_.push_back(std::move(job));
    cv_.notify_one();
    return true;
  }

  void WaitIdle() {
    std::unique_lock lock(mu_);
    idleCv_.wait(lock, [&] { return queue_.empty() && busy_ == 0; });
  }

 private:
  void serve() {
    std::unique_lock lock(mu_);
    for (;;) {
      ++idle_;
      cv_.wait(lock, [&] { return !queue_.empty(); });
      --idle_;
      std::shared_ptr<Job> job = std::move(queue_.front());
      queue_.pop_front();
      ++busy_;
      lock.unlock();
      run(*job);
      job.reset();
      lock.lock();
      --busy_;
      if (queue_.empty() && busy_ == 0) idleCv_.notify_all();
    }
  }

  static void run(Job& job) {
    {
      std::lock_guard lock(job.mu);
      if (job.abandoned) return;  // nobody waits for it any more
    }
    auto r = job.resolver->LookupHost(job.host);
    {
      std::lock_guard lock(job.mu);
      job.result = std::move(r);
    }
    job.done.Stop();
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::condition_variable idleCv_;
  std::deque<std::shared_ptr<Job>> queue_;  // guarded by mu_
  size_t workers_ = 0;                      // guarded by mu_
  size_t idle_ = 0;                         // guarded by mu_
  size_t busy_ = 0;                         // guarded by mu_
};

LookupPool& pool() {
  // Never destroyed: a worker may still be held by a lookup at exit.
  static LookupPool* p = new LookupPool;
  return *p;
}

Error timedOut(const std::string& host) {
  return Error::Wrap("lookup " + host, Error::Timeout());
}

}  // namespace

Result<std::vector<std::string>> LookupHostBy(const std::string& host, TimePoint deadline) {
  Clock& clock = CurrentClock();
  if (clock.Now() >= deadline) return Fail(timedOut(host));
  auto job = std::make_shared<Job>();
  job->host = host;
  job->resolver = &CurrentResolver();
  if (!pool().Submit(job)) return Fail(timedOut(host));
  clock.SleepUntil(deadline, &job->done);
  std::lock_guard lock(job->mu);
  if (job->result) return std::move(*job->result);
  job->abandoned = true;
  return Fail(timedOut(host));
}

void WaitLookupsIdleForTest() {
  pool().WaitIdle();
}

}  // namespace zlk::platform
