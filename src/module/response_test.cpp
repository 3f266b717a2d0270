#include "module/response.hpp"

#include <gtest/gtest.h>
#include <simdjson.h>

namespace zlk::module {
namespace {

std::string jsonString(std::string_view s) {
  std::string out;
  AppendJSONString(out, s);
  return out;
}

TEST(ResponseTest, Escaping) {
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
  for (const auto& c : cases) EXPECT_EQ(jsonString(c.in), c.want) << c.name;
}

TEST(ResponseTest, FixedReplies) {
  InitResponses();
  EXPECT_EQ(ResponseOK(), R"({"action":"ZLK_OK","message":""})");
  EXPECT_EQ(ResponseFailure(), R"({"action":"ZLK_FAILURE","message":"Internal error"})");
  EXPECT_EQ(&ResponseOK(), &ResponseOK()) << "built once";
}

TEST(ResponseTest, BlockedReplyIsOneValidObject) {
  const std::string message = "[ZLK_UL] user \"<bob>\" \xff locked\n";
  const std::string doc = Response{std::string(kActionBlocked), message}.MarshalJSON();
  EXPECT_EQ(doc, R"({"action":"ZLK_BLOCKED","message":"[ZLK_UL] user \"\u003cbob\u003e\" \ufffd locked\n"})");
  simdjson::dom::parser parser;
  simdjson::padded_string padded(doc);
  simdjson::dom::object obj;
  ASSERT_EQ(parser.parse(padded).get_object().get(obj), simdjson::SUCCESS);
  EXPECT_EQ(obj.size(), 2u);
  std::string_view got;
  ASSERT_EQ(obj["message"].get_string().get(got), simdjson::SUCCESS);
  EXPECT_EQ(got, "[ZLK_UL] user \"<bob>\" \xef\xbf\xbd locked\n");
}

}  // namespace
}  // namespace zlk::module
