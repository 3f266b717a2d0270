// The interface through which the run loop drives one service instance, and the
// process-wide factory that makes a fresh instance for every cycle.
//
// For implementers (Agent): the loop calls, strictly in this order and never concurrently,
//   Start(cfg)  bring the instance up; on error, undo the partial start before returning.
//   IdleDone()  fetched once per cycle, after a successful Start; returns the Notice
//               (std::make_shared<Notice>()) that the idle tracker Sends on once the
//               instance was idle for its idle time, or Notice::Never() when idle shut-down
//               is not in effect. The loop waits on it and on the signal queue at once.
//   Stop()      shut down and release everything; must Close() the idle Notice, so that a
//               tracker blocked in Send returns.
// Then the instance is destroyed; nothing of it survives into the next cycle.
// Thread-safety: the factory may be read from any thread; a scoped override is installed
// and removed by a test while no run loop uses it.
#pragma once

#include <functional>
#include <memory>

#include "base/error.hpp"
#include "base/notice.hpp"
#include "base/seam.hpp"
#include "config/config.hpp"

namespace zlk::lifecycle {

class Daemon {
 public:
  virtual ~Daemon() = default;
  virtual std::shared_ptr<Notice> IdleDone() = 0;
  virtual Status Start(std::shared_ptr<const config::Config> cfg) = 0;
  virtual Status Stop() = 0;
};

using DaemonFactory = std::function<std::unique_ptr<Daemon>()>;

// Installs the default factory (the process entry installs the Agent's: this folder sits
// below the agent and cannot name it).
void SetDaemonFactory(DaemonFactory factory);

// A new instance from the current factory; nullptr when no factory is installed.
std::unique_ptr<Daemon> newDaemon();

// Replaces the factory for the life of this object.
extern SeamSlot<DaemonFactory> daemonFactorySeam;
using ScopedDaemonFactory = ScopedOverride<daemonFactorySeam>;

}  // namespace zlk::lifecycle
