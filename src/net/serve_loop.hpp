// The serving loop: one thread owns, in an epoll set, every connection that waits for a
// request, reads what arrives without blocking and enforces each connection's read
// deadline from a heap of deadlines (the epoll_wait time-out); a small fixed pool of
// workers takes a connection only with a whole request (or the error that ended its
// wait), runs the protocol's handler, and hands the connection back to wait again or
// finishes it. So thousands of idle or slow connections cost descriptors and a little
// memory, never threads, and a slow writer never holds a worker. A request whose handling
// waits on a slow peer (Next::kSlow) moves to a second, small pool of its own, so those
// waits never hold the serving workers either.
// Thread-safety: every operation is safe from any thread; Start and Stop are serialised
// by their own mutex, and Wait and Post only follow a Start. The loop's own state (the waiting set, the
// deadline heap, the read buffer) is touched by the loop thread only; a connection is owned by exactly one of
// the loop and a worker at a time.
#pragma once

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <queue>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/error.hpp"
#include "base/sync.hpp"
#include "net/conn.hpp"
#include "net/service.hpp"
#include "net/worker_pool.hpp"

namespace zlk::net {

class ServeLoop {
 public:
  using Guard = std::function<void(const std::function<void()>&)>;
  // Ends a connection for good (the registry, the close, the count of connections).
  using Finish = std::function<void(const std::shared_ptr<Conn>&)>;
  struct Options {
    size_t workers = 0;    // 0: defaultWorkers()
    size_t stackSize = 0;  // 0: WorkerPool::defaultStackSize()
    // The most requests waiting on a slow peer at once (Service::slow).
    size_t slowWorkers = kSlowWorkers;
  };
  // Enough for the few logins on a host that wait on a name server at once; an attacker
  // who keeps more in flight finds the pool full and gets answers without the wait.
  static constexpr size_t kSlowWorkers = 16;
  // Two per core, at least four: the handlers mostly compute and touch the store, and a
  // few spare ones keep a handler that waits on a peer from holding up the rest.
  static size_t defaultWorkers();

  // Every task the workers run is counted in `tasks` from the moment it is queued.
  ServeLoop(Options options, Guard guard, Finish finish, WaitGroup& tasks);
  ~ServeLoop();
  ServeLoop(const ServeLoop&) = delete;
  ServeLoop& operator=(const ServeLoop&) = delete;

  // Starts the loop thread and the workers; a second call does nothing.
  Status Start();
  bool Started() const { return started_.load(std::memory_order_acquire); }
  // Hands `conn` (registered, its read deadline set) to the loop to wait for a request;
  // a request already there goes to a worker at once.
  void Wait(std::shared_ptr<Conn> conn, std::shared_ptr<const Service> service);
  // Runs `task` on a worker under the guard.
  void Post(std::function<void()> task);
  // Ends the loop and joins the workers; called once no connection is left. A
  // connection still waiting is finished.
  void Stop();

  size_t Workers() const { return workerCount_.load(std::memory_order_acquire); }
  size_t IdleWorkers();
  // Threads of the pool for slow requests, busy or idle.
  size_t SlowWorkers() { return slow_.Workers(); }

 private:
  struct Entry;
  struct Due {
    int64_t at;
    uint64_t id;
    uint64_t gen;
    bool operator>(const Due& o) const { return at > o.at; }
  };
  // What one read brought for a connection.
  struct Step {
    enum Kind { kMore, kWhole, kEnd, kClosed } kind;
    std::optional<Error> err;  // with kEnd: what ended the wait
  };
  struct Job {
    std::unique_ptr<Entry> entry;
    std::optional<Error> err;
    std::function<void()> task;
  };

  static void* loopMain(void* self);
  static void* workerMain(void* self);
  void loop();
  void work();
  bool takeIn();
  void arm(std::unique_ptr<Entry> e);
  // Hands a connection to the loop thread to wait for its next request.
  void handIn(std::unique_ptr<Entry> e);
  void rearm(Entry& e);
  Step step(Entry& e, std::vector<char>& scratch);
  void readable(uint64_t id);
  void expire();
  int nextTimeoutMs();
  void dispatch(uint64_t id, std::optional<Error> err);
  void enqueue(Job job);
  void run(Job& job);
  // What becomes of a connection once its handler has returned `next`.
  void after(std::unique_ptr<Entry> e, Next next);
  void toSlow(std::unique_ptr<Entry> e);
  // Takes an entry out of the waiting set (and out of its protocol's count).
  std::unique_ptr<Entry> unwait(std::unordered_map<uint64_t, std::unique_ptr<Entry>>::iterator it);
  // Ends the waits of a protocol's connections beyond its Service::maxWaiting.
  void evictOverBound(const Service& svc);
  void leave(Entry& e);
  void stopLocked();

  const Options options_;
  const Guard guard_;
  const Finish finish_;
  WaitGroup& tasks_;
  std::mutex startMu_;  // serialises Start and Stop
  std::atomic<bool> started_{false};
  bool running_ = false;  // guarded by startMu_: the threads exist
  std::atomic<size_t> workerCount_{0};
  int ep_ = -1;
  int wake_ = -1;
  pthread_t loopThread_{};
  std::vector<pthread_t> workerThreads_;

  // The loop thread's own.
  std::unordered_map<uint64_t, std::unique_ptr<Entry>> waiting_;
  std::priority_queue<Due, std::vector<Due>, std::greater<Due>> due_;
  std::vector<char> scratch_;
  // Of each protocol with a Service::maxWaiting: how many of its connections wait, and
  // their waits in the order they began (id, gen; those ended since are skipped).
  struct Bounded {
    size_t count = 0;
    std::deque<std::pair<uint64_t, uint64_t>> order;
  };
  std::unordered_map<const Service*, Bounded> bounded_;

  std::mutex inMu_;
  std::vector<std::unique_ptr<Entry>> in_;  // guarded by inMu_: handed to the loop
  bool stopping_ = false;                   // guarded by inMu_
  std::atomic<uint64_t> nextId_{1};

  std::mutex qMu_;
  std::condition_variable qCv_;
  std::deque<Job> queue_;  // guarded by qMu_
  size_t idle_ = 0;        // guarded by qMu_
  bool qStop_ = false;     // guarded by qMu_

  // Last, so it is gone (its tasks joined) before anything they use.
  WorkerPool slow_;
};

}  // namespace zlk::net
