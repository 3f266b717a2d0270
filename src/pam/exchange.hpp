// One request to the agent over its unix socket: connect, write, and read until a whole
// reply or the end of the connection, all under one deadline (poll on a non-blocking
// socket), without raising SIGPIPE. The socket is closed before returning, on every path.
// Thread-safety: no shared state.
#pragma once

#include <sys/types.h>

#include <cstddef>

#include "pam/wire.hpp"

namespace zlk::pam {

enum class Outcome {
  kReply,        // a whole reply was read (action and message filled)
  kClosed,       // the agent closed the connection without a reply
  kUnreachable,  // no connection (socket missing, refused, path too long)
  kTimeout,      // the deadline passed
  kBadReply,     // malformed, too long, or a read or write error
  kUntrusted,    // the listener runs as neither root nor the agent's user: nothing was sent
};

// Where the agent listens, and the one user besides root it may run as.
struct AgentPeer {
  const char* socket = "";
  uid_t uid = 0;
};

// What went wrong, for the log line.
struct ExchangeFault {
  int err = 0;        // the system error on kUnreachable, kBadReply and kUntrusted, or 0
  uid_t peerUid = 0;  // on kUntrusted: whom the kernel names as the listener
};

const char* OutcomeText(Outcome o);

// Connects and, before a byte is written, asks the kernel who listens there (SO_PEERCRED):
// anyone who can bind the socket's path could otherwise read the fingerprints and answer
// for the agent, so a listener that is neither root nor `agent.uid` gets nothing. Then
// waits for a whole reply or the end of the connection, whichever comes first; for a
// request without a reply, the close tells that the agent has recorded it. `reply` is
// scratch space for the reply bytes; a reply that does not fit is kBadReply.
Outcome Exchange(const AgentPeer& agent, const char* request, size_t requestLen, int timeoutMs, char* reply,
                 size_t replyCap, Action* action, Buf& message, ExchangeFault* fault);

}  // namespace zlk::pam
