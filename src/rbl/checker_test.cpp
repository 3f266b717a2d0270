#include "rbl/checker.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>

#include "base/strings.hpp"
#include "metrics/metrics.hpp"
#include "rbl/counters.hpp"
#include "rbl/lookup_error.hpp"
#include "rbl/test_dns_peer.hpp"
#include "testing/fake_clock.hpp"
#include "testing/log_capture.hpp"

// Designated initializers leave the other members at their defaults on purpose.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace zlk::rbl {
namespace {

using namespace std::chrono_literals;
using testing::Action;
using testing::BuildReply;
using testing::DnsQuery;
using testing::ReplySpec;
using testing::ScriptedDnsServer;

constexpr const char* kIP = "192.0.2.10";

std::string soa(int ttl, int minimum) {
  return "bl.example. " + std::to_string(ttl) + " IN SOA ns.bl.example. h.bl.example. 1 3600 600 86400 " +
         std::to_string(minimum);
}
ReplySpec listedFor(const DnsQuery& q, int ttl) {
  return {.answer = {q.name + " " + std::to_string(ttl) + " IN A 127.0.0.2"}};
}

// A DNS server whose behaviour the test changes as it goes, and that can hold its answers
// until the test opens the gate.
class Dns {
 public:
  using Fn = std::function<Action(const DnsQuery&)>;
  explicit Dns(Fn fn) : fn_(std::move(fn)), server_([this](const DnsQuery& q) { return answer(q); }) {}
  void Set(Fn fn) {
    std::lock_guard lock(mu_);
    fn_ = std::move(fn);
  }
  void Hold() {
    std::lock_guard lock(mu_);
    held_ = true;
  }
  void Release() {
    std::lock_guard lock(mu_);
    held_ = false;
    cv_.notify_all();
  }
  // Waits until a query is held at the gate.
  void WaitHeld() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return waiting_ > 0; });
  }
  // A queries received so far: one per DNS check of one zone.
  int Checks() {
    int n = 0;
    for (const auto& q : server_.Queries()) n += (q.qtype == 1 && !q.tcp);
    return n;
  }
  std::string Addr() const { return server_.Addr(); }

 private:
  Action answer(const DnsQuery& q) {
    std::unique_lock lock(mu_);
    ++waiting_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return !held_; });
    --waiting_;
    return fn_(q);
  }
  std::mutex mu_;
  std::condition_variable cv_;
  Fn fn_;              // guarded by mu_
  bool held_ = false;  // guarded by mu_
  int waiting_ = 0;    // guarded by mu_
  ScriptedDnsServer server_;
};

Dns::Fn listed(int ttl) {
  return [=](const DnsQuery& q) { return Action{BuildReply(q, listedFor(q, ttl))}; };
}
Dns::Fn notListed(std::optional<std::string> soaText) {
  return [=](const DnsQuery& q) {
    ReplySpec s{.rcode = 3};
    if (soaText) s.authority = {*soaText};
    return Action{BuildReply(q, s)};
  };
}
Dns::Fn servfail() {
  return [](const DnsQuery& q) { return Action{BuildReply(q, {.rcode = 2})}; };
}
Dns::Fn silent() {
  return [](const DnsQuery&) { return Action{}; };
}

class CheckerTest : public ::testing::Test {
 protected:
  // The values the agent sets, with a short DNS time limit.
  RBLConfig agentConfig(const std::string& server) {
    return RBLConfig{.ResolverAddr = server,
                     .RBLServers = {"bl.example"},
                     .RequestTimeout = 200ms,
                     .CacheSize = 65535,
                     .CacheInRBLTimeout = 600s,
                     .CacheNotInRBLTimeout = 60s,
                     .CacheErrorTimeout = 60s,
                     .CacheMinTimeout = 0s,
                     .CacheStaleTimeout = 3600s,
                     .OnRefreshError = [this](const Error& e) { stats_.countRBLResult(e); }};
  }
  FakeClock clock_;
  RBLStats stats_{clock_};
};

TEST_F(CheckerTest, NewRBLBuildsTheCacheOnlyWhenAsked) {
  auto cfg = agentConfig("127.0.0.1:1");
  auto withCache = NewRBL(cfg, clock_);
  EXPECT_TRUE(withCache->HasCache());
  EXPECT_EQ(withCache->Config().CacheMinTimeout, 60s);
  for (auto change :
       {+[](RBLConfig& c) { c.CacheSize = 0; }, +[](RBLConfig& c) { c.CacheInRBLTimeout = 0s; }}) {
    auto c = cfg;
    change(c);
    c.CacheErrorTimeout = -1s;
    auto without = NewRBL(c, clock_);
    EXPECT_FALSE(without->HasCache());
    EXPECT_EQ(without->Config().CacheMinTimeout, 0s);
    EXPECT_EQ(without->Config().CacheErrorTimeout, -1s);
  }
}

TEST_F(CheckerTest, WithoutCacheEveryCheckAsksDNS) {
  Dns dns(notListed(soa(3600, 900)));
  auto cfg = agentConfig(dns.Addr());
  cfg.CacheSize = 0;
  auto rbl = NewRBL(cfg, clock_);
  for (int i = 0; i < 3; ++i) {
    auto r = rbl->Check(kIP);
    EXPECT_FALSE(r.listed);
    ASSERT_TRUE(r.err);
    EXPECT_TRUE(EndsWith(r.err->Message(), "no such host"));
    stats_.countRBLResult(r.err);
  }
  EXPECT_EQ(dns.Checks(), 3);
  EXPECT_EQ(stats_.Counts().Success, 3);
}

TEST_F(CheckerTest, FreshTimes) {
  struct Case {
    std::string name;
    Dns::Fn dns;
    bool listed;
    bool err;
    Duration fresh;
  };
  std::vector<Case> cases = {
      {"listed TTL 300", listed(300), true, false, 300s},
      {"listed TTL 30: the minimum", listed(30), true, false, 60s},
      {"listed TTL 0", listed(0), true, false, 60s},
      {"listed TTL 86400: the maximum", listed(86400), true, false, 600s},
      {"not listed, negative TTL 900", notListed(soa(3600, 900)), false, false, 600s},
      {"not listed, negative TTL 120", notListed(soa(120, 900)), false, false, 120s},
      {"not listed without TTL", notListed(std::nullopt), false, false, 60s},
      {"error", servfail(), false, true, 60s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Dns dns(c.dns);
    auto rbl = NewRBL(agentConfig(dns.Addr()), clock_);
    auto first = rbl->Check(kIP);
    EXPECT_EQ(first.listed, c.listed);
    EXPECT_EQ(first.err.has_value() && !EndsWith(first.err->Message(), "no such host"), c.err);
    // A not-listed verdict from the cache comes without the "no such host" error.
    EXPECT_FALSE(rbl->Check(kIP).err);
    clock_.Advance(c.fresh);
    EXPECT_EQ(rbl->Check(kIP).listed, c.listed);
    rbl->WaitForRefreshes();
    EXPECT_EQ(dns.Checks(), 1) << "refreshed while still fresh";
    clock_.Advance(1s);
    EXPECT_EQ(rbl->Check(kIP).listed, c.listed);
    rbl->WaitForRefreshes();
    EXPECT_EQ(dns.Checks(), 2) << "no refresh once stale";
  }
}

// Entries filled together go stale together: checks of many stale addresses at once start
// at most the pool's bound of refreshes, and the ones skipped are refreshed by a later check.
TEST_F(CheckerTest, RefreshesOfManyStaleEntriesAreBoundedAndSkippedOnesComeLater) {
  Dns dns(listed(300));
  auto cfg = agentConfig(dns.Addr());
  cfg.RequestTimeout = 60s;  // the held refreshes wait for the gate, not for a time limit
  auto rbl = NewRBL(cfg, clock_);
  std::vector<std::string> ips;
  for (int i = 0; i < 10; ++i) ips.push_back("192.0.2." + std::to_string(20 + i));
  for (const auto& ip : ips) EXPECT_TRUE(rbl->Check(ip).listed);
  clock_.Advance(301s);
  dns.Set(notListed(soa(3600, 900)));
  zlk::testing::LogCapture logs;
  dns.Hold();
  for (const auto& ip : ips) EXPECT_TRUE(rbl->Check(ip).listed);  // all stale, all served
  dns.WaitHeld();
  dns.Release();
  rbl->WaitForRefreshes();
  EXPECT_EQ(dns.Checks(), 10 + 4);
  EXPECT_FALSE(logs.Contains("refresh not started")) << logs.Text();
  // The four refreshed ones answer their new verdict; the others are refreshed now.
  int listedStill = 0;
  for (const auto& ip : ips) {
    listedStill += rbl->Check(ip).listed;
    rbl->WaitForRefreshes();
  }
  EXPECT_EQ(listedStill, 6);
  EXPECT_EQ(dns.Checks(), 10 + 10);
  for (const auto& ip : ips) EXPECT_FALSE(rbl->Check(ip).listed) << ip;
}

TEST_F(CheckerTest, OneRefreshPerStaleEntryWhileServingTheOldVerdict) {
  Dns dns(listed(300));
  auto rbl = NewRBL(agentConfig(dns.Addr()), clock_);
  EXPECT_TRUE(rbl->Check(kIP).listed);
  clock_.Advance(301s);
  dns.Set(notListed(soa(3600, 900)));
  dns.Hold();
  EXPECT_TRUE(rbl->Check(kIP).listed);  // answered from the stale entry; refresh started
  dns.WaitHeld();
  EXPECT_TRUE(rbl->Check(kIP).listed);  // refresh still running: no second one
  EXPECT_TRUE(rbl->Check(kIP).listed);
  dns.Release();
  rbl->WaitForRefreshes();
  EXPECT_EQ(dns.Checks(), 2);
  auto r = rbl->Check(kIP);  // the refreshed verdict, fresh for 600 s
  EXPECT_FALSE(r.listed);
  EXPECT_FALSE(r.err);
  clock_.Advance(600s);
  rbl->Check(kIP);
  rbl->WaitForRefreshes();
  EXPECT_EQ(dns.Checks(), 2);
}

TEST_F(CheckerTest, ConcurrentMissesCauseOneDNSCheck) {
  Dns dns(listed(300));
  auto rbl = NewRBL(agentConfig(dns.Addr()), clock_);
  dns.Hold();
  auto a = std::async(std::launch::async, [&] { return rbl->Check(kIP).listed; });
  dns.WaitHeld();
  auto b = std::async(std::launch::async, [&] { return rbl->Check(kIP).listed; });
  // b either waits for a's load or arrives after it; it never starts a DNS check of its own.
  dns.Release();
  EXPECT_TRUE(a.get());
  EXPECT_TRUE(b.get());
  EXPECT_EQ(dns.Checks(), 1);
}

TEST_F(CheckerTest, FailedRefreshKeepsTheListedVerdictUntilTheStaleEnd) {
  Dns dns(listed(300));
  auto rbl = NewRBL(agentConfig(dns.Addr()), clock_);
  const TimePoint t0 = clock_.Now();
  EXPECT_TRUE(rbl->Check(kIP).listed);
  dns.Set(silent());
  clock_.Advance(301s);
  EXPECT_TRUE(rbl->Check(kIP).listed);
  rbl->WaitForRefreshes();
  EXPECT_EQ(stats_.Counts().Timeout, 1);  // told through OnRefreshError
  // Kept listed for 60 s more, then tried again.
  clock_.Advance(60s);
  EXPECT_TRUE(rbl->Check(kIP).listed);
  rbl->WaitForRefreshes();
  EXPECT_EQ(dns.Checks(), 2);
  clock_.Advance(1s);
  EXPECT_TRUE(rbl->Check(kIP).listed);
  rbl->WaitForRefreshes();
  EXPECT_EQ(dns.Checks(), 3);
  // Still failing just before the first verdict's stale end: still served listed.
  clock_.Set(t0 + 300s + 3600s - 1s);
  EXPECT_TRUE(rbl->Check(kIP).listed);
  rbl->WaitForRefreshes();
  EXPECT_EQ(dns.Checks(), 4);
  clock_.Set(t0 + 300s + 3600s);
  int before = dns.Checks();
  auto r = rbl->Check(kIP);  // expired: the request waits for DNS
  EXPECT_EQ(dns.Checks(), before + 1);
  EXPECT_FALSE(r.listed);
  ASSERT_TRUE(r.err);
  EXPECT_TRUE(r.err->IsTimeout());
}

TEST_F(CheckerTest, ErrorIsHandedOutOnce) {
  Dns dns(servfail());
  auto rbl = NewRBL(agentConfig(dns.Addr()), clock_);
  auto first = rbl->Check(kIP);
  ASSERT_TRUE(first.err);
  EXPECT_EQ(first.err->Message(), "lookup 10.2.0.192.bl.example. on " + dns.Addr() + ": server misbehaving");
  stats_.countRBLResult(first.err);
  clock_.Advance(59s);
  auto second = rbl->Check(kIP);
  EXPECT_FALSE(second.listed);
  EXPECT_FALSE(second.err);
  stats_.countRBLResult(second.err);
  EXPECT_EQ(stats_.Counts().Errors, 1);
  EXPECT_EQ(stats_.Counts().Success, 1);
  // A refresh that fails again reports through OnRefreshError only.
  clock_.Advance(2s);
  rbl->Check(kIP);
  rbl->WaitForRefreshes();
  EXPECT_EQ(stats_.Counts().Errors, 2);
  EXPECT_FALSE(rbl->Check(kIP).err);
  // A refresh that succeeds replaces the error entry.
  dns.Set(listed(300));
  clock_.Advance(61s);
  rbl->Check(kIP);
  rbl->WaitForRefreshes();
  EXPECT_TRUE(rbl->Check(kIP).listed);
}

// Each lookup sent is counted by its answer, a check served from the cache as a hit, and
// a failed lookup is kept with its time for the operator's status.
TEST_F(CheckerTest, LookupsAndCacheHitsAreCounted) {
  ScopedClock scoped(clock_);
  metrics::AgentMetrics& m = metrics::Agent();
  const uint64_t listedN = m.dnsListed.Value(), notListedN = m.dnsNotListed.Value(),
                 timeoutN = m.dnsTimeout.Value(), errorN = m.dnsError.Value(), hits = m.dnsCacheHits.Value();
  Dns dns([](const DnsQuery& q) {
    if (q.name.starts_with("10.2.0.192.")) return Action{BuildReply(q, listedFor(q, 300))};
    if (q.name.starts_with("11.2.0.192.")) return Action{BuildReply(q, {.rcode = 3})};
    if (q.name.starts_with("12.2.0.192.")) return Action{BuildReply(q, {.rcode = 2})};
    return Action{};  // silent: the lookup times out
  });
  auto rbl = NewRBL(agentConfig(dns.Addr()), clock_);
  EXPECT_TRUE(rbl->Check("192.0.2.10").listed);
  EXPECT_TRUE(rbl->Check("192.0.2.10").listed);  // from the cache
  EXPECT_FALSE(rbl->Check("192.0.2.11").listed);
  EXPECT_TRUE(rbl->Check("192.0.2.12").err);
  EXPECT_TRUE(rbl->Check("192.0.2.13").err);
  EXPECT_EQ(m.dnsListed.Value(), listedN + 1);
  EXPECT_EQ(m.dnsNotListed.Value(), notListedN + 1);
  EXPECT_EQ(m.dnsError.Value(), errorN + 1);
  EXPECT_EQ(m.dnsTimeout.Value(), timeoutN + 1);
  EXPECT_EQ(m.dnsCacheHits.Value(), hits + 1);
  metrics::PeerHealth::Last last = m.blocklistHealth.Read();
  EXPECT_NE(last.error.find("13.2.0.192.bl.example."), std::string::npos) << last.error;
  EXPECT_EQ(last.at, UnixSeconds(clock_.Now()));
}

// The operator's view of the cache: the entry's verdict, listing zone and times, read
// without a lookup and without changing the cache.
TEST_F(CheckerTest, CachedTextShowsTheEntryWithoutALookup) {
  Dns dns([](const DnsQuery& q) {
    // Listed in the second zone only; the first fails, so the zone named is the one that lists.
    if (q.name.starts_with("10.2.0.192.bl.example")) return Action{BuildReply(q, listedFor(q, 300))};
    return Action{BuildReply(q, {.rcode = 2})};
  });
  auto cfg = agentConfig(dns.Addr());
  cfg.RBLServers = {"a.example", "bl.example"};
  auto rbl = NewRBL(cfg, clock_);
  EXPECT_EQ(rbl->CachedText("192.0.2.10"), "not in the cache");
  ASSERT_TRUE(rbl->Check("192.0.2.10").listed);
  const int64_t now = UnixSeconds(clock_.Now());
  const int checks = dns.Checks();
  EXPECT_EQ(rbl->CachedText("192.0.2.10"), "cached: listed in bl.example, fresh until " +
                                               std::to_string(now + 300) + ", kept until " +
                                               std::to_string(now + 300 + 3600));
  EXPECT_EQ(dns.Checks(), checks);
  EXPECT_TRUE(rbl->Check("192.0.2.11").err);
  EXPECT_EQ(rbl->CachedText("192.0.2.11").rfind("cached: lookup failed (lookup 11.2.0.192.bl.example.", 0),
            0u)
      << rbl->CachedText("192.0.2.11");
  clock_.Advance(300s + 3600s);
  EXPECT_EQ(rbl->CachedText("192.0.2.10"), "not in the cache");
  cfg.CacheSize = 0;
  EXPECT_EQ(NewRBL(cfg, clock_)->CachedText("192.0.2.10"), "no cache: every check asks the name server");
}

TEST_F(CheckerTest, RefreshEndingAfterTheStaleEndIsDropped) {
  Dns dns(listed(300));
  auto rbl = NewRBL(agentConfig(dns.Addr()), clock_);
  rbl->Check(kIP);
  clock_.Advance(301s);
  dns.Hold();
  rbl->Check(kIP);
  dns.WaitHeld();
  clock_.Advance(3600s);  // the served entry ends while its refresh is under way
  dns.Release();
  rbl->WaitForRefreshes();
  int before = dns.Checks();
  EXPECT_TRUE(rbl->Check(kIP).listed);
  EXPECT_EQ(dns.Checks(), before + 1);  // loaded afresh
}

TEST_F(CheckerTest, EndingTheCheckerWaitsForItsRefreshes) {
  Dns dns(listed(300));
  auto rbl = NewRBL(agentConfig(dns.Addr()), clock_);
  rbl->Check(kIP);
  clock_.Advance(301s);
  dns.Set(servfail());
  dns.Hold();
  EXPECT_TRUE(rbl->Check(kIP).listed);
  dns.WaitHeld();
  // The refresh reports to the counters, which outlive the checker; it must have done so,
  // and let go of the checker, before the checker is gone.
  auto ended = std::async(std::launch::async, [&] { rbl.reset(); });
  dns.Release();
  ended.get();
  RBLCheckCounts c = stats_.Counts();
  EXPECT_EQ(c.Errors + c.Timeout, 1);  // a servfail, or a time-out if the release came late
}

}  // namespace
}  // namespace zlk::rbl
