// Counting one failed attempt in a record, with the record's size bounded.
// Thread-safety: pure functions over a caller-owned Record.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "config/config.hpp"
#include "store/record.hpp"

namespace zlk::store {

// The fewest attempt entries a record keeps; see AttemptCap.
inline constexpr size_t kMinAttemptCap = 16;

// How many attempt entries a record of rule `cfg` keeps at most: the larger of the rule's
// attempts and kMinAttemptCap.
size_t AttemptCap(const config::LockConfig& cfg);

// Drops what expired before `now`, counts `attempt` (a known identifier keeps its first
// expiry, so a repeated attempt counts once per period), sets the lock when the attempts that
// still count reach the rule's limit and no lock is in force, and then drops the entries that
// expire first until at most AttemptCap(cfg) remain. Returns whether the record changed.
bool AddAttempt(Record& r, std::string_view attempt, int64_t now, const config::LockConfig& cfg);

}  // namespace zlk::store
