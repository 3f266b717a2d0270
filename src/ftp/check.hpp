// The agent's own checks of an FTP login (IP-list service, lockout store, blocklist).
// Thread-safety: safe from any number of connection tasks at once; the parts consulted
// do their own locking.
#pragma once

#include <string>
#include <string_view>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "module/deps.hpp"

namespace zlk::ftp {

// The refusal message for `account` from `ip` (with `pwid`, the password's identifier for
// the spray rule, or empty), or "" when the login may go on. A failed IP-list query or lock
// query is logged and does not refuse the login.
std::string ftpCheck(const module::Context& ctx, std::string_view account, std::string_view ip,
                     std::string_view pwid = {});

// A duration in whole seconds in the compact form "1s", "1m30s", "1h0m0s".
std::string compactSeconds(int64_t seconds);

}  // namespace zlk::ftp
