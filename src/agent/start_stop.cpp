// Start and Stop of the agent: the parts that exist so far, in their places of the full
// start and release orders.
#include <fmt/format.h>

#include <chrono>

#include "agent/agent.hpp"
#include "log/log.hpp"
#include "net/listeners.hpp"
#include "zlk/settings.hpp"

namespace zlk::agent {

namespace {

// Until the composition sets the real handlers: the connection task closes it.
void closeAtOnce(const std::shared_ptr<net::Conn>&) {}

}  // namespace

Status Agent::Start(std::shared_ptr<const config::Config> config) {
  if (started_) return Fail(Error("agent already started"));
  started_ = true;
  released_ = false;
  cfg = std::move(config);
  if (apiURL.empty()) apiURL = settings::kStatsUrl;

  // Listeners: the module socket first, then the FTP daemon socket; both are obtained
  // also when the FTP relay is not served.
  auto listeners = net::GetListeners({cfg->Socket, cfg->CPanelFtpAuthInSocket});
  if (!listeners) return startFailed(Error::Wrap("failed to listen on sockets", listeners.error()));
  serving.SetAcceptList(std::move(*listeners));

  if (auto st = net::ModifyDovecotSocket(cfg->Socket); !st) {
    return startFailed(
        Error::Wrap(fmt::format("failed to modify dovecot socket {}", cfg->Socket), st.error()));
  }

  if (cfg->IdleTimeout > 0 && net::IsRunningSystemd()) {
    Tracker = std::make_shared<net::ConnTracker>(std::chrono::seconds(cfg->IdleTimeout));
    Tracker->Start();
    serving.SetTracker(Tracker);
  }

  if (auto st = Serve(cfg->Socket, moduleHandler ? moduleHandler : closeAtOnce); !st) {
    return startFailed(Error::WrapText("listen", st.error()));
  }
  if (!cfg->CPanelFtpAuthInSocket.empty() && !cfg->CPanelFtpAuthOutSocket.empty() &&
      cfg->CPanelFtpAuthOutTimeout >= 1) {
    if (auto st = Serve(cfg->CPanelFtpAuthInSocket, ftpHandler ? ftpHandler : closeAtOnce); !st) {
      return startFailed(Error::WrapText("listen", st.error()));
    }
  }
  return Ok();
}

Status Agent::startFailed(const Error& err) {
  if (auto st = releaseResources(); !st) {
    log::WithError(st.error()).Error("unwinding a failed start: {}", st.error());
  }
  return Fail(err);
}

Status Agent::releaseResources() {
  released_ = true;
  // Listeners first, so that no new connection arrives; then the connections, whose
  // tasks may still report to the tracker; then the tracker, which also closes the
  // idle notice.
  serving.CloseListeners();
  serving.CloseConnections();
  if (Tracker) {
    Tracker->Stop();
    Tracker.reset();
  }
  return Ok();
}

void Agent::restoreProcessLogging() {
  log::SetLevel(log::Level::Info);
  log::SetOutput(log::StderrOutput());
}

Status Agent::Stop() {
  if (auto st = releaseResources(); !st) return st;
  restoreProcessLogging();
  return Ok();
}

}  // namespace zlk::agent
