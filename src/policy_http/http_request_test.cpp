/*
 * Checks framing and parsing through the public functions alone, on literal requests. The framing
 * table pairs raw bytes with the length or the refusal expected; the parsing test then looks at
 * the fields, the query and the keep-alive choice of requests that are already whole.
 */
#include "policy_http/http_request.hpp"

#include <gtest/gtest.h>

#include <string>

namespace zlk::policy_http {
namespace {

// Builds a POST whose Content-Length fits `body`. Each line in `extra` must bring its own CRLF, as
// it is placed right before the blank line that ends the head.
std::string post(std::string_view body, std::string_view extra = "") {
  return "POST /?command=allow HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n" + std::string(extra) + "\r\n" + std::string(body);
}

TEST(FrameRequestTest, Cases) {
  struct Case {
    std::string name;
    std::string got;
    // Holds a size when framing should succeed, with 0 for "read more", or the reason when it
    // should refuse.
    std::variant<size_t, Refusal> want;
  };
  const std::string whole = post("{}");
  // Several cases sit right beside a limit. 16385 is one byte over kMaxBody, so the body is too
  // large, while the eleven digits of 99999999999 fail the digit limit first and give a bad
  // request. The GET is 15 bytes of request line and 4 of line ends, hence 19. The two lengths
  // agree and are still refused.
  const std::vector<Case> cases = {
      {"whole", whole, whole.size()},
      {"head not yet ended", whole.substr(0, 30), size_t{0}},
      {"body not yet there", whole.substr(0, whole.size() - 1), size_t{0}},
      {"pipelined", whole + whole, Refusal::kBadRequest},
      {"GET without a body", "GET /x HTTP/1.1\r\n\r\n", size_t{19}},
      {"POST without a length", "POST / HTTP/1.1\r\n\r\n", Refusal::kLengthMissing},
      {"chunked", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n", Refusal::kNotSupported},
      {"two lengths", post("{}", "Content-Length: 2\r\n"), Refusal::kBadRequest},
      {"signed length", "POST / HTTP/1.1\r\nContent-Length: +2\r\n\r\n{}", Refusal::kBadRequest},
      {"huge length", "POST / HTTP/1.1\r\nContent-Length: 99999999999\r\n\r\n", Refusal::kBadRequest},
      {"body over the limit", "POST / HTTP/1.1\r\nContent-Length: 16385\r\n\r\n", Refusal::kBodyTooLarge},
      {"head over the limit unended", "POST / HTTP/1.1\r\nX: " + std::string(kMaxHead, 'a'),
       Refusal::kHeadTooLarge},
      {"folded header", post("{}", "X-A: 1\r\n continued\r\n"), Refusal::kBadRequest},
      {"bare LF in a value", post("{}", "X-A: 1\nContent-Length: 0\r\n"), Refusal::kBadRequest},
      {"space before the colon", post("{}", "X-A : 1\r\n"), Refusal::kBadRequest},
      {"HTTP/2 line", "POST / HTTP/2\r\nContent-Length: 0\r\n\r\n", Refusal::kBadRequest},
      {"no target", "POST  HTTP/1.1\r\nContent-Length: 0\r\n\r\n", Refusal::kBadRequest},
      {"absolute form", "POST http://x/ HTTP/1.1\r\nContent-Length: 0\r\n\r\n", Refusal::kBadRequest},
  };
  for (const auto& c : cases) {
    auto got = FrameRequest(c.got);
    if (auto* n = std::get_if<size_t>(&c.want)) {
      // The detail is streamed only when the assertion fails, which is when `got` holds a
      // RefusedRequest; otherwise std::get would throw.
      ASSERT_TRUE(std::holds_alternative<size_t>(got))
          << c.name << ": " << std::get<RefusedRequest>(got).detail;
      EXPECT_EQ(std::get<size_t>(got), *n) << c.name;
    } else {
      ASSERT_TRUE(std::holds_alternative<RefusedRequest>(got)) << c.name;
      EXPECT_EQ(std::get<RefusedRequest>(got).why, std::get<Refusal>(c.want)) << c.name;
    }
  }
}

TEST(ParseRequestTest, HeadersQueryAndKeepAlive) {
  // Kept in a named string because the parsed request points into it. The blanks around "secret"
  // check that header values are trimmed.
  const std::string bytes =
      "POST /policy?x=1&command=report&flag HTTP/1.1\r\nX-API-Key:  secret \r\nContent-Length: 2\r\n\r\n{}";
  auto parsed = ParseRequest(bytes);
  ASSERT_TRUE(std::holds_alternative<HTTPRequest>(parsed));
  const HTTPRequest& r = std::get<HTTPRequest>(parsed);
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.Header("x-api-key"), "secret");
  EXPECT_EQ(r.Query("command"), "report");
  EXPECT_EQ(r.Query("flag"), "");
  // A prefix of "command" must not match: names are compared whole.
  EXPECT_EQ(r.Query("comm"), std::nullopt);
  EXPECT_EQ(r.body, "{}");
  EXPECT_TRUE(r.keepAlive);

  struct Case {
    std::string head;
    bool keepAlive;
  };
  // Covers both defaults and both overrides; in "Keep-Alive, Close" the close wins, since HTTP/1.1
  // looks only for that token.
  for (const auto& c : std::vector<Case>{{"GET / HTTP/1.1\r\nConnection: close\r\n\r\n", false},
                                         {"GET / HTTP/1.1\r\nConnection: Keep-Alive, Close\r\n\r\n", false},
                                         {"GET / HTTP/1.0\r\n\r\n", false},
                                         {"GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", true}}) {
    auto p = ParseRequest(c.head);
    ASSERT_TRUE(std::holds_alternative<HTTPRequest>(p)) << c.head;
    EXPECT_EQ(std::get<HTTPRequest>(p).keepAlive, c.keepAlive) << c.head;
  }
}

}  // namespace
}  // namespace zlk::policy_http
