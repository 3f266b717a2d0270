// Host names in module requests against a name server that never answers, as an attacker
// who controls the reverse zone of his address makes it: the agent resolves through the
// system resolver (getaddrinfo), whose configuration in the agent's private view names a
// silent DNS server on 127.0.0.1:53 inside a network namespace of the test's own.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <thread>

#include "harness/harness.hpp"
#include "net/serve_loop.hpp"

namespace zlk::e2e {
namespace {

using namespace std::chrono_literals;

// A DNS server on 127.0.0.1:53 (UDP and TCP) in a network namespace of its own that reads
// every query and answers none. Ok() is false where no namespace can be made.
class SilentDnsServer {
 public:
  SilentDnsServer() {
    std::promise<bool> ready;
    auto started = ready.get_future();
    thread_ = std::thread([this, &ready] {
      // The namespace is this thread's alone; the test's other threads keep the host's.
      if (::unshare(CLONE_NEWNET) != 0 || !loopbackUp()) return ready.set_value(false);
      netns_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
      udp_ = bound(SOCK_DGRAM);
      tcp_ = bound(SOCK_STREAM);
      wake_ = ::eventfd(0, EFD_CLOEXEC);
      const bool ok = netns_ >= 0 && udp_ >= 0 && tcp_ >= 0 && wake_ >= 0 && ::listen(tcp_, 64) == 0;
      ready.set_value(ok);
      if (ok) serve();
    });
    ok_ = started.get();
  }
  ~SilentDnsServer() {
    if (wake_ >= 0) {
      uint64_t one = 1;
      (void)!::write(wake_, &one, sizeof one);
    }
    thread_.join();
    for (int fd : {udp_, tcp_, wake_, netns_}) {
      if (fd >= 0) ::close(fd);
    }
    for (int fd : held_) ::close(fd);
  }
  bool Ok() const { return ok_; }
  int NetnsFd() const { return netns_; }
  int Queries() const { return queries_.load(); }

 private:
  static bool loopbackUp() {
    int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0) return false;
    ifreq ifr{};
    std::snprintf(ifr.ifr_name, sizeof ifr.ifr_name, "lo");
    bool ok = ::ioctl(s, SIOCGIFFLAGS, &ifr) == 0;
    ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP | IFF_RUNNING);
    ok = ok && ::ioctl(s, SIOCSIFFLAGS, &ifr) == 0;
    ::close(s);
    return ok;
  }
  static int bound(int type) {
    int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(53);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return fd;
    if (fd >= 0) ::close(fd);
    return -1;
  }
  void serve() {
    for (;;) {
      pollfd fds[3] = {{udp_, POLLIN, 0}, {tcp_, POLLIN, 0}, {wake_, POLLIN, 0}};
      if (::poll(fds, 3, -1) < 0) continue;
      if (fds[2].revents) return;
      if (fds[0].revents) {
        char buf[512];
        if (::recv(udp_, buf, sizeof buf, 0) > 0) ++queries_;
      }
      if (fds[1].revents) {
        // Held open, never read from or answered.
        if (int c = ::accept4(tcp_, nullptr, nullptr, SOCK_CLOEXEC); c >= 0) {
          held_.push_back(c);
          ++queries_;
        }
      }
    }
  }

  std::thread thread_;
  bool ok_ = false;
  int netns_ = -1, udp_ = -1, tcp_ = -1, wake_ = -1;
  std::vector<int> held_;  // the server thread's own until it ends
  std::atomic<int> queries_{0};
};

// Many clients keep "failed" requests whose host is a name in flight while the name server
// stalls (more than the agent has serving workers); a "check" of a locked account with an
// address is still refused, and answered while those requests still wait on their lookups.
TEST(NameLookupE2E, StallingNameServerHoldsNoServingWorker) {
  if (!AgentProcess::Private()) GTEST_SKIP() << "needs root and mount namespaces";
  if (::access("/etc/resolv.conf", F_OK) != 0) GTEST_SKIP() << "no /etc/resolv.conf to stand in for";
  SilentDnsServer dns;
  if (!dns.Ok()) GTEST_SKIP() << "no network namespace for the name server";

  AgentProcess agent;
  agent.UseNetwork(dns.NetnsFd());
  agent.UseResolvConf("nameserver 127.0.0.1\noptions timeout:30 attempts:2\n");
  // A long wait of the agent's own, so only the limit the module states ends a lookup.
  agent.Set("module_in_timeout", "60");
  agent.Set("USER_LOCK_ATTEMPTS", "3");
  ASSERT_TRUE(agent.Start()) << agent.Stderr() << agent.Log();
  ModuleClient module(agent.ModuleSocket(), agent.Key());
  for (const char* ip : {"203.0.113.1", "203.0.113.2", "203.0.113.3"}) {
    ASSERT_EQ(module.Failed("victim", ip, {std::string("pw-") + ip}), "");
  }
  ASSERT_TRUE(HasAction(module.Check("victim", "198.51.100.7"), "ZLK_BLOCKED"));

  // Each "failed" states the module's limit; its host is a name of the stalling zone.
  const size_t clients = 2 * net::ServeLoop::defaultWorkers() + 2;
  std::vector<std::unique_ptr<ModuleSession>> stalled;
  for (size_t i = 0; i < clients; ++i) {
    module::Request r = module.Make("failed", "user" + std::to_string(i),
                                    "host" + std::to_string(i) + ".stall.example", {"pw"});
    r.Timestamp = module::TimestampMS{UnixMillis(SystemClock().Now())};
    r.Timeout = module::TimeoutMS{40000};
    module.Sign(r);
    stalled.push_back(std::make_unique<ModuleSession>(module));
    ASSERT_TRUE(stalled.back()->Connected());
    ASSERT_TRUE(stalled.back()->Send(r));
  }
  for (auto until = std::chrono::steady_clock::now() + 20s;
       dns.Queries() == 0 && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_GT(dns.Queries(), 0) << "the lookups never reached the name server";

  // Well before any stalled lookup's limit (30 s from the stated 40 s).
  EXPECT_TRUE(HasAction(module.Send(module.Make("check", "victim", "198.51.100.7"), 10s), "ZLK_BLOCKED"));
  size_t pending = 0;
  for (auto& s : stalled) pending += !s->Read(1ms).has_value();
  // The pool for requests that wait on a lookup holds them; any beyond it were recorded at
  // once without the address.
  EXPECT_GE(pending, std::min(clients, net::ServeLoop::kSlowWorkers));
  EXPECT_TRUE(HasAction(module.Send(module.Make("check", "victim", "198.51.100.8"), 10s), "ZLK_BLOCKED"));
  EXPECT_TRUE(HasAction(module.Send(module.Make("check", "someone", "198.51.100.9"), 10s), "ZLK_OK"));
}

}  // namespace
}  // namespace zlk::e2e
