/*
 * Keeps the current daemon factory in one process-wide slot and calls a copy per request.
 */
#include "lifecycle/daemon.hpp"

namespace zlk::lifecycle {

SeamSlot<DaemonFactory> daemonFactorySeam;

void SetDaemonFactory(DaemonFactory f) {
  daemonFactorySeam.Exchange(std::move(f));
}

std::unique_ptr<Daemon> newDaemon() {
  DaemonFactory f = daemonFactorySeam.Get();
  return f ? f() : nullptr;
}

}  // namespace zlk::lifecycle
