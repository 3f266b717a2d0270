// The spray rule through the decision, over the real lockout store and the real counter.
#include "module/spray_rule.hpp"

#include <gtest/gtest.h>

#include "metrics/metrics.hpp"
#include "module/decision.hpp"
#include "module/reply_texts.hpp"
#include "module/response.hpp"
#include "store/database.hpp"
#include "testing/fake_clock.hpp"
#include "testing/log_capture.hpp"
#include "testing/module_context.hpp"

namespace zlk::module {
namespace {

constexpr std::string_view kSprayed = "00000000deadbeef";
constexpr std::string_view kOther = "0000000012345678";

class SprayRuleTest : public ::testing::Test, protected testing::ModuleParts {
 protected:
  void SetUp() override {
    InitResponses();
    clock.Set(FromUnixSeconds(1'800'000'000));
    // Rules far from the spray's counts: a few failures per account and address lock nothing.
    cfg.UserLock = {.Timeout = 600, .Attempts = 50, .Period = 300, .WhitelistFileName = ""};
    cfg.IPLock = {.Timeout = 600, .Attempts = 50, .Period = 300, .WhitelistFileName = ""};
    cfg.UserIPLock.LockConfig = {.Timeout = 600, .Attempts = 50, .Period = 300, .WhitelistFileName = ""};
    cfg.UserIPLock.AutowhitelistTimeout = 3600;
    cfg.Spray = {.Accounts = 5, .Window = 3600, .LockTimeout = 7200};
    auto opened = OpenStore(clock);
    ASSERT_TRUE(opened) << opened.error().Message();
    db = std::move(*opened);
    counter = std::make_unique<testing::SprayCounterPart>(cfg.Spray);
    ctx.spray = counter.get();
  }
  void TearDown() override {
    if (db) (void)db->Close();
  }
  Request request(std::string type, std::string user, std::string host, std::string_view pwid,
                  std::string hash = "") {
    Request r;
    r.Type = std::move(type);
    r.Service = "sshd";
    r.User = std::move(user);
    r.Host = std::move(host);
    r.Pwid = std::string(pwid);
    if (!hash.empty()) r.Hash = std::vector<std::string>{hash};
    return r;
  }
  std::string check(std::string user, std::string host, std::string_view pwid) {
    return ProcessModuleRequest(ctx, request("check", user, host, pwid), "sshd").value_or("<none>");
  }
  void failed(std::string user, std::string host, std::string_view pwid) {
    (void)ProcessModuleRequest(
        ctx, request("failed", user, host, pwid, user + "/fp-" + std::to_string(pwid.size())), "sshd");
  }
  static std::string refused() {
    return Response{"ZLK_BLOCKED", std::string(kSprayedPasswordText)}.MarshalJSON();
  }
  static std::string ipLocked(std::string_view ip) {
    return Response{"ZLK_BLOCKED", IPLockedText(ip)}.MarshalJSON();
  }

  FakeClock clock;
  ScopedClock scoped{clock};
  testing::LogCapture logs;
  std::unique_ptr<store::Database> db;
  std::unique_ptr<testing::SprayCounterPart> counter;
};

TEST_F(SprayRuleTest, ASprayedPasswordIsRefusedFromNewPlacesAndLocksItsSources) {
  // The owner of user9 logged in from home earlier.
  ASSERT_EQ(ProcessModuleRequest(ctx, request("success", "user9", "198.51.100.9", ""), "sshd"), std::nullopt);
  const uint64_t marked = metrics::Agent().sprayPasswordsMarked.Value();
  const uint64_t locked = metrics::Agent().spraySourcesLocked.Value();
  // Five accounts from five addresses, one guess each: no per-account or per-address rule
  // comes near, but the password is marked at its fifth account.
  for (int i = 0; i < 5; ++i) {
    const std::string ip = "203.0.113." + std::to_string(i);
    EXPECT_EQ(check("user" + std::to_string(i), ip, kSprayed), ResponseOK()) << i;
    failed("user" + std::to_string(i), ip, kSprayed);
    clock.Advance(std::chrono::seconds(1));
  }
  EXPECT_EQ(metrics::Agent().sprayPasswordsMarked.Value() - marked, 1u);
  EXPECT_TRUE(logs.Contains("password marked as sprayed: it failed on 5 accounts from 5 sources"))
      << logs.Text();
  EXPECT_FALSE(logs.Contains(std::string(kSprayed))) << "the identifier never reaches the log";
  // The failure that marked it locked its source as the IP rule would.
  EXPECT_EQ(check("anyone", "203.0.113.4", kOther), ipLocked("203.0.113.4"));
  EXPECT_EQ(metrics::Agent().spraySourcesLocked.Value() - locked, 1u);
  EXPECT_EQ(check("anyone", "203.0.113.3", kOther), ResponseOK()) << "earlier sources were not locked";

  // A check with it from a new place is refused, and is no failed attempt.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(check("user20", "192.0.2.50", kSprayed), refused());
  EXPECT_EQ(check("user20", "192.0.2.50", kOther), ResponseOK()) << "another password goes on";
  EXPECT_EQ(check("user20", "192.0.2.50", ""), ResponseOK()) << "no identifier: the rule cannot see it";
  // The owner at home logs in as before, also with that password (it may be his).
  EXPECT_EQ(check("user9", "198.51.100.9", kSprayed), ResponseOK());
  // A failure with it from a new place locks that source at once.
  failed("user21", "192.0.2.60", kSprayed);
  EXPECT_EQ(check("user21", "192.0.2.60", kOther), ipLocked("192.0.2.60"));
  // ... but not the owner's home.
  failed("user9", "198.51.100.9", kSprayed);
  EXPECT_EQ(check("user9", "198.51.100.9", kOther), ResponseOK());

  // The mark ends its lock time after the last failure.
  clock.Advance(std::chrono::seconds(7201));
  EXPECT_EQ(check("user22", "192.0.2.70", kSprayed), ResponseOK());
}

// The source of a failure with a sprayed password waits the whole window (an hour here),
// not the IP rule's ten minutes: a botnet's addresses are not let back at each lock end.
TEST_F(SprayRuleTest, ASourceCaughtWaitsTheWindow) {
  for (int i = 0; i < 5; ++i) failed("user" + std::to_string(i), "203.0.113." + std::to_string(i), kSprayed);
  clock.Advance(std::chrono::seconds(601));
  EXPECT_EQ(check("anyone", "203.0.113.4", kOther), ipLocked("203.0.113.4"));
  clock.Advance(std::chrono::seconds(3000));
  EXPECT_EQ(check("anyone", "203.0.113.4", kOther), ResponseOK());
}

TEST_F(SprayRuleTest, OffLeavesEverythingAsBefore) {
  ctx.spray = nullptr;
  for (int i = 0; i < 20; ++i) failed("user" + std::to_string(i), "203.0.113." + std::to_string(i), kSprayed);
  EXPECT_EQ(check("user30", "192.0.2.1", kSprayed), ResponseOK());
  EXPECT_EQ(check("x", "203.0.113.19", kOther), ResponseOK());
}

TEST_F(SprayRuleTest, TheExplanationSaysHowManyPasswordsAreMarked) {
  struct Steps final : Trace {
    void Step(std::string_view name, std::string detail) override {
      if (name == "spray") text += detail;
    }
    std::string text;
  };
  Steps before;
  (void)ExplainCheck(ctx, "user1", "192.0.2.1", false, before);
  EXPECT_EQ(before.text, "no password marked");
  for (int i = 0; i < 5; ++i) failed("user" + std::to_string(i), "203.0.113." + std::to_string(i), kSprayed);
  Steps after;
  (void)ExplainCheck(ctx, "user1", "192.0.2.1", false, after);
  EXPECT_NE(after.text.find("1 password(s) marked"), std::string::npos) << after.text;
}

TEST(RequestPwidTest, BlankedForTheLog) {
  const struct {
    std::string in, out;
  } cases[] = {
      {R"({"pwid":"0123456789abcdef","user":"a"})", R"({"pwid":"****************","user":"a"})"},
      {R"({"pwid" : "0123"})", R"({"pwid" : "****"})"},
      {R"({"user":"pwid","pwid":7})", R"({"user":"pwid","pwid":7})"},
      {R"({"type":"check"})", R"({"type":"check"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(WithoutPasswordId(c.in), c.out) << c.in;
}

TEST(RequestPwidTest, ReadOutsideTheSignatureAndNeverWritten) {
  struct Case {
    std::string member;
    std::string want;
  };
  const std::vector<Case> cases = {
      {R"("pwid":"0123456789abcdef")", "0123456789abcdef"},
      {R"("pwid":"0123456789ABCDEF")", ""},
      {R"("pwid":"0123")", ""},
      {R"("pwid":7)", ""},
      {R"("pwid":null)", ""},
  };
  for (const auto& c : cases) {
    Request r;
    ASSERT_TRUE(r.UnmarshalJSON(R"({"type":"check","user":"bob",)" + c.member + "}")) << c.member;
    EXPECT_EQ(r.Pwid, c.want) << c.member;
    EXPECT_EQ(r.MarshalJSON().find("pwid"), std::string::npos);
  }
}

}  // namespace
}  // namespace zlk::module
