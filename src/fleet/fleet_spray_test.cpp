// Spray counts shared across a fleet through a real redis-server: each host sees a share of
// one spray, its counter hands the accounts of a password seen on several of them to the
// fleet, and once the fleet's count reaches the threshold every host refuses the password,
// although none of them saw enough of it alone. Time is a fake clock shared by the hosts;
// the waits are for the background tasks' round trips only.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "fleet/fleet.hpp"
#include "fleet/test_support.hpp"
#include "metrics/metrics.hpp"
#include "policy/spray.hpp"
#include "testing/fake_clock.hpp"
#include "testing/log_capture.hpp"

namespace zlk::fleet {
namespace {

constexpr const char* kSprayKey = "spray-test-key-0123456789abcdef0123";
// Twenty accounts in an hour mark a password for a day.
constexpr LocalRules kSprayRules{300, 300, 3600, 20, 3600, 86400};
constexpr policy::SpraySettings kCounter{20, 3600, 86400};
constexpr uint64_t kPassword = 0x5ec2e7a55a0d0001ULL;

// One host as the agent wires it: its own spray counter beside its fleet.
struct Host {
  Host(const config::FleetConfig& cfg, const std::string& name, FakeClock& clock,
       LocalRules rules = kSprayRules)
      : clock(clock), counter(kCounter) {
    FleetOptions options;
    options.clock = &clock;
    options.hostName = name;
    // The subscriber takes a quiet minute on the fake clock for a dead connection when a
    // read times out; the tests move the clock by hours, so no read times out in them.
    options.ioTimeout = std::chrono::seconds(60);
    fleet = std::make_unique<Fleet>(cfg, rules, options);
  }
  int64_t now() const { return UnixSeconds(clock.Now()); }
  // What the agent's counter part does with a failure.
  void Failed(uint64_t pwid, const std::string& account) {
    if (int64_t until = fleet->SprayMarkedUntil(pwid, now())) counter.MarkShared(pwid, until, now());
    auto o = counter.Failed(pwid, account, "203.0.113.1", now());
    fleet->SprayFailed(pwid, std::span<const uint64_t>(o.shared.data(), static_cast<size_t>(o.sharedCount)));
    shared += static_cast<uint64_t>(o.sharedCount);
  }
  bool Refuses(uint64_t pwid) {
    if (counter.Sprayed(pwid, now())) return true;
    const int64_t until = fleet->SprayMarkedUntil(pwid, now());
    if (until != 0) counter.MarkShared(pwid, until, now());
    return until != 0;
  }
  // The background task has sent every account handed to it.
  bool Drained() const { return fleet->Counters().spraySent + fleet->Counters().sprayDropped == shared; }

  FakeClock& clock;
  policy::SprayCounter counter;
  std::unique_ptr<Fleet> fleet;
  uint64_t shared = 0;
};

class FleetSprayTest : public FleetRedisTest {
 protected:
  config::FleetConfig sprayConfig(const std::string& sprayKey = kSprayKey) {
    config::FleetConfig cfg = fleetConfig(redis.Socket(), "s3cret");
    cfg.SprayKey = sprayKey;
    return cfg;
  }
  std::vector<std::unique_ptr<Host>> startHosts(int n, const config::FleetConfig& cfg) {
    std::vector<std::unique_ptr<Host>> hosts;
    for (int i = 0; i < n; ++i) {
      hosts.push_back(std::make_unique<Host>(cfg, fmt::format("web{}", i), clock));
      EXPECT_TRUE(hosts.back()->fleet->SharesSpray());
      EXPECT_TRUE(hosts.back()->fleet->Start().has_value());
    }
    EXPECT_TRUE(eventually([&] {
      for (auto& h : hosts)
        if (!h->fleet->Counters().connected) return false;
      return true;
    }));
    return hosts;
  }
  static bool allDrained(const std::vector<std::unique_ptr<Host>>& hosts) {
    return eventually([&] {
      for (auto& h : hosts)
        if (!h->Drained()) return false;
      return true;
    });
  }
  static int refusing(const std::vector<std::unique_ptr<Host>>& hosts, uint64_t pwid) {
    int n = 0;
    for (auto& h : hosts) n += h->Refuses(pwid);
    return n;
  }
  FakeClock clock;
};

// The scorecard's fleet: 100 hosts, one password tried on a new account at each guess,
// the guesses dealt round the hosts. No host sees more than a handful, far below the
// threshold of 20; the shared count reaches it and every host refuses the password within
// 300 guesses. What Redis holds names neither the password's identifier nor an account.
TEST_F(FleetSprayTest, HundredHostsEachSeeingAHundredthRefuseWithinThreeHundredGuesses) {
  const int kHosts = 100;
  auto hosts = startHosts(kHosts, sprayConfig());
  ASSERT_EQ(hosts.size(), static_cast<size_t>(kHosts));
  const uint64_t marksReceived = metrics::Agent().fleetSprayReceived.Value();
  int guesses = 0;
  int refusedAt = 0;
  while (guesses < 1000 && refusedAt == 0) {
    // One round: a guess on each host that does not refuse it yet.
    for (int i = 0; i < kHosts; ++i, ++guesses) {
      Host& h = *hosts[static_cast<size_t>(i)];
      if (h.Refuses(kPassword)) continue;
      h.Failed(kPassword, fmt::format("user{}", guesses));
      EXPECT_FALSE(h.counter.Sprayed(kPassword, h.now()) && h.fleet->SprayMarks() == 0)
          << "a host marked the password on its own share";
    }
    ASSERT_TRUE(allDrained(hosts));
    // A count that reached the threshold is published; wait until it has reached every host.
    const bool marked =
        std::any_of(hosts.begin(), hosts.end(), [](auto& h) { return h->fleet->SprayMarks() > 0; });
    if (!marked) continue;
    ASSERT_TRUE(eventually([&] { return refusing(hosts, kPassword) == kHosts; }))
        << refusing(hosts, kPassword) << " of " << kHosts << " hosts refuse";
    refusedAt = guesses;
  }
  EXPECT_GT(refusedAt, kHosts) << "one guess per host is below every host's threshold";
  EXPECT_LE(refusedAt, 300);
  RecordProperty("guesses_until_refused_everywhere", refusedAt);
  // Marked by one host's count, received by the 99 others.
  EXPECT_GE(metrics::Agent().fleetSprayReceived.Value() - marksReceived, static_cast<uint64_t>(kHosts - 1));
  // Another password is not marked anywhere.
  EXPECT_EQ(refusing(hosts, kPassword + 1), 0);

  // Redis holds names under the spray key only.
  const std::string local = fmt::format("{:016x}", kPassword);
  auto keys = redis.Command({"KEYS", "*"});
  ASSERT_TRUE(keys.has_value());
  EXPECT_NE(keys->find("t1:spray:"), std::string::npos) << *keys;
  EXPECT_NE(keys->find("t1:sprayed:"), std::string::npos) << *keys;
  EXPECT_EQ(keys->find(local), std::string::npos) << *keys;
  size_t at = keys->find("t1:sprayed:");
  const std::string sprayedKey = keys->substr(at, keys->find('\n', at) - at);
  auto value = redis.Command({"GET", sprayedKey});
  ASSERT_TRUE(value.has_value());
  EXPECT_EQ(value->find(local), std::string::npos);
  EXPECT_EQ(value->find("user"), std::string::npos);
  auto m = Open(*value, kFleetKey, "t1");
  ASSERT_TRUE(m.has_value()) << m.error().Message();
  EXPECT_TRUE(m->sprayed);
  EXPECT_GE(m->accounts, 20);
  auto ttl = redis.Command({"TTL", sprayedKey});
  ASSERT_TRUE(ttl.has_value());
  EXPECT_GT(std::stoll(*ttl), 0);
  EXPECT_LE(std::stoll(*ttl), 86400);

  // A host that joins later loads the mark; a fleet under another spray key names the
  // password otherwise and takes nothing from this one's count.
  Host late(sprayConfig(), "late", clock);
  ASSERT_TRUE(late.fleet->Start().has_value());
  ASSERT_TRUE(eventually([&] { return late.fleet->Counters().connected.load(); }));
  EXPECT_TRUE(late.Refuses(kPassword));
  Host stranger(sprayConfig("another-spray-key-0123456789abcdef"), "stranger", clock);
  ASSERT_TRUE(stranger.fleet->Start().has_value());
  ASSERT_TRUE(eventually([&] { return stranger.fleet->Counters().connected.load(); }));
  EXPECT_FALSE(stranger.Refuses(kPassword));
}

// The shared count covers the spray window and no more: accounts a window ago are no
// longer counted, and a password seen on one account per host is never shared.
TEST_F(FleetSprayTest, CountsOnlyWithinTheWindowAndOnlyPasswordsSeenOnSeveralAccounts) {
  auto hosts = startHosts(2, sprayConfig());
  ASSERT_EQ(hosts.size(), 2u);
  // Ten accounts, five on each host: below the threshold together.
  for (int i = 0; i < 10; ++i) hosts[static_cast<size_t>(i % 2)]->Failed(kPassword, fmt::format("a{}", i));
  ASSERT_TRUE(allDrained(hosts));
  EXPECT_EQ(hosts[0]->fleet->Counters().spraySent + hosts[1]->fleet->Counters().spraySent, 10u);
  // A stuffing flood: each password once.
  for (uint64_t i = 1; i <= 50; ++i) hosts[0]->Failed(0xf100d000 + i, "victim");
  EXPECT_EQ(hosts[0]->shared, 5u) << "a password met on one account was handed to the fleet";

  clock.Advance(std::chrono::seconds(3600 + 900));
  for (int i = 10; i < 20; ++i) hosts[static_cast<size_t>(i % 2)]->Failed(kPassword, fmt::format("a{}", i));
  ASSERT_TRUE(allDrained(hosts));
  EXPECT_EQ(refusing(hosts, kPassword), 0) << "accounts older than the window were counted";
  // Ten more within the window reach twenty.
  for (int i = 20; i < 30; ++i) hosts[static_cast<size_t>(i % 2)]->Failed(kPassword, fmt::format("a{}", i));
  ASSERT_TRUE(allDrained(hosts));
  ASSERT_TRUE(eventually([&] { return refusing(hosts, kPassword) == 2; }));

  // A mark lasts this host's lock time from its start, and ends with it.
  clock.Advance(std::chrono::seconds(86400 + 1));
  EXPECT_EQ(refusing(hosts, kPassword), 0);
}

// A forged, lax or stretched mark gains nothing: one signed with another key is dropped,
// one of a count below this host's threshold is refused, one for ten years is held for
// this host's lock time, and a host with the spray rule off takes none.
TEST_F(FleetSprayTest, MarksAreSignedAndHeldNoLongerThanThisHostsRule) {
  auto hosts = startHosts(1, sprayConfig());
  ASSERT_EQ(hosts.size(), 1u);
  Host off(sprayConfig(), "off", clock, kRules);
  EXPECT_FALSE(off.fleet->SharesSpray()) << "the spray rule is off on this host";
  ASSERT_TRUE(off.fleet->Start().has_value());
  ASSERT_TRUE(eventually([&] { return off.fleet->Counters().connected.load(); }));

  SprayNames names(kSprayKey, "t1");
  const int64_t t = UnixSeconds(clock.Now());
  LockMessage m;
  m.sprayed = true;
  m.subject = names.Password(kPassword);
  m.start = t;
  m.end = t + 10 * 365 * 86400;
  m.origin = "x";
  m.instance = "y";
  m.reason = "SPRAY";
  m.accounts = 20;
  const uint64_t bad = hosts[0]->fleet->Counters().badSignature;
  redis.Command({"PUBLISH", "t1:locks", Seal(m, "another-fleet-key-0123456789abcdef", "t1")});
  ASSERT_TRUE(eventually([&] { return hosts[0]->fleet->Counters().badSignature == bad + 1; }));
  EXPECT_FALSE(hosts[0]->Refuses(kPassword));
  // A count below this host's threshold (another host's laxer rule) marks nothing here.
  const uint64_t refused = hosts[0]->fleet->Counters().refused;
  m.accounts = 19;
  redis.Command({"PUBLISH", "t1:locks", Seal(m, kFleetKey, "t1")});
  ASSERT_TRUE(eventually([&] { return hosts[0]->fleet->Counters().refused == refused + 1; }));
  EXPECT_FALSE(hosts[0]->Refuses(kPassword));
  m.accounts = 20;
  redis.Command({"PUBLISH", "t1:locks", Seal(m, kFleetKey, "t1")});
  ASSERT_TRUE(eventually([&] { return hosts[0]->Refuses(kPassword); }));
  EXPECT_EQ(hosts[0]->fleet->SprayMarkedUntil(kPassword, t), t + 86400);
  EXPECT_EQ(off.fleet->SprayMarks(), 0u);
}

TEST(FleetSprayFaults, FullQueueDropsAndCounts) {
  testing::TempDir dir;
  config::FleetConfig cfg = fleetConfig(dir.File("absent.sock"));
  cfg.SprayKey = kSprayKey;
  FleetOptions options;
  options.sprayQueueCapacity = 2;
  const uint64_t dropped = metrics::Agent().fleetSprayDropped.Value();
  Fleet f(cfg, kSprayRules, options);  // not started: nothing drains the queue
  const uint64_t accounts[] = {1, 2, 3};
  f.SprayFailed(kPassword, accounts);
  EXPECT_EQ(f.Counters().sprayDropped, 1u);
  EXPECT_EQ(metrics::Agent().fleetSprayDropped.Value(), dropped + 1);
  // Without a spray key nothing is queued at all.
  Fleet plain(fleetConfig(dir.File("absent.sock")), kSprayRules, options);
  EXPECT_FALSE(plain.SharesSpray());
  plain.SprayFailed(kPassword, accounts);
  EXPECT_EQ(plain.Counters().sprayDropped, 0u);
  EXPECT_EQ(plain.SprayMarkedUntil(kPassword, 1), 0);
}

// One password has one name on every host that shares the spray key, another name under
// another key, and the names of the password and of an account never meet.
TEST(FleetSprayNames, KeyedAndStable) {
  SprayNames a(kSprayKey, "t1"), b(kSprayKey, "t1"), other("another-spray-key-0123456789abcdef", "t1");
  EXPECT_EQ(a.Password(kPassword), b.Password(kPassword));
  EXPECT_EQ(a.Password(kPassword).size(), kSprayNameHex);
  EXPECT_NE(a.Password(kPassword), other.Password(kPassword));
  EXPECT_NE(a.Password(kPassword), a.Password(kPassword + 1));
  EXPECT_NE(a.Password(kPassword), SprayNames(kSprayKey, "t2").Password(kPassword));
  EXPECT_EQ(a.Account(7).size(), 16u);
  EXPECT_NE(a.Account(7), a.Password(7).substr(0, 16));
  EXPECT_NE(a.Account(7), other.Account(7));
}

}  // namespace
}  // namespace zlk::fleet
