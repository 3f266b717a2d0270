/*
 * Sorts the outcome of blocklist checks into three atomic totals and has a background task log how
 * much they grew since its previous comparison. Counting threads only add to the totals; the task
 * subtracts the snapshot kept in last_, so no total is ever reset.
 */
#include "rbl/counters.hpp"

#include <string>
#include <vector>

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
  // A time-out wrapped in another error still counts here, while one that holds no lookup error
  // ends up in errors_.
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
  if (started_) return;
  started_ = true;
  // The stop ends the wait at once and the last comparison follows, so a stop waits for
  // no timer.
  auto st = task_.StartEvery(
      kPeriod,
      [this] {
        logRBLStat();
        return true;
      },
      [this] { logRBLStat(); });
  if (!st) log::WithError(st.error()).Error("start RBL counter task: {}", st.error());
}

void RBLStats::Stop() {
  if (started_) task_.Stop();
}

void RBLStats::logRBLStat() {
  // The same snapshot gives the growth and becomes last_, so a count that arrives during the pass
  // shows up in the next one.
  RBLCheckCounts now = Counts();
  int64_t success = now.Success - last_.Success;
  int64_t timeout = now.Timeout - last_.Timeout;
  int64_t errors = now.Errors - last_.Errors;
  if (timeout > 0 || errors > 0) {
    log::With("fingerprint", std::vector<std::string>{"RBLCheckStatsHasErrors"})
        .With("success", success)
        .With("timeout", timeout)
        .With("errors", errors)
        .Warning("RBL Check requests stats: success={} timeout={} errors={}", success, timeout, errors);
  }
  last_ = now;
  {
    // Raised after the warning, so a test that has waited for this pass finds its log line.
    std::lock_guard lock(passesMu_);
    ++passes_;
  }
  passesCv_.notify_all();
}

bool RBLStats::WaitForPassesForTest(uint64_t n, std::chrono::milliseconds limit) {
  std::unique_lock lock(passesMu_);
  return passesCv_.wait_for(lock, limit, [&] { return passes_ >= n; });
}

}  // namespace zlk::rbl
