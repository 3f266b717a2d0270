// Turns the client host of a request into the IP text used as a store key and sent to the
// IP-list service.
// Thread-safety: safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "base/clock.hpp"

namespace zlk::whitelist {

// An IP text is returned unchanged (no canonical rewriting); any other text is resolved
// through the system (platform::CurrentResolver) and the first address returned is given
// in canonical text. The empty text for an empty host, a failed lookup, no address, or a
// lookup that has not answered by `deadline` (the time limit of the request that asks).
std::string ToIP(std::string_view host, TimePoint deadline);

}  // namespace zlk::whitelist
