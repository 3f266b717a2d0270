// A circuit breaker: after too many failures it refuses all requests for an open time,
// then lets a limited number of trial requests through (half-open) and closes again when
// they succeed. Every state change, and every end of the closed state's counting window,
// starts a new generation with zero counts; a result is counted only in the generation
// in which its request started. Time comes from the injected clock.
// Thread-safety: every operation is safe from any thread; one mutex guards the state and
// is never held while a request runs.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "base/clock.hpp"
#include "base/error.hpp"

namespace zlk::stats {

enum class BreakerState { Closed, HalfOpen, Open };

struct BreakerCounts {
  uint32_t Requests = 0;
  uint32_t TotalSuccesses = 0;
  uint32_t TotalFailures = 0;
  uint32_t ConsecutiveSuccesses = 0;
  uint32_t ConsecutiveFailures = 0;
};

struct BreakerSettings {
  std::string name;
  // Requests let through while half-open; the breaker closes after this many successes.
  uint32_t maxRequests = 1;
  // Counting window of the closed state; zero keeps the counts until a state change.
  Duration interval{};
  // How long the breaker stays open before it lets a trial through.
  Duration timeout = std::chrono::seconds(60);
  // Decides, after a failure in the closed state, whether the breaker opens.
  std::function<bool(const BreakerCounts&)> readyToTrip = [](const BreakerCounts& c) {
    return c.ConsecutiveFailures > 5;
  };
};

// The refusal texts, as callers see them.
inline constexpr const char* kBreakerOpen = "circuit breaker is open";
inline constexpr const char* kBreakerTooManyRequests = "too many requests";

class CircuitBreaker {
 public:
  explicit CircuitBreaker(BreakerSettings settings, Clock& clock = CurrentClock());
  CircuitBreaker(const CircuitBreaker&) = delete;
  CircuitBreaker& operator=(const CircuitBreaker&) = delete;

  const std::string& Name() const { return settings_.name; }
  // The state as of now (an open breaker whose time is up reads half-open).
  BreakerState State();
  BreakerCounts Counts();

  // Runs `request` if the breaker lets it through and returns its result, or refuses at
  // once with kBreakerOpen / kBreakerTooManyRequests without running it. An error result
  // counts as a failure, success as a success; an exception counts as a failure and is
  // passed on.
  Status Execute(const std::function<Status()>& request);

 private:
  Result<uint64_t> beforeRequest();
  void afterRequest(uint64_t generation, bool success);
  // The state at `now`, moving to a new generation or to half-open when time says so.
  BreakerState currentStateLocked(TimePoint now);
  void setStateLocked(BreakerState state, TimePoint now);
  void newGenerationLocked(TimePoint now);

  const BreakerSettings settings_;
  Clock& clock_;
  std::mutex mu_;
  BreakerState state_ = BreakerState::Closed;  // guarded by mu_
  uint64_t generation_ = 0;                    // guarded by mu_
  BreakerCounts counts_;                       // guarded by mu_
  std::optional<TimePoint> expiry_;            // guarded by mu_; none: no window end
};

}  // namespace zlk::stats
