// The run loop. Each cycle loads the configuration, copies the watchdog settings from it,
// makes a fresh daemon with newDaemon, starts it, waits for a signal or the daemon's idle
// notification, and stops it. SIGHUP begins a new cycle; SIGINT, SIGTERM and idleness end
// the loop with success. A failing load or start ends it with "start: ...", a failing stop
// with "stop: ..."; each such failure is first recorded by the failure watchdog.
// Thread-safety: run is called once, by the main thread.
#pragma once

#include <signal.h>

#include <initializer_list>
#include <string>

#include "base/error.hpp"
#include "lifecycle/signals.hpp"

namespace zlk::lifecycle {

// The signals the service handles, in the order it subscribes to them.
inline constexpr std::initializer_list<int> kHandledSignals = {SIGINT, SIGTERM, SIGHUP};

Status run(const std::string& iniPath, SignalQueue& signals);

}  // namespace zlk::lifecycle
