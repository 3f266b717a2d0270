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

#include "base/error.hpp"
#include "config/config.hpp"
#include "lifecycle/daemon.hpp"
#include "lifecycle/notice.hpp"
#include "net/conn_server.hpp"
#include "net/conn_tracker.hpp"

namespace zlk::agent {

class Agent final : public lifecycle::Daemon {
 public:
  Agent() = default;
  // Releases what a Start left running (a stopped or never started agent holds nothing).
  ~Agent() override;
  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;

  // The tracker's idle notice, or a notice that never delivers when idle shut-down is
  // not in effect.
  std::shared_ptr<lifecycle::Notice> IdleDone() override;
  Status Start(std::shared_ptr<const config::Config> cfg) override;
  Status Stop() override;

  // The next request number for log lines: 1 first, wrapping from 4294967295 to 0.
  uint32_t RequestId();

  // Starts an accept task for the listener registered under `path` (see net::ConnServer).
  Status Serve(const std::string& path, net::Handler handler);
  void ServeListener(const std::shared_ptr<net::Listener>& listener, net::Handler handler);

  // The record. Only Start and Stop set or clear a field that holds an object.
  std::string apiURL;                         // statistics service base address
  std::shared_ptr<const config::Config> cfg;  // the cycle's configuration, read-only
  net::ConnServer serving;                    // acceptList, connList, connListLock, wait groups
  std::atomic<uint32_t> requestId{0};         // request numbers, changed atomically
  std::shared_ptr<net::ConnTracker> Tracker;  // idle tracker, or none

  // The connection handlers that Start serves on the module socket and, when the FTP
  // relay is configured, on the FTP daemon socket. Set by the composition before Start;
  // until then a connection is closed as soon as it is accepted.
  net::Handler moduleHandler;
  net::Handler ftpHandler;

 private:
  Status startFailed(const Error& err);
  Status releaseResources();
  void restoreProcessLogging();

  bool started_ = false;
  bool released_ = true;
};

// A new, empty agent, for the run loop's factory.
std::unique_ptr<lifecycle::Daemon> NewAgent();

}  // namespace zlk::agent
