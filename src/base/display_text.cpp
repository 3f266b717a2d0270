/*
 * Text is walked one UTF-8 sequence at a time: the decoder gives a length and code point, the
 * hidden-set test judges it, and a shared loop either copies the bytes or lets its caller's
 * function append a substitute. Bytes that do not decode are copied singly, so malformed input
 * passes through unchanged.
 */
#include "base/display_text.hpp"

#include <cstdint>

namespace zlk {

bool IsHiddenCodePoint(char32_t cp) {
  return (cp >= 0x80 && cp <= 0x9f) || cp == 0x061c || (cp >= 0x200b && cp <= 0x200f) ||
         (cp >= 0x2028 && cp <= 0x202e) || cp == 0x2060 || (cp >= 0x2066 && cp <= 0x2069) || cp == 0xfeff;
}

size_t DecodeUtf8(std::string_view s, size_t i, char32_t* cp) {
  // Past the end this yields 0x100, which fails every range test below, so a cut-off sequence
  // returns 0 without reading out of bounds.
  auto at = [&](size_t k) -> unsigned { return i + k < s.size() ? static_cast<uint8_t>(s[i + k]) : 0x100; };
  auto cont = [](unsigned b) { return b >= 0x80 && b <= 0xbf; };
  const unsigned b0 = at(0);
  if (b0 < 0x80) {
    *cp = b0;
    return 1;
  }
  if (b0 >= 0xc2 && b0 <= 0xdf && cont(at(1))) {
    *cp = ((b0 & 0x1f) << 6) | (at(1) & 0x3f);
    return 2;
  }
  if (b0 >= 0xe0 && b0 <= 0xef) {
    const unsigned b1 = at(1);
    // The second byte's range is narrowed to shut out overlong forms after 0xe0 and surrogates
    // after 0xed: ED A0 80 (U+D800) fails because 0xa0 > 0x9f.
    const unsigned lo = b0 == 0xe0 ? 0xa0 : 0x80, hi = b0 == 0xed ? 0x9f : 0xbf;
    if (b1 < lo || b1 > hi || !cont(at(2))) return 0;
    *cp = ((b0 & 0x0f) << 12) | ((b1 & 0x3f) << 6) | (at(2) & 0x3f);
    return 3;
  }
  if (b0 >= 0xf0 && b0 <= 0xf4) {
    const unsigned b1 = at(1);
    // After 0xf0 a lower second byte would be overlong; after 0xf4 a higher one would pass
    // U+10FFFF.
    const unsigned lo = b0 == 0xf0 ? 0x90 : 0x80, hi = b0 == 0xf4 ? 0x8f : 0xbf;
    if (b1 < lo || b1 > hi || !cont(at(2)) || !cont(at(3))) return 0;
    *cp = ((b0 & 0x07) << 18) | ((b1 & 0x3f) << 12) | ((at(2) & 0x3f) << 6) | (at(3) & 0x3f);
    return 4;
  }
  return 0;
}

void AppendUEscape(std::string& out, char32_t cp) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out.push_back(kHex[(cp >> shift) & 15]);
}

namespace {

// `s` with each hidden code point replaced by what `put` appends for it.
template <typename Put>
std::string replaceHidden(std::string_view s, Put put) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    char32_t cp = 0;
    const size_t n = DecodeUtf8(s, i, &cp);
    if (n > 1 && IsHiddenCodePoint(cp)) {
      put(out, cp);
    } else {
      out.append(s.substr(i, n == 0 ? 1 : n));
    }
    // A malformed byte still advances by one, so the loop ends and decoding resumes at the next
    // byte.
    i += n == 0 ? 1 : n;
  }
  return out;
}

}  // namespace

std::string MaskHidden(std::string_view s) {
  return replaceHidden(s, [](std::string& out, char32_t) { out.push_back('_'); });
}

std::string EscapeHiddenInJson(std::string_view json) {
  return replaceHidden(json, [](std::string& out, char32_t cp) { AppendUEscape(out, cp); });
}

}  // namespace zlk
