// The INI reader and the typed readings of its values, fed a configuration file's text.
// Invariants:
// - every key line of a file that parses can be found in its section;
// - writing the parsed keys back as INI text (quoting where a value needs it) and parsing
//   that gives the same values;
// - ParseInt64 agrees with a plain model of its notations (signs, base prefixes,
//   underscores between digits, the exact int64 range) and reads back what it wrote;
// - ParseBool accepts exactly its word lists; SplitList gives trimmed, non-empty items
//   that survive being joined again.
#include <algorithm>
#include <charconv>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/strings.hpp"
#include "config/ini.hpp"
#include "config/values.hpp"
#include "fuzz_check.hpp"

namespace cfg = zlk::config;

namespace {

using Keys = std::map<std::pair<std::string, std::string>, std::string>;

// The section and key of every key line, in the reader's terms.
std::vector<std::pair<std::string, std::string>> keyLines(std::string_view text) {
  std::vector<std::pair<std::string, std::string>> out;
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  std::string section;
  for (const std::string& raw : zlk::Split(text, '\n')) {
    std::string_view line = zlk::TrimSpace(raw);
    if (line.empty() || line.front() == '#' || line.front() == ';') continue;
    if (line.front() == '[') {
      std::string name(zlk::TrimSpace(line.substr(1, line.find(']') - 1)));
      section = name == "DEFAULT" ? "" : name;
      continue;
    }
    out.emplace_back(section, std::string(zlk::TrimSpace(line.substr(0, line.find_first_of("=:")))));
  }
  return out;
}

// A value as it may be written so that the reader gives it back, or nothing.
std::optional<std::string> written(const std::string& v) {
  const bool plain = zlk::TrimSpace(v) == v && v.find_first_of("#;") == std::string::npos &&
                     (v.empty() || (v.front() != '"' && v.front() != '\''));
  if (plain) return v;
  if (v.find('"') == std::string::npos) return "\"" + v + "\"";
  if (v.find('\'') == std::string::npos) return "'" + v + "'";
  return std::nullopt;
}

void checkIni(std::string_view text) {
  auto ini = cfg::ParseIni(text);
  if (!ini) {
    FUZZ_CHECK(!ini.error().Message().empty());
    return;
  }
  Keys keys;
  for (auto& [section, key] : keyLines(text)) {
    const std::string* v = ini->Find(section, key);
    if (v == nullptr) std::fprintf(stderr, "key [%s] %s not found\n", section.c_str(), key.c_str());
    FUZZ_CHECK(v != nullptr);
    FUZZ_CHECK(v->find('\n') == std::string::npos);
    keys[{section, key}] = *v;
  }

  // Written back, grouped by section (the unnamed one first, before any header). The
  // comment line first keeps a key that starts with a byte order mark from losing it.
  std::string out = "# written back\n";
  std::string current;
  Keys expected;
  for (const auto& [sk, v] : keys) {
    auto w = written(v);
    if (!w) continue;
    if (sk.first != current) {
      out += "[" + sk.first + "]\n";
      current = sk.first;
    }
    out += sk.second + " = " + *w + "\n";
    expected[sk] = v;
  }
  auto again = cfg::ParseIni(out);
  if (!again)
    std::fprintf(stderr, "written INI does not parse: %s\n%s\n", again.error().Message().c_str(),
                 out.c_str());
  FUZZ_CHECK(again.has_value());
  for (const auto& [sk, v] : expected) {
    const std::string* got = again->Find(sk.first, sk.second);
    if (got == nullptr || *got != v) {
      std::fprintf(stderr, "[%s] %s = \"%s\" reads back as %s\n", zlk::fuzz::Printable(sk.first).c_str(),
                   zlk::fuzz::Printable(sk.second).c_str(), zlk::fuzz::Printable(v).c_str(),
                   got ? zlk::fuzz::Printable(*got).c_str() : "(missing)");
    }
    FUZZ_CHECK(got != nullptr && *got == v);
  }
}

// ParseInt64's notations, written plainly.
std::optional<int64_t> intModel(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  int base = 10;
  bool prefix = false;
  if (s.size() >= 2 && s[0] == '0') {
    prefix = true;
    switch (s[1]) {
      case 'x':
      case 'X':
        base = 16;
        s.remove_prefix(2);
        break;
      case 'o':
      case 'O':
        base = 8;
        s.remove_prefix(2);
        break;
      case 'b':
      case 'B':
        base = 2;
        s.remove_prefix(2);
        break;
      default:
        base = 8;
        s.remove_prefix(1);
        break;
    }
  }
  // "_" only after a digit or the prefix, never twice, never last.
  char last = prefix ? '0' : '^';
  __int128 value = 0;
  bool digits = false;
  for (char c : s) {
    if (c == '_') {
      if (last != '0') return std::nullopt;
      last = '_';
      continue;
    }
    int d = c >= '0' && c <= '9'   ? c - '0'
            : c >= 'a' && c <= 'z' ? c - 'a' + 10
            : c >= 'A' && c <= 'Z' ? c - 'A' + 10
                                   : 99;
    if (d >= base) return std::nullopt;
    value = value * base + d;
    if (value > (static_cast<__int128>(1) << 64)) return std::nullopt;  // far out of range
    digits = true;
    last = '0';
  }
  if (!digits || last == '_') return std::nullopt;
  if (negative) value = -value;
  if (value < std::numeric_limits<int64_t>::min() || value > std::numeric_limits<int64_t>::max())
    return std::nullopt;
  return static_cast<int64_t>(value);
}

void checkValue(std::string_view v) {
  auto n = cfg::ParseInt64(v);
  auto model = intModel(v);
  if (n != model) {
    std::fprintf(stderr, "ParseInt64(\"%s\"): %s, model: %s\n", zlk::fuzz::Printable(v).c_str(),
                 n ? std::to_string(*n).c_str() : "none", model ? std::to_string(*model).c_str() : "none");
  }
  FUZZ_CHECK(n == model);
  if (n) FUZZ_CHECK(cfg::ParseInt64(std::to_string(*n)) == n);

  auto b = cfg::ParseBool(v);
  static const std::vector<std::string_view> kTrue = {"1",   "t",   "T",   "y",  "true", "True", "TRUE",
                                                      "yes", "Yes", "YES", "on", "On",   "ON"};
  static const std::vector<std::string_view> kFalse = {"0",  "f",  "F",  "n",   "false", "False", "FALSE",
                                                       "no", "No", "NO", "off", "Off",   "OFF"};
  const bool isTrue = std::find(kTrue.begin(), kTrue.end(), v) != kTrue.end();
  const bool isFalse = std::find(kFalse.begin(), kFalse.end(), v) != kFalse.end();
  FUZZ_CHECK(b.has_value() == (isTrue || isFalse));
  if (b) FUZZ_CHECK(*b == isTrue);

  const std::vector<std::string> items = cfg::SplitList(v);
  std::string joined;
  bool joinable = true;
  for (const auto& item : items) {
    FUZZ_CHECK(!item.empty() && zlk::TrimSpace(item) == item);
    if (item.back() == '\\') joinable = false;  // "a\" + "," would read as an escaped comma
    if (!joined.empty()) joined += ", ";
    for (char c : item) joined += c == ',' ? std::string("\\,") : std::string(1, c);
  }
  if (joinable) FUZZ_CHECK(cfg::SplitList(joined) == items);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  checkIni(in);
  auto ini = cfg::ParseIni(in);
  if (ini) {
    for (auto& [section, key] : keyLines(in)) checkValue(*ini->Find(section, key));
  }
  // Short inputs are tried as one value too.
  if (size <= 64) checkValue(in);
  return 0;
}
