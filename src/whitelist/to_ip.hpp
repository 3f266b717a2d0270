// Turns the client host of a request into the IP text used as a store key and sent to the
// IP-list service.
// Thread-safety: safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "base/clock.hpp"

namespace zlk::whitelist {

// An address text (a zone suffix allowed) is returned in its one canonical text
// (CanonicalIP), so every spelling of one client is one key; any other text is resolved
// through the system (platform::CurrentResolver) and the first address returned is given
// in the same canonical text. The empty text for an empty host, a failed lookup, no address, or a
// lookup that has not answered by `deadline` (the time limit of the request that asks).
std::string ToIP(std::string_view host, TimePoint deadline);

}  // namespace zlk::whitelist
