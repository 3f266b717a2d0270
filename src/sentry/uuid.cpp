/*
 * Converts UUIDs between text and 16 bytes and makes random event ids. parseUUID picks the form by
 * length alone and hands the dashed layouts to parseDashed, while NewEventId fills the bytes,
 * stamps the version and variant bits and prints them through noDashString.
 */
#include "sentry/uuid.hpp"

#include <fmt/format.h>
#include <sys/random.h>

#include <random>

#include "base/strings.hpp"

namespace zlk::sentry {

namespace {

// Needs exactly 36 characters, which parseUUID ensures, since the fixed positions are read without
// a length check.
std::optional<UUID> parseDashed(std::string_view s) {
  // Start of each byte's two digits, stepping over the dashes: byte 3 is at 6 and byte 4 at 9,
  // because 8 holds a dash.
  static constexpr size_t kPairs[16] = {0, 2, 4, 6, 9, 11, 14, 16, 19, 21, 24, 26, 28, 30, 32, 34};
  if (s[8] != '-' || s[13] != '-' || s[18] != '-' || s[23] != '-') return std::nullopt;
  UUID id{};
  for (size_t i = 0; i < 16; ++i) {
    auto b = HexByte(s, kPairs[i]);
    if (!b) return std::nullopt;
    id[i] = *b;
  }
  return id;
}

bool equalFoldAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i] >= 'A' && a[i] <= 'Z' ? static_cast<char>(a[i] + 32) : a[i];
    char y = b[i] >= 'A' && b[i] <= 'Z' ? static_cast<char>(b[i] + 32) : b[i];
    if (x != y) return false;
  }
  return true;
}

}  // namespace

std::optional<UUID> parseUUID(std::string_view text) {
  switch (text.size()) {
    case 32: {
      UUID id{};
      for (size_t i = 0; i < 16; ++i) {
        auto b = HexByte(text, 2 * i);
        if (!b) return std::nullopt;
        id[i] = *b;
      }
      return id;
    }
    case 36: return parseDashed(text);
    case 45:
      if (!equalFoldAscii(text.substr(0, 9), "urn:uuid:")) return std::nullopt;
      return parseDashed(text.substr(9));
    default: return std::nullopt;
  }
}

std::string noDashString(const UUID& id) {
  return HexEncode(std::span<const uint8_t>(id));
}

std::string NewEventId() {
  UUID id{};
  // getrandom never blocks once the kernel pool is initialised; fall back to a
  // generator seeded by random_device only if the call is unavailable.
  if (getrandom(id.data(), id.size(), 0) != static_cast<ssize_t>(id.size())) {
    thread_local std::mt19937_64 gen{std::random_device{}()};
    for (auto& b : id) b = static_cast<uint8_t>(gen());
  }
  // The high half of byte 6 becomes 4 and the top two bits of byte 8 become 10, so 0xff turns into
  // 0x4f and 0xbf.
  id[6] = static_cast<uint8_t>((id[6] & 0x0f) | 0x40);
  id[8] = static_cast<uint8_t>((id[8] & 0x3f) | 0x80);
  return noDashString(id);
}

}  // namespace zlk::sentry
