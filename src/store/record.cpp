#include "store/record.hpp"

#include <fmt/format.h>

#include "base/ip.hpp"
#include "msgpack/reader.hpp"
#include "msgpack/writer.hpp"

namespace zlk::store {

namespace {

// Short field keys keep each stored value small; the spelled-out names are not ours.
constexpr std::string_view kLockKey = "e";
constexpr std::string_view kAttemptsKey = "a";

Result<std::map<std::string, int64_t>> readAttempts(msgpack::Reader& r) {
  auto n = r.ReadMapHeader();
  if (!n) return Fail(Error::Wrap("Attempts", n.error()));
  std::map<std::string, int64_t> attempts;
  for (uint32_t i = 0; i < *n; ++i) {
    auto id = r.ReadString();
    if (!id) return Fail(Error::Wrap("Attempts", id.error()));
    auto expiry = r.ReadInt();
    if (!expiry) return Fail(Error::Wrap(fmt::format("Attempts {:?}", *id), expiry.error()));
    attempts.insert_or_assign(std::string(*id), *expiry);
  }
  return attempts;
}

}  // namespace

std::string Record::MarshalMsg(std::string b) const {
  b.reserve(b.size() + Msgsize());
  msgpack::AppendMapHeader(b, 2);
  msgpack::AppendString(b, kLockKey);
  msgpack::AppendInt(b, LockExpireAt);
  msgpack::AppendString(b, kAttemptsKey);
  msgpack::AppendMapHeader(b, static_cast<uint32_t>(Attempts.size()));
  for (const auto& [id, expiry] : Attempts) {
    msgpack::AppendString(b, id);
    msgpack::AppendInt(b, expiry);
  }
  return b;
}

Result<std::string_view> Record::UnmarshalMsg(std::string_view bts) {
  msgpack::Reader r(bts);
  auto n = r.ReadMapHeader();
  if (!n) return Fail(n.error());
  Record out;
  for (uint32_t i = 0; i < *n; ++i) {
    auto key = r.ReadStringOrBin();
    if (!key) return Fail(key.error());
    if (*key == kLockKey) {
      auto v = r.ReadInt();
      if (!v) return Fail(Error::Wrap("LockExpireAt", v.error()));
      out.LockExpireAt = *v;
    } else if (*key == kAttemptsKey) {
      auto attempts = readAttempts(r);
      if (!attempts) return Fail(attempts.error());
      out.Attempts = std::move(*attempts);
    } else if (auto skipped = r.Skip(); !skipped) {
      return Fail(skipped.error());
    }
  }
  *this = std::move(out);
  return r.Remaining();
}

size_t Record::Msgsize() const {
  // map header, "e" and a 9-byte int, "a" and a 5-byte map header; per entry a 5-byte
  // string header and a 9-byte int.
  size_t size = 19;
  for (const auto& [id, expiry] : Attempts) size += id.size() + 14;
  return size;
}

Status Record::Unmarshal(std::string_view bts) {
  auto rest = UnmarshalMsg(bts);
  if (!rest) return Fail(rest.error());
  return Ok();
}

std::string Record::Text() const {
  std::string out = fmt::format("{{LockExpireAt:{} Attempts:map[", LockExpireAt);
  bool first = true;
  for (const auto& [id, expiry] : Attempts) {
    fmt::format_to(std::back_inserter(out), "{}{}:{}", first ? "" : " ", id, expiry);
    first = false;
  }
  out += "]}";
  return out;
}

namespace {

// Marks an account name written in its escaped form.
constexpr char kEscape = '~';

// The names that could be read as another subject's key: an address (IP texts are keys of
// their own), a name with the pair separator or the auto-whitelist suffix's bar, and a name
// that already begins with the escape.
bool needsEscape(std::string_view user) {
  if (user.empty()) return false;
  if (user.front() == kEscape || user.find_first_of("/|") != std::string_view::npos) return true;
  // Only hex digits, colons and dots can make an address; this spares most names the parse.
  if (user.find_first_not_of("0123456789abcdefABCDEF:.") != std::string_view::npos) return false;
  return ParseIP(user).has_value();
}

void appendUser(std::string& key, std::string_view user) {
  if (!needsEscape(user)) {
    key.append(user);
    return;
  }
  // The escape, then the name with '%', '/' and '|' as %XX: the result holds no separator,
  // parses as no address and decodes to exactly one name.
  static constexpr char kHex[] = "0123456789ABCDEF";
  key += kEscape;
  for (char c : user) {
    if (c == '%' || c == '/' || c == '|') {
      const auto b = static_cast<unsigned char>(c);
      key += '%';
      key += kHex[b >> 4];
      key += kHex[b & 15];
    } else {
      key += c;
    }
  }
}

}  // namespace

std::string UserKey(std::string_view user) {
  std::string key;
  appendUser(key, user);
  return key;
}

std::string IPKey(std::string_view ip) {
  return std::string(ip);
}

std::string UserIPKey(std::string_view ip, std::string_view user) {
  std::string key;
  key.reserve(ip.size() + 1 + user.size());
  key.append(ip).append("/");
  appendUser(key, user);
  return key;
}

std::string AutowhitelistKey(std::string_view ip, std::string_view user) {
  return UserIPKey(ip, user) + "|SUCCESS";
}

std::string NetKey(std::string_view network) {
  return std::string(kNetKeyPrefix).append(network);
}

std::string EscalationKey(std::string_view subjectKey) {
  return std::string(kEscalationKeyPrefix).append(subjectKey);
}

}  // namespace zlk::store
