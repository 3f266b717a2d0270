// Obtaining the agent's listening sockets (from systemd socket activation, or created at
// their paths) and preparing the module socket for the `dovecot` group.
// Thread-safety: call from one task at a time (the agent's start); the seams used are
// process-wide.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "net/listener.hpp"
#include "net/socket_file.hpp"

namespace zlk::net {

// Socket path -> listener. An entry may be empty: an activated descriptor that was not a
// listening stream socket.
using ListenerMap = std::map<std::string, std::shared_ptr<Listener>>;

// True when the systemd runtime directory exists and is a directory (the path itself is
// not followed if it is a symbolic link).
bool IsRunningSystemd();

// The sockets that systemd handed over, paired by position with `paths`: present only
// when this is the first request of the process, the machine runs systemd and systemd
// passed as many, or up to `extra` more (those follow, unpaired); otherwise nullopt, with
// a debug line that says why. An entry is empty where the descriptor was not a listening
// stream socket. Unused activated descriptors are closed (never shut down: the service
// manager keeps its own copies).
std::optional<std::vector<std::shared_ptr<SocketFd>>> ActivatedSockets(const std::vector<std::string>& paths,
                                                                       size_t extra = 0);

// The listeners for `paths`, in that order: the activated sockets paired by position when
// systemd passed exactly as many, otherwise new sockets created at the paths with their
// owner and mode (see BindSocketFile; an old file there is replaced; the file removed
// again when the listener is closed). On failure nothing created here stays open.
// The agent obtains its sockets through a SocketKeeper, which keeps them across cycles.
Result<ListenerMap> GetListeners(const std::vector<ListenPath>& paths);

// Gives the socket file at `path` to the group `dovecot` and adds group read and write to
// its permission bits, without following a symbolic link at the path; anything but a
// socket there is refused. A missing group is no error: the file is left as it is.
Status ModifyDovecotSocket(const std::string& path);

}  // namespace zlk::net
