// The agent's blocklist counters (Success, Timeout, Errors) and the counter task
// (ServeLogRBLStat) that logs a warning every 300 seconds when time-outs or errors
// occurred. The Agent holds one of these per cycle and forwards countRBLResult to it.
// Thread-safety: countRBLResult and Counts are safe from any thread (atomic adds); Start
// and Stop belong to the thread that starts and stops the agent.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "base/task.hpp"

namespace zlk::rbl {

struct RBLCheckCounts {
  int64_t Success = 0;
  int64_t Timeout = 0;
  int64_t Errors = 0;
};

class RBLStats {
 public:
  static constexpr std::chrono::seconds kPeriod{300};

  explicit RBLStats(Clock& clock = CurrentClock()) : task_("ServeLogRBLStat", clock) {}
  // Stops the counter task if it is still running.
  ~RBLStats();
  RBLStats(const RBLStats&) = delete;
  RBLStats& operator=(const RBLStats&) = delete;

  // Counts the error of one Check, or of a failed refresh: none or "no such host" is a
  // success; a time-out lookup error a time-out; anything else an error, logged.
  void countRBLResult(const std::optional<Error>& err);
  RBLCheckCounts Counts() const;

  // Starts the counter task: every kPeriod, and once more when stopped, it logs the
  // growth of the counters when Timeout or Errors grew. A second start does nothing.
  void Start();
  // Stops the task at once (no timer is waited for), after its last comparison. Does
  // nothing when not started.
  void Stop();

  // Blocks until the task has finished n comparisons (real time, at most `limit`).
  bool WaitForPassesForTest(uint64_t n, std::chrono::milliseconds limit = std::chrono::seconds(10));

 private:
  // One comparison: logs the growth since the previous one.
  void logRBLStat();

  std::atomic<int64_t> success_{0}, timeout_{0}, errors_{0};
  RBLCheckCounts last_;  // touched by the task only
  bool started_ = false;
  std::mutex passesMu_;
  std::condition_variable passesCv_;
  uint64_t passes_ = 0;  // guarded by passesMu_
  BackgroundTask task_;  // last: stopped before the rest goes
};

}  // namespace zlk::rbl
