// JSON string escaping shared by every document the agent writes (module replies and
// requests, statistics uploads). The output is fixed to the byte because peers compare and
// sign it: " and \ as backslash escapes; \n \r \t; other bytes below 0x20 and < > & as
// \u00xx (so a document can be embedded in HTML); U+2028 and U+2029 escaped; each byte
// that does not begin a well-formed UTF-8 sequence as \ufffd.
// Thread-safety: pure function, safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace zlk {

// Appends `s` to `out` as a quoted, escaped JSON string.
void AppendJsonString(std::string& out, std::string_view s);

}  // namespace zlk
