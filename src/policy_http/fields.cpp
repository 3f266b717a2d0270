/*
 * Turns a JSON body into a Login and checks the caller's key against the request headers.
 * ParseLogin and Authorized don't depend on each other. The parser and its buffer are kept per
 * thread, so concurrent calls share no state, and the Login holds copies that outlive the body.
 */
#include "policy_http/fields.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <simdjson.h>

#include <cctype>

#include "base/strings.hpp"

namespace zlk::policy_http {

namespace {

namespace dom = simdjson::dom;

// The sizes must match first, since CRYPTO_memcmp reads key.size() bytes from both sides.
bool sameKey(std::string_view given, std::string_view key) {
  return given.size() == key.size() && CRYPTO_memcmp(given.data(), key.data(), key.size()) == 0;
}

std::optional<std::string> decodeBase64(std::string_view text) {
  if (text.empty() || text.size() % 4 != 0 || text.size() > 4096) return std::nullopt;
  std::string out(text.size() / 4 * 3, '\0');
  const int n =
      EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                      reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0) return std::nullopt;
  // EVP_DecodeBlock counts the bytes that the padding stands for as output.
  size_t len = static_cast<size_t>(n);
  // "eDprZXk=" has 8 characters, so n is 6; its one '=' takes off a byte and leaves the 5 of
  // "x:key".
  if (text.ends_with("==")) {
    len -= 2;
  } else if (text.ends_with('=')) {
    len -= 1;
  }
  out.resize(len);
  return out;
}

}  // namespace

std::optional<Login> ParseLogin(std::string_view body) {
  thread_local dom::parser parser;
  thread_local std::string scratch;
  scratch.assign(body);
  // simdjson may read past the end of its input, so the copy gets the padding it needs; passing
  // false below tells it not to copy again.
  scratch.resize(body.size() + simdjson::SIMDJSON_PADDING);
  dom::element root;
  if (parser.parse(scratch.data(), body.size(), false).get(root) != simdjson::SUCCESS) return std::nullopt;
  dom::object obj;
  if (root.get_object().get(obj) != simdjson::SUCCESS) return std::nullopt;
  Login out;
  // A member given twice keeps its last value, and an absent one keeps the default of Login.
  for (dom::key_value_pair member : obj) {
    std::string* text = member.key == "login"      ? &out.login
                        : member.key == "pwhash"   ? &out.pwhash
                        : member.key == "remote"   ? &out.remote
                        : member.key == "protocol" ? &out.protocol
                                                   : nullptr;
    bool* flag = member.key == "success"         ? &out.success
                 : member.key == "policy_reject" ? &out.policyReject
                                                 : nullptr;
    if (text != nullptr) {
      std::string_view v;
      if (member.value.get_string().get(v) != simdjson::SUCCESS) return std::nullopt;
      text->assign(v);
    } else if (flag != nullptr) {
      if (member.value.get_bool().get(*flag) != simdjson::SUCCESS) return std::nullopt;
    }
  }
  return out;
}

bool Authorized(const HTTPRequest& req, std::string_view key) {
  if (key.empty()) return false;
  // An X-API-Key header decides alone: when it is wrong, Authorization is not tried.
  if (auto given = req.Header("x-api-key")) return sameKey(*given, key);
  auto auth = req.Header("authorization");
  if (!auth || auth->size() < 6) return false;
  std::string scheme(auth->substr(0, 6));
  for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (scheme != "basic ") return false;
  std::string_view encoded = TrimSpace(auth->substr(6));
  auto decoded = decodeBase64(encoded);
  if (!decoded) return false;
  // Split at the first colon, so the key itself may hold colons: "a:b:c" gives "b:c".
  const size_t colon = decoded->find(':');
  if (colon == std::string::npos) return false;
  return sameKey(std::string_view(*decoded).substr(colon + 1), key);
}

}  // namespace zlk::policy_http
