// The fleet's Redis layout: one key per shared lock and one channel per fleet, both under
// the fleet's name, and the signed text that the key holds and the channel carries.
//   key     <name>:ip:<address>,  <name>:net:<network/bits>  or  <name>:account:<account name>
//           <name>:sprayed:<password's fleet name>    a password marked sprayed
//           <name>:spray:<password's fleet name>:<n>  its shared count (a HyperLogLog of
//                                                     accounts) for the n-th quarter window
//   channel <name>:locks
//   value   <mac> <body>
//     body  {"v":2,"op":"lock","kind":"ip","subject":"203.0.113.9","start":1700000000,
//            "end":1700000300,"origin":"web7","instance":"5f0c...","reason":"IP_LOCK"}
//     mac   64 lower-case hex digits: HMAC-SHA-256 under the fleet key of
//           "zlk-fleet\n" <name> "\n" <body>
// Anyone who can write to Redis can write a value; only a holder of the fleet key can
// write one that Open accepts. The name is in the MAC so that a message of one fleet is
// not taken by another that shares the key. An "unlock" body ends, on every host, the
// locks of its subject that started at or before its "end" (the moment of the unlock).
// A "sprayed" body (kind "password") marks the password its subject names (the fleet's
// name of it, never the password or its local identifier) until its "end".
// Everything read back is another host's word: the body's members and types are checked.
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
// Longest body accepted from Redis.
inline constexpr size_t kMaxMessage = 4096;
// The MAC in hex and the blank after it.
inline constexpr size_t kMacText = 64 + 1;

struct LockMessage {
  store::LockKind kind = store::LockKind::kIP;
  std::string subject;   // the IP text, the network in CIDR form or the account name
  int64_t end = 0;       // the lock's end, Unix seconds; for an unlock, its moment
  std::string origin;    // the host name of the host that set it
  std::string instance;  // the agent run that set it, to tell our own messages apart
  std::string reason;    // the rule that set it ("IP_LOCK", "NET_LOCK", "USER_LOCK"), or "UNLOCK"
  int64_t start = 0;     // when the lock started, Unix seconds
  bool unlock = false;   // ends the subject's locks that started by `end`
  // A password marked sprayed by the fleet's count: `subject` is its fleet name
  // (kSprayNameHex hex digits), `accounts` the count that marked it; `kind` is unused.
  bool sprayed = false;
  int64_t accounts = 0;
  bool operator==(const LockMessage&) const = default;
};

// Hex digits of a password's fleet name.
inline constexpr size_t kSprayNameHex = 32;

std::string_view KindName(store::LockKind kind);
// The JSON body alone, unsigned.
std::string Encode(const LockMessage& m);
Result<LockMessage> Decode(std::string_view body);

// The value as it goes to Redis: the MAC of the body under `key`, a blank, the body.
std::string Seal(const LockMessage& m, std::string_view key, std::string_view fleetName);

// Why Open refused a value.
enum class OpenFailure { kMalformed, kUnsigned, kBadSignature };
// The message of a value that `key` signed for `fleetName`. A refusal carries its
// OpenFailure, found with OpenFailureOf.
Result<LockMessage> Open(std::string_view value, std::string_view key, std::string_view fleetName);
OpenFailure OpenFailureOf(const Error& err);

std::string LockKey(std::string_view fleetName, store::LockKind kind, std::string_view subject);
// The SCAN pattern of one kind's keys.
std::string LockKeyPattern(std::string_view fleetName, store::LockKind kind);
std::string Channel(std::string_view fleetName);
// The key a message's value is kept under: its lock's, or its sprayed password's.
std::string KeyOf(std::string_view fleetName, const LockMessage& m);
std::string SprayedKey(std::string_view fleetName, std::string_view sprayName);
std::string SprayedKeyPattern(std::string_view fleetName);
// The shared count of a password for one quarter of the spray window.
std::string SprayCountKey(std::string_view fleetName, std::string_view sprayName, int64_t quarter);

}  // namespace zlk::fleet
