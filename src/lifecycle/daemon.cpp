#include "lifecycle/daemon.hpp"

#include <mutex>

namespace zlk::lifecycle {

namespace {

std::mutex g_mu;
DaemonFactory& factory() {
  static DaemonFactory f;  // guarded by g_mu
  return f;
}

}  // namespace

void SetDaemonFactory(DaemonFactory f) {
  std::lock_guard lock(g_mu);
  factory() = std::move(f);
}

std::unique_ptr<Daemon> newDaemon() {
  DaemonFactory f;
  {
    std::lock_guard lock(g_mu);
    f = factory();
  }
  return f ? f() : nullptr;
}

ScopedDaemonFactory::ScopedDaemonFactory(DaemonFactory f) {
  std::lock_guard lock(g_mu);
  previous_ = std::exchange(factory(), std::move(f));
}

ScopedDaemonFactory::~ScopedDaemonFactory() {
  std::lock_guard lock(g_mu);
  factory() = std::move(previous_);
}

}  // namespace zlk::lifecycle
