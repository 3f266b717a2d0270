// The spray rule across two hosts as the agent wires them: each host's decision over its
// own lockout store and its own counter part, the parts handing their counts to a fleet
// on one real redis-server. Neither host sees enough of the spray to mark the password;
// the fleet's count does, and both then refuse it from new places and lock the source of
// a failure with it, while the owner at home still logs in.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "agent/parts.hpp"
#include "fleet/fleet.hpp"
#include "fleet/test_support.hpp"
#include "module/decision.hpp"
#include "module/reply_texts.hpp"
#include "module/response.hpp"
#include "store/database.hpp"
#include "testing/fake_clock.hpp"
#include "testing/module_context.hpp"
#include "testing/redis_server.hpp"

namespace zlk::agent {
namespace {

using module::Request;
using module::Response;

constexpr std::string_view kSprayed = "00000000deadbeef";
constexpr std::string_view kOther = "0000000012345678";

class SprayHost : public testing::ModuleParts {
 public:
  SprayHost(const config::FleetConfig& fleetCfg, FakeClock& clock, const std::string& name) {
    // Rules far from the spray's counts: a few failures per account and address lock nothing.
    cfg.UserLock = {.Timeout = 600, .Attempts = 50, .Period = 300, .WhitelistFileName = ""};
    cfg.IPLock = {.Timeout = 600, .Attempts = 50, .Period = 300, .WhitelistFileName = ""};
    cfg.UserIPLock.LockConfig = {.Timeout = 600, .Attempts = 50, .Period = 300, .WhitelistFileName = ""};
    cfg.UserIPLock.AutowhitelistTimeout = 3600;
    cfg.Spray = {.Accounts = 5, .Window = 3600, .LockTimeout = 7200};
    auto opened = OpenStore(clock);
    EXPECT_TRUE(opened) << opened.error().Message();
    db = std::move(*opened);
    fleet = std::make_unique<fleet::Fleet>(fleetCfg, fleet::LocalRulesOf(cfg),
                                           fleet::FleetOptions{.clock = &clock, .hostName = name});
    EXPECT_TRUE(fleet->SharesSpray());
    EXPECT_TRUE(fleet->Start().has_value());
    counter = std::make_unique<SprayCounterPart>(cfg.Spray, fleet.get());
    ctx.spray = counter.get();
  }
  ~SprayHost() {
    fleet->Stop();
    (void)db->Close();
  }
  Request request(std::string type, std::string user, std::string host, std::string_view pwid) {
    Request r;
    r.Type = std::move(type);
    r.Service = "sshd";
    r.User = user;
    r.Host = std::move(host);
    r.Pwid = std::string(pwid);
    if (r.Type == "failed") r.Hash = std::vector<std::string>{user + "/" + std::string(pwid)};
    return r;
  }
  std::string check(std::string user, std::string host, std::string_view pwid) {
    return module::ProcessModuleRequest(ctx, request("check", std::move(user), std::move(host), pwid), "sshd")
        .value_or("<none>");
  }
  void failed(std::string user, std::string host, std::string_view pwid) {
    (void)module::ProcessModuleRequest(ctx, request("failed", std::move(user), std::move(host), pwid),
                                       "sshd");
  }
  void success(std::string user, std::string host) {
    (void)module::ProcessModuleRequest(ctx, request("success", std::move(user), std::move(host), ""), "sshd");
  }

  std::unique_ptr<store::Database> db;
  std::unique_ptr<fleet::Fleet> fleet;
  std::unique_ptr<SprayCounterPart> counter;
};

TEST(SprayAcrossTheFleet, TwoHostsEachBelowTheThresholdRefuseTogether) {
  module::InitResponses();
  zlk::testing::RedisServer redis("s3cret");
  ASSERT_TRUE(redis.Start());
  FakeClock clock(FromUnixSeconds(1'800'000'000));
  ScopedClock scoped{clock};
  config::FleetConfig fleetCfg = fleet::fleetConfig(redis.Socket(), "s3cret");
  fleetCfg.SprayKey = "spray-test-key-0123456789abcdef0123";
  SprayHost a(fleetCfg, clock, "web1"), b(fleetCfg, clock, "web2");
  ASSERT_TRUE(
      fleet::eventually([&] { return a.fleet->Counters().connected && b.fleet->Counters().connected; }));
  // The owner of user9 logged in on b from home.
  b.success("user9", "198.51.100.9");

  // Five accounts, three on one host and two on the other, from addresses of their own:
  // each host alone is below the five that mark the password. (A sixth check could meet
  // the fleet's mark already: the fifth failure reaches the threshold.)
  const std::string ok = module::ResponseOK();
  for (int i = 0; i < 5; ++i) {
    SprayHost& h = i % 2 == 0 ? a : b;
    const std::string user = "user" + std::to_string(i), ip = "203.0.113." + std::to_string(i);
    ASSERT_EQ(h.check(user, ip, kSprayed), ok) << i;
    h.failed(user, ip, kSprayed);
    clock.Advance(std::chrono::seconds(1));
  }
  EXPECT_EQ(a.counter->InForce(), 0u);
  EXPECT_EQ(b.counter->InForce(), 0u);

  // The fleet's count reaches five: both hosts refuse the password from new places.
  const std::string refused =
      Response{"ZLK_BLOCKED", std::string(module::kSprayedPasswordText)}.MarshalJSON();
  ASSERT_TRUE(fleet::eventually([&] { return a.check("user20", "192.0.2.20", kSprayed) == refused; }));
  ASSERT_TRUE(fleet::eventually([&] { return b.check("user21", "192.0.2.21", kSprayed) == refused; }));
  EXPECT_EQ(b.counter->InForce(), 1u) << "the fleet's mark became the counter's";
  // The owner at home is not locked out, and another password is not refused.
  EXPECT_EQ(b.check("user9", "198.51.100.9", kSprayed), ok);
  EXPECT_EQ(a.check("user22", "192.0.2.22", kOther), ok);
  // A failure with the password locks its source at once, as the IP rule would.
  a.failed("user23", "192.0.2.23", kSprayed);
  EXPECT_EQ(a.check("user24", "192.0.2.23", kOther),
            (Response{"ZLK_BLOCKED", module::IPLockedText("192.0.2.23")}.MarshalJSON()));
}

}  // namespace
}  // namespace zlk::agent
