/*
 * These tests compare the hidden set, the decoder and both replacement functions with the
 * character classes and encoders of the testing helpers. The set is checked over the whole code
 * point range, the decoder at its length boundaries and on malformed bytes, and the replacements
 * on both hidden and ordinary text.
 */
#include "base/display_text.hpp"

#include <gtest/gtest.h>

#include <set>

#include "testing/hidden_text.hpp"

namespace zlk {
namespace {

TEST(DisplayTextTest, TheHiddenSetIsExactlyTheClasses) {
  std::set<char32_t> hidden;
  for (const auto& c : testing::HiddenClasses()) hidden.insert(c.codePoints.begin(), c.codePoints.end());
  for (char32_t cp = 0; cp <= 0x10ffff; ++cp) {
    if (cp >= 0xd800 && cp <= 0xdfff) continue;
    // ASSERT stops at the first mismatch, where EXPECT could report over a million.
    ASSERT_EQ(IsHiddenCodePoint(cp), hidden.count(cp) == 1) << std::hex << static_cast<uint32_t>(cp);
  }
}

TEST(DisplayTextTest, DecodesWellFormedSequencesOnly) {
  for (char32_t cp :
       {char32_t{0}, char32_t{0x7f}, char32_t{0x80}, char32_t{0x7ff}, char32_t{0x800}, char32_t{0xd7ff},
        char32_t{0xe000}, char32_t{0xffff}, char32_t{0x10000}, char32_t{0x10ffff}}) {
    const std::string s = testing::Utf8(cp);
    // Starts as a value no case expects, so a decoder that left it unwritten would fail even for
    // U+0000.
    char32_t got = 0xffffffff;
    EXPECT_EQ(DecodeUtf8(s, 0, &got), s.size());
    EXPECT_EQ(got, cp);
  }
  // In order: a lone continuation byte, overlong, cut off, overlong, cut off, a surrogate,
  // overlong, past U+10FFFF, and a byte that starts no sequence.
  for (std::string bad : {"\x80", "\xc0\xaf", "\xc3", "\xe0\x80\xaf", "\xe2\x82", "\xed\xa0\x80",
                          "\xf0\x80\x80\xaf", "\xf4\x90\x80\x80", "\xff"}) {
    char32_t got = 0;
    EXPECT_EQ(DecodeUtf8(bad, 0, &got), 0u) << ::testing::PrintToString(bad);
  }
}

TEST(DisplayTextTest, JsonKeepsItsMeaningWithEachHiddenCharacterEscaped) {
  for (const auto& c : testing::HiddenClasses()) {
    SCOPED_TRACE(c.name);
    for (char32_t cp : c.codePoints) {
      const std::string raw = "{\"account\":\"a" + testing::Utf8(cp) + "b\",\"n\":1}";
      EXPECT_EQ(EscapeHiddenInJson(raw), "{\"account\":\"a" + testing::UEscape(cp) + "b\",\"n\":1}");
    }
  }
  // Everything else stays byte for byte, stray bytes included.
  std::string other = "{\"a\":\"\\u0001\\\\u202e\xff\"}";
  for (char32_t cp : testing::ShownNeighbours()) other += testing::Utf8(cp);
  EXPECT_EQ(EscapeHiddenInJson(other), other);
  EXPECT_EQ(MaskHidden(other), other);
}

TEST(DisplayTextTest, MaskShowsEachHiddenCharacterAsAnUnderscore) {
  for (const auto& c : testing::HiddenClasses()) {
    SCOPED_TRACE(c.name);
    // One underscore stands for the whole sequence, whether it took two bytes (U+0080) or three
    // (U+200B).
    for (char32_t cp : c.codePoints) EXPECT_EQ(MaskHidden("r" + testing::Utf8(cp) + "oot"), "r_oot");
  }
}

}  // namespace
}  // namespace zlk
