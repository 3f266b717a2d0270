// The fleet's Redis layout: one key per shared lock and one channel per fleet, both under
// the fleet's name, and the JSON text that the key holds and the channel carries.
//   key     <name>:ip:<address>,  <name>:net:<network/bits>  or  <name>:account:<account name>
//   channel <name>:locks
//   value   {"v":1,"kind":"ip","subject":"203.0.113.9","end":1700000300,
//            "origin":"web7","instance":"5f0c...","reason":"IP_LOCK"}
// Everything read back is another host's word: Decode checks every member and its type.
// Thread-safety: pure functions.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "store/lookups.hpp"

namespace zlk::fleet {

// Longest subject accepted from Redis; longer ones are not locks this agent would set.
inline constexpr size_t kMaxSubject = 512;
// Longest message accepted from Redis.
inline constexpr size_t kMaxMessage = 4096;

struct LockMessage {
  store::LockKind kind = store::LockKind::kIP;
  std::string subject;   // the IP text, the network in CIDR form or the account name
  int64_t end = 0;       // the lock's end, Unix seconds
  std::string origin;    // the host name of the host that set it
  std::string instance;  // the agent run that set it, to tell our own messages apart
  std::string reason;    // the rule that set it ("IP_LOCK", "NET_LOCK", "USER_LOCK")
  bool operator==(const LockMessage&) const = default;
};

std::string_view KindName(store::LockKind kind);
std::string Encode(const LockMessage& m);
Result<LockMessage> Decode(std::string_view text);

std::string LockKey(std::string_view fleetName, store::LockKind kind, std::string_view subject);
// The SCAN pattern of one kind's keys.
std::string LockKeyPattern(std::string_view fleetName, store::LockKind kind);
std::string Channel(std::string_view fleetName);

}  // namespace zlk::fleet
