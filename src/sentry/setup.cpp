/*
 * Gathers the facts that identify this process in error reports, puts them on a scope and builds
 * the hook that reports with it. SetupProcess stores the options, runs NewSentryLogger over the
 * shared scope and, on success, publishes the hook and adds it to the logger. A lookup that fails
 * is logged and the set-up goes on; a hook that cannot be built is what makes NewSentryLogger
 * fail. The hook, the options and the lookup flag share one mutex, which is released before
 * network or file work starts. LookUpServerIP needs the state that SetupProcess leaves behind.
 */
#include "sentry/setup.hpp"

#include <cerrno>
#include <mutex>
#include <nlohmann/json.hpp>

#include "base/file.hpp"
#include "http/http.hpp"
#include "log/log.hpp"
#include "stats/account.hpp"
#include "zlk/settings.hpp"

namespace zlk::sentry {

namespace {

struct ProcessState {
  std::mutex mu;
  std::shared_ptr<SentryHook> hook;  // guarded by mu
  // Set when the lookup is claimed, not when it succeeds, so LookUpServerIP does not repeat a
  // failed one.
  bool ownIPDone = false;            // guarded by mu
  SetupOptions options;              // guarded by mu
};

ProcessState& processState() {
  static ProcessState* s = new ProcessState();  // never destroyed: logging may happen during exit
  return *s;
}

}  // namespace

SetupOptions DefaultSetupOptions() {
  SetupOptions o;
  o.dsn = settings::kSentryDsn;
  o.ownIpUrl = settings::kOwnIpUrl;
  o.accountDoc = settings::kAccountDoc;
  return o;
}

std::shared_ptr<Scope> SentryScope() {
  static auto* scope = new std::shared_ptr<Scope>(std::make_shared<Scope>());  // lives as long as the process
  return *scope;
}

std::shared_ptr<SentryHook> sentryLoggerHook() {
  std::lock_guard lock(processState().mu);
  return processState().hook;
}

// Trailing slashes go first, but the loop keeps one character: "///" ends as "/", while "./bin/x/"
// becomes "./bin/x" and gives "x".
std::string baseName(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path.empty()) return ".";
  if (path == "/") return "/";
  size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

Result<std::string> getOwnIP(const std::string& url, std::chrono::milliseconds timeout) {
  auto resp = http::Get(url, timeout);
  if (!resp) return Fail(resp.error());
  return resp->body;
}

// Fails only when the document cannot be read. Bad JSON, a non-object or an "id" that is no string
// succeeds with "", which NewSentryLogger turns into "N/A" without logging.
Result<std::string> getServerId(const std::string& path) {
  auto text = stats::ReadAccountDocument(path);
  if (!text) return Fail(text.error());
  auto doc = nlohmann::json::parse(*text, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded() || !doc.is_object()) return std::string();
  auto it = doc.find("id");
  if (it == doc.end() || !it->is_string()) return std::string();
  return it->get<std::string>();
}

Result<std::string> getOsRelease(const std::string& path) {
  auto text = ReadWholeFile(path);
  if (!text) return Fail(text.error());
  static constexpr std::string_view kKey = "PRETTY_NAME=";
  std::string_view s = *text;
  // The first "PRETTY_NAME=" followed by at least one character on its line.
  for (size_t at = s.find(kKey); at != std::string_view::npos; at = s.find(kKey, at + 1)) {
    std::string_view value = s.substr(at + kKey.size());
    // Without a newline, find gives npos and substr keeps the rest, so an unterminated last line
    // works too.
    value = value.substr(0, value.find('\n'));
    if (value.empty()) continue;
    // This must come before the quotes are stripped, since a trailing carriage return would hide
    // the closing quote from the second loop.
    if (value.back() == '\r') value.remove_suffix(1);  // a file with CRLF line ends
    while (!value.empty() && value.front() == '"') value.remove_prefix(1);
    while (!value.empty() && value.back() == '"') value.remove_suffix(1);
    return std::string(value);
  }
  return std::string();
}

namespace {

// On failure the error text becomes the tag's value, so reports show why the address is unknown.
// An empty body leaves the tag as it was.
void setServerIP(const SetupOptions& options, Scope& scope) {
  if (auto ip = getOwnIP(options.ownIpUrl, options.ownIpTimeout); !ip) {
    log::WithError(ip.error()).Error("failed to retrieve server IP: {}", ip.error());
    scope.SetTag("server_ip", ip.error().Message());
  } else if (!ip->empty()) {
    scope.SetTag("server_ip", *ip);
  }
}

}  // namespace

Result<std::shared_ptr<SentryHook>> NewSentryLogger(std::string_view name, std::string_view version,
                                                    const SetupOptions& options, std::shared_ptr<Scope> scope,
                                                    Random& rng) {
  ClientOptions co;
  co.dsn = options.dsn;
  co.uploadTimeout = options.uploadTimeout;
  co.sdkVersion = std::string(version);
  std::shared_ptr<Client> client;
  // A failed client does not end the set-up here: the scope is still filled, and NewSentryHook
  // turns the null client into the returned error.
  if (auto c = Client::New(std::move(co)); c) {
    client = *c;
  } else {
    log::WithError(c.error()).Error("failed to create sentry client: {}", c.error());
  }

  scope->SetTag("name", std::string(name));
  scope->SetTag("version", std::string(version));

  if (options.lookUpOwnIP) setServerIP(options, *scope);

  if (auto id = getServerId(options.accountDoc); !id) {
    // A host without the product has no account document: nothing is wrong there.
    if (id.error().Errno() == ENOENT || id.error().Errno() == ENOTDIR) {
      log::WithError(id.error()).Debug("no server ID: {}", id.error());
    } else {
      log::WithError(id.error()).Error("failed to retrieve server ID: {}", id.error());
    }
    scope->SetUser(User{"N/A", "", "", ""});
  } else {
    scope->SetUser(User{id->empty() ? "N/A" : *id, "", "", ""});
  }

  if (auto os = getOsRelease(options.osReleasePath); !os) {
    log::WithError(os.error()).Error("failed to retrieve OS release: {}", os.error());
  } else if (!os->empty()) {
    scope->SetTag("os.version", *os);
  }

  SentryHookConfiguration config;
  config.Levels = log::AllLevels();
  config.ReportLevels = log::Level::Error;
  config.BreadcrumbLevels = log::Level::Info;
  config.IncludeErrorBreadcrumb = true;
  config.StacktraceEnable = true;
  config.StacktraceLevel = log::Level::Error;
  config.LimitErrors = {
      std::make_shared<errHasSuffixRateLimit>(Error::FromErrno(ENOSPC), 0.01, rng),
      std::make_shared<errHasSuffixRateLimit>(Error::FromErrno(EPERM), 0.01, rng),
  };
  return NewSentryHook(std::move(client), std::move(scope), std::move(config));
}

void SetupProcess(std::string_view argv0, const SetupOptions& options) {
  {
    std::lock_guard lock(processState().mu);
    processState().options = options;
    // When lookUpOwnIP is true, NewSentryLogger makes the lookup itself, so the flag starts as
    // done and LookUpServerIP has nothing to do.
    processState().ownIPDone = options.lookUpOwnIP;
  }
  auto scope = SentryScope();
  auto hook = NewSentryLogger(baseName(argv0), settings::kVersion, options, scope, ProcessRandom());
  if (!hook) {
    log::WithError(hook.error()).Error("sentry reporting will be disabled: {}", hook.error());
  } else {
    (*hook)->SetEnabled(false);
    {
      std::lock_guard lock(processState().mu);
      processState().hook = *hook;
    }
    // The hook joins the logger only after it was switched off, so no line can be reported between
    // the two steps.
    log::AddHook(*hook);
  }
  ProcessRandom().Seed(static_cast<uint64_t>(UnixNanos(CurrentClock().Now())));
}

void LookUpServerIP() {
  SetupOptions options;
  {
    std::lock_guard lock(processState().mu);
    // Check and set share one lock, so of several concurrent callers one makes the request. The
    // others return at once, possibly before the tag is there. Without a hook the flag stays
    // clear.
    if (processState().ownIPDone || !processState().hook) return;
    processState().ownIPDone = true;
    // Copied so that the request, which may last the whole ownIpTimeout, runs without the lock and
    // sentryLoggerHook does not wait for it.
    options = processState().options;
  }
  setServerIP(options, *SentryScope());
}

void ResetProcessForTest() {
  log::ClearHooksForTest();
  std::lock_guard lock(processState().mu);
  // The options, the lookup flag and the tags on the shared scope stay; the next SetupProcess
  // overwrites the first two.
  processState().hook.reset();
}

}  // namespace zlk::sentry
