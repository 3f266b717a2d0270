#include "lifecycle/watchdog.hpp"

#include <algorithm>
#include <atomic>
#include <limits>

#include "lifecycle/watchdog_record.hpp"
#include "log/log.hpp"
#include "platform/app_fs.hpp"
#include "platform/command.hpp"
#include "zlk/settings.hpp"

namespace zlk::lifecycle {

namespace {

std::atomic<FailureWatchdog*> g_override{nullptr};

std::string faultText(const std::exception_ptr& fault) {
  try {
    std::rethrow_exception(fault);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

// now - t < period, in 128 bits: the file may hold any int64, so the difference may not fit.
bool withinPeriod(int64_t now, int64_t t, int64_t period) {
  return static_cast<__int128>(now) - static_cast<__int128>(t) < static_cast<__int128>(period);
}

}  // namespace

Status disableFtpIntegration() {
  log::Debug("Disabling ftp integration");
  return platform::CurrentCommandRunner().Run(
      settings::kAgentTool, {"config", "update", R"({"PAM": {"ftp_protection": false}})"}, agentBinTimeout);
}

FailureWatchdog::FailureWatchdog(std::string path, std::function<Status()> cb)
    : path_(std::move(path)),
      cb_(std::move(cb)),
      period_(std::chrono::hours(1)),
      limit_(10),
      enabled_(true) {}

void FailureWatchdog::Configure(Duration period, int64_t limit, bool enabled) {
  std::lock_guard lock(settingsMu_);
  period_ = period;
  limit_ = limit;
  enabled_ = enabled;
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
    if (auto st = rec.ReadFromFile(path_); !st && !platform::IsNotExist(st.error())) {
      log::WithError(st.error()).Error("failed to read failure watchdog file: {}", st.error());
      return;
    }
    int64_t nowNs = UnixNanos(now);
    int64_t periodNs = std::chrono::duration_cast<std::chrono::nanoseconds>(period).count();
    std::erase_if(rec.Timestamps, [&](int64_t t) { return !withinPeriod(nowNs, t, periodNs); });
    rec.Timestamps.push_back(nowNs);
    size_t keep = static_cast<size_t>(std::max<int64_t>(limit, 0));
    if (rec.Timestamps.size() > keep) {
      rec.Timestamps.erase(
          rec.Timestamps.begin(),
          rec.Timestamps.begin() + static_cast<std::ptrdiff_t>(rec.Timestamps.size() - keep));
      tripped = true;
    }
    (void)rec.DumpToFile(path_);  // a file that cannot be written is not counted; the trip still acts
  }

  if (!tripped) return;
  if (auto st = cb_(); !st) log::WithError(st.error()).Error("failed to execute callback: {}", st.error());
}

void FailureWatchdog::CapturePanic(const std::exception_ptr& fault) {
  if (!fault || !Enabled()) return;
  log::Debug("Failure: {}", faultText(fault));
  RecordFailure(CurrentClock().Now());
}

FailureWatchdog& failureWatchdog() {
  static FailureWatchdog process(settings::kWatchdogFile, disableFtpIntegration);
  FailureWatchdog* w = g_override.load(std::memory_order_acquire);
  return w ? *w : process;
}

ScopedFailureWatchdog::ScopedFailureWatchdog(FailureWatchdog& w) : previous_(g_override.exchange(&w)) {}
ScopedFailureWatchdog::~ScopedFailureWatchdog() {
  g_override.store(previous_);
}

}  // namespace zlk::lifecycle
