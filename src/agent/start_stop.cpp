// Start and Stop of the agent: the subsystems composed in a fixed order, and taken apart
// again in the order of their dependencies.
#include <fcntl.h>
#include <fmt/format.h>
#include <syslog.h>

#include <cerrno>
#include <chrono>

#include "admin/metrics_http.hpp"
#include "agent/agent.hpp"
#include "log/log.hpp"
#include "module/conn.hpp"
#include "net/listeners.hpp"
#include "sentry/setup.hpp"
#include "whitelist/to_ip.hpp"
#include "zlk/settings.hpp"

namespace zlk::agent {

using namespace std::chrono_literals;

namespace {

constexpr mode_t kModuleSocketMode = 0660;
constexpr mode_t kFtpSocketMode = 0600;
constexpr mode_t kAdminSocketMode = 0600;
// Only root's processes reach a policy socket file; Dovecot itself speaks TCP to it.
constexpr mode_t kPolicySocketMode = 0600;

bool adminOff(const config::Config& cfg) {
  return cfg.AdminSocket.empty() || cfg.AdminSocket == "off";
}

// The first start of the process, for the operator's status.
int64_t processStart() {
  static const int64_t started = UnixSeconds(CurrentClock().Now());
  return started;
}

// The accept list is keyed by socket path; the TCP endpoint's key cannot be mistaken for
// one of the configured paths, which are absolute.
std::string metricsKey(const config::Config& cfg) {
  return "tcp://" + cfg.MetricsListen;
}

std::string policyKey(const config::Config& cfg) {
  return cfg.PolicyHost.empty() ? cfg.PolicyListen : "tcp://" + cfg.PolicyListen;
}

}  // namespace

void Agent::setUpErrorReporting() {
  auto hook = sentry::sentryLoggerHook();
  if (!hook) return;
  auto scope = sentry::SentryScope();
  for (size_t i = 0; i < cfg->RBL.size(); ++i) scope->SetTag(fmt::format("rbl{}", i), cfg->RBL[i]);
  scope->SetTag("rbl_timeout", std::to_string(cfg->RBLTimeout));
  scope->SetTag("rbl_cache_ttl", std::to_string(cfg->RBLCacheTTL));
  scope->SetTag("rbl_cache_size", std::to_string(cfg->RBLCacheSize));
  if (!cfg->IsSentryEnabled()) {
    hook->SetEnabled(false);
    log::Info("sentry error reporting is disabled.");
  } else {
    sentry::LookUpServerIP();  // once per process; left out at its start on a host without the product
    hook->SetEnabled(true);
    log::Info("sentry error reporting is enabled.");
  }
}

Status Agent::openDatabase() {
  auto opened = store::DatabaseOpen(cfg);
  if (opened) {
    db = std::move(*opened);
    return Ok();
  }
  // An unopenable store is dropped and made anew: losing the counters is better than
  // refusing every login check.
  Error first = opened.error();
  if (auto st = store::DatabaseDrop(*cfg); !st) return Fail(Error::WrapText("database failover", st.error()));
  auto again = store::DatabaseOpen(cfg);
  if (!again) return Fail(Error::WrapText("database failover", again.error()));
  db = std::move(*again);
  log::WithError(first).Warning("database failover success: {}", first);
  return Ok();
}

// The operator's socket is not required for logins: one that cannot be made leaves the
// agent serving without it. The socket unit's third socket is the admin socket: `ctl` then
// starts an idle agent as a login does, and finds it at the unit's path whatever the
// configuration says (as the module and FTP sockets are the unit's first two).
void Agent::addAdminListener(net::ListenerMap& listeners) {
  adminKey_.clear();
  adminRefuses_ = false;
  if (sockets) {
    if (auto activated = sockets->ActivatedExtra(0)) {
      adminKey_ = net::BoundName(activated->Fd());
      adminRefuses_ = adminOff(*cfg);
      listeners[adminKey_] = net::Listener::Share(activated, adminKey_);
      return;
    }
  }
  if (adminOff(*cfg)) return;
  if (listeners.count(cfg->AdminSocket)) {
    log::Error("admin socket {} is also another socket's path; no admin socket", cfg->AdminSocket);
    return;
  }
  auto file = net::BindSocketFile({cfg->AdminSocket, kAdminSocketMode});
  if (!file) {
    log::WithError(file.error()).Error("admin socket: {}", file.error());
    return;
  }
  listeners[cfg->AdminSocket] = net::Listener::Share(file->socket, cfg->AdminSocket);
  adminSocket_ = std::move(*file);
  adminKey_ = cfg->AdminSocket;
}

// The scraper's endpoint, when configured, is not required for logins either: a port in
// use leaves the agent serving without it.
void Agent::addMetricsListener(net::ListenerMap& listeners) {
  if (cfg->MetricsListen.empty()) return;
  if (listeners.count(metricsKey(*cfg))) {
    log::Error("metrics endpoint {} is also a socket's path; no metrics endpoint", cfg->MetricsListen);
    return;
  }
  auto socket = admin::ListenTCP(cfg->MetricsHost, cfg->MetricsPort);
  if (!socket) {
    log::WithError(socket.error()).Error("metrics endpoint: {}", socket.error());
    return;
  }
  listeners[metricsKey(*cfg)] = net::Listener::Share(*socket, cfg->MetricsListen);
  metricsSocket_ = std::move(*socket);
}

// Dovecot's policy endpoint is not required for the module's logins either: one that
// cannot be opened leaves the agent serving without it (Dovecot then follows its own
// auth_policy_reject_on_fail).
void Agent::addPolicyListener(net::ListenerMap& listeners) {
  if (cfg->PolicyListen.empty()) return;
  const std::string key = policyKey(*cfg);
  if (listeners.count(key)) {
    log::Error("policy endpoint {} is also another socket's path; no policy endpoint", cfg->PolicyListen);
    return;
  }
  if (cfg->PolicyHost.empty()) {
    auto file = net::BindSocketFile({cfg->PolicyListen, kPolicySocketMode});
    if (!file) {
      log::WithError(file.error()).Error("policy endpoint: {}", file.error());
      return;
    }
    listeners[key] = net::Listener::Share(file->socket, cfg->PolicyListen);
    policyFile_ = std::move(*file);
    return;
  }
  auto socket = admin::ListenTCP(cfg->PolicyHost, cfg->PolicyPort);
  if (!socket) {
    log::WithError(socket.error()).Error("policy endpoint: {}", socket.error());
    return;
  }
  listeners[key] = net::Listener::Share(*socket, cfg->PolicyListen);
  policySocket_ = std::move(*socket);
}

void Agent::wireHandlers() {
  lockStore_ = std::make_unique<DatabaseLockStore>(*db);
  // Without the service (ip_list_service off) no login waits for it or logs its absence.
  if (cfg->IPListQuery) ipList_ = std::make_unique<ZidoIPList>();
  if (rbl) blocklist_ = std::make_unique<RBLBlocklist>(*rbl, statRBLCheck);
  statSink_ = std::make_unique<StatisticsSink>(statistics);
  // The counts live with the cycle: a reload starts them afresh (a marked password is
  // marked again within a few of its next failures).
  if (cfg->Spray.IsEnabled()) spray_ = std::make_unique<SprayCounterPart>(cfg->Spray, fleet.get());
  ctx_.cfg = cfg.get();
  ctx_.db = lockStore_.get();
  ctx_.iplist = ipList_.get();
  ctx_.rbl = blocklist_.get();
  ctx_.stats = statSink_.get();
  ctx_.spray = spray_.get();
  ctx_.toIP = whitelist::ToIP;
  ctx_.nextRequestId = [this] { return RequestId(); };
  sharedKey_ = std::make_unique<config::SharedKeyFile>(cfg->SharedKeyFile, cfg->SharedKey);
  ctx_.key = sharedKey_.get();
  policy_.ctx = &ctx_;
  policy_.apiKey = cfg->PolicyAPIKey;
  relay_.agent = &ctx_;
  relay_.serving = &serving;
  relay_.syslog = syslog.get();
  adminSources_ = admin::Sources{cfg.get(),   db.get(),
                                 &serving,    processStart(),
                                 &ctx_,       fleet ? &fleet->Table() : nullptr,
                                 fleet.get(), std::make_shared<admin::RecordCounts>()};
}

// After the store, before serving: the store tells the fleet of each lock that starts here
// and consults its table. A fleet that cannot start leaves this host on its own locks.
void Agent::startFleet() {
  if (!cfg->Fleet.IsEnabled()) return;
  fleet = std::make_unique<fleet::Fleet>(cfg->Fleet, fleet::LocalRulesOf(*cfg));
  if (auto st = fleet->Start(); !st) {
    log::WithError(st.error()).Warning("fleet: {}; lock sharing is off", st.error());
    fleet.reset();
    return;
  }
  db->WithLockObserver(fleet.get()).WithSharedLocks(&fleet->Table());
}

Status Agent::Start(std::shared_ptr<const config::Config> config) {
  if (started_) return Fail(Error("agent already started"));
  started_ = true;
  released_ = false;
  cfg = std::move(config);
  if (apiURL.empty()) apiURL = settings::kStatsUrl;

  if (cfg->IsLogfileEnabled()) {
    auto fd = log::OpenLogFile(cfg->LogFilename);
    // "open PATH: reason": the operator needs the reason as much as the path.
    if (!fd) return startFailed(Error::WrapText("log open", fd.error()));
    logFile = log::FdOutput(*fd);
    log::SetOutput(logFile);
  }
  setUpErrorReporting();
  log::SetLevel(cfg->IsVerboseLoggingMode() ? log::Level::Trace : log::Level::Info);

  if (auto s = platform::SyslogWriter::Dial(LOG_AUTHPRIV, "pam_zelkora"); s) {
    syslog = std::move(*s);
  } else {
    log::WithError(s.error()).Error("new syslog instance: {}", s.error());
  }

  if (auto st = openDatabase(); !st) return startFailed(st.error());

  if (auto st = statistics.Start(stats::StatSettingsFrom(*cfg, apiURL)); !st) return startFailed(st.error());

  wlUser = whitelist::NewUserWhiteList(cfg->UserLock.WhitelistFileName);
  wlUserIP = whitelist::NewUserIPWhiteList(cfg->UserIPLock.LockConfig.WhitelistFileName);
  db->WithUserWhitelist(wlUser).WithUserIPWhitelist(wlUserIP);
  startFleet();

  if (cfg->RBLTimeout > 0) {
    rbl::RBLConfig rc;
    rc.ResolverAddr = cfg->ResolvConf;
    rc.RBLServers = cfg->RBL;
    rc.RequestTimeout = std::chrono::seconds(cfg->RBLTimeout);
    rc.CacheSize = cfg->RBLCacheSize;
    rc.CacheInRBLTimeout = std::chrono::seconds(cfg->RBLCacheTTL);
    rc.CacheNotInRBLTimeout = 60s;
    rc.CacheErrorTimeout = 60s;
    rc.CacheMinTimeout = 0s;
    rc.CacheStaleTimeout = 3600s;
    rc.OnRefreshError = [this](const Error& e) { countRBLResult(e); };
    rbl = rbl::NewRBL(std::move(rc));
    statRBLCheck.Start();
  }

  wireHandlers();

  // Listeners: the module socket first, then the FTP daemon socket; both are obtained
  // also when the FTP relay is not served. The module socket is for the PAM module in the
  // dovecot group too; the FTP socket, which relays passwords to cPanel, only for root.
  net::SocketKeeper& keeper = sockets ? *sockets : ownSockets_;
  auto listeners = keeper.Listeners(
      {{cfg->Socket, kModuleSocketMode, "dovecot"}, {cfg->CPanelFtpAuthInSocket, kFtpSocketMode}},
      /*extra: the admin socket*/ 1);
  if (!listeners) return startFailed(Error::Wrap("failed to listen on sockets", listeners.error()));
  addAdminListener(*listeners);
  addMetricsListener(*listeners);
  addPolicyListener(*listeners);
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

  if (auto st =
          moduleHandler ? Serve(cfg->Socket, moduleHandler) : Serve(cfg->Socket, module::ModuleService(ctx_));
      !st)
    return startFailed(Error::WrapText("listen", st.error()));
  if (!cfg->CPanelFtpAuthInSocket.empty() && !cfg->CPanelFtpAuthOutSocket.empty() &&
      cfg->CPanelFtpAuthOutTimeout >= 1) {
    auto st = ftpHandler ? Serve(cfg->CPanelFtpAuthInSocket, ftpHandler)
                         : Serve(cfg->CPanelFtpAuthInSocket, ftp::CPanelFtpAuthService(relay_));
    if (!st) {
      return startFailed(Error::WrapText("listen", st.error()));
    }
  }
  if (adminRefuses_) {
    if (auto st = Serve(adminKey_,
                        [](const std::shared_ptr<net::Conn>& c) {
                          (void)c->Write(
                              R"json({"ok":false,"error":"the admin socket is off (admin_socket = off)"})json"
                              "\n");
                        });
        !st) {
      return startFailed(Error::WrapText("listen", st.error()));
    }
  } else if (!adminKey_.empty()) {
    if (auto st = Serve(adminKey_, admin::AdminService(adminSources_)); !st) {
      return startFailed(Error::WrapText("listen", st.error()));
    }
  }
  if (metricsSocket_) {
    if (auto st = Serve(metricsKey(*cfg), admin::MetricsService(adminSources_)); !st) {
      return startFailed(Error::WrapText("listen", st.error()));
    }
    log::Info("metrics endpoint: http://{}/metrics", cfg->MetricsListen);
  }
  if (policySocket_ || policyFile_) {
    if (auto st = Serve(policyKey(*cfg), policy_http::PolicyService(policy_)); !st) {
      return startFailed(Error::WrapText("listen", st.error()));
    }
    log::Info("dovecot policy endpoint: {}", cfg->PolicyListen);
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
  // Listeners first, so that no new connection arrives; then the connections and the
  // FTP check tasks, which still use every part below; then the tracker, which also
  // closes the idle notice.
  serving.CloseListeners();
  if (adminSocket_) {
    net::RemoveIfOurs(*adminSocket_);
    adminSocket_.reset();
  }
  metricsSocket_.reset();  // the listener has let go of it: this closes the port
  policySocket_.reset();
  if (policyFile_) {
    net::RemoveIfOurs(*policyFile_);
    policyFile_.reset();
  }
  if (!sockets) ownSockets_.Release();
  serving.CloseConnections();
  if (Tracker) {
    Tracker->Stop();
    Tracker.reset();
  }
  if (rbl) {
    statRBLCheck.Stop();
    // Waits for refreshes still running; they report to the counters, which outlive it.
    rbl.reset();
  }
  // Hands over the open batches (successes first) and waits for their upload.
  statistics.Stop();
  // Before the store: its tasks end within about a second whatever Redis does. It is
  // released after the store, which still points at it.
  if (fleet) fleet->Stop();
  if (db) {
    std::unique_ptr<store::Database> closing = std::move(db);
    if (auto st = closing->Close(); !st) return Fail(Error::Wrap("database close", st.error()));
  }
  fleet.reset();
  syslog.reset();
  return Ok();
}

void Agent::restoreProcessLogging() {
  if (auto hook = sentry::sentryLoggerHook()) {
    hook->Flush();
    hook->SetEnabled(false);
  }
  log::SetLevel(log::Level::Info);
  log::SetOutput(log::StderrOutput());
}

Status Agent::Stop() {
  if (auto st = releaseResources(); !st) return st;
  restoreProcessLogging();
  return Ok();
}

}  // namespace zlk::agent
