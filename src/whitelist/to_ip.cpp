/*
 * Tries the parser first, so an IP text costs no lookup, and folds every lookup failure into the
 * empty text.
 */
#include "whitelist/to_ip.hpp"

#include "platform/bounded_lookup.hpp"
#include "whitelist/cidr.hpp"

namespace zlk::whitelist {

std::string ToIP(std::string_view host, TimePoint deadline) {
  if (host.empty()) return "";
  if (ParseIP(host)) return std::string(host);
  auto addrs = platform::LookupHostBy(std::string(host), deadline);
  if (!addrs || addrs->empty()) return "";
  return addrs->front();
}

}  // namespace zlk::whitelist
