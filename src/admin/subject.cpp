/*
 * Translates between store keys, operator input and Subject values. SubjectOfKey sorts a key by
 * its marks and undoes the account escaping, while ParseSubject takes the operator's text as it
 * stands, with no unescaping. Both fall back to an account when nothing else fits.
 */
#include "admin/subject.hpp"

#include "base/ip.hpp"

namespace zlk::admin {

namespace {

constexpr std::string_view kSuccessTail = "|SUCCESS";

// The account name of an account key: a key starting with '~' is the escaped form.
std::string accountOfKey(std::string_view key) {
  if (key.empty() || key[0] != '~') return std::string(key);
  std::string out;
  // Starts after the '~' and decodes in one pass, so "~a%2Fb" gives "a/b" but "~%252F" gives
  // "%2F", not a slash.
  for (size_t i = 1; i < key.size(); ++i) {
    std::string_view rest = key.substr(i);
    if (rest.starts_with("%25")) {
      out += '%';
      i += 2;
    } else if (rest.starts_with("%2F")) {
      out += '/';
      i += 2;
    } else if (rest.starts_with("%7C")) {
      out += '|';
      i += 2;
    } else {
      out += key[i];
    }
  }
  return out;
}

}  // namespace

std::string_view KindName(Kind k) {
  switch (k) {
    case Kind::kAccount: return "account";
    case Kind::kIP: return "ip";
    case Kind::kPair: return "pair";
    case Kind::kAutowhitelist: return "autowhitelist";
  }
  return "account";
}

std::optional<Kind> KindFromName(std::string_view name) {
  for (Kind k : {Kind::kAccount, Kind::kIP, Kind::kPair, Kind::kAutowhitelist}) {
    if (KindName(k) == name) return k;
  }
  return std::nullopt;
}

Subject SubjectOfKey(std::string_view key) {
  Subject s;
  if (key.ends_with(kSuccessTail)) {
    s.kind = Kind::kAutowhitelist;
    key.remove_suffix(kSuccessTail.size());
  } else if (key.find('/') != std::string_view::npos) {
    s.kind = Kind::kPair;
  } else if (ParseIP(key)) {
    s.kind = Kind::kIP;
    s.ip = key;
    return s;
  } else {
    s.account = accountOfKey(key);
    return s;
  }
  // Only marked keys and pairs get here; a marked key without a slash names just an account.
  const size_t slash = key.find('/');
  if (slash == std::string_view::npos) {
    s.account = accountOfKey(key);
    return s;
  }
  s.ip = key.substr(0, slash);
  s.account = accountOfKey(key.substr(slash + 1));
  return s;
}

Subject ParseSubject(std::string_view text, bool asAccount) {
  Subject s;
  if (asAccount) {
    s.account = text;
    return s;
  }
  if (ParseIP(text)) {
    s.kind = Kind::kIP;
    s.ip = text;
    return s;
  }
  if (const size_t at = text.rfind('@');
      at != std::string_view::npos && at > 0 && ParseIP(text.substr(at + 1))) {
    s.kind = Kind::kPair;
    s.account = text.substr(0, at);
    s.ip = text.substr(at + 1);
    return s;
  }
  s.account = text;
  return s;
}

}  // namespace zlk::admin
