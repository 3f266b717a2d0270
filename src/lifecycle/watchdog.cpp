/*
 * Keeps the times of recent failures in a file and runs a callback once there are too many of
 * them. RecordFailure copies the settings under one mutex, then reads, prunes, extends and
 * rewrites the file under another, and calls the callback with neither held. CapturePanic leads
 * escaping exceptions into the same path. The crash path takes no part in this locking: it reads
 * atomic copies of the settings and an argument list prepared in advance.
 */
#include "lifecycle/watchdog.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <limits>

#include "lifecycle/crash_record.hpp"
#include "lifecycle/period.hpp"
#include "lifecycle/watchdog_record.hpp"
#include "log/log.hpp"
#include "platform/app_fs.hpp"
#include "platform/command.hpp"
#include "zlk/settings.hpp"

namespace zlk::lifecycle {

SeamSlot<FailureWatchdog*> failureWatchdogSeam;

namespace {

// Shared by the callback and the crash command, so both ways of tripping ask for the same change.
constexpr const char* kDisableFtpJson = R"({"PAM": {"ftp_protection": false}})";

// Rethrowing is the way to reach the exception behind the pointer. The pointer must not be null,
// which CapturePanic checks first.
std::string faultText(const std::exception_ptr& fault) {
  try {
    std::rethrow_exception(fault);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

}  // namespace

Status disableFtpIntegration() {
  log::Debug("Disabling ftp integration");
  return platform::CurrentCommandRunner().Run(settings::kAgentTool, {"config", "update", kDisableFtpJson},
                                              agentBinTimeout);
}

FailureWatchdog::FailureWatchdog(std::string path, std::function<Status()> cb,
                                 std::vector<std::string> crashCommand)
    : path_(std::move(path)),
      cb_(std::move(cb)),
      period_(std::chrono::hours(1)),
      limit_(10),
      enabled_(true),
      crashPeriodNs_(std::chrono::duration_cast<std::chrono::nanoseconds>(period_).count()),
      crashLimit_(limit_),
      crashEnabled_(enabled_),
      crashCommand_(std::move(crashCommand)) {
  // The pointers stay valid because crashCommand_ is const and lives as long as the watchdog. They
  // are gathered here so that a dying process need not allocate.
  for (const std::string& a : crashCommand_) crashArgv_.push_back(const_cast<char*>(a.c_str()));
  crashArgv_.push_back(nullptr);
}

void FailureWatchdog::Configure(Duration period, int64_t limit, bool enabled) {
  std::lock_guard lock(settingsMu_);
  period_ = period;
  limit_ = limit;
  enabled_ = enabled;
  // Stored under the same lock as the settings, so concurrent calls cannot leave the two sets with
  // values from different callers.
  crashPeriodNs_ = std::chrono::duration_cast<std::chrono::nanoseconds>(period).count();
  crashLimit_ = limit;
  crashEnabled_ = enabled;
}

FailureWatchdog::CrashView FailureWatchdog::ForCrash() const noexcept {
  return CrashView{path_.c_str(), crashPeriodNs_.load(), crashLimit_.load(), crashEnabled_.load(),
                   crashCommand_.empty() ? nullptr : crashArgv_.data()};
}

Duration FailureWatchdog::Period() const {
  std::lock_guard lock(settingsMu_);
  return period_;
}
int64_t FailureWatchdog::Limit() const {
  std::lock_guard lock(settingsMu_);
  return limit_;
}
bool FailureWatchdog::Enabled() const {
  std::lock_guard lock(settingsMu_);
  return enabled_;
}

void FailureWatchdog::RecordFailure(TimePoint now) {
  Duration period;
  int64_t limit;
  {
    std::lock_guard lock(settingsMu_);
    if (!enabled_) return;
    period = period_;
    limit = limit_;
  }

  bool tripped = false;
  {
    // Concurrent recordings would each read the old list and the last write would win;
    // one at a time, every failure is counted.
    std::lock_guard lock(recordMu_);
    FailureWatchdogRecord rec;
    // A missing file is an empty record, as at the first failure. On another read error the file
    // is left as it is and nothing trips.
    if (auto st = rec.ReadFromFile(path_); !st && !platform::IsNotExist(st.error())) {
      log::WithError(st.error()).Error("failed to read failure watchdog file: {}", st.error());
      return;
    }
    int64_t nowNs = UnixNanos(now);
    int64_t periodNs = std::chrono::duration_cast<std::chrono::nanoseconds>(period).count();
    // An entry exactly one period old is dropped. One later than now, after the clock was set
    // back, has a negative age and stays.
    std::erase_if(rec.Timestamps, [&](int64_t t) { return !WithinPeriod(nowNs, t, periodNs); });
    rec.Timestamps.push_back(nowNs);
    // A negative limit must become 0 before the cast, or it would turn into a huge size and never
    // trip.
    size_t keep = static_cast<size_t>(std::max<int64_t>(limit, 0));
    if (rec.Timestamps.size() > keep) {
      // Drops from the front, where the earliest recorded entries are. With limit 10, an eleventh
      // entry pushes out the first and ten remain, so the next failure within the period trips
      // again.
      rec.Timestamps.erase(
          rec.Timestamps.begin(),
          rec.Timestamps.begin() + static_cast<std::ptrdiff_t>(rec.Timestamps.size() - keep));
      tripped = true;
    }
    (void)rec.DumpToFile(path_);  // a file that cannot be written is not counted; the trip still acts
  }

  if (!tripped) return;
  // recordMu_ must be free by now: firstToolMissing below locks it again, and a std::mutex cannot
  // be taken twice by one thread.
  if (auto st = cb_(); !st) {
    const int64_t nowNs = UnixNanos(now);
    if (st.error().Errno() == ENOENT && !firstToolMissing(nowNs, period)) {
      log::WithError(st.error())
          .Debug("failed to execute callback (logged before in this period): {}", st.error());
      return;
    }
    log::WithError(st.error()).Error("failed to execute callback: {}", st.error());
  }
}

// A tool that is not installed stays missing: a service failing again and again (each
// restart a new process) logs that once per counting period, remembered in the file.
bool FailureWatchdog::firstToolMissing(int64_t nowNs, Duration period) {
  std::lock_guard lock(recordMu_);
  // The whole record is read and written back, so the failure times survive the change of this one
  // field.
  FailureWatchdogRecord rec;
  // Without a readable file nothing is known of an earlier message, so this one counts as the
  // first.
  if (auto st = rec.ReadFromFile(path_); !st && !platform::IsNotExist(st.error())) return true;
  int64_t periodNs = std::chrono::duration_cast<std::chrono::nanoseconds>(period).count();
  // Zero means that it was never logged.
  if (rec.ToolMissingLogged != 0 && WithinPeriod(nowNs, rec.ToolMissingLogged, periodNs)) return false;
  rec.ToolMissingLogged = nowNs;
  (void)rec.DumpToFile(path_);
  return true;
}

void FailureWatchdog::CapturePanic(const std::exception_ptr& fault) {
  if (!fault) return;
  // Comes before the check of Enabled, so the fault is noted even when the watchdog is off.
  NoteCapturedFault(fault);  // the terminate that follows must not count it again
  if (!Enabled()) return;
  log::Debug("Failure: {}", faultText(fault));
  RecordFailure(CurrentClock().Now());
}

FailureWatchdog& failureWatchdog() {
  static FailureWatchdog process(settings::kWatchdogFile, disableFtpIntegration,
                                 {settings::kAgentTool, "config", "update", kDisableFtpJson});
  // Looked up on each call, so an override takes effect at once and ends with its scope.
  FailureWatchdog* w = failureWatchdogSeam.Get();
  return w ? *w : process;
}

void InstallFaultCapture() {
  // Forwards to the watchdog of the moment, so a test's ScopedFailureWatchdog is honoured.
  struct Forwarder final : FaultRecorder {
    void CapturePanic(const std::exception_ptr& fault) override { failureWatchdog().CapturePanic(fault); }
  };
  // Static because the seam keeps the pointer after this function returns.
  static Forwarder forwarder;
  faultRecorderSeam.Exchange(&forwarder);
}

}  // namespace zlk::lifecycle
