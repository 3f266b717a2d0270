// The records of one error-reporting event and their wire form: the event's JSON
// document and the envelope that carries it.
// Thread-safety: plain values; the functions are pure and safe from any thread.
#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.hpp"

namespace zlk::sentry {

struct Frame {
  std::string function;         // demangled when possible
  std::string rawFunction;      // the mangled name when it differs
  std::string package;          // the ELF object holding the address
  std::string instructionAddr;  // "0x..."
  bool inApp = false;
};

// Oldest call first.
struct Stacktrace {
  std::vector<Frame> frames;
};

struct Exception {
  std::string type;
  std::string value;
  std::optional<Stacktrace> stacktrace;
};

struct Thread {
  int64_t id = 0;
  bool current = false;
  bool crashed = false;
  std::optional<Stacktrace> stacktrace;
};

struct User {
  std::string id;
  std::string username;
  std::string email;
  std::string ipAddress;
  bool Empty() const { return id.empty() && username.empty() && email.empty() && ipAddress.empty(); }
};

struct Request {
  std::string method;
  std::string url;  // without the query
  std::string queryString;
  std::map<std::string, std::string> headers;
};

struct Breadcrumb {
  TimePoint timestamp;
  std::string type = "default";
  std::string level = "info";
  std::string message;
};

struct Event {
  std::string eventId;  // 32 hex digits; the client assigns one when empty
  TimePoint timestamp;
  std::string level = "error";
  std::string platform = "native";
  std::string message;
  std::string logger;
  std::string serverName;
  std::string release;
  std::string environment;
  std::map<std::string, std::string> tags;
  std::map<std::string, nlohmann::json> extra;
  std::map<std::string, nlohmann::json> contexts;
  std::map<std::string, std::string> modules;
  User user;
  std::vector<std::string> fingerprint;
  std::vector<Breadcrumb> breadcrumbs;  // oldest first
  std::vector<Exception> exceptions;    // innermost cause first
  std::vector<Thread> threads;
  std::optional<Request> request;
  std::string sdkName;
  std::string sdkVersion;
};

// RFC 3339 in UTC with microseconds: 2025-03-01T10:15:30.250000Z.
std::string Timestamp(TimePoint t);

nlohmann::json EventJson(const Event& e);

// Compact JSON; bytes that are not valid UTF-8 are replaced rather than failing.
std::string DumpJson(const nlohmann::json& j);

// The envelope body: header line, item header with the payload's byte length, payload, "\n".
std::string Envelope(const Event& e, TimePoint sentAt);

}  // namespace zlk::sentry
