// The agent's own checks of an FTP login (IP-list service, lockout store, blocklist),
// and the time limit that keeps them from holding up a login for long.
// Thread-safety: safe from any number of connection tasks at once; the parts consulted
// do their own locking.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "module/deps.hpp"

namespace zlk::ftp {

// Runs a task on a thread of its own, counted in the agent's group of connection tasks
// (so the stop waits for a check still running) and inside the failure watchdog's fault
// capture: the agent passes its ConnServer's Go. Fails when the task could not be
// started; it is then not run.
using TaskRunner = std::function<Status(std::function<void()>)>;

// The refusal message for `account` from `ip`, or "" when the login may go on. A failed
// IP-list query or lock query is logged and does not refuse the login.
std::string ftpCheck(const module::Context& ctx, std::string_view account, std::string_view ip);

// ftpCheck under the configured check time limit, which ends at `deadline` (the caller
// starts it before resolving the peer, so the login waits one limit for both). When the
// deadline passes first, the login is let through ("") and the late result is dropped; the
// task still finishes its work. Without a configured limit the deadline is not used.
std::string ftpCheckWithin(const module::Context& ctx, const TaskRunner& run, std::string_view account,
                           std::string_view ip, TimePoint deadline);

// A duration in whole seconds in the compact form "1s", "1m30s", "1h0m0s".
std::string compactSeconds(int64_t seconds);

}  // namespace zlk::ftp
