#include "fleet/lock_table.hpp"

#include <gtest/gtest.h>

#include <string>

namespace zlk::fleet {
namespace {

using store::LockKind;
constexpr int64_t kT0 = 1'700'000'000;

LockMessage ipLock(std::string subject, int64_t end, std::string origin = "web7") {
  return LockMessage{LockKind::kIP, std::move(subject), end, std::move(origin), "i", "IP_LOCK"};
}

TEST(FleetLockTable, LockEndsAtItsEndAndKindsAreApart) {
  LockTable table;
  EXPECT_EQ(table.Put(ipLock("203.0.113.9", kT0 + 300), kT0), LockTable::PutResult::kAdded);
  EXPECT_TRUE(table.Locked(LockKind::kIP, "203.0.113.9", kT0));
  EXPECT_TRUE(table.Locked(LockKind::kIP, "203.0.113.9", kT0 + 300)) << "in force through its last second";
  EXPECT_FALSE(table.Locked(LockKind::kIP, "203.0.113.9", kT0 + 301));
  EXPECT_FALSE(table.Locked(LockKind::kAccount, "203.0.113.9", kT0));
  EXPECT_FALSE(table.Locked(LockKind::kIP, "203.0.113.10", kT0));
  // Of the five look-ups above, those at kT0 and kT0 + 300 found a lock; misses are not counted.
  EXPECT_EQ(table.Hits(), 2u);
  auto e = table.Find(LockKind::kIP, "203.0.113.9", kT0);
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->origin, "web7");
  EXPECT_EQ(e->reason, "IP_LOCK");
}

TEST(FleetLockTable, LaterEndWinsAndEndedLocksAreNotTaken) {
  LockTable table;
  EXPECT_EQ(table.Put(ipLock("a", kT0 + 300, "h1"), kT0), LockTable::PutResult::kAdded);
  EXPECT_EQ(table.Put(ipLock("a", kT0 + 200, "h2"), kT0), LockTable::PutResult::kKept);
  // The same end from another host does not replace the entry, so the origin below is still h1.
  EXPECT_EQ(table.Put(ipLock("a", kT0 + 300, "h2"), kT0), LockTable::PutResult::kKept);
  EXPECT_EQ(table.Find(LockKind::kIP, "a", kT0)->origin, "h1");
  EXPECT_EQ(table.Put(ipLock("a", kT0 + 400, "h3"), kT0), LockTable::PutResult::kUpdated);
  EXPECT_EQ(table.Find(LockKind::kIP, "a", kT0)->origin, "h3");
  // Ended one second before now, so it is refused before the maps are touched; an end equal to now
  // would be taken.
  EXPECT_EQ(table.Put(ipLock("b", kT0 - 1), kT0), LockTable::PutResult::kEnded);
  EXPECT_EQ(table.Size(), 1u);
}

// The bound is in bytes: room is made from ended locks first, then from the locks that end
// soonest; a lock that would end before all of them is the one refused. Both are counted.
TEST(FleetLockTable, FullTableEvictsTheLockThatEndsSoonest) {
  const size_t one = LockTable::EntryBytes(1, 4, 7);
  LockTable table(3 * one);
  EXPECT_EQ(table.Put(ipLock("a", kT0 + 10), kT0), LockTable::PutResult::kAdded);
  EXPECT_EQ(table.Put(ipLock("b", kT0 + 50), kT0), LockTable::PutResult::kAdded);
  EXPECT_EQ(table.Put(ipLock("c", kT0 + 100), kT0), LockTable::PutResult::kAdded);
  EXPECT_EQ(table.Bytes(), 3 * one);
  // A newer lock that lasts longer takes the place of the one that ends first.
  EXPECT_EQ(table.Put(ipLock("d", kT0 + 200), kT0), LockTable::PutResult::kAdded);
  EXPECT_FALSE(table.Locked(LockKind::kIP, "a", kT0));
  EXPECT_TRUE(table.Locked(LockKind::kIP, "d", kT0));
  EXPECT_EQ(table.Evicted(), 1u);
  // One that would end before all held is refused, and the table is unchanged.
  EXPECT_EQ(table.Put(ipLock("e", kT0 + 20), kT0), LockTable::PutResult::kRefused);
  EXPECT_EQ(table.Refused(), 1u);
  EXPECT_TRUE(table.Locked(LockKind::kIP, "b", kT0));
  // Known locks are still extended when full.
  EXPECT_EQ(table.Put(ipLock("b", kT0 + 300), kT0), LockTable::PutResult::kUpdated);
  // Ended locks go first, before any lock in force is evicted.
  EXPECT_EQ(table.Put(ipLock("f", kT0 + 150), kT0 + 101), LockTable::PutResult::kAdded);
  EXPECT_FALSE(table.Find(LockKind::kIP, "c", kT0 + 100).has_value());
  EXPECT_TRUE(table.Locked(LockKind::kIP, "b", kT0 + 101));
  EXPECT_TRUE(table.Locked(LockKind::kIP, "d", kT0 + 101));
  EXPECT_EQ(table.Evicted(), 1u);
  EXPECT_EQ(table.Size(), 3u);
  EXPECT_EQ(table.Bytes(), 3 * one);
  // An entry larger than the whole bound is refused outright.
  EXPECT_EQ(table.Put(ipLock(std::string(kMaxSubject, 'x'), kT0 + 900), kT0 + 101),
            LockTable::PutResult::kRefused);
  EXPECT_EQ(table.Size(), 3u);
}

// Flooded with the largest entries a message can carry, the table keeps to its bytes, the
// locks that last longest stay, and the charge follows every entry out again.
TEST(FleetLockTable, FloodOfLargestEntriesStaysWithinTheBound) {
  const size_t bound = 1 << 20;
  LockTable table(bound);
  const std::string origin(255, 'o');
  const std::string reason(64, 'r');
  const size_t largest = LockTable::EntryBytes(kMaxSubject, origin.size(), reason.size());
  EXPECT_GT(largest, 1000u) << "a node, its place in the order and three long strings";
  for (int i = 0; i < 5000; ++i) {
    std::string subject = std::to_string(i);
    subject.resize(kMaxSubject, 'x');
    table.Put(LockMessage{LockKind::kAccount, subject, kT0 + 1 + i, origin, "i", reason}, kT0);
    ASSERT_LE(table.Bytes(), bound);
  }
  EXPECT_EQ(table.Size(), bound / largest);
  EXPECT_EQ(table.Evicted(), 5000 - bound / largest);
  std::string last = "4999";
  last.resize(kMaxSubject, 'x');
  EXPECT_TRUE(table.Locked(LockKind::kAccount, last, kT0));
  EXPECT_EQ(table.Sweep(kT0 + 6000), bound / largest);
  EXPECT_EQ(table.Bytes(), 0u);
}

// An unlock ends the locks its subject had by then, and keeps the same lock, sent again,
// out for as long as it may last; a lock that started later is a new one.
TEST(FleetLockTable, UnlockEndsEarlierLocksAndKeepsThemOut) {
  LockTable table;
  LockMessage m = ipLock("203.0.113.9", kT0 + 300);
  m.start = kT0;
  ASSERT_EQ(table.Put(m, kT0), LockTable::PutResult::kAdded);
  auto was = table.End(LockKind::kIP, "203.0.113.9", kT0 + 10, kT0 + 310, kT0 + 10);
  ASSERT_TRUE(was.has_value());
  EXPECT_EQ(was->origin, "web7");
  EXPECT_FALSE(table.Locked(LockKind::kIP, "203.0.113.9", kT0 + 10));
  EXPECT_TRUE(table.InForce(kT0 + 10).empty());
  EXPECT_EQ(table.Put(m, kT0 + 20), LockTable::PutResult::kKept) << "the same lock, sent again";
  EXPECT_FALSE(table.Locked(LockKind::kIP, "203.0.113.9", kT0 + 20));
  EXPECT_FALSE(table.End(LockKind::kIP, "203.0.113.9", kT0 + 5, kT0 + 305, kT0 + 20).has_value());
  LockMessage later = m;
  later.start = kT0 + 30;
  later.end = kT0 + 330;
  EXPECT_EQ(table.Put(later, kT0 + 30), LockTable::PutResult::kUpdated);
  EXPECT_TRUE(table.Locked(LockKind::kIP, "203.0.113.9", kT0 + 30));
  // An older unlock does not end the newer lock.
  EXPECT_FALSE(table.End(LockKind::kIP, "203.0.113.9", kT0 + 10, kT0 + 310, kT0 + 30).has_value());
  EXPECT_TRUE(table.Locked(LockKind::kIP, "203.0.113.9", kT0 + 30));
  // An unlock of a subject not held keeps its lock out all the same, until its mark ends.
  table.End(LockKind::kIP, "198.51.100.1", kT0 + 40, kT0 + 100, kT0 + 40);
  LockMessage other = ipLock("198.51.100.1", kT0 + 200);
  other.start = kT0 + 39;
  EXPECT_EQ(table.Put(other, kT0 + 41), LockTable::PutResult::kKept);
  EXPECT_EQ(table.Sweep(kT0 + 101), 1u);
}

TEST(FleetLockTable, SweepDropsOnlyEndedLocks) {
  LockTable table;
  table.Put(ipLock("a", kT0 + 10), kT0);
  table.Put(LockMessage{LockKind::kAccount, "bob", kT0 + 20, "h", "i", "USER_LOCK"}, kT0);
  // a ends exactly at this time and is still in force; one second later it goes, while bob in the
  // other map stays until kT0 + 21.
  EXPECT_EQ(table.Sweep(kT0 + 10), 0u);
  EXPECT_EQ(table.Sweep(kT0 + 11), 1u);
  EXPECT_TRUE(table.Locked(LockKind::kAccount, "bob", kT0 + 11));
  EXPECT_EQ(table.Sweep(kT0 + 21), 1u);
  EXPECT_EQ(table.Size(), 0u);
}

}  // namespace
}  // namespace zlk::fleet
