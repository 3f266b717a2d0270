// The fleet attacked through its Redis, as anyone who can reach that server would: a
// hostile server (a stub on loopback) that answers with a reply that never ends, and
// strangers who write to a real redis-server what the fleet must not believe.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fleet/fleet.hpp"
#include "fleet/test_support.hpp"
#include "metrics/metrics.hpp"

namespace zlk::fleet {
namespace {

using store::LockKind;

// A Redis server that answers the fleet's SUBSCRIBE, SCAN and PING as Redis would, except
// for the one command it is told to answer with a reply that never ends: `head`, then
// `filler` over and over, up to 16 MiB, or until the fleet hangs up. With no filler, it
// answers with `head` alone.
class HostileRedis {
 public:
  HostileRedis(std::string command, std::string head, std::string filler)
      : command_(std::move(command)), head_(std::move(head)), filler_(std::move(filler)) {
    listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(listen_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_, 8) != 0 ||
        ::getsockname(listen_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      ADD_FAILURE() << "listen on loopback";
    }
    port_ = ntohs(addr.sin_port);
    accepter_ = std::thread([this] { acceptLoop(); });
  }
  ~HostileRedis() {
    stop_ = true;
    accepter_.join();
    for (auto& t : conns_) t.join();
    ::close(listen_);
  }
  int Port() const { return port_; }
  // The most any endless reply got written before the fleet hung up, and how many
  // endless replies the fleet hung up on.
  size_t MostSent() {
    std::lock_guard lock(mu_);
    return mostSent_;
  }
  int HungUp() const { return hungUp_.load(); }

  static constexpr size_t kLimit = 16u << 20;

 private:
  void acceptLoop() {
    while (!stop_) {
      pollfd p{listen_, POLLIN, 0};
      if (::poll(&p, 1, 20) != 1) continue;
      int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      // A small send buffer, so that what is written is close to what the fleet took.
      int small = 16 * 1024;
      ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
      conns_.emplace_back([this, fd] { serve(fd); });
    }
  }

  bool writeAll(int fd, std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  void endless(int fd) {
    size_t sent = 0;
    bool ok = writeAll(fd, head_);
    sent += head_.size();
    if (filler_.empty()) return;
    std::string chunk;
    while (chunk.size() < 64 * 1024) chunk += filler_;
    while (ok && sent < kLimit && !stop_) {
      ok = writeAll(fd, chunk);
      if (ok) sent += chunk.size();
    }
    std::lock_guard lock(mu_);
    mostSent_ = std::max(mostSent_, sent);
    if (!ok) ++hungUp_;
  }

  void serve(int fd) {
    std::string in;
    char buf[4096];
    while (!stop_) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 20) != 1) continue;
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      in.append(buf, static_cast<size_t>(n));
      // hiredis sends each command whole; one at a time is all the fleet asks.
      bool ok = true;
      if (in.find(command_) != std::string::npos) {
        endless(fd);
      } else if (in.find("SUBSCRIBE") != std::string::npos) {
        ok = writeAll(fd, "*3\r\n$9\r\nsubscribe\r\n$8\r\nt1:locks\r\n:1\r\n");
      } else if (in.find("SCAN") != std::string::npos) {
        ok = writeAll(fd, "*2\r\n$1\r\n0\r\n*0\r\n");
      } else if (in.find("PING") != std::string::npos) {
        ok = writeAll(fd, "*2\r\n$4\r\npong\r\n$0\r\n\r\n");
      } else {
        continue;
      }
      in.clear();
      if (!ok) break;
    }
    ::close(fd);
  }

  const std::string command_, head_, filler_;
  int listen_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread accepter_;
  std::vector<std::thread> conns_;  // touched by the accepter only, joined after it
  std::mutex mu_;
  size_t mostSent_ = 0;  // guarded by mu_
  std::atomic<int> hungUp_{0};
};

// A reply that never completes is cut off a little past its bound, on the subscription
// (a few KiB) and on the loading connection (a page), whatever form it takes; the fleet
// drops the connection, counts it, and comes back.
TEST(FleetHostileRedis, ReplyThatNeverEndsIsCutOffAtItsBound) {
  struct Case {
    const char* name;
    const char* command;  // the command answered without end
    std::string head, filler;
  };
  const Case cases[] = {
      {"message of a gigabyte", "SUBSCRIBE", "*3\r\n$7\r\nmessage\r\n$8\r\nt1:locks\r\n$1000000000\r\n", "x"},
      {"status line without end", "SUBSCRIBE", "+", "OK"},
      {"array of a hundred million", "SUBSCRIBE", "*100000000\r\n", ":1\r\n"},
      {"arrays in arrays", "SUBSCRIBE", "*3\r\n$7\r\nmessage\r\n$8\r\nt1:locks\r\n*7\r\n", "*7\r\n"},
      {"scan page without end", "SCAN", "*2\r\n$1\r\n0\r\n*100000000\r\n", "$11\r\nt1:ip:1.2.3\r\n"},
      {"scan page of a gigabyte", "SCAN", "*2\r\n$1\r\n0\r\n*1\r\n$1000000000\r\n", "t1:ip:"},
  };
  const uint64_t before = metrics::Agent().fleetOversized.Value();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HostileRedis server(c.command, c.head, c.filler);
    config::FleetConfig cfg = fleetConfig("");
    cfg.Redis = "127.0.0.1:" + std::to_string(server.Port());
    cfg.RedisIsUnix = false;
    cfg.RedisHost = "127.0.0.1";
    cfg.RedisPort = server.Port();
    Fleet f(cfg, kRules, FleetOptions{.hostName = "web1"});
    ASSERT_TRUE(f.Start().has_value());
    EXPECT_TRUE(eventually([&] { return server.HungUp() > 0 || server.MostSent() >= HostileRedis::kLimit; }));
    f.Stop();
    EXPECT_GT(server.HungUp(), 0) << "the fleet read the endless reply to its end";
    // The bound (8 KiB, or 1 MiB for a page) plus what the sockets' buffers hold.
    EXPECT_LT(server.MostSent(), 4u << 20);
    EXPECT_GE(f.Counters().oversized, 1u);
  }
  EXPECT_GE(metrics::Agent().fleetOversized.Value(), before + std::size(cases));
}

// Many small replies in one read are each within the bound, however many there are: the
// bound is on the reply not yet complete, not on what one read brings.
TEST(FleetHostileRedis, ManySmallRepliesAtOnceAreNotOneLargeOne) {
  const int64_t t = nowSeconds();
  std::string burst = "*3\r\n$9\r\nsubscribe\r\n$8\r\nt1:locks\r\n:1\r\n";
  for (int i = 0; i < 100; ++i) {
    const std::string m =
        Seal({LockKind::kIP, "198.51.100." + std::to_string(i), t + 60, "web2", "x", "IP_LOCK", t}, kFleetKey,
             "t1");
    burst += fmt::format("*3\r\n$7\r\nmessage\r\n$8\r\nt1:locks\r\n${}\r\n{}\r\n", m.size(), m);
  }
  ASSERT_GT(burst.size(), 3 * 8192u);
  HostileRedis server("SUBSCRIBE", burst, "");
  config::FleetConfig cfg = fleetConfig("");
  cfg.Redis = "127.0.0.1:" + std::to_string(server.Port());
  cfg.RedisIsUnix = false;
  cfg.RedisHost = "127.0.0.1";
  cfg.RedisPort = server.Port();
  Fleet f(cfg, kRules, FleetOptions{.hostName = "web1"});
  ASSERT_TRUE(f.Start().has_value());
  EXPECT_TRUE(eventually([&] { return f.Counters().received == 100; })) << f.Counters().received;
  f.Stop();
  EXPECT_EQ(f.Counters().oversized, 0u);
}

// What a stranger writes to the fleet's channel is dropped and counted by kind; only a
// message the fleet key signed becomes a lock, and no longer than this host's own rule.
TEST_F(FleetRedisTest, OnlySignedLocksThisHostWouldSetAreBelieved) {
  auto f = startFleet("web1");
  ASSERT_TRUE(eventually([&] { return f->Counters().connected.load(); }));
  const int64_t t = nowSeconds();
  const int64_t year2045 = 2366841600;
  auto lock = [&](std::string subject) {
    return LockMessage{LockKind::kIP, std::move(subject), year2045, "made-up", "x", "IP_LOCK", t};
  };
  auto sealed = [&](std::string subject) { return Seal(lock(std::move(subject)), kFleetKey, "t1"); };
  auto net = [&](std::string subject) {
    LockMessage m = lock(std::move(subject));
    m.kind = LockKind::kNet;
    m.reason = "NET_LOCK";
    return m;
  };
  LockMessage huge = lock("203.0.113.20");
  huge.origin.assign(5000, 'o');
  struct Case {
    const char* name;
    std::string value;
    std::string subject;  // must not be locked afterwards
    std::atomic<uint64_t> FleetCounters::*counter;
  };
  const std::vector<Case> cases = {
      {"unsigned", Encode(lock("203.0.113.10")), "203.0.113.10", &FleetCounters::unsigned_},
      {"another key", Seal(lock("203.0.113.11"), "another-key-0123456789abcdef0123", "t1"), "203.0.113.11",
       &FleetCounters::badSignature},
      {"signed for another fleet", Seal(lock("203.0.113.12"), kFleetKey, "t2"), "203.0.113.12",
       &FleetCounters::badSignature},
      {"over 4 KiB", Seal(huge, kFleetKey, "t1"), "203.0.113.20", &FleetCounters::rejected},
      {"not an address", sealed("bob"), "bob", &FleetCounters::refused},
      {"address with a prefix", sealed("203.0.113.0/24"), "203.0.113.0/24", &FleetCounters::refused},
      {"loopback, never locked here", sealed("127.0.0.1"), "127.0.0.1", &FleetCounters::refused},
      {"IPv6 loopback", sealed("::1"), "::1", &FleetCounters::refused},
      {"loopback written another way", sealed("::ffff:127.0.0.1"), "::ffff:127.0.0.1",
       &FleetCounters::refused},
      {"a network that is not one", Seal(net("2001:db8::1/64"), kFleetKey, "t1"), "2001:db8::1/64",
       &FleetCounters::refused},
      {"a network without its prefix", Seal(net("2001:db8::"), kFleetKey, "t1"),
       "2001:db8::", &FleetCounters::refused},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const uint64_t was = (f->Counters().*c.counter).load();
    ASSERT_TRUE(redis.Command({"PUBLISH", "t1:locks", c.value}).has_value());
    EXPECT_TRUE(eventually([&] { return (f->Counters().*c.counter).load() == was + 1; }));
    EXPECT_FALSE(f->Table().Locked(LockKind::kIP, c.subject, nowSeconds()));
    EXPECT_FALSE(f->Table().Locked(LockKind::kNet, c.subject, nowSeconds()));
  }
  EXPECT_EQ(f->Table().Size(), 0u);
  EXPECT_EQ(f->Counters().received, 0u);

  // A signed lock until 2045 is held for this host's five minutes, from its start.
  ASSERT_TRUE(redis.Command({"PUBLISH", "t1:locks", sealed("203.0.113.30")}).has_value());
  ASSERT_TRUE(eventually([&] { return f->Table().Locked(LockKind::kIP, "203.0.113.30", nowSeconds()); }));
  EXPECT_EQ(f->Table().Find(LockKind::kIP, "203.0.113.30", nowSeconds())->end, t + kRules.ipLockSeconds);
  // And a network lock for this host's longest network lock.
  ASSERT_TRUE(
      redis.Command({"PUBLISH", "t1:locks", Seal(net("2001:db8:1:2::/64"), kFleetKey, "t1")}).has_value());
  ASSERT_TRUE(
      eventually([&] { return f->Table().Locked(LockKind::kNet, "2001:db8:1:2::/64", nowSeconds()); }));
  EXPECT_EQ(f->Table().Find(LockKind::kNet, "2001:db8:1:2::/64", nowSeconds())->end,
            t + kRules.netLockSeconds);

  // A message past the subscription's bound costs the connection, which comes back.
  ASSERT_TRUE(redis.Command({"PUBLISH", "t1:locks", std::string(64 * 1024, 'x')}).has_value());
  ASSERT_TRUE(eventually([&] { return f->Counters().oversized.load() == 1; }));
  ASSERT_TRUE(eventually([&] { return f->Counters().connected.load(); }));
}

// An operator's unlock of a shared lock ends it on every host and in Redis: a host that
// loads the keys again (a reload) does not take it back, and the same lock message sent
// again by whoever kept a copy is not taken either.
TEST_F(FleetRedisTest, UnlockEndsTheLockForTheFleetAndStaysEndedAfterAReload) {
  auto a = startFleet("web1");
  auto b = startFleet("web2");
  auto c = startFleet("web3");
  ASSERT_TRUE(eventually(
      [&] { return a->Counters().connected && b->Counters().connected && c->Counters().connected; }));
  const std::string ip = "203.0.113.40";
  a->LockStarted(LockKind::kIP, ip, nowSeconds() + 300);
  ASSERT_TRUE(eventually([&] { return b->Table().Locked(LockKind::kIP, ip, nowSeconds()); }));
  ASSERT_TRUE(eventually([&] { return c->Table().Locked(LockKind::kIP, ip, nowSeconds()); }));
  const std::optional<std::string> original = redis.Command({"GET", "t1:ip:" + ip});
  ASSERT_TRUE(original.has_value());

  auto was = b->Unlock(LockKind::kIP, ip);
  ASSERT_TRUE(was.has_value());
  EXPECT_EQ(was->origin, "web1");
  EXPECT_FALSE(b->Table().Locked(LockKind::kIP, ip, nowSeconds()));
  ASSERT_TRUE(eventually([&] { return !c->Table().Locked(LockKind::kIP, ip, nowSeconds()); }));
  // The key keeps its expiry and now holds the unlock.
  auto value = redis.Command({"GET", "t1:ip:" + ip});
  ASSERT_TRUE(value.has_value());
  auto m = Open(*value, kFleetKey, "t1");
  ASSERT_TRUE(m.has_value()) << m.error().Message();
  EXPECT_TRUE(m->unlock);
  EXPECT_GT(std::stoll(*redis.Command({"PTTL", "t1:ip:" + ip})), 0);

  // The reload: the second host starts again and loads the keys.
  b->Stop();
  b = startFleet("web2");
  ASSERT_TRUE(eventually([&] { return b->Counters().connected.load(); }));
  EXPECT_FALSE(b->Table().Locked(LockKind::kIP, ip, nowSeconds()));

  // The original lock, sent again, is kept out; a lock that starts later is a new one.
  ASSERT_TRUE(redis.Command({"PUBLISH", "t1:locks", *original}).has_value());
  a->LockStarted(LockKind::kIP, "203.0.113.41", nowSeconds() + 300);
  ASSERT_TRUE(eventually([&] { return c->Table().Locked(LockKind::kIP, "203.0.113.41", nowSeconds()); }));
  EXPECT_FALSE(c->Table().Locked(LockKind::kIP, ip, nowSeconds()));
  EXPECT_FALSE(b->Table().Locked(LockKind::kIP, ip, nowSeconds()));
}

// A flood of signed locks fills the table to its bytes and no further: the locks that end
// soonest make room, the newest (and longest) are held, and the evictions are counted.
TEST_F(FleetRedisTest, FloodOfLocksEvictsTheSoonestWithinTheBound) {
  const size_t entry = LockTable::EntryBytes(std::string("198.51.100.100").size(), 5, 7);
  FleetOptions options;
  options.tableBytes = 20 * entry;
  auto f = startFleet("web1", options);
  ASSERT_TRUE(eventually([&] { return f->Counters().connected.load(); }));
  const uint64_t evicted = metrics::Agent().fleetTableEvicted.Value();
  const int64_t t = nowSeconds();
  for (int i = 0; i < 50; ++i) {
    LockMessage m{
        LockKind::kIP, "198.51.100." + std::to_string(100 + i), t + 100 + i, "flood", "x", "IP_LOCK", t};
    ASSERT_TRUE(redis.Command({"PUBLISH", "t1:locks", Seal(m, kFleetKey, "t1")}).has_value());
  }
  ASSERT_TRUE(eventually([&] { return f->Table().Locked(LockKind::kIP, "198.51.100.149", nowSeconds()); }));
  EXPECT_LE(f->Table().Bytes(), options.tableBytes);
  EXPECT_LE(f->Table().Size(), 20u);
  EXPECT_FALSE(f->Table().Locked(LockKind::kIP, "198.51.100.100", nowSeconds()));
  EXPECT_GE(metrics::Agent().fleetTableEvicted.Value(), evicted + 30);
  EXPECT_EQ(f->Table().Refused(), 0u);
}

}  // namespace
}  // namespace zlk::fleet
