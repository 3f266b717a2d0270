// The keyed fingerprint of an FTP credential: it names a failed attempt in the lockout
// store and the statistics, so the same account and password count as one attempt while
// the password itself is never kept.
// Thread-safety: a pure function.
#pragma once

#include <string>
#include <string_view>

namespace zlk::ftp {

// 64 lower-case hex digits: HMAC-SHA-256 keyed with `key` over the 2-byte big-endian
// length of `account`, `account`, the 2-byte big-endian length of `password`, `password`.
// Lengths above 65535 (impossible within one message) are cut to their low 16 bits.
std::string hmacFingerprint(std::string_view key, std::string_view account, std::string_view password);

// The password identifier of the spray rule, as the PAM module computes it: 16 lower-case
// hex digits, the first 8 bytes of HMAC-SHA-256 keyed with `key` over "zelkora password
// id", one 0 byte and `password`. Never equal to a fingerprint (those are 64 digits).
std::string PasswordId(std::string_view key, std::string_view password);

}  // namespace zlk::ftp
