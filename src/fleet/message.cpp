#include "fleet/message.hpp"

#include <fmt/format.h>
#include <simdjson.h>

#include "base/json_string.hpp"

namespace zlk::fleet {

namespace dom = simdjson::dom;

std::string_view KindName(store::LockKind kind) {
  switch (kind) {
    case store::LockKind::kAccount: return "account";
    case store::LockKind::kNet: return "net";
    case store::LockKind::kIP: break;
  }
  return "ip";
}

std::string Encode(const LockMessage& m) {
  std::string out = "{\"v\":1,\"kind\":";
  AppendJsonString(out, KindName(m.kind));
  out += ",\"subject\":";
  AppendJsonString(out, m.subject);
  out += fmt::format(",\"end\":{},\"origin\":", m.end);
  AppendJsonString(out, m.origin);
  out += ",\"instance\":";
  AppendJsonString(out, m.instance);
  out += ",\"reason\":";
  AppendJsonString(out, m.reason);
  out += "}";
  return out;
}

namespace {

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
  if (text.size() > kMaxMessage) return Fail(Error("fleet message: too long"));
  // A parser per call: messages are rare next to logins, and this keeps Decode free of
  // shared state.
  dom::parser parser;
  dom::object obj;
  if (parser.parse(text.data(), text.size()).get_object().get(obj) != simdjson::SUCCESS) {
    return Fail(Error("fleet message: not a JSON object"));
  }
  int64_t version = 0;
  if (obj["v"].get_int64().get(version) != simdjson::SUCCESS || version != 1) {
    return Fail(Error("fleet message: unknown version"));
  }
  LockMessage m;
  auto kind = stringMember(obj, "kind", 16);
  if (!kind) return Fail(kind.error());
  if (*kind == "ip") {
    m.kind = store::LockKind::kIP;
  } else if (*kind == "account") {
    m.kind = store::LockKind::kAccount;
  } else if (*kind == "net") {
    m.kind = store::LockKind::kNet;
  } else {
    return Fail(Error("fleet message: unknown kind"));
  }
  if (obj["end"].get_int64().get(m.end) != simdjson::SUCCESS || m.end <= 0) {
    return Fail(Error("fleet message: member end is not a positive integer"));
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
  return m;
}

std::string LockKey(std::string_view fleetName, store::LockKind kind, std::string_view subject) {
  return fmt::format("{}:{}:{}", fleetName, KindName(kind), subject);
}

std::string LockKeyPattern(std::string_view fleetName, store::LockKind kind) {
  return fmt::format("{}:{}:*", fleetName, KindName(kind));
}

std::string Channel(std::string_view fleetName) {
  return fmt::format("{}:locks", fleetName);
}

}  // namespace zlk::fleet
