// What the store tells the fleet (locks that start here) and how it weighs locks shared by
// other hosts: in the place of its own lock of that kind, behind the same exemptions.
#include <gtest/gtest.h>

#include <mutex>
#include <set>
#include <tuple>
#include <vector>

#include "store/database_test_util.hpp"
#include "testing/temp_dir.hpp"
#include "whitelist/lists.hpp"

namespace zlk::store {
namespace {

struct Started {
  LockKind kind;
  std::string subject;
  int64_t end;
  bool operator==(const Started&) const = default;
};

class RecordingObserver final : public LockObserver {
 public:
  void LockStarted(LockKind kind, std::string_view subject, int64_t lockEnd) override {
    std::lock_guard lock(mu);
    seen.push_back({kind, std::string(subject), lockEnd});
  }
  std::mutex mu;
  std::vector<Started> seen;
};

// Locked while the given subjects are listed and `now` is at most the end.
class FixedShared final : public SharedLocks {
 public:
  bool Locked(LockKind kind, std::string_view subject, int64_t now) override {
    return now <= end && locked.contains({kind, std::string(subject)});
  }
  std::set<std::pair<LockKind, std::string>> locked;
  int64_t end = kT0 + 1000;
};

class SharedLocksTest : public StoreTest {
 protected:
  SharedLocksTest() {
    cfg->UserLock = lockCfg(600, 2, 300);
    cfg->IPLock = lockCfg(300, 2, 300);
    cfg->UserIPLock.LockConfig = lockCfg(600, 5, 300);
    cfg->UserIPLock.AutowhitelistTimeout = 3600;
  }
  void openShared() {
    open();
    db->WithLockObserver(&observer).WithSharedLocks(&shared);
  }
  RecordingObserver observer;
  FixedShared shared;
};

TEST_F(SharedLocksTest, ObserverHearsEachLockOnceWhenItStarts) {
  openShared();
  at(0);
  fail("198.51.100.7", "alice", "a");
  EXPECT_TRUE(observer.seen.empty());
  fail("198.51.100.7", "alice", "b");
  EXPECT_EQ(observer.seen, (std::vector<Started>{{LockKind::kAccount, "alice", kT0 + 600},
                                                 {LockKind::kIP, "198.51.100.7", kT0 + 300}}));
  // A lock in force is not extended, so nothing starts.
  at(10);
  fail("198.51.100.7", "alice", "c");
  EXPECT_EQ(observer.seen.size(), 2u);
  // The IP lock ended; the next attempt sets it again, which is a new start.
  at(301);
  fail("198.51.100.7", "", "d");
  ASSERT_EQ(observer.seen.size(), 3u);
  EXPECT_EQ(observer.seen[2], (Started{LockKind::kIP, "198.51.100.7", kT0 + 601}));
  // The loopback addresses are never counted, so it never starts a lock.
  fail("127.0.0.1", "", "x");
  fail("127.0.0.1", "", "y");
  fail("::1", "", "x");
  fail("::1", "", "y");
  EXPECT_EQ(observer.seen.size(), 3u);
}

TEST_F(SharedLocksTest, FailedBatchTellsNothing) {
  openShared();
  at(0);
  fail("198.51.100.8", "", "a");
  env.failWrites = true;
  EXPECT_FALSE(db->WriteAttempts("198.51.100.8", "", "b").has_value());
  env.failWrites = false;
  EXPECT_TRUE(observer.seen.empty());
}

TEST_F(SharedLocksTest, SharedLockCountsWhereTheLocalOneWouldWithTheSameExemptions) {
  shared.locked = {
      {LockKind::kIP, "203.0.113.5"}, {LockKind::kAccount, "bob"}, {LockKind::kAccount, "wally"}};
  zlk::testing::TempDir dir;
  openShared();
  db->WithUserWhitelist(whitelist::NewUserWhiteList(dir.Write("users.txt", "wally\n")));
  at(0);
  struct Case {
    const char* ip;
    const char* user;
    LockStatus want;
  };
  const Case cases[] = {
      {"203.0.113.5", "carol", LockStatusIP | LockStatusSharedIP},
      {"203.0.113.6", "bob", LockStatusUser | LockStatusSharedUser},
      {"203.0.113.5", "bob", LockStatusIP | LockStatusSharedIP | LockStatusUser | LockStatusSharedUser},
      {"203.0.113.5", "wally", LockStatusIP | LockStatusSharedIP},  // account whitelisted
      {"203.0.113.6", "carol", 0},
      {"", "carol", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(check(c.ip, c.user), c.want) << c.ip << " " << c.user;

  // A pair that logged in is exempt from a shared lock exactly as from a local one.
  success("203.0.113.5", "dave");
  EXPECT_EQ(check("203.0.113.5", "dave"), 0);

  // A local lock of the kind is the local one: no shared bit.
  fail("203.0.113.5", "", "p");
  fail("203.0.113.5", "", "q");
  EXPECT_EQ(check("203.0.113.5", "carol"), LockStatusIP);

  // Shared locks end when their table says so.
  at(1001);
  EXPECT_EQ(check("203.0.113.6", "bob"), 0);
}

TEST_F(SharedLocksTest, RuleSwitchedOffHereIgnoresSharedLocksOfItsKind) {
  cfg->IPLock = lockCfg(0, 0, 0);
  shared.locked = {{LockKind::kIP, "203.0.113.5"}};
  openShared();
  at(0);
  EXPECT_EQ(check("203.0.113.5", "carol"), 0);
}

}  // namespace
}  // namespace zlk::store
