// Log field values the error-reporting hook understands, and how an entry's fields fill
// an event: special attributes, the exception chain and the extra data.
// Thread-safety: the records are immutable; the functions touch only their arguments.
#pragma once

#include <functional>
#include <optional>
#include <source_location>
#include <string>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "log/log.hpp"
#include "sentry/event.hpp"
#include "sentry/hook.hpp"

namespace zlk::sentry {

// A value with a JSON form of its own: passed into extra data as that JSON.
class JsonObject : public log::Object {
 public:
  virtual nlohmann::json Json() const = 0;
};

// The field "user": the event's user.
class UserRecord final : public log::Object {
 public:
  explicit UserRecord(User user) : user_(std::move(user)) {}
  const User& Get() const { return user_; }
  std::string Text() const override;

 private:
  User user_;
};

// The field "http_request" as the server saw the request. Only the method, the URL and
// the headers that carry no credentials reach the report.
class HTTPRequest final : public log::Object {
 public:
  std::string method;
  std::string url;  // with the query
  std::vector<std::pair<std::string, std::string>> headers;
  std::string Text() const override { return method + " " + url; }
};

// The field "http_request" already in the report's form.
class RequestRecord final : public log::Object {
 public:
  explicit RequestRecord(Request r) : request_(std::move(r)) {}
  const Request& Get() const { return request_; }
  std::string Text() const override { return request_.method + " " + request_.url; }

 private:
  Request request_;
};

// The eleven field names that never become extra data.
bool isSpecialField(std::string_view key);

std::optional<User> getUser(const log::Entry& entry);
std::optional<Request> getHTTPRequest(const log::Value& value);
// JSON values pass, errors become their message, records their text.
std::optional<nlohmann::json> formatData(const log::Value& value);
void formatExtraData(Event& event, const log::Entry& entry, const SentryHookConfiguration& config);
void eventSetSpecialFields(Event& event, const log::Entry& entry, const SentryHookConfiguration& config);

// At most ten errors from `err` down its causes, innermost first in the event. With
// `withStack`, the outermost gets `currentStack()`. A null `err` reports the caller.
void eventSetException(Event& event, const Error* err, bool withStack,
                       const std::function<Stacktrace()>& currentStack,
                       std::source_location caller = std::source_location::current());

// The bare name of a function ("report" for "void zlk::sentry::SentryHook::report(...)").
std::string callerFunctionName(std::source_location loc);

}  // namespace zlk::sentry
