// Characters that show as nothing on a screen, or change how the text around them reads,
// and their escaped forms. Client texts (account names above all) pass through these
// before an operator or a user reads them, so a name cannot hide, reorder or break the
// line it is shown in. Every place that shows such text uses this one set.
// Thread-safety: pure functions.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace zlk {

// C1 controls (U+0080..U+009F); the bidirectional marks, embeddings, overrides and
// isolates (U+061C, U+200E, U+200F, U+202A..U+202E, U+2066..U+2069); the zero-width
// characters (U+200B..U+200D, U+2060, U+FEFF); the line and paragraph separators (U+2028,
// U+2029). C0 controls and DEL are not in the set: each format escapes those its own way.
bool IsHiddenCodePoint(char32_t cp);

// The well-formed UTF-8 sequence at s[i]: its length (1 to 4), with the code point in
// *cp; 0 when the bytes there are not one (cut off, overlong, a surrogate, past U+10FFFF).
size_t DecodeUtf8(std::string_view s, size_t i, char32_t* cp);

// "\u" and four lower-case hex digits of a code point of the basic plane (every hidden
// one is).
void AppendUEscape(std::string& out, char32_t cp);

// `s` with each hidden code point as "_": how the PAM module shows a refusal to the user
// and writes it to syslog, and so the FTP relay's syslog record of one.
std::string MaskHidden(std::string_view s);

// A serialised JSON document with every hidden code point written as its \u escape. They
// can only occur inside strings, where the escape stands for the same character, so the
// document means what it meant.
std::string EscapeHiddenInJson(std::string_view json);

}  // namespace zlk
