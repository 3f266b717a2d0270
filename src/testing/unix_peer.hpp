// Unix stream sockets for test peers: a server that serves each connection on a thread of
// its own, a client with bounded reads, and the two framings the peers speak (lines up to
// "end", and a 2-byte big-endian length before each message).
// Thread-safety: UnixServer serves on its own threads and its accessors are safe from
// any thread; a UnixClient belongs to one thread.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace zlk::testing {

// The destructor shuts every open connection down, so a peer that "hangs" ends with the test.
class UnixServer {
 public:
  using Serve = std::function<void(int fd)>;
  UnixServer(std::string path, Serve serve);
  ~UnixServer();
  UnixServer(const UnixServer&) = delete;
  UnixServer& operator=(const UnixServer&) = delete;
  int Accepted() const { return accepted_.load(); }
  const std::string& Path() const { return path_; }
  // Shuts every connection open now down, as the destructor does, and keeps serving.
  void HangUp();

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

// A unix stream socket listening at `path` that takes connections into its backlog until
// the test accepts them (or never, for a peer that hangs); -1 when it cannot be made.
int ListenUnixAt(const std::string& path, int backlog = 16);
// A loopback port of `type` (SOCK_STREAM, SOCK_DGRAM) that nothing is bound to at the
// moment of asking; -1 when none could be had.
int UnusedLoopbackPort(int type);

// Reads until `fd` is shut down or the peer closes (how a hanging peer waits).
void DrainUntilClosed(int fd);
// Reads up to and including the line "end" (or until the stream ends).
std::string ReadMessage(int fd);
bool WriteAll(int fd, std::string_view data);
// Reads one message framed by its 2-byte big-endian length; false when the stream ends first.
bool ReadFramed(int fd, std::string& body);
// `body` behind its 2-byte big-endian length.
std::string Framed(std::string_view body);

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

}  // namespace zlk::testing
