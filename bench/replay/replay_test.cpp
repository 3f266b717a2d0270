// Small scenarios of each kind through the agent's own decision (and the reference
// models), checked against the counts the rules must give.
#include "replay.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "agent_policy.hpp"
#include "base/file.hpp"
#include "models.hpp"
#include "policies.hpp"
#include "scenarios.hpp"

namespace zlk::replay {
namespace {

// The ordinary day left out: a test adds back the groups it wants.
Sizes quietHost() {
  Sizes z;
  z.natUsers = 0;
  z.phones = 0;
  z.rotationUsers = 0;
  z.mobileUsers = 0;
  z.companyMailboxes = 0;
  return z;
}

std::unique_ptr<Policy> agent(const std::string& ini = "") {
  auto p = AgentPolicy::FromIni(ini);
  EXPECT_TRUE(p.has_value()) << (p ? "" : p.error().Message());
  return p ? std::unique_ptr<Policy>(std::move(*p)) : nullptr;
}

// Attack `index` (from 0) alone on the host.
std::map<std::string, Tally> attackAlone(size_t index, const Sizes& z, Policy& policy) {
  Scenario s;
  Attacks(z).at(index).add(s, z);
  return Replay(s, policy);
}

// Every policy's own lock arithmetic on one account guessed at from one address, one
// guess a second for 1300 s, retrying each second while refused.
TEST(Scorecard, OneAccountFromOneAddressUnderEachPolicy) {
  Sizes z = quietHost();
  z.burstMs = 1300 * kSecondMs;
  struct Case {
    std::string name;
    std::function<std::unique_ptr<Policy>()> make;
    int64_t through;
    int64_t firstRefusalMs;
  };
  const std::vector<Case> cases = {
      // 10 guesses, then locked for 300 s from the 10th; the attempts of a lock have all
      // stopped counting when it ends: cycles start at 0, 310, 620, 930 and 1240.
      {"agent defaults", [] { return agent(); }, 50, 10 * kSecondMs},
      // The same with 5 attempts a lock: cycles of 305 s.
      {"agent, 5 attempts",
       [] { return agent("USER_LOCK_ATTEMPTS = 5\nIP_LOCK_ATTEMPTS = 5\nUSER_IP_LOCK_ATTEMPTS = 5\n"); }, 25,
       5 * kSecondMs},
      // 3 failures, refused until 600 s after the latest, then 3 more: cycles of 603 s.
      {"pam_faillock", [] { return std::make_unique<FaillockModel>(FaillockModel::Settings{}); }, 9,
       3 * kSecondMs},
      // 5 failures ban the address for 600 s from the 5th: cycles of 604 s.
      {"fail2ban", [] { return std::make_unique<Fail2banModel>(Fail2banModel::Settings{}); }, 15,
       5 * kSecondMs},
      // 5 s a failure: the 4th puts 17 s ahead (more than 15), refused until it runs out
      // at 20 s: cycles of 21 s, 62 of them begun before 1300 s.
      {"PerSourcePenalties", [] { return std::make_unique<PenaltyModel>(PenaltyModel::Settings{}); }, 248,
       4 * kSecondMs},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto policy = c.make();
    ASSERT_NE(policy, nullptr);
    auto t = attackAlone(0, z, *policy);
    EXPECT_EQ(t["attack"].through, c.through);
    EXPECT_EQ(t["attack"].firstRefusalMs, c.firstRefusalMs);
    EXPECT_EQ(t["attack"].logins, 1300);
  }
}

// The spray of one password over 10,000 accounts from 1,000 addresses, 1 guess a second
// per address: every address reaches its 10th failure on its last account, so all
// 10,000 guesses are checked; each address's next guess is the first refused.
TEST(Scorecard, SprayOfOnePasswordGetsEveryGuessThrough) {
  Sizes z = quietHost();
  z.burstMs = 11 * kSecondMs;
  auto policy = agent();
  ASSERT_NE(policy, nullptr);
  auto t = attackAlone(2, z, *policy);
  EXPECT_EQ(t["attack"].through, 10000);
  EXPECT_EQ(t["attack"].refused, 1000);
  EXPECT_EQ(t["attack"].firstRefusalMs, 10 * kSecondMs);
}

// The same spray with the spray rule at 20 accounts. With the password's identifier at
// "check" the 21st guess is the first refused; with it only at "failed" each address's
// first failure after the mark locks it: the 20th marks the password (and locks its
// address), the other 980 of the first round each lock their own, and the 19 that came
// before the mark lock theirs with their next guess.
TEST(Scorecard, SprayRuleStopsTheSpray) {
  Sizes z = quietHost();
  z.burstMs = 11 * kSecondMs;
  struct Case {
    bool pwidAtCheck;
    int64_t through;
  };
  for (const Case& c : {Case{true, 20}, Case{false, 1019}}) {
    SCOPED_TRACE(c.pwidAtCheck ? "identifier at check" : "identifier with failed only");
    auto p = AgentPolicy::FromIni("SPRAY_ACCOUNTS = 20\n", c.pwidAtCheck);
    ASSERT_TRUE(p.has_value()) << p.error().Message();
    auto t = attackAlone(2, z, **p);
    EXPECT_EQ(t["attack"].through, c.through);
  }
}

// Records what became of each login.
class Recorder final : public Policy {
 public:
  explicit Recorder(std::unique_ptr<Policy> inner) : inner_(std::move(inner)) {}
  Verdict Play(const Login& login) override {
    verdicts.push_back(inner_->Play(login));
    return verdicts.back();
  }
  // Lengths of the runs of logins let through and refused, in turn.
  std::vector<int> Runs() const {
    std::vector<int> runs;
    for (size_t i = 0; i < verdicts.size(); ++i) {
      const bool refused = verdicts[i] == Verdict::kRefused;
      if (i == 0 || refused != (verdicts[i - 1] == Verdict::kRefused)) runs.push_back(0);
      ++runs.back();
    }
    return runs;
  }
  std::vector<Verdict> verdicts;

 private:
  std::unique_ptr<Policy> inner_;
};

// One address that comes back when its lock ends gets 10 guesses a lock: 10 a second,
// the lock starting with the 10th; the 11th and a probe every 10 s after it refused
// until the 300 s are over (30 in all); then 10 more, the old ones no longer counting.
TEST(Scorecard, OneAddressComingBackGetsTenGuessesPerLock) {
  Sizes z = quietHost();
  z.dayMs = 3 * 310 * kSecondMs;
  Recorder rec(agent());
  auto t = attackAlone(5, z, rec);
  EXPECT_EQ(rec.Runs(), (std::vector<int>{10, 30, 10, 30, 10, 30}));
  EXPECT_EQ(t["attack"].through, 30);
}

// The owner of the account attacked from many addresses: from the address of an earlier
// success the auto-whitelisted pair lets every login in; from a new address of the same
// /64 each login meets the account lock (the attack holds it 300 s of every 310 s, and
// the owner's logins at 45 minutes past each hour fall inside).
TEST(Scorecard, OwnerOfTheAttackedAccount) {
  Sizes z = quietHost();
  z.botnet = 10;
  z.dayMs = 3 * kHourMs;
  auto policy = agent();
  ASSERT_NE(policy, nullptr);
  Scenario s;
  Attacks(z).at(1).add(s, z);
  AddOrdinary(s, z);
  auto t = Replay(s, *policy);
  const auto groups = OrdinaryGroups();
  EXPECT_EQ(t[groups[4]].rightLogins, 3);
  EXPECT_EQ(t[groups[4]].rightRefused, 0);
  EXPECT_EQ(t[groups[5]].rightLogins, 3);
  EXPECT_EQ(t[groups[5]].rightRefused, 3);
  // 10 guesses a cycle of 310 s: cycles begun at 0, 310, ..., 10540 (35 of them).
  EXPECT_EQ(t["attack"].through, 350);
}

// Phones polling every 5 minutes from one office address, one with a stale password: the
// same wrong password counts once, so neither the address nor the stale account locks.
TEST(Scorecard, StalePasswordLocksNobody) {
  Sizes z = quietHost();
  z.phones = 20;
  z.dayMs = 6 * kHourMs;
  Scenario s;
  AddOrdinary(s, z);
  auto policy = agent();
  ASSERT_NE(policy, nullptr);
  auto t = Replay(s, *policy);
  const Tally& phones = t[OrdinaryGroups()[1]];
  EXPECT_EQ(phones.logins, 20 * 72);
  EXPECT_EQ(phones.rightLogins, 19 * 72);
  EXPECT_EQ(phones.refused, 0);
}

// Addresses of one IPv6 /64, a new one per guess, over 100 accounts at 1 guess a second:
// 3 guesses an account within any 5 minutes, so no rule ever locks; and the same scenario
// played twice through fresh stores gives the same tallies.
TEST(Scorecard, IPv6RotationIsNeverRefusedAndReplaysTheSame) {
  Sizes z = quietHost();
  z.v6Addresses = 300;
  z.mobileUsers = 20;
  z.dayMs = 2 * kHourMs;
  std::map<std::string, Tally> first;
  for (int run = 0; run < 2; ++run) {
    Scenario s;
    Attacks(z).at(4).add(s, z);
    AddOrdinary(s, z);
    auto policy = agent();
    ASSERT_NE(policy, nullptr);
    auto t = Replay(s, *policy);
    EXPECT_EQ(t["attack"].through, 300);
    EXPECT_EQ(t["attack"].refused, 0);
    if (run == 0) {
      first = t;
    } else {
      EXPECT_EQ(t, first);
    }
  }
}

// The rows: the agent's own first (the packaged zlk.ini's two only when it can be read),
// then the three models; every row's policy can be made, the packaged file's included.
TEST(Scorecard, PolicyRows) {
  auto rows = PolicyRows("/nonexistent/zlk.ini");
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_TRUE(rows[0].agent);
  for (size_t i = 1; i < rows.size(); ++i) EXPECT_FALSE(rows[i].agent) << rows[i].name;
  EXPECT_NE(rows[1].name.find("pam_faillock"), std::string::npos);

  rows = PolicyRows(std::string(ZLK_SOURCE_DIR) + "/packaging/zlk.ini");
  ASSERT_EQ(rows.size(), 6u);
  EXPECT_TRUE(rows[1].agent);
  EXPECT_TRUE(rows[2].agent);
  EXPECT_FALSE(rows[2].pwidAtCheck);
  for (const auto& row : rows) {
    auto policy = row.make();
    EXPECT_TRUE(policy.has_value()) << row.name << ": " << (policy ? "" : policy.error().Message());
  }
}

// A user who mistypes ten times once a week for 90 days, then tries the right password
// every 10 s until let in, never waits longer than the first time: escalation forgets a
// lock a week old. With the packaged file as it is (the pair auto-whitelisted by the first
// success, so later weeks are not refused at all), and with auto-whitelisting off, where
// only the locks decide.
TEST(Scorecard, WeeklyMistyperNeverWaitsLongerThanTheFirstLock) {
  auto packaged = ReadWholeFile(std::string(ZLK_SOURCE_DIR) + "/packaging/zlk.ini", 1 << 20);
  ASSERT_TRUE(packaged.has_value());
  for (const std::string extra : {"", "USER_IP_LOCK_AUTOWHITELIST_TIMEOUT = 0\n"}) {
    SCOPED_TRACE(extra.empty() ? "packaged" : "no auto-whitelisting");
    auto policy = agent(*packaged + "\n" + extra);
    ASSERT_NE(policy, nullptr);
    std::vector<int64_t> waits;
    for (int week = 0; week < 13; ++week) {
      int64_t at = week * 7 * 24 * kHourMs + 9 * kHourMs;
      for (int i = 0; i < 10; ++i, at += 5 * kSecondMs) {
        policy->Play(Login{at, "user0042", "198.51.100.77", "typo-" + std::to_string(week * 10 + i), false});
      }
      const int64_t lastTypo = at - 5 * kSecondMs;
      while (policy->Play(Login{at, "user0042", "198.51.100.77", "right", true}) != Verdict::kSucceeded) {
        at += 10 * kSecondMs;
        ASSERT_LT(at - lastTypo, 24 * kHourMs) << "week " << week;
      }
      waits.push_back(at - lastTypo);
    }
    if (!extra.empty()) {
      EXPECT_GT(waits[0], 4 * 60 * kSecondMs);  // the first lock: 5 minutes
    }
    for (size_t w = 1; w < waits.size(); ++w) EXPECT_LE(waits[w], waits[0]) << "week " << w;
  }
}

}  // namespace
}  // namespace zlk::replay
