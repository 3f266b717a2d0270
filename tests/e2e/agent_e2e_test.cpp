// The agent as a user runs it: the built binary with a configuration in a temporary
// directory, a PAM-module client that signs its requests, and signals.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "base/strings.hpp"
#include "module/request.hpp"
#include "testing/temp_dir.hpp"
#include "zlk/settings.hpp"

namespace zlk {
namespace {

using namespace std::chrono_literals;

// SetUp writes this to the agent's key file and send() signs with it, so requests verify only
// while both hold the same text.
constexpr char kKey[] = "e2e-shared-key";

class AgentE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_.Write("key", kKey);
    // Only the account rule can trip here: three failures reach USER_LOCK_ATTEMPTS, while the IP
    // and pair limits of 100 stay out of reach.
    dir_.Write("zlk.ini",
               "log = " + dir_.File("agent.log") + "\n" +
                   "sentry = off\n"
                   "mod_db_path = " +
                   dir_.File("db") + "\n" + "socket = " + dir_.File("pam.sock") + "\n" +
                   "shared_key_file = " + dir_.File("key") + "\n" +
                   "cpanel_ftp_auth_in_socket = " + dir_.File("ftpin.sock") + "\n" +
                   "cpanel_ftp_auth_out_socket = " + dir_.File("ftpout.sock") + "\n" +
                   "send_stats = false\nRBL_timeout = 0\nidle_timeout = 0\n"
                   "failure_watchdog_enabled = false\n"
                   "USER_LOCK_ATTEMPTS = 3\nIP_LOCK_ATTEMPTS = 100\nUSER_IP_LOCK_ATTEMPTS = 100\n");
  }
  // Runs after a failed assertion too, so a test that stopped early leaves no agent behind. After
  // waitExit() pid_ is -1 and nothing is signalled.
  void TearDown() override {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }

  void startAgent() {
    pid_ = fork();
    if (pid_ == 0) {
      std::string ini = dir_.File("zlk.ini");
      execl(ZLK_AGENT_BINARY, ZLK_AGENT_BINARY, "-f", ini.c_str(), static_cast<char*>(nullptr));
      // Reached only when execl fails. _exit keeps the forked copy of the test process from
      // running exit handlers or flushing inherited buffers.
      _exit(127);
    }
    ASSERT_TRUE(waitForLog("Starting zelkora-pam", 1));
  }

  // Waits (at most 30 s of real time, for the process to come up) until the log holds
  // `n` lines containing `needle`.
  bool waitForLog(const std::string& needle, int n) {
    for (auto until = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < until;) {
      if (countLog(needle) >= n) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }
  // Rereads the whole log and counts matching lines, not occurrences. A log that does not exist
  // yet counts as 0, so polling may begin before the agent creates it.
  int countLog(const std::string& needle) {
    std::ifstream in(dir_.File("agent.log"));
    std::string line;
    int n = 0;
    while (std::getline(in, line)) n += line.find(needle) != std::string::npos;
    return n;
  }

  // Sends one signed request and returns the reply ("" when the agent sends none).
  std::string send(const std::string& type, const std::string& user, const std::string& host,
                   std::vector<std::string> hash = {}) {
    module::Request r;
    r.Type = type;
    r.Service = "sshd";
    r.User = user;
    r.Host = host;
    if (!hash.empty()) r.Hash = hash;
    // Signed last, once the fields above are filled in.
    r.Sign = HexEncode(std::span<const uint8_t>(r.calcSign(settings::kSignSalt, kKey)));
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::string path = dir_.File("pam.sock");
    // copy() adds no terminator; the zeroed addr and the byte held back by the -1 provide it.
    path.copy(addr.sun_path, sizeof addr.sun_path - 1);
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      close(fd);
      // Differs from "", so a test expecting silence fails if nobody is listening.
      return "connect failed";
    }
    std::string body = r.MarshalJSON();
    (void)!write(fd, body.data(), body.size());
    // Ends the request with end-of-file while leaving the read side open for the reply.
    shutdown(fd, SHUT_WR);
    // Limits each read to 10 s, not the whole exchange. A timeout ends the loop like a close,
    // returning what has arrived so far.
    timeval tv{10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string reply;
    char buf[4096];
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) reply.append(buf, static_cast<size_t>(n));
    close(fd);
    return reply;
  }

  // Blocks until the agent ends. Death by a signal gives -1, so it cannot pass for a normal exit
  // status.
  int waitExit() {
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  testing::TempDir dir_;
  // Any value above 0 is a child still to be reaped. The guard in TearDown matters because kill()
  // with -1 addresses every process the caller may signal.
  pid_t pid_ = -1;
};

TEST_F(AgentE2ETest, FailedLoginsLockTheAccountAcrossAReload) {
  startAgent();
  EXPECT_NE(send("check", "alice", "203.0.113.7").find("\"ZLK_OK\""), std::string::npos);

  // Each failure carries a different hash, and the third reaches the limit of 3.
  for (const char* h : {"h1", "h2", "h3"}) EXPECT_EQ(send("failed", "alice", "203.0.113.7", {h}), "");
  std::string blocked = send("check", "alice", "203.0.113.7");
  EXPECT_NE(blocked.find("ZLK_BLOCKED"), std::string::npos) << blocked;
  EXPECT_NE(blocked.find("[ZLK_UL] The account alice has been temporarily locked"), std::string::npos)
      << blocked;
  // Same address, other account: shows that the lock is on alice, not on the IP.
  EXPECT_NE(send("check", "bob", "203.0.113.7").find("\"ZLK_OK\""), std::string::npos);

  // A reload restarts the agent on the same store: the lock holds, request numbers restart.
  kill(pid_, SIGHUP);
  // The first start's line is still in the log, so waiting for 1 would return before the reload is
  // done.
  ASSERT_TRUE(waitForLog("Starting zelkora-pam", 2));
  EXPECT_NE(send("check", "alice", "203.0.113.7").find("[ZLK_UL]"), std::string::npos);

  // A successful login clears the account.
  EXPECT_EQ(send("success", "alice", "203.0.113.7"), "");
  EXPECT_NE(send("check", "alice", "203.0.113.7").find("\"ZLK_OK\""), std::string::npos);

  kill(pid_, SIGTERM);
  EXPECT_EQ(waitExit(), 0);
}

TEST_F(AgentE2ETest, BadlySignedRequestGetsNoOkay) {
  startAgent();
  std::string reply = send("check", "alice", "203.0.113.7");
  // Establishes that this request is accepted under the matching key, so the later refusal comes
  // from the key change.
  ASSERT_NE(reply.find("ZLK_OK"), std::string::npos);
  // Same request signed with another key.
  dir_.Write("key", "another-key");
  kill(pid_, SIGHUP);
  ASSERT_TRUE(waitForLog("Starting zelkora-pam", 2));
  EXPECT_EQ(send("check", "alice", "203.0.113.7").find("ZLK_OK"), std::string::npos);
  kill(pid_, SIGTERM);
  EXPECT_EQ(waitExit(), 0);
}

TEST_F(AgentE2ETest, UnreadableConfigurationEndsWithStatusOne) {
  dir_.Write("zlk.ini", "[broken\n");
  // Forks here because startAgent() would wait for a start line that this configuration never
  // yields.
  pid_ = fork();
  if (pid_ == 0) {
    std::string ini = dir_.File("zlk.ini");
    int devnull = open("/dev/null", O_WRONLY);
    dup2(devnull, 2);
    execl(ZLK_AGENT_BINARY, ZLK_AGENT_BINARY, "-f", ini.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  // A failed execl would give 127, so 1 comes from the agent itself.
  EXPECT_EQ(waitExit(), 1);
}

}  // namespace
}  // namespace zlk
