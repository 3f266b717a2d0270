// IP address text. Kept here, below every subsystem, because two of them must agree on
// exactly which texts are addresses: the client-IP lookup that passes such a text through
// unchanged, and the lockout store that must never let an account name pose as one.
// Thread-safety: pure functions.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace zlk {

struct IPAddr {
  std::array<uint8_t, 16> bytes{};  // IPv4 addresses are held in their mapped IPv6 form
  bool Is4() const;
  bool operator==(const IPAddr&) const = default;
};

// Dotted-decimal IPv4 or textual IPv6 (with an embedded IPv4 tail allowed). Zone
// suffixes ("%eth0"), leading zeros in IPv4 parts and surrounding blanks do not parse.
// Every text that parses consists of hex digits, ':' and '.' only.
std::optional<IPAddr> ParseIP(std::string_view text);

}  // namespace zlk
