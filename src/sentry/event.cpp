/*
 * Turns an Event into its JSON document and packs that into the newline-separated envelope.
 * Envelope drives the rest: EventJson builds the document with the small helpers for stack traces,
 * user and request, Timestamp formats the times, and DumpJson turns each JSON value into one line
 * of text. Most empty fields are left out of the document instead of being sent as empty strings
 * or lists.
 */
#include "sentry/event.hpp"

#include <fmt/format.h>

#include <ctime>

namespace zlk::sentry {

namespace {

using nlohmann::json;

json stacktraceJson(const Stacktrace& st) {
  // Starting from array() makes an empty list serialize as [] where a default json value would
  // give null; the object() calls do the same for {}.
  json frames = json::array();
  for (const auto& f : st.frames) {
    json j = json::object();
    if (!f.function.empty()) j["function"] = f.function;
    if (!f.rawFunction.empty()) j["raw_function"] = f.rawFunction;
    if (!f.package.empty()) j["package"] = f.package;
    if (!f.instructionAddr.empty()) j["instruction_addr"] = f.instructionAddr;
    j["in_app"] = f.inApp;
    frames.push_back(std::move(j));
  }
  return json{{"frames", std::move(frames)}};
}

json userJson(const User& u) {
  json j = json::object();
  if (!u.id.empty()) j["id"] = u.id;
  if (!u.username.empty()) j["username"] = u.username;
  if (!u.email.empty()) j["email"] = u.email;
  if (!u.ipAddress.empty()) j["ip_address"] = u.ipAddress;
  return j;
}

// Unlike the user, a request is not checked for emptiness by EventJson, so one with no data is
// sent as {}.
json requestJson(const Request& r) {
  json j = json::object();
  if (!r.method.empty()) j["method"] = r.method;
  if (!r.url.empty()) j["url"] = r.url;
  if (!r.queryString.empty()) j["query_string"] = r.queryString;
  if (!r.headers.empty()) j["headers"] = r.headers;
  return j;
}

}  // namespace

std::string Timestamp(TimePoint t) {
  // The cast and the division below both truncate toward zero, so a time before 1970 leaves a
  // negative remainder. For -250000 us, secs is 0 and frac -250000; the correction makes them -1
  // and 750000, which prints 1969-12-31T23:59:59.750000Z.
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
  time_t secs = static_cast<time_t>(us / 1000000);
  long frac = static_cast<long>(us % 1000000);
  if (frac < 0) {  // before 1970: keep the fraction positive
    frac += 1000000;
    --secs;
  }
  std::tm tm{};
  // The _r form writes to the local tm, so concurrent calls share no buffer.
  gmtime_r(&secs, &tm);
  char buf[32];
  strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  // strftime has no fraction of a second, so it is added here; the zero padding matters, as 1500
  // us must read .001500.
  return fmt::format("{}.{:06d}Z", buf, frac);
}

json EventJson(const Event& e) {
  json j = json::object();
  j["event_id"] = e.eventId;
  j["timestamp"] = Timestamp(e.timestamp);
  j["platform"] = e.platform;
  j["level"] = e.level;
  if (!e.message.empty()) j["message"] = e.message;
  if (!e.logger.empty()) j["logger"] = e.logger;
  if (!e.serverName.empty()) j["server_name"] = e.serverName;
  if (!e.release.empty()) j["release"] = e.release;
  if (!e.environment.empty()) j["environment"] = e.environment;
  if (!e.tags.empty()) j["tags"] = e.tags;
  if (!e.extra.empty()) j["extra"] = e.extra;
  if (!e.contexts.empty()) j["contexts"] = e.contexts;
  if (!e.modules.empty()) j["modules"] = e.modules;
  if (!e.user.Empty()) j["user"] = userJson(e.user);
  if (!e.fingerprint.empty()) j["fingerprint"] = e.fingerprint;
  if (!e.breadcrumbs.empty()) {
    json values = json::array();
    for (const auto& b : e.breadcrumbs) {
      values.push_back({{"timestamp", Timestamp(b.timestamp)},
                        {"type", b.type},
                        {"level", b.level},
                        {"message", b.message}});
    }
    j["breadcrumbs"] = {{"values", std::move(values)}};
  }
  if (!e.exceptions.empty()) {
    json values = json::array();
    for (const auto& x : e.exceptions) {
      json v = json::object();
      if (!x.type.empty()) v["type"] = x.type;
      // The value is written even when empty, while an empty type is left out.
      v["value"] = x.value;
      if (x.stacktrace && !x.stacktrace->frames.empty()) v["stacktrace"] = stacktraceJson(*x.stacktrace);
      values.push_back(std::move(v));
    }
    j["exception"] = {{"values", std::move(values)}};
  }
  if (!e.threads.empty()) {
    json values = json::array();
    for (const auto& t : e.threads) {
      json v = {{"id", t.id}, {"current", t.current}, {"crashed", t.crashed}};
      if (t.stacktrace && !t.stacktrace->frames.empty()) v["stacktrace"] = stacktraceJson(*t.stacktrace);
      values.push_back(std::move(v));
    }
    j["threads"] = {{"values", std::move(values)}};
  }
  if (e.request) j["request"] = requestJson(*e.request);
  // The version goes out only together with a name; alone it is dropped.
  if (!e.sdkName.empty()) j["sdk"] = {{"name", e.sdkName}, {"version", e.sdkVersion}};
  return j;
}

std::string DumpJson(const json& j) {
  // Indent -1 puts everything on one line, and line breaks inside strings are escaped, so the only
  // raw newlines in an envelope are those Envelope adds. The default error handler would throw on
  // invalid UTF-8.
  return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string Envelope(const Event& e, TimePoint sentAt) {
  json header = {{"event_id", e.eventId}, {"sent_at", Timestamp(sentAt)}};
  if (!e.sdkName.empty()) header["sdk"] = {{"name", e.sdkName}, {"version", e.sdkVersion}};
  // The payload is serialized first because the item header states its length. The size has to be
  // taken from the final text, since replacing invalid bytes can change it, and it does not count
  // the closing newline.
  std::string payload = DumpJson(EventJson(e));
  std::string out = DumpJson(header);
  out += '\n';
  out += DumpJson(json{{"type", "event"}, {"length", payload.size()}});
  out += '\n';
  out += payload;
  out += '\n';
  return out;
}

}  // namespace zlk::sentry
