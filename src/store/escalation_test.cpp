// Repeat offenders wait longer: the level's arithmetic, its decay, and the store keeping it
// across a reopen, against the two traffic shapes it must tell apart.
#include "store/escalation.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "store/database_test_util.hpp"

namespace zlk::store {
namespace {

const config::EscalationConfig kDouble{.Factor = 2, .MaxSeconds = 1440 * 60};

TEST(EscalationTest, DurationsLevelsAndTexts) {
  const struct {
    int level;
    int64_t want;
  } cases[] = {{0, 300}, {1, 600}, {2, 1200}, {3, 2400}, {8, 76800}, {9, 86400}, {24, 86400}};
  for (const auto& c : cases) EXPECT_EQ(EscalatedTimeout(300, c.level, kDouble), c.want) << c.level;
  // Off (factor 1), or a maximum below the rule's lock: never shorter, never longer.
  EXPECT_EQ(EscalatedTimeout(300, 5, config::EscalationConfig{}), 300);
  EXPECT_EQ(EscalatedTimeout(300, 5, config::EscalationConfig{.Factor = 3, .MaxSeconds = 60}), 300);
  // The largest factor and the largest maximum do not overflow.
  const config::EscalationConfig big{.Factor = 10, .MaxSeconds = 9999999LL * 60};
  EXPECT_EQ(EscalatedTimeout(9999999LL * 60, 24, big), 9999999LL * 60);
  EXPECT_EQ(EscalatedTimeout(60, 24, big), 9999999LL * 60);

  // A lock ending at 1000 that started at level 2: level 3, falling by one after each quiet
  // period as long as the lock that level would give.
  Record r = EscalationAfterLock(2, 1000, 300, kDouble);
  EXPECT_EQ(r.LockExpireAt, 0);
  EXPECT_EQ(r.Attempts, (std::map<std::string, int64_t>{
                            {"3", 1000 + 2400}, {"2", 1000 + 2400 + 1200}, {"1", 1000 + 2400 + 1200 + 600}}));
  EXPECT_EQ(EscalationLevel(r, 1000), 3);
  EXPECT_EQ(EscalationLevel(r, 3400), 3);
  EXPECT_EQ(EscalationLevel(r, 3401), 2);
  EXPECT_EQ(EscalationLevel(r, 5201), 0);
  EXPECT_EQ(EscalationAfterLock(kMaxEscalationLevel, 0, 300, kDouble).Attempts.size(),
            static_cast<size_t>(kMaxEscalationLevel));

  EXPECT_EQ(EscalationText(3, 300, kDouble), "3rd lock in a row, next 40 min");
  EXPECT_EQ(EscalationText(1, 300, kDouble), "1st lock in a row, next 10 min");
  EXPECT_EQ(EscalationText(2, 300, kDouble), "2nd lock in a row, next 20 min");
  EXPECT_EQ(EscalationText(0, 300, kDouble), "no lock remembered, next 5 min");
  EXPECT_EQ(EscalationText(11, 300, kDouble), "11th lock in a row, next 1440 min");
}

class EscalationStoreTest : public StoreTest {
 protected:
  EscalationStoreTest() {
    cfg->UserLock = lockCfg(300, 10, 300);
    cfg->IPLock = lockCfg(300, 10, 300);
    cfg->UserIPLock.LockConfig = lockCfg(300, 10, 300);
    cfg->Escalation = kDouble;
  }
  // One failed guess each second from `ip` while no lock refuses it, for `seconds`.
  int guessWhileLetIn(std::string_view ip, std::string_view user, int64_t from, int64_t seconds) {
    int guesses = 0;
    for (int64_t s = from; s < from + seconds; ++s) {
      at(s);
      if (check(ip, user) != 0) continue;
      fail(ip, user, fmt::format("g{}", s));
      ++guesses;
    }
    return guesses;
  }
};

// An address that comes back at each lock end for a day: the specified rules let it guess
// ten times every five minutes (2,880 a day); doubling locks hold it to 90.
TEST_F(EscalationStoreTest, AddressReturningAtEachLockEnd) {
  cfg->UserLock = lockCfg(0, 0, 0);  // a new account each guess would not change the IP rule
  open();
  EXPECT_EQ(guessWhileLetIn("203.0.113.9", "", 0, 86400), 90);
  EXPECT_GT(record("203.0.113.9").LockExpireAt, kT0 + 86400);  // the ninth lock outlasts the day
  cfg->Escalation = config::EscalationConfig{};
  ASSERT_TRUE(db->Close());
  db.reset();
  cfg->Database = "/var/db-off";
  open();
  // Ten guesses, then five minutes and a second of lock: about 2,880.
  EXPECT_EQ(guessWhileLetIn("203.0.113.9", "", 0, 86400), 2790);
}

// A user who mistypes ten times once a week for 90 days: each lock is the first lock, for
// the IP, the pair and the account alike.
TEST_F(EscalationStoreTest, OrdinaryUserNeverClimbs) {
  open();
  for (int week = 0; week < 13; ++week) {
    const int64_t t = week * 7 * 86400LL;
    for (int i = 0; i < 10; ++i) {
      at(t + i);
      fail("198.51.100.20", "mia", fmt::format("w{}-{}", week, i));
    }
    EXPECT_EQ(record("198.51.100.20").LockExpireAt, kT0 + t + 9 + 300) << week;
    EXPECT_EQ(record("198.51.100.20/mia").LockExpireAt, kT0 + t + 9 + 300) << week;
    EXPECT_EQ(record("mia").LockExpireAt, kT0 + t + 9 + 300) << week;
  }
}

TEST_F(EscalationStoreTest, AccountLocksNeverEscalateAndTheLevelOutlivesAReopen) {
  open();
  auto lockOnce = [&](int64_t s) {
    for (int i = 0; i < 10; ++i) {
      at(s);
      fail("192.0.2.33", "acct", fmt::format("{}-{}", s, i));
    }
  };
  lockOnce(0);    // ends 300
  lockOnce(301);  // 600, ends 901
  lockOnce(902);  // 1200, ends 2102
  EXPECT_EQ(record("192.0.2.33").LockExpireAt, kT0 + 902 + 1200);
  EXPECT_EQ(record("192.0.2.33/acct").LockExpireAt, kT0 + 902 + 1200);
  EXPECT_EQ(record("acct").LockExpireAt, kT0 + 902 + 300);
  EXPECT_EQ(EscalationLevel(record("|esc|192.0.2.33"), kT0 + 902), 3);
  EXPECT_TRUE(record("|esc|acct").Empty());

  // The level is a record of its own: closing and opening the store keeps it.
  ASSERT_TRUE(db->Close());
  db.reset();
  open();
  lockOnce(2103);
  EXPECT_EQ(record("192.0.2.33").LockExpireAt, kT0 + 2103 + 2400);

  // Quiet for as long as each level's next lock (80, 40, 20 and 10 minutes after the 4th
  // lock's end), the level falls back to 0 and the sweep drops the record.
  at(2103 + 2400 + 4800 + 2400 + 1200 + 600 - 1);
  EXPECT_EQ(EscalationLevel(record("|esc|192.0.2.33"), kT0 + 2103 + 2400 + 4800 + 2400 + 1200 + 1), 1);
  at(2103 + 2400 + 4800 + 2400 + 1200 + 600 + 1);
  ASSERT_TRUE(db->SweepForTest());
  auto gone = db->ReadRecordForTest("|esc|192.0.2.33");
  ASSERT_TRUE(gone.has_value());
  EXPECT_TRUE(gone->Empty());
  lockOnce(20000);
  EXPECT_EQ(record("192.0.2.33").LockExpireAt, kT0 + 20000 + 300);
}

// The operator's explanation tells each escalating rule's level beside its record.
TEST_F(EscalationStoreTest, ExplanationTellsTheLevel) {
  cfg->UserLock = lockCfg(0, 0, 0);
  cfg->NetLock.LockConfig = lockCfg(300, 10, 300);
  cfg->NetLock.Prefix4 = 24;
  open();
  for (const int64_t start : {0, 301, 902}) {  // each at the end of the lock before
    at(start);
    for (int i = 0; i < 10; ++i) fail("192.0.2.50", "kim", fmt::format("{}-{}", start, i));
  }
  struct Steps final : Trace {
    void Step(std::string_view name, std::string detail) override {
      text += std::string(name) + ": " + detail + "\n";
    }
    std::string text;
  } steps;
  auto r = db->CheckLock("192.0.2.50", "kim", &steps);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, LockStatusIP | LockStatusUserIP | LockStatusNet);
  EXPECT_NE(steps.text.find("ip: 3rd lock in a row, next 40 min\n"), std::string::npos) << steps.text;
  EXPECT_NE(steps.text.find("pair: 3rd lock in a row, next 40 min\n"), std::string::npos) << steps.text;
  EXPECT_NE(steps.text.find("net: 192.0.2.0/24: locked until"), std::string::npos) << steps.text;
  EXPECT_NE(steps.text.find("net: 3rd lock in a row, next 40 min\n"), std::string::npos) << steps.text;
}

}  // namespace
}  // namespace zlk::store
