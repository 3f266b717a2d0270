// What the authentication decision and the connection handlers consult: each outside
// part behind a small interface, so the decision can be tested with the real store and
// recording doubles for the rest, and the agent wires the real parts once per cycle.
// Thread-safety: Context is read-only once built; every interface here must be safe to
// call from many connection tasks at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "base/trace.hpp"
#include "config/config.hpp"
#include "config/shared_key.hpp"
#include "store/lock_status.hpp"

namespace zlk::module {

// How long a name in a request's host may take to resolve when the configuration gives
// the request no time limit of its own.
inline constexpr std::chrono::seconds kDefaultLookupLimit{5};

// The lockout store. An empty IP skips every IP-related rule.
class LockStore {
 public:
  virtual ~LockStore() = default;
  // The bit set of locks in force now.
  virtual Result<store::LockStatus> CheckLock(std::string_view ip, std::string_view account) = 0;
  // The same, telling each rule to `trace` as it is decided (the operator's explanation).
  virtual Result<store::LockStatus> CheckLockTraced(std::string_view ip, std::string_view account,
                                                    Trace& trace) {
    auto r = CheckLock(ip, account);
    if (r) trace.Step("locks", std::to_string(*r));
    return r;
  }
  // Records one failed attempt named by `attempt` (a credential fingerprint).
  virtual Status WriteAttempts(std::string_view ip, std::string_view account, std::string_view attempt) = 0;
  // Clears the account after a successful login.
  virtual Status RemoveSuccess(std::string_view ip, std::string_view account) = 0;
  // Whether the account is known to log in from `ip` (its success mark is in force).
  virtual Result<bool> Familiar(std::string_view ip, std::string_view account) {
    (void)ip, (void)account;
    return false;
  }
  // Locks `ip` now as the IP rule would, for at least `atLeast` seconds, naming `rule` in
  // the log line; false when it was locked already or is never locked.
  virtual Result<bool> LockIP(std::string_view ip, std::string_view rule, int64_t atLeast) {
    (void)ip, (void)rule, (void)atLeast;
    return false;
  }
};

// The password-spray counter. `pwid` is a request's password identifier (16 hex digits).
class PasswordSpray {
 public:
  virtual ~PasswordSpray() = default;
  struct Failure {
    bool sprayed = false;      // the password is marked sprayed (before or by this failure)
    bool newlyMarked = false;  // this failure marked it
    int accounts = 0, sources = 0;
  };
  virtual Failure Failed(std::string_view pwid, std::string_view account, std::string_view ip) = 0;
  virtual bool Sprayed(std::string_view pwid) = 0;
  // Marked passwords in force.
  virtual size_t InForce() = 0;
};

// The host product's IP-list service.
class IPList {
 public:
  virtual ~IPList() = default;
  // True when the service lists `ip` as white; false without asking for an empty IP.
  virtual Result<bool> Query(std::string_view ip) = 0;
};

// The DNS blocklist checker and the agent's counters of its outcomes.
class Blocklist {
 public:
  virtual ~Blocklist() = default;
  struct Verdict {
    bool listed = false;
    std::optional<Error> err;  // informational: a not-listed answer may carry one
  };
  // Whether `ip` is listed.
  virtual Verdict Check(std::string_view ip) = 0;
  // Counts the outcome of one Check (and logs real failures).
  virtual void CountResult(const std::optional<Error>& err) = 0;
  // For the operator: what the cache holds for `ip`, without asking anyone.
  virtual std::string CachedText(std::string_view ip) {
    (void)ip;
    return "no cache";
  }
};

// The statistics batches. Never fails.
class StatSink {
 public:
  virtual ~StatSink() = default;
  virtual void WriteStat(bool success, std::string_view source, std::string_view ip, std::string_view account,
                         std::string_view detail) = 0;
};

// One agent cycle's parts, as the handlers see them. Every pointer but `iplist` and `rbl` is required.
struct Context {
  const config::Config* cfg = nullptr;
  LockStore* db = nullptr;
  IPList* iplist = nullptr;  // none: the IP-list service is not asked (ip_list_service off)
  Blocklist* rbl = nullptr;  // none: blocklist checks are off
  StatSink* stats = nullptr;
  PasswordSpray* spray = nullptr;  // none: the spray rule is off
  // The client IP text of a request's host ("" when unknown, also when a name has not
  // resolved by `deadline`, the time limit of the request).
  std::function<std::string(std::string_view host, TimePoint deadline)> toIP;
  // The agent's request counter: the next request number (1 first, wrapping to 0).
  std::function<uint32_t()> nextRequestId;

  // The shared key in force, followed in its file; none: the configuration's key.
  config::SharedKeyFile* key = nullptr;

  // The key requests are signed with and fingerprints are keyed with, now.
  std::shared_ptr<const std::string> SharedKey() const {
    if (key != nullptr) return key->Get();
    return std::shared_ptr<const std::string>(std::shared_ptr<const std::string>(), &cfg->SharedKey);
  }

  // Both conditions count: a positive time-out and a checker that was built.
  bool BlocklistInEffect() const { return cfg->RBLTimeout > 0 && rbl != nullptr; }
};

}  // namespace zlk::module
