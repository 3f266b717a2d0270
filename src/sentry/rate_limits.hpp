// The error-reporting service's rate-limit answers: how long it asks us to send nothing.
// X-Sentry-Rate-Limits names a pause per category ("60:error;default:organization"); else a
// 429 carries Retry-After, or means a minute. We send only events, which fall under the
// categories "error" and "default" (and limits naming no category), so other categories
// are ignored. A failed upload is never retried: while limited, new events are dropped.
// Thread-safety: none; the owner guards it.
#pragma once

#include <map>
#include <string>

#include "base/clock.hpp"
#include "http/http.hpp"

namespace zlk::sentry {

class RateLimits {
 public:
  // Reads the limits of one answer, whatever its status; a later deadline wins.
  void Update(const http::Response& resp, TimePoint now);
  // True while an event may not be sent.
  bool Limited(TimePoint now) const;
  // When sending may start again (the epoch when never limited).
  TimePoint Until() const;

 private:
  void limit(const std::string& category, double seconds, TimePoint now);
  std::map<std::string, TimePoint> until_;  // "" stands for every category
};

}  // namespace zlk::sentry
