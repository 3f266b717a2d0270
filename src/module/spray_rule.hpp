// The spray rule as the module's decision and the FTP relay apply it. A check that carries
// a password marked sprayed is refused unless it comes from a place the account is known
// to log in from; it is no failed attempt (nothing was verified) and locks nothing. A
// failure with such a password locks its source address at once, as the IP rule would.
// Thread-safety: as the decision: the parts consulted do their own locking.
#pragma once

#include <string>
#include <string_view>

#include "base/trace.hpp"
#include "module/deps.hpp"

namespace zlk::module {

// True when a check of `account` from `ip` with password identifier `pwid` is refused by
// the spray rule (kSprayedPasswordText). A failed lookup of the account's places is
// logged and refuses nothing.
bool SprayRefuses(const Context& ctx, std::string_view pwid, std::string_view account, std::string_view ip);

// Counts one failed login with `pwid`, and locks `ip` when the password is sprayed.
void SprayFailed(const Context& ctx, std::string_view pwid, std::string_view account, std::string_view ip);

// For the operator's explanation: how many passwords are marked.
void SprayTrace(const Context& ctx, Trace& trace);

}  // namespace zlk::module
