// What the lockout store asks outside parts, and what it tells them. The whitelist files
// implement the lookups, the fleet the shared locks and the lock observer; the store sees
// only the question, so it does not depend on how they are kept.
// Thread-safety: implementations must be safe to call from any number of threads.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace zlk::store {

// The account whitelist: accounts exempt from the account lock.
class UserLookup {
 public:
  virtual ~UserLookup() = default;
  virtual bool In(std::string_view user) = 0;
  // The same answer; when listed, `where` tells the operator what matched ("file:line").
  virtual bool In(std::string_view user, std::string& where) {
    where.clear();
    return In(user);
  }
};

// The account/IP whitelist: pairs exempt from the pair lock.
class UserIPLookup {
 public:
  virtual ~UserIPLookup() = default;
  virtual bool In(std::string_view user, std::string_view ip) = 0;
  // The same answer; when listed, `where` tells the operator what matched ("file:line").
  virtual bool In(std::string_view user, std::string_view ip, std::string& where) {
    where.clear();
    return In(user, ip);
  }
};

// The kinds of lock that may be known beyond this host. A network lock's subject is the
// network in CIDR form ("2001:db8:1:2::/64").
enum class LockKind { kAccount, kIP, kNet };

// Told when a lock starts on this host. Called after the attempt that set it is written,
// outside the record locks, on the caller's thread: it must not block.
class LockObserver {
 public:
  virtual ~LockObserver() = default;
  virtual void LockStarted(LockKind kind, std::string_view subject, int64_t lockEnd) = 0;
};

// Locks set by other hosts, consulted where the store's own lock of that kind is, so the
// same exemptions apply. Must answer from memory: it is on the login path.
class SharedLocks {
 public:
  virtual ~SharedLocks() = default;
  virtual bool Locked(LockKind kind, std::string_view subject, int64_t now) = 0;
};

}  // namespace zlk::store
