// The module's exchange against stand-ins for the agent on real unix sockets: what a
// dropped request, a hung agent, a reply in pieces and an endless reply come to.
#include "pam/exchange.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "testing/foreign_listener.hpp"
#include "testing/temp_dir.hpp"

namespace zlk::pam {
namespace {

// A listening socket whose one connection is handed to `serve` on a thread.
class Peer {
 public:
  Peer(const std::string& path, std::function<void(int)> serve) {
    fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    path.copy(a.sun_path, sizeof(a.sun_path) - 1);
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
    EXPECT_EQ(listen(fd_, 4), 0);
    if (serve) {
      thread_ = std::thread([this, serve] {
        int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;
        serve(c);
        close(c);
      });
    }
  }
  ~Peer() {
    shutdown(fd_, SHUT_RDWR);  // wakes the accept of a peer nobody called
    if (thread_.joinable()) thread_.join();
    close(fd_);
  }

 private:
  int fd_ = -1;
  std::thread thread_;
};

std::string readRequest(int c) {
  char buf[4096];
  ssize_t n = read(c, buf, sizeof(buf));
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
}

struct Result {
  Outcome outcome;
  Action action = Action::kFailure;
  std::string message;
  std::chrono::milliseconds took;
  uid_t peerUid = 0;
};

Result run(const std::string& path, int timeoutMs = 5000, size_t replyCap = 1024, uid_t agentUid = 0) {
  std::string reply(replyCap, '\0');
  char msg[256];
  Buf message(msg, sizeof(msg));
  Result r{};
  ExchangeFault fault;
  auto start = std::chrono::steady_clock::now();
  r.outcome = Exchange(AgentPeer{path.c_str(), agentUid}, "{\"type\":\"check\"}", 16, timeoutMs, reply.data(),
                       replyCap, &r.action, message, &fault);
  r.peerUid = fault.peerUid;
  r.took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  r.message.assign(message.data, message.len);
  return r;
}

TEST(PamExchange, ReplyInPiecesIsReadWhole) {
  testing::TempDir dir;
  std::string got;
  {
    Peer peer(dir.File("s"), [&](int c) {
      got = readRequest(c);
      const std::string reply = R"({"action":"ZLK_BLOCKED","message":"locked"})";
      for (char ch : reply) {
        ASSERT_EQ(write(c, &ch, 1), 1);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      readRequest(c);  // the agent keeps the connection for the next request
    });
    Result r = run(dir.File("s"));
    EXPECT_EQ(r.outcome, Outcome::kReply);
    EXPECT_EQ(r.action, Action::kBlocked);
    EXPECT_EQ(r.message, "locked");
  }
  EXPECT_EQ(got, "{\"type\":\"check\"}");
}

TEST(PamExchange, OutcomesOfABadAgent) {
  struct Case {
    const char* name;
    std::function<void(int)> serve;  // empty: listening, never accepting
    Outcome want;
  } cases[] = {
      {"drops the request", [](int c) { readRequest(c); }, Outcome::kClosed},
      {"closes mid-reply", [](int c) { readRequest(c), (void)!write(c, "{\"action\":", 10); },
       Outcome::kBadReply},
      {"answers garbage", [](int c) { readRequest(c), (void)!write(c, "HTTP/1.1 400\r\n", 14); },
       Outcome::kBadReply},
      {"answers without end",
       [](int c) {
         readRequest(c);
         std::string s = "{\"action\":\"ZLK_OK\",\"message\":\"" + std::string(4000, 'x');
         (void)!write(c, s.data(), s.size());
         readRequest(c);
       },
       Outcome::kBadReply},
      {"never answers", [](int c) { readRequest(c), readRequest(c); }, Outcome::kTimeout},
      {"never accepts", nullptr, Outcome::kTimeout},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    Peer peer(dir.File("s"), c.serve);
    Result r = run(dir.File("s"), 300);
    EXPECT_EQ(r.outcome, c.want);
    // One deadline for connect, write and read: far below the agent's own read limit.
    EXPECT_LT(r.took, std::chrono::seconds(4));
  }
}

TEST(PamExchange, NoAgent) {
  testing::TempDir dir;
  EXPECT_EQ(run(dir.File("missing")).outcome, Outcome::kUnreachable);
  EXPECT_EQ(run(dir.File(std::string(200, 'x'))).outcome, Outcome::kUnreachable);
  dir.Write("file", "");
  EXPECT_EQ(run(dir.File("file")).outcome, Outcome::kUnreachable);
}

// Someone else listens at the agent's path: a local user who could bind it while the agent
// was down, or in a directory left writable. Nothing is written to such a listener, so it
// sees no fingerprint and its answer is never read; named as the agent's user on the PAM
// line, it is believed.
TEST(PamExchange, AListenerOfAnotherUserGetsNothing) {
  uid_t nobody = 0;
  gid_t nogroup = 0;
  if (geteuid() != 0 || !testing::NobodyIds(&nobody, &nogroup))
    GTEST_SKIP() << "needs root and a nobody user";
  testing::TempDir dir;
  ASSERT_EQ(chmod(dir.Path().c_str(), 0711), 0);
  testing::ForeignListener fake(dir.File("open"), "s", nobody, nogroup,
                                R"({"action":"ZLK_OK","message":""})");
  ASSERT_TRUE(fake.Started());

  Result r = run(fake.Path());
  EXPECT_EQ(r.outcome, Outcome::kUntrusted);
  EXPECT_EQ(r.peerUid, nobody);
  EXPECT_EQ(fake.Received(1, std::chrono::seconds(10)), std::vector<std::string>{""});

  r = run(fake.Path(), 5000, 1024, nobody);
  EXPECT_EQ(r.outcome, Outcome::kReply);
  EXPECT_EQ(r.action, Action::kOk);
  EXPECT_EQ(fake.Received(2, std::chrono::seconds(10)).back(), "{\"type\":\"check\"}");
}

}  // namespace
}  // namespace zlk::pam
