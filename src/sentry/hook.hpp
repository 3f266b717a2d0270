// The adapter between the structured logger and the error-reporting client. The logger
// hands it every entry of its levels; it turns entries at the report level into events
// (special fields fill event attributes, the "error" field becomes the exception chain,
// the rest extra data) and keeps the entries at the breadcrumb level as the trail that
// later events carry.
// Thread-safety: all methods are safe from any thread. mu_ guards enabled_ and config_:
// Fire holds it shared for its whole run, the setters hold it exclusively. Fire only
// queues an event (the client's transport uploads it in the background), so a setter
// never waits for an upload. Flush needs no lock: the client is safe on its own.
// Levels never changes after building.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "log/log.hpp"
#include "sentry/client.hpp"
#include "sentry/scope.hpp"

namespace zlk::sentry {

// Decides whether an error is left out of reporting.
class ErrorRateLimiter {
 public:
  virtual ~ErrorRateLimiter() = default;
  virtual bool IsLimited(const Error& err) const = 0;
};

// Turns a field's value into extra data; nullopt means "leave the field out".
using ExtraFilter = std::function<std::optional<nlohmann::json>(const log::Value&)>;

struct SentryHookConfiguration {
  std::vector<log::Level> Levels = log::AllLevels();
  log::Level ReportLevels = log::Level::Error;
  log::Level BreadcrumbLevels = log::Level::Info;
  bool IncludeErrorBreadcrumb = false;
  bool StacktraceEnable = false;
  log::Level StacktraceLevel = log::Level::Error;
  std::vector<std::string> IgnoreFields;
  std::map<std::string, ExtraFilter> ExtraFilters;
  std::vector<std::shared_ptr<const ErrorRateLimiter>> LimitErrors;
};

class SentryHook final : public log::Hook {
 public:
  std::vector<log::Level> Levels() const override;
  // Never fails and never throws: a report that cannot be made is dropped. An entry
  // that ends the process (fatal, panic) is flushed before Fire returns.
  void Fire(const log::Entry& entry) override;

  void SetEnabled(bool enabled);
  void SetReportLevels(log::Level level);
  void SetBreadcrumbLevels(log::Level level);
  void SetStacktrace(bool enable, log::Level level);
  // Lets the transport deliver what is pending, waiting at most kDrainLimit; what is
  // left then is dropped.
  void Flush();
  static constexpr std::chrono::milliseconds kDrainLimit{2000};

  bool EnabledForTest() const;

 private:
  friend Result<std::shared_ptr<SentryHook>> NewSentryHook(std::shared_ptr<Client>, std::shared_ptr<Scope>,
                                                           std::optional<SentryHookConfiguration>);
  SentryHook(std::shared_ptr<Client> client, std::shared_ptr<Scope> scope, SentryHookConfiguration config);
  void report(const log::Entry& entry, const Error* err, const std::string& level);

  const std::vector<log::Level> levels_;  // fixed when built, read on every log call
  mutable std::shared_mutex mu_;
  bool enabled_ = true;             // guarded by mu_
  SentryHookConfiguration config_;  // guarded by mu_
  const std::shared_ptr<Client> client_;
  const std::shared_ptr<Scope> scope_;
};

// Fails with "no client provided" without a client. A missing scope becomes a new empty
// one, a missing configuration the defaults above. The hook starts enabled.
Result<std::shared_ptr<SentryHook>> NewSentryHook(std::shared_ptr<Client> client,
                                                  std::shared_ptr<Scope> scope,
                                                  std::optional<SentryHookConfiguration> config);

// The reported level text of a logger level.
std::string ReportedLevel(log::Level level);

}  // namespace zlk::sentry
