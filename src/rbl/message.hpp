// DNS messages of a blocklist lookup, built and read with ldns: the query we send and the
// classification of the reply into listed, not listed (NXDOMAIN or no address record)
// with its negative-caching time, or a lookup error.
// Thread-safety: pure functions; a Packet is owned by one thread at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/error.hpp"

struct ldns_struct_pkt;

namespace zlk::rbl {

inline constexpr uint16_t kTypeA = 1;
inline constexpr uint16_t kTypeAAAA = 28;

struct PacketFree {
  void operator()(ldns_struct_pkt* p) const;
};
using Packet = std::unique_ptr<ldns_struct_pkt, PacketFree>;

// A standard query (RD set, one question of class IN, no EDNS) in wire format.
zlk::Result<std::vector<uint8_t>> BuildQuery(const std::string& name, uint16_t qtype, uint16_t id);

// The decoded message, or nullptr when the bytes are not a DNS message.
Packet ParseMessage(std::span<const uint8_t> wire);

// The outcome of one exchange: listed, NXDOMAIN, the time the answer may be trusted, or
// an error (then listed and nx are false and ttl is 0).
struct rblAnswer {
  bool listed = false;
  bool nx = false;
  std::chrono::seconds ttl{0};
  std::optional<Error> err;
};

// Classifies the reply to the query (name, qtype) asked of server; `transportErr` is set
// when no reply came.
rblAnswer classifyRBLAnswer(const ldns_struct_pkt* reply, const std::optional<Error>& transportErr,
                            const std::string& name, const std::string& server, uint16_t qtype);

}  // namespace zlk::rbl
