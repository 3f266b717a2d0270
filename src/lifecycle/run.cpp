#include "lifecycle/run.hpp"

#include <malloc.h>
#include <signal.h>

#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.hpp"
#include "lifecycle/daemon.hpp"
#include "lifecycle/watchdog.hpp"
#include "log/log.hpp"
#include "platform/systemd.hpp"
#include "zlk/settings.hpp"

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

void configureWatchdog(const config::Config& c) {
  failureWatchdog().Configure(secondsToDuration(c.FailureWatchdogPeriod), c.FailureWatchdogLimit,
                              c.FailureWatchdogEnabled);
}

void notify(const std::string& state) {
  platform::CurrentSystemd().Notify(state);
}

enum class Wake { kExit, kIdle, kReload };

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
      result = Wake::kIdle;
      break;
    }
    waker->Wait();
  }
  signals.Watch(nullptr);
  idle.Watch(nullptr);
  return result;
}

// A running instance and the configuration it was started with.
struct Running {
  std::unique_ptr<Daemon> daemon;
  std::shared_ptr<const config::Config> cfg;
  std::shared_ptr<Notice> idle;
};

// A new instance started on `cfg` (the watchdog already holds cfg's settings).
Result<Running> startOn(std::shared_ptr<const config::Config> cfg) {
  std::unique_ptr<Daemon> daemon = newDaemon();
  if (!daemon) return Fail(Error("no daemon factory installed"));
  if (auto st = daemon->Start(cfg); !st) return Fail(st.error());
  log::Debug("Starting zelkora-pam");
  std::shared_ptr<Notice> idle = daemon->IdleDone();
  if (!idle) idle = Notice::Never();
  return Running{std::move(daemon), std::move(cfg), std::move(idle)};
}

// Stops and discards the instance; everything it owned is gone when this returns.
Status stop(Running& r) {
  Status st = r.daemon->Stop();
  r.daemon.reset();
  r.idle.reset();
  // The stopped instance and all it owned are gone; give the freed memory back too.
  malloc_trim(0);
  return st;
}

// `how`: "started", "reloaded", or what a fallback serves on.
void logServing(const std::string& iniPath, std::string_view how) {
  log::With("version", settings::kVersion)
      .With("config", iniPath)
      .Info("zelkora-pam {} {} (configuration {})", settings::kVersion, how, iniPath);
  notify("READY=1");
}

// SIGHUP: the new configuration replaces the running one only once it has been read and
// an instance has started on it. Until then the instance in service keeps serving, and an
// instance that cannot start on the new configuration is replaced by one on the previous
// one: a reload never leaves the host without protection. Only when even that fails does
// the loop end. A failed reload the agent survives is not a failure of the service and is
// not counted by the watchdog.
Status reload(const std::string& iniPath, Running& r) {
  notify("RELOADING=1");
  // The new file's warnings belong between the two agents, not in the old one's log.
  std::vector<log::Entry> warnings;
  Result<std::shared_ptr<const config::Config>> next = Fail(Error("not read"));
  {
    log::HoldBack hold;
    next = config::ConfigLoad(iniPath);
    warnings = hold.Take();
  }
  auto writeWarnings = [&] {
    for (log::Entry& e : warnings) log::Write(std::move(e));
    warnings.clear();
  };
  if (!next) {
    writeWarnings();
    log::WithError(next.error())
        .Error("reload failed, still serving with the configuration read before: {}", next.error());
    notify("READY=1");
    return Ok();
  }
  std::shared_ptr<const config::Config> previous = r.cfg;
  if (auto st = stop(r); !st) {
    recordFailure();
    return Fail(Error::Wrap("stop", st.error()));
  }
  writeWarnings();
  configureWatchdog(**next);
  // What logging is between two agents: a failed start leaves its own log file and level
  // in force, and the fallback's start sets only what its configuration asks for.
  std::shared_ptr<log::Output> betweenOutput = log::GetOutput();
  log::Level betweenLevel = log::GetLevel();
  auto started = startOn(*next);
  if (started) {
    r = std::move(*started);
    logServing(iniPath, "reloaded");
    return Ok();
  }
  Error failed = started.error();
  log::SetLevel(betweenLevel);
  log::SetOutput(betweenOutput);
  log::WithError(failed).Error("reload failed, starting again with the configuration read before: start: {}",
                               failed);
  configureWatchdog(*previous);
  auto again = startOn(previous);
  if (!again) {
    recordFailure();
    return Fail(Error::Wrap("start", again.error()));
  }
  r = std::move(*again);
  logServing(iniPath, "serving again with the configuration read before");
  return Ok();
}

}  // namespace

Status run(const std::string& iniPath, SignalQueue& signals) {
  auto cfg = config::ConfigLoad(iniPath);
  if (!cfg) {
    // Judged by the previous settings (the start values): the new ones did not load.
    recordFailure();
    return Fail(Error::Wrap("start", cfg.error()));
  }
  configureWatchdog(**cfg);
  auto started = startOn(*cfg);
  if (!started) {
    recordFailure();
    return Fail(Error::Wrap("start", started.error()));
  }
  Running r = std::move(*started);
  logServing(iniPath, "started");

  for (;;) {
    Wake wake = waitForEnd(signals, *r.idle);
    if (wake == Wake::kReload) {
      if (auto st = reload(iniPath, r); !st) return st;
      continue;
    }
    if (wake == Wake::kIdle) {
      log::With("idle_timeout", r.cfg->IdleTimeout)
          .Info(
              "stopping: no connection for {} s (idle_timeout); the socket unit starts the agent again on "
              "the next connection",
              r.cfg->IdleTimeout);
    }
    notify("STOPPING=1");
    if (auto st = stop(r); !st) {
      recordFailure();
      return Fail(Error::Wrap("stop", st.error()));
    }
    return Ok();
  }
}

}  // namespace zlk::lifecycle
