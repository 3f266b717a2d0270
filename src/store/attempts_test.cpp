#include "store/attempts.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "store/database_internal.hpp"

namespace zlk::store {
namespace {

// The record without a cap: every identifier stays until it expires.
void addUnbounded(Record& r, const std::string& attempt, int64_t now, const config::LockConfig& cfg) {
  PruneRecord(r, now);
  r.Attempts.try_emplace(attempt, now + cfg.Period);
  if (r.LockExpireAt == 0 && static_cast<int64_t>(r.Attempts.size()) >= cfg.Attempts) {
    r.LockExpireAt = now + cfg.Timeout;
  }
}

int64_t pick(std::mt19937_64& rng, int64_t lo, int64_t hi) {
  return std::uniform_int_distribution<int64_t>(lo, hi)(rng);
}

// Runs random attempt sequences on a capped record and on the unbounded model and requires
// the same lock at every step. `pool` > 0 draws identifiers from that many (so they repeat);
// 0 makes every identifier new.
void expectSameDecisions(uint64_t seed, int poolMax) {
  std::mt19937_64 rng(seed);
  for (int run = 0; run < 200; ++run) {
    config::LockConfig cfg;
    // Up to three times the smallest cap, so rules whose limit is the cap are tried too.
    cfg.Attempts = static_cast<int>(pick(rng, 1, 3 * kMinAttemptCap));
    cfg.Period = pick(rng, 1, 600);
    cfg.Timeout = pick(rng, 1, 600);
    const size_t cap = AttemptCap(cfg);
    const int pool = poolMax == 0 ? 0 : static_cast<int>(pick(rng, 1, poolMax));
    Record capped, model;
    int64_t now = pick(rng, 0, 1'000'000);
    int fresh = 0;
    for (int step = 0; step < 400; ++step) {
      // Bursts, pauses longer than the period, and now and then a clock that steps back.
      now += pick(rng, -3, 4) + (pick(rng, 0, 30) == 0 ? pick(rng, 0, 2 * cfg.Period) : 0);
      const std::string id =
          pool == 0 ? fmt::format("n{}", fresh++) : fmt::format("p{}", pick(rng, 0, pool - 1));
      AddAttempt(capped, id, now, cfg);
      addUnbounded(model, id, now, cfg);
      const std::string where = fmt::format("seed {} run {} step {} attempts {} period {} pool {}", seed, run,
                                            step, cfg.Attempts, cfg.Period, pool);
      ASSERT_EQ(capped.LockExpireAt, model.LockExpireAt) << where;
      ASSERT_EQ(capped.Attempts.size(), std::min(model.Attempts.size(), cap)) << where;
      for (const auto& [kept, expiry] : capped.Attempts) {
        auto it = model.Attempts.find(kept);
        ASSERT_TRUE(it != model.Attempts.end() && it->second == expiry) << where << " kept " << kept;
      }
    }
  }
}

TEST(AttemptCapTest, NewIdentifiersLockExactlyAsTheUnboundedRecord) {
  expectSameDecisions(1, 0);
  expectSameDecisions(2, 0);
}

TEST(AttemptCapTest, IdentifiersThatFitTheCapRepeatExactlyAsInTheUnboundedRecord) {
  expectSameDecisions(3, static_cast<int>(kMinAttemptCap));
}

TEST(AttemptCapTest, CapIsTheLargerOfTheRuleAndTheMinimum) {
  const struct {
    int attempts;
    size_t cap;
  } cases[] = {{0, kMinAttemptCap}, {10, kMinAttemptCap}, {64, 64}, {65, 65}, {1000, 1000}};
  for (const auto& c : cases) {
    config::LockConfig cfg;
    cfg.Attempts = c.attempts;
    EXPECT_EQ(AttemptCap(cfg), c.cap) << c.attempts;
  }
}

TEST(AttemptCapTest, FullRecordDropsTheEarliestExpiriesAndForgetsOnlyThose) {
  config::LockConfig cfg;
  cfg.Timeout = 100;
  cfg.Attempts = 1000;
  cfg.Period = 1000;
  Record r;
  for (size_t i = 0; i < kMinAttemptCap + 10; ++i)
    AddAttempt(r, fmt::format("id{}", i), static_cast<int64_t>(i), cfg);
  // cfg.Attempts is above the smallest cap: the cap is the rule's limit, nothing dropped.
  EXPECT_EQ(r.Attempts.size(), kMinAttemptCap + 10);

  cfg.Attempts = 3;
  r = Record{};
  for (size_t i = 0; i < kMinAttemptCap + 10; ++i)
    AddAttempt(r, fmt::format("id{}", i), static_cast<int64_t>(i), cfg);
  ASSERT_EQ(r.Attempts.size(), kMinAttemptCap);
  EXPECT_FALSE(r.Attempts.contains("id9"));
  EXPECT_TRUE(r.Attempts.contains("id10"));
  // A dropped identifier that comes back counts again; a kept one keeps its first expiry.
  EXPECT_TRUE(AddAttempt(r, "id0", 200, cfg));
  EXPECT_EQ(r.Attempts.at("id0"), 1200);
  const std::string last = fmt::format("id{}", kMinAttemptCap + 9);
  EXPECT_FALSE(AddAttempt(r, last, 201, cfg));
  EXPECT_EQ(r.Attempts.at(last), static_cast<int64_t>(1000 + kMinAttemptCap + 9));
}

}  // namespace
}  // namespace zlk::store
