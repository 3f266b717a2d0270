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

// The one parser of address text in the agent. Dotted-decimal IPv4 or textual IPv6 (with
// an embedded IPv4 tail allowed). Leading zeros in IPv4 parts, surrounding blanks, an inner
// NUL and texts longer than 64 bytes do not parse.
//
// The zone rule: ParseIP refuses a zone suffix ("fe80::1%eth0"). A zone names a link of
// this host, so an address with one is no client the store, the whitelist or a blocklist
// can key on. Only the IP-list service, which is asked with the text exactly as the
// client sent it, takes a zoned IPv6 address: ParseZonedIP. Every text that ParseIP
// accepts consists of hex digits, ':' and '.' only.
std::optional<IPAddr> ParseIP(std::string_view text);

// ParseIP, or an IPv6 address followed by '%' and a non-empty zone (which is not checked
// further); an IPv4 address takes no zone.
std::optional<IPAddr> ParseZonedIP(std::string_view text);

// The host's own loopback addresses, 127.0.0.1 and ::1, in any text ParseIP reads
// (::ffff:127.0.0.1 and 0:0:0:0:0:0:0:1 included). Logins relayed by a service on this
// host (a webmail, a proxy) all come from one of them, so the IP rule never counts or
// locks them: one attacker would otherwise lock out every local user. The account and
// pair rules still count them.
bool IsNeverLockedIP(std::string_view text);

}  // namespace zlk
