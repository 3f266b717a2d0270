// Serving listeners: one accept task per served listener, the registry of open
// connections, and the activity reports to the idle tracker. A listener served with a
// Service (the agent's protocols) hands its connections to the serving loop: they wait in
// an epoll set, and a worker of a small fixed pool takes one only with a whole request
// (serve_loop.hpp). A listener served with a Handler runs the handler for the whole
// connection on a worker of the elastic pool (for handlers that read by themselves). It
// knows nothing of the protocols; a handler never closes its connection, the server does.
//
// Stopping, in this order: CloseListeners (the accept tasks end), then CloseConnections
// (every open connection stops reading, so requests already received are answered and
// idle connections end; what is left after a short grace is shut down so its task wakes;
// the tasks end, the workers are joined). Neither waits longer than that grace on
// anything that a blocked peer controls.
//
// Thread-safety: Serve, CloseListeners, CloseConnections and the setters are called by
// the owner (the agent's start and stop), never at the same time; the tasks share only
// `connList`, guarded by `connListLock`. The wait groups count the tasks.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_set>

#include "base/error.hpp"
#include "base/sync.hpp"
#include "net/clock_timers.hpp"
#include "net/conn.hpp"
#include "net/conn_tracker.hpp"
#include "net/listeners.hpp"
#include "net/serve_loop.hpp"
#include "net/service.hpp"
#include "net/worker_pool.hpp"

namespace zlk::net {

// Serves one accepted connection; must not close it.
using Handler = std::function<void(const std::shared_ptr<Conn>&)>;
// Runs the body of a task. By default the failure watchdog's fault capture
// (RunCaptured, base/fault.hpp); tests may install another.
using TaskGuard = std::function<void(const std::function<void()>& body)>;

// True when an error from an accept, a read or a write deserves an error line: not for
// no error, the end-of-stream value itself, or the closed-connection error.
bool shouldLogError(const std::optional<Error>& err);

class ConnServer {
 public:
  ConnServer() : ConnServer(WorkerPool::Options{}) {}
  explicit ConnServer(WorkerPool::Options poolOptions, ServeLoop::Options loopOptions = {});
  // Stops everything still running (CloseListeners, then CloseConnections).
  ~ConnServer();
  ConnServer(const ConnServer&) = delete;
  ConnServer& operator=(const ConnServer&) = delete;

  // Set up before the first Serve.
  void SetAcceptList(ListenerMap listeners) { acceptList = std::move(listeners); }
  const ListenerMap& AcceptList() const { return acceptList; }
  void SetTracker(std::shared_ptr<ConnTracker> tracker) { tracker_ = std::move(tracker); }
  void SetTaskGuard(TaskGuard guard) { guard_ = std::move(guard); }

  // Starts an accept task for the listener registered under `path`. Fails with
  // "no listener at <path> " when there is none.
  Status Serve(const std::string& path, Handler handler);
  // The same, for a protocol served through the serving loop.
  Status Serve(const std::string& path, Service service);
  // The body of an accept task. Passing accept errors are logged and retried after a
  // back-off that grows to one second; only the closed-listener error ends it.
  void ServeListener(const std::shared_ptr<Listener>& listener, Handler handler);
  // Runs `task` on the pool as a task counted with the connection tasks (so that
  // CloseConnections waits for it). Fails when no worker can be had.
  Status Go(std::function<void()> task);
  // Runs `task` on the elastic pool (a serving worker when the pool has none to give),
  // counted with the connection tasks, once the process clock reaches `when`. Tasks not yet due when the
  // connections are closed are dropped.
  ClockTimers::Handle At(TimePoint when, std::function<void()> task);
  // Drops a task given to At that is not yet due (a time limit whose work has ended).
  void Cancel(const ClockTimers::Handle& handle) { timers_.Cancel(handle); }
  // Ends a connection whose handler returned Next::kHold.
  void Release(const std::shared_ptr<Conn>& conn);

  // Closes every listener, empties the accept list and waits for the accept tasks.
  void CloseListeners();
  // Lets requests already received be answered (for a short grace), closes every open
  // connection, waits for the connection tasks and joins the workers.
  void CloseConnections();

  size_t OpenConnections();
  // Workers waiting for a task (the serving workers and the elastic pool's).
  size_t IdleWorkers() { return pool_.Idle() + loop_.IdleWorkers(); }
  // Threads serving: the elastic pool's (accept tasks among them) and the serving loop's
  // (its slow requests' pool included).
  size_t Threads() {
    return pool_.Workers() + (loop_.Started() ? loop_.Workers() + 1 : 0) + loop_.SlowWorkers();
  }

 private:
  template <class Start>
  void acceptLoop(const std::shared_ptr<Listener>& listener, const Start& start);
  void startConn(const std::shared_ptr<Conn>& conn, const std::shared_ptr<const Handler>& handler);
  void startService(const std::shared_ptr<Conn>& conn, const std::shared_ptr<const Service>& service);
  void registerConn(const std::shared_ptr<Conn>& conn);
  void finishConn(const std::shared_ptr<Conn>& conn);
  void guarded(const std::function<void()>& body);
  static void defaultGuard(const std::function<void()>& body);

  ListenerMap acceptList;
  WaitGroup acceptRoutineWait;
  std::unordered_set<std::shared_ptr<Conn>> connList;  // guarded by connListLock
  std::mutex connListLock;
  WaitGroup connRoutinesWait;
  std::shared_ptr<ConnTracker> tracker_;
  TaskGuard guard_ = defaultGuard;
  WorkerPool pool_;
  ServeLoop loop_;
  ClockTimers timers_;
};

}  // namespace zlk::net
