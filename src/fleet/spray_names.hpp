// The fleet's names of a password and of an account in the shared spray counts. A host
// knows a password only by its local identifier (a keyed hash of the password under the
// host's shared key); what it writes to Redis is that identifier keyed again under the
// fleet's spray key, which never leaves the hosts. So Redis holds names that neither
// reveal a password nor can be tried against one without both keys, and hosts that share
// one shared key name one password alike.
// Thread-safety: const members are safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace zlk::fleet {

class SprayNames {
 public:
  SprayNames(std::string key, std::string fleetName);
  // 32 hex digits: the first 128 bits of HMAC-SHA-256 under the spray key of
  // "zlk-fleet-spray\n" <fleet name> "\n" and the identifier's 8 bytes, high byte first.
  std::string Password(uint64_t pwid) const;
  // Either is empty when OpenSSL fails: nothing is counted under no name.
  // 16 hex digits, the same for one account on every host: the first 64 bits of the HMAC
  // of "zlk-fleet-spray-account\n" <fleet name> "\n" and the account's 8-byte hash.
  std::string Account(uint64_t accountHash) const;

 private:
  std::string mac(std::string_view label, uint64_t value, size_t bytes) const;
  const std::string key_;
  const std::string fleetName_;
};

}  // namespace zlk::fleet
