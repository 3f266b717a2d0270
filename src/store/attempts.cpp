#include "store/attempts.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include "store/database_internal.hpp"

namespace zlk::store {

// Why a cap keeps the decisions: a record is locked at some moment exactly when its
// `Attempts` latest expiries are still ahead of that moment, and dropping the entries that
// expire first never removes one of those while at least `Attempts` entries remain. Without
// a cap, one account attacked with a new password on every try grows a record that each
// further attempt decodes and re-encodes under its record lock, so the cost of a login
// would grow with the length of the attack. What a full record forgets is an identifier it
// dropped: should that one come back, it counts again, with a new expiry. That can only
// follow more distinct failures than the cap within one period, which locked the record
// already; after them, identifiers that come back can lock it again where the unbounded
// record would not. 16 is where that is worth it: above `Attempts` it lets an operator
// raise the rule to 16 during an attack without the records forgetting attempts the new
// rule counts, while every entry beyond costs each attempt of an attack a decode and an
// encode, and LevelDB writes the whole record again on each attempt and in each compaction
// that carries it. Measured on a million records: with 16 the agent's CPU per attempt
// stayed flat through 240 000 failed logins; with 64 it climbed by half while the records
// filled.
size_t AttemptCap(const config::LockConfig& cfg) {
  return std::max(kMinAttemptCap, static_cast<size_t>(std::max(cfg.Attempts, 0)));
}

namespace {

void dropEarliest(Record& r, size_t cap) {
  const size_t excess = r.Attempts.size() - cap;
  std::vector<std::pair<int64_t, std::string_view>> order;
  order.reserve(r.Attempts.size());
  for (const auto& [id, expiry] : r.Attempts) order.emplace_back(expiry, id);
  std::nth_element(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(excess), order.end());
  // Copies first: erasing invalidates the views into the map's keys.
  std::vector<std::string> drop;
  drop.reserve(excess);
  for (size_t i = 0; i < excess; ++i) drop.emplace_back(order[i].second);
  for (const auto& id : drop) r.Attempts.erase(id);
}

}  // namespace

bool AddAttempt(Record& r, std::string_view attempt, int64_t now, const config::LockConfig& cfg) {
  bool changed = PruneRecord(r, now);
  if (r.Attempts.try_emplace(std::string(attempt), now + cfg.Period).second) changed = true;
  // A lock in force is not extended; an ended one is set again at once when the attempts
  // that still count reach the limit.
  if (r.LockExpireAt == 0 && static_cast<int64_t>(r.Attempts.size()) >= cfg.Attempts) {
    r.LockExpireAt = now + cfg.Timeout;
    changed = true;
  }
  if (const size_t cap = AttemptCap(cfg); r.Attempts.size() > cap) dropEarliest(r, cap);
  return changed;
}

}  // namespace zlk::store
