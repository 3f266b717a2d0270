/*
 * Computes keyed HMAC-SHA-256 digests of credentials as lower-case hex. Both functions assemble
 * their input in one string, hash it, wipe that string and encode the MAC: the full MAC for
 * account plus password, its first 8 bytes for the password alone.
 */
#include "ftp/fingerprint.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <array>
#include <cstdint>

#include "base/strings.hpp"

namespace zlk::ftp {

namespace {
// The length in front keeps the field boundary in the hash: "ab" with "c" and "a" with "bc" would
// otherwise give the same bytes.
void appendField(std::string& out, std::string_view v) {
  out.push_back(static_cast<char>((v.size() >> 8) & 0xff));
  out.push_back(static_cast<char>(v.size() & 0xff));
  out.append(v);
}
}  // namespace

std::string hmacFingerprint(std::string_view key, std::string_view account, std::string_view password) {
  std::string data;
  // 4 is two length prefixes. With the full size reserved no append reallocates, which would leave
  // a password copy that the wipe misses.
  data.reserve(4 + account.size() + password.size());
  appendField(data, account);
  appendField(data, password);
  std::array<uint8_t, EVP_MAX_MD_SIZE> mac{};
  unsigned int len = 0;
  static const char kNoKey = 0;  // OpenSSL wants a pointer even for an empty key
  HMAC(EVP_sha256(), key.empty() ? &kNoKey : key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const uint8_t*>(data.data()), data.size(), mac.data(), &len);
  // The buffer holds the password; clear it before it goes back to the allocator.
  OPENSSL_cleanse(data.data(), data.size());
  return HexEncode(std::span<const uint8_t>(mac.data(), len));
}

std::string PasswordId(std::string_view key, std::string_view password) {
  // 19 characters and the zero byte; without the explicit 20 the view would stop before that zero.
  static constexpr std::string_view kLabel{"zelkora password id\0", 20};
  std::string data;
  data.reserve(kLabel.size() + password.size());
  data.append(kLabel);
  data.append(password);
  std::array<uint8_t, EVP_MAX_MD_SIZE> mac{};
  unsigned int len = 0;
  static const char kNoKey = 0;
  HMAC(EVP_sha256(), key.empty() ? &kNoKey : key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const uint8_t*>(data.data()), data.size(), mac.data(), &len);
  OPENSSL_cleanse(data.data(), data.size());
  return HexEncode(std::span<const uint8_t>(mac.data(), 8));
}

}  // namespace zlk::ftp
