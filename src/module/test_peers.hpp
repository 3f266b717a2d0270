// Test peers for the outside parties of the handlers, written from their protocols:
// the PAM module (a client that signs its requests) and cPanel's authentication socket.
// The socket helpers and the IP-list service live in testing/ (named here as well, for
// the tests that already spell them this way).
// Thread-safety: every peer serves on threads of its own; its accessors are safe from
// the test's thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "testing/unix_peer.hpp"

namespace zlk::module::testpeers {

using testing::DrainUntilClosed;
using testing::ReadFramed;
using testing::ReadMessage;
using testing::UnixClient;
using testing::UnixServer;
using testing::WriteAll;

// cPanel's authentication socket: reads one message and answers with the set reply,
// hangs, or closes without answering.
class CPanelPeer {
 public:
  enum class Mode { kReply, kHang, kClose };
  explicit CPanelPeer(std::string path);
  void SetReply(std::string reply);
  void SetMode(Mode m) { mode_.store(m); }
  int Connections() const { return server_.Accepted(); }
  std::vector<std::string> Received();

 private:
  void serve(int fd);
  std::atomic<Mode> mode_{Mode::kReply};
  std::mutex mu_;
  std::string reply_ = "auth_ok:1\nend\n";  // guarded by mu_
  std::vector<std::string> received_;       // guarded by mu_
  UnixServer server_;
};

// The PAM module's request, signed as the module signs it.
struct ModuleRequest {
  std::string type = "check";
  std::string service = "sshd";
  std::string user = "bob";
  std::string host = "192.0.2.10";
  std::optional<std::vector<std::string>> hash = std::nullopt;
  std::optional<int64_t> timestamp = std::nullopt;
  std::optional<int64_t> timeout = std::nullopt;
};
// The hex SHA-256 signature of `r` with the salt and key.
std::string Sign(const ModuleRequest& r, std::string_view salt, std::string_view key);
// The request as the module sends it: one JSON object with "sign" (given, or computed).
std::string ModuleJSON(const ModuleRequest& r, std::string_view salt, std::string_view key,
                       std::optional<std::string> sign = std::nullopt);

}  // namespace zlk::module::testpeers
