// The agent's life as an operator sees it: reload with SIGHUP, stop with SIGTERM (and the
// last statistics uploaded), a damaged store recovered at start, a start that fails half
// way, socket activation by systemd, and where the log goes.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>

#include "harness/harness.hpp"
#include "zlk/settings.hpp"

namespace zlk::e2e {
namespace {

TEST(LifecycleE2E, ReloadPicksUpChangedSettingsAndNumbersRequestsFromOneAgain) {
  AgentProcess agent;
  agent.Set("USER_LOCK_ATTEMPTS", "2");
  ASSERT_TRUE(agent.Start()) << agent.Stderr();
  ModuleClient module(agent.ModuleSocket(), agent.Key());
  for (const char* h : {"a", "b"}) EXPECT_EQ(module.Failed("frank", "203.0.113.80", {h}), "");
  EXPECT_TRUE(HasAction(module.Check("frank", "203.0.113.81"), "ZLK_BLOCKED"));
  EXPECT_EQ(agent.CountLog("--[svc:1]->>"), 1);
  EXPECT_EQ(agent.CountLog("--[svc:3]->>"), 1);
  // While a log file is set, the log holds trace lines (store traffic).
  EXPECT_GT(agent.CountLog("level=trace"), 0);
  EXPECT_GT(agent.CountLog("---[db]->>"), 0);

  // The account rule off and a new key; an out-of-range value falls back to its default
  // with a warning that, between two agents, goes to standard error at info level.
  agent.Set("USER_LOCK_ATTEMPTS", "0");
  agent.Set("IP_LOCK_ATTEMPTS", "101");
  agent.WriteConfig();
  std::string oldKey = agent.Key();
  agent.SetKey("the-next-key");
  // A connection still open is closed by the stop; the reload does not wait for it.
  ModuleSession open(module);
  ASSERT_TRUE(open.Send(module.Make("check", "frank", "203.0.113.81")));
  EXPECT_TRUE(HasAction(open.Read(), "ZLK_BLOCKED"));
  ASSERT_TRUE(agent.Reload());
  EXPECT_EQ(open.Read(), "");
  ModuleClient renewed(agent.ModuleSocket(), agent.Key());
  EXPECT_TRUE(HasAction(renewed.Check("frank", "203.0.113.81"), "ZLK_OK"));
  EXPECT_EQ(agent.CountLog("--[svc:1]->>"), 2);
  ModuleClient stale(agent.ModuleSocket(), oldKey);
  EXPECT_FALSE(HasAction(stale.Check("frank", "203.0.113.81"), "ZLK_OK"));

  std::string err = agent.Stderr();
  EXPECT_NE(err.find("Value in config file is out of range 101"), std::string::npos) << err;
  EXPECT_EQ(err.find("level=debug"), std::string::npos) << err;
  EXPECT_EQ(err.find("level=trace"), std::string::npos) << err;
  EXPECT_EQ(agent.CountLog("out of range"), 0);

  // Nothing of one agent stays behind in the next: descriptors and threads level off.
  ProcessStats first = agent.Stats();
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(agent.Reload());
    EXPECT_TRUE(HasAction(renewed.Check("frank", "203.0.113.81"), "ZLK_OK"));
  }
  ProcessStats later = agent.Stats();
  EXPECT_LE(later.OtherFds(), first.OtherFds() + 1) << first.OtherFds();
  EXPECT_LE(later.threads, first.threads + 2) << first.threads;

  // The log file is the owner's alone.
  struct stat st {};
  ASSERT_EQ(stat(agent.LogPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  ASSERT_TRUE(agent.Signal(SIGINT));
  EXPECT_EQ(agent.WaitExit(), 0);
  EXPECT_EQ(agent.CountLog("Stopping zelkora-pam due to signal interrupt"), 1) << agent.Log();
}

TEST(LifecycleE2E, StopUploadsThePartialStatisticsAndExitsZero) {
  if (!AgentProcess::Private()) GTEST_SKIP() << "needs private namespaces (root)";
  auto stats = StatsPeerForAgent();
  ASSERT_TRUE(stats->Ok());
  AgentProcess agent;
  agent.UseNetwork(stats->NetnsFd());
  agent.Set("send_stats", "true");
  std::string doc = std::filesystem::path(settings::kAccountDoc).filename().string();
  agent.Dir().Write("root/" + doc, R"({"id":"srv-e2e-7","plan":"pro"})");
  ASSERT_TRUE(agent.Start()) << agent.Stderr();
  ModuleClient module(agent.ModuleSocket(), agent.Key());
  EXPECT_EQ(module.Failed("gina", "203.0.113.40", {"g1", "g2"}), "");
  EXPECT_EQ(module.Success("hank", "203.0.113.41"), "");
  EXPECT_TRUE(stats->Bodies().empty());  // both windows still open

  ASSERT_TRUE(agent.Signal(SIGTERM));
  EXPECT_EQ(agent.WaitExit(), 0);
  auto bodies = stats->Bodies();
  ASSERT_EQ(bodies.size(), 2u);
  // Successes are handed over first, then failures.
  for (size_t i = 0; i < bodies.size(); ++i) {
    auto j = nlohmann::json::parse(bodies[i], nullptr, false);
    ASSERT_TRUE(j.is_object()) << bodies[i];
    EXPECT_EQ(j["server_id"], "srv-e2e-7");
    EXPECT_EQ(j["rpm_ver"], settings::kVersion);
    EXPECT_EQ(j["license"]["plan"], "pro");
    ASSERT_TRUE(j["payload"].is_array() && !j["payload"].empty()) << bodies[i];
    EXPECT_EQ(j["payload"][0]["attackers_ip"], i == 0 ? "203.0.113.41" : "203.0.113.40") << bodies[i];
  }
}

// A crash loop restarted by the service manager switches the FTP integration off: each
// fatal signal is recorded once in the watchdog's file, and the crash over the limit runs
// the host product's tool.
TEST(LifecycleE2E, CrashesCountTowardsTheFailureWatchdog) {
  if (!AgentProcess::Private()) GTEST_SKIP() << "needs a private view of the build's fixed directory";
  AgentProcess agent;
  agent.Set("failure_watchdog_enabled", "true");
  agent.Set("failure_watchdog_limit", "1");
  const auto inRoot = [&](const char* fixed) {
    return agent.TestRoot() + "/" + std::filesystem::path(fixed).filename().string();
  };
  const std::string watch = inRoot(settings::kWatchdogFile);
  const std::string ran = agent.File("tool-args");
  const std::string tool = inRoot(settings::kAgentTool);
  agent.Dir().Write("tool.sh", "#!/bin/sh\necho \"$@\" >> '" + ran + "'\n");
  std::filesystem::copy_file(agent.File("tool.sh"), tool, std::filesystem::copy_options::overwrite_existing);
  std::filesystem::permissions(tool, std::filesystem::perms(0755));

  ASSERT_TRUE(agent.Start()) << agent.Stderr();
  ASSERT_TRUE(agent.Signal(SIGSEGV));
  EXPECT_EQ(agent.WaitExit(), 128 + SIGSEGV);
  EXPECT_EQ(std::filesystem::file_size(watch), 22u) << "one timestamp";
  EXPECT_FALSE(std::filesystem::exists(ran)) << "within the limit";

  ASSERT_TRUE(agent.Start()) << agent.Stderr();
  ASSERT_TRUE(agent.Signal(SIGABRT));
  EXPECT_EQ(agent.WaitExit(), 128 + SIGABRT);
  EXPECT_EQ(std::filesystem::file_size(watch), 22u) << "the newest one kept";
  EXPECT_EQ(ReadFile(ran), "config update {\"PAM\": {\"ftp_protection\": false}}\n");
}

// A core of the agent would hold the shared key and the fingerprints: the running agent
// may write none, whatever limit it was started with.
TEST(LifecycleE2E, TheAgentWritesNoCore) {
  AgentProcess agent;
  ASSERT_TRUE(agent.Start()) << agent.Stderr();
  const std::string limits = ReadFile("/proc/" + std::to_string(agent.Pid()) + "/limits");
  const size_t at = limits.find("Max core file size");
  ASSERT_NE(at, std::string::npos) << limits;
  const std::string line = limits.substr(at, limits.find('\n', at) - at);
  EXPECT_TRUE(line.starts_with("Max core file size        0                    0 ")) << line;
}

// Under any umask the agent's files are its own: the store (accounts and addresses, and
// what decides lockouts) and the log are private to the owner.
TEST(LifecycleE2E, ModesDoNotDependOnTheUmask) {
  for (mode_t mask : {mode_t{0}, mode_t{022}}) {
    const mode_t previous = umask(mask);  // the child inherits it
    AgentProcess agent;
    agent.Set("mod_db_path", agent.File("state/db"));
    bool started = agent.Start();
    umask(previous);
    ASSERT_TRUE(started) << agent.Stderr();
    ModuleClient module(agent.ModuleSocket(), agent.Key());
    EXPECT_EQ(module.Failed("olga", "203.0.113.95", {"x"}), "");
    ASSERT_TRUE(agent.Signal(SIGTERM));
    ASSERT_EQ(agent.WaitExit(), 0);

    auto modeOf = [](const std::string& path) {
      struct stat st {};
      EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
      return st.st_mode & 07777;
    };
    for (const std::string& d :
         {agent.File("state"), agent.File("state/db"), agent.File("state/db/leveldb")}) {
      EXPECT_EQ(modeOf(d), 0700u) << d << " umask " << mask;
    }
    int files = 0;
    for (const auto& e : std::filesystem::directory_iterator(agent.File("state/db/leveldb"))) {
      ++files;
      EXPECT_EQ(modeOf(e.path()), 0600u) << e.path() << " umask " << mask;
    }
    EXPECT_GE(files, 4);
    EXPECT_EQ(modeOf(agent.LogPath()), 0600u) << "umask " << mask;
  }
}

TEST(LifecycleE2E, DamagedStoreIsDroppedAndMadeAnewWithAWarning) {
  AgentProcess agent;
  agent.Set("USER_LOCK_ATTEMPTS", "1");
  ASSERT_TRUE(agent.Start()) << agent.Stderr();
  ModuleClient module(agent.ModuleSocket(), agent.Key());
  EXPECT_EQ(module.Failed("lena", "203.0.113.90", {"x"}), "");
  EXPECT_TRUE(HasAction(module.Check("lena", "203.0.113.90"), "ZLK_BLOCKED"));
  ASSERT_TRUE(agent.Signal(SIGTERM));
  ASSERT_EQ(agent.WaitExit(), 0);

  // The store's pointer to its manifest is overwritten with garbage.
  agent.Dir().Write("db/leveldb/CURRENT", "no such manifest\n");
  ASSERT_TRUE(agent.Start()) << agent.Stderr() << agent.Log();
  auto warnings = agent.LogLines("database failover success: ");
  ASSERT_EQ(warnings.size(), 1u) << agent.Log();
  EXPECT_NE(warnings[0].find("level=warning"), std::string::npos) << warnings[0];
  EXPECT_NE(warnings[0].find("error="), std::string::npos) << warnings[0];
  // The counters are gone with the old store.
  EXPECT_TRUE(HasAction(module.Check("lena", "203.0.113.90"), "ZLK_OK"));
  ASSERT_TRUE(agent.Signal(SIGTERM));
  EXPECT_EQ(agent.WaitExit(), 0);
}

TEST(LifecycleE2E, StartFailingAfterItsTasksStartedReleasesEverything) {
  if (!AgentProcess::Private()) GTEST_SKIP() << "needs a private mount namespace (root)";
  AgentProcess agent;
  // A "dovecot" group whose id does not fit: the socket's group cannot be set, after the
  // statistics and blocklist tasks have started.
  agent.UseGroupFile("root:x:0:\ndovecot:x:4294967294:\n");
  agent.Set("send_stats", "true");
  agent.Set("RBL_timeout", "1");
  agent.Set("RBL_nameserver", "127.0.0.1:1");
  ASSERT_TRUE(agent.Spawn());
  EXPECT_EQ(agent.WaitExit(), 1);
  std::string log = agent.Log();
  std::string want = "start: failed to modify dovecot socket " + agent.ModuleSocket() +
                     ": failed to get 'dovecot' group id sock '" + agent.ModuleSocket() + "'";
  EXPECT_NE(log.find(want), std::string::npos) << log;
  EXPECT_NE(log.find("level=fatal"), std::string::npos) << log;
  EXPECT_EQ(log.find("unwinding a failed start"), std::string::npos) << log;
  // Both sockets obtained before the failure were closed and removed.
  EXPECT_FALSE(std::filesystem::exists(agent.ModuleSocket()));
  EXPECT_FALSE(std::filesystem::exists(agent.FtpSocket()));
  // The store was closed: a new agent opens it at once, without a failover.
  agent.UseGroupFile("root:x:0:\n");
  agent.Set("send_stats", "false");
  agent.Set("RBL_timeout", "0");
  ASSERT_TRUE(agent.Start()) << agent.Log();
  EXPECT_EQ(agent.CountLog("database failover"), 0);
  ASSERT_TRUE(agent.Signal(SIGTERM));
  EXPECT_EQ(agent.WaitExit(), 0);
}

TEST(LifecycleE2E, SocketsActivatedBySystemdAreServedInTheirOrder) {
  if (!AgentProcess::Private()) GTEST_SKIP() << "needs a private mount namespace (root)";
  if (!std::filesystem::exists("/usr/bin/systemd-socket-activate"))
    GTEST_SKIP() << "no systemd-socket-activate";
  AgentProcess agent;
  agent.UseSystemdRuntime();
  agent.UseGroupFile("root:x:0:\ndovecot:x:4242:\n");
  agent.UseLauncher(
      {"/usr/bin/systemd-socket-activate", "-l", agent.ModuleSocket(), "-l", agent.FtpSocket()});
  CPanelPeer cpanel(agent.CPanelSocket());
  ASSERT_TRUE(agent.Spawn());
  for (int i = 0; i < 2000 && !std::filesystem::exists(agent.FtpSocket()); ++i) usleep(5000);

  // The first connection starts the agent, which answers it on the inherited socket.
  ModuleClient module(agent.ModuleSocket(), agent.Key());
  EXPECT_TRUE(HasAction(module.Check("olga", "203.0.113.100"), "ZLK_OK")) << agent.Stderr() << agent.Log();
  EXPECT_EQ(FtpAuth(agent.FtpSocket(), FtpAuthMessage("olga", "pw", "203.0.113.100")), "auth_ok:1\nend\n");
  EXPECT_EQ(cpanel.Connections(), 1);
  std::string log = agent.Log();
  EXPECT_EQ(log.find("non-systemd"), std::string::npos) << log;
  EXPECT_EQ(log.find("activation sockets"), std::string::npos) << log;
  // The module socket is given to the dovecot group, with group read and write.
  struct stat st {};
  ASSERT_EQ(stat(agent.ModuleSocket().c_str(), &st), 0);
  EXPECT_EQ(st.st_gid, 4242u);
  EXPECT_EQ(st.st_mode & 0060, 0060u);

  // After a reload the agent serves the same handed-over sockets: no file is replaced.
  struct stat ftpBefore {};
  ASSERT_EQ(stat(agent.FtpSocket().c_str(), &ftpBefore), 0);
  ASSERT_TRUE(agent.Reload());
  EXPECT_TRUE(HasAction(module.Check("olga", "203.0.113.100"), "ZLK_OK"));
  EXPECT_EQ(FtpAuth(agent.FtpSocket(), FtpAuthMessage("olga", "pw", "203.0.113.100")), "auth_ok:1\nend\n");
  struct stat after {};
  ASSERT_EQ(stat(agent.ModuleSocket().c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, st.st_ino);
  ASSERT_EQ(stat(agent.FtpSocket().c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, ftpBefore.st_ino);
  EXPECT_EQ(agent.Log().find("activation sockets"), std::string::npos) << agent.Log();

  ASSERT_TRUE(agent.Signal(SIGTERM));
  EXPECT_EQ(agent.WaitExit(), 0);
}

ino_t inodeOf(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// Waits (bounded) until the holder's standard error says that the agent has ended.
bool waitForAgentEnd(const AgentProcess& agent) {
  for (int i = 0; i < 2000; ++i) {
    if (agent.Stderr().find("socket_holder: program exited with status 0") != std::string::npos) return true;
    usleep(10000);
  }
  return false;
}

// What a connection to `path` reads before the other side closes (nullopt: no connection).
std::optional<std::string> answerAt(const std::string& path) {
  testing::UnixClient c(path);
  if (!c.Connected()) return std::nullopt;
  c.CloseWrite();
  return c.ReadToEnd(std::chrono::seconds(20));
}

// The service manager keeps its own copies of the sockets it hands over (the holder
// here does, as systemd does). However the agent ends or reloads, those copies must
// still take connections: the manager starts the agent again on the next one.
TEST(LifecycleE2E, TheServiceManagersSocketsOutliveEveryStopAndReload) {
  if (!AgentProcess::Private()) GTEST_SKIP() << "needs a private mount namespace (root)";
  struct Case {
    std::string name;
    std::string idleTimeout;
    std::function<void(AgentProcess&, ModuleClient&)> end;
  } cases[] = {
      {"SIGTERM", "0", [](AgentProcess& a, ModuleClient&) { ASSERT_TRUE(a.Signal(SIGTERM)); }},
      // Ends by itself after one second without a connection.
      {"idle exit", "1", [](AgentProcess&, ModuleClient&) {}},
      {"SIGHUP, then SIGTERM", "0",
       [](AgentProcess& a, ModuleClient& module) {
         ino_t m = inodeOf(a.ModuleSocket()), f = inodeOf(a.FtpSocket());
         for (int i = 0; i < 3; ++i) {
           ASSERT_TRUE(a.Reload()) << a.Stderr();
           EXPECT_TRUE(HasAction(module.Check("paul", "203.0.113.101"), "ZLK_OK")) << a.Log();
           EXPECT_EQ(FtpAuth(a.FtpSocket(), FtpAuthMessage("paul", "pw", "203.0.113.101")),
                     "auth_ok:1\nend\n");
           EXPECT_EQ(inodeOf(a.ModuleSocket()), m);
           EXPECT_EQ(inodeOf(a.FtpSocket()), f);
         }
         EXPECT_EQ(a.Log().find("activation sockets"), std::string::npos) << a.Log();
         ASSERT_TRUE(a.Signal(SIGTERM));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AgentProcess agent;
    agent.UseSystemdRuntime();
    agent.UseGroupFile("root:x:0:\ndovecot:x:4242:\n");
    agent.Set("idle_timeout", c.idleTimeout);
    agent.UseLauncher({ZLK_SOCKET_HOLDER, "-l", agent.ModuleSocket(), "-l", agent.FtpSocket()});
    CPanelPeer cpanel(agent.CPanelSocket());
    ASSERT_TRUE(agent.Start()) << agent.Stderr();
    const ino_t module0 = inodeOf(agent.ModuleSocket()), ftp0 = inodeOf(agent.FtpSocket());
    ModuleClient module(agent.ModuleSocket(), agent.Key());
    EXPECT_TRUE(HasAction(module.Check("paul", "203.0.113.101"), "ZLK_OK")) << agent.Log();
    EXPECT_EQ(FtpAuth(agent.FtpSocket(), FtpAuthMessage("paul", "pw", "203.0.113.101")), "auth_ok:1\nend\n");
    EXPECT_EQ(agent.Log().find("non-systemd"), std::string::npos);

    c.end(agent, module);
    ASSERT_TRUE(waitForAgentEnd(agent)) << agent.Stderr();
    // The manager's files are untouched and its sockets answer (the holder does now).
    EXPECT_EQ(inodeOf(agent.ModuleSocket()), module0);
    EXPECT_EQ(inodeOf(agent.FtpSocket()), ftp0);
    EXPECT_EQ(answerAt(agent.ModuleSocket()), "held " + agent.ModuleSocket() + "\n");
    EXPECT_EQ(answerAt(agent.FtpSocket()), "held " + agent.FtpSocket() + "\n");
    EXPECT_EQ(agent.WaitExit(), 0) << agent.Stderr();
  }
}

// The agent's own sockets get their modes from the agent, whatever umask it inherits:
// the module socket for root and the dovecot group, the FTP socket (which relays
// passwords to cPanel) for root alone. A reload keeps them, and the files go at the end.
TEST(LifecycleE2E, OwnSocketModesDoNotDependOnTheUmask) {
  if (!AgentProcess::Private()) GTEST_SKIP() << "needs a private mount namespace (root)";
  for (mode_t mask : {mode_t{000}, mode_t{022}, mode_t{077}}) {
    SCOPED_TRACE(::testing::Message() << "umask " << std::oct << mask);
    AgentProcess agent;
    agent.UseGroupFile("root:x:0:\ndovecot:x:4242:\n");
    mode_t old = umask(mask);
    bool started = agent.Start();
    umask(old);
    ASSERT_TRUE(started) << agent.Stderr();
    auto check = [&] {
      struct stat st {};
      ASSERT_EQ(lstat(agent.ModuleSocket().c_str(), &st), 0);
      EXPECT_TRUE(S_ISSOCK(st.st_mode));
      EXPECT_EQ(st.st_mode & 07777, 0660u);
      EXPECT_EQ(st.st_gid, 4242u);
      EXPECT_EQ(st.st_uid, geteuid());
      ASSERT_EQ(lstat(agent.FtpSocket().c_str(), &st), 0);
      EXPECT_TRUE(S_ISSOCK(st.st_mode));
      EXPECT_EQ(st.st_mode & 07777, 0600u);
      EXPECT_EQ(st.st_uid, geteuid());
    };
    check();
    const ino_t module0 = inodeOf(agent.ModuleSocket());
    ASSERT_TRUE(agent.Reload());
    check();
    EXPECT_EQ(inodeOf(agent.ModuleSocket()), module0);  // the same socket, served again
    ModuleClient module(agent.ModuleSocket(), agent.Key());
    EXPECT_TRUE(HasAction(module.Check("rita", "203.0.113.102"), "ZLK_OK"));
    ASSERT_TRUE(agent.Signal(SIGTERM));
    EXPECT_EQ(agent.WaitExit(), 0);
    EXPECT_EQ(inodeOf(agent.ModuleSocket()), 0u);
    EXPECT_EQ(inodeOf(agent.FtpSocket()), 0u);
  }
}

// Failures of the start itself: status 1 and the fatal line where the log went by then.
TEST(LifecycleE2E, StartFailuresEndWithStatusOneAndTheirMessage) {
  struct Case {
    const char* name;
    std::function<void(AgentProcess&)> setUp;
    std::function<std::string(AgentProcess&)> want;
    bool inLogFile;
  };
  const Case cases[] = {
      {"unreadable configuration", [](AgentProcess& a) { a.SetConfigText("[broken\n"); },
       [](AgentProcess&) { return std::string("start: fail to read config: "); }, false},
      {"log file in a missing directory", [](AgentProcess& a) { a.Set("log", a.File("missing/agent.log")); },
       [](AgentProcess& a) {
         return "start: log open: open " + a.File("missing/agent.log") + ": no such file or directory";
       },
       false},
      {"store that can be neither opened nor dropped",
       [](AgentProcess& a) { a.Set("mod_db_path", a.Dir().Write("db-file", "not a directory")); },
       [](AgentProcess&) { return std::string("start: database failover: "); }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AgentProcess agent;
    c.setUp(agent);
    ASSERT_TRUE(agent.Spawn());
    EXPECT_EQ(agent.WaitExit(), 1);
    std::string out = c.inLogFile ? agent.Log() : agent.Stderr();
    EXPECT_NE(out.find("level=fatal msg=\"" + c.want(agent)), std::string::npos) << out;
  }
}

// A reload never drops protection: a configuration file that is gone leaves the agent
// serving as it was (with an error line), and one on which no agent can start gives way
// to the configuration read before. Locks hold throughout; the process never ends.
TEST(LifecycleE2E, AReloadThatCannotTakeTheNewFileKeepsProtecting) {
  AgentProcess agent;
  agent.Set("USER_LOCK_ATTEMPTS", "2");
  agent.Set("failure_watchdog_enabled", "true");
  agent.Set("failure_watchdog_limit", "0");
  ASSERT_TRUE(agent.Start()) << agent.Stderr();
  ModuleClient module(agent.ModuleSocket(), agent.Key());
  for (const char* h : {"a", "b"}) EXPECT_EQ(module.Failed("vera", "203.0.113.110", {h}), "");
  ASSERT_TRUE(HasAction(module.Check("vera", "203.0.113.111"), "ZLK_BLOCKED"));

  std::filesystem::rename(agent.File("zlk.ini"), agent.File("zlk.ini.away"));
  ASSERT_TRUE(agent.Signal(SIGHUP));
  ASSERT_TRUE(
      agent.WaitForLog("reload failed, still serving with the configuration read before: "
                       "fail to read config: open " +
                       agent.File("zlk.ini") + ": no such file or directory"))
      << agent.Log();
  EXPECT_TRUE(HasAction(module.Check("vera", "203.0.113.111"), "ZLK_BLOCKED"));
  EXPECT_NE(agent.LogLines("reload failed")[0].find(" level=error "), std::string::npos) << agent.Log();

  // Readable, but its log file lies in a directory that does not exist.
  const std::string logPath = agent.LogPath();
  agent.Set("log", agent.File("missing/agent.log"));
  agent.WriteConfig();
  agent.Set("log", logPath);  // where the harness reads the log
  ASSERT_TRUE(agent.Reload()) << agent.Stderr();
  EXPECT_NE(
      agent.Stderr().find("reload failed, starting again with the configuration read before: start: log "
                          "open: open " +
                          agent.File("missing/agent.log")),
      std::string::npos)
      << agent.Stderr();
  EXPECT_TRUE(HasAction(module.Check("vera", "203.0.113.111"), "ZLK_BLOCKED"));
  // The log is back in its file, the old configuration's.
  EXPECT_TRUE(agent.WaitForLog("zelkora-pam " + std::string(settings::kVersion) +
                               " serving again with the configuration read before"))
      << agent.Log();
  // Neither failure was one of the service: the watchdog (limit 0) recorded nothing.
  EXPECT_FALSE(std::filesystem::exists(agent.TestRoot() + "/" +
                                       std::filesystem::path(settings::kWatchdogFile).filename().string()));

  ASSERT_TRUE(agent.Signal(SIGTERM));
  EXPECT_EQ(agent.WaitExit(), 0);
}

// A datagram socket standing for the service manager's notification socket.
class NotifySocket {
 public:
  explicit NotifySocket(std::string path) : path_(std::move(path)) {
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::memcpy(a.sun_path, path_.c_str(), path_.size() + 1);
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << path_;
  }
  ~NotifySocket() { close(fd_); }
  // The next message, waiting at most `limit`; "" when none came.
  std::string Next(int limitMs = 20000) {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, limitMs) <= 0) return "";
    char buf[512];
    ssize_t n = recv(fd_, buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
  }

 private:
  std::string path_;
  int fd_ = -1;
};

// `ctl` on a host where the agent idles: the socket unit's third socket is the admin
// socket, so the command starts the agent as a login does and gets its answer; the agent
// tells the service manager when it serves, and says when it starts and when it stops for
// idleness.
TEST(LifecycleE2E, CtlStartsAnIdleAgentThroughSocketActivation) {
  if (!AgentProcess::Private()) GTEST_SKIP() << "needs a private mount namespace (root)";
  if (!std::filesystem::exists("/usr/bin/systemd-socket-activate"))
    GTEST_SKIP() << "no systemd-socket-activate";
  AgentProcess agent;
  agent.UseSystemdRuntime();
  const std::string admin = agent.File("admin.sock");
  agent.Set("admin_socket", agent.File("elsewhere.sock"));  // the unit's socket wins
  agent.Set("idle_timeout", "1");
  NotifySocket notify(agent.File("notify.sock"));
  agent.UseLauncher({"/usr/bin/systemd-socket-activate", "-l", agent.ModuleSocket(), "-l", agent.FtpSocket(),
                     "-l", admin, "-E", "NOTIFY_SOCKET=" + agent.File("notify.sock")});
  ASSERT_TRUE(agent.Spawn());
  for (int i = 0; i < 2000 && !std::filesystem::exists(admin); ++i) usleep(5000);

  testing::TempDir out;
  const std::string outPath = out.File("ctl.out");
  const std::string cmd = std::string(ZLK_AGENT_BINARY) + " ctl --socket " + admin + " status > " + outPath;
  EXPECT_EQ(std::system(cmd.c_str()), 0) << agent.Stderr() << agent.Log();
  EXPECT_NE(ReadFile(outPath).find(std::string("version:     ") + settings::kVersion), std::string::npos)
      << ReadFile(outPath);
  EXPECT_EQ(notify.Next(), "READY=1");
  EXPECT_FALSE(std::filesystem::exists(agent.File("elsewhere.sock")));

  // One second without a connection: the agent stops itself, and says why.
  EXPECT_EQ(agent.WaitExit(), 0) << agent.Log();
  EXPECT_EQ(notify.Next(), "STOPPING=1");
  EXPECT_EQ(agent
                .LogLines(std::string("zelkora-pam ") + settings::kVersion + " started (configuration " +
                          agent.File("zlk.ini") + ")")
                .size(),
            1u)
      << agent.Log();
  EXPECT_EQ(agent.LogLines("level=info msg=\"stopping: no connection for 1 s (idle_timeout)").size(), 1u)
      << agent.Log();
  // The unit's socket is the manager's: still there after the agent ended.
  EXPECT_TRUE(std::filesystem::exists(admin));
}

}  // namespace
}  // namespace zlk::e2e
