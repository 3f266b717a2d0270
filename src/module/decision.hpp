// The authentication decision: what happens to one verified module request. "check"
// consults the IP-list service, the lockout store and the blocklist and answers;
// "failed" and "success" record the outcome of a login in the store and the statistics.
// Thread-safety: keeps no state of its own; runs on many connection tasks at once, the
// parts in Context do their own locking.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "module/deps.hpp"
#include "module/request.hpp"

namespace zlk::module {

// The reply bytes for `req`, or none ("failed", a cleared "success", any other type).
// `processName` names the peer process in the statistics source "<service>[<process>]".
std::optional<std::string> ProcessModuleRequest(const Context& ctx, const Request& req,
                                                std::string_view processName);

// Gives the peer's process name when called.
using ProcessNameSource = std::function<std::string()>;
// How a request's host becomes the client IP.
enum class HostNames {
  kResolve,  // a name is resolved, within the time limit the module states for the request
  kSkip,     // a name is not resolved and gives no client IP; an IP text is used as it is
};
// As above, calling `processName` only for a request that uses the name ("failed" and
// "success"): naming the peer takes several /proc reads, which a "check" does without.
std::optional<std::string> ProcessModuleRequest(const Context& ctx, const Request& req,
                                                const ProcessNameSource& processName,
                                                HostNames names = HostNames::kResolve);

// True when `host` is a name, which becomes the client IP only through a lookup.
bool HostNeedsLookup(std::string_view host);

// What a "check" of `account` from `ip` (an IP text or empty) would answer now, each
// step told to `trace` by the decision itself. The IP-list service and the blocklist are
// asked only when `live`; nothing is counted or logged as a refusal.
std::string ExplainCheck(const Context& ctx, const std::string& account, const std::string& ip, bool live,
                         Trace& trace);

}  // namespace zlk::module
