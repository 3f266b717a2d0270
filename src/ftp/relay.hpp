// The relay between cPanel's FTP daemon and cPanel's own authentication socket. For
// each login the agent first runs its checks: a refused login is answered here with the
// fixed reject reply and a syslog record; any other is relayed byte for byte to cPanel,
// whose verdict is recorded in the lockout store and the statistics and passed back.
// The password is never logged or stored: only its keyed fingerprint is.
// Thread-safety: the handlers run on many connection tasks at once; Relay is read-only.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "ftp/check.hpp"
#include "module/deps.hpp"
#include "net/conn.hpp"
#include "platform/syslog_writer.hpp"

namespace zlk::ftp {

// One agent cycle's parts as the relay sees them.
struct Relay {
  const module::Context* agent = nullptr;
  // Runs the check task (the agent's ConnServer::Go).
  TaskRunner runTask;
  // The agent's syslog connection; none when the syslog service was unreachable.
  platform::SyslogWriter* syslog = nullptr;
};

// Reads one message (up to and including its "end" line) from `conn`, under the
// connection's read deadline.
Result<std::string> CPanelFtpAuthRecv(net::Conn& conn);

// Decides and relays one message; returns the reply for the FTP daemon, or none (the
// daemon then sees its connection close unanswered).
std::optional<std::string> ProcessCPanelFtpAuthRequest(const Relay& relay, std::string_view data,
                                                       std::string_view processName);

// Serves one accepted connection of the FTP daemon: one message, one verdict. Does not
// close the connection.
void ProcessCPanelFtpAuthConn(const Relay& relay, net::Conn& conn);

}  // namespace zlk::ftp
