/*
 * Turns a 64-bit value into a keyed hex name: both public methods run one HMAC routine, each with
 * its own label and output length, over two strings fixed at construction.
 */
#include "fleet/spray_names.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <array>
#include <span>

#include "base/strings.hpp"

namespace zlk::fleet {

SprayNames::SprayNames(std::string key, std::string fleetName)
    : key_(std::move(key)), fleetName_(std::move(fleetName)) {}

std::string SprayNames::mac(std::string_view label, uint64_t value, size_t bytes) const {
  std::string input(label);
  input += '\n';
  input += fleetName_;
  input += '\n';
  // Shifting, not copying memory, gives the same eight bytes on hosts of either byte order: 0x0102
  // becomes six zero bytes, then 01, 02.
  for (int shift = 56; shift >= 0; shift -= 8) input += static_cast<char>(value >> shift & 0xff);
  std::array<uint8_t, EVP_MAX_MD_SIZE> out{};
  unsigned int n = 0;
  if (HMAC(EVP_sha256(), key_.data(), static_cast<int>(key_.size()),
           reinterpret_cast<const uint8_t*>(input.data()), input.size(), out.data(), &n) == nullptr ||
      n < bytes) {
    return "";  // no name: nothing is counted or looked up under it
  }
  return HexEncode(std::span<const uint8_t>(out.data(), bytes));
}

std::string SprayNames::Password(uint64_t pwid) const {
  return mac("zlk-fleet-spray", pwid, 16);
}

std::string SprayNames::Account(uint64_t accountHash) const {
  return mac("zlk-fleet-spray-account", accountHash, 8);
}

}  // namespace zlk::fleet
