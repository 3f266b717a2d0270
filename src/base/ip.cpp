#include "base/ip.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>
#include <string>

namespace zlk {

namespace {

constexpr std::array<uint8_t, 12> kMappedPrefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

// inet_pton needs a terminated string (so an inner NUL must not cut the text short) and
// refuses zones, blanks and leading zeros.
bool usable(std::string_view text) {
  return !text.empty() && text.size() <= 64 && text.find('\0') == std::string_view::npos;
}

std::optional<IPAddr> parse6(std::string_view text) {
  if (!usable(text)) return std::nullopt;
  const std::string s(text);
  in6_addr a6;
  if (inet_pton(AF_INET6, s.c_str(), &a6) != 1) return std::nullopt;
  IPAddr out;
  std::memcpy(out.bytes.data(), &a6, 16);
  return out;
}

}  // namespace

bool IPAddr::Is4() const {
  return std::equal(kMappedPrefix.begin(), kMappedPrefix.end(), bytes.begin());
}

std::optional<IPAddr> ParseIP(std::string_view text) {
  if (!usable(text)) return std::nullopt;
  const std::string s(text);
  in_addr a4;
  if (inet_pton(AF_INET, s.c_str(), &a4) == 1) {
    IPAddr out;
    std::copy(kMappedPrefix.begin(), kMappedPrefix.end(), out.bytes.begin());
    std::memcpy(&out.bytes[12], &a4, 4);
    return out;
  }
  return parse6(text);
}

std::optional<IPAddr> ParseZonedIP(std::string_view text) {
  // Checked on the whole text because parse6 sees only the part before '%', so a NUL inside the
  // zone would go unnoticed there.
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  size_t pct = text.find('%');
  if (pct == std::string_view::npos) return ParseIP(text);
  if (pct + 1 == text.size()) return std::nullopt;
  return parse6(text.substr(0, pct));
}

bool IsNeverLockedIP(std::string_view text) {
  if (text == "127.0.0.1" || text == "::1") return true;
  const std::optional<IPAddr> ip = ParseIP(text);
  if (!ip) return false;
  static constexpr IPAddr kLoopback6{{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}};
  static constexpr IPAddr kLoopback4{{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 127, 0, 0, 1}};
  return *ip == kLoopback6 || *ip == kLoopback4;
}

std::string FormatIP(const IPAddr& addr) {
  if (addr.Is4()) {
    return std::to_string(addr.bytes[12]) + "." + std::to_string(addr.bytes[13]) + "." +
           std::to_string(addr.bytes[14]) + "." + std::to_string(addr.bytes[15]);
  }
  std::array<unsigned, 8> group{};
  for (size_t i = 0; i < 8; ++i) group[i] = (unsigned{addr.bytes[2 * i]} << 8) | addr.bytes[2 * i + 1];
  // The longest run of zero groups, at least two long; the first one on a tie.
  size_t bestAt = 8, bestLen = 0;
  for (size_t i = 0; i < 8;) {
    if (group[i] != 0) {
      ++i;
      continue;
    }
    size_t j = i;
    while (j < 8 && group[j] == 0) ++j;
    // Strictly greater keeps the first of equal runs: 2001:db8:0:0:1:0:0:1 compresses groups 2 and
    // 3.
    if (j - i > bestLen) {
      bestAt = i;
      bestLen = j - i;
    }
    i = j;
  }
  // The loop below never reaches index 8, so a lone zero group is written as 0.
  if (bestLen < 2) bestAt = 8;
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(39);
  for (size_t i = 0; i < 8; ++i) {
    if (i == bestAt) {
      out += "::";
      // The loop's own ++i steps over the last group of the run.
      i += bestLen - 1;
      continue;
    }
    if (!out.empty() && out.back() != ':') out += ':';
    bool started = false;
    for (int shift = 12; shift >= 0; shift -= 4) {
      const unsigned nibble = (group[i] >> shift) & 15;
      // Leading zeros are skipped, but the last digit is written regardless, so a zero group gives
      // "0".
      if (nibble != 0 || started || shift == 0) {
        out += kHex[nibble];
        started = true;
      }
    }
  }
  return out;
}

std::string CanonicalIP(std::string_view text) {
  auto addr = ParseZonedIP(text);
  return addr ? FormatIP(*addr) : std::string();
}

IPAddr NetworkOf(const IPAddr& addr, int bits) {
  // The IPv4 part begins at bit 96, so /24 becomes 120.
  if (addr.Is4()) bits += 96;
  bits = std::clamp(bits, 0, 128);
  IPAddr out = addr;
  for (int i = 0; i < 16; ++i) {
    const int keep = std::clamp(bits - 8 * i, 0, 8);
    out.bytes[static_cast<size_t>(i)] &= static_cast<uint8_t>(0xff00u >> keep);
  }
  return out;
}

std::string NetworkText(const IPAddr& addr, int bits) {
  const int width = addr.Is4() ? 32 : 128;
  bits = std::clamp(bits, 0, width);
  return FormatIP(NetworkOf(addr, bits)) + "/" + std::to_string(bits);
}

std::string ClientNetwork(std::string_view ip, int prefix6, int prefix4) {
  auto addr = ParseIP(ip);
  if (!addr) return "";
  const int bits = addr->Is4() ? prefix4 : prefix6;
  if (bits >= (addr->Is4() ? 32 : 128)) return "";
  return NetworkText(*addr, bits);
}

}  // namespace zlk
