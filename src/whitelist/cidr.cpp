#include "whitelist/cidr.hpp"

#include <algorithm>
#include <charconv>
#include <string>

namespace zlk::whitelist {

namespace {

int bitAt(const uint8_t* bytes, int i) {
  return (bytes[i / 8] >> (7 - i % 8)) & 1;
}

}  // namespace

std::optional<Prefix> ParseCIDR(std::string_view text) {
  const size_t slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const std::string_view addrText = text.substr(0, slash);
  const std::string_view lenText = text.substr(slash + 1);
  auto addr = ParseIP(addrText);
  if (!addr) return std::nullopt;
  // Decimal digits only, as written by people: no sign, no blanks, at most three digits.
  if (lenText.empty() || lenText.size() > 3) return std::nullopt;
  int len = 0;
  auto [end, ec] = std::from_chars(lenText.data(), lenText.data() + lenText.size(), len);
  if (ec != std::errc() || end != lenText.data() + lenText.size()) return std::nullopt;
  // The length counts in the family the address was written in.
  const bool written4 = addrText.find(':') == std::string_view::npos;
  if (len < 0 || len > (written4 ? 32 : 128)) return std::nullopt;
  const int bits128 = written4 ? len + 96 : len;
  Prefix p{*addr, bits128};
  for (int i = bits128; i < 128; ++i) p.addr.bytes[i / 8] &= static_cast<uint8_t>(~(0x80 >> (i % 8)));
  // Only a length of 96 or more keeps the ::ffff: part, so this is exactly "an IPv4 prefix".
  if (p.addr.Is4()) p.bits = bits128 - 96;
  return p;
}

Prefix HostPrefix(const IPAddr& addr) {
  return Prefix{addr, addr.Is4() ? 32 : 128};
}

void PrefixSet::Insert(const Prefix& p) {
  if (p.addr.Is4()) {
    v4_.Insert(&p.addr.bytes[12], std::clamp(p.bits, 0, 32));
  } else {
    v6_.Insert(p.addr.bytes.data(), std::clamp(p.bits, 0, 128));
  }
}

bool PrefixSet::Contains(const IPAddr& addr) const {
  if (addr.Is4()) return v4_.Contains(&addr.bytes[12], 32);
  return v6_.Contains(addr.bytes.data(), 128);
}

void PrefixSet::Trie::Insert(const uint8_t* bits, int len) {
  if (nodes_.empty()) nodes_.emplace_back();
  uint32_t node = 0;
  for (int i = 0; i < len; ++i) {
    if (nodes_[node].terminal) return;  // a shorter prefix already covers this one
    const int b = bitAt(bits, i);
    if (nodes_[node].child[b] == 0) {
      nodes_[node].child[b] = static_cast<uint32_t>(nodes_.size());
      nodes_.emplace_back();
    }
    node = nodes_[node].child[b];
  }
  nodes_[node].terminal = true;
}

bool PrefixSet::Trie::Contains(const uint8_t* bits, int len) const {
  if (nodes_.empty()) return false;
  uint32_t node = 0;
  for (int i = 0;; ++i) {
    if (nodes_[node].terminal) return true;
    if (i == len) return false;
    node = nodes_[node].child[bitAt(bits, i)];
    if (node == 0) return false;
  }
}

}  // namespace zlk::whitelist
