#include "whitelist/to_ip.hpp"

#include "platform/resolver.hpp"
#include "whitelist/cidr.hpp"

namespace zlk::whitelist {

std::string ToIP(std::string_view host) {
  if (host.empty()) return "";
  if (ParseIP(host)) return std::string(host);
  auto addrs = platform::CurrentResolver().LookupHost(std::string(host));
  if (!addrs || addrs->empty()) return "";
  return addrs->front();
}

}  // namespace zlk::whitelist
