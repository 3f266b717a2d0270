/*
 * Moves each connection, as an Entry, between the loop thread and the workers. Wait tries one read
 * on the caller's thread, then either queues a Job or passes the entry through in_ and the eventfd
 * to the loop. The loop arms it in epoll, reads when bytes come, and dispatches it with a whole
 * request or the error that ended the wait; after() then sends it back through handIn or ends it.
 * The unique_ptr carries ownership, so an Entry needs no lock; inMu_ and qMu_ guard only the two
 * hand-over queues and are not held while a handler runs.
 */
#include "net/serve_loop.hpp"

#include <fmt/format.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <thread>

#include "log/log.hpp"
#include "net/worker_pool.hpp"

namespace zlk::net {

namespace {

// Bounds one batch of events, not the connections: descriptors still ready come with the next
// epoll_wait.
constexpr int kMaxEvents = 128;
// The wake-up's key in the epoll set; connections count from 1.
constexpr uint64_t kWakeKey = 0;

// Compared directly with Conn::ReadDeadlineNanos, so both must count from the same steady clock.
int64_t nowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

Result<pthread_t> startThread(size_t stackSize, void* (*fn)(void*), void* arg) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  // pthread_attr_setstacksize refuses a size below PTHREAD_STACK_MIN, so smaller requests are
  // raised to it.
  pthread_attr_setstacksize(&attr, std::max(stackSize, static_cast<size_t>(PTHREAD_STACK_MIN)));
  pthread_t t{};
  int err = pthread_create(&t, &attr, fn, arg);
  pthread_attr_destroy(&attr);
  // pthread_create returns its error number and does not set errno.
  if (err != 0) return Fail(Error::Wrap("start serving thread", Error::FromErrno(err)));
  return t;
}

}  // namespace

// One connection's state while the loop or a worker owns it. The id stays the same for the entry's
// life and gen changes with each wait, so the pair (id, gen) names a single wait; the deadline
// heap and the eviction order hold such pairs, not pointers, and may go stale harmlessly.
struct ServeLoop::Entry {
  uint64_t id = 0;
  uint64_t gen = 0;  // bumped with each wait, so a deadline of an earlier wait is ignored
  std::shared_ptr<Conn> conn;
  std::shared_ptr<const Service> service;
  std::string buf;     // the bytes of the request so far; empty while idle
  bool added = false;  // in the epoll set
};

size_t ServeLoop::defaultWorkers() {
  // hardware_concurrency may return 0 when unknown, which counts as one core: 0, 1 or 2 cores give
  // 4 workers, 8 cores give 16.
  return std::max<size_t>(4, 2 * std::max(1u, std::thread::hardware_concurrency()));
}

ServeLoop::ServeLoop(Options options, Guard guard, Finish finish, WaitGroup& tasks)
    : options_(options),
      guard_(std::move(guard)),
      finish_(std::move(finish)),
      tasks_(tasks),
      slow_(WorkerPool::Options{
          .stackSize = options.stackSize ? options.stackSize : WorkerPool::defaultStackSize(),
          .maxWorkers = options.slowWorkers}) {}

ServeLoop::~ServeLoop() {
  Stop();
}

Status ServeLoop::Start() {
  // A quick way out without the mutex once started; the check is repeated under startMu_ because
  // two first callers may both get past this one.
  if (started_.load(std::memory_order_acquire)) return Ok();
  std::lock_guard start(startMu_);
  if (started_.load(std::memory_order_acquire)) return Ok();
  ep_ = ::epoll_create1(EPOLL_CLOEXEC);
  if (ep_ < 0) return Fail(Error::Wrap("epoll_create1", Error::FromErrno(errno)));
  wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = kWakeKey;
  if (wake_ < 0 || ::epoll_ctl(ep_, EPOLL_CTL_ADD, wake_, &ev) != 0) {
    // Taken before the close calls below, which may overwrite errno.
    Error err = Error::Wrap("serving loop wake-up", Error::FromErrno(errno));
    if (wake_ >= 0) ::close(wake_);
    ::close(ep_);
    ep_ = wake_ = -1;
    return Fail(err);
  }
  const size_t stack = options_.stackSize ? options_.stackSize : WorkerPool::defaultStackSize();
  {
    // A previous Stop leaves both stop flags set; they are cleared before any thread exists that
    // could read them.
    std::lock_guard lock(inMu_);
    stopping_ = false;
  }
  {
    std::lock_guard lock(qMu_);
    qStop_ = false;
  }
  auto t = startThread(stack, &ServeLoop::loopMain, this);
  if (!t) {
    ::close(wake_);
    ::close(ep_);
    ep_ = wake_ = -1;
    return Fail(t.error());
  }
  loopThread_ = *t;
  // Set before the workers start, so that stopLocked can take the loop thread down again if the
  // first worker fails.
  running_ = true;
  const size_t n = options_.workers ? options_.workers : defaultWorkers();
  for (size_t i = 0; i < n; ++i) {
    auto w = startThread(stack, &ServeLoop::workerMain, this);
    if (!w) {
      // With no worker at all, queued requests would never be handled, so the start fails; with at
      // least one, the loop runs on with fewer than asked for.
      if (workerThreads_.empty()) {
        stopLocked();
        return Fail(w.error());
      }
      log::WithError(w.error()).Error("serving workers: {}", w.error());
      break;
    }
    workerThreads_.push_back(*w);
    workerCount_.store(workerThreads_.size(), std::memory_order_release);
  }
  started_.store(true, std::memory_order_release);
  return Ok();
}

void ServeLoop::Stop() {
  std::lock_guard start(startMu_);
  stopLocked();
}

// Needs startMu_ held. The loop is joined before the workers are told to stop, because its last
// round can still queue jobs; the workers then empty the queue before they return.
void ServeLoop::stopLocked() {
  if (!running_) return;
  {
    std::lock_guard lock(inMu_);
    stopping_ = true;
  }
  // The loop may be in epoll_wait with no time-out, so the flag alone would go unnoticed.
  uint64_t one = 1;
  (void)!::write(wake_, &one, sizeof one);
  pthread_join(loopThread_, nullptr);
  {
    std::lock_guard lock(qMu_);
    qStop_ = true;
  }
  qCv_.notify_all();
  for (pthread_t t : workerThreads_) pthread_join(t, nullptr);
  workerThreads_.clear();
  workerCount_.store(0, std::memory_order_release);
  ::close(wake_);
  ::close(ep_);
  ep_ = wake_ = -1;
  running_ = false;
  started_.store(false, std::memory_order_release);
}

void ServeLoop::Wait(std::shared_ptr<Conn> conn, std::shared_ptr<const Service> service) {
  auto e = std::make_unique<Entry>();
  e->conn = std::move(conn);
  e->service = std::move(service);
  // Ids start at 1 and so never equal kWakeKey. Relaxed order is enough, since only uniqueness
  // matters.
  e->id = nextId_.fetch_add(1, std::memory_order_relaxed);
  // A request that came with the connection goes straight to a worker.
  thread_local std::vector<char> scratch;
  // Safe off the loop thread because nobody else has the entry yet; the buffer is the caller's
  // own, as scratch_ belongs to the loop.
  Step s = step(*e, scratch);
  if (s.kind == Step::kWhole || s.kind == Step::kEnd)
    return enqueue(Job{std::move(e), std::move(s.err), nullptr});
  if (s.kind == Step::kClosed) return finish_(e->conn);
  handIn(std::move(e));
}

void ServeLoop::handIn(std::unique_ptr<Entry> e) {
  bool wasEmpty;
  {
    std::lock_guard lock(inMu_);
    wasEmpty = in_.empty();
    in_.push_back(std::move(e));
  }
  // The loop takes everything handed in with each wake-up, so one wake per batch does.
  if (wasEmpty) {
    uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
  }
}

void ServeLoop::Post(std::function<void()> task) {
  enqueue(Job{nullptr, std::nullopt, std::move(task)});
}

size_t ServeLoop::IdleWorkers() {
  std::lock_guard lock(qMu_);
  return idle_;
}

void* ServeLoop::loopMain(void* self) {
  auto* l = static_cast<ServeLoop*>(self);
  // The guard wraps the whole loop once, while a worker guards each job separately in run.
  l->guard_([l] { l->loop(); });
  return nullptr;
}

void* ServeLoop::workerMain(void* self) {
  static_cast<ServeLoop*>(self)->work();
  return nullptr;
}

void ServeLoop::loop() {
  epoll_event evs[kMaxEvents];
  for (;;) {
    int n = ::epoll_wait(ep_, evs, kMaxEvents, nextTimeoutMs());
    if (n < 0) {
      if (errno == EINTR) continue;
      log::WithError(Error::FromErrno(errno)).Error("serving loop: epoll_wait: {}", Error::FromErrno(errno));
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    for (int i = 0; i < n; ++i) {
      if (evs[i].data.u64 == kWakeKey) {
        // Reset the counter before takeIn empties in_. The other way round, an entry handed in
        // between the two would have its wake-up swallowed here and could wait unseen.
        uint64_t count;
        (void)!::read(wake_, &count, sizeof count);
        if (!takeIn()) {
          // Nothing is left by now; anything that is still here ends with the loop.
          for (auto& [id, e] : waiting_) leave(*e);
          waiting_.clear();
          bounded_.clear();
          due_ = {};
          return;
        }
      } else {
        readable(evs[i].data.u64);
      }
    }
    // Runs after the events, so a request that is already readable is taken before its deadline is
    // judged.
    expire();
  }
}

bool ServeLoop::takeIn() {
  std::vector<std::unique_ptr<Entry>> in;
  bool stopping;
  {
    std::lock_guard lock(inMu_);
    // Swapping keeps the lock short: arm makes system calls, and may queue jobs or finish
    // connections.
    in.swap(in_);
    stopping = stopping_;
  }
  for (auto& e : in) arm(std::move(e));
  return !stopping;
}

void ServeLoop::arm(std::unique_ptr<Entry> e) {
  epoll_event ev{};
  // One-shot: after an event the descriptor stays in the set but silent until the next
  // EPOLL_CTL_MOD, so the loop is not woken for a connection a worker is handling. Arming checks
  // readiness again, so bytes that came in the meantime are still reported.
  ev.events = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT;
  ev.data.u64 = e->id;
  if (::epoll_ctl(ep_, e->added ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, e->conn->Fd(), &ev) != 0) {
    Error err = Error::FromErrno(errno);
    log::WithError(err).Error("serving loop: wait for a request: {}", err);
    leave(*e);
    return;
  }
  e->added = true;
  // Example: wait (7, 1) ends with a request and its deadline stays in the heap; the next wait is
  // (7, 2), so the old deadline no longer matches.
  ++e->gen;
  // Zero means no deadline, and such a wait gets no place in the heap.
  if (int64_t dl = e->conn->ReadDeadlineNanos(); dl != 0) due_.push(Due{dl, e->id, e->gen});
  const Service* svc = e->service.get();
  if (svc->maxWaiting != 0) {
    Bounded& b = bounded_[svc];
    ++b.count;
    b.order.emplace_back(e->id, e->gen);
  }
  uint64_t id = e->id;
  waiting_.emplace(id, std::move(e));
  if (svc->maxWaiting != 0) evictOverBound(*svc);
}

// Lowers the service's count but leaves the pairs in due_ and in the bounded order, where later
// passes drop them as stale. The descriptor also stays in the epoll set, so `added` remains true.
std::unique_ptr<ServeLoop::Entry> ServeLoop::unwait(
    std::unordered_map<uint64_t, std::unique_ptr<Entry>>::iterator it) {
  std::unique_ptr<Entry> e = std::move(it->second);
  waiting_.erase(it);
  if (e->service->maxWaiting != 0) {
    if (auto b = bounded_.find(e->service.get()); b != bounded_.end() && b->second.count > 0)
      --b->second.count;
  }
  return e;
}

// Ends the longest waits first. With maxWaiting 3, arming a fourth connection makes the count 4;
// the oldest live pair is popped, its handler gets kBusy, and the count is 3 again.
void ServeLoop::evictOverBound(const Service& svc) {
  Bounded& b = bounded_[&svc];
  while (b.count > svc.maxWaiting && !b.order.empty()) {
    auto [id, gen] = b.order.front();
    b.order.pop_front();
    auto it = waiting_.find(id);
    if (it == waiting_.end() || it->second->gen != gen) continue;  // that wait has ended
    enqueue(Job{unwait(it),
                Error(fmt::format("more than {} connections wait for a request", svc.maxWaiting))
                    .WithCode(ErrorCode::kBusy),
                nullptr});
  }
  // Waits that ended on their own leave their places behind; drop them now and then.
  if (b.order.size() > 2 * svc.maxWaiting + 64) {
    // With maxWaiting 3 this runs from 71 pairs on and leaves at most 3. The order of the rest
    // must be kept, as the front is the next to be evicted.
    std::erase_if(b.order, [&](const std::pair<uint64_t, uint64_t>& w) {
      auto it = waiting_.find(w.first);
      return it == waiting_.end() || it->second->gen != w.second;
    });
  }
}

// Continues the same wait: gen, deadline and place in the eviction order stay as they are, so a
// peer sending byte by byte gains no time. On failure the entry goes to a worker, and `e` must not
// be touched afterwards.
void ServeLoop::rearm(Entry& e) {
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT;
  ev.data.u64 = e.id;
  if (::epoll_ctl(ep_, EPOLL_CTL_MOD, e.conn->Fd(), &ev) != 0) {
    dispatch(e.id, Error::Wrap("wait for a request", Error::FromErrno(errno)));
  }
}

ServeLoop::Step ServeLoop::step(Entry& e, std::vector<char>& scratch) {
  const Service& svc = *e.service;
  const size_t have = e.buf.size();
  // Guards the unsigned subtraction. With maxBytes 64 and 60 bytes held, room is 4, and a
  // readChunk of 16 is cut to 4; a readChunk of 0 means all the room.
  const size_t room = svc.maxBytes > have ? svc.maxBytes - have : 0;
  const size_t chunk = svc.readChunk ? std::min(svc.readChunk, room) : room;
  if (chunk == 0) {
    // The protocol's framing should have ended this wait; never spin on a full buffer.
    return Step{Step::kEnd, Error(fmt::format("request exceeds {} bytes", svc.maxBytes))};
  }
  if (scratch.size() < chunk) scratch.resize(chunk);
  auto got = e.conn->TryRead(std::span<char>(scratch.data(), chunk));
  if (!got) {
    // Closed by the stop: nothing to answer, nothing to log.
    if (e.conn->Closed()) return Step{Step::kClosed, std::nullopt};
    if (IsEndOfStream(got.error()) && have > 0) {
      // The final `true` tells the framing that no more bytes will come, so it may accept what is
      // there as a whole request; 0 still means incomplete and the end of stream is passed on.
      auto f = svc.frame(e.buf, have, true);
      if (!f) return Step{Step::kEnd, f.error()};
      if (*f > 0) {
        e.buf.resize(*f);
        return Step{Step::kWhole, std::nullopt};
      }
    }
    return Step{Step::kEnd, got.error()};
  }
  // Nothing to read yet; the end of the stream comes as an error above.
  if (*got == 0) return Step{Step::kMore, std::nullopt};
  e.buf.append(scratch.data(), *got);
  // `have` marks where the new bytes begin, so the framing need not search the old ones again.
  auto f = svc.frame(e.buf, have, false);
  if (!f) return Step{Step::kEnd, f.error()};
  if (*f == 0) return Step{Step::kMore, std::nullopt};
  e.buf.resize(*f);
  return Step{Step::kWhole, std::nullopt};
}

void ServeLoop::readable(uint64_t id) {
  auto it = waiting_.find(id);
  // Eviction and expiry do not disarm the descriptor, so an event may still come for a connection
  // a worker now owns.
  if (it == waiting_.end()) return;
  Entry& e = *it->second;
  Step s = step(e, scratch_);
  switch (s.kind) {
    case Step::kMore: return rearm(e);
    case Step::kWhole: return dispatch(id, std::nullopt);
    case Step::kClosed: break;
    case Step::kEnd:
      // The peer's plain end between requests, the commonest end of all, is worth no
      // trip to a worker: the handler only learns of it.
      if (!IsEndOfStream(*s.err) || !e.buf.empty()) return dispatch(id, std::move(s.err));
      // Runs on the loop thread, so a handler that blocks on a plain end of stream would hold up
      // every connection.
      guard_([&] { (void)e.service->handle(e.conn, Fail(EndOfStream())); });
      break;
  }
  leave(*unwait(it));
}

// Gives epoll_wait its time-out: -1 with no live deadline, 0 when one is already due, otherwise
// the milliseconds to the nearest.
int ServeLoop::nextTimeoutMs() {
  // Deadlines of earlier waits are dropped as they come up; when they pile up (many
  // short requests under a long deadline) the heap is rebuilt from the live ones.
  if (due_.size() > 1024 && due_.size() > 4 * waiting_.size()) {
    // With 100 waits, 1025 heap items trigger this and at most 100 remain, one for each live wait.
    std::vector<Due> live;
    live.reserve(waiting_.size());
    while (!due_.empty()) {
      Due d = due_.top();
      due_.pop();
      auto it = waiting_.find(d.id);
      if (it != waiting_.end() && it->second->gen == d.gen) live.push_back(d);
    }
    due_ = decltype(due_)(std::greater<Due>(), std::move(live));
  }
  while (!due_.empty()) {
    auto it = waiting_.find(due_.top().id);
    if (it != waiting_.end() && it->second->gen == due_.top().gen) break;
    due_.pop();
  }
  if (due_.empty()) return -1;
  // 1,500,000 ns left gives 2 ms. The cap of 1,000,000 ms keeps the value within int; waking early
  // only means computing it again.
  int64_t left = due_.top().at - nowNanos();
  if (left <= 0) return 0;
  // Round up so that the wait never ends just before the deadline.
  return static_cast<int>(std::min<int64_t>((left + 999999) / 1000000, 1000000));
}

void ServeLoop::expire() {
  const int64_t now = nowNanos();
  while (!due_.empty() && due_.top().at <= now) {
    Due d = due_.top();
    due_.pop();
    auto it = waiting_.find(d.id);
    if (it == waiting_.end() || it->second->gen != d.gen) continue;
    // The heap holds the deadline as it was when the wait was armed, so the connection is asked
    // for its present one. If that is now 0, the wait goes on without a deadline.
    const int64_t dl = it->second->conn->ReadDeadlineNanos();
    if (dl != 0 && dl <= now) {
      dispatch(d.id, it->second->conn->ReadTimeoutError());
    } else if (dl != 0) {
      due_.push(Due{dl, d.id, d.gen});  // moved later meanwhile
    }
  }
}

void ServeLoop::dispatch(uint64_t id, std::optional<Error> err) {
  auto it = waiting_.find(id);
  if (it == waiting_.end()) return;
  enqueue(Job{unwait(it), std::move(err), nullptr});
}

void ServeLoop::enqueue(Job job) {
  // Counted before the job is visible, so that a worker's Done cannot come ahead of its Add.
  tasks_.Add(1);
  {
    std::lock_guard lock(qMu_);
    queue_.push_back(std::move(job));
  }
  qCv_.notify_one();
}

void ServeLoop::work() {
  std::unique_lock lock(qMu_);
  for (;;) {
    if (queue_.empty()) {
      // Looked at only when the queue is empty, so jobs queued before the stop are still run.
      if (qStop_) return;
      ++idle_;
      qCv_.wait(lock, [&] { return !queue_.empty() || qStop_; });
      --idle_;
      continue;
    }
    Job job = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    run(job);
    // What the job holds (a connection, say) goes before the worker waits again.
    job = Job{};
    // Comes after the job is cleared, so whoever waits on tasks_ finds its references already
    // released.
    tasks_.Done();
    lock.lock();
  }
}

void ServeLoop::run(Job& job) {
  if (job.task) {
    guard_(job.task);
    return;
  }
  guard_([&] {
    std::unique_ptr<Entry> e = std::move(job.entry);
    std::shared_ptr<Conn> conn = e->conn;
    // The view points into the entry's buffer and is valid only until the entry moves on.
    Result<std::string_view> request = job.err ? Result<std::string_view>(std::unexpected(*job.err))
                                               : Result<std::string_view>(std::string_view(e->buf));
    Next next = e->service->handle(conn, request);
    // Only a real request can move to the slow pool; kSlow in answer to an error ends the
    // connection in after().
    if (next == Next::kSlow && request) return toSlow(std::move(e));
    after(std::move(e), next);
  });
}

void ServeLoop::after(std::unique_ptr<Entry> e, Next next) {
  const std::shared_ptr<Conn> conn = e->conn;
  if (next == Next::kWait && !conn->Closed()) {
    std::string().swap(e->buf);  // an idle connection keeps no buffer
    // Must come before handIn: the callback may set the read deadline that arm reads, and
    // afterwards the loop owns the entry.
    if (e->service->waiting) e->service->waiting(*conn);
    handIn(std::move(e));
    return;
  }
  if (next == Next::kHold) {
    // The handler ends it later (ConnServer::Release), maybe already has; only the epoll
    // set lets go of it now. `conn` still holds the descriptor open (Close only shuts it
    // down), so its number cannot have been reused.
    if (e->added) (void)::epoll_ctl(ep_, EPOLL_CTL_DEL, conn->Fd(), nullptr);
    return;
  }
  leave(*e);
}

void ServeLoop::toSlow(std::unique_ptr<Entry> e) {
  if (!e->service->slow) return leave(*e);
  // The entry travels by pointer: a pool task must be copyable. It is the task's from
  // here, or this worker's again when the pool refuses the task.
  Entry* moved = e.release();
  auto handleOn = [this](std::unique_ptr<Entry> own, bool crowded) {
    Next next = own->service->slow(own->conn, own->buf, crowded);
    // A second kSlow counts as kClose, so a request changes pools at most once.
    after(std::move(own), next == Next::kSlow ? Next::kClose : next);
  };
  // The slow task needs a count of its own, because the serving worker gives up its count as soon
  // as this returns.
  tasks_.Add(1);
  Status started = options_.slowWorkers == 0
                       ? Status(Fail(Error("no workers for slow requests").WithCode(ErrorCode::kBusy)))
                       : slow_.Run([this, moved, handleOn] {
                           guard_([&] { handleOn(std::unique_ptr<Entry>(moved), false); });
                           tasks_.Done();
                         });
  if (started) return;
  tasks_.Done();
  // The pool did not take the task, so this serving worker answers itself, with `crowded` set to
  // tell the handler not to wait. Its own job still holds a count in tasks_.
  handleOn(std::unique_ptr<Entry>(moved), true);
}

// The descriptor leaves the epoll set before finish_ ends the connection, while its number still
// belongs to this connection.
void ServeLoop::leave(Entry& e) {
  if (e.added) {
    (void)::epoll_ctl(ep_, EPOLL_CTL_DEL, e.conn->Fd(), nullptr);
    e.added = false;
  }
  finish_(e.conn);
}

}  // namespace zlk::net
