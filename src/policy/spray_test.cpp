#include "policy/spray.hpp"

#include <gtest/gtest.h>

#include <string>

namespace zlk::policy {
namespace {

constexpr SpraySettings kSettings{.accounts = 20, .windowSeconds = 3600, .lockSeconds = 86400};

std::string account(int i) {
  return "user" + std::to_string(i);
}
std::string source(int i) {
  return "203.0.113." + std::to_string(i % 250);
}

TEST(SprayCounterTest, MarkedAtTheTwentiethDistinctAccount) {
  SprayCounter c(kSettings);
  const uint64_t pw = 0x1234;
  for (int i = 0; i < 19; ++i) {
    auto out = c.Failed(pw, account(i), source(i / 10), 1000 + i);
    EXPECT_FALSE(out.sprayed) << i;
    // The same account again adds nothing.
    EXPECT_FALSE(c.Failed(pw, account(i), source(i / 10), 1000 + i).sprayed) << i;
  }
  EXPECT_FALSE(c.Sprayed(pw, 1019));
  auto out = c.Failed(pw, account(19), source(1), 1019);
  EXPECT_TRUE(out.sprayed);
  EXPECT_TRUE(out.newlyMarked);
  EXPECT_EQ(out.accounts, 20);
  EXPECT_EQ(out.sources, 2);
  EXPECT_TRUE(c.Sprayed(pw, 1019));
  EXPECT_EQ(c.InForce(1019), 1u);
  // Later failures keep it marked (and are not new marks).
  out = c.Failed(pw, account(20), source(3), 2000);
  EXPECT_TRUE(out.sprayed);
  EXPECT_FALSE(out.newlyMarked);
  // It stays marked until the lock time after its last failure.
  EXPECT_TRUE(c.Sprayed(pw, 2000 + 86400));
  EXPECT_FALSE(c.Sprayed(pw, 2000 + 86401));
  EXPECT_EQ(c.InForce(2000 + 86401), 0u);
  // Another password is untouched.
  EXPECT_FALSE(c.Sprayed(0x9999, 1019));
}

TEST(SprayCounterTest, OnlyAccountsWithinTheWindowCount) {
  SprayCounter c(kSettings);
  const uint64_t pw = 77;
  // One account an hour: never twenty within an hour.
  for (int i = 0; i < 100; ++i) EXPECT_FALSE(c.Failed(pw, account(i), "", int64_t{i} * 3600).sprayed) << i;
  // Twenty within the hour mark it.
  const int64_t t = 500 * 3600;
  for (int i = 0; i < 20; ++i) c.Failed(pw, account(1000 + i), "", t + i * 100);
  EXPECT_TRUE(c.Sprayed(pw, t + 1900));
}

TEST(SprayCounterTest, OffOrWithoutAnIdentifierCountsNothing) {
  SprayCounter off({.accounts = 0, .windowSeconds = 3600, .lockSeconds = 60});
  SprayCounter on(kSettings);
  for (int i = 0; i < 50; ++i) {
    EXPECT_FALSE(off.Failed(5, account(i), "", 100).sprayed);
    EXPECT_FALSE(on.Failed(0, account(i), "", 100).sprayed);
  }
  EXPECT_FALSE(off.Sprayed(5, 100));
  EXPECT_FALSE(on.Sprayed(0, 100));
}

// Credential stuffing beside a spray: millions of passwords, each tried on one account,
// must not push out the one password going round many accounts. The spray's guesses are
// spread thinly through the flood.
TEST(SprayCounterTest, AFloodOfDistinctPasswordsDoesNotHideASpray) {
  SprayCounter c(kSettings);
  const uint64_t sprayed = 0xfeedfacecafebeefULL;
  uint64_t x = 88172645463325252ULL;
  int sprayGuesses = 0;
  int markedAt = -1;
  int64_t now = 10'000;
  // Five million passwords, one failure each, at about 1,400 a second for an hour, and
  // among them a slow spray: one guess every 5,000 of the flood's (every 3.6 s).
  for (int i = 1; i <= 5'000'000; ++i) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    c.Failed(x | 1, account(i % 100'000), source(i), now);
    if (i % 5'000 == 0 && markedAt < 0) {
      if (c.Failed(sprayed, "victim" + std::to_string(sprayGuesses), source(i), now).newlyMarked) {
        markedAt = sprayGuesses;
      }
      ++sprayGuesses;
    }
    if (i % 1400 == 0) ++now;
  }
  EXPECT_EQ(markedAt, 19) << "marked at its 20th account";
  EXPECT_TRUE(c.Sprayed(sprayed, now));
  EXPECT_EQ(c.InForce(now), 1u) << "no password of the flood was marked";
  EXPECT_LT(SprayCounter::MemoryBound(), size_t{32} << 20);
}

// Many passwords that each fail on a few accounts (a company's shared initial password,
// colleagues' names typed by mistake) fill the tracked tier; a real spray still wins its
// place there.
TEST(SprayCounterTest, ATrackedTierFullOfSmallCountsGivesWayToASpray) {
  SprayCounter c(kSettings);
  int64_t now = 1000;
  for (uint64_t pw = 1; pw <= 3 * SprayCounter::kTracked; ++pw) {
    c.Failed(pw << 20, "a" + std::to_string(pw), "", now);
    c.Failed(pw << 20, "b" + std::to_string(pw), "", now);
  }
  const uint64_t sprayed = 0xabcdef;
  bool marked = false;
  for (int i = 0; i < 20; ++i) marked = c.Failed(sprayed, account(i), "", ++now).sprayed;
  EXPECT_TRUE(marked);
}

// What a failure gives to the fleet's shared count: nothing while the password has met one
// account (a stuffing flood is never shared), both accounts at the promotion, then each
// account as it comes.
TEST(SprayCounterTest, SharesAccountsOnlyOfPasswordsSeenOnSeveral) {
  SprayCounter c(kSettings);
  const uint64_t pw = 0x77;
  auto out = c.Failed(pw, account(1), source(1), 1000);
  EXPECT_EQ(out.sharedCount, 0);
  EXPECT_EQ(c.Failed(pw, account(1), source(1), 1001).sharedCount, 0) << "the same account again";
  out = c.Failed(pw, account(2), source(1), 1002);
  ASSERT_EQ(out.sharedCount, 2);
  EXPECT_NE(out.shared[0], out.shared[1]);
  const uint64_t first = out.shared[0], second = out.shared[1];
  out = c.Failed(pw, account(3), source(2), 1003);
  ASSERT_EQ(out.sharedCount, 1);
  EXPECT_NE(out.shared[0], first);
  EXPECT_NE(out.shared[0], second);
  // The same account's hash each time, so that every host names it alike.
  EXPECT_EQ(c.Failed(pw, account(1), source(3), 1004).shared[0], first);
}

// A mark from the fleet's count: in force until its end, never shortening a later one,
// extended by local failures as a local mark is, and bounded with the local marks.
TEST(SprayCounterTest, SharedMarks) {
  SprayCounter c(kSettings);
  const uint64_t pw = 0x99;
  c.MarkShared(pw, 5000, 1000);
  EXPECT_TRUE(c.Sprayed(pw, 5000));
  EXPECT_FALSE(c.Sprayed(pw, 5001));
  c.MarkShared(pw, 3000, 1000);
  EXPECT_TRUE(c.Sprayed(pw, 5000)) << "a shorter mark cut a longer one";
  c.MarkShared(0, 5000, 1000);
  EXPECT_FALSE(c.Sprayed(0, 1000));
  c.MarkShared(0x98, 900, 1000);
  EXPECT_FALSE(c.Sprayed(0x98, 900)) << "a mark that has ended is no mark";
  // A failure with a password marked by the fleet is a failure with a sprayed password.
  auto out = c.Failed(pw, account(1), source(1), 4000);
  EXPECT_TRUE(out.sprayed);
  EXPECT_FALSE(out.newlyMarked);
  EXPECT_TRUE(c.Sprayed(pw, 4000 + kSettings.lockSeconds));
  // Bounded as the local marks are.
  for (uint64_t i = 1; i <= 2 * SprayCounter::kMarked; ++i) c.MarkShared(0x10000 + i, 10000 + i, 1000);
  EXPECT_LE(c.InForce(1000), SprayCounter::kMarked);
  EXPECT_TRUE(c.Sprayed(0x10000 + 2 * SprayCounter::kMarked, 1000)) << "the latest-ending marks stay";
  SprayCounter off(SpraySettings{});
  off.MarkShared(pw, 5000, 1000);
  EXPECT_FALSE(off.Sprayed(pw, 1000));
}

TEST(ParsePasswordIdTest, Cases) {
  EXPECT_EQ(ParsePasswordId("00000000000000ff"), 255u);
  EXPECT_EQ(ParsePasswordId("0123456789abcdef"), 0x0123456789abcdefULL);
  for (const char* bad : {"", "ff", "0123456789ABCDEF", "0123456789abcdeg", "0123456789abcdef0"}) {
    EXPECT_EQ(ParsePasswordId(bad), 0u) << bad;
  }
}

}  // namespace
}  // namespace zlk::policy
