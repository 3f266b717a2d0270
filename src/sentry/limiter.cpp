#include "sentry/limiter.hpp"

#include "base/strings.hpp"

namespace zlk::sentry {

void Random::Seed(uint64_t seed) {
  std::lock_guard lock(mu_);
  gen_.seed(seed);
}

double Random::Float64() {
  std::lock_guard lock(mu_);
  // The top 53 bits make an exact double in [0, 1), the same on every platform.
  return static_cast<double>(gen_() >> 11) * 0x1.0p-53;
}

Random& ProcessRandom() {
  static Random* r = new Random();  // never destroyed: hooks may fire during exit
  return *r;
}

bool errHasSuffixRateLimit::IsLimited(const Error& e) const {
  if (!EndsWith(e.Message(), err_.Message())) return false;
  if (rs_ < 0 || rs_ > 1) return false;
  return rs_ > rng_->Float64();
}

}  // namespace zlk::sentry
