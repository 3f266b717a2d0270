/*
 * Computes how long repeated locks last and how the remembered level decays, using only the times,
 * records and settings passed in. EscalationAfterLock writes one expiry per level into a record,
 * and EscalationLevel later recovers the level by counting the entries still in force. Lock
 * lengths, quiet periods and the explanation text all come from EscalatedTimeout.
 */
#include "store/escalation.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace zlk::store {

namespace {

std::string ordinal(int n) {
  const int tens = n % 100;
  const char* suffix = "th";
  // 11 to 13 keep "th" despite their last digit: 11 gives "11th", but 21 gives "21st".
  if (tens < 11 || tens > 13) {
    if (n % 10 == 1) suffix = "st";
    if (n % 10 == 2) suffix = "nd";
    if (n % 10 == 3) suffix = "rd";
  }
  return fmt::format("{}{}", n, suffix);
}

std::string minutes(int64_t seconds) {
  return seconds % 60 == 0 ? fmt::format("{} min", seconds / 60) : fmt::format("{} s", seconds);
}

}  // namespace

int EscalationLevel(const Record& r, int64_t now) {
  int level = 0;
  for (const auto& [id, expiry] : r.Attempts) {
    if (expiry >= now) ++level;
  }
  return std::min(level, kMaxEscalationLevel);
}

int64_t EscalatedTimeout(int64_t base, int level, const config::EscalationConfig& cfg) {
  if (!cfg.IsEnabled() || base <= 0) return base;
  const int64_t ceiling = std::max(base, cfg.MaxSeconds);
  int64_t d = base;
  for (int i = 0; i < level && d < ceiling; ++i) {
    // Checked before multiplying: the ceiling is at most some 19 years, the factor 10.
    d = d > ceiling / cfg.Factor ? ceiling : d * cfg.Factor;
  }
  return std::min(d, ceiling);
}

Record EscalationAfterLock(int before, int64_t lockEnd, int64_t base, const config::EscalationConfig& cfg) {
  const int level = std::min(before + 1, kMaxEscalationLevel);
  Record r;
  int64_t falls = lockEnd;
  // Goes from the highest level down because falls accumulates: lock end 1000, base 300, factor 2
  // and level 3 give 3400, 4600 and 5200.
  for (int i = level; i >= 1; --i) {
    falls += EscalatedTimeout(base, i, cfg);
    r.Attempts.emplace(std::to_string(i), falls);
  }
  return r;
}

std::string EscalationText(int level, int64_t base, const config::EscalationConfig& cfg) {
  const std::string next = minutes(EscalatedTimeout(base, level, cfg));
  if (level == 0) return "no lock remembered, next " + next;
  return fmt::format("{} lock in a row, next {}", ordinal(level), next);
}

}  // namespace zlk::store
