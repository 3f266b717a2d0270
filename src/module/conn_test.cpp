#include "module/conn.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include "metrics/metrics.hpp"
#include "module/response.hpp"
#include "module/test_doubles.hpp"
#include "module/test_peers.hpp"
#include "net/conn_server.hpp"
#include "net/listener.hpp"
#include "platform/bounded_lookup.hpp"
#include "testing/fake_clock.hpp"
#include "testing/iplist_peer.hpp"
#include "testing/log_capture.hpp"
#include "testing/module_context.hpp"
#include "testing/silent_resolver.hpp"
#include "testing/temp_dir.hpp"
#include "whitelist/to_ip.hpp"
#include "zlk/settings.hpp"

namespace zlk::module {
namespace {

using testdoubles::FakeBlocklist;
using testdoubles::RecordingStats;
using testdoubles::RecordingStore;
using testing::IPListPeer;
using testpeers::ModuleRequest;
using testpeers::UnixClient;

// Both ends use it: SetUp gives it to the agent's settings and json() signs with it.
constexpr std::string_view kKey = "conn-test-key";

// The module socket served by a real ConnServer, as the agent serves it.
class ModuleConnTest : public ::testing::Test, protected testing::ModuleParts {
 protected:
  void SetUp() override {
    InitResponses();
    cfg.SharedKey = std::string(kKey);
    cfg.ModuleInTimeout = 5;
    auto l = net::Listener::ListenUnix(path);
    ASSERT_TRUE(l) << l.error().Message();
    listener = *l;
  }
  void serve() {
    server.SetAcceptList({{path, listener}});
    ASSERT_TRUE(server.Serve(path, ModuleService(ctx)));
  }
  // Listeners go first, so no new connection can come in while the open ones are being closed.
  void TearDown() override {
    server.CloseListeners();
    server.CloseConnections();
  }
  std::string json(const ModuleRequest& r) { return testpeers::ModuleJSON(r, settings::kSignSalt, kKey); }
  // Level and text must be on the same line. An empty text matches every line of the level, so
  // logged("error", "") asks whether any error was logged at all.
  bool logged(std::string_view level, std::string_view text) {
    for (const auto& l : logs.Lines()) {
      if (l.find(std::string("level=") + std::string(level)) != std::string::npos &&
          l.find(text) != std::string::npos)
        return true;
    }
    return false;
  }

  testing::LogCapture logs;
  std::string path = dir.File("module.sock");
  std::shared_ptr<net::Listener> listener;
  // Four serving workers, as on a 2-core host.
  net::ConnServer server{net::WorkerPool::Options{}, net::ServeLoop::Options{.workers = 4}};
};

TEST_F(ModuleConnTest, SeveralRequestsOnOneConnection) {
  serve();
  UnixClient c(path);
  store.ForceBits(store::LockStatusIP);
  ASSERT_TRUE(c.Send(json({})));
  EXPECT_EQ(
      c.ReadOnce().value_or("<none>"),
      R"({"action":"ZLK_BLOCKED","message":"[ZLK_IPL] The IP 192.0.2.10 has been locked by Zelkora PAM"})");
  // Changed only after the first reply was read, so the first request cannot see the new bits. The
  // second is then decided afresh on the same connection.
  store.ForceBits(0);
  ASSERT_TRUE(c.Send(json({.user = "carol"})));
  EXPECT_EQ(c.ReadOnce().value_or("<none>"), ResponseOK());
  // The module closes after its last reply: an end of stream, not logged.
  c.Close();
  server.CloseListeners();
  server.CloseConnections();
  EXPECT_FALSE(logged("error", "")) << logs.Text();
  // Ids are taken per request, not per connection: the two requests on this one connection are 1
  // and 2.
  EXPECT_TRUE(logged("debug", "--[svc:1]->> {")) << logs.Text();
  EXPECT_TRUE(logged("debug", "<-[svc:2]--- {")) << logs.Text();
  // The client lives in the test's own process, so the peer described is the test binary.
  EXPECT_TRUE(logs.Contains("process_name=module_handler_test")) << logs.Text();
}

TEST_F(ModuleConnTest, TwoRequestsInOneReadEndTheConnection) {
  // The listener is not served yet, so both requests wait in the socket for one read.
  UnixClient c(path);
  // A read is taken whole as one request, so the parser gets two JSON documents end to end and
  // rejects them together.
  std::string two = json({}) + json({.user = "carol"});
  ASSERT_TRUE(c.Send(two));
  serve();
  EXPECT_EQ(c.ReadToEnd().value_or("<open>"), "");
  EXPECT_TRUE(logged("error", "parse request: ")) << logs.Text();
  EXPECT_TRUE(logs.Contains("len=" + std::to_string(two.size()))) << logs.Text();
  // Parsing comes before any decision, so even the first request, valid by itself, never reaches
  // the store.
  EXPECT_TRUE(store.Calls().empty());
}

TEST_F(ModuleConnTest, OversizedRequestEndsTheConnection) {
  ModuleRequest r;
  // Pads the service name until the whole request is one byte over kRequestBufferSize: if the form
  // with an empty service took 300 bytes, 1749 letters would be added.
  r.service = std::string(2049 - json({.service = ""}).size(), 's');
  std::string big = json(r);
  ASSERT_EQ(big.size(), 2049u);
  UnixClient c(path);
  ASSERT_TRUE(c.Send(big));
  serve();
  EXPECT_EQ(c.ReadToEnd().value_or("<open>"), "");
  EXPECT_TRUE(logged("error", "parse request: ")) << logs.Text();
  // The read stops at 2048 bytes, which cuts off the closing brace; the logged length is that of
  // the read, not of what was sent.
  EXPECT_TRUE(logs.Contains("len=2048")) << logs.Text();
}

TEST_F(ModuleConnTest, OutcomesGetNoReply) {
  serve();
  for (std::string type : {"failed", "success"}) {
    // Each type needs its own client, since a request without a reply ends its connection.
    UnixClient c(path);
    ASSERT_TRUE(c.Send(json({.type = type, .hash = std::vector<std::string>{"f1"}})));
    EXPECT_EQ(c.ReadToEnd().value_or("<open>"), "") << type;
  }
  // No wait is needed: the server closes a connection only after the request was handled, and
  // ReadToEnd has seen that close. The "success" request carries a hash as well, but its handling
  // ignores it.
  EXPECT_EQ(store.Writes(), (std::vector<std::string>{"attempt ip=192.0.2.10 account=bob f1",
                                                      "success ip=192.0.2.10 account=bob"}));
  // The source is the service with the peer's process name in brackets. The detail is the
  // attempt's hash for a failure and the fixed "e" for a success.
  EXPECT_EQ(stats.Calls(),
            (std::vector<std::string>{"fail sshd[module_handler_test] ip=192.0.2.10 account=bob detail=f1",
                                      "ok sshd[module_handler_test] ip=192.0.2.10 account=bob detail=e"}));
}

TEST_F(ModuleConnTest, BadSignaturesGetNoReply) {
  serve();
  ModuleRequest r{.type = "failed", .hash = std::vector<std::string>{"f1"}};
  std::string good = testpeers::Sign(r, settings::kSignSalt, kKey);
  std::string upper = good;
  for (char& ch : upper) ch = static_cast<char>(std::toupper(ch));
  // Another key, wrong lengths and a non-hex start. Of the short ones, 63 digits leave half a byte
  // over, while 62 still make whole bytes.
  const std::vector<std::string> bad = {
      testpeers::Sign(r, settings::kSignSalt, "other-key"),
      good.substr(0, 63),
      good + "0",
      good.substr(0, 62),
      "",
      "zz" + good.substr(2),
  };
  for (const auto& sign : bad) {
    UnixClient c(path);
    ASSERT_TRUE(c.Send(testpeers::ModuleJSON(r, settings::kSignSalt, kKey, sign)));
    EXPECT_EQ(c.ReadToEnd().value_or("<open>"), "") << sign;
  }
  // A "failed" request would have written an attempt, so an empty call list shows that the
  // signature is checked before the store is touched.
  EXPECT_TRUE(store.Calls().empty());
  EXPECT_TRUE(logged("error", "Incorrect signature")) << logs.Text();
  EXPECT_TRUE(logs.Contains("process_path=")) << logs.Text();
  EXPECT_TRUE(logs.Contains(R"(request="{\"type\":\"failed\")")) << logs.Text();

  // Upper-case hex is a good signature.
  UnixClient c(path);
  ASSERT_TRUE(c.Send(testpeers::ModuleJSON(r, settings::kSignSalt, kKey, upper)));
  EXPECT_EQ(c.ReadToEnd().value_or("<open>"), "");
  // Exactly one write in the whole test: the upper-case request's.
  EXPECT_EQ(store.Writes().size(), 1u);
}

TEST_F(ModuleConnTest, ModuleThatClosesBeforeTheReply) {
  FakeClock clock;
  ScopedClock scoped(clock);
  UnixClient c(path);
  int64_t now = UnixMillis(clock.Now());
  // The module's deadline is timestamp + timeout = now - 4000 ms, so the reply is 4000 ms overdue.
  // The fake clock stands still, which lets the log be matched on that exact figure.
  ASSERT_TRUE(c.Send(json({.timestamp = now - 5000, .timeout = 1000})));
  // The bytes already sent stay readable after the close, so the request is still decided and it
  // is the write of the reply that fails.
  c.Close();
  serve();
  // Wait for the connection task to finish.
  for (int i = 0; i < 500 && !logs.Contains("connection serve:"); ++i) usleep(2000);
  // Writing to a closed peer gives EPIPE, which serveRequest logs at debug level instead of error.
  EXPECT_TRUE(logged("debug", "connection serve: ")) << logs.Text();
  EXPECT_TRUE(logs.Contains("overdue_by=4000")) << logs.Text();
  EXPECT_TRUE(logs.Contains("process_exist=")) << logs.Text();
  EXPECT_FALSE(logged("error", "")) << logs.Text();
}

TEST_F(ModuleConnTest, PeerThatHasExited) {
  // A child connects, sends a "failed" request and exits before the agent looks. Everything
  // it needs is made before the fork: a child of a threaded process may only make system
  // calls (an allocation could wait forever on a lock another thread held at the fork).
  const std::string msg = json({.type = "failed", .hash = std::vector<std::string>{"f1"}});
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // One byte less than the array, so the zeroed last byte still ends the path.
  std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    // _exit skips the exit handlers and buffered output inherited from the test process; the codes
    // tell a failed connect (1) from a failed or short write (2).
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) ::_exit(1);
    ::_exit(::write(fd, msg.data(), msg.size()) == static_cast<ssize_t>(msg.size()) ? 0 : 2);
  }
  int status = 0;
  // Reaping matters, not just the exit: an unreaped child stays in /proc as a zombie and could
  // still be described by name.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  serve();
  // The statistics record follows the store write: wait for both, or a loaded machine sees
  // the write alone.
  for (int i = 0; i < 500 && (store.Writes().empty() || stats.Calls().empty()); ++i) usleep(2000);
  EXPECT_EQ(store.Writes(), std::vector<std::string>{"attempt ip=192.0.2.10 account=bob f1"});
  EXPECT_EQ(stats.Calls(), std::vector<std::string>{
                               "fail sshd[process does not exist] ip=192.0.2.10 account=bob detail=f1"});
  EXPECT_TRUE(logs.Contains(R"(process_name="process does not exist")")) << logs.Text();
}

TEST_F(ModuleConnTest, ReadDeadline) {
  cfg.ModuleInTimeout = 1;
  serve();
  UnixClient idle(path);
  // The client waits up to 5 s, well past the 1 s read deadline, so the end it sees is the
  // server's doing.
  EXPECT_EQ(idle.ReadToEnd(std::chrono::seconds(5)).value_or("<open>"), "");
  EXPECT_TRUE(logged("debug", "read deadline: ")) << logs.Text();
  EXPECT_FALSE(logged("error", "")) << logs.Text();
}

TEST_F(ModuleConnTest, BadInputDoesNotBlockOthers) {
  cfg.ModuleInTimeout = 0;
  serve();
  UnixClient idle(path);
  UnixClient garbage(path);
  // The explicit length is needed because the text starts with a NUL, where a plain C string would
  // end at once.
  ASSERT_TRUE(garbage.Send(std::string("\0\xff{\"type\":[[[[", 13)));
  UnixClient good(path);
  ASSERT_TRUE(good.Send(json({})));
  EXPECT_EQ(good.ReadOnce().value_or("<none>"), ResponseOK());
  EXPECT_EQ(garbage.ReadToEnd().value_or("<open>"), "");
  // With no read deadline the idle connection stays open until the agent stops.
  EXPECT_EQ(idle.ReadOnce(std::chrono::milliseconds(100)), std::nullopt);
}

// Requests whose host is a name wait for its lookup on the pool for slow requests, never
// on a serving worker: with a resolver that never answers, as many such "failed" requests
// as that pool holds wait while checks with an address are answered; those beyond it are
// decided at once without the address (counted, one warning); the waiting ones are
// recorded without an address at the time limit the module stated, less its reserve.
TEST_F(ModuleConnTest, NameLookupsWaitOffTheServingWorkers) {
  FakeClock clock;
  ScopedClock scopedClock(clock);
  zlk::testing::SilentResolver silent;
  platform::ScopedResolver scopedResolver(silent);
  ctx.toIP = whitelist::ToIP;
  serve();
  const uint64_t skippedBefore = metrics::Agent().hostLookupsSkipped.Value();
  const size_t pool = net::ServeLoop::kSlowWorkers;
  const size_t crowded = 3;
  const int64_t nowMs = UnixMillis(clock.Now());
  std::vector<std::unique_ptr<UnixClient>> stalled;
  for (size_t i = 0; i < pool + crowded; ++i) {
    stalled.push_back(std::make_unique<UnixClient>(path));
    ASSERT_TRUE(stalled.back()->Send(json({.type = "failed",
                                           .user = "u" + std::to_string(i),
                                           .host = "stall-" + std::to_string(i) + ".example.test",
                                           .hash = std::vector<std::string>{"h"},
                                           .timestamp = nowMs,
                                           .timeout = 2000})));
  }
  ASSERT_TRUE(clock.WaitForSleepers(pool));
  auto writesWithoutIP = [&] {
    size_t n = 0;
    for (const auto& w : store.Writes()) n += w.starts_with("attempt ip= ");
    return n;
  };
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (writesWithoutIP() < crowded && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  EXPECT_EQ(writesWithoutIP(), crowded);
  EXPECT_EQ(metrics::Agent().hostLookupsSkipped.Value() - skippedBefore, crowded);
  EXPECT_TRUE(logged("warning", "decided without the address of their host name")) << logs.Text();

  store.ForceBits(store::LockStatusUser);
  for (int i = 0; i < 8; ++i) {
    UnixClient c(path);
    ASSERT_TRUE(c.Send(json({.user = "locked"})));
    EXPECT_EQ(c.ReadOnce().value_or("<none>").substr(0, 26), R"({"action":"ZLK_BLOCKED","m)") << i;
  }
  EXPECT_EQ(clock.Sleepers(), pool);  // the stalled ones still wait
  clock.Advance(std::chrono::milliseconds(1500));
  for (auto& c : stalled) EXPECT_EQ(c->ReadToEnd().value_or("<open>"), "");
  EXPECT_EQ(writesWithoutIP(), pool + crowded);
  silent.Release();
  platform::WaitLookupsIdleForTest();
}

}  // namespace
}  // namespace zlk::module
