// The relay between cPanel's FTP daemon and cPanel's own authentication socket. For
// each login the agent first runs its checks: a refused login is answered here with the
// fixed reject reply and a syslog record; any other is relayed byte for byte to cPanel,
// whose verdict is recorded in the lockout store and the statistics and passed back.
// The password is never logged or stored: only its keyed fingerprint is.
// The message waits in the serving loop; once whole, the checks and cPanel's exchange run
// as a task on the elastic pool (they wait on peers, and the serving workers stay free for
// the module's requests). The checks' time limit is a deadline on the serving's timer, not
// a thread: when it passes first, the login is let through by another task, and the late
// result is dropped.
// Thread-safety: the handlers run on many workers at once; Relay is read-only.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "ftp/check.hpp"
#include "module/deps.hpp"
#include "net/conn.hpp"
#include "net/conn_server.hpp"
#include "net/service.hpp"
#include "platform/syslog_writer.hpp"

namespace zlk::ftp {

// One agent cycle's parts as the relay sees them.
struct Relay {
  const module::Context* agent = nullptr;
  // The serving that reads the messages: its timer runs the check time limit, and it
  // ends a connection that the time limit let through.
  net::ConnServer* serving = nullptr;
  // The agent's syslog connection; none when the syslog service was unreachable.
  platform::SyslogWriter* syslog = nullptr;
};

// Reads one message (up to and including its "end" line) from `conn`, under the
// connection's read deadline.
Result<std::string> CPanelFtpAuthRecv(net::Conn& conn);

// Serves the FTP socket through the serving loop: one message per connection, read whole
// in the loop, decided, relayed and answered on a worker. `relay` must outlive the
// serving.
net::Service CPanelFtpAuthService(const Relay& relay);

}  // namespace zlk::ftp
