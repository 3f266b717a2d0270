// Where the local syslog service listens. Tests point it at a socket of their own.
// Thread-safety: all operations are safe from any thread.
#pragma once

#include <string>

#include "base/seam.hpp"

namespace zlk::platform {

// The path of the local syslog socket: "/dev/log" unless a test installed another.
std::string SyslogSocketPath();

// Makes SyslogSocketPath() answer `path` for the life of this object.
extern SeamSlot<std::string> syslogSocketPathSeam;
using ScopedSyslogSocketPath = ScopedOverride<syslogSocketPathSeam>;

}  // namespace zlk::platform
