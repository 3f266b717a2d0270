// FailureWatchdog counts failures of the service in a record file that survives restarts.
// When, counting the newest, more than Limit failures lie within the last Period, it runs
// its callback (by default disableFtpIntegration). A failure is a cycle of the run loop
// that failed, an exception escaping a task body run under RunCaptured, or a fatal signal
// or std::terminate (recorded by the crash path, crash_record.hpp).
// Thread-safety: every operation is safe from any thread. The settings are guarded by a
// mutex; recordings are serialised by another, held while the file is read, changed and
// rewritten, and released before the callback runs.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "base/fault.hpp"
#include "base/seam.hpp"

namespace zlk::lifecycle {

// The time limit of the host product's tool.
inline constexpr std::chrono::seconds agentBinTimeout{60};

// Switches the FTP integration off with the host product's tool:
// `tool config update '{"PAM": {"ftp_protection": false}}'`, run without a shell, with
// empty input and discarded output, killed after agentBinTimeout.
Status disableFtpIntegration();

class FailureWatchdog {
 public:
  // The start values: Period one hour, Limit 10, Enabled. `crashCommand` (program, then
  // its arguments) is what a dying process runs when the watchdog trips, in place of `cb`,
  // which cannot run there; empty: nothing is run.
  FailureWatchdog(std::string path, std::function<Status()> cb, std::vector<std::string> crashCommand = {});

  // The settings a cycle copies from its configuration. A negative Limit acts as 0
  // (every failure trips and the list is left empty).
  void Configure(Duration period, int64_t limit, bool enabled);
  Duration Period() const;
  int64_t Limit() const;
  bool Enabled() const;
  const std::string& Path() const { return path_; }

  // Records a failure at `now` (the caller passes the current time).
  void RecordFailure(TimePoint now);

  // For an exception escaping a task: logs "Failure: ..." and records a failure at the
  // current time (when enabled). The caller rethrows, so the process still ends abnormally.
  void CapturePanic(const std::exception_ptr& fault);

  // What the crash path (crash_record.hpp) reads without locks.
  struct CrashView {
    const char* path;
    int64_t periodNs;
    int64_t limit;
    bool enabled;
    char* const* command;  // null-terminated argv, or null
  };
  CrashView ForCrash() const noexcept;

 private:
  bool firstToolMissing(int64_t nowNs, Duration period);

  const std::string path_;
  const std::function<Status()> cb_;
  mutable std::mutex settingsMu_;
  Duration period_;      // guarded by settingsMu_
  int64_t limit_;        // guarded by settingsMu_
  bool enabled_;         // guarded by settingsMu_
  std::mutex recordMu_;  // serialises read-change-write of the record file
  // Copies of the settings for the crash path, which may not take settingsMu_.
  std::atomic<int64_t> crashPeriodNs_;
  std::atomic<int64_t> crashLimit_;
  std::atomic<bool> crashEnabled_;
  const std::vector<std::string> crashCommand_;
  std::vector<char*> crashArgv_;  // points into crashCommand_; set in the constructor
};

// The process-wide watchdog: path from the build settings, callback disableFtpIntegration,
// unless a test installed another.
FailureWatchdog& failureWatchdog();

extern SeamSlot<FailureWatchdog*> failureWatchdogSeam;
using ScopedFailureWatchdog = ScopedOverride<failureWatchdogSeam>;

// Makes the process-wide watchdog the process's fault recorder (base/fault.hpp), so
// that RunCaptured records an escaping exception as a failure. Called by
// InstallCrashCapture; calling it again changes nothing.
void InstallFaultCapture();

}  // namespace zlk::lifecycle
