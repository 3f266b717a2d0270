#include "platform/syslog_path.hpp"

#include <mutex>
#include <utility>

namespace zlk::platform {

namespace {
// The socket that syslog daemons (rsyslog, systemd-journald) serve on Linux.
constexpr const char* kLinuxSyslogSocket = "/dev/log";

std::mutex mu;
std::string current = kLinuxSyslogSocket;  // guarded by mu
}  // namespace

std::string SyslogSocketPath() {
  std::lock_guard lock(mu);
  return current;
}

ScopedSyslogSocketPath::ScopedSyslogSocketPath(std::string path) {
  std::lock_guard lock(mu);
  previous_ = std::exchange(current, std::move(path));
}

ScopedSyslogSocketPath::~ScopedSyslogSocketPath() {
  std::lock_guard lock(mu);
  current = std::move(previous_);
}

}  // namespace zlk::platform
