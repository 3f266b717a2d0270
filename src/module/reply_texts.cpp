/*
 * Builds each refusal sentence by putting the caller's account, address or network, unaltered,
 * into a fixed format string.
 */
#include "module/reply_texts.hpp"

#include <fmt/format.h>

namespace zlk::module {

// No space precedes the parenthesis, and an empty `ip` still leaves it: the text then ends in
// "PAM()".
std::string AccountLockedText(std::string_view account, std::string_view ip) {
  return fmt::format("[ZLK_UL] The account {} has been temporarily locked by Zelkora PAM({})", account, ip);
}

std::string IPLockedText(std::string_view ip) {
  return fmt::format("[ZLK_IPL] The IP {} has been locked by Zelkora PAM", ip);
}

// Both parameters are string views, so swapped arguments would still compile.
std::string PairLockedText(std::string_view account, std::string_view ip) {
  return fmt::format("[ZLK_IPUL] The account {} has been locked for the attacker IP {}", account, ip);
}

std::string BlocklistedText(std::string_view ip) {
  return fmt::format("[ZLK_RBL] The IP {} has been locked due to Zelkora RBL", ip);
}

std::string NetworkLockedText(std::string_view network) {
  return fmt::format("[ZLK_NETL] The network {} has been locked by Zelkora PAM", network);
}

}  // namespace zlk::module
