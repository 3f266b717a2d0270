// The characters that must never reach an operator's or a user's screen raw, by class,
// for the tests of every place that shows a client's text: each class's code points, and
// neighbours that must stay as they are.
#pragma once

#include <string>
#include <vector>

namespace zlk::testing {

struct HiddenClass {
  const char* name;
  std::vector<char32_t> codePoints;
};

inline std::vector<HiddenClass> HiddenClasses() {
  std::vector<char32_t> c1;
  for (char32_t cp = 0x80; cp <= 0x9f; ++cp) c1.push_back(cp);
  return {
      {"C1 control", c1},
      {"bidi mark", {0x200e, 0x200f, 0x061c}},
      {"bidi embedding and override", {0x202a, 0x202b, 0x202c, 0x202d, 0x202e}},
      {"bidi isolate", {0x2066, 0x2067, 0x2068, 0x2069}},
      {"zero width", {0x200b, 0x200c, 0x200d, 0x2060, 0xfeff}},
      {"line and paragraph separator", {0x2028, 0x2029}},
  };
}

// Printable neighbours of the hidden ranges, shown as they are.
inline std::vector<char32_t> ShownNeighbours() {
  return {0x7e,   0xa0,   0xe9,   0x061b, 0x061d, 0x200a, 0x2010, 0x2027,
          0x202f, 0x205f, 0x2061, 0x2065, 0x206a, 0xfefe, 0xfffd, 0x1f511};
}

// The UTF-8 form of a code point.
inline std::string Utf8(char32_t cp) {
  std::string s;
  if (cp < 0x80) {
    s += static_cast<char>(cp);
  } else if (cp < 0x800) {
    s += static_cast<char>(0xc0 | (cp >> 6));
    s += static_cast<char>(0x80 | (cp & 0x3f));
  } else if (cp < 0x10000) {
    s += static_cast<char>(0xe0 | (cp >> 12));
    s += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
    s += static_cast<char>(0x80 | (cp & 0x3f));
  } else {
    s += static_cast<char>(0xf0 | (cp >> 18));
    s += static_cast<char>(0x80 | ((cp >> 12) & 0x3f));
    s += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
    s += static_cast<char>(0x80 | (cp & 0x3f));
  }
  return s;
}

// "\u" and four lower-case hex digits.
inline std::string UEscape(char32_t cp) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string s = "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) s += kHex[(cp >> shift) & 15];
  return s;
}

}  // namespace zlk::testing
