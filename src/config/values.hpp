// Typed readings of INI values: integers in the usual notations, boolean words and
// comma-separated lists. Each returns nothing for a value it does not accept, so the
// caller can fall back to its default.
// Thread-safety: pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zlk::config {

// A signed 64-bit integer: optional sign, then decimal, "0x" hexadecimal, "0o" or a
// leading "0" octal, or "0b" binary; "_" may separate digits (and follow a base prefix).
std::optional<int64_t> ParseInt64(std::string_view s);

// "1", "t", "T", "y", "true", "True", "TRUE", "yes", "Yes", "YES", "on", "On", "ON" and
// their negative counterparts; any other text gives nothing.
std::optional<bool> ParseBool(std::string_view s);

// Splits at each "," not preceded by a backslash (the backslash is dropped and the comma
// kept), trims every item and leaves out items that are empty after trimming.
std::vector<std::string> SplitList(std::string_view s);

}  // namespace zlk::config
