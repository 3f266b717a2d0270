#include "net/conn_server.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "base/fault.hpp"
#include "log/log.hpp"

namespace zlk::net {

namespace {

// Back-off after a passing accept error (out of descriptors, say): long enough to let
// the cause pass, short enough to serve again soon.
constexpr Duration kFirstBackoff = std::chrono::milliseconds(5);
constexpr Duration kMaxBackoff = std::chrono::seconds(1);
// How long a stop lets requests already received be answered before it closes their
// connections: far above a normal answer, short enough not to hold a reload.
constexpr auto kDrainGrace = std::chrono::seconds(2);
constexpr auto kDrainPoll = std::chrono::milliseconds(5);

}  // namespace

bool shouldLogError(const std::optional<Error>& err) {
  if (!err) return false;
  if (IsEndOfStream(*err)) return false;
  if (err->Message().find(kClosedText) != std::string::npos) return false;
  return true;
}

ConnServer::ConnServer(WorkerPool::Options poolOptions, ServeLoop::Options loopOptions)
    : pool_(poolOptions),
      loop_(
          loopOptions, [this](const std::function<void()>& body) { guarded(body); },
          [this](const std::shared_ptr<Conn>& conn) {
            finishConn(conn);
            connRoutinesWait.Done();
          },
          connRoutinesWait),
      // A due task runs on the elastic pool, so busy serving workers never hold back a time
      // limit; on a serving worker only when the pool has none to give.
      timers_([this](std::function<void()> task) {
        if (!Go(task)) loop_.Post(std::move(task));
      }) {}

ConnServer::~ConnServer() {
  CloseListeners();
  CloseConnections();
}

void ConnServer::defaultGuard(const std::function<void()>& body) {
  RunCaptured(body);
}

void ConnServer::guarded(const std::function<void()>& body) {
  if (guard_) {
    guard_(body);
  } else {
    body();
  }
}

Status ConnServer::Serve(const std::string& path, Handler handler) {
  auto it = acceptList.find(path);
  if (it == acceptList.end() || !it->second) return Fail(Error(fmt::format("no listener at {} ", path)));
  std::shared_ptr<Listener> listener = it->second;
  acceptRoutineWait.Add(1);
  auto st = pool_.Run([this, listener, h = std::move(handler)]() mutable {
    guarded([&] { ServeListener(listener, std::move(h)); });
    acceptRoutineWait.Done();
  });
  if (!st) {
    acceptRoutineWait.Done();
    return Fail(Error::Wrap("start accept task", st.error()));
  }
  return Ok();
}

Status ConnServer::Serve(const std::string& path, Service service) {
  auto it = acceptList.find(path);
  if (it == acceptList.end() || !it->second) return Fail(Error(fmt::format("no listener at {} ", path)));
  if (auto st = loop_.Start(); !st) return Fail(Error::Wrap("start serving loop", st.error()));
  std::shared_ptr<Listener> listener = it->second;
  auto shared = std::make_shared<const Service>(std::move(service));
  acceptRoutineWait.Add(1);
  auto st = pool_.Run([this, listener, shared] {
    guarded([&] { acceptLoop(listener, [&](const std::shared_ptr<Conn>& c) { startService(c, shared); }); });
    acceptRoutineWait.Done();
  });
  if (!st) {
    acceptRoutineWait.Done();
    return Fail(Error::Wrap("start accept task", st.error()));
  }
  return Ok();
}

void ConnServer::ServeListener(const std::shared_ptr<Listener>& listener, Handler handler) {
  auto shared = std::make_shared<const Handler>(std::move(handler));
  acceptLoop(listener, [&](const std::shared_ptr<Conn>& c) { startConn(c, shared); });
}

template <class Start>
void ConnServer::acceptLoop(const std::shared_ptr<Listener>& listener, const Start& start) {
  Duration backoff = Duration::zero();
  for (;;) {
    auto conn = listener->Accept();
    if (conn) {
      backoff = Duration::zero();
      start(*conn);
      continue;
    }
    if (!shouldLogError(conn.error())) break;  // the listener was closed: the normal end
    // Out of descriptors or memory and the like pass; ending here would leave the socket
    // unserved until the next reload.
    log::WithError(conn.error()).Error("accept: {}", conn.error());
    backoff = backoff == Duration::zero() ? kFirstBackoff : std::min(backoff * 2, kMaxBackoff);
    if (!listener->SleepUnlessClosed(backoff)) break;
  }
}

void ConnServer::registerConn(const std::shared_ptr<Conn>& conn) {
  std::lock_guard lock(connListLock);
  connList.insert(conn);
  if (tracker_ && !tracker_->Ended()) tracker_->TrackActivity(false);
}

void ConnServer::startService(const std::shared_ptr<Conn>& conn,
                              const std::shared_ptr<const Service>& service) {
  registerConn(conn);
  if (service->accepted && !service->accepted(*conn)) {
    finishConn(conn);
    return;
  }
  if (service->waiting) service->waiting(*conn);
  // Counted from here until the loop or a worker finishes it.
  connRoutinesWait.Add(1);
  loop_.Wait(conn, service);
}

void ConnServer::Release(const std::shared_ptr<Conn>& conn) {
  finishConn(conn);
  connRoutinesWait.Done();
}

ClockTimers::Handle ConnServer::At(TimePoint when, std::function<void()> task) {
  if (auto st = loop_.Start(); !st) {
    log::WithError(st.error()).Error("start serving loop: {}", st.error());
    return {};
  }
  return timers_.At(when, std::move(task));
}

void ConnServer::startConn(const std::shared_ptr<Conn>& conn, const std::shared_ptr<const Handler>& handler) {
  registerConn(conn);
  connRoutinesWait.Add(1);
  auto st = pool_.Run([this, conn, handler] {
    guarded([&] {
      (*handler)(conn);
      finishConn(conn);
    });
    connRoutinesWait.Done();
  });
  if (!st) {
    log::WithError(st.error()).Error("start connection task: {}", st.error());
    finishConn(conn);
    connRoutinesWait.Done();
  }
}

void ConnServer::finishConn(const std::shared_ptr<Conn>& conn) {
  bool owned = false;
  bool emptied = false;
  {
    std::lock_guard lock(connListLock);
    // Not in the list any more when the stop has already closed it.
    owned = connList.erase(conn) != 0;
    emptied = connList.empty();
  }
  // Out of the list, the connection is this call's alone to close. The close wakes the
  // peer, which is slow enough that, under the list's lock, the accept task would queue
  // behind it with every new connection.
  if (owned) {
    if (auto st = conn->Close(); !st) log::WithError(st.error()).Error("connection close: {}", st.error());
  }
  if (!emptied) return;
  std::lock_guard lock(connListLock);
  if (connList.empty() && tracker_ && !tracker_->Ended()) tracker_->TrackActivity(true);
}

Status ConnServer::Go(std::function<void()> task) {
  connRoutinesWait.Add(1);
  auto st = pool_.Run([this, t = std::move(task)] {
    guarded(t);
    connRoutinesWait.Done();
  });
  if (!st) {
    connRoutinesWait.Done();
    return Fail(st.error());
  }
  return Ok();
}

void ConnServer::CloseListeners() {
  for (auto& [path, listener] : acceptList) {
    if (listener) (void)listener->Close();
  }
  acceptList.clear();
  acceptRoutineWait.Wait();
}

void ConnServer::CloseConnections() {
  // The reading side first, of every connection that has begun a request: what it sent
  // is still read and answered, and once answered it sees the end of stream and ends. A
  // connection accepted a moment ago whose request is still on its way keeps reading
  // until the request has come (checked every few milliseconds). What has not ended
  // within the grace is closed outright, so no peer holds the stop longer.
  const auto until = std::chrono::steady_clock::now() + kDrainGrace;
  for (;;) {
    {
      std::lock_guard lock(connListLock);
      for (const auto& conn : connList) {
        if (conn->Received()) conn->StopReading();
      }
    }
    if (connRoutinesWait.WaitFor(kDrainPoll) || std::chrono::steady_clock::now() >= until) break;
  }
  {
    std::lock_guard lock(connListLock);
    for (const auto& conn : connList) (void)conn->Close();
    connList.clear();
  }
  connRoutinesWait.Wait();
  // Every connection has ended and every check it started has answered: a time limit
  // still pending has nobody left to let through.
  timers_.Stop();
  connRoutinesWait.Wait();
  loop_.Stop();
  pool_.Shutdown();
}

size_t ConnServer::OpenConnections() {
  std::lock_guard lock(connListLock);
  return connList.size();
}

}  // namespace zlk::net
