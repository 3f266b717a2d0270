#include "platform/resolver.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>

namespace zlk::platform {

SeamSlot<Resolver*> resolverSeam;

namespace {

std::string addressText(const sockaddr* sa) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (sa->sa_family == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, buf, sizeof buf);
    return buf;
  }
  const in6_addr& a6 = reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr;
  if (IN6_IS_ADDR_V4MAPPED(&a6)) {
    // An IPv4 address in IPv6 clothing is written as the IPv4 address it is.
    inet_ntop(AF_INET, &a6.s6_addr[12], buf, sizeof buf);
  } else {
    inet_ntop(AF_INET6, &a6, buf, sizeof buf);
  }
  return buf;
}

// getaddrinfo reads more than host names: it stops at a NUL, and inet_aton lets it take
// "127.1", "0x7f.1" or "10.0.0.1 junk" as addresses. A name from a request must not turn
// into an address it does not spell out, so such texts are refused as unknown hosts.
bool isPlainName(const std::string& host) {
  if (host.empty()) return false;
  for (char c : host) {
    if (c == '\0' || c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f') return false;
  }
  in_addr a4;
  if (inet_aton(host.c_str(), &a4) != 0) return inet_pton(AF_INET, host.c_str(), &a4) == 1;
  return true;
}

class SystemResolverImpl final : public Resolver {
 public:
  Result<std::vector<std::string>> LookupHost(const std::string& host) override {
    if (!isPlainName(host)) return Fail(Error("lookup " + host + ": no such host"));
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;  // one entry per address, not one per socket type
    addrinfo* res = nullptr;
    const int rc = getaddrinfo(host.c_str(), nullptr, &hints, &res);
    if (rc != 0) {
      if (rc == EAI_SYSTEM) return Fail(Error::Wrap("lookup " + host, Error::FromErrno(errno)));
      return Fail(Error("lookup " + host + ": " + gai_strerror(rc)));
    }
    std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> owner(res, freeaddrinfo);
    std::vector<std::string> out;
    for (const addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
      if (ai->ai_addr == nullptr || (ai->ai_family != AF_INET && ai->ai_family != AF_INET6)) continue;
      out.push_back(addressText(ai->ai_addr));
    }
    return out;
  }
};

}  // namespace

Resolver& SystemResolver() {
  static SystemResolverImpl impl;
  return impl;
}

Resolver& CurrentResolver() {
  Resolver* p = resolverSeam.Get();
  return p ? *p : SystemResolver();
}

}  // namespace zlk::platform
