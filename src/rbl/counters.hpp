// The agent's blocklist counters (Success, Timeout, Errors) and the counter task that logs
// a warning every 300 seconds when time-outs or errors occurred. The Agent holds one of
// these per cycle and forwards countRBLResult and ServeLogRBLStat to it.
// Thread-safety: countRBLResult and Counts are safe from any thread (atomic adds); Start
// and Stop belong to the thread that starts and stops the agent.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <thread>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "base/sync.hpp"

namespace zlk::rbl {

struct RBLCheckCounts {
  int64_t Success = 0;
  int64_t Timeout = 0;
  int64_t Errors = 0;
};

class RBLStats {
 public:
  static constexpr std::chrono::seconds kPeriod{300};

  explicit RBLStats(Clock& clock = CurrentClock()) : clock_(clock) {}
  // Stops the counter task if it is still running.
  ~RBLStats();
  RBLStats(const RBLStats&) = delete;
  RBLStats& operator=(const RBLStats&) = delete;

  // Counts the error of one Check, or of a failed refresh: none or "no such host" is a
  // success; a time-out lookup error a time-out; anything else an error, logged.
  void countRBLResult(const std::optional<Error>& err);
  RBLCheckCounts Counts() const;

  // Starts ServeLogRBLStat on a thread of its own, under the failure watchdog's capture.
  void Start();
  // Hands the stop signal to the task through statsRBLCheckStop (waiting until the task
  // has taken it), then waits for its last comparison to end. Does nothing when not started.
  void Stop();
  // The counter task: every kPeriod, and once more on the stop signal, logs the growth of
  // the counters when Timeout or Errors grew.
  void ServeLogRBLStat();

  // Blocks until the task has finished n comparisons (real time, at most `limit`).
  bool WaitForPassesForTest(uint64_t n, std::chrono::milliseconds limit = std::chrono::seconds(10));

 private:
  Clock& clock_;
  std::atomic<int64_t> success_{0}, timeout_{0}, errors_{0};
  StopSignal wake_;                       // wakes the task's timed wait for the stop
  HandoffQueue<bool> statsRBLCheckStop_;  // carries the stop signal itself
  std::thread task_;
  std::mutex passesMu_;
  std::condition_variable passesCv_;
  uint64_t passes_ = 0;  // guarded by passesMu_
};

}  // namespace zlk::rbl
