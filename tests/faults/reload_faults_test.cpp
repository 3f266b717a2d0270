// Reloads under load: clients that loop on "check", each on a connection of its own,
// while the agent is reloaded again and again. A reload serves the sockets it already
// has, so the path never goes missing and a connection that arrives between two agents
// waits in the socket's queue for the next one; a request that the stopping agent had
// already taken is answered before its connection closes.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fault_support.hpp"
#include "harness/harness.hpp"

namespace zlk::faults {
namespace {

using namespace std::chrono_literals;
using e2e::AgentProcess;
using e2e::HasAction;
using e2e::ModuleClient;

constexpr int kClients = 4;
constexpr int kReloads = 100;

// One request on a connection of its own, as the PAM module sends it.
struct Outcome {
  int connectErrno = 0;  // connect failed with this
  std::string reply;     // what came back before the agent closed
  bool timedOut = false;
};

Outcome oneCheck(const std::string& path, const std::string& request) {
  Outcome out;
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    out.connectErrno = errno;
    ::close(fd);
    return out;
  }
  // MSG_NOSIGNAL: an agent that stopped reading must show as a failed request, not end
  // the test with SIGPIPE.
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
    ::close(fd);
    return out;  // no reply: counted as unanswered
  }
  ::shutdown(fd, SHUT_WR);  // our own connection: the request is complete
  for (auto until = Clock::now() + 20s;;) {
    pollfd p{fd, POLLIN, 0};
    if (Clock::now() >= until) {
      out.timedOut = true;
      break;
    }
    if (::poll(&p, 1, 100) <= 0) continue;
    char buf[4096];
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    out.reply.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

TEST(ReloadFaults, HundredReloadsUnderLoadRefuseNoConnection) {
  AgentProcess agent;
  ASSERT_TRUE(agent.Start()) << agent.Stderr();
  LogTail starts(agent.LogPath(), "Starting zelkora-pam");
  ModuleClient module(agent.ModuleSocket(), agent.Key());
  const std::string request = module.Make("check", "steady", "192.0.2.30").MarshalJSON();

  std::atomic<bool> stop{false};
  std::atomic<int> replies{0}, refused{0}, unanswered{0}, hung{0};
  std::mutex mu;
  std::string firstRefusal;
  std::vector<std::thread> clients;
  for (int k = 0; k < kClients; ++k) {
    clients.emplace_back([&] {
      while (!stop.load()) {
        Outcome o = oneCheck(agent.ModuleSocket(), request);
        if (o.connectErrno != 0) {
          ++refused;
          std::lock_guard lock(mu);
          if (firstRefusal.empty()) firstRefusal = std::strerror(o.connectErrno);
        } else if (o.timedOut) {
          ++hung;
        } else if (HasAction(o.reply, "ZLK_OK")) {
          ++replies;
        } else {
          ++unanswered;
        }
      }
    });
  }
  int reloaded = 0;
  for (int i = 0; i < kReloads; ++i) {
    const int before = starts.Count();
    if (!agent.Signal(SIGHUP) || !Eventually([&] { return starts.Count() == before + 1; }, 20s)) break;
    ++reloaded;
  }
  stop = true;
  for (auto& t : clients) t.join();

  EXPECT_EQ(reloaded, kReloads) << agent.Stderr();
  EXPECT_GT(replies.load(), kReloads);
  // Never a missing path (ENOENT) nor a refused connection (ECONNREFUSED).
  EXPECT_EQ(refused.load(), 0) << "first: " << firstRefusal;
  EXPECT_EQ(hung.load(), 0);
  // A request that an agent took just before it stopped is still answered by it.
  EXPECT_EQ(unanswered.load(), 0);
  std::printf("%d replies, %d refused, %d unanswered across %d reloads\n", replies.load(), refused.load(),
              unanswered.load(), reloaded);
  ASSERT_TRUE(agent.Signal(SIGTERM));
  EXPECT_EQ(agent.WaitExit(), 0) << agent.Stderr();
}

}  // namespace
}  // namespace zlk::faults
