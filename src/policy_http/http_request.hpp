// One HTTP/1.x request as an authentication-policy client sends it: a request line, header
// lines and a body whose length Content-Length states. Nothing else is served: no chunked
// bodies, no folded header lines, no pipelining. The limits keep what one connection may
// make the agent hold to a few KiB.
// Thread-safety: pure functions.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace zlk::policy_http {

inline constexpr size_t kMaxHead = 8 * 1024;
inline constexpr size_t kMaxBody = 16 * 1024;

// Why a request is refused before it is read whole; each maps to one status.
enum class Refusal {
  kBadRequest,     // 400: not HTTP/1.x as written above
  kHeadTooLarge,   // 431
  kBodyTooLarge,   // 413
  kNotSupported,   // 501: a transfer coding
  kLengthMissing,  // 411: a body-carrying method without Content-Length
};

struct RefusedRequest {
  Refusal why;
  std::string detail;
};

struct HTTPRequest {
  std::string_view method;
  std::string_view target;  // as sent: path and query
  bool http10 = false;
  std::vector<std::pair<std::string, std::string_view>> headers;  // names in lower case
  std::string_view body;
  bool keepAlive = true;

  // The value of the first header of that (lower-case) name.
  std::optional<std::string_view> Header(std::string_view lowerName) const;
  // The value of query parameter `name` in the target ("" when present without value).
  std::optional<std::string_view> Query(std::string_view name) const;
};

// The length of the first whole request in `got` (head and body), 0 while it is not
// there yet, or the refusal that ends the connection. Bytes beyond the first request are
// a pipelined request, which is refused: answering only the first would leave the client
// waiting for the rest.
std::variant<size_t, RefusedRequest> FrameRequest(std::string_view got);

// Parses a request that FrameRequest found whole. The views point into `bytes`.
std::variant<HTTPRequest, RefusedRequest> ParseRequest(std::string_view bytes);

// The status line text of a refusal ("400 Bad Request").
std::string_view RefusalStatus(Refusal why);

}  // namespace zlk::policy_http
