// Host-name lookups that end by a deadline. getaddrinfo(3) has no time limit of its own
// (a silent DNS server holds it for the resolver's whole retry schedule), so the lookup
// runs on one of a few worker threads and the caller waits for it only until its deadline.
// A lookup the caller gave up on still ends on its worker; while every worker is held and
// the short queue is full, a new lookup fails at once as a time-out instead of adding
// threads without bound.
// Thread-safety: safe from any thread. The lookup itself goes through CurrentResolver(),
// read when the lookup is asked for, and waits go through CurrentClock().
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "base/clock.hpp"
#include "base/error.hpp"

namespace zlk::platform {

// The worker threads and the lookups that may wait for one.
inline constexpr size_t kLookupWorkers = 4;
inline constexpr size_t kLookupQueue = 64;

// CurrentResolver().LookupHost(host), or a time-out error (IsTimeout()) when `deadline`
// passes first or no worker can take the lookup.
Result<std::vector<std::string>> LookupHostBy(const std::string& host, TimePoint deadline);

// Blocks until no lookup is queued or running, so a test can release a resolver double
// and then destroy it.
void WaitLookupsIdleForTest();

}  // namespace zlk::platform
