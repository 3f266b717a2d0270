// Hex and text helpers.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zlk {

std::string HexEncode(std::span<const uint8_t> bytes);
std::string HexEncode(std::string_view bytes);
// Decodes upper- or lower-case hex; nullopt on an odd length or a non-hex digit.
std::optional<std::string> HexDecode(std::string_view hex);
// The value of one upper- or lower-case hex digit; -1 for any other character.
int HexDigit(char c);
// The byte written by the two hex digits at s[at], s[at + 1]; nullopt for a non-hex digit.
std::optional<uint8_t> HexByte(std::string_view s, size_t at);

std::string_view TrimSpace(std::string_view s);
// Without the leading (TrimLeft), trailing (TrimRight) or both runs of characters in `chars`.
std::string_view TrimLeft(std::string_view s, std::string_view chars);
std::string_view TrimRight(std::string_view s, std::string_view chars);
std::string_view Trim(std::string_view s, std::string_view chars);
std::vector<std::string> Split(std::string_view s, char sep);
std::string ToLower(std::string_view s);
bool StartsWith(std::string_view s, std::string_view prefix);
bool EndsWith(std::string_view s, std::string_view suffix);

}  // namespace zlk
