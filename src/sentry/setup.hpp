// What exists from process start on: the shared error-reporting scope with the fixed
// tags and the user, and the error-reporting hook, installed in the logger switched off.
// An agent start sets more tags and switches the hook on; its stop flushes it and
// switches it off.
// Thread-safety: every function is safe from any thread; SetupProcess runs once, early.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "sentry/hook.hpp"
#include "sentry/limiter.hpp"
#include "sentry/scope.hpp"

namespace zlk::sentry {

// Where the set-up looks; the defaults are the build settings.
struct SetupOptions {
  std::string dsn;
  std::string ownIpUrl;
  std::chrono::milliseconds ownIpTimeout{2000};
  // False: no own-address lookup at process start; LookUpServerIP does it later, when an
  // agent switches reporting on.
  bool lookUpOwnIP = true;
  std::string accountDoc;
  std::string osReleasePath = "/etc/os-release";
  std::chrono::milliseconds uploadTimeout{30000};
};
SetupOptions DefaultSetupOptions();

// The process-wide scope, created empty on first use and never replaced.
std::shared_ptr<Scope> SentryScope();
// The installed hook, or null when none could be built (or before SetupProcess).
std::shared_ptr<SentryHook> sentryLoggerHook();

// Process start: builds the hook over SentryScope() with the program's base name and
// the version, installs it switched off in the logger (or logs why there is none), and
// seeds the generator of the rate limiters.
void SetupProcess(std::string_view argv0, const SetupOptions& options = DefaultSetupOptions());
// The own-address lookup that SetupProcess left out, done once for the process when a hook
// is installed (its "server_ip" tag); at once when it was done already.
void LookUpServerIP();
// Forgets the installed hook and removes every logger hook.
void ResetProcessForTest();

// Builds the client and the hook, setting the tags "name", "version", "server_ip",
// "os.version" and the user ID on `scope`. Fails with "no client provided" when the
// client could not be built.
Result<std::shared_ptr<SentryHook>> NewSentryLogger(std::string_view name, std::string_view version,
                                                    const SetupOptions& options, std::shared_ptr<Scope> scope,
                                                    Random& rng);

// The response body of the own-IP service, whatever the status.
Result<std::string> getOwnIP(const std::string& url, std::chrono::milliseconds timeout);
// The string member "id" of the account document; "" when unreadable or missing.
Result<std::string> getServerId(const std::string& path);
// PRETTY_NAME of an os-release file without its quotes; "" when there is none.
Result<std::string> getOsRelease(const std::string& path);
// The last element of a path: "/usr/sbin/x" gives "x".
std::string baseName(std::string_view path);

}  // namespace zlk::sentry
