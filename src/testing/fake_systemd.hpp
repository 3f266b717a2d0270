// systemd as a test sets it up: the descriptors it "passed" (handed out once, as
// sd_listen_fds does) and its runtime directory; and a listening socket bound as the
// service manager binds one.
// Thread-safety: a FakeSystemd belongs to the test's thread.
#pragma once

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "platform/systemd.hpp"

namespace zlk::testing {

class FakeSystemd : public platform::Systemd {
 public:
  explicit FakeSystemd(std::string dir = "") : runtimeDir(std::move(dir)) {}
  Result<std::vector<int>> fds = std::vector<int>{};
  std::string runtimeDir;
  Result<std::vector<int>> ActivationListeners() override { return std::exchange(fds, std::vector<int>{}); }
  std::string RuntimeDir() override { return runtimeDir; }
};

// A listening socket bound at `path` as the service manager binds it; returns its descriptor.
inline int ActivatedSocket(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  EXPECT_EQ(::listen(fd, 16), 0);
  return fd;
}

}  // namespace zlk::testing
