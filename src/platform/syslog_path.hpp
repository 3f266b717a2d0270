// Where the local syslog service listens. Tests point it at a socket of their own.
// Thread-safety: all operations are safe from any thread.
#pragma once

#include <string>

namespace zlk::platform {

// The path of the local syslog socket: "/dev/log" unless a test installed another.
std::string SyslogSocketPath();

// Makes SyslogSocketPath() answer `path` for the life of this object.
class ScopedSyslogSocketPath {
 public:
  explicit ScopedSyslogSocketPath(std::string path);
  ~ScopedSyslogSocketPath();
  ScopedSyslogSocketPath(const ScopedSyslogSocketPath&) = delete;
  ScopedSyslogSocketPath& operator=(const ScopedSyslogSocketPath&) = delete;

 private:
  std::string previous_;
};

}  // namespace zlk::platform
