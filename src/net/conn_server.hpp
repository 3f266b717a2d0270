// Serving listeners: one accept task per served listener, one task per accepted
// connection (on the worker pool), the registry of open connections, and the activity
// reports to the idle tracker. It runs whatever handler it is given and knows nothing of
// the protocols; the handler never closes its connection, the connection task does.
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
#include "net/conn.hpp"
#include "net/conn_tracker.hpp"
#include "net/listeners.hpp"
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
  explicit ConnServer(WorkerPool::Options poolOptions);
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
  // The body of an accept task. Passing accept errors are logged and retried after a
  // back-off that grows to one second; only the closed-listener error ends it.
  void ServeListener(const std::shared_ptr<Listener>& listener, Handler handler);
  // Runs `task` on the pool as a task counted with the connection tasks (so that
  // CloseConnections waits for it). Fails when no worker can be had.
  Status Go(std::function<void()> task);

  // Closes every listener, empties the accept list and waits for the accept tasks.
  void CloseListeners();
  // Lets requests already received be answered (for a short grace), closes every open
  // connection, waits for the connection tasks and joins the workers.
  void CloseConnections();

  size_t OpenConnections();
  // Workers of the pool waiting for a task.
  size_t IdleWorkers() { return pool_.Idle(); }

 private:
  void startConn(const std::shared_ptr<Conn>& conn, const std::shared_ptr<const Handler>& handler);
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
};

}  // namespace zlk::net
