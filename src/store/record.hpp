// The lockout record and its key scheme. A record is stored as a MessagePack map of two
// entries, "e" (the lock end) and "a" (attempt identifier -> expiry), written in one exact
// form and read tolerantly so values written by other MessagePack writers still decode.
// Thread-safety: a Record is a plain value; distinct records may be used from any thread.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace zlk::store {

struct Record {
  // Unix seconds at which the lock (or the auto-whitelisting) ends; 0 means none.
  int64_t LockExpireAt = 0;
  // Attempt identifier -> Unix seconds at which it stops counting.
  std::map<std::string, int64_t> Attempts;

  // Appends the encoding to `b` and returns the extended buffer.
  std::string MarshalMsg(std::string b) const;
  // Decodes a record from the start of `bts` into this record, replacing its contents on
  // success; returns the bytes after the map. On error the record is left unchanged.
  Result<std::string_view> UnmarshalMsg(std::string_view bts);
  // An upper bound of the encoded size.
  size_t Msgsize() const;
  std::string Marshal() const { return MarshalMsg(std::string()); }
  // Like UnmarshalMsg, dropping trailing bytes.
  Status Unmarshal(std::string_view bts);

  // True when there is nothing worth storing: no lock and no attempts.
  bool Empty() const { return LockExpireAt == 0 && Attempts.empty(); }
  // A readable form for trace lines: {LockExpireAt:630 Attempts:map[a:310 b:320]}.
  std::string Text() const;

  bool operator==(const Record&) const = default;
};

// The four key forms. `ip` is empty or an IP text as the client-IP lookup gives it (hex
// digits, ':' and '.' only). An account name is used exactly as given, except a name that
// could be read as another subject's key: one that parses as an IP address, holds '/' or
// '|', or begins with '~'. Such a name is written as '~' followed by the name with each
// '%', '/' and '|' as %25, %2F and %7C. So no account name, IP text or pair can produce
// the key of another subject, and every other name keeps its key byte for byte.
std::string UserKey(std::string_view user);
std::string IPKey(std::string_view ip);
// ip + "/" + account key
std::string UserIPKey(std::string_view ip, std::string_view user);
// ip + "/" + account key + "|SUCCESS": the auto-whitelisting of the pair.
std::string AutowhitelistKey(std::string_view ip, std::string_view user);

// The kinds beyond those four begin with '|', which no account key holds (a name with '|'
// is escaped), nor an IP text or a pair key (they begin with the IP text).
inline constexpr std::string_view kNetKeyPrefix = "|net|";
inline constexpr std::string_view kEscalationKeyPrefix = "|esc|";
// The network rule's record: "|net|" + the network in CIDR form, "|net|2001:db8:1:2::/64".
std::string NetKey(std::string_view network);
// The escalation level (store/escalation.hpp) of the subject whose key is `subjectKey`.
std::string EscalationKey(std::string_view subjectKey);

}  // namespace zlk::store
