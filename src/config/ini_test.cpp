/*
 * Checks the INI reader and the value parsers that turn its strings into integers, booleans and
 * lists. The reader is tested with one text that packs in most of its syntax rules, with malformed
 * and missing files, and with random bytes. The value parsers are tested with tables of accepted
 * and rejected spellings, where nullopt marks a rejection.
 */
#include "config/ini.hpp"

#include <gtest/gtest.h>

#include <random>

#include "config/values.hpp"
#include "testing/temp_dir.hpp"

namespace zlk::config {
namespace {

TEST(IniTest, SectionsCommentsAndQuotes) {
  auto ini = ParseIni(
      "\xEF\xBB\xBF"
      "# comment\n"
      "; another\n"
      "plain = value   \r\n"
      "spaced=  a b c # trailing comment\n"
      "semi = x;y\n"
      "dq = \"with # and ; inside\"  # comment\n"
      "sq = ' padded '\n"
      "unclosed = \"abc\n"
      "colon: 10.0.0.1:53\n"
      "empty =\n"
      "Case = upper\n"
      "dup = first\n"
      "dup = second\n"
      "[other]\n"
      "plain = hidden\n"
      "[ DEFAULT ]\n"
      "back = again\n");
  ASSERT_TRUE(ini.has_value()) << ini.error().Message();
  // Returns a marker for a missing key, so that it can be told apart from a key whose value is
  // empty.
  auto get = [&](std::string_view k) { return ini->Find(k) ? *ini->Find(k) : std::string("<absent>"); };
  EXPECT_EQ(get("plain"), "value");
  EXPECT_EQ(get("spaced"), "a b c");
  EXPECT_EQ(get("semi"), "x");
  EXPECT_EQ(get("dq"), "with # and ; inside");
  EXPECT_EQ(get("sq"), " padded ");
  // With no closing quote the opening one is kept as part of the value.
  EXPECT_EQ(get("unclosed"), "\"abc");
  EXPECT_EQ(get("colon"), "10.0.0.1:53");
  EXPECT_EQ(get("empty"), "");
  EXPECT_EQ(get("Case"), "upper");
  EXPECT_EQ(get("case"), "<absent>");
  EXPECT_EQ(get("dup"), "second");
  // This key follows "[ DEFAULT ]", so finding it without a section shows that the header, blanks
  // included, leads back to the unnamed section.
  EXPECT_EQ(get("back"), "again");
  ASSERT_NE(ini->Find("other", "plain"), nullptr);
  EXPECT_EQ(*ini->Find("other", "plain"), "hidden");
}

TEST(IniTest, MalformedFilesFail) {
  for (const char* text : {"[unclosed\n", "no delimiter here\n", " = value\n"}) {
    auto ini = ParseIni(text);
    EXPECT_FALSE(ini.has_value()) << text;
    if (!ini) {
      // Each text has one line, so the reported number must be 1 and not 0.
      EXPECT_TRUE(ini.error().Message().starts_with("line 1: ")) << ini.error().Message();
    }
  }
}

TEST(IniTest, MissingFileFails) {
  testing::TempDir dir;
  auto ini = ReadIniFile(dir.File("none.ini"));
  ASSERT_FALSE(ini.has_value());
  EXPECT_EQ(ini.error().Message(), "open " + dir.File("none.ini") + ": no such file or directory");
}

TEST(IniTest, RandomBytesNeverCrash) {
  std::mt19937 rng(7);
  const std::string alphabet = "ab=:#;[]\"' \t\r\n\\,\x00\xff";
  for (int i = 0; i < 2000; ++i) {
    std::string text(rng() % 200, ' ');
    // Odd rounds use arbitrary bytes. Even rounds draw from characters with a meaning in INI
    // syntax, which reach the section, quote and delimiter handling far more often.
    for (char& c : text) c = i % 2 ? static_cast<char>(rng()) : alphabet[rng() % alphabet.size()];
    auto ini = ParseIni(text);
    if (ini) (void)ini->Find("a");
  }
}

TEST(ValuesTest, Integers) {
  struct Case {
    const char* in;
    std::optional<int64_t> want;
  };
  // The limits are checked on both sides: 9223372036854775807 fits and one more is rejected, while
  // the negative range reaches one further. "08" fails because its leading zero selects octal,
  // where 8 is no digit.
  const Case cases[] = {
      {"0", 0},
      {"42", 42},
      {"+42", 42},
      {"-42", -42},
      {"010", 8},
      {"0o17", 15},
      {"0O17", 15},
      {"0x1F", 31},
      {"0Xff", 255},
      {"0b101", 5},
      {"1_000", 1000},
      {"0x_1f", 31},
      {"0_10", 8},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", std::nullopt},
      {"-9223372036854775809", std::nullopt},
      {"", std::nullopt},
      {"-", std::nullopt},
      {"abc", std::nullopt},
      {"08", std::nullopt},
      {"0x", std::nullopt},
      {"0b2", std::nullopt},
      {"_1", std::nullopt},
      {"1_", std::nullopt},
      {"1__0", std::nullopt},
      {"1.5", std::nullopt},
      {"1 2", std::nullopt},
      {"--1", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseInt64(c.in), c.want) << c.in;
}

TEST(ValuesTest, Booleans) {
  for (const char* w : {"1", "t", "T", "y", "true", "True", "TRUE", "yes", "Yes", "YES", "on", "On", "ON"}) {
    EXPECT_EQ(ParseBool(w), true) << w;
  }
  for (const char* w :
       {"0", "f", "F", "n", "false", "False", "FALSE", "no", "No", "NO", "off", "Off", "OFF"}) {
    EXPECT_EQ(ParseBool(w), false) << w;
  }
  // Matching is exact: "y" and "n" count only in lower case, mixed case such as "tRUE" is refused,
  // and blanks are not trimmed.
  for (const char* w : {"", "maybe", "tRUE", "Y", "N", "2", " yes"})
    EXPECT_EQ(ParseBool(w), std::nullopt) << w;
}

TEST(ValuesTest, Lists) {
  using V = std::vector<std::string>;
  EXPECT_EQ(SplitList("a.example, b.example"), (V{"a.example", "b.example"}));
  EXPECT_EQ(SplitList(" one "), (V{"one"}));
  // In the C++ literal the doubled backslash is a single one: the text a\,b,c splits only at the
  // second comma. A backslash before any other character stays, as the next line shows.
  EXPECT_EQ(SplitList("a\\,b,c"), (V{"a,b", "c"}));
  EXPECT_EQ(SplitList("a\\b"), (V{"a\\b"}));
  EXPECT_EQ(SplitList("a,,b, ,"), (V{"a", "b"}));
  EXPECT_EQ(SplitList(""), V{});
}

}  // namespace
}  // namespace zlk::config
