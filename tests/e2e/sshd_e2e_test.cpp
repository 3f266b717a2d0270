// pam_zelkora.so in a real sshd (Debian's openssh-server) on a loopback port, logins with
// sshpass. sshd runs in a private mount namespace whose /etc/pam.d is the test's own
// stack and whose /run is empty, so the host's configuration is neither read nor changed.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <thread>

#include "e2e/pam_stack.hpp"
#include "e2e/recording_agent.hpp"
#include "harness/harness.hpp"

namespace zlk::e2e {
namespace {

using namespace std::chrono_literals;

// Runs a program (stdout and stderr to `log`), waits at most `limit`; its exit code, or -1.
int runProgram(std::vector<std::string> args, const std::string& log, std::chrono::seconds limit = 30s) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    int in = open("/dev/null", O_RDONLY);
    dup2(in, 0), dup2(fd, 1), dup2(fd, 2);
    setsid();  // no controlling terminal: sshpass gives ssh its own
    execv(argv[0], argv.data());
    _exit(127);
  }
  for (auto until = std::chrono::steady_clock::now() + limit;;) {
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    if (std::chrono::steady_clock::now() > until) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
      return -1;
    }
    std::this_thread::sleep_for(10ms);
  }
}

int freeLoopbackPort() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(a);
  int port = -1;
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
    port = ntohs(a.sin_port);
  }
  close(fd);
  return port;
}

bool listening(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
  close(fd);
  return ok;
}

// sshd in its own mount namespace with the stack's configuration as /etc/pam.d.
class Sshd {
 public:
  Sshd(const PamStack& pam, const testing::TempDir& dir) : dir_(dir) {
    port_ = freeLoopbackPort();
    runProgram({ZLK_SSH_KEYGEN, "-q", "-t", "ed25519", "-N", "", "-f", dir.File("host_key")},
               dir.File("keygen.log"));
    dir.Write("sshd_config", "Port " + std::to_string(port_) + "\nListenAddress 127.0.0.1\nHostKey " +
                                 dir.File("host_key") + "\nPidFile " + dir.File("sshd.pid") +
                                 "\nUsePAM yes\nPasswordAuthentication yes\nKbdInteractiveAuthentication no\n"
                                 "PubkeyAuthentication no\nPermitRootLogin yes\nStrictModes no\nUseDNS no\n"
                                 "MaxAuthTries 1\nLogLevel VERBOSE\n");
    // sshd's PAM service is named after the program: "sshd".
    std::filesystem::create_directories(dir.File("pam.d"));
    dir.Write("pam.d/sshd", pam.Text());
    const std::string pamDir = dir.File("pam.d"), config = dir.File("sshd_config"),
                      log = dir.File("sshd.log");
    pid_ = fork();
    if (pid_ == 0) {
      int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
      dup2(fd, 1), dup2(fd, 2);
      if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
          mount(pamDir.c_str(), "/etc/pam.d", nullptr, MS_BIND, nullptr) != 0 ||
          mount("tmpfs", "/run", "tmpfs", 0, "mode=0755") != 0 || mkdir("/run/sshd", 0755) != 0) {
        perror("private view");
        _exit(126);
      }
      execl(ZLK_SSHD, ZLK_SSHD, "-D", "-e", "-f", config.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    for (auto until = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < until;) {
      if (listening(port_)) {
        up_ = true;
        break;
      }
      std::this_thread::sleep_for(20ms);
    }
  }
  ~Sshd() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  bool Up() const { return up_; }
  std::string Log() const { return ReadFile(dir_.File("sshd.log")); }

  // True when `password` logs `user` in and runs a command.
  bool Login(const std::string& password, const std::string& user = "root") const {
    return runProgram({ZLK_SSHPASS,
                       "-p",
                       password,
                       ZLK_SSH,
                       "-o",
                       "StrictHostKeyChecking=no",
                       "-o",
                       "UserKnownHostsFile=/dev/null",
                       "-o",
                       "NumberOfPasswordPrompts=1",
                       "-o",
                       "PreferredAuthentications=password",
                       "-o",
                       "ConnectTimeout=10",
                       "-o",
                       "LogLevel=ERROR",
                       "-p",
                       std::to_string(port_),
                       user + "@127.0.0.1",
                       "true"},
                      dir_.File("ssh.log")) == 0;
  }

 private:
  const testing::TempDir& dir_;
  int port_ = -1;
  pid_t pid_ = -1;
  bool up_ = false;
};

TEST(SshdE2E, WrongPasswordsLockAndAGoodLoginBeforeTheLockClears) {
  if (ZLK_PAM_SANITIZED) GTEST_SKIP() << "the module is built with sanitizers and cannot load into sshd";
  if (std::string(ZLK_SSHD).empty() || std::string(ZLK_SSHPASS).empty())
    GTEST_SKIP() << "sshd or sshpass not installed (openssh-server, sshpass)";
  if (!AgentProcess::Private())
    GTEST_SKIP() << "needs root and mount namespaces for sshd's private /etc/pam.d";
  AgentProcess agent;
  // The login is root's (an account the host has), which the account rule never locks;
  // the account/IP pair rule does.
  agent.Set("USER_LOCK_ATTEMPTS", "1000");
  agent.Set("IP_LOCK_ATTEMPTS", "1000");
  agent.Set("USER_IP_LOCK_ATTEMPTS", "3");
  agent.Set("USER_IP_LOCK_AUTOWHITELIST_TIMEOUT", "0");
  ASSERT_TRUE(agent.Start());
  PamStack pam("socket=" + agent.ModuleSocket() + " key_file=" + agent.File("key"), "sshd");
  pam.AddUser("root", "zlk-right-pw");
  testing::TempDir dir;
  Sshd sshd(pam, dir);
  ASSERT_TRUE(sshd.Up()) << sshd.Log();

  EXPECT_TRUE(sshd.Login("zlk-right-pw")) << sshd.Log();
  EXPECT_FALSE(sshd.Login("wrong-1"));
  EXPECT_FALSE(sshd.Login("wrong-2"));
  EXPECT_TRUE(sshd.Login("zlk-right-pw")) << "two failures and a success: the account is cleared\n"
                                          << sshd.Log();
  EXPECT_FALSE(sshd.Login("wrong-3"));
  EXPECT_FALSE(sshd.Login("wrong-4"));
  EXPECT_FALSE(sshd.Login("wrong-5"));
  EXPECT_FALSE(sshd.Login("zlk-right-pw")) << "three failures in a row lock the account";
  // The refusal came from the agent's lock, not from the password module.
  EXPECT_NE(agent.Log().find("[ZLK_IPUL] The account root has been locked for the attacker IP 127.0.0.1"),
            std::string::npos);
}

// For an account the host does not have, sshd hands PAM a junk text as long as the typed
// password instead of the password itself; every wrong password of one length would be the
// same attempt. Each of them counts.
TEST(SshdE2E, WrongPasswordsOfOneLengthForAnUnknownAccountEachCount) {
  if (ZLK_PAM_SANITIZED) GTEST_SKIP() << "the module is built with sanitizers and cannot load into sshd";
  if (std::string(ZLK_SSHD).empty() || std::string(ZLK_SSHPASS).empty())
    GTEST_SKIP() << "sshd or sshpass not installed (openssh-server, sshpass)";
  if (!AgentProcess::Private())
    GTEST_SKIP() << "needs root and mount namespaces for sshd's private /etc/pam.d";
  AgentProcess agent;
  agent.Set("USER_LOCK_ATTEMPTS", "3");
  agent.Set("IP_LOCK_ATTEMPTS", "1000");
  agent.Set("USER_IP_LOCK_ATTEMPTS", "1000");
  ASSERT_TRUE(agent.Start());
  PamStack pam("socket=" + agent.ModuleSocket() + " key_file=" + agent.File("key"), "sshd");
  testing::TempDir dir;
  Sshd sshd(pam, dir);
  ASSERT_TRUE(sshd.Up()) << sshd.Log();

  const std::string nobody = "zlk-no-such-user";
  for (const char* password : {"guess-01", "guess-02", "guess-03"})
    EXPECT_FALSE(sshd.Login(password, nobody));
  ASSERT_NE(sshd.Log().find("Invalid user " + nobody), std::string::npos) << sshd.Log();
  EXPECT_FALSE(sshd.Login("guess-04", nobody));
  EXPECT_NE(agent.Log().find("[ZLK_UL] The account " + nobody + " has been temporarily locked"),
            std::string::npos)
      << "three wrong passwords of one length lock the unknown account\n"
      << agent.Log();
}

// In sshd with "check get_password", the password typed for a known account goes as its
// identifier with "check" and "failed", and the login goes on with the same password; for
// an unknown account sshd hands PAM its stand-in, and no identifier goes.
TEST(SshdE2E, ThePasswordIdentifierGoesForKnownAccountsOnly) {
  if (ZLK_PAM_SANITIZED) GTEST_SKIP() << "the module is built with sanitizers and cannot load into sshd";
  if (std::string(ZLK_SSHD).empty() || std::string(ZLK_SSHPASS).empty())
    GTEST_SKIP() << "sshd or sshpass not installed (openssh-server, sshpass)";
  if (!AgentProcess::Private())
    GTEST_SKIP() << "needs root and mount namespaces for sshd's private /etc/pam.d";
  testing::TempDir dir;
  const std::string key = "sshd test key";
  const std::string keyFile = dir.Write("key", key);
  ASSERT_EQ(chmod(keyFile.c_str(), 0600), 0);
  RecordingAgent agent(dir.File("agent.sock"), key);
  PamStack pam("socket=" + agent.Path() + " key_file=" + keyFile + " get_password", "sshd");
  pam.AddUser("root", "zlk-right-pw");
  Sshd sshd(pam, dir);
  ASSERT_TRUE(sshd.Up()) << sshd.Log();
  // The requests of one login by type: a login's check, and its failed or success.
  const auto byType = [&] {
    std::map<std::string, std::optional<std::string>> pwids;
    for (const auto& s : agent.Take()) {
      EXPECT_TRUE(s.signOk) << s.raw;
      pwids[s.type] = s.pwid;
    }
    return pwids;
  };

  EXPECT_TRUE(sshd.Login("zlk-right-pw")) << sshd.Log();
  auto seen = byType();
  EXPECT_EQ(seen["check"], PasswordIdOf(key, "zlk-right-pw"));
  ASSERT_TRUE(seen.contains("success"));
  EXPECT_EQ(seen["success"], std::nullopt);

  EXPECT_FALSE(sshd.Login("guess-01"));
  seen = byType();
  EXPECT_EQ(seen["check"], PasswordIdOf(key, "guess-01"));
  EXPECT_EQ(seen["failed"], PasswordIdOf(key, "guess-01"));

  const std::string nobody = "zlk-no-such-user";
  EXPECT_FALSE(sshd.Login("guess-01", nobody));
  ASSERT_NE(sshd.Log().find("Invalid user " + nobody), std::string::npos) << sshd.Log();
  seen = byType();
  ASSERT_TRUE(seen.contains("check") && seen.contains("failed"));
  EXPECT_EQ(seen["check"], std::nullopt);
  EXPECT_EQ(seen["failed"], std::nullopt);
}

}  // namespace
}  // namespace zlk::e2e
