// A stand-in for the agent on its unix socket that keeps every request pam_zelkora.so
// sends and reads it with the agent's own request reader and signature check, for tests
// of what the module puts on the wire.
// Thread-safety: the server serves on its own threads; Take() is safe from any thread.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "testing/unix_peer.hpp"

namespace zlk::e2e {

// The password identifier as the agent and the FTP relay compute it, written out here on
// its own: HMAC-SHA-256 keyed with `key` over "zelkora password id", 0x00 and the
// password with its control bytes as "_", the first 8 bytes in hex.
std::string PasswordIdOf(const std::string& key, const std::string& password);

// One request as received.
struct SeenRequest {
  std::string type;                 // "" when the agent's reader refused the document
  bool signOk = false;              // the signature verifies with the shared key
  std::optional<std::string> pwid;  // the "pwid" member's text; nullopt when absent
  std::string pwidRead;             // what the agent's reader took from it
  std::string raw;
};

// Answers "check" with ZLK_OK and closes on the others, as the agent does.
class RecordingAgent {
 public:
  RecordingAgent(const std::string& path, std::string key);
  const std::string& Path() const { return server_.Path(); }
  // Every request so far, and forgets them. The module waits for the answer or the close
  // of each request, so a finished login's requests are all here.
  std::vector<SeenRequest> Take();

 private:
  std::string key_;
  std::mutex mu_;
  std::vector<SeenRequest> seen_;  // guarded by mu_
  testing::UnixServer server_;
};

}  // namespace zlk::e2e
