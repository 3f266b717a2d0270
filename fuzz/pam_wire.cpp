// The PAM module's side of the module socket. The first input byte picks the part:
// - even: the reply reader, fed the rest as the agent's answer. Invariants: a reply it
//   takes is a valid JSON object to simdjson with the same (last) action; every shorter
//   prefix of it waits for more; the message it keeps is valid UTF-8 without control
//   characters;
// - odd: the request writer, with the rest split at the first NUL into account and host.
//   Invariants: a request it writes fits one read of the agent, reads back with the
//   agent's reader, verifies with the agent's signature check, and carries the texts
//   unchanged when they are valid UTF-8.
#include <simdjson.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.hpp"
#include "module/request.hpp"
#include "pam/wire.hpp"
#include "zlk/settings.hpp"

namespace {

using zlk::pam::Action;
using zlk::pam::Buf;
using zlk::pam::ParseStatus;

const char* actionText(Action a) {
  switch (a) {
    case Action::kOk: return "ZLK_OK";
    case Action::kBlocked: return "ZLK_BLOCKED";
    case Action::kFailure: return "ZLK_FAILURE";
  }
  return "";
}

void reply(std::string_view in) {
  char store[512];
  Buf message(store, sizeof(store));
  Action action = Action::kFailure;
  if (zlk::pam::ParseReply(in.data(), in.size(), &action, message) != ParseStatus::kComplete) return;
  simdjson::dom::parser parser;
  simdjson::dom::object doc;
  const auto err = parser.parse(std::string(in)).get(doc);
  if (err == simdjson::NUMBER_ERROR) return;  // numbers past a double's range
  FUZZ_CHECK(err == simdjson::SUCCESS);
  std::string_view a;  // the last "action" member: a later duplicate wins
  for (auto field : doc) {
    if (field.key == "action") FUZZ_CHECK(field.value.get_string().get(a) == simdjson::SUCCESS);
  }
  FUZZ_CHECK(a == actionText(action));
  const std::string_view m(message.data, message.len);
  FUZZ_CHECK(simdjson::validate_utf8(m.data(), m.size()));
  for (unsigned char c : m) FUZZ_CHECK(c >= 0x20 && c != 0x7f);
  for (size_t n = 0; n < in.size(); ++n) {
    // Whitespace after the object may be cut anywhere; the object itself must not be.
    Buf again(store, sizeof(store));
    ParseStatus s = zlk::pam::ParseReply(in.data(), n, &action, again);
    if (s == ParseStatus::kComplete) {
      FUZZ_CHECK(in.substr(n).find_first_not_of(" \t\r\n") == std::string_view::npos);
      break;
    }
    FUZZ_CHECK(s == ParseStatus::kIncomplete);
  }
}

void request(std::string_view in) {
  const size_t cut = in.find('\0');
  const std::string user(in.substr(0, cut));
  const std::string host(cut == std::string_view::npos ? "" : in.substr(cut + 1));
  if (host.find('\0') != std::string::npos) return;  // C strings end at a NUL
  zlk::pam::RequestFields f;
  f.type = "failed";
  f.service = "sshd";
  f.user = user.c_str();
  f.host = host.c_str();
  f.hash = "00ff";
  f.timestamp = -1;
  f.timeout = INT64_MIN;
  static const std::string key = "fuzz key";
  char store[zlk::pam::kMaxRequest + 1];
  Buf out(store, sizeof(store));
  if (!zlk::pam::WriteRequest(f, zlk::settings::kSignSalt, key.data(), key.size(), out)) return;
  FUZZ_CHECK(out.len <= zlk::pam::kMaxRequest);
  zlk::module::Request r;
  FUZZ_CHECK(r.UnmarshalJSON(std::string_view(out.data, out.len)).has_value());
  FUZZ_CHECK(r.CheckSign(zlk::settings::kSignSalt, key));
  if (simdjson::validate_utf8(user.data(), user.size())) FUZZ_CHECK(r.User == user);
  if (simdjson::validate_utf8(host.data(), host.size())) FUZZ_CHECK(r.Host == host);
  FUZZ_CHECK(simdjson::validate_utf8(r.User.data(), r.User.size()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] % 2 == 0) {
    reply(in);
  } else {
    request(in);
  }
  return 0;
}
