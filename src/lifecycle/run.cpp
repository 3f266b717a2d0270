#include "lifecycle/run.hpp"

#include <malloc.h>
#include <signal.h>

#include <limits>

#include "config/config.hpp"
#include "lifecycle/daemon.hpp"
#include "lifecycle/watchdog.hpp"
#include "log/log.hpp"

namespace zlk::lifecycle {

namespace {

// Seconds from the configuration as a clock duration, saturated at the clock's range.
Duration secondsToDuration(int64_t s) {
  using namespace std::chrono;
  constexpr int64_t maxS = duration_cast<seconds>(Duration::max()).count();
  constexpr int64_t minS = duration_cast<seconds>(Duration::min()).count();
  if (s >= maxS) return Duration::max();
  if (s <= minS) return Duration::min();
  return duration_cast<Duration>(seconds(s));
}

void recordFailure() {
  failureWatchdog().RecordFailure(CurrentClock().Now());
}

enum class Wake { kExit, kReload };

// Waits for a signal or the idle notification, whichever comes first.
Wake waitForEnd(SignalQueue& signals, Notice& idle) {
  auto waker = std::make_shared<Waker>();
  signals.Watch(waker);
  idle.Watch(waker);
  Wake result;
  for (;;) {
    if (auto sig = signals.TryReceive()) {
      if (*sig == SIGHUP) {
        log::Debug("Received SIGHUP, rereading config file");
        result = Wake::kReload;
      } else {
        log::Debug("Stopping zelkora-pam due to signal {}", SignalDescription(*sig));
        result = Wake::kExit;
      }
      break;
    }
    if (idle.TryTake()) {
      log::Debug("Stopping zelkora-pam due to idleness");
      result = Wake::kExit;
      break;
    }
    waker->Wait();
  }
  signals.Watch(nullptr);
  idle.Watch(nullptr);
  return result;
}

// One cycle: load, start, wait, stop. Everything it made is released when it returns.
// Returns whether the loop ends (true) or begins a new cycle (false).
Result<bool> cycle(const std::string& iniPath, SignalQueue& signals) {
  auto cfg = config::ConfigLoad(iniPath);
  if (!cfg) {
    // Judged by the previous cycle's watchdog settings: the new ones did not load.
    recordFailure();
    return Fail(Error::Wrap("start", cfg.error()));
  }
  const config::Config& c = **cfg;
  failureWatchdog().Configure(secondsToDuration(c.FailureWatchdogPeriod), c.FailureWatchdogLimit,
                              c.FailureWatchdogEnabled);

  std::unique_ptr<Daemon> daemon = newDaemon();
  if (!daemon) {
    recordFailure();
    return Fail(Error("start: no daemon factory installed"));
  }
  if (auto st = daemon->Start(*cfg); !st) {
    recordFailure();
    return Fail(Error::Wrap("start", st.error()));
  }
  log::Debug("Starting zelkora-pam");

  std::shared_ptr<Notice> idle = daemon->IdleDone();
  if (!idle) idle = Notice::Never();
  bool exit = waitForEnd(signals, *idle) == Wake::kExit;

  if (auto st = daemon->Stop(); !st) {
    recordFailure();
    return Fail(Error::Wrap("stop", st.error()));
  }
  return exit;
}

}  // namespace

Status run(const std::string& iniPath, SignalQueue& signals) {
  for (;;) {
    auto exit = cycle(iniPath, signals);
    if (!exit) return Fail(exit.error());
    // The stopped instance and all it owned are gone; give the freed memory back too.
    malloc_trim(0);
    if (*exit) return Ok();
  }
}

}  // namespace zlk::lifecycle
