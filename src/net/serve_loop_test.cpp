#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <filesystem>
#include <future>
#include <thread>

#include "net/conn_server.hpp"
#include "testing/fake_clock.hpp"
#include "testing/log_capture.hpp"
#include "testing/temp_dir.hpp"

namespace zlk::net {
namespace {

using namespace std::chrono_literals;

size_t threadCount() {
  size_t n = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

template <class F>
bool eventually(F pred) {
  for (auto until = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < until;) {
    if (pred()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return pred();
}

std::string readSome(Conn& c) {
  c.SetReadDeadline(DeadlineIn(10s));
  char buf[256];
  auto n = c.Read(buf);
  return n ? std::string(buf, *n) : "error: " + n.error().Message();
}

// A line protocol: a request is one line of at most 64 bytes, answered "re:<line>"; the
// connection then waits for the next. What ended a wait is answered too, so the test
// sees it.
Service lineService(Duration wait = Duration::zero()) {
  Service svc;
  svc.maxBytes = 64;
  svc.waiting = [wait](Conn& c) {
    if (wait > Duration::zero()) c.SetReadDeadline(DeadlineIn(wait));
  };
  svc.frame = [](std::string_view got, size_t before, bool) -> Result<size_t> {
    if (size_t nl = got.find('\n', before); nl != std::string_view::npos) return nl + 1;
    if (got.size() >= 64) return Fail(Error("line too long"));
    return size_t{0};
  };
  svc.handle = [](const std::shared_ptr<Conn>& c, const Result<std::string_view>& req) {
    if (!req) {
      std::string what = req.error().IsTimeout()      ? "timeout"
                         : IsEndOfStream(req.error()) ? "eof"
                                                      : req.error().Message();
      (void)c->Write("ended:" + what);
      return Next::kClose;
    }
    return c->Write("re:" + std::string(*req)) ? Next::kWait : Next::kClose;
  };
  return svc;
}

struct LoopTest : ::testing::Test {
  testing::TempDir dir;
  std::string path = dir.File("s.sock");
  testing::LogCapture logs;
  std::unique_ptr<ConnServer> server;

  void serve(Service svc, ServeLoop::Options options = {}) {
    server = std::make_unique<ConnServer>(WorkerPool::Options{}, options);
    auto l = Listener::ListenUnix(path);
    ASSERT_TRUE(l.has_value());
    server->SetAcceptList({{path, *l}});
    ASSERT_TRUE(server->Serve(path, std::move(svc)));
  }
  std::shared_ptr<Conn> dial() {
    auto c = DialUnix(path, 5s);
    EXPECT_TRUE(c.has_value()) << c.error().Message();
    return c.value_or(nullptr);
  }
  void TearDown() override {
    if (!server) return;
    server->CloseListeners();
    server->CloseConnections();
  }
};

// Thousands of connections that send nothing cost descriptors, not threads: the thread
// count with them open is the count with none.
TEST_F(LoopTest, IdleConnectionsHoldNoThread) {
  constexpr size_t kIdle = 2000;
  struct rlimit old {};
  ::getrlimit(RLIMIT_NOFILE, &old);
  struct rlimit raised = old;
  raised.rlim_cur = std::min<rlim_t>(old.rlim_max, 2 * kIdle + 256);
  ::setrlimit(RLIMIT_NOFILE, &raised);
  if (raised.rlim_cur < 2 * kIdle + 256) GTEST_SKIP() << "descriptor limit below " << 2 * kIdle + 256;

  serve(lineService(60s));
  auto first = dial();
  ASSERT_TRUE(first->Write("hello\n"));
  ASSERT_EQ(readSome(*first), "re:hello\n");
  const size_t before = threadCount();

  std::vector<std::shared_ptr<Conn>> idle;
  for (size_t i = 0; i < kIdle; ++i) idle.push_back(dial());
  ASSERT_TRUE(eventually([&] { return server->OpenConnections() == kIdle + 1; }));
  EXPECT_EQ(threadCount(), before);
  EXPECT_LE(server->Threads(), ServeLoop::defaultWorkers() + 2);  // workers, loop, accept task
  ASSERT_TRUE(first->Write("still\n"));                           // and requests are still answered
  EXPECT_EQ(readSome(*first), "re:still\n");
  ASSERT_TRUE(idle.back()->Write("late\n"));
  EXPECT_EQ(readSome(*idle.back()), "re:late\n");

  idle.clear();
  first.reset();
  EXPECT_TRUE(eventually([&] { return server->OpenConnections() == 0; }));
  server->CloseListeners();
  server->CloseConnections();
  ::setrlimit(RLIMIT_NOFILE, &old);
}

// With a single worker, a client that writes its request a byte at a time leaves that
// worker free for everyone else until its request is whole.
TEST_F(LoopTest, ASlowWriterHoldsNoWorker) {
  serve(lineService(60s), ServeLoop::Options{.workers = 1});
  auto slow = dial();
  const std::string req = "one byte at a time\n";
  for (size_t i = 0; i + 1 < req.size(); ++i) {
    ASSERT_TRUE(slow->Write(req.substr(i, 1)));
    auto other = dial();
    ASSERT_TRUE(other->Write(fmt::format("other {}\n", i)));
    EXPECT_EQ(readSome(*other), fmt::format("re:other {}\n", i));
  }
  EXPECT_TRUE(eventually([&] { return server->IdleWorkers() == 1; }));
  ASSERT_TRUE(slow->Write("\n"));
  EXPECT_EQ(readSome(*slow), "re:" + req);
}

// The loop ends each wait at the connection's read deadline, restarted for each request,
// and hands the handler the error that ended it.
TEST_F(LoopTest, WaitsEndAtTheirDeadlineOrTheirError) {
  serve(lineService(200ms));
  struct Case {
    std::string name;
    std::string send;
    bool closeAfter;
    std::string want;
  } cases[] = {
      {"silent", "", false, "ended:timeout"},
      {"half a line", "abc", false, "ended:timeout"},
      {"end of stream", "abc", true, "ended:eof"},
      {"too long", std::string(64, 'x'), false, "ended:line too long"},
  };
  for (const auto& c : cases) {
    auto conn = dial();
    if (!c.send.empty()) {
      ASSERT_TRUE(conn->Write(c.send));
    }
    if (c.closeAfter) ::shutdown(conn->Fd(), SHUT_WR);  // the test's own end of the socket
    EXPECT_EQ(readSome(*conn), c.want) << c.name;
    EXPECT_EQ(readSome(*conn), "error: EOF") << c.name;  // and the server closed it
  }
  // Each request restarts the wait: three requests spaced by less than the deadline.
  auto steady = dial();
  for (int i = 0; i < 3; ++i) {
    std::this_thread::sleep_for(100ms);
    ASSERT_TRUE(steady->Write("r\n"));
    EXPECT_EQ(readSome(*steady), "re:r\n");
  }
  EXPECT_EQ(readSome(*steady), "ended:timeout");
}

// Many deadlines at once all fire, in any order they were set.
TEST_F(LoopTest, ManyDeadlinesAllFire) {
  Service svc = lineService();
  std::atomic<int> next{0};
  svc.waiting = [&next](Conn& c) {
    c.SetReadDeadline(DeadlineIn(std::chrono::milliseconds(10 + 37 * (next++ % 7))));
  };
  serve(std::move(svc));
  std::vector<std::shared_ptr<Conn>> conns;
  for (int i = 0; i < 200; ++i) conns.push_back(dial());
  for (auto& c : conns) EXPECT_EQ(readSome(*c), "ended:timeout");
  EXPECT_TRUE(eventually([&] { return server->OpenConnections() == 0; }));
}

// A handler may keep a connection past its return and end it later.
TEST_F(LoopTest, AHeldConnectionEndsWhenReleased) {
  std::promise<std::shared_ptr<Conn>> held;
  Service svc = lineService();
  svc.handle = [&held](const std::shared_ptr<Conn>& c, const Result<std::string_view>& req) {
    if (!req) return Next::kClose;
    held.set_value(c);
    return Next::kHold;
  };
  serve(std::move(svc));
  auto c = dial();
  ASSERT_TRUE(c->Write("hold me\n"));
  auto kept = held.get_future().get();
  EXPECT_EQ(server->OpenConnections(), 1u);
  ASSERT_TRUE(kept->Write("from later"));
  EXPECT_EQ(readSome(*c), "from later");
  server->Release(kept);
  EXPECT_EQ(readSome(*c), "error: EOF");
  EXPECT_EQ(server->OpenConnections(), 0u);
}

// Requests that wait on a slow peer leave the serving workers: with one serving worker
// and two slow ones, two held slow requests leave that worker free for everyone else, a
// third slow request finds the pool full and is answered crowded at once, and a held one
// goes back to wait for its connection's next request once answered.
TEST_F(LoopTest, SlowRequestsWaitOffTheServingWorkers) {
  std::mutex mu;
  std::condition_variable cv;
  bool released = false;
  int holding = 0;
  Service svc = lineService(60s);
  auto plain = svc.handle;
  svc.handle = [plain](const std::shared_ptr<Conn>& c, const Result<std::string_view>& req) {
    if (req && req->starts_with("slow")) return Next::kSlow;
    return plain(c, req);
  };
  svc.slow = [&](const std::shared_ptr<Conn>& c, std::string_view req, bool crowded) {
    if (crowded) return c->Write("crowded:" + std::string(req)) ? Next::kWait : Next::kClose;
    std::unique_lock lock(mu);
    ++holding;
    cv.notify_all();
    cv.wait(lock, [&] { return released; });
    return c->Write("late:" + std::string(req)) ? Next::kWait : Next::kClose;
  };
  serve(std::move(svc), ServeLoop::Options{.workers = 1, .slowWorkers = 2});
  auto first = dial();
  auto second = dial();
  ASSERT_TRUE(first->Write("slow 1\n"));
  ASSERT_TRUE(second->Write("slow 2\n"));
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return holding == 2; }));
  }
  auto third = dial();
  ASSERT_TRUE(third->Write("slow 3\n"));
  EXPECT_EQ(readSome(*third), "crowded:slow 3\n");
  auto quick = dial();
  ASSERT_TRUE(quick->Write("quick\n"));
  EXPECT_EQ(readSome(*quick), "re:quick\n");
  {
    std::lock_guard lock(mu);
    released = true;
  }
  cv.notify_all();
  EXPECT_EQ(readSome(*first), "late:slow 1\n");
  EXPECT_EQ(readSome(*second), "late:slow 2\n");
  ASSERT_TRUE(first->Write("again\n"));
  EXPECT_EQ(readSome(*first), "re:again\n");
}

// Connections that send nothing never keep out one that does: past a protocol's bound on
// waiting connections, the one that has waited longest is ended with kBusy.
TEST_F(LoopTest, WaitingConnectionsBeyondTheBoundEndTheLongestWait) {
  Service svc = lineService(60s);
  svc.maxWaiting = 3;
  serve(std::move(svc));
  std::vector<std::shared_ptr<Conn>> silent;
  for (int i = 0; i < 3; ++i) silent.push_back(dial());
  ASSERT_TRUE(eventually([&] { return server->OpenConnections() == 3; }));
  auto fourth = dial();
  EXPECT_EQ(readSome(*silent[0]), "ended:more than 3 connections wait for a request");
  // Waiting now: 1, 2, the fourth. Four more end the waits of 1, 2, the fourth and 3.
  for (int i = 0; i < 4; ++i) silent.push_back(dial());
  for (int i : {1, 2, 3}) EXPECT_EQ(readSome(*silent[i]).substr(0, 10), "ended:more") << i;
  EXPECT_EQ(readSome(*fourth).substr(0, 10), "ended:more");
  // One that asks is answered, and its wait for the next request ends the longest one.
  auto asking = dial();
  ASSERT_TRUE(asking->Write("here\n"));
  EXPECT_EQ(readSome(*asking), "re:here\n");
  EXPECT_EQ(readSome(*silent[4]).substr(0, 10), "ended:more");
  EXPECT_TRUE(eventually([&] { return server->OpenConnections() == 3; }));  // 5, 6 and the one asking
}

// A stop answers a request already read and ends the connections that wait.
TEST_F(LoopTest, StopAnswersRequestsBeingHandledAndEndsWaitingOnes) {
  std::promise<void> inHandler;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  Service svc = lineService();
  auto plain = svc.handle;
  svc.handle = [&, plain](const std::shared_ptr<Conn>& c, const Result<std::string_view>& req) {
    if (req && *req == "slow\n") {
      inHandler.set_value();
      released.wait();
    }
    return plain(c, req);
  };
  serve(std::move(svc));
  auto waiting = dial();
  ASSERT_TRUE(waiting->Write("one\n"));
  ASSERT_EQ(readSome(*waiting), "re:one\n");
  auto deciding = dial();
  ASSERT_TRUE(deciding->Write("slow\n"));
  inHandler.get_future().wait();
  std::thread stopper([&] {
    server->CloseListeners();
    server->CloseConnections();
  });
  EXPECT_EQ(readSome(*waiting), "ended:eof");  // ended by the stop, not by the grace
  release.set_value();
  // The answer, then (maybe in the same read) the end the stop gave its next wait.
  EXPECT_EQ(readSome(*deciding).substr(0, 8), "re:slow\n");
  stopper.join();
  EXPECT_EQ(server->OpenConnections(), 0u);
}

// Which timer tasks ran, in the order they ran.
class TimerJournal {
 public:
  std::function<void()> Record(int i) {
    return [this, i] {
      std::lock_guard lock(mu_);
      ran_.push_back(i);
    };
  }
  std::vector<int> Ran() {
    std::lock_guard lock(mu_);
    return ran_;
  }

 private:
  std::mutex mu_;
  std::vector<int> ran_;
};

// Timers wait on the process clock: they run when it reaches their time, in time order,
// and a stop drops those not yet due.
TEST_F(LoopTest, TimersRunWhenTheClockReachesThem) {
  FakeClock clock;
  ScopedClock scoped(clock);
  serve(lineService());
  TimerJournal journal;
  const TimePoint t0 = clock.Now();
  server->At(t0 + 2s, journal.Record(2));
  ASSERT_TRUE(clock.WaitForSleepers(1));
  server->At(t0 + 1s, journal.Record(1));  // earlier than the one waited for
  server->At(t0 + 3s, journal.Record(3));
  clock.Advance(1s);
  ASSERT_TRUE(eventually([&] { return journal.Ran().size() == 1; }));
  ASSERT_TRUE(clock.WaitForSleepers(1));
  clock.Advance(1s);
  ASSERT_TRUE(eventually([&] { return journal.Ran().size() == 2; }));
  server->CloseListeners();
  server->CloseConnections();
  EXPECT_EQ(clock.Sleepers(), 0u);
  EXPECT_EQ(journal.Ran(), (std::vector<int>{1, 2}));
}

// A time limit whose work ended first is cancelled: it never runs, twice is harmless, and
// the tasks around it still run on time.
TEST_F(LoopTest, ACancelledTimerNeverRuns) {
  FakeClock clock;
  ScopedClock scoped(clock);
  serve(lineService());
  TimerJournal journal;
  const TimePoint t0 = clock.Now();
  auto first = server->At(t0 + 1s, journal.Record(1));
  ASSERT_TRUE(clock.WaitForSleepers(1));
  auto second = server->At(t0 + 2s, journal.Record(2));
  server->At(t0 + 3s, journal.Record(3));
  server->Cancel(first);  // the one the timer thread waits for
  server->Cancel(second);
  server->Cancel(second);
  server->Cancel(ClockTimers::Handle{});
  clock.Advance(3s);
  ASSERT_TRUE(eventually([&] { return !journal.Ran().empty(); }));
  server->CloseListeners();
  server->CloseConnections();
  EXPECT_EQ(journal.Ran(), (std::vector<int>{3}));
}

}  // namespace
}  // namespace zlk::net
