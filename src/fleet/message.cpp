/*
 * Turns a lock message into signed text for Redis and back, and builds the keys and channel name
 * it travels under. Seal encodes the message as JSON and puts the MAC of those exact bytes in
 * front. Open goes the other way: it splits the value at a fixed offset, recomputes the MAC over
 * the body as received, and hands the body to Decode only once the two agree. Decode checks types
 * and ranges again, since a valid MAC proves who wrote the text and not that it is well formed.
 * The functions share no mutable state, so they can be called in any order.
 */
#include "fleet/message.hpp"

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <simdjson.h>

#include <array>

#include "base/json_string.hpp"
#include "base/strings.hpp"

namespace zlk::fleet {

namespace dom = simdjson::dom;

// These words go into both the JSON "kind" member and the Redis keys, and Decode compares against
// the same three, so a changed word must change there too. kIP leaves the switch so that the
// function returns on every path, even for a value outside the enum.
std::string_view KindName(store::LockKind kind) {
  switch (kind) {
    case store::LockKind::kAccount: return "account";
    case store::LockKind::kNet: return "net";
    case store::LockKind::kIP: break;
  }
  return "ip";
}

// Performs no checks: an empty subject or a zero end is written as it stands, and it is Decode
// that refuses it. If both flags are set, sprayed wins over unlock.
std::string Encode(const LockMessage& m) {
  std::string out = m.sprayed  ? "{\"v\":2,\"op\":\"sprayed\",\"kind\":"
                    : m.unlock ? "{\"v\":2,\"op\":\"unlock\",\"kind\":"
                               : "{\"v\":2,\"op\":\"lock\",\"kind\":";
  // A sprayed message ignores m.kind; "password" is not a LockKind, and Decode accepts it with the
  // op "sprayed" alone.
  AppendJsonString(out, m.sprayed ? std::string_view("password") : KindName(m.kind));
  out += ",\"subject\":";
  AppendJsonString(out, m.subject);
  out += fmt::format(",\"start\":{},\"end\":{},\"origin\":", m.start, m.end);
  AppendJsonString(out, m.origin);
  out += ",\"instance\":";
  AppendJsonString(out, m.instance);
  out += ",\"reason\":";
  AppendJsonString(out, m.reason);
  if (m.sprayed) out += fmt::format(",\"accounts\":{}", m.accounts);
  out += "}";
  return out;
}

namespace {

// A missing member and one of another type give the same error, because simdjson carries the
// failed lookup through get_string. The limit counts bytes after unescaping. The result is a copy,
// since the view points into memory of the parser, which ends with Decode.
Result<std::string> stringMember(dom::object& obj, std::string_view name, size_t limit) {
  std::string_view s;
  if (obj[name].get_string().get(s) != simdjson::SUCCESS) {
    return Fail(Error(fmt::format("fleet message: member {} is not a string", name)));
  }
  if (s.size() > limit) return Fail(Error(fmt::format("fleet message: member {} too long", name)));
  return std::string(s);
}

}  // namespace

Result<LockMessage> Decode(std::string_view text) {
  // Tested before parsing, so the input bounds the parser's work and memory. Open has already
  // applied this bound to its body; the test here covers direct callers.
  if (text.size() > kMaxMessage) return Fail(Error("fleet message: too long"));
  if (text.empty()) return Fail(Error("fleet message: empty"));
  // A parser per call: messages are rare next to logins, and this keeps Decode free of
  // shared state.
  dom::parser parser;
  dom::object obj;
  // The whole text must be one JSON document, so anything after the closing brace fails here.
  // Given a pointer and a length, simdjson makes its own padded copy, and the caller's view needs
  // no spare bytes behind it.
  if (parser.parse(text.data(), text.size()).get_object().get(obj) != simdjson::SUCCESS) {
    return Fail(Error("fleet message: not a JSON object"));
  }
  int64_t version = 0;
  if (obj["v"].get_int64().get(version) != simdjson::SUCCESS || version != 2) {
    return Fail(Error("fleet message: unknown version"));
  }
  LockMessage m;
  auto op = stringMember(obj, "op", 16);
  if (!op) return Fail(op.error());
  if (*op == "unlock") {
    m.unlock = true;
  } else if (*op == "sprayed") {
    m.sprayed = true;
  } else if (*op != "lock") {
    return Fail(Error("fleet message: unknown op"));
  }
  auto kind = stringMember(obj, "kind", 16);
  if (!kind) return Fail(kind.error());
  // Refuses a mismatch in both directions: "sprayed" with kind "ip" gives true != false, and
  // "lock" with kind "password" gives false != true.
  if (m.sprayed != (*kind == "password")) return Fail(Error("fleet message: unknown kind"));
  if (m.sprayed) {
    // The password's kind of its own; the lock kind stays at its default, unused.
  } else if (*kind == "ip") {
    m.kind = store::LockKind::kIP;
  } else if (*kind == "account") {
    m.kind = store::LockKind::kAccount;
  } else if (*kind == "net") {
    m.kind = store::LockKind::kNet;
  } else {
    return Fail(Error("fleet message: unknown kind"));
  }
  // get_int64 does not convert, so "5" in quotes and 5.5 are refused like a missing member.
  if (obj["end"].get_int64().get(m.end) != simdjson::SUCCESS || m.end <= 0) {
    return Fail(Error("fleet message: member end is not a positive integer"));
  }
  if (obj["start"].get_int64().get(m.start) != simdjson::SUCCESS || m.start <= 0) {
    return Fail(Error("fleet message: member start is not a positive integer"));
  }
  auto subject = stringMember(obj, "subject", kMaxSubject);
  if (!subject) return Fail(subject.error());
  if (subject->empty()) return Fail(Error("fleet message: empty subject"));
  m.subject = std::move(*subject);
  auto origin = stringMember(obj, "origin", 255);
  if (!origin) return Fail(origin.error());
  m.origin = std::move(*origin);
  auto instance = stringMember(obj, "instance", 64);
  if (!instance) return Fail(instance.error());
  m.instance = std::move(*instance);
  auto reason = stringMember(obj, "reason", 64);
  if (!reason) return Fail(reason.error());
  m.reason = std::move(*reason);
  if (m.sprayed) {
    // Upper-case digits are refused as well, so one name has one spelling and therefore one key.
    if (m.subject.size() != kSprayNameHex ||
        m.subject.find_first_not_of("0123456789abcdef") != std::string::npos) {
      return Fail(Error("fleet message: a sprayed password's name is not 32 hex digits"));
    }
    if (obj["accounts"].get_int64().get(m.accounts) != simdjson::SUCCESS || m.accounts <= 0) {
      return Fail(Error("fleet message: member accounts is not a positive integer"));
    }
  }
  return m;
}

namespace {

// Travels inside the Error as a typed detail, so that callers can tell refusals apart without
// reading the message text.
struct OpenFailureDetail {
  OpenFailure why;
};

Error openFailure(OpenFailure why, std::string message) {
  return Error(std::move(message)).WithDetail(OpenFailureDetail{why}, "zlk::fleet::OpenFailure");
}

// The MAC in hex; empty if OpenSSL failed, which no value matches.
std::string mac(std::string_view body, std::string_view key, std::string_view fleetName) {
  std::string input = "zlk-fleet\n";
  input.append(fleetName);
  // The newline marks where the name stops: without it, name "a" with body "bc" and name "ab" with
  // body "c" would give the same input.
  input += '\n';
  input.append(body);
  std::array<uint8_t, EVP_MAX_MD_SIZE> out{};
  unsigned int n = 0;
  if (HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
           reinterpret_cast<const uint8_t*>(input.data()), input.size(), out.data(), &n) == nullptr ||
      n != 32) {
    return "";
  }
  return HexEncode(std::span<const uint8_t>(out.data(), n));
}

}  // namespace

std::string Seal(const LockMessage& m, std::string_view key, std::string_view fleetName) {
  const std::string body = Encode(m);
  return mac(body, key, fleetName) + " " + body;
}

Result<LockMessage> Open(std::string_view value, std::string_view key, std::string_view fleetName) {
  // The largest value let through is 65 + 4096 = 4161 bytes.
  if (value.size() > kMacText + kMaxMessage)
    return Fail(openFailure(OpenFailure::kMalformed, "fleet message: too long"));
  // A value that starts as a body does has no MAC at all: an older agent's, or a stranger's.
  if (value.empty() || value.front() == '{') {
    return Fail(openFailure(OpenFailure::kUnsigned, "fleet message: not signed"));
  }
  // A value needs at least one byte of body, hence <= and not <. The size test must come first, as
  // it makes the read at index 64 valid.
  if (value.size() <= kMacText || value[kMacText - 1] != ' ') {
    return Fail(openFailure(OpenFailure::kMalformed, "fleet message: no MAC"));
  }
  const std::string_view given = value.substr(0, kMacText - 1);
  const std::string_view body = value.substr(kMacText);
  const std::string want = mac(body, key, fleetName);
  // The sizes are compared first because CRYPTO_memcmp reads the same length from both sides; this
  // also turns away the empty result of a failed mac. CRYPTO_memcmp takes the same time wherever
  // the first difference lies, so timing does not show how many digits matched.
  if (want.size() != given.size() || CRYPTO_memcmp(want.data(), given.data(), want.size()) != 0) {
    return Fail(openFailure(OpenFailure::kBadSignature, "fleet message: wrong MAC"));
  }
  auto m = Decode(body);
  // Decode's error has no OpenFailure, so it is rebuilt with one, keeping the text.
  if (!m) return Fail(openFailure(OpenFailure::kMalformed, m.error().Message()));
  return m;
}

// An error that did not come from Open carries no detail and counts as kMalformed.
OpenFailure OpenFailureOf(const Error& err) {
  const OpenFailureDetail* d = err.As<OpenFailureDetail>();
  return d ? d->why : OpenFailure::kMalformed;
}

// The subject comes last and unescaped, so the colons of an IPv6 address stay within it:
// "prod:ip:2001:db8::1".
std::string LockKey(std::string_view fleetName, store::LockKind kind, std::string_view subject) {
  return fmt::format("{}:{}:{}", fleetName, KindName(kind), subject);
}

std::string LockKeyPattern(std::string_view fleetName, store::LockKind kind) {
  return fmt::format("{}:{}:*", fleetName, KindName(kind));
}

std::string Channel(std::string_view fleetName) {
  return fmt::format("{}:locks", fleetName);
}

// An unlock gets the same key as the lock it ends, so its value takes the place of the lock's
// under that key.
std::string KeyOf(std::string_view fleetName, const LockMessage& m) {
  return m.sprayed ? SprayedKey(fleetName, m.subject) : LockKey(fleetName, m.kind, m.subject);
}

std::string SprayedKey(std::string_view fleetName, std::string_view sprayName) {
  return fmt::format("{}:sprayed:{}", fleetName, sprayName);
}

// The colon after "sprayed" keeps the counters of SprayCountKey, which start with "spray:", out of
// the match.
std::string SprayedKeyPattern(std::string_view fleetName) {
  return fmt::format("{}:sprayed:*", fleetName);
}

std::string SprayCountKey(std::string_view fleetName, std::string_view sprayName, int64_t quarter) {
  return fmt::format("{}:spray:{}:{}", fleetName, sprayName, quarter);
}

}  // namespace zlk::fleet
