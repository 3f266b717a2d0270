// IP addresses and a set of CIDR prefixes. IPv4 and IPv6 prefixes live in separate binary
// tries; an IPv4-mapped IPv6 address (::ffff:a.b.c.d) is the IPv4 address it carries, as
// an entry and as a query.
// Thread-safety: PrefixSet is a plain value; concurrent Contains calls are safe while no
// Insert runs.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "base/ip.hpp"

namespace zlk::whitelist {

// The address text parser lives in base, shared with the lockout store's key scheme.
using zlk::IPAddr;
using zlk::ParseIP;

struct Prefix {
  IPAddr addr;   // host bits cleared
  int bits = 0;  // in the address's own family: 0-32 when addr.Is4(), else 0-128
};

// "address/length". Host bits are cleared (10.1.2.3/8 is 10.0.0.0/8). An IPv4-mapped
// IPv6 address with a length of 96 or more is the IPv4 prefix of length - 96.
std::optional<Prefix> ParseCIDR(std::string_view text);

// A whole address as a prefix: /32 for IPv4 (mapped forms included), /128 otherwise.
Prefix HostPrefix(const IPAddr& addr);

class PrefixSet {
 public:
  void Insert(const Prefix& p);
  // True when some prefix of the address's family covers it.
  bool Contains(const IPAddr& addr) const;

 private:
  // A binary trie over address bits; a node marked terminal ends an inserted prefix.
  class Trie {
   public:
    void Insert(const uint8_t* bits, int len);
    bool Contains(const uint8_t* bits, int len) const;

   private:
    struct Node {
      uint32_t child[2] = {0, 0};  // 0: none (the root is never a child)
      bool terminal = false;
    };
    std::vector<Node> nodes_;
  };
  Trie v4_;
  Trie v6_;
};

}  // namespace zlk::whitelist
