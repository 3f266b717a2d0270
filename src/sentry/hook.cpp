#include "sentry/hook.hpp"

#include <sys/syscall.h>
#include <unistd.h>

#include <mutex>

#include "sentry/fields.hpp"
#include "sentry/stacktrace.hpp"

namespace zlk::sentry {

namespace {

// A boolean field that overrides a decision, when the entry has one.
std::optional<bool> boolField(const log::Entry& entry, std::string_view key) {
  const log::Field* f = entry.Find(key);
  if (f == nullptr) return std::nullopt;
  if (const bool* b = std::get_if<bool>(&f->value)) return *b;
  return std::nullopt;
}

// Levels compare by severity: a smaller value is more severe.
bool atLeast(log::Level level, log::Level threshold) {
  return level <= threshold;
}

Breadcrumb errorBreadcrumb(const log::Entry& entry, const Error& err) {
  return Breadcrumb{entry.time, "error", "error", err.Message()};
}

}  // namespace

std::string ReportedLevel(log::Level level) {
  switch (level) {
    case log::Level::Trace:
    case log::Level::Debug: return "debug";
    case log::Level::Info: return "info";
    case log::Level::Warning: return "warning";
    case log::Level::Error: return "error";
    case log::Level::Fatal:
    case log::Level::Panic: return "fatal";
  }
  return "error";
}

Result<std::shared_ptr<SentryHook>> NewSentryHook(std::shared_ptr<Client> client,
                                                  std::shared_ptr<Scope> scope,
                                                  std::optional<SentryHookConfiguration> config) {
  if (!client) return Fail("no client provided");
  if (!scope) scope = std::make_shared<Scope>();
  if (!config) config.emplace();
  return std::shared_ptr<SentryHook>(new SentryHook(std::move(client), std::move(scope), std::move(*config)));
}

SentryHook::SentryHook(std::shared_ptr<Client> client, std::shared_ptr<Scope> scope,
                       SentryHookConfiguration config)
    : levels_(config.Levels),
      config_(std::move(config)),
      client_(std::move(client)),
      scope_(std::move(scope)) {}

std::vector<log::Level> SentryHook::Levels() const {
  return levels_;
}

void SentryHook::Fire(const log::Entry& entry) {
  // Whatever happens below must not reach the logger: a report that fails is dropped.
  try {
    std::shared_lock lock(mu_);
    if (!enabled_) return;
    std::string level = ReportedLevel(entry.level);
    const Error* err = nullptr;
    if (const log::Field* f = entry.Find("error")) err = std::get_if<Error>(&f->value);

    bool breadcrumb = boolField(entry, "breadcrumb").value_or(atLeast(entry.level, config_.BreadcrumbLevels));
    bool reportIt = boolField(entry, "sentry").value_or(atLeast(entry.level, config_.ReportLevels));
    if (err != nullptr) {
      for (const auto& limiter : config_.LimitErrors) {
        if (limiter && limiter->IsLimited(*err)) {
          reportIt = false;
          break;
        }
      }
    }
    if (reportIt) {
      report(entry, err, level);
      // The logger ends the process right after a fatal or panic entry: give its report
      // the same bounded chance to leave as a stopping agent gives.
      if (atLeast(entry.level, log::Level::Fatal)) client_->Flush(kDrainLimit);
    }

    if (breadcrumb) {
      size_t limit = client_->BreadcrumbLimit();
      if (err != nullptr && config_.IncludeErrorBreadcrumb)
        scope_->AddBreadcrumb(errorBreadcrumb(entry, *err), limit);
      scope_->AddBreadcrumb(Breadcrumb{entry.time, "default", level, entry.message}, limit);
    }
  } catch (...) {
    // Only allocation failures or a library bug get here; the log call goes on.
  }
}

// Called with mu_ held shared.
void SentryHook::report(const log::Entry& entry, const Error* err, const std::string& level) {
  // A stack trace and a scope copy cost more than the login that logged the line: with
  // a silent service the queue stays full, and an event that would be dropped is not built.
  if (!client_->Admit()) return;
  ScopeData scope = scope_->Copy();
  bool withStack = boolField(entry, "stacktrace")
                       .value_or(config_.StacktraceEnable && atLeast(entry.level, config_.StacktraceLevel));
  Event event;
  event.timestamp = entry.time;
  event.level = level;
  event.message = entry.message;
  eventSetSpecialFields(event, entry, config_);

  // The stack of this call, taken once even when both the exception and the thread need it.
  std::optional<Stacktrace> stack;
  auto current = [&stack] {
    if (!stack) stack = CurrentStacktrace();
    return *stack;
  };
  if (err != nullptr) {
    if (config_.IncludeErrorBreadcrumb)
      scope.AddBreadcrumb(errorBreadcrumb(entry, *err), client_->BreadcrumbLimit());
    eventSetException(event, err, withStack, current);
  }
  if (withStack || client_->Options().attachStacktrace) {
    event.threads.push_back(Thread{static_cast<int64_t>(syscall(SYS_gettid)), true, false, current()});
  }
  client_->CaptureEvent(std::move(event), scope);
}

void SentryHook::SetEnabled(bool enabled) {
  std::unique_lock lock(mu_);
  enabled_ = enabled;
}

void SentryHook::SetReportLevels(log::Level level) {
  std::unique_lock lock(mu_);
  config_.ReportLevels = level;
}

void SentryHook::SetBreadcrumbLevels(log::Level level) {
  std::unique_lock lock(mu_);
  config_.BreadcrumbLevels = level;
}

void SentryHook::SetStacktrace(bool enable, log::Level level) {
  std::unique_lock lock(mu_);
  config_.StacktraceEnable = enable;
  config_.StacktraceLevel = level;
}

void SentryHook::Flush() {
  client_->Flush(kDrainLimit);
}

bool SentryHook::EnabledForTest() const {
  std::shared_lock lock(mu_);
  return enabled_;
}

}  // namespace zlk::sentry
