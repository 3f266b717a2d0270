// The texts of a refused login, shared by the PAM module's replies and the FTP refusals
// (which put their own prefix before them). Clients and operators match on the bracketed
// tags, so the wording is fixed to the byte; "ZLK_" and "Zelkora" are the product's names.
// Thread-safety: pure functions.
#pragma once

#include <string>
#include <string_view>

namespace zlk::module {

std::string AccountLockedText(std::string_view account, std::string_view ip);
std::string IPLockedText(std::string_view ip);
std::string PairLockedText(std::string_view account, std::string_view ip);
std::string BlocklistedText(std::string_view ip);
// `network` in CIDR form ("2001:db8:1:2::/64").
std::string NetworkLockedText(std::string_view network);
// A check that carries a password being sprayed, from a place new to the account.
inline constexpr std::string_view kSprayedPasswordText =
    "[ZLK_PWL] This password is locked by Zelkora PAM for logins from new places";

}  // namespace zlk::module
