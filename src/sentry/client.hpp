// A minimal error-reporting client: one event becomes one envelope. The logging task only
// builds the event and queues it; one background sender posts it under a total time limit
// (QueuedTransport, sender.hpp), so a silent service never holds up a login. Failed uploads
// are dropped, never retried; while the service's rate-limit answers ask for a pause,
// events are dropped without traffic.
// Thread-safety: Client and HttpSyncTransport are safe for concurrent use; the transport's
// mutex guards only its rate limits, never an upload.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "log/log.hpp"
#include "sentry/dsn.hpp"
#include "sentry/event.hpp"
#include "sentry/rate_limits.hpp"
#include "sentry/scope.hpp"

namespace zlk::sentry {

inline constexpr const char* kSdkName = "zelkora-pam.cpp";

class Transport {
 public:
  virtual ~Transport() = default;
  // Delivers (or queues) one event; an error says why it was not accepted.
  virtual Status Send(const Event& event) = 0;
  // Waits at most `timeout` for pending deliveries; what is left then is dropped.
  // True when nothing was dropped.
  virtual bool Flush(std::chrono::milliseconds timeout) = 0;
  // Asked before an event is built, so that one that would be dropped anyway costs
  // nothing: false when Send would refuse it now. A transport that counts its drops
  // counts this one.
  virtual bool Admit() { return true; }
};

// Posts each event inside Send, under the time limit.
class HttpSyncTransport final : public Transport {
 public:
  HttpSyncTransport(Dsn dsn, std::chrono::milliseconds timeout, std::string sdkVersion);
  Status Send(const Event& event) override { return Upload(event, nullptr); }
  // Uploads finish inside Send, so nothing is ever pending.
  bool Flush(std::chrono::milliseconds) override { return true; }
  bool Admit() override { return !Limited(CurrentClock().Now()); }

  // One upload; `cancel`, when given and set, ends it early.
  Status Upload(const Event& event, const std::atomic<bool>* cancel);
  // True while the service's last rate-limit answers forbid sending.
  bool Limited(TimePoint now);

 private:
  const Dsn dsn_;
  const std::string url_;
  const std::string auth_;
  const std::string userAgent_;
  const std::chrono::milliseconds timeout_;
  std::mutex mu_;
  RateLimits limits_;  // guarded by mu_; deadlines on the process clock
};

struct ClientOptions {
  std::string dsn;  // empty: events are accepted and dropped
  std::chrono::milliseconds uploadTimeout{30000};
  size_t queueSize = 64;      // events waiting for the background sender
  size_t maxBreadcrumbs = 0;  // 0 means 30
  bool attachStacktrace = false;
  std::string serverName;  // the host name when empty
  std::string release;
  std::string environment;
  std::string sdkVersion;
  // Built from the DSN when absent: the HTTP upload behind the background sender.
  std::shared_ptr<Transport> transport;
};

class Client {
 public:
  // Fails when the DSN is malformed.
  static Result<std::shared_ptr<Client>> New(ClientOptions options);

  const ClientOptions& Options() const { return options_; }
  size_t BreadcrumbLimit() const { return options_.maxBreadcrumbs == 0 ? 30 : options_.maxBreadcrumbs; }

  // Applies the scope (the event's own tags, extra values, user and fingerprint win over
  // the scope's) and the options, then hands the event to the transport. Returns the
  // event ID, or nullopt when the event was dropped (the reason goes to the local log at
  // debug level).
  std::optional<std::string> CaptureEvent(Event event, const ScopeData& scope);
  bool Flush(std::chrono::milliseconds timeout);
  // False when the transport would drop an event now (see Transport::Admit).
  bool Admit() { return options_.transport->Admit(); }

 private:
  explicit Client(ClientOptions options);
  ClientOptions options_;
};

// A line for the local log only, bypassing the logger's hooks: the reporting hook is what
// calls the client, and feeding the client's own troubles back into it could recurse.
void LogLocally(log::Level level, std::string message, std::vector<log::Field> fields = {});

}  // namespace zlk::sentry
