/*
 * Pins replies byte for byte, then parses a built one back to show that escaping costs the message
 * only its invalid byte.
 */
#include "module/response.hpp"

#include <gtest/gtest.h>
#include <simdjson.h>

namespace zlk::module {
namespace {

TEST(ResponseTest, FixedReplies) {
  InitResponses();
  EXPECT_EQ(ResponseOK(), R"({"action":"ZLK_OK","message":""})");
  EXPECT_EQ(ResponseFailure(), R"({"action":"ZLK_FAILURE","message":"Internal error"})");
  EXPECT_EQ(&ResponseOK(), &ResponseOK()) << "built once";
}

TEST(ResponseTest, BlockedReplyIsOneValidObject) {
  // One string holds quotes, angle brackets, a newline and 0xff, a byte that cannot occur in
  // UTF-8, so each has to be escaped or replaced.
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
  // The bytes ef bf bd are U+FFFD, which stands for 0xff.
  EXPECT_EQ(got, "[ZLK_UL] user \"<bob>\" \xef\xbf\xbd locked\n");
}

}  // namespace
}  // namespace zlk::module
