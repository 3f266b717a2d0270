/*
 * Checks the table's rules on expiry, replacement, capacity and sweeping. Each call gets its time
 * as a number counted from kT0, so the tests need no clock and no sleeping, and a boundary can be
 * hit to the second. Within a test the order of calls matters, because later results depend on the
 * entries and the sweep time left by earlier ones.
 */
#include "fleet/lock_table.hpp"

#include <gtest/gtest.h>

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

TEST(FleetLockTable, BoundedTableSweepsEndedLocksAtMostOnceASecond) {
  LockTable table(3);
  EXPECT_EQ(table.Put(ipLock("a", kT0 + 10), kT0), LockTable::PutResult::kAdded);
  EXPECT_EQ(table.Put(ipLock("b", kT0 + 10), kT0), LockTable::PutResult::kAdded);
  EXPECT_EQ(table.Put(ipLock("c", kT0 + 100), kT0), LockTable::PutResult::kAdded);
  // This put does sweep, finds nothing ended, and records kT0 as the sweep time.
  EXPECT_EQ(table.Put(ipLock("d", kT0 + 100), kT0), LockTable::PutResult::kFull);
  // Known locks are still extended when full.
  EXPECT_EQ(table.Put(ipLock("c", kT0 + 200), kT0), LockTable::PutResult::kUpdated);
  // a and b have ended: the next full put sweeps them.
  EXPECT_EQ(table.Put(ipLock("d", kT0 + 100), kT0 + 11), LockTable::PutResult::kAdded);
  // a and b ended at kT0 + 10 and were swept at kT0 + 11, which leaves c and d.
  EXPECT_EQ(table.Size(), 2u);
  EXPECT_EQ(table.Put(ipLock("e", kT0 + 100), kT0 + 11), LockTable::PutResult::kAdded);
  // e took the third place without a sweep. f finds the table full in the second already swept, so
  // it is refused without another pass.
  EXPECT_EQ(table.Put(ipLock("f", kT0 + 100), kT0 + 11), LockTable::PutResult::kFull);
  EXPECT_EQ(table.Size(), 3u);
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
