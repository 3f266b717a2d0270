// Obtaining the agent's listening sockets (from systemd socket activation, or created at
// their paths) and preparing the module socket for the `dovecot` group.
// Thread-safety: call from one task at a time (the agent's start); the seams used are
// process-wide.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "net/listener.hpp"

namespace zlk::net {

// Socket path -> listener. An entry may be empty: an activated descriptor that was not a
// listening stream socket.
using ListenerMap = std::map<std::string, std::shared_ptr<Listener>>;

// True when the systemd runtime directory exists and is a directory (the path itself is
// not followed if it is a symbolic link).
bool IsRunningSystemd();

// The listeners for `paths`, in that order: the activated sockets paired by position when
// systemd passed exactly as many, otherwise new sockets created at the paths (an old file
// there removed first; the file removed again when the listener is closed). On failure
// nothing created here stays open.
Result<ListenerMap> GetListeners(const std::vector<std::string>& paths);

// Gives the socket file at `path` to the group `dovecot` and adds group read and write to
// its permission bits. A missing group is no error: the file is left as it is.
Status ModifyDovecotSocket(const std::string& path);

}  // namespace zlk::net
