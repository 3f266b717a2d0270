// The Agent: the state of one run-loop cycle and the daemon that the run loop drives.
// A fresh, empty Agent is made for every cycle (NewAgent); Start fills it from the cycle's
// configuration and starts its tasks; Stop ends them and empties it; then it is discarded.
// It is never started twice.
//
// Serving state (the accept list, the connection registry guarded by connListLock and the
// two wait groups) lives in `serving`, a net::ConnServer, so that src/net keeps the
// socket layer and the agent only composes. Parts of other subsystems are added to this
// record as fields of their own by the composition.
//
// Thread-safety: Start, IdleDone and Stop run on the main task, never at the same time.
// Between Start and Stop the fields are read-only, except `requestId` (atomic) and
// what `serving` guards itself; the objects referred to do their own locking.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "admin/server.hpp"
#include "agent/parts.hpp"
#include "base/error.hpp"
#include "base/notice.hpp"
#include "config/config.hpp"
#include "config/shared_key.hpp"
#include "fleet/fleet.hpp"
#include "ftp/relay.hpp"
#include "lifecycle/daemon.hpp"
#include "log/log.hpp"
#include "module/deps.hpp"
#include "net/conn_server.hpp"
#include "net/conn_tracker.hpp"
#include "net/socket_keeper.hpp"
#include "platform/syslog_writer.hpp"
#include "policy_http/policy.hpp"
#include "rbl/checker.hpp"
#include "rbl/counters.hpp"
#include "stats/statistics.hpp"
#include "store/database.hpp"
#include "whitelist/lists.hpp"

namespace zlk::agent {

using RBLChecker = rbl::Checker;

class Agent final : public lifecycle::Daemon {
 public:
  Agent() = default;
  // Releases what a Start left running (a stopped or never started agent holds nothing).
  ~Agent() override;
  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;

  // The tracker's idle notice, or a notice that never delivers when idle shut-down is
  // not in effect.
  std::shared_ptr<Notice> IdleDone() override;
  Status Start(std::shared_ptr<const config::Config> cfg) override;
  Status Stop() override;

  // The next request number for log lines: 1 first, wrapping from 4294967295 to 0.
  uint32_t RequestId();

  // Starts an accept task for the listener registered under `path` (see net::ConnServer).
  Status Serve(const std::string& path, net::Handler handler);
  Status Serve(const std::string& path, net::Service service);
  void ServeListener(const std::shared_ptr<net::Listener>& listener, net::Handler handler);

  // The statistics batches (see stats::Statistics).
  void WriteStat(bool success, std::string_view source, std::string_view ip, std::string_view account,
                 std::string_view detail);
  // Counts one blocklist outcome (see rbl::RBLStats).
  void countRBLResult(const std::optional<Error>& err);
  // One whole connection of the module socket or the admin socket served on the calling
  // thread. Start serves these protocols through the serving loop instead (ModuleService,
  // CPanelFtpAuthService, AdminService), so that a waiting connection holds no thread.
  void ProcessModuleConn(net::Conn& conn);
  void ProcessAdminConn(net::Conn& conn);

  // The record. Only Start and Stop set or clear a field that holds an object.
  std::string apiURL;                              // statistics service base address
  std::shared_ptr<const config::Config> cfg;       // the cycle's configuration, read-only
  std::shared_ptr<log::Output> logFile;            // the log file of this cycle, or none
  std::unique_ptr<platform::SyslogWriter> syslog;  // records of refused FTP logins, or none
  std::shared_ptr<whitelist::UserWhiteList> wlUser;
  std::shared_ptr<whitelist::UserIPWhiteList> wlUserIP;
  std::unique_ptr<store::Database> db;
  std::unique_ptr<fleet::Fleet> fleet;        // lock sharing across hosts, or none
  net::ConnServer serving;                    // acceptList, connList, connListLock, wait groups
  std::atomic<uint32_t> requestId{0};         // request numbers, changed atomically
  std::unique_ptr<RBLChecker> rbl;            // blocklist checker, or none when checks are off
  rbl::RBLStats statRBLCheck;                 // blocklist outcomes and their counter task
  stats::Statistics statistics;               // batches, upload client and upload task
  std::shared_ptr<net::ConnTracker> Tracker;  // idle tracker, or none

  // Where Start obtains its listening sockets: the process's keeper, which holds them
  // across cycles (set by the factory); when none is set the agent keeps them itself and
  // lets them go at Stop.
  net::SocketKeeper* sockets = nullptr;

  // Handlers that a test has Start serve on the module and FTP sockets instead of this
  // agent's protocols; none by default.
  net::Handler moduleHandler;
  net::Handler ftpHandler;

 private:
  Status startFailed(const Error& err);
  Status releaseResources();
  void restoreProcessLogging();

  // The real parts behind the handlers' interfaces, rebuilt by each Start.
  void wireHandlers();
  Status openDatabase();
  void startFleet();
  void setUpErrorReporting();
  void addAdminListener(net::ListenerMap& listeners);
  void addMetricsListener(net::ListenerMap& listeners);
  void addPolicyListener(net::ListenerMap& listeners);

  std::unique_ptr<DatabaseLockStore> lockStore_;
  std::unique_ptr<ZidoIPList> ipList_;
  std::unique_ptr<RBLBlocklist> blocklist_;
  std::unique_ptr<StatisticsSink> statSink_;
  std::unique_ptr<SprayCounterPart> spray_;           // none while the spray rule is off
  std::unique_ptr<config::SharedKeyFile> sharedKey_;  // the key in force, followed in its file
  module::Context ctx_;
  ftp::Relay relay_;
  net::SocketKeeper ownSockets_;
  // The admin socket: the socket unit's third socket, served again by every cycle, or,
  // without one, this cycle's own, made anew by every Start.
  std::optional<net::SocketFile> adminSocket_;
  std::string adminKey_;       // its key in the accept list; empty: no admin socket
  bool adminRefuses_ = false;  // handed over while admin_socket is off: answered with a refusal
  admin::Sources adminSources_;
  // The scraper's TCP socket, this cycle's own like the admin socket, or none.
  std::shared_ptr<net::SocketFd> metricsSocket_;
  // Dovecot's policy endpoint, this cycle's own likewise: a TCP socket or a socket file.
  std::shared_ptr<net::SocketFd> policySocket_;
  std::optional<net::SocketFile> policyFile_;
  policy_http::Endpoint policy_;
  bool started_ = false;
  bool released_ = true;
};

// A new, empty agent, for the run loop's factory, that obtains its sockets from `sockets`
// (kept across cycles) or, without one, keeps them itself.
std::unique_ptr<lifecycle::Daemon> NewAgent(net::SocketKeeper* sockets = nullptr);

}  // namespace zlk::agent
