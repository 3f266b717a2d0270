#include "rbl/counters.hpp"

#include <string>
#include <vector>

#include "base/fault.hpp"
#include "base/strings.hpp"
#include "log/log.hpp"
#include "rbl/lookup_error.hpp"

namespace zlk::rbl {

RBLStats::~RBLStats() {
  Stop();
}

void RBLStats::countRBLResult(const std::optional<Error>& err) {
  if (!err || EndsWith(err->Message(), kNoSuchHost)) {
    success_.fetch_add(1);
    return;
  }
  if (const LookupError* le = err->As<LookupError>(); le != nullptr && le->timeout) {
    timeout_.fetch_add(1);
    return;
  }
  errors_.fetch_add(1);
  log::WithError(*err).Error("RBL check: {}", *err);
}

RBLCheckCounts RBLStats::Counts() const {
  return RBLCheckCounts{success_.load(), timeout_.load(), errors_.load()};
}

void RBLStats::Start() {
  if (task_.joinable()) return;
  task_ = std::thread([this] { RunCaptured([this] { ServeLogRBLStat(); }); });
}

void RBLStats::Stop() {
  if (!task_.joinable()) return;
  wake_.Stop();
  statsRBLCheckStop_.Send(true);
  task_.join();
}

void RBLStats::ServeLogRBLStat() {
  RBLCheckCounts last;
  for (;;) {
    bool stopping = !clock_.SleepUntil(clock_.Now() + kPeriod, &wake_);
    // The stop signal is taken before the last comparison, so Stop waits for no timer.
    if (stopping) statsRBLCheckStop_.Receive();
    RBLCheckCounts now = Counts();
    int64_t success = now.Success - last.Success;
    int64_t timeout = now.Timeout - last.Timeout;
    int64_t errors = now.Errors - last.Errors;
    if (timeout > 0 || errors > 0) {
      log::With("fingerprint", std::vector<std::string>{"RBLCheckStatsHasErrors"})
          .With("success", success)
          .With("timeout", timeout)
          .With("errors", errors)
          .Warning("RBL Check requests stats: success={} timeout={} errors={}", success, timeout, errors);
    }
    last = now;
    {
      std::lock_guard lock(passesMu_);
      ++passes_;
    }
    passesCv_.notify_all();
    if (stopping) return;
  }
}

bool RBLStats::WaitForPassesForTest(uint64_t n, std::chrono::milliseconds limit) {
  std::unique_lock lock(passesMu_);
  return passesCv_.wait_for(lock, limit, [&] { return passes_ >= n; });
}

}  // namespace zlk::rbl
