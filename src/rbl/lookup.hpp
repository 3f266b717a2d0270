// Asks DNS blocklist zones whether an address is listed. One check walks the zones in
// order under one deadline; per zone, A and AAAA are asked in parallel and the first
// listing (or an NXDOMAIN for A) settles the zone. The first listing zone ends the check.
// Thread-safety: no shared state; any number of checks may run at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "rbl/exchange.hpp"

namespace zlk::rbl {

// The answer of one zone about one address: exactly one of Listed and Error is set.
// A zone that does not list the address gives Error with the "no such host" LookupError.
struct Result {
  std::string Address;  // the address text as passed in
  bool Listed = false;
  std::chrono::seconds TTL{0};
  bool Error = false;
  std::optional<zlk::Error> ErrorType;  // why the zone did not list it; set with Error
};

// What rblLookupIP found for one zone: no Result when the text is not an IP address.
struct ZoneLookup {
  std::string zone;
  std::string ip;
  std::vector<Result> results;
};

struct CheckOutcome {
  bool listed = false;
  std::chrono::seconds ttl{0};
  std::optional<zlk::Error> err;  // the last zone's error, if any
  std::string zone;               // the zone that lists the address
};

// The reversed label form of a 4- or 16-byte address (IPv4-mapped IPv6 counts as IPv4):
// "10.2.0.192" for 192.0.2.10, 32 nibbles for IPv6, "" for any other length.
std::string ReverseIP(std::span<const uint8_t> ip);

// "<reversed>.<zone>" with a final dot.
std::string QueryName(const std::string& reversed, const std::string& zone);

// Asks one zone (A and AAAA in parallel) and fills r, whose Address the caller has set.
void query(SteadyTime deadline, const std::string& server, const std::string& zone,
           const std::string& reversed, Result& r);

// Asks one zone about the address text; no query for a text that is not an IP address.
ZoneLookup rblLookupIP(SteadyTime deadline, const std::string& server, const std::string& zone,
                       const std::string& ip);

// The whole check: zones in order, one deadline `timeout` from now for all of them.
// "" and "127.0.0.1" give not listed, TTL 0 and no error without any query.
CheckOutcome checkRBLWithTTL(const std::string& server, const std::vector<std::string>& zones,
                             const std::string& ip, std::chrono::nanoseconds timeout);

}  // namespace zlk::rbl
