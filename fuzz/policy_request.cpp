// Dovecot's policy requests: the framing that collects one HTTP request off a connection,
// the head and body parsers and the key check. The first input byte picks a cut; the rest
// is what a client sent. Invariants:
// - framing is monotone: no prefix of a whole request is refused or taken as whole, and a
//   whole request is exactly the bytes given (a pipelined one is refused);
// - a framed request parses, within the head and body limits, with the body Content-Length
//   gives; header names are lower-case tokens and no value holds a CR, LF or NUL;
// - the body reader and the key check never fail on any request, and a key that is empty
//   admits nobody.
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.hpp"
#include "policy_http/fields.hpp"
#include "policy_http/http_request.hpp"

using namespace zlk::policy_http;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t cutByte = data[0];
  const std::string_view got(reinterpret_cast<const char*>(data + 1), size - 1);

  auto framed = FrameRequest(got);
  const size_t* whole = std::get_if<size_t>(&framed);
  if (whole && *whole > 0) {
    FUZZ_CHECK(*whole == got.size());
    // Any shorter cut waits for more.
    const size_t cut = got.size() * cutByte / 256;
    auto part = FrameRequest(got.substr(0, cut));
    FUZZ_CHECK(std::holds_alternative<size_t>(part) && std::get<size_t>(part) == 0);

    auto parsed = ParseRequest(got);
    FUZZ_CHECK(std::holds_alternative<HTTPRequest>(parsed));
    const HTTPRequest& r = std::get<HTTPRequest>(parsed);
    FUZZ_CHECK(r.body.size() <= kMaxBody);
    FUZZ_CHECK(got.size() - r.body.size() <= kMaxHead);
    FUZZ_CHECK(r.body == got.substr(got.size() - r.body.size()));
    for (const auto& [name, value] : r.headers) {
      FUZZ_CHECK(!name.empty());
      for (char c : name) FUZZ_CHECK(!(c >= 'A' && c <= 'Z') && static_cast<unsigned char>(c) > 0x20);
      for (char c : value) FUZZ_CHECK(c != '\r' && c != '\n' && c != '\0');
    }
    (void)ParseLogin(r.body);
    FUZZ_CHECK(!Authorized(r, ""));
    (void)Authorized(r, "fuzz-key");
    (void)r.Query("command");
  }
  // The body reader takes anything.
  if (auto login = ParseLogin(got)) FUZZ_CHECK(login->login.size() <= got.size());
  return 0;
}
