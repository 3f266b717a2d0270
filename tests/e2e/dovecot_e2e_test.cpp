// A real Dovecot from Debian's packages, authenticating against a passwd-file (no PAM),
// asks the agent's policy endpoint before and after each IMAP login. The IMAP client
// names its address with the ID command (the test's Dovecot trusts loopback to do so, as
// a proxy would), so each login can come from an address of its own.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "harness/harness.hpp"
#include "testing/unix_peer.hpp"

namespace zlk::e2e {
namespace {

using namespace std::chrono_literals;

constexpr const char* kDovecot = "/usr/sbin/dovecot";
constexpr const char* kAPIKey = "dovecot-e2e-policy-key";

// One IMAP connection: the greeting, then tagged commands and their tagged answers.
class ImapClient {
 public:
  explicit ImapClient(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd_);
      fd_ = -1;
      return;
    }
    greeting_ = readUntil("\r\n", false);
  }
  ~ImapClient() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool Ready() const { return fd_ >= 0 && greeting_.starts_with("* OK"); }
  // The tagged answer line ("a1 OK ...", "a1 NO ..."), or "" when the server said nothing.
  std::string Command(const std::string& text) {
    const std::string tag = "a" + std::to_string(++n_);
    if (!testing::WriteAll(fd_, tag + " " + text + "\r\n")) return "";
    std::string got = readUntil("\r\n" + tag + " ", true);
    const size_t at = got.rfind(tag + " ");
    return at == std::string::npos ? "" : got.substr(at, got.find("\r\n", at) - at);
  }
  std::string Login(const std::string& user, const std::string& password, const std::string& fromIP) {
    Command("ID (\"x-originating-ip\" \"" + fromIP + "\")");
    return Command("LOGIN \"" + user + "\" \"" + password + "\"");
  }

 private:
  // Reads until `needle` arrived (with `lineStart`, at the start of a line, and then the
  // rest of that line), or 20 s passed.
  std::string readUntil(const std::string& needle, bool lineStart) {
    std::string got;
    const bool wholeLine = lineStart;
    const auto end = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < end) {
      const std::string seen = lineStart ? "\r\n" + got : got;
      const size_t at = seen.find(needle);
      if (at != std::string::npos &&
          (!wholeLine || seen.find("\r\n", at + needle.size()) != std::string::npos)) {
        return got;
      }
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 200) <= 0) continue;
      char buf[4096];
      ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
    }
    return got;
  }

  int fd_ = -1;
  int n_ = 0;
  std::string greeting_;
};

// A Dovecot master with a configuration of the test's own, in the foreground.
class DovecotProcess {
 public:
  DovecotProcess(const testing::TempDir& dir, int policyPort, bool rejectOnFail) : dir_(dir) {
    imapPort_ = testing::UnusedLoopbackPort(SOCK_STREAM);
    // The mail processes run as nobody: their directory must be theirs to write.
    mail_ = dir_.File("mail");
    ::mkdir(mail_.c_str(), 0777);
    ::chmod(mail_.c_str(), 0777);
    ::chmod(dir_.Path().c_str(), 0755);
    std::ofstream(dir_.File("passwd")) << "alice:{PLAIN}right-password::::::\n"
                                       << "bob:{PLAIN}bobs-password::::::\n";
    std::ofstream conf(dir_.File("dovecot.conf"));
    conf << "base_dir = " << dir_.File("run") << "\n"
         << "state_dir = " << dir_.File("state") << "\n"
         << "instance_name = zlk-e2e-" << imapPort_ << "\n"
         << "log_path = " << dir_.File("dovecot.log") << "\n"
         << "protocols = imap\n"
         << "listen = 127.0.0.1\n"
         << "ssl = no\n"
         << "disable_plaintext_auth = no\n"
         << "auth_mechanisms = plain login\n"
         << "auth_failure_delay = 0\n"
         << "auth_cache_size = 0\n"
         << "login_trusted_networks = 127.0.0.0/8\n"
         << "first_valid_uid = 1\n"
         << "mail_location = maildir:" << mail_ << "/%u\n"
         << "passdb {\n  driver = passwd-file\n  args = " << dir_.File("passwd") << "\n}\n"
         << "userdb {\n  driver = static\n  args = uid=nobody gid=nogroup home=" << mail_ << "/%u\n}\n"
         << "service imap-login {\n  inet_listener imap {\n    address = 127.0.0.1\n    port = " << imapPort_
         << "\n  }\n  inet_listener imaps {\n    port = 0\n  }\n}\n"
         << "service auth {\n  user = root\n}\n"
         << "service auth-worker {\n  user = root\n}\n"
         << "service stats {\n  unix_listener stats-writer {\n    mode = 0666\n  }\n}\n"
         << "auth_policy_server_url = http://127.0.0.1:" << policyPort << "/\n"
         << "auth_policy_server_api_header = X-API-Key: " << kAPIKey << "\n"
         << "auth_policy_hash_nonce = e2e-nonce\n"
         << "auth_policy_hash_truncate = 64\n"
         << "auth_policy_server_timeout_msecs = 2000\n"
         << "auth_policy_reject_on_fail = " << (rejectOnFail ? "yes" : "no") << "\n";
  }
  ~DovecotProcess() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int st = 0;
      ::waitpid(pid_, &st, 0);
    }
  }
  bool Start() {
    pid_ = ::fork();
    if (pid_ == 0) {
      const std::string log = dir_.File("dovecot.stderr");
      int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      if (fd >= 0) {
        ::dup2(fd, 1);
        ::dup2(fd, 2);
      }
      const std::string conf = dir_.File("dovecot.conf");
      ::execl(kDovecot, kDovecot, "-F", "-c", conf.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    // Ready once the IMAP port greets.
    const auto end = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < end) {
      if (ImapClient(imapPort_).Ready()) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }
  int ImapPort() const { return imapPort_; }
  std::string Log() const {
    return ReadFile(dir_.File("dovecot.log")) + ReadFile(dir_.File("dovecot.stderr"));
  }

 private:
  const testing::TempDir& dir_;
  std::string mail_;
  int imapPort_ = 0;
  pid_t pid_ = -1;
};

bool ok(const std::string& answer) {
  return answer.find(" OK ") != std::string::npos;
}

class DovecotE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::access(kDovecot, X_OK) != 0) GTEST_SKIP() << "no " << kDovecot;
    policyPort = testing::UnusedLoopbackPort(SOCK_STREAM);
    ASSERT_GT(policyPort, 0);
    std::ofstream(agent.File("policy.key")) << kAPIKey << "\n";
    agent.Set("policy_listen", "127.0.0.1:" + std::to_string(policyPort));
    agent.Set("policy_api_key_file", agent.File("policy.key"));
    agent.Set("USER_LOCK_ATTEMPTS", "3");
    agent.Set("IP_LOCK_ATTEMPTS", "5");
  }
  void startAll(bool rejectOnFail = false) {
    ASSERT_TRUE(agent.Start()) << agent.Stderr() << agent.Log();
    ASSERT_TRUE(agent.WaitForLog("dovecot policy endpoint")) << agent.Log();
    dovecot = std::make_unique<DovecotProcess>(dovecotDir, policyPort, rejectOnFail);
    ASSERT_TRUE(dovecot->Start()) << dovecot->Log();
  }
  std::string login(const std::string& user, const std::string& password, const std::string& ip) {
    ImapClient c(dovecot->ImapPort());
    if (!c.Ready()) return "no greeting";
    return c.Login(user, password, ip);
  }

  AgentProcess agent;
  testing::TempDir dovecotDir;
  std::unique_ptr<DovecotProcess> dovecot;
  int policyPort = 0;
};

TEST_F(DovecotE2E, LoginsFollowTheAgentsRules) {
  startAll();
  EXPECT_TRUE(ok(login("alice", "right-password", "192.0.2.10"))) << dovecot->Log() << agent.Log();
  // The same wrong password again and again counts once: the right one still works. Each
  // failure comes from an address of its own, so that Dovecot's own delay after failures
  // from one address does not slow the test.
  for (int i = 0; i < 4; ++i)
    EXPECT_FALSE(ok(login("bob", "same-wrong", "192.0.2." + std::to_string(40 + i))));
  EXPECT_TRUE(ok(login("bob", "bobs-password", "192.0.2.11"))) << dovecot->Log() << agent.Log();
  // Three distinct wrong passwords lock the account: the right one is refused then, from
  // any address.
  int n = 0;
  for (const char* pw : {"wrong-1", "wrong-2", "wrong-3"}) {
    EXPECT_FALSE(ok(login("alice", pw, "192.0.2." + std::to_string(50 + n++))));
  }
  EXPECT_FALSE(ok(login("alice", "right-password", "198.51.100.20"))) << dovecot->Log();
  EXPECT_TRUE(agent.WaitForLog("mail login refused")) << agent.Log();

  // An address locked by the module's failed logins is refused by Dovecot too.
  ModuleClient module(agent.ModuleSocket(), agent.Key());
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(module.Failed("user" + std::to_string(i), "203.0.113.50", {"pw" + std::to_string(i)}), "");
  }
  ASSERT_TRUE(HasAction(module.Check("someone", "203.0.113.50"), "ZLK_BLOCKED"));
  EXPECT_FALSE(ok(login("bob", "bobs-password", "203.0.113.50"))) << dovecot->Log();
  EXPECT_TRUE(ok(login("bob", "bobs-password", "203.0.113.51"))) << dovecot->Log();
}

// With the agent gone, Dovecot decides by its own auth_policy_reject_on_fail, at once
// (a refused connection), not after its time-out.
TEST_F(DovecotE2E, AgentDownFailsOpenWithoutRejectOnFail) {
  startAll(false);
  ASSERT_TRUE(ok(login("bob", "bobs-password", "192.0.2.30"))) << dovecot->Log() << agent.Log();
  agent.Signal(SIGTERM);
  ASSERT_EQ(agent.WaitExit(), 0);
  EXPECT_TRUE(ok(login("bob", "bobs-password", "192.0.2.30"))) << dovecot->Log();
}

TEST_F(DovecotE2E, AgentDownRefusesWithRejectOnFail) {
  startAll(true);
  ASSERT_TRUE(ok(login("bob", "bobs-password", "192.0.2.30"))) << dovecot->Log() << agent.Log();
  agent.Signal(SIGTERM);
  ASSERT_EQ(agent.WaitExit(), 0);
  EXPECT_FALSE(ok(login("bob", "bobs-password", "192.0.2.30"))) << dovecot->Log();
}

}  // namespace
}  // namespace zlk::e2e
