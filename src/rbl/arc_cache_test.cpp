/*
 * Checks expiry, replacement and shared loading against a fake clock, so time passes only where a
 * test advances it and expiry can be tested to the exact moment. Replacement is observed through
 * the list sizes and the target p, which the public lookups don't reveal. Only the shared-load
 * test starts threads.
 */
#include "rbl/arc_cache.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <thread>
#include <vector>

#include "testing/fake_clock.hpp"

namespace zlk::rbl {
namespace {

using namespace std::chrono_literals;

class ArcCacheTest : public ::testing::Test {
 protected:
  TimePoint in(Duration d) { return clock_.Now() + d; }
  FakeClock clock_;
};

TEST_F(ArcCacheTest, HitsMissesAndPerEntryExpiry) {
  ArcCache<int> c(8, clock_);
  c.Set("a", 1, in(10s));
  c.Set("b", 2, in(20s));
  EXPECT_EQ(c.Get("a"), 1);
  EXPECT_EQ(c.Get("x"), std::nullopt);
  clock_.Advance(10s);
  EXPECT_EQ(c.Get("a"), std::nullopt);  // expired at exactly its time
  EXPECT_EQ(c.Get("b"), 2);
  c.Set("b", 3, in(5s));  // replacing gives the new value and the new expiry
  EXPECT_EQ(c.Get("b"), 3);
  clock_.Advance(5s);
  EXPECT_EQ(c.Get("b"), std::nullopt);
  c.Set("gone", 4, in(0s));  // already expired: not stored
  // Len counts expired entries until they are touched, so this is 0 only because the Gets above
  // removed "a" and "b".
  EXPECT_EQ(c.Len(), 0u);
}

TEST_F(ArcCacheTest, FrequentEntriesSurviveAScan) {
  ArcCache<int> c(4, clock_);
  c.Set("hot1", 1, in(1h));
  c.Set("hot2", 2, in(1h));
  c.Get("hot1");
  c.Get("hot2");
  // The two Gets moved the hot keys to T2. From scan2 on the cache is full, and with p at 0 and T1
  // never empty each victim comes from T1, so T2 stays untouched.
  for (int i = 0; i < 20; ++i) c.Set("scan" + std::to_string(i), i, in(1h));
  EXPECT_EQ(c.Get("hot1"), 1);
  EXPECT_EQ(c.Get("hot2"), 2);
  EXPECT_EQ(c.Len(), 4u);
}

TEST_F(ArcCacheTest, GhostHitGrowsTheRecentShare) {
  ArcCache<int> c(2, clock_);
  c.Set("f", 0, in(1h));
  c.Get("f");  // frequent
  c.Set("a", 1, in(1h));
  c.Set("b", 2, in(1h));  // evicts "a" to the ghost list B1
  EXPECT_EQ(c.Get("a"), std::nullopt);
  EXPECT_EQ(c.SizesForTest().b1, 1u);
  EXPECT_EQ(c.SizesForTest().p, 0u);
  c.Set("a", 1, in(1h));  // seen again soon after: recency deserves more room
  // The hit in B1 raises p to min(2, 0 + max(0 / 1, 1)) = 1. T1 holds one entry, no longer above
  // p, so the victim comes from T2: "f" becomes a ghost and "b" stays.
  EXPECT_EQ(c.SizesForTest().p, 1u);
  EXPECT_EQ(c.Get("a"), 1);
}

TEST_F(ArcCacheTest, ChurnKeepsTheBounds) {
  const size_t cap = 64;
  ArcCache<int> c(cap, clock_);
  std::mt19937 rng(7);
  std::uniform_int_distribution<int> key(0, 400), hot(0, 40);
  for (int i = 0; i < 20000; ++i) {
    // Every third step draws from 41 keys, which fit in the cache, and the rest from 401, which
    // don't, so hits, ghost hits and evictions all mix.
    std::string k = std::to_string(i % 3 == 0 ? hot(rng) : key(rng));
    if (!c.Get(k)) c.Set(k, i, in(std::chrono::seconds(1 + i % 50)));
    if (i % 1000 == 0) clock_.Advance(7s);
    auto s = c.SizesForTest();
    ASSERT_LE(s.t1 + s.t2, cap);
    ASSERT_LE(s.t1 + s.b1, cap);
    ASSERT_LE(s.t1 + s.t2 + s.b1 + s.b2, 2 * cap);
    ASSERT_LE(s.p, cap);
  }
}

TEST_F(ArcCacheTest, ConcurrentMissesShareOneLoad) {
  ArcCache<int> c(8, clock_);
  std::atomic<int> loads{0};
  std::mutex gate;
  gate.lock();  // holds the first load until every caller is waiting
  auto loader = [&]() -> zlk::Result<ArcCache<int>::Loaded> {
    ++loads;
    std::lock_guard g(gate);
    return ArcCache<int>::Loaded{42, in(1h)};
  };
  std::vector<std::thread> callers;
  std::atomic<int> sum{0};
  for (int i = 0; i < 8; ++i) {
    callers.emplace_back([&] { sum += c.GetOrLoad("k", loader).value_or(0); });
  }
  while (c.WaitingForTest("k") < 7) std::this_thread::yield();
  // Seven callers now wait on the flight while the eighth is inside the loader. Opening the gate
  // sooner could let a late caller find the stored value, and one load would then prove nothing
  // about sharing.
  gate.unlock();
  for (auto& t : callers) t.join();
  EXPECT_EQ(loads.load(), 1);
  EXPECT_EQ(sum.load(), 8 * 42);
  EXPECT_EQ(c.Get("k"), 42);
}

TEST_F(ArcCacheTest, FailedOrExpiredLoadsAreNotKept) {
  ArcCache<int> c(8, clock_);
  int loads = 0;
  auto failing = [&]() -> zlk::Result<ArcCache<int>::Loaded> {
    ++loads;
    return std::unexpected(Error("boom"));
  };
  auto r = c.GetOrLoad("k", failing);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "boom");
  // The failed flight is erased with its error, so this call loads again.
  EXPECT_FALSE(c.GetOrLoad("k", failing));
  EXPECT_EQ(loads, 2);
  auto stale = [&]() -> zlk::Result<ArcCache<int>::Loaded> { return ArcCache<int>::Loaded{5, in(-1s)}; };
  EXPECT_EQ(c.GetOrLoad("k", stale), 5);  // handed out, not stored
  EXPECT_EQ(c.Get("k"), std::nullopt);
}

}  // namespace
}  // namespace zlk::rbl
