#include "net/conn_server.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <future>
#include <thread>

#include "testing/fake_clock.hpp"
#include "testing/log_capture.hpp"
#include "testing/temp_dir.hpp"

namespace zlk::net {
namespace {

using namespace std::chrono_literals;

size_t countEntries(const char* dir) {
  size_t n = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(dir)) ++n;
  return n;
}

// The threads of this process once any helper threads of the runtime (the sanitizers
// start theirs with the first thread) exist.
size_t baselineThreads() {
  std::thread([] {}).join();
  return countEntries("/proc/self/task");
}

template <class F>
bool eventually(F pred) {
  for (auto until = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < until;) {
    if (pred()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return pred();
}

// Echoes every read back until the stream ends.
void echo(const std::shared_ptr<Conn>& c) {
  char buf[256];
  for (;;) {
    auto n = c->Read(buf);
    if (!n || !c->Write(std::string_view(buf, *n))) return;
  }
}

// Reads one chunk, or returns the error's text.
std::string readSome(Conn& c) {
  c.SetReadDeadline(DeadlineIn(10s));
  char buf[256];
  auto n = c.Read(buf);
  return n ? std::string(buf, *n) : "error: " + n.error().Message();
}

struct ServerTest : ::testing::Test {
  testing::TempDir dir;
  std::string path = dir.File("s.sock");
  testing::LogCapture logs;
  std::unique_ptr<ConnServer> server = std::make_unique<ConnServer>();

  void listen(ConnServer& s) {
    auto l = Listener::ListenUnix(path);
    ASSERT_TRUE(l.has_value());
    s.SetAcceptList({{path, *l}});
  }
  std::shared_ptr<Conn> dial() {
    auto c = DialUnix(path, 5s);
    EXPECT_TRUE(c.has_value()) << c.error().Message();
    return c.value_or(nullptr);
  }
  void stop(ConnServer& s) {
    s.CloseListeners();
    s.CloseConnections();
  }
};

TEST(ShouldLogErrorTest, KeepsOrdinaryEndsOutOfTheErrorLog) {
  struct Case {
    std::string name;
    std::optional<Error> err;
    bool want;
  } cases[] = {
      {"none", std::nullopt, false},
      {"end of stream", EndOfStream(), false},
      {"wrapped end of stream", Error::Wrap("read", EndOfStream()), true},
      {"closed", Error::Wrap("accept unix /x", ClosedError()), false},
      {"closed text anywhere", Error("a: use of closed network connection: b"), false},
      {"timeout", Error::Wrap("read unix /x->@", Error::Timeout()), true},
      {"reset", Error::FromErrno(ECONNRESET), true},
  };
  for (const auto& c : cases) EXPECT_EQ(shouldLogError(c.err), c.want) << c.name;
}

TEST_F(ServerTest, ServesEachConnectionOnItsOwnTask) {
  listen(*server);
  ASSERT_TRUE(server->Serve(path, echo));
  auto c1 = dial(), c2 = dial();
  ASSERT_TRUE(c2->Write("two"));  // the second is served while the first waits
  EXPECT_EQ(readSome(*c2), "two");
  ASSERT_TRUE(c1->Write("one"));
  EXPECT_EQ(readSome(*c1), "one");
  stop(*server);
  EXPECT_FALSE(logs.Contains("level=error")) << logs.Text();
}

// A stop (a reload, say) that meets a request already received lets it be answered, as
// well as a request that arrives on a connection accepted just before; a connection
// waiting for its next request ends at once; a handler that does not end is cut off
// after a short grace.
TEST_F(ServerTest, StopAnswersRequestsAlreadyReceivedAndEndsTheRest) {
  listen(*server);
  std::promise<void> got, stuckSeen;
  std::promise<void> answer, unstick;
  std::shared_future<void> answerNow = answer.get_future().share(), unstuck = unstick.get_future().share();
  std::atomic<int> n{0};
  ASSERT_TRUE(server->Serve(path, [&](const std::shared_ptr<Conn>& c) {
    int which = n++;
    if (which == 0) {  // a request being decided when the stop begins
      char buf[16];
      auto r = c->Read(buf);
      if (!r) return;
      got.set_value();
      answerNow.wait();
      (void)c->Write("answer:" + std::string(buf, *r));
    } else if (which == 2) {  // waits on something that is not the connection
      stuckSeen.set_value();
      unstuck.wait();
      (void)c->Write("late");
    } else {  // answered one request and waits for the next; or has not sent one yet
      echo(c);
    }
  }));
  auto deciding = dial();
  ASSERT_TRUE(deciding->Write("req"));
  got.get_future().wait();
  auto idle = dial();
  ASSERT_TRUE(idle->Write("one"));
  EXPECT_EQ(readSome(*idle), "one");
  auto stuck = dial();
  stuckSeen.get_future().wait();
  auto early = dial();
  ASSERT_TRUE(eventually([&] { return n.load() == 4; }));

  std::thread stopper([&] { stop(*server); });
  EXPECT_EQ(readSome(*idle), "error: EOF");  // ended by the stop, not by the grace
  ASSERT_TRUE(early->Write("two"));          // its request comes after the stop began
  EXPECT_EQ(readSome(*early), "two");
  answer.set_value();
  EXPECT_EQ(readSome(*deciding), "answer:req");
  EXPECT_EQ(readSome(*stuck), "error: EOF");  // closed after the grace
  unstick.set_value();
  stopper.join();
  EXPECT_EQ(server->OpenConnections(), 0u);
}

TEST_F(ServerTest, ServeWithoutAListenerFails) {
  auto st = server->Serve("/nowhere.sock", echo);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), "no listener at /nowhere.sock ");
}

TEST_F(ServerTest, TheConnectionTaskClosesWhatTheHandlerLeaves) {
  listen(*server);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  ASSERT_TRUE(server->Serve(path, [released](const std::shared_ptr<Conn>&) { released.wait(); }));
  auto c = dial();
  ASSERT_TRUE(eventually([&] { return server->OpenConnections() == 1; }));
  release.set_value();
  EXPECT_EQ(readSome(*c), "error: EOF");  // closed by the server after the handler
  EXPECT_TRUE(eventually([&] { return server->OpenConnections() == 0; }));
  stop(*server);
}

TEST_F(ServerTest, ClosingListenersEndsAcceptTasksWithoutAnErrorLine) {
  listen(*server);
  ASSERT_TRUE(server->Serve(path, echo));
  server->CloseListeners();
  EXPECT_TRUE(server->AcceptList().empty());
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_FALSE(logs.Contains("accept:")) << logs.Text();
  server->CloseConnections();
}

TEST_F(ServerTest, StopWakesHandlersBlockedOnTheirPeer) {
  listen(*server);
  std::vector<std::string> seen;
  std::mutex mu;
  ASSERT_TRUE(server->Serve(path, [&](const std::shared_ptr<Conn>& c) {
    char buf[16];
    auto n = c->Read(buf);  // no deadline: the peer never writes
    std::lock_guard lock(mu);
    seen.push_back(n ? "data" : (shouldLogError(n.error()) ? "logged" : "quiet"));
  }));
  auto c1 = dial(), c2 = dial();
  ASSERT_TRUE(eventually([&] { return server->OpenConnections() == 2; }));
  stop(*server);
  EXPECT_EQ(seen, (std::vector<std::string>{"quiet", "quiet"}));
  EXPECT_EQ(server->OpenConnections(), 0u);
  EXPECT_FALSE(logs.Contains("connection close")) << logs.Text();
}

TEST_F(ServerTest, TasksRunUnderTheGuard) {
  listen(*server);
  std::atomic<int> guarded{0};
  server->SetTaskGuard([&](const std::function<void()>& body) {
    guarded.fetch_add(1);
    body();
  });
  ASSERT_TRUE(server->Serve(path, echo));
  auto c = dial();
  ASSERT_TRUE(c->Write("x"));
  EXPECT_EQ(readSome(*c), "x");
  ASSERT_TRUE(server->Go([] {}));
  c.reset();
  stop(*server);
  EXPECT_EQ(guarded.load(), 3);  // accept task, connection task, extra task
}

TEST_F(ServerTest, ReportsActivityToTheTracker) {
  FakeClock clock;
  auto tracker = std::make_shared<ConnTracker>(600s, clock);
  tracker->Start();
  listen(*server);
  server->SetTracker(tracker);
  ASSERT_TRUE(server->Serve(path, echo));
  auto c1 = dial(), c2 = dial();
  ASSERT_TRUE(tracker->WaitForStateForTest(ConnTracker::State::Paused));
  c1.reset();
  ASSERT_TRUE(eventually([&] { return server->OpenConnections() == 1; }));
  EXPECT_EQ(tracker->CurrentState(), ConnTracker::State::Paused);
  c2.reset();
  ASSERT_TRUE(tracker->WaitForStateForTest(ConnTracker::State::Counting));
  stop(*server);
  tracker->Stop();
}

TEST_F(ServerTest, ANoWorkerConnectionIsClosedAndAcceptingGoesOn) {
  // One worker for the accept task, one for a connection.
  server = std::make_unique<ConnServer>(WorkerPool::Options{.maxWorkers = 2});
  listen(*server);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  ASSERT_TRUE(server->Serve(path, [released](const std::shared_ptr<Conn>& c) {
    released.wait();
    echo(c);
  }));
  auto busy = dial();
  ASSERT_TRUE(eventually([&] { return server->OpenConnections() == 1; }));
  auto refused = dial();
  EXPECT_EQ(readSome(*refused), "error: EOF");
  EXPECT_TRUE(logs.Contains("start connection task: start worker: all 2 workers busy")) << logs.Text();
  release.set_value();
  busy.reset();
  // The connection is gone from the registry a moment before its worker is idle again.
  ASSERT_TRUE(eventually([&] { return server->OpenConnections() == 0 && server->IdleWorkers() == 1; }));
  auto later = dial();
  ASSERT_TRUE(later->Write("ok"));
  EXPECT_EQ(readSome(*later), "ok");
  stop(*server);
}

TEST_F(ServerTest, APassingAcceptErrorIsLoggedAndRetriedAfterABackoff) {
#if defined(__SANITIZE_ADDRESS__)
  // UBSan (built with ASan here) checks a new dynamic type through a pipe, which cannot
  // be had while the descriptors are used up; the injected failures below cover the loop.
  GTEST_SKIP() << "descriptor exhaustion under UBSan";
#endif
  FakeClock clock;
  ScopedClock scopedClock(clock);
  listen(*server);
  ASSERT_TRUE(server->Serve(path, echo));
  // Use up the descriptors so that accept fails with EMFILE.
  auto client = dial();
  ASSERT_TRUE(client->Write("hi"));
  EXPECT_EQ(readSome(*client), "hi");
  struct rlimit old {};
  ::getrlimit(RLIMIT_NOFILE, &old);
  struct rlimit low = old;
  low.rlim_cur = 64;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<int> filler;
  for (int fd; (fd = ::dup(0)) >= 0;) filler.push_back(fd);
  auto blocked = DialUnix(path, 5s);  // queued; the socket needs no new descriptor here
  if (!blocked) {                     // the dial itself needed one: free one for it
    ::close(filler.back());
    filler.pop_back();
    blocked = DialUnix(path, 5s);
    ASSERT_TRUE(blocked.has_value());
  }
  ASSERT_TRUE(clock.WaitForSleepers(1));  // backing off after the failed accept
  EXPECT_TRUE(logs.Contains("accept: accept unix " + path + ": too many open files")) << logs.Text();
  for (int fd : filler) ::close(fd);
  ::setrlimit(RLIMIT_NOFILE, &old);
  clock.Advance(1s);
  ASSERT_TRUE((*blocked)->Write("again"));
  EXPECT_EQ(readSome(**blocked), "again");
  stop(*server);
}

// A listener whose next accepts fail with a passing error.
class FlakyListener : public Listener {
 public:
  FlakyListener(int fd, std::string addr, int failures)
      : Listener(std::make_shared<SocketFd>(fd), std::move(addr), true), failures_(failures) {}
  Result<std::shared_ptr<Conn>> Accept() override {
    if (failures_.fetch_sub(1) > 0) return Fail(Error::Wrap("accept unix x", Error::FromErrno(ENFILE)));
    return Listener::Accept();
  }

 private:
  std::atomic<int> failures_;
};

std::shared_ptr<Listener> flakyListener(const std::string& path, int failures) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  EXPECT_EQ(::listen(fd, 16), 0);
  return std::make_shared<FlakyListener>(fd, path, failures);
}

TEST_F(ServerTest, AcceptBacksOffLongerAfterEachFailureUpToOneSecond) {
  FakeClock clock;
  ScopedClock scopedClock(clock);
  auto listener = flakyListener(path, 10);
  server->SetAcceptList({{path, listener}});
  ASSERT_TRUE(server->Serve(path, echo));
  // 5 ms, then doubling: 10, 20, ..., 640, then capped at 1 s.
  std::vector<int> waitsMs = {5, 10, 20, 40, 80, 160, 320, 640, 1000, 1000};
  for (size_t i = 0; i < waitsMs.size(); ++i) {
    ASSERT_TRUE(clock.WaitForSleepers(1));
    EXPECT_EQ(logs.Lines().size(), i + 1);
    clock.Advance(std::chrono::milliseconds(waitsMs[i] - 1));
    EXPECT_EQ(logs.Lines().size(), i + 1);  // still backing off
    clock.Advance(1ms);
    if (i + 1 < waitsMs.size()) {
      ASSERT_TRUE(eventually([&] { return logs.Lines().size() == i + 2; }));
    }
  }
  EXPECT_TRUE(logs.Contains("accept: accept unix x: too many open files in system")) << logs.Text();
  auto c = dial();
  ASSERT_TRUE(c->Write("up"));
  EXPECT_EQ(readSome(*c), "up");
  stop(*server);
}

TEST_F(ServerTest, ClosingTheListenerEndsABackoffAtOnce) {
  FakeClock clock;
  ScopedClock scopedClock(clock);
  server->SetAcceptList({{path, flakyListener(path, 1000)}});
  ASSERT_TRUE(server->Serve(path, echo));
  ASSERT_TRUE(clock.WaitForSleepers(1));
  stop(*server);  // returns although the clock never moves
  EXPECT_EQ(clock.Sleepers(), 0u);
}

TEST_F(ServerTest, StressManyConnectionsThenStopLeavesNothingBehind) {
  size_t fdsBefore = countEntries("/proc/self/fd");
  size_t threadsBefore = baselineThreads();
  listen(*server);
  ASSERT_TRUE(server->Serve(path, echo));
  constexpr int kClients = 8, kPerClient = 400;
  std::atomic<int> ok{0};
  std::vector<std::shared_ptr<Conn>> kept[kClients];
  std::vector<std::thread> clients;
  for (int t = 0; t < kClients; ++t) {
    clients.emplace_back([&, t] {
      for (int i = 0; i < kPerClient; ++i) {
        auto c = DialUnix(path, 5s);
        if (!c) continue;
        if ((*c)->Write("ping") && readSome(**c) == "ping") ok.fetch_add(1);
        if (i % 50 == 0) kept[t].push_back(*c);  // some stay open until the stop
      }
    });
  }
  for (auto& c : clients) c.join();
  EXPECT_EQ(ok.load(), kClients * kPerClient);
  stop(*server);
  for (auto& k : kept) {
    for (auto& c : k) EXPECT_EQ(readSome(*c), "error: EOF");
    k.clear();
  }
  server.reset();
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_EQ(countEntries("/proc/self/fd"), fdsBefore);
  EXPECT_EQ(countEntries("/proc/self/task"), threadsBefore);
  EXPECT_FALSE(logs.Contains("level=error")) << logs.Text();
}

}  // namespace
}  // namespace zlk::net
