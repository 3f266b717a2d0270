// Sampling of chosen errors out of reporting, driven by a seedable generator.
// Thread-safety: Random is safe for concurrent use (mu_ guards gen_); the limiter is
// read-only after construction.
#pragma once

#include <cstdint>
#include <mutex>
#include <random>

#include "base/error.hpp"
#include "sentry/hook.hpp"

namespace zlk::sentry {

class Random {
 public:
  explicit Random(uint64_t seed = 1) : gen_(seed) {}
  void Seed(uint64_t seed);
  // Uniform in [0, 1).
  double Float64();

 private:
  std::mutex mu_;
  std::mt19937_64 gen_;  // guarded by mu_
};

// The process's generator; seeded from the clock at process start.
Random& ProcessRandom();

// Leaves out about `rs` of the errors whose message ends with err's message.
class errHasSuffixRateLimit final : public ErrorRateLimiter {
 public:
  errHasSuffixRateLimit(Error err, double rs, Random& rng) : err_(std::move(err)), rs_(rs), rng_(&rng) {}
  // False when the suffix does not match or the rate is outside [0, 1]; otherwise true
  // with probability rs.
  bool IsLimited(const Error& e) const override;

 private:
  Error err_;
  double rs_;  // rateSample
  Random* rng_;
};

}  // namespace zlk::sentry
