/*
 * Matches a password against a repeating 13-byte pattern in a single pass, stopping at the first
 * byte that differs.
 */
#include "pam/sshd_fake.hpp"

namespace zlk::pam {

bool IsSshdFakePassword(const char* password) {
  static constexpr char kJunk[] = "\b\n\r\177INCORRECT";
  constexpr unsigned long kJunkLen = sizeof(kJunk) - 1;
  if (password == nullptr || password[0] == '\0') return false;
  for (unsigned long i = 0; password[i] != '\0'; ++i) {
    if (password[i] != kJunk[i % kJunkLen]) return false;
  }
  return true;
}

}  // namespace zlk::pam
