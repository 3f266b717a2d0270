// The fleet against a real redis-server started by the test on a unix socket: locks flow
// from one agent's fleet to another's table, a late joiner loads them with SCAN, a Redis
// that dies and comes back is survived, and nothing waits on a server that never answers.
#include "fleet/fleet.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <future>
#include <thread>

#include "fleet/test_support.hpp"
#include "metrics/metrics.hpp"
#include "testing/fake_clock.hpp"
#include "testing/log_capture.hpp"
#include "testing/redis_server.hpp"

namespace zlk::fleet {
namespace {

using namespace std::chrono_literals;
using store::LockKind;

TEST_F(FleetRedisTest, LockFlowsToOtherHostsAndLateJoinerLoadsIt) {
  auto a = startFleet("web1");
  auto b = startFleet("web2");
  ASSERT_TRUE(eventually([&] { return a->Counters().connected && b->Counters().connected; }));
  const int64_t end = nowSeconds() + 300;
  a->LockStarted(LockKind::kIP, "203.0.113.9", end);
  a->LockStarted(LockKind::kAccount, "bob", end);  // not shared by default

  ASSERT_TRUE(eventually([&] { return b->Table().Locked(LockKind::kIP, "203.0.113.9", nowSeconds()); }));
  EXPECT_EQ(b->Table().Find(LockKind::kIP, "203.0.113.9", nowSeconds())->origin, "web1");
  EXPECT_EQ(b->Counters().received, 1u);
  // Counted once both replies are read, which may be after the other host has the lock.
  EXPECT_TRUE(eventually([&] { return a->Counters().published == 1; }));
  // Its own message is no news to the host that set the lock.
  EXPECT_EQ(a->Table().Size(), 0u);
  EXPECT_EQ(b->Table().Size(), 1u);

  // The key holds the lock, and Redis forgets it when the lock ends.
  auto value = redis.Command({"GET", "t1:ip:203.0.113.9"});
  ASSERT_TRUE(value.has_value());
  auto m = Open(*value, kFleetKey, "t1");
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->end, end);
  EXPECT_EQ(m->origin, "web1");
  auto pttl = redis.Command({"PTTL", "t1:ip:203.0.113.9"});
  ASSERT_TRUE(pttl.has_value());
  EXPECT_GT(std::stoll(*pttl), 0);
  EXPECT_LE(std::stoll(*pttl), 301'000);
  EXPECT_FALSE(redis.Command({"GET", "t1:account:bob"}).has_value());

  // Keys that are not what they claim are left out of the table.
  redis.Command({"SET", "t1:ip:198.51.100.1", "not json"});
  redis.Command({"SET", "t1:ip:198.51.100.2",
                 Seal({LockKind::kIP, "198.51.100.3", end, "x", "y", "IP_LOCK", 1}, kFleetKey, "t1")});
  const int64_t farFuture = nowSeconds() + (int64_t{1} << 40);
  redis.Command({"SET", "t1:ip:198.51.100.4",
                 Seal({LockKind::kIP, "198.51.100.4", farFuture, "x", "y", "IP_LOCK", 1}, kFleetKey, "t1")});
  // A key written by anyone without the fleet key is not taken either.
  redis.Command(
      {"SET", "t1:ip:198.51.100.5", Encode({LockKind::kIP, "198.51.100.5", end, "x", "y", "IP_LOCK", 1})});
  auto c = startFleet("web3");
  ASSERT_TRUE(eventually([&] { return c->Counters().connected.load(); }));
  EXPECT_TRUE(c->Table().Locked(LockKind::kIP, "203.0.113.9", nowSeconds()));
  EXPECT_FALSE(c->Table().Locked(LockKind::kIP, "198.51.100.2", nowSeconds()));
  EXPECT_FALSE(c->Table().Locked(LockKind::kIP, "198.51.100.3", nowSeconds()));
  EXPECT_FALSE(c->Table().Locked(LockKind::kIP, "198.51.100.4", nowSeconds())) << "no lock lasts that long";
  EXPECT_FALSE(c->Table().Locked(LockKind::kIP, "198.51.100.5", nowSeconds()));
  EXPECT_EQ(c->Counters().rejected, 3u);
  EXPECT_EQ(c->Counters().unsigned_, 1u);
  EXPECT_EQ(c->Table().Size(), 1u);
}

// fleet_share = ip covers the network rule's locks: they flow with the escalated end the
// store gives, under a key of their own kind.
TEST_F(FleetRedisTest, NetworkLocksFlowLikeIPLocks) {
  auto a = startFleet("web1");
  auto b = startFleet("web2");
  ASSERT_TRUE(eventually([&] { return a->Counters().connected && b->Counters().connected; }));
  const int64_t end = nowSeconds() + 2400;
  a->LockStarted(LockKind::kNet, "2001:db8:1:2::/64", end);
  ASSERT_TRUE(
      eventually([&] { return b->Table().Locked(LockKind::kNet, "2001:db8:1:2::/64", nowSeconds()); }));
  EXPECT_FALSE(b->Table().Locked(LockKind::kIP, "2001:db8:1:2::/64", nowSeconds()));
  auto m = Open(redis.Command({"GET", "t1:net:2001:db8:1:2::/64"}).value_or(""), kFleetKey, "t1");
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->kind, LockKind::kNet);
  EXPECT_EQ(m->end, end);
  EXPECT_EQ(m->reason, "NET_LOCK");
  auto listed = b->Table().InForce(nowSeconds());
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].kind, LockKind::kNet);
  // A late joiner loads it too.
  auto c = startFleet("web3");
  ASSERT_TRUE(eventually([&] { return c->Counters().connected.load(); }));
  EXPECT_TRUE(c->Table().Locked(LockKind::kNet, "2001:db8:1:2::/64", nowSeconds()));
}

TEST_F(FleetRedisTest, RedisKilledAndRestartedKeepsKnownLocksAndFlowsAgain) {
  auto a = startFleet("web1");
  auto b = startFleet("web2");
  ASSERT_TRUE(eventually([&] { return a->Counters().connected && b->Counters().connected; }));
  a->LockStarted(LockKind::kIP, "203.0.113.1", nowSeconds() + 300);
  ASSERT_TRUE(eventually([&] { return b->Table().Locked(LockKind::kIP, "203.0.113.1", nowSeconds()); }));

  redis.Kill();
  ASSERT_TRUE(eventually([&] { return !b->Counters().connected; }));
  // Known locks stay; a lock set meanwhile waits in the queue.
  EXPECT_TRUE(b->Table().Locked(LockKind::kIP, "203.0.113.1", nowSeconds()));
  a->LockStarted(LockKind::kIP, "203.0.113.2", nowSeconds() + 300);

  ASSERT_TRUE(redis.Start());
  ASSERT_TRUE(eventually([&] { return b->Table().Locked(LockKind::kIP, "203.0.113.2", nowSeconds()); }));
  a->LockStarted(LockKind::kIP, "203.0.113.3", nowSeconds() + 300);
  ASSERT_TRUE(eventually([&] { return b->Table().Locked(LockKind::kIP, "203.0.113.3", nowSeconds()); }));
  EXPECT_TRUE(b->Table().Locked(LockKind::kIP, "203.0.113.1", nowSeconds()));
}

TEST_F(FleetRedisTest, AccountLocksFlowOnlyBetweenFleetsThatShareThem) {
  auto a = startFleet("web1", {}, true);
  auto b = startFleet("web2", {}, true);
  auto ipOnly = startFleet("web3");
  ASSERT_TRUE(eventually([&] { return a->Counters().connected && b->Counters().connected; }));
  ASSERT_TRUE(eventually([&] { return ipOnly->Counters().connected.load(); }));
  // An account named like an address locks the account, never the address.
  a->LockStarted(LockKind::kAccount, "203.0.113.9", nowSeconds() + 300);
  a->LockStarted(LockKind::kIP, "203.0.113.10", nowSeconds() + 300);
  ASSERT_TRUE(eventually([&] { return b->Table().Locked(LockKind::kIP, "203.0.113.10", nowSeconds()); }));
  ASSERT_TRUE(
      eventually([&] { return ipOnly->Table().Locked(LockKind::kIP, "203.0.113.10", nowSeconds()); }));
  EXPECT_TRUE(b->Table().Locked(LockKind::kAccount, "203.0.113.9", nowSeconds()));
  EXPECT_FALSE(b->Table().Locked(LockKind::kIP, "203.0.113.9", nowSeconds()));
  EXPECT_FALSE(ipOnly->Table().Locked(LockKind::kAccount, "203.0.113.9", nowSeconds()));
  EXPECT_TRUE(redis.Command({"GET", "t1:account:203.0.113.9"}).has_value());
}

// The process's metrics follow the fleet: messages published, received and dropped, the
// connection gauge, and the last failure with its time for the operator's status.
TEST_F(FleetRedisTest, MetricsFollowTheFleet) {
  metrics::AgentMetrics& m = metrics::Agent();
  const uint64_t published = m.fleetPublished.Value(), received = m.fleetReceived.Value(),
                 dropped = m.fleetDropped.Value();
  auto a = startFleet("web1");
  auto b = startFleet("web2");
  ASSERT_TRUE(eventually([&] { return a->Counters().connected && b->Counters().connected; }));
  EXPECT_EQ(m.fleetConnected.Value(), 1);
  a->LockStarted(LockKind::kIP, "203.0.113.5", nowSeconds() + 300);
  ASSERT_TRUE(eventually([&] { return m.fleetReceived.Value() == received + 1; }));
  EXPECT_TRUE(eventually([&] { return m.fleetPublished.Value() == published + 1; }));

  const int64_t before = nowSeconds();
  redis.Kill();
  ASSERT_TRUE(eventually([&] { return !a->Counters().connected && !b->Counters().connected; }));
  EXPECT_EQ(m.fleetConnected.Value(), 0);
  ASSERT_TRUE(eventually([&] { return !m.fleetHealth.Read().error.empty(); }));
  EXPECT_GE(m.fleetHealth.Read().at, before);

  FleetOptions tiny;
  tiny.queueCapacity = 1;
  Fleet unstarted(fleetConfig(redis.Socket()), kRules, tiny);
  for (int i = 0; i < 3; ++i) unstarted.LockStarted(LockKind::kIP, "203.0.113.7", nowSeconds() + 60);
  EXPECT_EQ(m.fleetDropped.Value(), dropped + 2);
}

// A shared lock is held here no longer than this host's rule of its kind locks at the
// longest: an escalated IP or network lock may reach the escalation's longest; an account
// lock never escalates; a rule that is off takes none.
TEST(FleetLocalRules, LongestLockOfEachRule) {
  config::Config cfg;
  cfg.IPLock = {.Timeout = 300, .Attempts = 5, .Period = 300, .WhitelistFileName = ""};
  cfg.UserLock = {.Timeout = 600, .Attempts = 5, .Period = 300, .WhitelistFileName = ""};
  cfg.NetLock.LockConfig.Attempts = 0;  // off
  LocalRules r = LocalRulesOf(cfg);
  EXPECT_EQ(r.ipLockSeconds, 300);
  EXPECT_EQ(r.accountLockSeconds, 600);
  EXPECT_EQ(r.netLockSeconds, 0);
  cfg.Escalation = {.Factor = 2, .MaxSeconds = 86400};
  cfg.NetLock.LockConfig = cfg.IPLock;
  r = LocalRulesOf(cfg);
  EXPECT_EQ(r.ipLockSeconds, 86400);
  EXPECT_EQ(r.netLockSeconds, 86400);
  EXPECT_EQ(r.accountLockSeconds, 600);
  cfg.IPLock.Attempts = 0;
  EXPECT_EQ(LocalRulesOf(cfg).ipLockSeconds, 0);
}

TEST(FleetFaults, FullQueueDropsAndCounts) {
  testing::TempDir dir;
  FleetOptions options;
  options.queueCapacity = 2;
  Fleet f(fleetConfig(dir.File("absent.sock")), kRules, options);
  // Not started: nothing drains the queue.
  for (int i = 0; i < 5; ++i)
    f.LockStarted(LockKind::kIP, "203.0.113." + std::to_string(i), nowSeconds() + 60);
  f.LockStarted(LockKind::kAccount, "bob", nowSeconds() + 60);  // not shared: not queued
  EXPECT_EQ(f.Counters().dropped, 3u);
}

TEST(FleetFaults, StopReturnsWhileRedisNeverAnswers) {
  // A server that accepts connections and never says a word.
  testing::TempDir dir;
  const std::string path = dir.File("silent.sock");
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  path.copy(addr.sun_path, sizeof addr.sun_path - 1);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 16), 0);

  FleetOptions options;
  options.ioTimeout = 600s;  // a wait that only the wake-up can cut short
  auto f = std::make_unique<Fleet>(fleetConfig(path), kRules, options);
  ASSERT_TRUE(f->Start().has_value());
  f->LockStarted(LockKind::kIP, "203.0.113.9", nowSeconds() + 60);
  std::this_thread::yield();
  auto stopped = std::async(std::launch::async, [&] { f->Stop(); });
  EXPECT_EQ(stopped.wait_for(60s), std::future_status::ready) << "Stop waited on a silent server";
  stopped.wait();
  ::close(fd);
}

TEST(FleetFaults, WarnsAtMostOncePerMinuteWhileRedisIsAway) {
  testing::TempDir dir;
  FakeClock clock;
  testing::LogCapture logs(log::Level::Warning);
  FleetOptions options;
  options.clock = &clock;
  Fleet f(fleetConfig(dir.File("absent.sock")), kRules, options);
  ASSERT_TRUE(f.Start().has_value());
  f.LockStarted(LockKind::kIP, "203.0.113.9", UnixSeconds(clock.Now()) + 3600);
  auto warnings = [&] {
    int n = 0;
    for (const auto& line : logs.Lines()) n += line.find("fleet:") != std::string::npos;
    return n;
  };
  // Both tasks fail to connect and wait out their back-off on the clock.
  ASSERT_TRUE(clock.WaitForSleepers(2));
  EXPECT_EQ(warnings(), 1);
  for (int i = 0; i < 5; ++i) {
    clock.Advance(1s);
    ASSERT_TRUE(clock.WaitForSleepers(2));
  }
  EXPECT_EQ(warnings(), 1);
  clock.Advance(60s);
  EXPECT_TRUE(eventually([&] { return warnings() == 2; })) << logs.Text();
  ASSERT_TRUE(clock.WaitForSleepers(2));
  EXPECT_EQ(warnings(), 2) << logs.Text();
  f.Stop();
}

}  // namespace
}  // namespace zlk::fleet
