// What a store key stands for, and the subjects an operator names on the command line.
// Thread-safety: pure functions.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace zlk::admin {

enum class Kind { kAccount, kIP, kPair, kAutowhitelist };
std::string_view KindName(Kind k);
std::optional<Kind> KindFromName(std::string_view name);

// The subject of a key: its kind, and the account name (unescaped) and IP text it holds.
struct Subject {
  Kind kind = Kind::kAccount;
  std::string account;
  std::string ip;
};

// Reads a key of one of the four forms. Keys are written only by the store's key
// functions, so the form is told apart by the characters an escaped account key never
// holds: '|' (auto-whitelist mark), '/' (pair), and an unescaped IP text.
Subject SubjectOfKey(std::string_view key);

// An operator's subject: "IP", "ACCOUNT" or "ACCOUNT@IP". A text that parses as an IP is
// the IP, unless `asAccount`; an '@' counts as the pair separator only when what follows
// the last one parses as an IP, so "user@example.com" stays an account.
Subject ParseSubject(std::string_view text, bool asAccount);

}  // namespace zlk::admin
