// The PAM module's signed request and the agent's reply. Requests arrive as small JSON
// documents; the reading rules (exact member names, nulls skipped, strict types, later
// duplicates win, nothing but whitespace after the object, unknown members skipped
// whatever they hold) are what the module relies on.
// Thread-safety: plain values; all operations are pure functions of the record (and the
// clock for GetOverdueBy), safe from any thread on distinct records.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.hpp"
#include "base/error.hpp"

namespace zlk::module {

// A point in time as milliseconds since the Unix epoch.
struct TimestampMS {
  int64_t value = 0;
  // Exactly `value` ms after the epoch, also for negative values; saturates at the
  // limits of TimePoint (about 292 years either side of 1970).
  TimePoint Time() const;
  bool operator==(const TimestampMS&) const = default;
};

// A span in milliseconds.
struct TimeoutMS {
  int64_t value = 0;
  // value x 1,000,000 ns, saturated to the nanosecond range.
  std::chrono::nanoseconds Duration() const;
  bool operator==(const TimeoutMS&) const = default;
};

// The names of the members a request document may carry; every other member is skipped.
inline constexpr std::string_view kRequestMemberNames[] = {"type", "service",   "user",    "host",
                                                           "hash", "timestamp", "timeout", "sign"};

// `data` (a request as received) with the value of its "pwid" member blanked, for the
// traffic log: the identifier of a password never reaches the log.
std::string WithoutPasswordId(std::string_view data);

struct Request {
  std::string Type;
  std::string Service;
  std::string User;
  std::string Host;
  std::optional<std::vector<std::string>> Hash;  // absent and empty behave alike
  std::optional<TimestampMS> Timestamp;
  std::optional<TimeoutMS> Timeout;
  std::string Sign;  // hexadecimal
  // The password identifier ("pwid"): a keyed hash of the password alone, 16 hex digits,
  // for the spray rule; empty when the request has none. Outside the signature (an agent
  // that does not know it still verifies the request), never written out or logged, and
  // any other value than 16 lower-case hex digits is taken as none.
  std::string Pwid;

  // Reads one request. On success this record holds exactly what the document gives
  // (a top-level null gives the empty request); on error it is left unchanged.
  Status UnmarshalJSON(std::string_view data);
  // One object, no whitespace, members in field order; absent values as null.
  std::string MarshalJSON() const;

  // SHA-256 of salt, Type, Service, User, Host, each Hash element, Timestamp and Timeout
  // (8 bytes little-endian, only when present) and key, with no separators.
  std::array<uint8_t, 32> calcSign(std::string_view salt, std::string_view key) const;
  // True when Sign is the hexadecimal form (either case) of calcSign(salt, key).
  // Compared in constant time.
  bool CheckSign(std::string_view salt, std::string_view key) const;
  // How far past Timestamp + Timeout `now` is; zero when either is absent or the
  // deadline has not passed.
  std::chrono::nanoseconds GetOverdueBy(TimePoint now) const;
  std::chrono::nanoseconds GetOverdueBy() const { return GetOverdueBy(CurrentClock().Now()); }

  bool operator==(const Request&) const = default;
};

}  // namespace zlk::module
