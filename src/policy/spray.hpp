// Password spray: one password tried on many accounts, a few per address, below every
// per-account and per-address threshold. Failures are counted per password identifier (a
// keyed hash of the password alone, never the password) by distinct account in a sliding
// window; a password that failed on `accounts` distinct accounts within the window is
// marked sprayed until `lockSeconds` after its last failure.
//
// Memory is fixed at construction, whatever the traffic. A flood of distinct passwords
// (credential stuffing, each tried once) must not push out a password being sprayed, so
// the counting has two tiers: every new identifier lands in a large set-associative table
// that remembers its first account; only an identifier seen failing on a second account
// is promoted to the tracked tier, where its distinct accounts and sources are kept. A
// stuffing flood never promotes (each password meets one account), and the tracked tier,
// when full, gives up the entry with the fewest accounts in the window. The price of the
// fixed memory: two failures of one password must come within about half the first tier's
// size of other new passwords of each other to be seen together.
// Thread-safety: every member is safe from any thread (one mutex).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace zlk::policy {

struct SpraySettings {
  int accounts = 0;           // distinct accounts that mark a password; 0: off
  int64_t windowSeconds = 0;  // the sliding window those accounts are counted in
  int64_t lockSeconds = 0;    // how long a marked password stays marked after its last failure
};

class SprayCounter {
 public:
  // The most distinct accounts (and sources) a tracked password keeps: the mark needs at
  // most this many, and the log line says "at least" past it.
  static constexpr int kMaxAccounts = 64;
  static constexpr size_t kNewSets = 1 << 17;  // two identifiers each: 262,144 remembered
  static constexpr size_t kTracked = 4096;     // passwords failing on several accounts
  static constexpr size_t kMarked = 4096;      // marked passwords kept at once

  explicit SprayCounter(SpraySettings s);

  struct Outcome {
    bool sprayed = false;      // the password is marked (before or by this failure)
    bool newlyMarked = false;  // this failure marked it
    int accounts = 0;          // distinct accounts in the window (tracked passwords)
    int sources = 0;           // distinct sources in the window
    // What this failure adds to a count shared with other hosts: the hashes of the
    // accounts it brings to the password's tracked set (its own; the first account's too
    // when this failure promoted the password). None for a password that has failed on
    // one account only, so a flood of distinct passwords is never shared.
    std::array<uint64_t, 2> shared{};
    int sharedCount = 0;
  };
  // One failed login with password `pwid` on `account` from `source` ("" when unknown).
  Outcome Failed(uint64_t pwid, std::string_view account, std::string_view source, int64_t now);
  // Marks `pwid` until `until` on the word of another host's count, beside the local
  // marks and bounded as they are; a later end already held stays.
  void MarkShared(uint64_t pwid, int64_t until, int64_t now);
  // Whether `pwid` is marked now.
  bool Sprayed(uint64_t pwid, int64_t now);
  // Marked passwords in force now.
  size_t InForce(int64_t now);
  // The bytes the counter holds at most.
  static size_t MemoryBound();

 private:
  struct NewSlot {
    uint64_t pwid = 0;
    uint64_t account = 0;
    uint64_t source = 0;  // 0: unknown
    int64_t seen = 0;     // 0: empty
  };
  struct Seen {
    uint64_t hash = 0;
    int64_t at = 0;
  };
  struct Tracked {
    uint64_t pwid = 0;
    std::array<Seen, kMaxAccounts> accounts{};
    std::array<Seen, kMaxAccounts> sources{};
    int64_t last = 0;
    int counted = 0;  // accounts in the window at `last`
  };

  static int note(std::array<Seen, kMaxAccounts>& set, uint64_t hash, int64_t now, int64_t window);
  int inWindow(const std::array<Seen, kMaxAccounts>& set, int64_t now) const;
  Tracked* promote(const NewSlot& first);
  void mark(uint64_t pwid, int64_t until, int64_t now);

  const SpraySettings s_;
  std::mutex mu_;
  std::vector<NewSlot> new_;                        // kNewSets * 2, guarded by mu_
  std::vector<Tracked> tracked_;                    // kTracked entries, guarded by mu_
  std::unordered_map<uint64_t, size_t> trackedAt_;  // pwid -> index in tracked_, guarded by mu_
  std::unordered_map<uint64_t, int64_t> marked_;    // pwid -> marked until, guarded by mu_
  size_t used_ = 0;                                 // tracked_ entries in use, guarded by mu_
};

// The identifier's 64 bits from its 16 hex digits, or 0 (no identifier) for any other text.
uint64_t ParsePasswordId(std::string_view hex);

}  // namespace zlk::policy
