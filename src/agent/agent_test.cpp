#include "agent/agent.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <thread>

#include "platform/file_perms.hpp"
#include "platform/systemd.hpp"
#include "testing/fake_clock.hpp"
#include "testing/fake_perms.hpp"
#include "testing/fake_systemd.hpp"
#include "testing/log_capture.hpp"
#include "testing/temp_dir.hpp"

namespace zlk::agent {
namespace {

using namespace std::chrono_literals;

using testing::FakePerms;
using testing::FakeSystemd;

void echo(const std::shared_ptr<net::Conn>& c) {
  char buf[64];
  for (;;) {
    auto n = c->Read(buf);
    if (!n || !c->Write(std::string_view(buf, *n))) return;
  }
}

std::string roundTrip(const std::string& path, const std::string& text) {
  auto c = net::DialUnix(path, 5s);
  if (!c) return "dial: " + c.error().Message();
  if (auto st = (*c)->Write(text); !st) return "write: " + st.error().Message();
  (*c)->SetReadDeadline(net::DeadlineIn(10s));
  char buf[64];
  auto n = (*c)->Read(buf);
  return n ? std::string(buf, *n) : "read: " + n.error().Message();
}

// What a handler that speaks first says.
std::string greeting(const std::string& path) {
  auto c = net::DialUnix(path, 5s);
  if (!c) return "dial: " + c.error().Message();
  (*c)->SetReadDeadline(net::DeadlineIn(10s));
  char buf[64];
  auto n = (*c)->Read(buf);
  return n ? std::string(buf, *n) : "read: " + n.error().Message();
}

// Moves the clock in steps of `step` until the idle notice is offered, and takes it.
bool idleNoticeTaken(FakeClock& clock, Notice& idle, zlk::Duration step) {
  for (int i = 0; i < 1000; ++i) {
    clock.Advance(step);
    for (int j = 0; j < 10; ++j) {
      if (idle.TryTake()) return true;
      std::this_thread::sleep_for(1ms);
    }
  }
  return false;
}

bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

struct AgentTest : ::testing::Test {
  testing::TempDir dir;
  FakeSystemd systemd{"/nonexistent/systemd"};
  platform::ScopedSystemd scopedSystemd{systemd};
  FakePerms perms;
  platform::ScopedFilePerms scopedPerms{perms};
  testing::LogCapture logs;
  std::shared_ptr<config::Config> cfg = std::make_shared<config::Config>();
  Agent agent;

  void SetUp() override {
    // Everything the agent touches stays in the test's directory; the parts these tests
    // are not about are off.
    cfg->Database = dir.File("db");
    cfg->UserLock.WhitelistFileName = dir.File("users.txt");
    cfg->UserIPLock.LockConfig.WhitelistFileName = dir.File("userip.txt");
    cfg->SendStats = false;
    cfg->RBLTimeout = 0;
    cfg->Sentry = "off";
    cfg->Socket = dir.File("module.sock");
    cfg->CPanelFtpAuthInSocket = dir.File("ftp.sock");
    cfg->CPanelFtpAuthOutSocket = dir.File("cpanel.sock");
    agent.moduleHandler = echo;
    agent.ftpHandler = echo;
  }
  void underSystemd() {
    ::mkdir(dir.File("systemd").c_str(), 0755);
    systemd.runtimeDir = dir.File("systemd");
  }
};

TEST(AgentRecordTest, ANewAgentIsEmpty) {
  Agent a;
  EXPECT_EQ(a.cfg, nullptr);
  EXPECT_EQ(a.Tracker, nullptr);
  EXPECT_TRUE(a.serving.AcceptList().empty());
  EXPECT_TRUE(a.apiURL.empty());
  // Without a tracker the idle notice never delivers: it is closed.
  auto idle = a.IdleDone();
  EXPECT_FALSE(idle->TryTake());
  EXPECT_FALSE(idle->Send());
}

TEST(AgentRecordTest, RequestNumbersStartAtOneForEachAgentAndWrap) {
  Agent first;
  EXPECT_EQ(first.RequestId(), 1u);
  EXPECT_EQ(first.RequestId(), 2u);
  Agent second;
  EXPECT_EQ(second.RequestId(), 1u);
  second.requestId = 4294967294u;
  EXPECT_EQ(second.RequestId(), 4294967295u);
  EXPECT_EQ(second.RequestId(), 0u);
}

TEST_F(AgentTest, ServesBothSocketsAndStopRemovesThem) {
  ASSERT_TRUE(agent.Start(cfg)) << logs.Text();
  EXPECT_EQ(agent.apiURL, settings::kStatsUrl);
  EXPECT_EQ(agent.Tracker, nullptr);  // no idle shut-down off systemd, whatever idle_timeout says
  EXPECT_EQ(roundTrip(cfg->Socket, "module"), "module");
  EXPECT_EQ(roundTrip(cfg->CPanelFtpAuthInSocket, "ftp"), "ftp");
  struct stat st {};
  ASSERT_EQ(::stat(cfg->Socket.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0060, 0060u);  // group read and write for dovecot
  log::SetLevel(log::Level::Trace);
  ASSERT_TRUE(agent.Stop());
  EXPECT_EQ(log::GetLevel(), log::Level::Info);
  EXPECT_FALSE(exists(cfg->Socket));
  EXPECT_FALSE(exists(cfg->CPanelFtpAuthInSocket));
  EXPECT_TRUE(agent.serving.AcceptList().empty());
}

// A reload: the next agent serves the sockets the last one served, from the process's
// keeper. The path never goes missing, and a connection made between the two agents
// waits for the second. The modes are the agent's, whatever the umask.
TEST_F(AgentTest, AgentsOfOneKeeperServeTheSameSocketsOneAfterTheOther) {
  net::SocketKeeper keeper;
  agent.sockets = &keeper;
  mode_t old = ::umask(0);
  auto started = agent.Start(cfg);
  ::umask(old);
  ASSERT_TRUE(started) << logs.Text();
  struct stat module {
  }, ftp{};
  ASSERT_EQ(::lstat(cfg->Socket.c_str(), &module), 0);
  ASSERT_EQ(::lstat(cfg->CPanelFtpAuthInSocket.c_str(), &ftp), 0);
  EXPECT_EQ(module.st_mode & 07777, 0660u);
  EXPECT_EQ(ftp.st_mode & 07777, 0600u);
  EXPECT_EQ(roundTrip(cfg->Socket, "first"), "first");
  ASSERT_TRUE(agent.Stop());

  EXPECT_TRUE(exists(cfg->Socket));
  auto waiting = net::DialUnix(cfg->Socket, 1s);
  ASSERT_TRUE(waiting.has_value()) << waiting.error().Message();
  ASSERT_TRUE((*waiting)->Write("queued"));

  Agent next;
  next.sockets = &keeper;
  next.moduleHandler = echo;
  next.ftpHandler = echo;
  ASSERT_TRUE(next.Start(cfg)) << logs.Text();
  struct stat now {};
  ASSERT_EQ(::lstat(cfg->Socket.c_str(), &now), 0);
  EXPECT_EQ(now.st_ino, module.st_ino);
  ASSERT_EQ(::lstat(cfg->CPanelFtpAuthInSocket.c_str(), &now), 0);
  EXPECT_EQ(now.st_ino, ftp.st_ino);
  (*waiting)->SetReadDeadline(net::DeadlineIn(10s));
  char buf[16];
  auto n = (*waiting)->Read(buf);
  ASSERT_TRUE(n.has_value()) << n.error().Message();
  EXPECT_EQ(std::string(buf, *n), "queued");
  ASSERT_TRUE(next.Stop());
  keeper.Release();
  EXPECT_FALSE(exists(cfg->Socket));
  EXPECT_FALSE(exists(cfg->CPanelFtpAuthInSocket));
}

TEST_F(AgentTest, TheFtpSocketIsObtainedButNotServedWithoutARelayTimeout) {
  cfg->CPanelFtpAuthOutTimeout = 0;
  ASSERT_TRUE(agent.Start(cfg));
  EXPECT_TRUE(exists(cfg->CPanelFtpAuthInSocket));
  auto c = net::DialUnix(cfg->CPanelFtpAuthInSocket, 1s);  // queued, never answered
  ASSERT_TRUE(c.has_value());
  ASSERT_TRUE((*c)->Write("x"));
  (*c)->SetReadDeadline(net::DeadlineIn(200ms));
  char buf[4];
  auto n = (*c)->Read(buf);
  ASSERT_FALSE(n.has_value());
  EXPECT_TRUE(n.error().IsTimeout());
  EXPECT_EQ(roundTrip(cfg->Socket, "m"), "m");
  ASSERT_TRUE(agent.Stop());
}

TEST_F(AgentTest, StopClosesConnectionsWhoseHandlersWaitOnTheirPeer) {
  ASSERT_TRUE(agent.Start(cfg));
  std::vector<std::shared_ptr<net::Conn>> open;
  for (int i = 0; i < 20; ++i) {
    auto c = net::DialUnix(cfg->Socket, 1s);
    ASSERT_TRUE(c.has_value());
    open.push_back(*c);
  }
  ASSERT_EQ(roundTrip(cfg->Socket, "up"), "up");  // all accepted before
  ASSERT_TRUE(agent.Stop());
  EXPECT_EQ(agent.serving.OpenConnections(), 0u);
  char buf[4];
  for (auto& c : open) {
    c->SetReadDeadline(net::DeadlineIn(10s));
    auto n = c->Read(buf);
    ASSERT_FALSE(n.has_value());
    EXPECT_TRUE(net::IsEndOfStream(n.error())) << n.error().Message();
  }
}

TEST_F(AgentTest, IdleShutdownUnderSystemdFollowsTheConnections) {
  FakeClock clock;
  ScopedClock scopedClock(clock);
  underSystemd();
  cfg->IdleTimeout = 600;
  ASSERT_TRUE(agent.Start(cfg));
  ASSERT_NE(agent.Tracker, nullptr);
  auto idle = agent.IdleDone();
  EXPECT_EQ(idle, agent.Tracker->Done());
  // A connection that stays open keeps the service up however long it lasts.
  auto c = net::DialUnix(cfg->Socket, 1s);
  ASSERT_TRUE(c.has_value());
  ASSERT_TRUE(agent.Tracker->WaitForStateForTest(net::ConnTracker::State::Paused));
  clock.Advance(1h);
  EXPECT_FALSE(idle->TryTake());
  c->reset();  // the last connection closes: the countdown starts again
  ASSERT_TRUE(agent.Tracker->WaitForStateForTest(net::ConnTracker::State::Counting));
  // Other tasks of the agent sleep on the same clock, so the test cannot tell when the
  // tracker is parked: it moves time in idle-time steps, as the run loop waits. (The
  // exact timing is the tracker's own test.)
  EXPECT_TRUE(idleNoticeTaken(clock, *idle, 600s));
  ASSERT_TRUE(agent.Stop());
  EXPECT_FALSE(idle->Send());  // closed by the stop
}

TEST_F(AgentTest, StopEndsTheTrackerEvenWhenItsNoticeIsNeverTaken) {
  FakeClock clock;
  ScopedClock scopedClock(clock);
  underSystemd();
  cfg->IdleTimeout = 1;
  ASSERT_TRUE(agent.Start(cfg));
  bool notifying = false;
  for (int i = 0; i < 1000 && !notifying; ++i) {
    clock.Advance(1s);
    notifying = agent.Tracker->WaitForStateForTest(net::ConnTracker::State::Notifying, 10ms);
  }
  ASSERT_TRUE(notifying);
  // The run loop is stopping for a signal and will never take the notice.
  auto c = net::DialUnix(cfg->Socket, 1s);
  ASSERT_TRUE(agent.Stop());
}

TEST_F(AgentTest, AFailingSecondSocketFailsTheStartAndClosesTheFirst) {
  cfg->CPanelFtpAuthInSocket = dir.File("missing/ftp.sock");
  auto st = agent.Start(cfg);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), "failed to listen on sockets: failed to listen on unix domain socket '" +
                                      cfg->CPanelFtpAuthInSocket + "': listen unix " +
                                      cfg->CPanelFtpAuthInSocket + ": bind: no such file or directory");
  EXPECT_EQ(st.error().Errno(), ENOENT);
  EXPECT_FALSE(exists(cfg->Socket));
}

TEST_F(AgentTest, ADovecotFailureFailsTheStartAndReleasesTheListeners) {
  perms.chownError = Error::FromErrno(EPERM);
  auto st = agent.Start(cfg);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), "failed to modify dovecot socket " + cfg->Socket +
                                      ": failed to set 'dovecot' group for sock '" + cfg->Socket +
                                      "': operation not permitted");
  EXPECT_EQ(st.error().Errno(), EPERM);
  EXPECT_FALSE(exists(cfg->Socket));
  EXPECT_FALSE(exists(cfg->CPanelFtpAuthInSocket));
  EXPECT_TRUE(agent.serving.AcceptList().empty());
}

TEST_F(AgentTest, AnActivatedModuleDescriptorThatIsNoListenerFailsServing) {
  underSystemd();
  // What systemd bound for the module socket was not a listening socket.
  systemd.fds = {-1, testing::ActivatedSocket(cfg->CPanelFtpAuthInSocket)};
  // Its file: a datagram socket (a socket, so giving it to the dovecot group succeeds).
  int dgram = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, cfg->Socket.c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(::bind(dgram, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  auto st = agent.Start(cfg);
  ::close(dgram);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), "listen: no listener at " + cfg->Socket + " ");
  EXPECT_EQ(st.error().Cause(), nullptr);  // "%v": text only
}

TEST_F(AgentTest, UnderSystemdTheActivatedSocketsServeModuleThenFtp) {
  underSystemd();
  // systemd bound both sockets at the configured paths.
  systemd.fds = {testing::ActivatedSocket(cfg->Socket), testing::ActivatedSocket(cfg->CPanelFtpAuthInSocket)};
  ASSERT_EQ(::chmod(cfg->Socket.c_str(), 0755), 0);
  struct stat before {};
  ASSERT_EQ(::stat(cfg->Socket.c_str(), &before), 0);
  agent.moduleHandler = [](const std::shared_ptr<net::Conn>& c) { (void)c->Write("module"); };
  agent.ftpHandler = [](const std::shared_ptr<net::Conn>& c) { (void)c->Write("ftp"); };
  ASSERT_TRUE(agent.Start(cfg));
  struct stat after {};
  ASSERT_EQ(::stat(cfg->Socket.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);  // the same socket file: nothing removed or created
  EXPECT_EQ(after.st_mode & 0777, 0775u);
  EXPECT_EQ(greeting(cfg->Socket), "module");
  EXPECT_EQ(greeting(cfg->CPanelFtpAuthInSocket), "ftp");
  ASSERT_TRUE(agent.Stop());
  EXPECT_TRUE(exists(cfg->Socket));  // activated files stay
  EXPECT_TRUE(exists(cfg->CPanelFtpAuthInSocket));
}

TEST(NewAgentTest, MakesAFreshAgent) {
  auto a = NewAgent();
  auto b = NewAgent();
  ASSERT_NE(dynamic_cast<Agent*>(a.get()), nullptr);
  EXPECT_NE(a.get(), b.get());
  EXPECT_EQ(dynamic_cast<Agent*>(a.get())->RequestId(), 1u);
}

}  // namespace
}  // namespace zlk::agent
