/*
 * Frames and parses one HTTP/1.x request held in a caller's buffer. FrameRequest is meant to be
 * called again as bytes arrive, until it gives a length or a refusal; ParseRequest then takes the
 * whole request. Both go through parseHead, so they apply the same rules to the head. Apart from
 * the lower-cased header names, the parsed request is views into the buffer, which must outlive it
 * and stay unchanged.
 */
#include "policy_http/http_request.hpp"

#include <algorithm>
#include <cctype>

namespace zlk::policy_http {

namespace {

constexpr std::string_view kCRLF = "\r\n";
constexpr std::string_view kEndOfHead = "\r\n\r\n";

RefusedRequest refused(Refusal why, std::string detail) {
  return RefusedRequest{why, std::move(detail)};
}

// RFC 9110 token characters: a method or a header name is made of nothing else.
bool isTokenChar(unsigned char c) {
  if (std::isalnum(c)) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

// An empty string is no token, which refuses a request line that starts with a space and a header
// line that starts with a colon.
bool isToken(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return isTokenChar(c); });
}

// Field values may hold visible characters, blanks and bytes above 0x7f; no other
// control character (a CR or LF here would be a line the client hid in a value).
bool isFieldValue(std::string_view s) {
  // The cast comes first because a plain char may be signed, and a byte above 0x7f would then
  // compare as less than 0x20.
  return std::all_of(s.begin(), s.end(), [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return c == '\t' || c >= 0x20 ? c != 0x7f : false;
  });
}

std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// Looks for `token`, which must be in lower case, in a comma-separated list. "Keep-Alive, Close"
// is tried as "keep-alive", then "close"; whole elements are compared, so "closed" does not match
// "close".
bool hasToken(std::string_view list, std::string_view token) {
  while (!list.empty()) {
    const size_t comma = list.find(',');
    if (lower(trimBlanks(list.substr(0, comma))) == token) return true;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

// The body length is kept beside the request because parseHead sees only the head; its callers use
// it to find where the body ends.
struct Head {
  HTTPRequest request;
  size_t bodyLength = 0;
};

// The head without its final blank line.
std::variant<Head, RefusedRequest> parseHead(std::string_view head) {
  Head out;
  HTTPRequest& r = out.request;
  const size_t lineEnd = head.find(kCRLF);
  std::string_view line = head.substr(0, lineEnd);
  const size_t sp1 = line.find(' ');
  // With no first space sp2 is npos as well, so the one test below catches a line with either
  // space missing.
  const size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos) return refused(Refusal::kBadRequest, "malformed request line");
  r.method = line.substr(0, sp1);
  r.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  // The version is all that follows the second space, so an extra space or word on the line ends
  // up here and fails the exact comparison below.
  const std::string_view version = line.substr(sp2 + 1);
  if (!isToken(r.method)) return refused(Refusal::kBadRequest, "malformed method");
  if (r.target.empty() || r.target.front() != '/' ||
      std::any_of(r.target.begin(), r.target.end(), [](char c) {
        return static_cast<unsigned char>(c) <= 0x20 || static_cast<unsigned char>(c) >= 0x7f;
      })) {
    return refused(Refusal::kBadRequest, "malformed request target");
  }
  if (version == "HTTP/1.0") {
    r.http10 = true;
  } else if (version != "HTTP/1.1") {
    return refused(Refusal::kBadRequest, "not HTTP/1.0 or HTTP/1.1");
  }

  bool haveLength = false;
  // The caller cuts the head before its final CRLF CRLF, so the last line has no CRLF of its own:
  // a missing one means the end of the head, not an error.
  std::string_view rest = lineEnd == std::string_view::npos ? std::string_view{} : head.substr(lineEnd + 2);
  while (!rest.empty()) {
    const size_t end = rest.find(kCRLF);
    line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 2);
    const size_t colon = line.find(':');
    // A line that starts with a blank continues the last one (obsolete folding): refused,
    // as is a bare CR or LF anywhere, so no two readers can disagree on where a field ends.
    if (colon == std::string_view::npos || !isToken(line.substr(0, colon))) {
      return refused(Refusal::kBadRequest, "malformed header line");
    }
    const std::string_view value = trimBlanks(line.substr(colon + 1));
    if (!isFieldValue(value)) return refused(Refusal::kBadRequest, "control character in a header value");
    std::string name = lower(line.substr(0, colon));
    // Refused whatever its value, so Content-Length is the only thing that can set the length of a
    // body.
    if (name == "transfer-encoding")
      return refused(Refusal::kNotSupported, "transfer codings are not served");
    if (name == "content-length") {
      if (haveLength) return refused(Refusal::kBadRequest, "more than one Content-Length");
      // Nine digits at most keep std::stoul from overflowing even where unsigned long has 32 bits.
      // Digits alone are let through, as std::stoul would also take a sign or leading blanks.
      if (value.empty() || value.size() > 9 ||
          !std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return refused(Refusal::kBadRequest, "malformed Content-Length");
      }
      haveLength = true;
      out.bodyLength = std::stoul(std::string(value));
      if (out.bodyLength > kMaxBody) return refused(Refusal::kBodyTooLarge, "body too large");
    }
    r.headers.emplace_back(std::move(name), value);
  }
  // Other methods may leave the length out and then have an empty body; bytes after such a head
  // count as a second request.
  if (!haveLength && r.method == "POST")
    return refused(Refusal::kLengthMissing, "POST without Content-Length");
  const auto connection = r.Header("connection");
  // HTTP/1.0 closes unless the client asks for keep-alive; HTTP/1.1 stays open unless it asks for
  // close.
  r.keepAlive = r.http10 ? (connection && hasToken(*connection, "keep-alive"))
                         : !(connection && hasToken(*connection, "close"));
  return out;
}

}  // namespace

// The names were lowered when parsed and are compared exactly here, so a name with a capital
// letter is never found.
std::optional<std::string_view> HTTPRequest::Header(std::string_view lowerName) const {
  for (const auto& [name, value] : headers) {
    if (name == lowerName) return value;
  }
  return std::nullopt;
}

// Names and values are compared and returned as sent, with no percent-decoding. In "/p?x=1&flag",
// "x" gives "1" and "flag" gives an empty value, while an absent name gives nullopt. The first
// match wins.
std::optional<std::string_view> HTTPRequest::Query(std::string_view name) const {
  const size_t q = target.find('?');
  if (q == std::string_view::npos) return std::nullopt;
  std::string_view query = target.substr(q + 1);
  while (!query.empty()) {
    const size_t amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    const size_t eq = pair.find('=');
    if (pair.substr(0, eq) == name)
      return eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1);
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return std::nullopt;
}

std::variant<size_t, RefusedRequest> FrameRequest(std::string_view got) {
  const size_t end = got.find(kEndOfHead);
  if (end == std::string_view::npos) {
    // Without this limit a client that never sends the blank line could make the buffer grow
    // without end.
    if (got.size() > kMaxHead) return refused(Refusal::kHeadTooLarge, "request head too large");
    return size_t{0};
  }
  // The limit includes the blank line and is checked again here, as the end of an oversized head
  // may arrive in the same read as the rest of it.
  if (end + kEndOfHead.size() > kMaxHead) return refused(Refusal::kHeadTooLarge, "request head too large");
  auto head = parseHead(got.substr(0, end));
  if (auto* r = std::get_if<RefusedRequest>(&head)) return std::move(*r);
  const size_t total = end + kEndOfHead.size() + std::get<Head>(head).bodyLength;
  // 0 cannot be mistaken for a length, since a whole request holds at least the four bytes that
  // end its head.
  if (got.size() < total) return size_t{0};
  if (got.size() > total) return refused(Refusal::kBadRequest, "pipelined requests are not served");
  return total;
}

std::variant<HTTPRequest, RefusedRequest> ParseRequest(std::string_view bytes) {
  const size_t end = bytes.find(kEndOfHead);
  if (end == std::string_view::npos) return refused(Refusal::kBadRequest, "no end of head");
  auto head = parseHead(bytes.substr(0, end));
  if (auto* r = std::get_if<RefusedRequest>(&head)) return std::move(*r);
  Head& h = std::get<Head>(head);
  // substr would quietly cut the body short if bytes were missing, hence the need for FrameRequest
  // to have found the request whole.
  h.request.body = bytes.substr(end + kEndOfHead.size(), h.bodyLength);
  return std::move(h.request);
}

std::string_view RefusalStatus(Refusal why) {
  switch (why) {
    case Refusal::kBadRequest: return "400 Bad Request";
    case Refusal::kHeadTooLarge: return "431 Request Header Fields Too Large";
    case Refusal::kBodyTooLarge: return "413 Content Too Large";
    case Refusal::kNotSupported: return "501 Not Implemented";
    case Refusal::kLengthMissing: return "411 Length Required";
  }
  // Reached only by a value outside the enumerators; the switch has no default, so compilers can
  // warn when a new Refusal is not handled.
  return "400 Bad Request";
}

}  // namespace zlk::policy_http
