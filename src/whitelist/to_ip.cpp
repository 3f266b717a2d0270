#include "whitelist/to_ip.hpp"

#include "base/ip.hpp"
#include "platform/bounded_lookup.hpp"
#include "whitelist/cidr.hpp"

namespace zlk::whitelist {

std::string ToIP(std::string_view host, TimePoint deadline) {
  if (host.empty()) return "";
  // A zoned address is an address too: the zone names a link of this host, not a client.
  if (std::string ip = CanonicalIP(host); !ip.empty()) return ip;
  auto addrs = platform::LookupHostBy(std::string(host), deadline);
  if (!addrs || addrs->empty()) return "";
  return CanonicalIP(addrs->front());
}

}  // namespace zlk::whitelist
