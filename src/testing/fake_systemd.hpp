// systemd as a test sets it up: the descriptors it "passed" (handed out once, as
// sd_listen_fds does), its runtime directory and the states the service told it; and a
// listening socket bound as the service manager binds one.
// Thread-safety: a FakeSystemd belongs to the test's thread.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "platform/systemd.hpp"
#include "testing/unix_peer.hpp"

namespace zlk::testing {

class FakeSystemd : public platform::Systemd {
 public:
  explicit FakeSystemd(std::string dir = "") : runtimeDir(std::move(dir)) {}
  Result<std::vector<int>> fds = std::vector<int>{};
  std::string runtimeDir;
  Result<std::vector<int>> ActivationListeners() override { return std::exchange(fds, std::vector<int>{}); }
  std::string RuntimeDir() override { return runtimeDir; }
  std::vector<std::string> notified;  // every Notify, in order
  void Notify(const std::string& state) override { notified.push_back(state); }
};

// A listening socket bound at `path` as the service manager binds it; returns its descriptor.
inline int ActivatedSocket(const std::string& path) {
  int fd = ListenUnixAt(path);
  EXPECT_GE(fd, 0) << path;
  return fd;
}

}  // namespace zlk::testing
