// What the lockout store asks the whitelists. The whitelist files implement these; the
// store sees only the question, so it does not depend on how lists are kept.
// Thread-safety: implementations must be safe to call from any number of threads.
#pragma once

#include <string_view>

namespace zlk::store {

// The account whitelist: accounts exempt from the account lock.
class UserLookup {
 public:
  virtual ~UserLookup() = default;
  virtual bool In(std::string_view user) = 0;
};

// The account/IP whitelist: pairs exempt from the pair lock.
class UserIPLookup {
 public:
  virtual ~UserIPLookup() = default;
  virtual bool In(std::string_view user, std::string_view ip) = 0;
};

}  // namespace zlk::store
