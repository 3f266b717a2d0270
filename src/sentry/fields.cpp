/*
 * Fills an Event from the fields of a log entry and from an error with its causes.
 * eventSetSpecialFields copies the fields that have a place of their own in the event, then calls
 * formatExtraData, which puts the remaining ones into the extra data unless the configuration
 * ignores or filters them out. eventSetException works separately and replaces the event's
 * exception list. Field lookups go through typed helpers that return null on a mismatch, so a
 * field of an unexpected type is treated as absent and raises no error.
 */
#include "sentry/fields.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "base/strings.hpp"
#include "sentry/uuid.hpp"

namespace zlk::sentry {

namespace {

// This also ends the walk in eventSetException should a chain of causes loop back on itself.
constexpr size_t kMaxErrorDepth = 10;

// Null means either that the entry has no such field or that it holds another type. The pointer
// refers to the value inside the field, so it must not outlive it.
template <class T>
const T* fieldAs(const log::Entry& entry, std::string_view key) {
  const log::Field* f = entry.Find(key);
  return f != nullptr ? std::get_if<T>(&f->value) : nullptr;
}

// An empty shared_ptr is fine here, since dynamic_cast of a null pointer gives null. The result is
// borrowed: the value keeps ownership.
template <class T>
const T* objectAs(const log::Value& value) {
  const auto* obj = std::get_if<std::shared_ptr<const log::Object>>(&value);
  return obj != nullptr ? dynamic_cast<const T*>(obj->get()) : nullptr;
}

std::string textField(const log::Entry& entry, std::string_view key) {
  const std::string* s = fieldAs<std::string>(entry, key);
  return s != nullptr ? *s : std::string();
}

// Headers that carry credentials or a client's identity stay out of reports.
bool sensitiveHeader(std::string_view name) {
  static constexpr std::array<std::string_view, 6> kNames = {
      "authorization", "proxy-authorization", "cookie", "set-cookie", "x-forwarded-for", "x-real-ip"};
  // Header names are case-insensitive, so the name is lowered to match the list, whose entries
  // must stay in lower case.
  std::string lower = ToLower(name);
  return std::find(kNames.begin(), kNames.end(), lower) != kNames.end();
}

}  // namespace

std::string UserRecord::Text() const {
  // Doubled braces print as single ones: id "7" and name "ann" with no email or address give "{7
  // ann  }".
  return fmt::format("{{{} {} {} {}}}", user_.id, user_.username, user_.email, user_.ipAddress);
}

bool isSpecialField(std::string_view key) {
  // The array size must match the names: a larger one would add empty entries, and an empty key
  // would then count as special. The user_* fields read by getUser are not listed, so they also
  // reach the extra data.
  static constexpr std::array<std::string_view, 11> kNames = {
      "event_id", "fingerprint", "logger",     "server_name", "tags", "http_request",
      "user",     "sentry",      "breadcrumb", "stacktrace",  "error"};
  return std::find(kNames.begin(), kNames.end(), key) != kNames.end();
}

// A UserRecord under "user" wins outright. Otherwise the user is put together from the four text
// fields, and nullopt is returned when all of them are empty or absent.
std::optional<User> getUser(const log::Entry& entry) {
  if (const log::Field* f = entry.Find("user")) {
    if (const auto* rec = objectAs<UserRecord>(f->value)) return rec->Get();
  }
  User u{textField(entry, "user_id"), textField(entry, "user_name"), textField(entry, "user_email"),
         textField(entry, "user_ip")};
  if (u.Empty()) return std::nullopt;
  return u;
}

std::optional<Request> getHTTPRequest(const log::Value& value) {
  // A RequestRecord is returned as it stands; the URL split and the header filter below apply only
  // to an HTTPRequest.
  if (const auto* rec = objectAs<RequestRecord>(value)) return rec->Get();
  const auto* raw = objectAs<HTTPRequest>(value);
  if (raw == nullptr) return std::nullopt;
  Request r;
  r.method = raw->method;
  // Only the first "?" splits: "/a?b=c?d" gives url "/a" and query "b=c?d". Without one, substr up
  // to npos keeps the whole URL.
  size_t q = raw->url.find('?');
  r.url = raw->url.substr(0, q);
  if (q != std::string::npos) r.queryString = raw->url.substr(q + 1);
  for (const auto& [name, v] : raw->headers) {
    if (sensitiveHeader(name)) continue;
    // A repeated header is joined in order of arrival: "a" then "b" becomes "a,b". The map
    // compares names exactly, so spellings that differ in case stay separate.
    auto [it, fresh] = r.headers.try_emplace(name, v);
    if (!fresh) it->second += "," + v;
  }
  return r;
}

std::optional<nlohmann::json> formatData(const log::Value& value) {
  struct Visitor {
    std::optional<nlohmann::json> operator()(const std::string& s) const { return s; }
    std::optional<nlohmann::json> operator()(int64_t i) const { return i; }
    std::optional<nlohmann::json> operator()(uint64_t i) const { return i; }
    std::optional<nlohmann::json> operator()(bool b) const { return b; }
    std::optional<nlohmann::json> operator()(double d) const { return d; }
    std::optional<nlohmann::json> operator()(const Error& e) const { return e.Message(); }
    std::optional<nlohmann::json> operator()(const std::vector<std::string>& l) const { return l; }
    std::optional<nlohmann::json> operator()(const log::StringMap& m) const { return m; }
    std::optional<nlohmann::json> operator()(const std::shared_ptr<const log::Object>& o) const {
      if (!o) return std::nullopt;
      // This test must come before Text(), which every object has; otherwise JSON objects would be
      // flattened to strings.
      if (const auto* j = dynamic_cast<const JsonObject*>(o.get())) return j->Json();
      return o->Text();
    }
  };
  return std::visit(Visitor{}, value);
}

void formatExtraData(Event& event, const log::Entry& entry, const SentryHookConfiguration& config) {
  for (const auto& f : entry.fields) {
    if (isSpecialField(f.key)) continue;
    if (std::find(config.IgnoreFields.begin(), config.IgnoreFields.end(), f.key) !=
        config.IgnoreFields.end()) {
      continue;
    }
    std::optional<nlohmann::json> v;
    // A configured filter replaces formatData for its key; an empty filter entry is passed over,
    // as calling it would fail. If v ends up without a value, the field is dropped.
    if (auto it = config.ExtraFilters.find(f.key); it != config.ExtraFilters.end() && it->second) {
      v = it->second(f.value);
    } else {
      v = formatData(f.value);
    }
    // When a key occurs twice in the entry, the later value wins.
    if (v) event.extra[f.key] = std::move(*v);
  }
}

void eventSetSpecialFields(Event& event, const log::Entry& entry, const SentryHookConfiguration& config) {
  if (const auto* s = fieldAs<std::string>(entry, "logger")) event.logger = *s;
  if (const auto* s = fieldAs<std::string>(entry, "server_name")) event.serverName = *s;
  if (const auto* s = fieldAs<std::string>(entry, "event_id")) {
    // An id that does not parse leaves eventId as it was.
    if (auto id = parseUUID(*s)) event.eventId = noDashString(*id);
  }
  if (const auto* tags = fieldAs<log::StringMap>(entry, "tags")) {
    event.tags = *tags;
  }
  if (const auto* fp = fieldAs<std::vector<std::string>>(entry, "fingerprint")) event.fingerprint = *fp;
  // A field of an unsupported type assigns nullopt here, so it clears any request the event
  // already had.
  if (const log::Field* f = entry.Find("http_request")) event.request = getHTTPRequest(f->value);
  if (auto user = getUser(entry)) event.user = std::move(*user);
  formatExtraData(event, entry, config);
}

std::string callerFunctionName(std::source_location loc) {
  std::string_view name = loc.function_name();
  // The parameters go first, because their types can contain spaces and "::" that would mislead
  // the two searches from the end. "void a::B::run(int)" shrinks to "void a::B::run", then
  // "a::B::run", then "run".
  name = name.substr(0, name.find('('));
  if (size_t sp = name.rfind(' '); sp != std::string_view::npos) name = name.substr(sp + 1);
  if (size_t sep = name.rfind("::"); sep != std::string_view::npos) name = name.substr(sep + 2);
  return std::string(name);
}

void eventSetException(Event& event, const Error* err, bool withStack,
                       const std::function<Stacktrace()>& currentStack, std::source_location caller) {
  // Declared outside the branch because err points into it until the chain is built.
  std::optional<Error> missing;
  if (err == nullptr) {
    missing.emplace(fmt::format("{} called with nil error", callerFunctionName(caller)));
    err = &*missing;
  }
  std::vector<Exception> chain;
  for (const Error* e = err; e != nullptr && chain.size() < kMaxErrorDepth; e = e->Cause()) {
    // Our errors record no stack of their own; the outermost gets the caller's below.
    chain.push_back(Exception{e->Type(), e->Message(), std::nullopt});
  }
  // This has to run before the reversal, while the outermost error is still at the front. The
  // chain is never empty, as err is non-null by now. For A caused by B caused by C, the stack goes
  // to A and the event lists C, B, A.
  if (withStack && !chain.front().stacktrace) chain.front().stacktrace = currentStack();
  std::reverse(chain.begin(), chain.end());
  event.exceptions = std::move(chain);
}

}  // namespace zlk::sentry
