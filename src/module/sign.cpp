// Request signatures and the lateness of a request.
#include <openssl/crypto.h>
#include <openssl/sha.h>

#include "base/strings.hpp"
#include "module/request.hpp"

namespace zlk::module {

namespace {

void appendLE64(std::string& out, int64_t v) {
  auto u = static_cast<uint64_t>(v);
  for (int i = 0; i < 8; ++i, u >>= 8) out.push_back(static_cast<char>(u & 0xff));
}

constexpr int64_t kNanosPerMilli = 1'000'000;

int64_t saturate(__int128 v) {
  if (v > INT64_MAX) return INT64_MAX;
  if (v < INT64_MIN) return INT64_MIN;
  return static_cast<int64_t>(v);
}

}  // namespace

TimePoint TimestampMS::Time() const {
  // Whole milliseconds are exact in nanoseconds; only the far ends of int64 saturate.
  return TimePoint(std::chrono::nanoseconds(saturate(static_cast<__int128>(value) * kNanosPerMilli)));
}

std::chrono::nanoseconds TimeoutMS::Duration() const {
  return std::chrono::nanoseconds(saturate(static_cast<__int128>(value) * kNanosPerMilli));
}

std::array<uint8_t, 32> Request::calcSign(std::string_view salt, std::string_view key) const {
  // The module signs the plain concatenation (no separators, no lengths); the form is
  // fixed by the module, so it is reproduced byte for byte.
  std::string data;
  size_t size = salt.size() + Type.size() + Service.size() + User.size() + Host.size() + 16 + key.size();
  if (Hash) {
    for (const auto& h : *Hash) size += h.size();
  }
  data.reserve(size);
  data.append(salt).append(Type).append(Service).append(User).append(Host);
  if (Hash) {
    for (const auto& h : *Hash) data.append(h);
  }
  if (Timestamp) appendLE64(data, Timestamp->value);
  if (Timeout) appendLE64(data, Timeout->value);
  data.append(key);
  std::array<uint8_t, 32> digest;
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest.data());
  return digest;
}

bool Request::CheckSign(std::string_view salt, std::string_view key) const {
  const std::optional<std::string> given = HexDecode(Sign);
  if (!given || given->size() != 32) return false;
  const std::array<uint8_t, 32> want = calcSign(salt, key);
  return CRYPTO_memcmp(given->data(), want.data(), want.size()) == 0;
}

std::chrono::nanoseconds Request::GetOverdueBy(TimePoint now) const {
  if (!Timestamp || !Timeout) return std::chrono::nanoseconds(0);
  // In 128 bits: a deadline far outside the clock's range must not wrap around.
  const __int128 deadline = (static_cast<__int128>(Timestamp->value) + Timeout->value) * kNanosPerMilli;
  const __int128 late =
      static_cast<__int128>(
          std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count()) -
      deadline;
  if (late <= 0) return std::chrono::nanoseconds(0);
  return std::chrono::nanoseconds(saturate(late));
}

}  // namespace zlk::module
