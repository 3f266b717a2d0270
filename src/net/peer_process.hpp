// The local process at the other end of a unix connection, from the socket's peer
// credentials and /proc (through the platform seam, so tests can stand in for /proc).
// Thread-safety: free functions; a PeerProcess is a plain value.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/error.hpp"
#include "net/conn.hpp"

namespace zlk::net {

// A handle on a process that existed when it was looked up.
struct PeerProcess {
  int32_t pid = 0;
  Result<std::string> Name() const;
  Result<std::string> ExePath() const;
  // True while the process still exists.
  bool Exists() const;
};

// The peer's process id from SO_PEERCRED.
Result<int32_t> connProcessPid(const Conn& conn);
// The peer's process, or why it could not be identified.
Result<PeerProcess> ConnProcess(const Conn& conn);

// How log lines name the peer of one request. A failed lookup still describes the peer:
// the name is the error's text and the path "ConnProcessError: <error>".
struct PeerDescription {
  std::string name;
  std::string path;
  std::optional<PeerProcess> process;
  // True when the process was identified and still exists now.
  bool Exists() const { return process && process->Exists(); }
};
PeerDescription DescribePeer(const Conn& conn);
// The same without the executable's path (left empty), for what names only the process:
// the path is one more lookup in /proc. AddPeerPath completes it as DescribePeer would.
PeerDescription DescribePeerName(const Conn& conn);
void AddPeerPath(PeerDescription& d);

}  // namespace zlk::net
