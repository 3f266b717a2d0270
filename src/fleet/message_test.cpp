/*
 * Pins down the text form of fleet messages: what Encode writes Decode must read back unchanged,
 * and the JSON, the MAC and the key names are compared with literal strings. The refusal tests
 * start from bad input and check that Open gives the right reason for it, or that Decode returns
 * no message at all. The tests need no Redis server and share no fixture.
 */
#include "fleet/message.hpp"

#include <gtest/gtest.h>

namespace zlk::fleet {
namespace {

using store::LockKind;

TEST(FleetMessage, RoundTripsHostileSubjects) {
  // The initialisers follow the field order of LockMessage: kind, subject, end, origin, instance,
  // reason, start, unlock, sprayed, accounts. The end thus stands before the start, and a new
  // field placed in the middle of the struct would shift these values. The sprayed case must use
  // kIP, the default, because its kind is not encoded and the comparison covers every field.
  const LockMessage cases[] = {
      {LockKind::kIP, "203.0.113.9", 1700000300, "web7", "0123456789abcdef", "IP_LOCK", 1700000000},
      {LockKind::kIP, "2001:db8::1", 1, "h", "", "", 1},
      {LockKind::kIP, "2001:db8::1", 1700000000, "h", "i", "UNLOCK", 1700000000, true},
      // Account names are client text: quotes, escapes, separators and non-UTF-8 bytes.
      {LockKind::kAccount, "a\"b\\c\n\t:*?[x]", 1700000300, "web\"7", "i", "USER_LOCK", 5},
      {LockKind::kAccount, "\xc3\xa9t\xc3\xa9", 42, "h", "i", "USER_LOCK", 7},
      {LockKind::kIP, "0123456789abcdef0123456789abcdef", 1700086400, "web7", "i", "SPRAY", 1700000000, false,
       true, 20},
  };
  for (const LockMessage& m : cases) {
    // A failed decode stops the test at the ASSERT, before *back is read.
    auto back = Decode(Encode(m));
    ASSERT_TRUE(back.has_value()) << Encode(m) << ": " << back.error().Message();
    EXPECT_EQ(*back, m) << Encode(m);
  }
}

TEST(FleetMessage, EncodesTheDocumentedForm) {
  const LockMessage m{LockKind::kIP, "203.0.113.9", 1700000300, "web7", "5f0c", "IP_LOCK", 1700000000};
  const std::string body =
      R"({"v":2,"op":"lock","kind":"ip","subject":"203.0.113.9","start":1700000000,"end":1700000300,"origin":"web7","instance":"5f0c","reason":"IP_LOCK"})";
  // Compares the text byte for byte, so member order and the absence of blanks count, which a
  // round trip would not notice.
  EXPECT_EQ(Encode(m), body);
  // The MAC as any HMAC-SHA-256 tool computes it:
  //   printf 'zlk-fleet\nprod\n%s' "$body" | openssl dgst -sha256 -hmac 'k'
  EXPECT_EQ(Seal(m, "k", "prod"), "a002d10a0b2b0b085ad7923092efa13d480efcfd0ccbae00daefb8656a8cbf8f " + body);
}

// Only a value signed with this fleet's key for this fleet's name opens; anything else
// says why, so that each kind of refusal is counted apart.
TEST(FleetMessage, OpensOnlyWhatTheFleetKeySigned) {
  const LockMessage m{LockKind::kIP, "203.0.113.9", 1700000300, "web7", "5f0c", "IP_LOCK", 1700000000};
  const std::string key = "0123456789abcdef0123456789abcdef";
  const std::string sealed = Seal(m, key, "prod");
  auto opened = Open(sealed, key, "prod");
  ASSERT_TRUE(opened.has_value()) << opened.error().Message();
  EXPECT_EQ(*opened, m);

  std::string flipped = sealed;
  // The body ends in IP_LOCK"}, so the third byte from the end is the K, which becomes J. The
  // result is still a valid lock message, and only the MAC can tell that it was changed.
  flipped[flipped.size() - 3] ^= 1;  // one bit of the body
  std::string upper = sealed;
  // Only the 64 digits are changed, not the body. Open compares the text of the MAC and not its
  // decoded bytes, so the case of the digits matters.
  for (size_t i = 0; i < 64; ++i) upper[i] = static_cast<char>(std::toupper(upper[i]));
  struct Case {
    const char* name;
    std::string value;
    OpenFailure why;
  };
  // The expected reasons follow the order of checks in Open. "MAC alone" keeps the blank but has
  // no body, so its 65 bytes fail the size test. "short MAC" has lost two digits, which moves the
  // quote after the brace to index 64, where the blank should be. "signed but not a lock" puts the
  // MAC of another body before "x", so the MAC fails before Decode is reached. "over the bound" is
  // 4162 bytes, one more than allowed.
  const Case cases[] = {
      {"unsigned body", Encode(m), OpenFailure::kUnsigned},
      {"empty", "", OpenFailure::kUnsigned},
      {"another key", Seal(m, key + "x", "prod"), OpenFailure::kBadSignature},
      {"another fleet", Seal(m, key, "test"), OpenFailure::kBadSignature},
      {"body changed", flipped, OpenFailure::kBadSignature},
      {"MAC in upper case", upper, OpenFailure::kBadSignature},
      {"MAC alone", sealed.substr(0, 65), OpenFailure::kMalformed},
      {"no blank after the MAC", sealed.substr(0, 64) + "x" + Encode(m), OpenFailure::kMalformed},
      {"short MAC", sealed.substr(2), OpenFailure::kMalformed},
      {"signed but not a lock", Seal(m, key, "prod").substr(0, 65) + "x", OpenFailure::kBadSignature},
      {"over the bound", std::string(65 + kMaxMessage + 1, 'a'), OpenFailure::kMalformed},
  };
  for (const Case& c : cases) {
    // Adds the case's name to a failure, which would otherwise point at the same lines for every
    // row.
    SCOPED_TRACE(c.name);
    auto r = Open(c.value, key, "prod");
    // Must be an ASSERT, as error() below may be read only when there is no value.
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(OpenFailureOf(r.error()), c.why) << r.error().Message();
  }
  // A body that the key signed but that is no lock is malformed, not forged.
  LockMessage bad = m;
  // Encode does not check the subject, so Seal signs this message properly. The MAC matches, and
  // the refusal comes from Decode, whose error Open reports as kMalformed.
  bad.subject = "";
  auto r = Open(Seal(bad, key, "prod"), key, "prod");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(OpenFailureOf(r.error()), OpenFailure::kMalformed);
}

TEST(FleetMessage, RejectsWhatIsNotALock) {
  // 513 bytes, one over the limit. The whole body stays far below kMaxMessage, so it is the
  // subject's own limit that refuses it.
  const std::string longSubject(kMaxSubject + 1, 'a');
  // Decode stops at the first fault it finds. A new case should therefore be complete apart from
  // the one member it is about, or an earlier check refuses it and the intended one goes untested.
  // The order is size, JSON, version, op, kind, end, start, subject, origin, instance, reason,
  // then the two checks of a sprayed password.
  const std::string cases[] = {
      "",
      "not json",
      "[1,2]",
      R"({"v":1,"kind":"ip","subject":"1.2.3.4","end":5,"origin":"h","instance":"i","reason":"r"})",
      R"({"v":2,"op":"grant","kind":"ip","subject":"1.2.3.4","start":1,"end":5,"origin":"h","instance":"i","reason":"r"})",
      R"({"v":2,"kind":"ip","subject":"1.2.3.4","start":1,"end":5,"origin":"h","instance":"i","reason":"r"})",
      R"({"v":2,"op":"lock","kind":"ip","subject":"1.2.3.4","end":5,"origin":"h","instance":"i","reason":"r"})",
      R"({"kind":"ip","subject":"1.2.3.4","end":5,"origin":"h","instance":"i","reason":"r"})",
      R"({"v":2,"op":"lock","start":1,"kind":"pair","subject":"1.2.3.4","end":5,"origin":"h","instance":"i","reason":"r"})",
      R"({"v":2,"op":"lock","start":1,"kind":"ip","subject":"","end":5,"origin":"h","instance":"i","reason":"r"})",
      R"({"v":2,"op":"lock","start":1,"kind":"ip","subject":1234,"end":5,"origin":"h","instance":"i","reason":"r"})",
      R"({"v":2,"op":"lock","start":1,"kind":"ip","subject":"1.2.3.4","end":0,"origin":"h","instance":"i","reason":"r"})",
      R"({"v":2,"op":"lock","start":1,"kind":"ip","subject":"1.2.3.4","end":-5,"origin":"h","instance":"i","reason":"r"})",
      R"({"v":2,"op":"lock","start":1,"kind":"ip","subject":"1.2.3.4","end":"5","origin":"h","instance":"i","reason":"r"})",
      R"({"v":2,"op":"lock","start":1,"kind":"ip","subject":"1.2.3.4","end":5.5,"origin":"h","instance":"i","reason":"r"})",
      R"({"v":2,"op":"lock","start":1,"kind":"ip","subject":"1.2.3.4","end":5,"instance":"i","reason":"r"})",
      R"({"v":2,"op":"lock","start":1,"kind":"ip","subject":"1.2.3.4","end":5,"origin":"h","instance":"i"})",
      R"({"v":2,"op":"lock","start":1,"kind":"ip","subject":")" + longSubject +
          R"(","end":5,"origin":"h","instance":"i","reason":"r"})",
      R"({"v":2,"op":"lock","start":1,"kind":"ip","subject":"1.2.3.4","end":5,"origin":"h","instance":"i","reason":"r"} trailing)",
      std::string(kMaxMessage + 1, ' '),
      // A sprayed password: only under its own kind, named by 32 lower-case hex digits,
      // with the count that marked it.
      R"({"v":2,"op":"sprayed","kind":"ip","subject":"0123456789abcdef0123456789abcdef","start":1,"end":5,"origin":"h","instance":"i","reason":"r","accounts":20})",
      R"({"v":2,"op":"lock","kind":"password","subject":"0123456789abcdef0123456789abcdef","start":1,"end":5,"origin":"h","instance":"i","reason":"r"})",
      R"({"v":2,"op":"sprayed","kind":"password","subject":"0123456789ABCDEF0123456789ABCDEF","start":1,"end":5,"origin":"h","instance":"i","reason":"r","accounts":20})",
      R"({"v":2,"op":"sprayed","kind":"password","subject":"0123456789abcdef","start":1,"end":5,"origin":"h","instance":"i","reason":"r","accounts":20})",
      R"({"v":2,"op":"sprayed","kind":"password","subject":"0123456789abcdef0123456789abcdef","start":1,"end":5,"origin":"h","instance":"i","reason":"r"})",
      R"({"v":2,"op":"sprayed","kind":"password","subject":"0123456789abcdef0123456789abcdef","start":1,"end":5,"origin":"h","instance":"i","reason":"r","accounts":0})",
  };
  // Checks only that the text is refused, not with which message, so error texts may change
  // freely.
  for (const std::string& text : cases) EXPECT_FALSE(Decode(text).has_value()) << text;
}

// Keys are spelled out rather than built from KindName, so that a changed word or separator shows
// up here. Hosts must agree on these strings to find each other's locks.
TEST(FleetMessage, KeysAndChannelLiveUnderTheFleetName) {
  EXPECT_EQ(LockKey("prod", LockKind::kIP, "203.0.113.9"), "prod:ip:203.0.113.9");
  EXPECT_EQ(LockKey("prod", LockKind::kAccount, "bob"), "prod:account:bob");
  EXPECT_EQ(LockKeyPattern("prod", LockKind::kIP), "prod:ip:*");
  EXPECT_EQ(Channel("prod"), "prod:locks");
  // The key builders do not check the name, so a short "00ff" will do here, although Decode would
  // refuse it as a subject.
  EXPECT_EQ(SprayedKey("prod", "00ff"), "prod:sprayed:00ff");
  EXPECT_EQ(SprayedKeyPattern("prod"), "prod:sprayed:*");
  EXPECT_EQ(SprayCountKey("prod", "00ff", 7), "prod:spray:00ff:7");
}

}  // namespace
}  // namespace zlk::fleet
