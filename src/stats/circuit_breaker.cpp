/*
 * Guards a request with a closed, open and half-open state. Execute asks beforeRequest for
 * admission, runs the request without the lock, and reports the outcome to afterRequest with the
 * generation number it was given. No timer runs: time-based changes happen in currentStateLocked,
 * when a call next asks for the state. Functions ending in Locked expect mu_ to be held.
 */
#include "stats/circuit_breaker.hpp"

#include <algorithm>

namespace zlk::stats {

CircuitBreaker::CircuitBreaker(BreakerSettings settings, Clock& clock)
    : settings_(std::move(settings)), clock_(clock) {
  std::lock_guard lock(mu_);
  newGenerationLocked(clock_.Now());
}

BreakerState CircuitBreaker::State() {
  TimePoint now = clock_.Now();
  std::lock_guard lock(mu_);
  return currentStateLocked(now);
}

BreakerCounts CircuitBreaker::Counts() {
  std::lock_guard lock(mu_);
  return counts_;
}

Status CircuitBreaker::Execute(const std::function<Status()>& request) {
  auto generation = beforeRequest();
  if (!generation) return Fail(generation.error());
  Status result;
  try {
    result = request();
  } catch (...) {
    // Without this, a throwing half-open trial would keep its slot for good, and no result would
    // ever move the breaker on.
    afterRequest(*generation, false);
    throw;
  }
  afterRequest(*generation, result.has_value());
  return result;
}

Result<uint64_t> CircuitBreaker::beforeRequest() {
  TimePoint now = clock_.Now();
  std::lock_guard lock(mu_);
  BreakerState state = currentStateLocked(now);
  if (state == BreakerState::Open) return Fail(Error(kBreakerOpen, "zlk::stats::BreakerOpen"));
  // A maxRequests of 0 counts as 1. Otherwise no trial could run, and half-open has no expiry that
  // would end it.
  if (state == BreakerState::HalfOpen && counts_.Requests >= std::max<uint32_t>(settings_.maxRequests, 1)) {
    return Fail(Error(kBreakerTooManyRequests, "zlk::stats::BreakerTooManyRequests"));
  }
  // Counted at admission, so trials still running use up the half-open allowance.
  ++counts_.Requests;
  return generation_;
}

void CircuitBreaker::afterRequest(uint64_t generation, bool success) {
  TimePoint now = clock_.Now();
  std::lock_guard lock(mu_);
  // Must come before the generation check, because it may itself start a new generation when the
  // window has run out during the request.
  BreakerState state = currentStateLocked(now);
  // A result from an earlier generation says nothing about the present one.
  if (generation != generation_) return;
  if (success) {
    ++counts_.TotalSuccesses;
    ++counts_.ConsecutiveSuccesses;
    counts_.ConsecutiveFailures = 0;
    if (state == BreakerState::HalfOpen &&
        counts_.ConsecutiveSuccesses >= std::max<uint32_t>(settings_.maxRequests, 1)) {
      setStateLocked(BreakerState::Closed, now);
    }
    return;
  }
  ++counts_.TotalFailures;
  ++counts_.ConsecutiveFailures;
  counts_.ConsecutiveSuccesses = 0;
  // One failed trial reopens the breaker, whereas the closed state asks readyToTrip, by default
  // true from the sixth failure in a row. That callback runs under mu_, so it must not call back
  // into this breaker.
  if (state == BreakerState::HalfOpen || (state == BreakerState::Closed && settings_.readyToTrip(counts_))) {
    setStateLocked(BreakerState::Open, now);
  }
}

BreakerState CircuitBreaker::currentStateLocked(TimePoint now) {
  // The comparison is strict: at exactly the expiry time the old state still holds.
  if (expiry_ && *expiry_ < now) {
    if (state_ == BreakerState::Closed)
      newGenerationLocked(now);
    else if (state_ == BreakerState::Open)
      setStateLocked(BreakerState::HalfOpen, now);
  }
  return state_;
}

void CircuitBreaker::setStateLocked(BreakerState state, TimePoint now) {
  if (state_ == state) return;
  state_ = state;
  newGenerationLocked(now);
}

// Reads state_ to choose the expiry, so setStateLocked assigns the new state first.
void CircuitBreaker::newGenerationLocked(TimePoint now) {
  ++generation_;
  counts_ = BreakerCounts{};
  switch (state_) {
    case BreakerState::Closed:
      if (settings_.interval > Duration::zero())
        expiry_ = now + settings_.interval;
      else
        expiry_.reset();
      break;
    case BreakerState::Open: expiry_ = now + settings_.timeout; break;
    case BreakerState::HalfOpen: expiry_.reset(); break;
  }
}

}  // namespace zlk::stats
