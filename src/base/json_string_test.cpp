/*
 * Compares AppendJsonString's output byte for byte with tables of inputs and expected text. Both
 * tests cover plain text, short escapes, control bytes, HTML characters, line separators and
 * malformed UTF-8; the second labels each case with a name that is printed on failure.
 */
#include "base/json_string.hpp"

#include <gtest/gtest.h>

namespace zlk {
namespace {

TEST(JsonStringTest, EscapesToTheByte) {
  struct Case {
    std::string in;
    std::string want;
  };
  // Inputs with a NUL byte carry an explicit length, because a plain literal would end at the
  // first NUL. Some literals are split after a hex escape, since a following a or b would be read
  // as another hex digit of it.
  const Case cases[] = {
      {"plain", R"("plain")"},
      {"", R"("")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\n\r\t", R"("\n\r\t")"},
      {std::string("\x00\x01\x08\x0c\x1f", 5), R"("\u0000\u0001\u0008\u000c\u001f")"},
      {"<b>&amp;", R"("\u003cb\u003e\u0026amp;")"},
      {"\x7f/", "\"\x7f/\""},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\""},
      {"\xe2\x80\xa8|\xe2\x80\xa9", R"("\u2028|\u2029")"},
      // Each byte that does not start a well-formed sequence becomes one U+FFFD.
      {"a\xff"
       "b",
       R"("a\ufffdb")"},
      {"\xc3", R"("\ufffd")"},
      {"\xe2\x82"
       "a",
       R"("\ufffd\ufffda")"},
      {"\xc0\xaf", R"("\ufffd\ufffd")"},                      // overlong '/'
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},            // surrogate half
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // above U+10FFFF
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},                   // a real U+FFFD stays as it is
  };
  for (const auto& c : cases) {
    // AppendJsonString adds to what is already there, so each case starts with an empty string.
    std::string out;
    AppendJsonString(out, c.in);
    EXPECT_EQ(out, c.want) << "input " << testing::PrintToString(c.in);
  }
}

TEST(JsonStringTest, NamedCases) {
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"plain", "Blocked", R"("Blocked")"},
      {"quote and backslash", "a\"b\\c", R"("a\"b\\c")"},
      {"line ends and tab", "\n\r\t", R"("\n\r\t")"},
      {"other control bytes", std::string("\x00\x01\x1f\x7f", 4), "\"\\u0000\\u0001\\u001f\x7f\""},
      {"HTML characters", "<a>&", R"("\u003ca\u003e\u0026")"},
      {"slash and apostrophe kept", "/'", R"("/'")"},
      {"valid multi-byte kept", "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80",
       "\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\""},
      {"line and paragraph separators", "\xe2\x80\xa8\xe2\x80\xa9", R"("\u2028\u2029")"},
      {"invalid byte", "a\xffz", R"("a\ufffdz")"},
      {"lone continuation", "\x80", R"("\ufffd")"},
      {"overlong", "\xc0\x80", R"("\ufffd\ufffd")"},
      {"surrogate", "\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},
      {"above U+10FFFF", "\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},
      {"truncated sequence", "\xe2\x82", R"("\ufffd\ufffd")"},
      {"truncated at the end after valid", "ok\xf0\x9f\x98", R"("ok\ufffd\ufffd\ufffd")"},
  };
  for (const auto& c : cases) {
    std::string out;
    AppendJsonString(out, c.in);
    EXPECT_EQ(out, c.want) << c.name;
  }
}

}  // namespace
}  // namespace zlk
