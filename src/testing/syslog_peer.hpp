// Test peer: a datagram socket that plays the local syslog service and keeps every record.
// Thread-safety: Records() and WaitFor() are safe from any thread.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace zlk::testing {

class SyslogPeer {
 public:
  explicit SyslogPeer(std::string path) : path_(std::move(path)) {
    ::unlink(path_.c_str());
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path_.c_str(), sizeof(addr.sun_path) - 1);
    ok_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
    if (ok_) thread_ = std::thread([this] { run(); });
  }
  ~SyslogPeer() {
    if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
    ::unlink(path_.c_str());
  }
  bool Ok() const { return ok_; }
  std::vector<std::string> Records() {
    std::lock_guard lock(mu_);
    return records_;
  }
  // Waits (real time, bounded) until at least n records arrived.
  bool WaitFor(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      if (Records().size() >= n) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return Records().size() >= n;
  }

 private:
  void run() {
    char buf[8192];
    for (;;) {
      ssize_t n = ::recv(fd_, buf, sizeof(buf), 0);
      if (n <= 0) return;  // shutdown ends the loop
      std::lock_guard lock(mu_);
      records_.emplace_back(buf, static_cast<size_t>(n));
    }
  }
  std::string path_;
  int fd_ = -1;
  bool ok_ = false;
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::string> records_;  // guarded by mu_
};

}  // namespace zlk::testing
