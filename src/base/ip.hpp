// IP address text. Kept here, below every subsystem, because two of them must agree on
// exactly which texts are addresses: the client-IP lookup that passes such a text through
// unchanged, and the lockout store that must never let an account name pose as one.
// Thread-safety: pure functions.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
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

// The one text of an address: IPv4 dotted-decimal (an IPv4-mapped IPv6 address included);
// IPv6 in lower case with the longest run of two or more zero groups (the first of equal
// runs) written as "::", no leading zeros and no embedded IPv4 tail. ParseIP reads it back
// to the same address, and FormatIP(*ParseIP(FormatIP(a))) == FormatIP(a).
std::string FormatIP(const IPAddr& addr);

// The one text of an address text, so that every spelling of one client (upper case,
// expanded, IPv4-mapped, with a zone suffix) is one store key, one whitelist match and one
// statistics entry. Empty for a text that is no address (ParseZonedIP refuses it).
std::string CanonicalIP(std::string_view text);

// The first `bits` bits of `addr`, the rest cleared. For an IPv4 address `bits` counts the
// IPv4 bits (0 to 32); for IPv6, 0 to 128. Larger values keep the whole address.
IPAddr NetworkOf(const IPAddr& addr, int bits);

// "2001:db8:1:2::/64", "192.0.2.0/24": the network of `addr` in CIDR form (bits as for
// NetworkOf, clamped to the family's width).
std::string NetworkText(const IPAddr& addr, int bits);

// The network that a rule counting per prefix (`prefix6` bits of IPv6, `prefix4` of IPv4)
// puts the address text `ip` in, in CIDR form; empty when `ip` is no address or the prefix
// covers the whole address (that family is left to the rules per address).
std::string ClientNetwork(std::string_view ip, int prefix6, int prefix4);

}  // namespace zlk
