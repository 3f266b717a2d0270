// What a store key stands for, and the subjects an operator names on the command line.
// Thread-safety: pure functions.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace zlk::admin {

// kNet: a network rule's record; kEscalation: the escalation level of an IP, a network or
// a pair (Subject::of tells which).
enum class Kind { kAccount, kIP, kPair, kAutowhitelist, kNet, kEscalation };
inline constexpr size_t kKinds = 6;
std::string_view KindName(Kind k);
std::optional<Kind> KindFromName(std::string_view name);

// The subject of a key: its kind, and the account name (unescaped) and IP text it holds.
struct Subject {
  Kind kind = Kind::kAccount;
  std::string account;
  std::string ip;            // an address, or a network in CIDR form (kNet, a mark of a network)
  Kind of = Kind::kAccount;  // kEscalation: the kind whose level it is
};

// Reads a key of one of the store's forms. Keys are written only by the store's key
// functions, so the form is told apart by the characters an escaped account key never
// holds: a leading '|' (network record, escalation level), '|' (auto-whitelist mark), '/'
// (pair: the last '/' ends the address or network), and an unescaped IP text.
Subject SubjectOfKey(std::string_view key);

// An operator's subject: "IP", "NETWORK/BITS", "ACCOUNT" or "ACCOUNT@IP", every address in
// its canonical text (CanonicalIP). A text that parses as an IP is the IP, and an address
// followed by '/' and a prefix length the network (its host bits cleared), unless `asAccount`; an '@' counts
// as the pair separator only when what follows the last one parses as an IP, so "user@example.com" stays an
// account.
Subject ParseSubject(std::string_view text, bool asAccount);

}  // namespace zlk::admin
