// pam_zelkora.so loaded by the real libpam (pam_driver, a private configuration
// directory) against the real agent: locks, the message a refused user sees, the
// fingerprint that counts one wrong password once, a success that clears, and what the
// login does when the agent is down, hung, failing or refusing the module's key.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <security/_pam_types.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "e2e/pam_stack.hpp"
#include "harness/harness.hpp"
#include "testing/foreign_listener.hpp"
#include "testing/hidden_text.hpp"
#include "testing/unix_peer.hpp"

namespace zlk::e2e {
namespace {

using namespace std::chrono_literals;

// Far above any limit used here, far below "hangs".
constexpr auto kBound = 15s;

// The module believes only an agent running as root unless the line names its user: the
// agent of a test run by another user runs as that user.
std::string AgentUidOption() {
  return geteuid() == 0 ? "" : "agent_uid=" + std::to_string(geteuid()) + " ";
}

class PamE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    // Only the account rule counts here unless a test says otherwise.
    agent_.Set("USER_LOCK_ATTEMPTS", "3");
    agent_.Set("IP_LOCK_ATTEMPTS", "1000");
    agent_.Set("USER_IP_LOCK_ATTEMPTS", "1000");
    agent_.Set("USER_IP_LOCK_AUTOWHITELIST_TIMEOUT", "0");
  }
  std::string Options(const std::string& extra = "") const {
    return "socket=" + agent_.ModuleSocket() + " key_file=" + agent_.File("key") + " timeout=5000 " +
           AgentUidOption() + extra;
  }
  AgentProcess agent_;
};

// A clean exit of pam_driver also says that no sanitizer found fault with the module.
bool Refused(const Login& l) {
  return l.exit == 0 && l.auth == PAM_AUTH_ERR;
}
bool LoggedIn(const Login& l) {
  return l.exit == 0 && l.auth == PAM_SUCCESS && l.account == PAM_SUCCESS;
}

TEST_F(PamE2E, WrongPasswordsLockTheAccountAndTheUserSeesWhy) {
  ASSERT_TRUE(agent_.Start());
  PamStack pam(Options());
  pam.AddUser("alice", "s3cret-pw");
  std::optional<SyslogPeer> syslog;
  std::string devLog;
  if (AgentProcess::Private()) {
    syslog.emplace(agent_.File("syslog.sock"));
    devLog = agent_.File("syslog.sock");
  }
  for (int i = 0; i < 3; ++i) {
    Login l = pam.Run("alice", "wrong-" + std::to_string(i), "203.0.113.10", devLog);
    EXPECT_TRUE(Refused(l)) << i;
    EXPECT_TRUE(l.errors.empty()) << i;
  }
  Login l = pam.Run("alice", "s3cret-pw", "203.0.113.10", devLog);
  EXPECT_TRUE(Refused(l));
  const std::string want =
      "[ZLK_UL] The account alice has been temporarily locked by Zelkora PAM(203.0.113.10)";
  EXPECT_EQ(l.errors, std::vector<std::string>{want});
  if (syslog) {
    ASSERT_TRUE(syslog->WaitFor(1));
    bool found = false;
    for (const auto& r : syslog->Records())
      found |= r.find("pam_zelkora(zlk-test:auth): " + want) != std::string::npos;
    EXPECT_TRUE(found);
  } else {
    GTEST_LOG_(INFO) << "no private mount namespace: the syslog line is not checked";
  }
  // The other accounts log in as before.
  pam.AddUser("bob", "pw");
  EXPECT_TRUE(LoggedIn(pam.Run("bob", "pw", "203.0.113.10")));
  // The password never leaves the module.
  EXPECT_EQ(agent_.Log().find("wrong-0"), std::string::npos);
  EXPECT_EQ(agent_.Log().find("s3cret-pw"), std::string::npos);
}

TEST_F(PamE2E, TheSameWrongPasswordCountsOnce) {
  agent_.Set("USER_LOCK_ATTEMPTS", "2");
  ASSERT_TRUE(agent_.Start());
  PamStack pam(Options());
  pam.AddUser("carol", "right");
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(Refused(pam.Run("carol", "same-wrong", "203.0.113.11")));
  EXPECT_TRUE(LoggedIn(pam.Run("carol", "right", "203.0.113.11")));
}

TEST_F(PamE2E, WithoutThePasswordEveryFailureCounts) {
  agent_.Set("USER_LOCK_ATTEMPTS", "2");
  ASSERT_TRUE(agent_.Start());
  PamStack pam(Options(), "zlk-test", /*authtok=*/false);
  EXPECT_TRUE(pam.Run("frank", "", "203.0.113.14").errors.empty());
  EXPECT_TRUE(pam.Run("frank", "", "203.0.113.14").errors.empty());
  Login l = pam.Run("frank", "", "203.0.113.14");
  EXPECT_TRUE(Refused(l));
  EXPECT_EQ(l.errors.size(), 1u);
}

// What sshd hands PAM for an account the host does not have: a junk text as long as the
// typed password. Two failures with it are two attempts, not one.
TEST_F(PamE2E, SshdStandInPasswordCountsEveryTime) {
  agent_.Set("USER_LOCK_ATTEMPTS", "2");
  ASSERT_TRUE(agent_.Start());
  PamStack pam(Options());
  const std::string standIn = "\b\n\r\177INCORRECT\b\n\r";  // for a typed password of 12 bytes
  EXPECT_TRUE(pam.Run("ghost", standIn, "203.0.113.15").errors.empty());
  EXPECT_TRUE(pam.Run("ghost", standIn, "203.0.113.15").errors.empty());
  Login l = pam.Run("ghost", standIn, "203.0.113.15");
  EXPECT_TRUE(Refused(l));
  EXPECT_EQ(l.errors.size(), 1u) << "the account is locked";
}

TEST_F(PamE2E, ASuccessfulLoginClearsTheAccount) {
  ASSERT_TRUE(agent_.Start());
  PamStack pam(Options());
  pam.AddUser("dave", "right");
  for (int round = 0; round < 2; ++round) {
    EXPECT_TRUE(Refused(pam.Run("dave", "a" + std::to_string(round), "203.0.113.12")));
    EXPECT_TRUE(Refused(pam.Run("dave", "b" + std::to_string(round), "203.0.113.12")));
    EXPECT_TRUE(LoggedIn(pam.Run("dave", "right", "203.0.113.12"))) << round;  // 4 failures in all by now
  }
  for (const char* pw : {"c", "d", "e"}) EXPECT_TRUE(Refused(pam.Run("dave", pw, "203.0.113.12")));
  EXPECT_FALSE(pam.Run("dave", "right", "203.0.113.12").errors.empty());
}

TEST_F(PamE2E, HostileAccountNamesAreLockedLikeAnyOther) {
  agent_.Set("USER_LOCK_ATTEMPTS", "1");
  ASSERT_TRUE(agent_.Start());
  PamStack pam(Options());
  // One name holding a character of each class that shows as nothing or reorders text.
  std::string hidden = "r";
  for (const auto& c : testing::HiddenClasses()) hidden += testing::Utf8(c.codePoints.back()) + "o";
  const std::string users[] = {"a\"b\\c<d>&{}",
                               "x\x01y\x1b[2J\x7f",
                               "\xff\xfe\xc0\xaf",
                               "e user=root level=error",
                               "203.0.113.77",
                               "f/../g|h",
                               hidden};
  for (const auto& u : users) pam.AddUser(u, "right");
  for (const auto& u : users) {
    SCOPED_TRACE(u);
    EXPECT_TRUE(LoggedIn(pam.Run(u, "right", "198.51.100.1")));
    EXPECT_TRUE(Refused(pam.Run(u, "wrong", "198.51.100.1")));
    Login l = pam.Run(u, "right", "198.51.100.1");
    EXPECT_TRUE(Refused(l));
    ASSERT_EQ(l.errors.size(), 1u);
    EXPECT_TRUE(l.errors[0].starts_with("[ZLK_UL] The account ")) << l.errors[0];
    for (unsigned char c : l.errors[0]) EXPECT_TRUE(c >= 0x20 && c != 0x7f) << l.errors[0];
    for (const auto& c : testing::HiddenClasses()) {
      for (char32_t cp : c.codePoints)
        EXPECT_EQ(l.errors[0].find(testing::Utf8(cp)), std::string::npos) << c.name;
    }
  }
  // The agent's log shows the name escaped.
  const std::string log = agent_.Log();
  for (const auto& c : testing::HiddenClasses()) {
    for (char32_t cp : c.codePoints) EXPECT_EQ(log.find(testing::Utf8(cp)), std::string::npos) << c.name;
  }
  EXPECT_EQ(agent_.CountLog("Incorrect signature"), 0);
  EXPECT_EQ(agent_.CountLog("parse request"), 0);
}

// A stand-in for an agent that cannot decide: it answers every request with ZLK_FAILURE.
class FailingAgent {
 public:
  explicit FailingAgent(const std::string& path) {
    fd_ = testing::ListenUnixAt(path, 8);
    EXPECT_GE(fd_, 0) << path;
    thread_ = std::thread([this] {
      for (;;) {
        int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;
        char buf[2048];
        if (read(c, buf, sizeof(buf)) > 0) {
          const char reply[] = R"({"action":"ZLK_FAILURE","message":"Internal error"})";
          (void)!write(c, reply, sizeof(reply) - 1);
        }
        close(c);
      }
    });
  }
  ~FailingAgent() {
    shutdown(fd_, SHUT_RDWR);
    thread_.join();
    close(fd_);
  }

 private:
  int fd_;
  std::thread thread_;
};

// A socket that takes connections into its backlog and never answers: a hung agent.
class HungAgent {
 public:
  explicit HungAgent(const std::string& path) {
    fd_ = testing::ListenUnixAt(path, 8);
    EXPECT_GE(fd_, 0) << path;
  }
  ~HungAgent() { close(fd_); }

 private:
  int fd_;
};

TEST_F(PamE2E, NoDecisionLetsTheLoginGoOnUnlessFailClosed) {
  ASSERT_TRUE(agent_.Start());
  testing::TempDir dir;
  FailingAgent failing(dir.File("failing.sock"));
  HungAgent hung(dir.File("hung.sock"));
  const std::string wrongKey = dir.Write("wrong.key", "not-the-agent's-key\n");
  // A key file that is a FIFO nobody writes: reading it would block the login for ever.
  const std::string fifo = dir.File("fifo.key");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  struct Case {
    const char* name;
    std::string options;
  } cases[] = {
      {"agent down", "socket=" + dir.File("missing.sock") + " key_file=" + agent_.File("key")},
      {"agent hung", "socket=" + dir.File("hung.sock") + " key_file=" + agent_.File("key")},
      {"agent answers ZLK_FAILURE", "socket=" + dir.File("failing.sock") + " key_file=" + agent_.File("key")},
      {"wrong key", "socket=" + agent_.ModuleSocket() + " key_file=" + wrongKey},
      {"key file is a FIFO", "socket=" + agent_.ModuleSocket() + " key_file=" + fifo},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PamStack open(c.options + " timeout=300");
    open.AddUser("erin", "right");
    Login l = open.Run("erin", "right", "203.0.113.13");
    EXPECT_TRUE(LoggedIn(l));
    EXPECT_TRUE(l.errors.empty());
    EXPECT_LT(l.took, kBound);
    // A wrong password is still wrong.
    EXPECT_TRUE(Refused(open.Run("erin", "wrong", "203.0.113.13")));

    PamStack closed(c.options + " timeout=300 fail_closed");
    closed.AddUser("erin", "right");
    l = closed.Run("erin", "right", "203.0.113.13");
    EXPECT_TRUE(Refused(l));
    EXPECT_LT(l.took, kBound);
  }
  // The agent dropped the requests signed with the wrong key and recorded nothing.
  EXPECT_GE(agent_.CountLog("Incorrect signature"), 6);
  PamStack right(Options());
  right.AddUser("erin", "right");
  EXPECT_TRUE(LoggedIn(right.Run("erin", "right", "203.0.113.13")));
}

// A stand-in for the agent, run by root in the test, that answers every "check" with
// ZLK_OK and counts the connections it gets: the module's lines that must not reach any
// agent are checked against it.
class CountingAgent {
 public:
  explicit CountingAgent(const std::string& path)
      : server_(path, [](int c) {
          char buf[4096];
          ssize_t n = read(c, buf, sizeof(buf));
          if (n > 0 && std::string_view(buf, static_cast<size_t>(n)).find(R"("type":"check")") !=
                           std::string_view::npos) {
            const char reply[] = R"({"action":"ZLK_OK","message":""})";
            (void)!write(c, reply, sizeof(reply) - 1);
          }
        }) {}
  int Connections() const { return server_.Accepted(); }
  const std::string& Path() const { return server_.Path(); }

 private:
  testing::UnixServer server_;
};

// A local user who binds the agent's socket path (while the agent is down, or in a
// directory left writable) used to be believed: its ZLK_OK let a locked account in even
// with fail_closed, its text was shown to the user, and it received every fingerprint.
TEST_F(PamE2E, AFakeAgentOfAnotherUserIsNotBelieved) {
  uid_t nobody = 0;
  gid_t nogroup = 0;
  if (geteuid() != 0 || !testing::NobodyIds(&nobody, &nogroup))
    GTEST_SKIP() << "needs root and a nobody user";
  ASSERT_TRUE(agent_.Start());
  testing::TempDir dir;
  ASSERT_EQ(chmod(dir.Path().c_str(), 0711), 0);
  testing::ForeignListener fake(dir.File("open"), "agent.sock", nobody, nogroup,
                                R"({"action":"ZLK_BLOCKED","message":"Locked: call +1 555 0100 to unlock"})");
  ASSERT_TRUE(fake.Started());
  const std::string options = "socket=" + fake.Path() + " key_file=" + agent_.File("key") + " timeout=2000 ";

  PamStack open(options);
  open.AddUser("erin", "right");
  Login l = open.Run("erin", "right", "203.0.113.30");
  EXPECT_TRUE(LoggedIn(l));
  EXPECT_TRUE(l.errors.empty()) << l.errors[0];
  EXPECT_TRUE(Refused(open.Run("erin", "wrong", "203.0.113.30")));
  PamStack closed(options + "fail_closed");
  closed.AddUser("erin", "right");
  l = closed.Run("erin", "right", "203.0.113.30");
  EXPECT_TRUE(Refused(l));
  EXPECT_TRUE(l.errors.empty()) << l.errors[0];
  // check + success, check + failed, check: five connections, not a byte on any.
  const auto got = fake.Received(5, std::chrono::seconds(10));
  EXPECT_EQ(got, std::vector<std::string>(5, "")) << (got.empty() ? "" : got[0]);

  // Named on the line as the agent's user, it is the agent.
  PamStack named(options + "agent_uid=" + std::to_string(nobody));
  named.AddUser("erin", "right");
  l = named.Run("erin", "right", "203.0.113.30");
  EXPECT_TRUE(Refused(l));
  EXPECT_EQ(l.errors, std::vector<std::string>{"Locked: call +1 555 0100 to unlock"});
  EXPECT_NE(fake.Received(6, std::chrono::seconds(10)).back().find(R"("user":"erin")"), std::string::npos);
}

// Whoever can change the key can sign a "success" that clears an account: a key file that
// is a symbolic link, is not root's, or that group or others may write is not used at all
// (no request is sent), and the login goes on or is refused as fail_closed says.
TEST_F(PamE2E, KeyFilesAnyoneElseCouldChangeAreRefused) {
  uid_t nobody = 0;
  gid_t nogroup = 0;
  if (geteuid() != 0 || !testing::NobodyIds(&nobody, &nogroup))
    GTEST_SKIP() << "needs root to give files away";
  testing::TempDir dir;
  CountingAgent agent(dir.File("agent.sock"));
  const std::string good = dir.Write("good.key", "the-key\n");
  ASSERT_EQ(chmod(good.c_str(), 0600), 0);
  struct Case {
    const char* name;
    std::function<void(const std::string& path)> make;
    bool refused;
  } cases[] = {
      {"root's, 0600", [&](const std::string& p) { (void)!link(good.c_str(), p.c_str()); }, false},
      {"root's, 0644 (readable is the admin's choice)",
       [&](const std::string& p) { dir.Write(p.substr(dir.Path().size() + 1), "k"), chmod(p.c_str(), 0644); },
       false},
      {"a symbolic link to root's 0600 key",
       [&](const std::string& p) { (void)!symlink(good.c_str(), p.c_str()); }, true},
      {"owned by nobody",
       [&](const std::string& p) {
         dir.Write(p.substr(dir.Path().size() + 1), "k"), chmod(p.c_str(), 0600);
         (void)!chown(p.c_str(), nobody, nogroup);
       },
       true},
      {"group-writable",
       [&](const std::string& p) { dir.Write(p.substr(dir.Path().size() + 1), "k"), chmod(p.c_str(), 0620); },
       true},
      {"writable by others",
       [&](const std::string& p) { dir.Write(p.substr(dir.Path().size() + 1), "k"), chmod(p.c_str(), 0602); },
       true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string key = dir.File("key" + std::to_string(++n));
    c.make(key);
    const int before = agent.Connections();
    PamStack open("socket=" + agent.Path() + " key_file=" + key + " timeout=2000");
    open.AddUser("erin", "right");
    EXPECT_TRUE(LoggedIn(open.Run("erin", "right", "203.0.113.31")));
    PamStack closed("socket=" + agent.Path() + " key_file=" + key + " timeout=2000 fail_closed");
    closed.AddUser("erin", "right");
    Login l = closed.Run("erin", "right", "203.0.113.31");
    EXPECT_EQ(Refused(l), c.refused);
    EXPECT_EQ(agent.Connections() - before, c.refused ? 0 : 4);
  }
}

// The built-in key is the same on every server of a build: each use is a warning.
TEST_F(PamE2E, EveryUseOfTheFallbackKeyIsAWarning) {
  if (!AgentProcess::Private()) GTEST_SKIP() << "needs a private mount namespace for the module's syslog";
  testing::TempDir dir;
  CountingAgent agent(dir.File("agent.sock"));
  SyslogPeer syslog(dir.File("syslog.sock"));
  PamStack pam("socket=" + agent.Path() + " key_file=" + dir.File("missing.key") + " timeout=2000");
  // Wrong passwords (the private /dev of the driver's syslog leaves the password module
  // without /dev/null): check and failed, twice.
  for (int i = 0; i < 2; ++i)
    EXPECT_TRUE(Refused(pam.Run("erin", "wrong", "203.0.113.32", dir.File("syslog.sock"))));
  EXPECT_EQ(agent.Connections(), 4);
  // The driver has sent every record by now; the peer may not have read them all (the
  // password module's own lines come in between).
  int warnings = 0;
  std::string all;
  for (size_t seen = 0; warnings < 4;) {
    if (!syslog.WaitFor(seen + 1)) break;
    const auto records = syslog.Records();
    warnings = 0, all.clear();
    for (const auto& r : records) {
      all += r + "\n";
      if (r.find("using the built-in fallback key") == std::string::npos) continue;
      ++warnings;
      EXPECT_EQ(r.rfind("<84>", 0), 0u) << r;  // authpriv.warning
    }
    seen = records.size();
  }
  EXPECT_EQ(warnings, 4) << all;
}

// "check success" on one line once sent a "success" before any password was asked for,
// which cleared the account and auto-whitelisted the pair. Two modes are a service error.
TEST_F(PamE2E, TwoModesOnALineAreAServiceError) {
  testing::TempDir dir;
  CountingAgent agent(dir.File("agent.sock"));
  PamStack pam("socket=" + agent.Path() + " key_file=" + dir.File("missing.key") + " timeout=2000 success");
  pam.AddUser("erin", "right");
  Login l = pam.Run("erin", "right", "203.0.113.33");
  EXPECT_EQ(l.exit, 0);
  EXPECT_EQ(l.auth, PAM_SERVICE_ERR);
  EXPECT_EQ(agent.Connections(), 0);
}

// A name too long to fit a request whole used to skip the check, even from a locked
// address, and its failures never counted. It now goes as its digest form: the address
// rule refuses it, and its own failures lock it like any account.
TEST_F(PamE2E, ATooLongNameMeetsTheAddressAndAccountRules) {
  agent_.Set("IP_LOCK_ATTEMPTS", "4");
  ASSERT_TRUE(agent_.Start());
  PamStack pam(Options());
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(Refused(pam.Run("m" + std::to_string(i), "guess", "203.0.113.34")));
  const std::string huge(3000, 'x');
  Login l = pam.Run(huge, "guess", "203.0.113.34");
  EXPECT_TRUE(Refused(l));
  EXPECT_EQ(l.errors,
            std::vector<std::string>{"[ZLK_IPL] The IP 203.0.113.34 has been locked by Zelkora PAM"});

  // From a fresh address: three failures of the same long name lock it (the address, at
  // three of four, does not lock).
  for (int i = 0; i < 3; ++i) {
    l = pam.Run(huge, "guess-" + std::to_string(i), "203.0.113.35");
    EXPECT_TRUE(Refused(l));
    EXPECT_TRUE(l.errors.empty()) << l.errors[0];
  }
  l = pam.Run(huge, "another", "203.0.113.35");
  ASSERT_EQ(l.errors.size(), 1u);
  EXPECT_TRUE(l.errors[0].starts_with("[ZLK_UL] The account " + std::string(32, 'x') + "...sha256:"))
      << l.errors[0];
  EXPECT_EQ(agent_.CountLog("cannot build"), 0);
}

// Runs pamtester with the stack as /etc/pam.d in a private mount namespace, `password`
// on standard input; returns what it printed, or nullopt when it could not run.
std::optional<std::string> pamtester(const PamStack& pam, const std::string& user,
                                     const std::string& password, const std::string& rhost) {
  int in[2], out[2];
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return std::nullopt;
  const std::string confDir = pam.ConfDir(), rhostItem = "rhost=" + rhost;
  pid_t pid = fork();
  if (pid == 0) {
    dup2(in[0], 0), dup2(out[1], 1), dup2(out[1], 2);
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount(confDir.c_str(), "/etc/pam.d", nullptr, MS_BIND, nullptr) != 0) {
      _exit(126);
    }
    execl(ZLK_PAMTESTER, ZLK_PAMTESTER, "-I", rhostItem.c_str(), pam.Service().c_str(), user.c_str(),
          "authenticate", "acct_mgmt", static_cast<char*>(nullptr));
    _exit(127);
  }
  close(in[0]), close(out[1]);
  const std::string line = password + "\n";
  (void)!write(in[1], line.data(), line.size());
  close(in[1]);
  std::string text;
  char buf[4096];
  for (ssize_t n; (n = read(out[0], buf, sizeof(buf))) > 0;) text.append(buf, static_cast<size_t>(n));
  close(out[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) >= 126) return std::nullopt;
  return text;
}

// The README's way to try a stack: pamtester on the service.
TEST_F(PamE2E, PamtesterShowsTheRefusal) {
  if (ZLK_PAM_SANITIZED) GTEST_SKIP() << "the module is built with sanitizers and cannot load into pamtester";
  if (std::string(ZLK_PAMTESTER).empty()) GTEST_SKIP() << "pamtester not installed";
  if (!AgentProcess::Private()) GTEST_SKIP() << "needs root and mount namespaces for a private /etc/pam.d";
  agent_.Set("USER_LOCK_ATTEMPTS", "1");
  ASSERT_TRUE(agent_.Start());
  PamStack pam(Options());
  pam.AddUser("gina", "right");
  auto ok = pamtester(pam, "gina", "right", "203.0.113.15");
  ASSERT_TRUE(ok);
  EXPECT_NE(ok->find("successfully authenticated"), std::string::npos) << *ok;
  auto wrong = pamtester(pam, "gina", "wrong", "203.0.113.15");
  ASSERT_TRUE(wrong);
  EXPECT_NE(wrong->find("Authentication failure"), std::string::npos) << *wrong;
  auto refused = pamtester(pam, "gina", "right", "203.0.113.15");
  ASSERT_TRUE(refused);
  EXPECT_NE(
      refused->find("[ZLK_UL] The account gina has been temporarily locked by Zelkora PAM(203.0.113.15)"),
      std::string::npos)
      << *refused;
  EXPECT_NE(refused->find("Authentication failure"), std::string::npos) << *refused;
}

}  // namespace
}  // namespace zlk::e2e
