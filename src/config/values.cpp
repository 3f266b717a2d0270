#include "config/values.hpp"

#include <array>
#include <limits>

#include "base/strings.hpp"

namespace zlk::config {

namespace {

int digitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  return 99;
}

}  // namespace

std::optional<int64_t> ParseInt64(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  int base = 10;
  bool afterPrefix = false;  // an underscore may follow a base prefix
  if (s.size() >= 2 && s[0] == '0') {
    char p = static_cast<char>(s[1] | 0x20);
    if (p == 'x' || p == 'o' || p == 'b') {
      base = p == 'x' ? 16 : p == 'o' ? 8 : 2;
      s.remove_prefix(2);
      afterPrefix = true;
    } else {
      base = 8;  // a leading zero means octal; the zero itself counts as a prefix digit
      s.remove_prefix(1);
      afterPrefix = true;
    }
  }

  // Magnitudes up to 2^63 fit; the negative end of the range needs the extra one.
  const uint64_t limit = static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) + (negative ? 1 : 0);
  uint64_t value = 0;
  bool sawDigit = false;
  bool lastUnderscore = false;
  for (char c : s) {
    if (c == '_') {
      if (lastUnderscore || (!sawDigit && !afterPrefix)) return std::nullopt;
      lastUnderscore = true;
      continue;
    }
    int d = digitValue(c);
    if (d >= base) return std::nullopt;
    if (value > (limit - static_cast<uint64_t>(d)) / static_cast<uint64_t>(base)) return std::nullopt;
    value = value * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
    sawDigit = true;
    lastUnderscore = false;
  }
  if (lastUnderscore) return std::nullopt;
  if (!sawDigit) return std::nullopt;  // "", a bare sign, or a prefix without digits
  if (negative) return value == limit ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(value);
  return static_cast<int64_t>(value);
}

std::optional<bool> ParseBool(std::string_view s) {
  static constexpr std::array<std::string_view, 13> kTrue = {
      "1", "t", "T", "y", "true", "True", "TRUE", "yes", "Yes", "YES", "on", "On", "ON"};
  static constexpr std::array<std::string_view, 13> kFalse = {
      "0", "f", "F", "n", "false", "False", "FALSE", "no", "No", "NO", "off", "Off", "OFF"};
  for (auto w : kTrue) {
    if (s == w) return true;
  }
  for (auto w : kFalse) {
    if (s == w) return false;
  }
  return std::nullopt;
}

std::vector<std::string> SplitList(std::string_view s) {
  std::vector<std::string> items;
  std::string item;
  auto finish = [&] {
    std::string_view t = TrimSpace(item);
    // An empty item would name no zone at all; it is left out rather than queried.
    if (!t.empty()) items.emplace_back(t);
    item.clear();
  };
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 1 < s.size() && s[i + 1] == ',') {
      item += ',';
      ++i;
    } else if (s[i] == ',') {
      finish();
    } else {
      item += s[i];
    }
  }
  finish();
  return items;
}

}  // namespace zlk::config
