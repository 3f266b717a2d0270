#include "base/json_string.hpp"

#include <cstdint>

namespace zlk {

namespace {

constexpr char kHex[] = "0123456789abcdef";

bool isCont(uint8_t b) {
  return b >= 0x80 && b <= 0xbf;
}

// Length of the valid UTF-8 sequence starting at s[i], or 0 when the byte there does not
// begin one (overlong forms, surrogates and code points above U+10FFFF are invalid).
size_t utf8Length(std::string_view s, size_t i) {
  auto at = [&](size_t k) -> int { return i + k < s.size() ? static_cast<uint8_t>(s[i + k]) : -1; };
  const int b0 = at(0);
  if (b0 >= 0xc2 && b0 <= 0xdf) return isCont(at(1)) ? 2 : 0;
  if (b0 >= 0xe0 && b0 <= 0xef) {
    const int b1 = at(1);
    const int lo = b0 == 0xe0 ? 0xa0 : 0x80;
    const int hi = b0 == 0xed ? 0x9f : 0xbf;
    return b1 >= lo && b1 <= hi && isCont(at(2)) ? 3 : 0;
  }
  if (b0 >= 0xf0 && b0 <= 0xf4) {
    const int b1 = at(1);
    const int lo = b0 == 0xf0 ? 0x90 : 0x80;
    const int hi = b0 == 0xf4 ? 0x8f : 0xbf;
    return b1 >= lo && b1 <= hi && isCont(at(2)) && isCont(at(3)) ? 4 : 0;
  }
  return 0;
}

}  // namespace

void AppendJsonString(std::string& out, std::string_view s) {
  out.push_back('"');
  size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<uint8_t>(s[i]);
    if (b < 0x80) {
      switch (b) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          // Control bytes, and < > & so a reply is safe to embed in HTML.
          if (b < 0x20 || b == '<' || b == '>' || b == '&') {
            out += "\\u00";
            out.push_back(kHex[b >> 4]);
            out.push_back(kHex[b & 15]);
          } else {
            out.push_back(static_cast<char>(b));
          }
      }
      ++i;
      continue;
    }
    const size_t n = utf8Length(s, i);
    if (n == 0) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    // U+2028 and U+2029 (e2 80 a8/a9) end lines in JavaScript.
    if (n == 3 && b == 0xe2 && static_cast<uint8_t>(s[i + 1]) == 0x80 &&
        (static_cast<uint8_t>(s[i + 2]) & 0xfe) == 0xa8) {
      out += s[i + 2] == '\xa8' ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  out.push_back('"');
}

}  // namespace zlk
