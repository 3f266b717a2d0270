/*
 * Turns the rate limits in a service's answer into deadlines and tells whether sending must wait.
 * Update reads the limit header or, without one, a 429 status, and passes each pause to limit,
 * which keeps the latest deadline per category. Limited and Until then work from the furthest of
 * these.
 */
#include "sentry/rate_limits.hpp"

#include <charconv>
#include <cmath>
#include <string_view>
#include <vector>

#include "base/strings.hpp"

namespace zlk::sentry {

namespace {

// The service asks in seconds; anything longer than a day is taken as a day, so a
// garbled answer cannot silence reporting for the life of the process.
constexpr double kLongestPause = 86400;
constexpr double kDefaultPause = 60;

std::string_view trim(std::string_view s) {
  return Trim(s, " \t");
}

// Gives at least one part, even for empty text, so Update may read parts[0] unchecked. Empty parts
// are kept.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  for (;;) {
    size_t at = s.find(sep);
    out.push_back(s.substr(0, at));
    if (at == std::string_view::npos) return out;
    s.remove_prefix(at + 1);
  }
}

// Seconds as an integer or a decimal fraction; nothing else (no sign, no exponent).
bool parseSeconds(std::string_view s, double& out) {
  s = trim(s);
  if (s.empty() || s.find_first_not_of("0123456789.") != std::string_view::npos) return false;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  // The end check rejects text such as "1.2.3", where the conversion stops after "1.2".
  return ec == std::errc() && end == s.data() + s.size() && std::isfinite(out);
}

}  // namespace

void RateLimits::limit(const std::string& category, double seconds, TimePoint now) {
  // Capped before the conversion, so a huge number cannot overflow the duration.
  seconds = std::min(seconds, kLongestPause);
  TimePoint until = now + std::chrono::duration_cast<Duration>(std::chrono::duration<double>(seconds));
  auto [it, inserted] = until_.try_emplace(category, until);
  if (!inserted && it->second < until) it->second = until;
}

void RateLimits::Update(const http::Response& resp, TimePoint now) {
  if (std::string header = resp.Header("X-Sentry-Rate-Limits"); !trim(header).empty()) {
    for (std::string_view item : split(header, ',')) {
      auto parts = split(trim(item), ':');
      double seconds;
      // One unreadable item is skipped; the others still count.
      if (!parseSeconds(parts[0], seconds)) continue;
      std::string_view categories = parts.size() > 1 ? trim(parts[1]) : std::string_view();
      if (categories.empty()) {
        limit("", seconds, now);
        continue;
      }
      for (std::string_view c : split(categories, ';')) {
        c = trim(c);
        if (c == "error" || c == "default") limit(std::string(c), seconds, now);
      }
    }
    // A header that is present settles the matter, even if no item in it applied, so a 429 adds no
    // pause then.
    return;
  }
  if (resp.status != 429) return;
  double seconds;
  if (!parseSeconds(resp.Header("Retry-After"), seconds)) seconds = kDefaultPause;
  limit("", seconds, now);
}

bool RateLimits::Limited(TimePoint now) const {
  // At the deadline itself sending is allowed again.
  return now < Until();
}

TimePoint RateLimits::Until() const {
  TimePoint latest{};
  for (const auto& [category, until] : until_) latest = std::max(latest, until);
  return latest;
}

}  // namespace zlk::sentry
