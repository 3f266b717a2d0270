#include "store/record.hpp"

#include <fmt/format.h>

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

std::string UserKey(std::string_view user) {
  return std::string(user);
}

std::string IPKey(std::string_view ip) {
  return std::string(ip);
}

std::string UserIPKey(std::string_view ip, std::string_view user) {
  std::string key;
  key.reserve(ip.size() + 1 + user.size());
  key.append(ip).append("/").append(user);
  return key;
}

std::string AutowhitelistKey(std::string_view ip, std::string_view user) {
  return UserIPKey(ip, user) + "|SUCCESS";
}

}  // namespace zlk::store
