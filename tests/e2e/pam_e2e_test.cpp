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
#include "testing/unix_peer.hpp"

namespace zlk::e2e {
namespace {

using namespace std::chrono_literals;

// Far above any limit used here, far below "hangs".
constexpr auto kBound = 15s;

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
    return "socket=" + agent_.ModuleSocket() + " key_file=" + agent_.File("key") + " timeout=5000 " + extra;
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
  const std::string users[] = {"a\"b\\c<d>&{}",           "x\x01y\x1b[2J\x7f", "\xff\xfe\xc0\xaf",
                               "e user=root level=error", "203.0.113.77",      "f/../g|h"};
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
