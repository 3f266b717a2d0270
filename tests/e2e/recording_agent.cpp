/*
 * Computes the expected password identifier and records what arrives on the socket. For each
 * connection the handler does one read, parses the bytes with the module's request reader, and
 * separately searches the raw text for "pwid", so a document the reader refuses is still recorded.
 * Server threads append to a list under a mutex, and Take() drains it.
 */
#include "e2e/recording_agent.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <unistd.h>

#include <utility>

#include "base/strings.hpp"
#include "module/request.hpp"
#include "zlk/settings.hpp"

namespace zlk::e2e {

std::string PasswordIdOf(const std::string& key, const std::string& password) {
  std::string input = std::string("zelkora password id") + '\0' + password;
  // The label is 19 bytes and its zero byte sits at index 19, so masking starts at the password's
  // first byte and keeps the separator; "a\tb" is hashed as "a_b".
  for (size_t i = 20; i < input.size(); ++i) {
    if (static_cast<unsigned char>(input[i]) < 0x20 || input[i] == 0x7f) input[i] = '_';
  }
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(input.data()), input.size(), md, &n);
  return HexEncode(std::string_view(reinterpret_cast<const char*>(md), 8));
}

namespace {

// The "pwid" member's text in a document the module wrote (it writes it as plain hex).
std::optional<std::string> pwidOf(const std::string& doc) {
  const std::string name = "\"pwid\":\"";
  const size_t at = doc.find(name);
  if (at == std::string::npos) return std::nullopt;
  const size_t end = doc.find('"', at + name.size());
  // An unterminated value stays distinct from an absent member.
  if (end == std::string::npos) return std::string("<cut>");
  return doc.substr(at + name.size(), end - at - name.size());
}

}  // namespace

RecordingAgent::RecordingAgent(const std::string& path, std::string key)
    : key_(std::move(key)), server_(path, [this](int c) {
        char buf[4096];
        const ssize_t n = read(c, buf, sizeof(buf));
        if (n <= 0) return;
        SeenRequest seen;
        seen.raw.assign(buf, static_cast<size_t>(n));
        module::Request r;
        if (r.UnmarshalJSON(seen.raw).has_value()) {
          seen.type = r.Type;
          seen.signOk = r.CheckSign(settings::kSignSalt, key_);
          seen.pwidRead = r.Pwid;
        }
        seen.pwid = pwidOf(seen.raw);
        // Read before the move below empties seen.
        const bool check = seen.type == "check";
        {
          // Stored before the reply, so a client that has its answer finds its request in Take().
          std::lock_guard lock(mu_);
          seen_.push_back(std::move(seen));
        }
        if (check) {
          const char reply[] = R"({"action":"ZLK_OK","message":""})";
          (void)!write(c, reply, sizeof(reply) - 1);
        }
      }) {}

std::vector<SeenRequest> RecordingAgent::Take() {
  std::lock_guard lock(mu_);
  return std::exchange(seen_, {});
}

}  // namespace zlk::e2e
