// Event identifiers: reading a UUID in its usual text forms and writing the 32-digit
// form the error-reporting service expects, and making fresh random ones.
// Thread-safety: pure functions; NewEventId is safe from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zlk::sentry {

using UUID = std::array<uint8_t, 16>;

// Reads 32 hex digits, the 36-character dashed form, or "urn:uuid:" (any case) followed
// by the dashed form. Anything else gives nullopt.
std::optional<UUID> parseUUID(std::string_view text);

// 32 lower-case hex digits without dashes.
std::string noDashString(const UUID& id);

// A random version 4 UUID in its 32-digit form.
std::string NewEventId();

}  // namespace zlk::sentry
