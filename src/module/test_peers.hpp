// Test peers for the outside parties of the handlers, written from their protocols:
// the PAM module (a client that signs its requests), the IP-list service and cPanel's
// authentication socket. Used by the module and FTP tests only.
// Thread-safety: every peer serves on threads of its own; its accessors are safe from
// the test's thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace zlk::module::testpeers {

// A unix stream listener that serves each connection on a thread of its own. The
// destructor shuts every open connection down, so a peer that "hangs" ends with the test.
class UnixServer {
 public:
  using Serve = std::function<void(int fd)>;
  UnixServer(std::string path, Serve serve);
  ~UnixServer();
  UnixServer(const UnixServer&) = delete;
  UnixServer& operator=(const UnixServer&) = delete;
  int Accepted() const { return accepted_.load(); }
  const std::string& Path() const { return path_; }

 private:
  void acceptLoop();
  std::string path_;
  Serve serve_;
  int listener_ = -1;
  std::atomic<int> accepted_{0};
  std::thread acceptor_;
  std::mutex mu_;
  std::vector<int> open_;              // guarded by mu_
  std::vector<std::thread> handlers_;  // guarded by mu_
};

// Reads until `fd` is shut down or the peer closes (how a hanging peer waits).
void DrainUntilClosed(int fd);
// Reads up to and including the line "end" (or until the stream ends).
std::string ReadMessage(int fd);
bool WriteAll(int fd, std::string_view data);
// Reads one message framed by its 2-byte big-endian length; false when the stream ends first.
bool ReadFramed(int fd, std::string& body);

// The IP-list service: one framed SearchIPRequest in, one framed SearchIPResponse out.
class IPListPeer {
 public:
  enum class Mode { kNotListed, kWhite, kServiceError, kHang };
  explicit IPListPeer(std::string path);
  void SetMode(Mode m) { mode_.store(m); }
  int Requests() const { return server_.Accepted(); }

 private:
  void serve(int fd);
  std::atomic<Mode> mode_{Mode::kNotListed};
  UnixServer server_;
};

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

// A client connection to a unix stream socket.
class UnixClient {
 public:
  explicit UnixClient(const std::string& path);
  ~UnixClient();
  UnixClient(const UnixClient&) = delete;
  UnixClient& operator=(const UnixClient&) = delete;
  bool Connected() const { return fd_ >= 0; }
  bool Send(std::string_view data) { return WriteAll(fd_, data); }
  // One read within `limit`: the bytes, "" at end of stream, nullopt when nothing came.
  std::optional<std::string> ReadOnce(std::chrono::milliseconds limit = std::chrono::seconds(5));
  // Reads until end of stream within `limit`; nullopt when the stream stayed open.
  std::optional<std::string> ReadToEnd(std::chrono::milliseconds limit = std::chrono::seconds(5));
  void CloseWrite();
  void Close();
  int Fd() const { return fd_; }

 private:
  int fd_ = -1;
};

}  // namespace zlk::module::testpeers
