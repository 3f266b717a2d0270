/*
 * Holds the shared-lock text to its form from both sides: a LockMessage must come back equal after
 * Encode and Decode, and text that breaks a rule must come back as an error. The exact JSON, key
 * and channel strings are compared as literals, since hosts meet through these strings alone. The
 * tests call the pure functions directly and need no Redis server.
 */
#include "fleet/message.hpp"

#include <gtest/gtest.h>

namespace zlk::fleet {
namespace {

using store::LockKind;

TEST(FleetMessage, RoundTripsHostileSubjects) {
  // The second row leaves instance and reason empty: both are valid when empty, unlike the
  // subject, which RejectsWhatIsNotALock shows being refused.
  const LockMessage cases[] = {
      {LockKind::kIP, "203.0.113.9", 1700000300, "web7", "0123456789abcdef", "IP_LOCK"},
      {LockKind::kIP, "2001:db8::1", 1, "h", "", ""},
      // Account names are client text: quotes, escapes, separators and non-UTF-8 bytes.
      {LockKind::kAccount, "a\"b\\c\n\t:*?[x]", 1700000300, "web\"7", "i", "USER_LOCK"},
      {LockKind::kAccount, "\xc3\xa9t\xc3\xa9", 42, "h", "i", "USER_LOCK"},
  };
  for (const LockMessage& m : cases) {
    auto back = Decode(Encode(m));
    ASSERT_TRUE(back.has_value()) << Encode(m) << ": " << back.error().Message();
    EXPECT_EQ(*back, m) << Encode(m);
  }
}

// Member order and the absence of spaces are compared too, so reordering the members in Encode
// fails here even where the round trip still passes.
TEST(FleetMessage, EncodesTheDocumentedForm) {
  EXPECT_EQ(
      Encode({LockKind::kIP, "203.0.113.9", 1700000300, "web7", "5f0c", "IP_LOCK"}),
      R"({"v":1,"kind":"ip","subject":"203.0.113.9","end":1700000300,"origin":"web7","instance":"5f0c","reason":"IP_LOCK"})");
}

TEST(FleetMessage, RejectsWhatIsNotALock) {
  // 513 bytes, one over the limit. The whole text stays well below the 4096 of kMaxMessage, so it
  // is the subject's own limit that refuses it.
  const std::string longSubject(kMaxSubject + 1, 'a');
  const std::string cases[] = {
      "",
      "not json",
      "[1,2]",
      R"({"v":2,"kind":"ip","subject":"1.2.3.4","end":5,"origin":"h","instance":"i","reason":"r"})",
      R"({"kind":"ip","subject":"1.2.3.4","end":5,"origin":"h","instance":"i","reason":"r"})",
      R"({"v":1,"kind":"pair","subject":"1.2.3.4","end":5,"origin":"h","instance":"i","reason":"r"})",
      R"({"v":1,"kind":"ip","subject":"","end":5,"origin":"h","instance":"i","reason":"r"})",
      R"({"v":1,"kind":"ip","subject":1234,"end":5,"origin":"h","instance":"i","reason":"r"})",
      R"({"v":1,"kind":"ip","subject":"1.2.3.4","end":0,"origin":"h","instance":"i","reason":"r"})",
      R"({"v":1,"kind":"ip","subject":"1.2.3.4","end":-5,"origin":"h","instance":"i","reason":"r"})",
      R"({"v":1,"kind":"ip","subject":"1.2.3.4","end":"5","origin":"h","instance":"i","reason":"r"})",
      R"({"v":1,"kind":"ip","subject":"1.2.3.4","end":5.5,"origin":"h","instance":"i","reason":"r"})",
      R"({"v":1,"kind":"ip","subject":"1.2.3.4","end":5,"instance":"i","reason":"r"})",
      R"({"v":1,"kind":"ip","subject":"1.2.3.4","end":5,"origin":"h","instance":"i"})",
      R"({"v":1,"kind":"ip","subject":")" + longSubject +
          R"(","end":5,"origin":"h","instance":"i","reason":"r"})",
      R"({"v":1,"kind":"ip","subject":"1.2.3.4","end":5,"origin":"h","instance":"i","reason":"r"} trailing)",
      std::string(kMaxMessage + 1, ' '),
  };
  for (const std::string& text : cases) EXPECT_FALSE(Decode(text).has_value()) << text;
}

TEST(FleetMessage, KeysAndChannelLiveUnderTheFleetName) {
  EXPECT_EQ(LockKey("prod", LockKind::kIP, "203.0.113.9"), "prod:ip:203.0.113.9");
  EXPECT_EQ(LockKey("prod", LockKind::kAccount, "bob"), "prod:account:bob");
  EXPECT_EQ(LockKeyPattern("prod", LockKind::kIP), "prod:ip:*");
  EXPECT_EQ(Channel("prod"), "prod:locks");
}

}  // namespace
}  // namespace zlk::fleet
