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

}  // namespace zlk
