// One request to the agent over its unix socket: connect, write, and read until a whole
// reply or the end of the connection, all under one deadline (poll on a non-blocking
// socket), without raising SIGPIPE. The socket is closed before returning, on every path.
// Thread-safety: no shared state.
#pragma once

#include <cstddef>

#include "pam/wire.hpp"

namespace zlk::pam {

enum class Outcome {
  kReply,        // a whole reply was read (action and message filled)
  kClosed,       // the agent closed the connection without a reply
  kUnreachable,  // no connection (socket missing, refused, path too long)
  kTimeout,      // the deadline passed
  kBadReply,     // malformed, too long, or a read or write error
};

const char* OutcomeText(Outcome o);

// Waits for a whole reply or the end of the connection, whichever comes first; for a
// request without a reply, the close tells that the agent has recorded it. `reply` is
// scratch space for the reply bytes; a reply that does not fit is kBadReply. On kUnreachable
// and kBadReply, *savedErrno holds the system error (0 when there was none).
Outcome Exchange(const char* socketPath, const char* request, size_t requestLen, int timeoutMs, char* reply,
                 size_t replyCap, Action* action, Buf& message, int* savedErrno);

}  // namespace zlk::pam
