// A minimal error-reporting client: one event becomes one envelope, posted synchronously
// by the calling task under a total time limit. Failed uploads are dropped, never retried;
// after the service answers 429 nothing is sent for a minute.
// Thread-safety: Client and HttpSyncTransport are safe for concurrent use; the transport's
// mutex guards only its rate-limit deadline, never an upload.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "sentry/dsn.hpp"
#include "sentry/event.hpp"
#include "sentry/scope.hpp"

namespace zlk::sentry {

inline constexpr const char* kSdkName = "zelkora-pam.cpp";

class Transport {
 public:
  virtual ~Transport() = default;
  // Delivers one event; an error says why it was not accepted.
  virtual Status Send(const Event& event) = 0;
  // Waits at most `timeout` for pending deliveries; true when nothing is left.
  virtual bool Flush(std::chrono::milliseconds timeout) = 0;
};

class HttpSyncTransport final : public Transport {
 public:
  HttpSyncTransport(Dsn dsn, std::chrono::milliseconds timeout, std::string sdkVersion);
  Status Send(const Event& event) override;
  // Uploads finish inside Send, so nothing is ever pending.
  bool Flush(std::chrono::milliseconds) override { return true; }

 private:
  const Dsn dsn_;
  const std::string url_;
  const std::string auth_;
  const std::string userAgent_;
  const std::chrono::milliseconds timeout_;
  std::mutex mu_;
  TimePoint disabledUntil_{};  // guarded by mu_; read from the process clock
};

struct ClientOptions {
  std::string dsn;  // empty: events are accepted and dropped
  std::chrono::milliseconds uploadTimeout{30000};
  size_t maxBreadcrumbs = 0;  // 0 means 30
  bool attachStacktrace = false;
  std::string serverName;  // the host name when empty
  std::string release;
  std::string environment;
  std::string sdkVersion;
  std::shared_ptr<Transport> transport;  // built from the DSN when absent
};

class Client {
 public:
  // Fails when the DSN is malformed.
  static Result<std::shared_ptr<Client>> New(ClientOptions options);

  const ClientOptions& Options() const { return options_; }
  size_t BreadcrumbLimit() const { return options_.maxBreadcrumbs == 0 ? 30 : options_.maxBreadcrumbs; }

  // Applies the scope (the event's own tags, extra values, user and fingerprint win over
  // the scope's) and the options, then uploads. Returns the event ID, or nullopt when
  // the event was dropped (the reason goes to the local log at debug level).
  std::optional<std::string> CaptureEvent(Event event, const ScopeData& scope);
  bool Flush(std::chrono::milliseconds timeout);

 private:
  explicit Client(ClientOptions options);
  ClientOptions options_;
};

}  // namespace zlk::sentry
