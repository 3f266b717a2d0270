/*
 * Checks which UUID texts are read, that the accepted ones give the same bytes, and that generated
 * ids are distinct and carry the version 4 marks.
 */
#include "sentry/uuid.hpp"

#include <gtest/gtest.h>

#include <set>

namespace sentry_test {
namespace {

using zlk::sentry::NewEventId;
using zlk::sentry::noDashString;
using zlk::sentry::parseUUID;

TEST(UuidTest, ParsesTheThreeFormsAndRejectsTheRest) {
  const std::string want = "0123456789abcdef0123456789abcdef";
  struct Case {
    std::string text;
    bool ok;
  };
  // The rejected texts fail at different steps. The last one has the right prefix and, with 9 + 32
  // + 4 characters, the right length of 45, so only the dash check can refuse it.
  const Case cases[] = {
      {"0123456789abcdef0123456789abcdef", true},
      {"0123456789ABCDEF0123456789ABCDEF", true},
      {"01234567-89ab-cdef-0123-456789abcdef", true},
      {"urn:uuid:01234567-89ab-cdef-0123-456789abcdef", true},
      {"URN:UUID:01234567-89AB-CDEF-0123-456789ABCDEF", true},
      {"", false},
      {"0123456789abcdef0123456789abcde", false},       // 31 digits
      {"0123456789abcdef0123456789abcdeg", false},      // not hex
      {"01234567089ab-cdef-0123-456789abcdef", false},  // dash moved
      {"01234567-89ab-cdef-0123+456789abcdef", false},  // not a dash
      {"urn:uuix:01234567-89ab-cdef-0123-456789abcdef", false},
      {"{01234567-89ab-cdef-0123-456789abcdef}", false},  // 38: not a form we read
      {"urn:uuid:0123456789abcdef0123456789abcdef----", false},
  };
  for (const auto& c : cases) {
    auto id = parseUUID(c.text);
    EXPECT_EQ(id.has_value(), c.ok) << c.text;
    if (id && c.ok) {
      // Upper-case input must print in lower case as well, so one expected string serves every
      // accepted form.
      EXPECT_EQ(noDashString(*id), want) << c.text;
    }
  }
}

TEST(UuidTest, NewEventIdsAreRandomVersion4) {
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    std::string id = NewEventId();
    ASSERT_EQ(id.size(), 32u);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
    // Digit 12 is the high half of byte 6, the version. Digit 16 is the high half of byte 8, where
    // the fixed top bits leave only 8, 9, a or b.
    EXPECT_EQ(id[12], '4') << id;
    EXPECT_NE(std::string("89ab").find(id[16]), std::string::npos) << id;
    seen.insert(id);
  }
  // With 122 random bits per id, a repeat among 100 would point to a broken generator.
  EXPECT_EQ(seen.size(), 100u);
}

}  // namespace
}  // namespace sentry_test
