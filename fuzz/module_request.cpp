// The module's request reader, fed the raw bytes of one request as they come off the
// socket. Invariants:
// - a failed read leaves the record as it was;
// - a read request written with MarshalJSON reads back to the same record (exactly when
//   its texts are valid UTF-8; otherwise the writer's replacement characters differ, but
//   the document must still read), and writing is stable from then on;
// - a document the JSON parser reads as it is reads the same from its known members alone
//   (the second reading, for documents the parser refuses, is never stricter);
// - a signature made with calcSign verifies, in either hex case, and a changed one does not;
// - GetOverdueBy is never negative, however extreme the times;
// - a reply whose message is any byte string is one JSON object that reads back to that
//   message when the message is valid UTF-8.
#include <simdjson.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include "base/strings.hpp"
#include "fuzz_check.hpp"
#include "module/json_members.hpp"
#include "module/request.hpp"
#include "module/response.hpp"

using zlk::module::Request;
using zlk::module::Response;

namespace {

bool validUTF8(std::string_view s) {
  return simdjson::validate_utf8(s.data(), s.size());
}

bool allValidUTF8(const Request& r) {
  if (!validUTF8(r.Type) || !validUTF8(r.Service) || !validUTF8(r.User) || !validUTF8(r.Host) ||
      !validUTF8(r.Sign)) {
    return false;
  }
  if (r.Hash) {
    for (const auto& h : *r.Hash) {
      if (!validUTF8(h)) return false;
    }
  }
  return true;
}

Request sentinel() {
  Request r;
  r.Type = "sentinel";
  r.Hash = std::vector<std::string>{"x"};
  r.Timeout = zlk::module::TimeoutMS{7};
  return r;
}

void checkRoundTrip(const Request& got) {
  const std::string doc = got.MarshalJSON();
  Request again;
  auto st = again.UnmarshalJSON(doc);
  if (!st)
    std::fprintf(stderr, "written request does not read: %s\n%s\n", st.error().Message().c_str(),
                 doc.c_str());
  FUZZ_CHECK(st.has_value());
  if (allValidUTF8(got)) FUZZ_CHECK(again == got);
  // From the second write on, nothing changes any more.
  Request third;
  FUZZ_CHECK(third.UnmarshalJSON(again.MarshalJSON()).has_value());
  FUZZ_CHECK(third == again);
}

void checkKnownMembers(std::string_view in, const Request& got) {
  simdjson::dom::parser parser;
  simdjson::dom::element root;
  const simdjson::padded_string padded(in);
  if (parser.parse(padded).get(root) != simdjson::SUCCESS || !root.is_object()) return;
  auto known = zlk::module::KnownMembersOnly(in, zlk::module::kRequestMemberNames);
  if (!known) std::fprintf(stderr, "parsed object refused: %s\n", zlk::fuzz::Printable(in).c_str());
  FUZZ_CHECK(known.has_value());
  Request again;
  FUZZ_CHECK(again.UnmarshalJSON(*known).has_value());
  FUZZ_CHECK(again == got);
}

void checkSign(Request r) {
  constexpr std::string_view salt = "0123456789abcdef";
  constexpr std::string_view key = "fuzzkey";
  (void)r.CheckSign(salt, key);  // whatever Sign holds
  const auto digest = r.calcSign(salt, key);
  r.Sign = zlk::HexEncode(std::span<const uint8_t>(digest));
  FUZZ_CHECK(r.CheckSign(salt, key));
  std::string upper = r.Sign;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  r.Sign = upper;
  FUZZ_CHECK(r.CheckSign(salt, key));
  r.Sign[0] = r.Sign[0] == '0' ? '1' : '0';
  FUZZ_CHECK(!r.CheckSign(salt, key));
  r.Sign.pop_back();
  FUZZ_CHECK(!r.CheckSign(salt, key));
}

void checkOverdue(const Request& r) {
  using std::chrono::nanoseconds;
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  for (int64_t ns : {int64_t{0}, int64_t{1'700'000'000'000'000'000}, kMax, kMin}) {
    FUZZ_CHECK(r.GetOverdueBy(zlk::TimePoint(nanoseconds(ns))) >= nanoseconds(0));
  }
  if (r.Timestamp) (void)r.Timestamp->Time();
  if (r.Timeout) (void)r.Timeout->Duration();
}

void checkResponse(std::string_view message) {
  const std::string doc =
      Response{std::string(zlk::module::kActionBlocked), std::string(message)}.MarshalJSON();
  simdjson::dom::parser parser;
  simdjson::dom::element root;
  auto err = parser.parse(doc).get(root);
  if (err != simdjson::SUCCESS)
    std::fprintf(stderr, "reply is not JSON: %s\n", zlk::fuzz::Printable(doc).c_str());
  FUZZ_CHECK(err == simdjson::SUCCESS);
  std::string_view action, msg;
  FUZZ_CHECK(root["action"].get(action) == simdjson::SUCCESS && action == zlk::module::kActionBlocked);
  FUZZ_CHECK(root["message"].get(msg) == simdjson::SUCCESS);
  if (validUTF8(message)) FUZZ_CHECK(msg == message);
  // Characters that would let the reply be read as markup never appear unescaped.
  FUZZ_CHECK(doc.find_first_of("<>&") == std::string::npos);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);

  Request r = sentinel();
  auto st = r.UnmarshalJSON(in);
  if (!st) {
    FUZZ_CHECK(r == sentinel());
    FUZZ_CHECK(!st.error().Message().empty());
  } else {
    checkKnownMembers(in, r);
    checkRoundTrip(r);
    checkSign(r);
    checkOverdue(r);
  }
  checkResponse(in);
  return 0;
}
