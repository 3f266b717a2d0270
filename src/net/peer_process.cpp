/*
 * Traces a connection to the local process behind it and turns the answer into text. The pid from
 * the socket's credentials is checked for existence, then serves as the key for separate name and
 * path lookups. In the descriptions a failed lookup becomes text instead of an error.
 */
#include "net/peer_process.hpp"

#include <fmt/format.h>

#include "platform/process_info.hpp"

namespace zlk::net {

Result<std::string> PeerProcess::Name() const {
  return platform::CurrentProcessInfo().Name(pid);
}
Result<std::string> PeerProcess::ExePath() const {
  return platform::CurrentProcessInfo().ExePath(pid);
}
bool PeerProcess::Exists() const {
  return platform::CurrentProcessInfo().Exists(pid);
}

Result<int32_t> connProcessPid(const Conn& conn) {
  auto cred = platform::CurrentProcessInfo().PeerCredentials(conn.Fd());
  if (!cred) return Fail(Error::WrapText("GetsockoptUcred", cred.error()));
  // Linux reports pid 0 for a peer that is not visible in this pid namespace, so no lookup could
  // follow.
  if (cred->pid == 0) return Fail(Error("Something went wrong: cred.Pid = 0"));
  return cred->pid;
}

Result<PeerProcess> ConnProcess(const Conn& conn) {
  auto pid = connProcessPid(conn);
  if (!pid) return std::unexpected(pid.error());
  // Only the pid is kept, so a later Name or ExePath can still fail after this check.
  if (auto found = platform::CurrentProcessInfo().Find(*pid); !found) return std::unexpected(found.error());
  return PeerProcess{*pid};
}

PeerDescription DescribePeerName(const Conn& conn) {
  PeerDescription d;
  auto proc = ConnProcess(conn);
  if (!proc) {
    d.name = proc.error().Message();
    d.path = fmt::format("ConnProcessError: {}", proc.error().Message());
    return d;
  }
  auto name = proc->Name();
  d.name = name ? *name : fmt::format("ProcessNameError: {}", name.error().Message());
  // Set even when the name lookup failed, so AddPeerPath still tries the path.
  d.process = *proc;
  return d;
}

void AddPeerPath(PeerDescription& d) {
  if (!d.process) return;  // the path already tells why there is no process
  auto path = d.process->ExePath();
  d.path = path ? *path : fmt::format("ProcessPathError: {}", path.error().Message());
}

PeerDescription DescribePeer(const Conn& conn) {
  PeerDescription d = DescribePeerName(conn);
  AddPeerPath(d);
  return d;
}

}  // namespace zlk::net
