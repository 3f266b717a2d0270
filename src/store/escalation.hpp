// Repeat offenders wait longer: the escalation level of an IP, a network or a pair, kept
// as a record of its own (EscalationKey) so that it survives restarts.
//
// The level is the number of locks in a row that the store still remembers. A lock that
// starts at level L-1 lasts base x factor^(L-1) (at most the configured maximum, never less
// than the base) and leaves level L behind. The level then falls by one after each quiet
// period as long as the lock it would give: L falls to L-1 once no lock has started for
// Duration(L) after the lock's end, then to L-2 after a further Duration(L-1), and so on.
// So an address whose owner mistypes a password now and then is back at level 0 long
// before the next time (a lock a week gives the base lock every time), while one that comes
// back at each lock end climbs at once.
//
// Record form: no lock, and one entry per remembered level, "1" to "L", whose expiry is the
// moment the level falls below that number. Entries of lower numbers expire later, so the
// entries in force are always "1" to the current level, the sweep drops the others as it
// drops any attempt, and it deletes the record once the level is back at 0.
// Thread-safety: pure functions.
#pragma once

#include <cstdint>
#include <string>

#include "config/config.hpp"
#include "store/record.hpp"

namespace zlk::store {

// The highest level kept: beyond it every lock lasts the maximum already.
inline constexpr int kMaxEscalationLevel = 24;

// The level remembered at `now`.
int EscalationLevel(const Record& r, int64_t now);
// How long a lock lasts that starts while `level` locks are remembered (level 0: `base`).
int64_t EscalatedTimeout(int64_t base, int level, const config::EscalationConfig& cfg);
// The record left by a lock that ends at `lockEnd` and was started at level `before`.
Record EscalationAfterLock(int before, int64_t lockEnd, int64_t base, const config::EscalationConfig& cfg);
// "3rd lock in a row, next 40 min" for an explanation, or "no lock remembered, next 5 min".
std::string EscalationText(int level, int64_t base, const config::EscalationConfig& cfg);

}  // namespace zlk::store
