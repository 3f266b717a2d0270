#include "sentry/client.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include "http/http.hpp"
#include "log/format.hpp"
#include "log/log.hpp"
#include "sentry/sender.hpp"
#include "sentry/uuid.hpp"

namespace zlk::sentry {

namespace {

class NoopTransport final : public Transport {
 public:
  Status Send(const Event&) override { return Ok(); }
  bool Flush(std::chrono::milliseconds) override { return true; }
};

std::string hostName() {
  char buf[256] = {};
  if (gethostname(buf, sizeof buf - 1) != 0) return {};
  return buf;
}

}  // namespace

void LogLocally(log::Level level, std::string message, std::vector<log::Field> fields) {
  if (!log::Enabled(level)) return;
  log::Entry e{level, CurrentClock().Now(), std::move(message), std::move(fields)};
  auto out = log::GetOutput();
  out->Write(out->IsTerminal() ? log::FormatTerminal(e) : log::FormatLine(e));
}

HttpSyncTransport::HttpSyncTransport(Dsn dsn, std::chrono::milliseconds timeout, std::string sdkVersion)
    : dsn_(std::move(dsn)),
      url_(dsn_.EnvelopeUrl()),
      auth_(dsn_.AuthHeader(fmt::format("{}/{}", kSdkName, sdkVersion))),
      userAgent_(fmt::format("{}/{}", kSdkName, sdkVersion)),
      timeout_(timeout) {}

bool HttpSyncTransport::Limited(TimePoint now) {
  std::lock_guard lock(mu_);
  return limits_.Limited(now);
}

Status HttpSyncTransport::Upload(const Event& event, const std::atomic<bool>* cancel) {
  TimePoint now = CurrentClock().Now();
  if (Limited(now)) return Fail("rate limited by the error-reporting service");
  http::Request req;
  req.method = "POST";
  req.url = url_;
  req.headers = {{"Content-Type", "application/x-sentry-envelope"},
                 {"X-Sentry-Auth", auth_},
                 {"User-Agent", userAgent_},
                 {"Expect", ""}};
  req.body = Envelope(event, now);
  req.timeout = timeout_;
  req.cancel = cancel;
  auto resp = http::Do(req);
  if (!resp) return Fail(resp.error());
  {
    std::lock_guard lock(mu_);
    limits_.Update(*resp, CurrentClock().Now());
  }
  if (resp->status != 200) {
    return Fail(
        fmt::format("error-reporting service answered {}: {}", resp->status, resp->body.substr(0, 200)));
  }
  return Ok();
}

Result<std::shared_ptr<Client>> Client::New(ClientOptions options) {
  if (!options.transport) {
    if (options.dsn.empty()) {
      options.transport = std::make_shared<NoopTransport>();
    } else {
      auto dsn = ParseDsn(options.dsn);
      if (!dsn) return Fail(dsn.error());
      options.transport = std::make_shared<QueuedTransport>(
          std::make_shared<HttpSyncTransport>(std::move(*dsn), options.uploadTimeout, options.sdkVersion),
          options.queueSize);
    }
  }
  if (options.serverName.empty()) options.serverName = hostName();
  return std::shared_ptr<Client>(new Client(std::move(options)));
}

Client::Client(ClientOptions options) : options_(std::move(options)) {}

std::optional<std::string> Client::CaptureEvent(Event event, const ScopeData& scope) {
  for (const auto& [k, v] : scope.tags) event.tags.try_emplace(k, v);
  for (const auto& [k, v] : scope.extra) event.extra.try_emplace(k, v);
  if (event.user.Empty()) event.user = scope.user;
  if (event.fingerprint.empty()) event.fingerprint = scope.fingerprint;
  event.breadcrumbs.insert(event.breadcrumbs.end(), scope.breadcrumbs.begin(), scope.breadcrumbs.end());
  size_t limit = BreadcrumbLimit();
  if (event.breadcrumbs.size() > limit) {
    event.breadcrumbs.erase(event.breadcrumbs.begin(),
                            event.breadcrumbs.end() - static_cast<std::ptrdiff_t>(limit));
  }
  if (event.eventId.empty()) event.eventId = NewEventId();
  if (event.timestamp == TimePoint{}) event.timestamp = CurrentClock().Now();
  if (event.serverName.empty()) event.serverName = options_.serverName;
  if (event.release.empty()) event.release = options_.release;
  if (event.environment.empty()) event.environment = options_.environment;
  event.sdkName = kSdkName;
  event.sdkVersion = options_.sdkVersion;

  if (auto st = options_.transport->Send(event); !st) {
    LogLocally(log::Level::Debug, fmt::format("error report {} dropped: {}", event.eventId, st.error()),
               {log::Field{"error", st.error()}});
    return std::nullopt;
  }
  return event.eventId;
}

bool Client::Flush(std::chrono::milliseconds timeout) {
  return options_.transport->Flush(timeout);
}

}  // namespace zlk::sentry
