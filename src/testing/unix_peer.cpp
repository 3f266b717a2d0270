/*
 * Runs both ends of unix stream connections for tests. UnixServer's accept thread starts one
 * handler thread per connection, and open_ lists the descriptors still being served, so that
 * HangUp and the destructor can wake a handler blocked on its socket. They only shut a connection
 * down; its handler closes it once serve_ returns. The free functions work on a bare descriptor,
 * so either end can use them.
 */
#include "testing/unix_peer.hpp"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

namespace zlk::testing {

int ListenUnixAt(const std::string& path, int backlog) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || ::listen(fd, backlog) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

int UnusedLoopbackPort(int type) {
  int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  int port = -1;
  // sin_port is still 0, so bind lets the kernel pick a free port and getsockname reads back which
  // one.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  ::close(fd);
  return port;
}

UnixServer::UnixServer(std::string path, Serve serve) : path_(std::move(path)), serve_(std::move(serve)) {
  ::unlink(path_.c_str());
  listener_ = ListenUnixAt(path_, 64);
  if (listener_ >= 0) acceptor_ = std::thread([this] { acceptLoop(); });
}

UnixServer::~UnixServer() {
  // Shutdown wakes the blocked accept4 so the thread can be joined. The descriptor is closed only
  // after that, when no thread uses it.
  if (listener_ >= 0) ::shutdown(listener_, SHUT_RDWR);
  if (acceptor_.joinable()) acceptor_.join();
  std::vector<std::thread> handlers;
  {
    std::lock_guard lock(mu_);
    for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
    // The threads are joined outside the lock, because each handler takes mu_ to leave open_. The
    // acceptor has already ended, so no handler is added after the swap.
    handlers.swap(handlers_);
  }
  for (auto& t : handlers) t.join();
  if (listener_ >= 0) ::close(listener_);
  ::unlink(path_.c_str());
}

void UnixServer::HangUp() {
  std::lock_guard lock(mu_);
  for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
}

void UnixServer::acceptLoop() {
  for (;;) {
    int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    ++accepted_;
    std::lock_guard lock(mu_);
    open_.push_back(fd);
    handlers_.emplace_back([this, fd] {
      serve_(fd);
      std::lock_guard l(mu_);
      // Erased and closed under one lock, so HangUp cannot shut down a descriptor number that has
      // been reused.
      std::erase(open_, fd);
      ::close(fd);
    });
  }
}

void DrainUntilClosed(int fd) {
  char buf[256];
  while (::read(fd, buf, sizeof(buf)) > 0) {
  }
}

bool ReadFramed(int fd, std::string& body) {
  unsigned char len[2];
  if (::recv(fd, len, 2, MSG_WAITALL) != 2) return false;
  // Bytes 0x01 0x02 give 1 * 256 + 2 = 258 bytes to read.
  body.assign((size_t{len[0]} << 8) | len[1], '\0');
  return body.empty() ||
         ::recv(fd, body.data(), body.size(), MSG_WAITALL) == static_cast<ssize_t>(body.size());
}

std::string ReadMessage(int fd) {
  std::string out;
  char c;
  while (::read(fd, &c, 1) == 1) {
    out.push_back(c);
    // The first test takes "end" as the very first line, the second after other lines. A line such
    // as "send" does not stop the loop.
    if (c == '\n' && (out == "end\n" || out.ends_with("\nend\n"))) break;
  }
  return out;
}

bool WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of a SIGPIPE that
    // kills the process.
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

std::string Framed(std::string_view body) {
  // The body must fit in two length bytes, at most 65535.
  std::string out{static_cast<char>(body.size() >> 8), static_cast<char>(body.size() & 0xff)};
  return out.append(body);
}

UnixClient::UnixClient(const std::string& path) {
  fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) Close();
}

UnixClient::~UnixClient() {
  Close();
}

std::optional<std::string> UnixClient::ReadOnce(std::chrono::milliseconds limit) {
  pollfd p{fd_, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return std::nullopt;
  char buf[8192];
  ssize_t n = ::read(fd_, buf, sizeof(buf));
  if (n < 0) return std::string();
  return std::string(buf, static_cast<size_t>(n));
}

std::optional<std::string> UnixClient::ReadToEnd(std::chrono::milliseconds limit) {
  std::string out;
  auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    // Each read gets only the time left, so a peer that trickles bytes cannot stretch the total.
    auto got = ReadOnce(left);
    if (!got) return std::nullopt;
    if (got->empty()) return out;
    out += *got;
  }
}

void UnixClient::CloseWrite() {
  if (fd_ >= 0) ::shutdown(fd_, SHUT_WR);
}

void UnixClient::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

}  // namespace zlk::testing
