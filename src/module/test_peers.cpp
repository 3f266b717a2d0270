/*
 * Builds signed requests as a client would send them and answers connections as a scripted server.
 * ModuleJSON obtains the signature from Sign unless the test supplies one, which is how a wrong
 * signature is sent. The server side logs each message before it acts on the current mode.
 */
#include "module/test_peers.hpp"

#include <openssl/sha.h>

#include "base/strings.hpp"

namespace zlk::module::testpeers {

namespace {

// Escapes quotes and backslashes only; other characters, control characters included, go out
// unchanged.
std::string jsonString(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out + "\"";
}

// Lowest byte first: 1000 is 0x3e8 and appends e8 03 and six zero bytes.
void appendLE64(std::string& out, int64_t v) {
  auto u = static_cast<uint64_t>(v);
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((u >> (8 * i)) & 0xff));
}

}  // namespace

// server_ is the last member, so the state that serve() uses is built before it and destroyed
// after it.
CPanelPeer::CPanelPeer(std::string path) : server_(std::move(path), [this](int fd) { serve(fd); }) {}

void CPanelPeer::SetReply(std::string reply) {
  std::lock_guard lock(mu_);
  reply_ = std::move(reply);
}

std::vector<std::string> CPanelPeer::Received() {
  std::lock_guard lock(mu_);
  return received_;
}

void CPanelPeer::serve(int fd) {
  std::string msg = ReadMessage(fd);
  std::string reply;
  {
    // Logging and copying the reply share one lock, before any answer is sent: a client that has
    // its answer can count on Received() holding its message. Socket writes stay outside, so a
    // hung connection blocks no accessor.
    std::lock_guard lock(mu_);
    received_.push_back(msg);
    reply = reply_;
  }
  switch (mode_.load()) {
    case Mode::kReply: WriteAll(fd, reply); break;
    case Mode::kHang: DrainUntilClosed(fd); break;
    case Mode::kClose: break;
  }
}

std::string Sign(const ModuleRequest& r, std::string_view salt, std::string_view key) {
  std::string data;
  data.append(salt).append(r.type).append(r.service).append(r.user).append(r.host);
  // An absent list and an empty one add the same nothing to the signed bytes, though the JSON
  // shows null and [].
  if (r.hash) {
    for (const auto& h : *r.hash) data.append(h);
  }
  if (r.timestamp) appendLE64(data, *r.timestamp);
  if (r.timeout) appendLE64(data, *r.timeout);
  data.append(key);
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
  return HexEncode(std::span<const uint8_t>(digest, sizeof(digest)));
}

std::string ModuleJSON(const ModuleRequest& r, std::string_view salt, std::string_view key,
                       std::optional<std::string> sign) {
  std::string out = "{\"type\":" + jsonString(r.type) + ",\"service\":" + jsonString(r.service) +
                    ",\"user\":" + jsonString(r.user) + ",\"host\":" + jsonString(r.host) + ",\"hash\":";
  if (r.hash) {
    out += "[";
    for (size_t i = 0; i < r.hash->size(); ++i) out += (i ? "," : "") + jsonString((*r.hash)[i]);
    out += "]";
  } else {
    out += "null";
  }
  out += ",\"timestamp\":" + (r.timestamp ? std::to_string(*r.timestamp) : std::string("null"));
  out += ",\"timeout\":" + (r.timeout ? std::to_string(*r.timeout) : std::string("null"));
  out += ",\"sign\":" + jsonString(sign ? *sign : Sign(r, salt, key)) + "}";
  return out;
}

}  // namespace zlk::module::testpeers
