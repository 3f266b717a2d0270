/*
 * Turns store keys and operator input into a Subject. SubjectOfKey tells the key forms apart by
 * prefix, tail and separator, and undoes the account escaping through accountOfKey; ParseSubject
 * tries IP, network and pair in turn and falls back to an account. In both, the order of the
 * checks decides the kind.
 */
#include "admin/subject.hpp"

#include <charconv>

#include "base/ip.hpp"
#include "store/record.hpp"

namespace zlk::admin {

namespace {

constexpr std::string_view kSuccessTail = "|SUCCESS";

// The account name of an account key: a key starting with '~' is the escaped form.
std::string accountOfKey(std::string_view key) {
  if (key.empty() || key[0] != '~') return std::string(key);
  std::string out;
  for (size_t i = 1; i < key.size(); ++i) {
    std::string_view rest = key.substr(i);
    // `i += 2` and the loop's own step pass the three characters of an escape. Decoding runs once,
    // so "~a%2Fb" gives "a/b" and "~%252F" gives "%2F", not "/".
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
    case Kind::kNet: return "net";
    case Kind::kEscalation: return "escalation";
  }
  return "account";
}

std::optional<Kind> KindFromName(std::string_view name) {
  // A kind missing from this list cannot be found by its name.
  for (Kind k :
       {Kind::kAccount, Kind::kIP, Kind::kPair, Kind::kAutowhitelist, Kind::kNet, Kind::kEscalation}) {
    if (KindName(k) == name) return k;
  }
  return std::nullopt;
}

Subject SubjectOfKey(std::string_view key) {
  Subject s;
  if (key.starts_with(store::kNetKeyPrefix)) {
    s.kind = Kind::kNet;
    s.ip = key.substr(store::kNetKeyPrefix.size());
    return s;
  }
  if (key.starts_with(store::kEscalationKeyPrefix)) {
    // The rest after the prefix is itself a key, so it is read the same way and its kind moves to
    // `of`.
    Subject inner = SubjectOfKey(key.substr(store::kEscalationKeyPrefix.size()));
    inner.of = inner.kind;
    inner.kind = Kind::kEscalation;
    return inner;
  }
  // Must come before the '/' check: a mark's key holds a '/' too and would pass for a pair.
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
  // An account key holds no '/', so the last one ends the address (or a mark's network).
  const size_t slash = key.rfind('/');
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
  if (std::string ip = CanonicalIP(text); !ip.empty()) {
    s.kind = Kind::kIP;
    s.ip = std::move(ip);
    return s;
  }
  if (const size_t slash = text.rfind('/'); slash != std::string_view::npos) {
    auto addr = ParseIP(text.substr(0, slash));
    const std::string_view bits = text.substr(slash + 1);
    int n = 0;
    auto [end, ec] = std::from_chars(bits.data(), bits.data() + bits.size(), n);
    if (addr && !bits.empty() && ec == std::errc() && end == bits.data() + bits.size() && n >= 0 &&
        n <= (addr->Is4() ? 32 : 128)) {
      s.kind = Kind::kNet;
      s.ip = NetworkText(*addr, n);
      return s;
    }
  }
  if (const size_t at = text.rfind('@'); at != std::string_view::npos && at > 0) {
    if (std::string ip = CanonicalIP(text.substr(at + 1)); !ip.empty()) {
      s.kind = Kind::kPair;
      s.account = text.substr(0, at);
      s.ip = std::move(ip);
      return s;
    }
  }
  s.account = text;
  return s;
}

}  // namespace zlk::admin
