// Host-name resolution through the system (hosts file and DNS, as nsswitch says), so a
// test can answer lookups without touching the network.
// Thread-safety: the implementations are safe from any thread; a scoped override is
// installed and removed by a test while no other thread uses the seam.
#pragma once

#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/seam.hpp"

namespace zlk::platform {

class Resolver {
 public:
  virtual ~Resolver() = default;
  // The addresses of `host` in the order the system returns them, each in canonical text
  // (dotted decimal for IPv4 and IPv4-mapped IPv6, compressed lower case for IPv6).
  // An error when resolution fails; possibly an empty list.
  virtual Result<std::vector<std::string>> LookupHost(const std::string& host) = 0;
};

// getaddrinfo(3).
Resolver& SystemResolver();
// The process-wide seam: SystemResolver() unless a test installed another.
Resolver& CurrentResolver();

extern SeamSlot<Resolver*> resolverSeam;
using ScopedResolver = ScopedOverride<resolverSeam>;

}  // namespace zlk::platform
