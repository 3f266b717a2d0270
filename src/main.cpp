// Process entry of zelkora-pam: parses the command line, subscribes to SIGINT, SIGTERM and
// SIGHUP, and runs the service loop until a signal or idleness ends it (status 0) or a
// cycle fails (fatal line, status 1). A bad command line ends with status 2.
// `zelkora-pam ctl ...` is instead the operator's client of a running agent.
#include <malloc.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "admin/ctl.hpp"
#include "agent/agent.hpp"
#include "config/config.hpp"
#include "lifecycle/crash_record.hpp"
#include "lifecycle/daemon.hpp"
#include "lifecycle/no_core.hpp"
#include "lifecycle/options.hpp"
#include "lifecycle/run.hpp"
#include "lifecycle/signals.hpp"
#include "lifecycle/watchdog.hpp"
#include "log/log.hpp"
#include "module/response.hpp"
#include "net/socket_keeper.hpp"
#include "sentry/setup.hpp"
#include "zlk/settings.hpp"

namespace {

using namespace zlk;

// `zelkora-pam -t`: reads the file as an agent start would, with every warning, and names
// what it holds that no setting reads. 0 when an agent can start on it, 1 when not.
int checkConfig(const std::string& path) {
  auto checked = config::ConfigCheck(path);
  if (!checked) {
    std::fprintf(stderr, "zelkora-pam: %s: %s\n", path.c_str(), checked.error().Message().c_str());
    return 1;
  }
  for (const std::string& note : checked->ignored)
    std::fprintf(stderr, "zelkora-pam: %s: %s\n", path.c_str(), note.c_str());
  // A log file that cannot be opened fails the start: say so now, without creating it.
  if (const std::string& logPath = checked->cfg->LogFilename; !logPath.empty()) {
    const std::filesystem::path parent = std::filesystem::path(logPath).parent_path();
    const char* dir = parent.empty() ? "." : parent.c_str();
    if (::access(logPath.c_str(), F_OK) == 0 ? ::access(logPath.c_str(), W_OK) != 0
                                             : ::access(dir, W_OK) != 0) {
      std::fprintf(stderr, "zelkora-pam: %s: log %s cannot be written: %s\n", path.c_str(), logPath.c_str(),
                   std::strerror(errno));
      return 1;
    }
  }
  std::fprintf(stderr, "zelkora-pam: %s: ok\n", path.c_str());
  return 0;
}

int serve(int argc, char** argv) {
  std::string program = argc > 0 ? argv[0] : "zelkora-pam";
  lifecycle::CommandLine cl = lifecycle::ParseCommandLine(
      std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc), settings::kDefaultConfig);
  std::string usage = lifecycle::Usage(program, settings::kDefaultConfig);
  switch (cl.outcome) {
    case lifecycle::CommandLine::kHelp: std::fputs(usage.c_str(), stderr); return 0;
    case lifecycle::CommandLine::kBad:
      std::fprintf(stderr, "%s\n%s", cl.error.c_str(), usage.c_str());
      return 2;
    case lifecycle::CommandLine::kVersion: std::printf("zelkora-pam %s\n", settings::kVersion); return 0;
    case lifecycle::CommandLine::kCheck: return checkConfig(cl.iniPath);
    case lifecycle::CommandLine::kRun: break;
  }

  // Process-wide objects, created once before the run loop and kept for the whole process:
  // the two fixed module replies, and the error-reporting scope with its hook, installed
  // switched off until an agent starts. The failure watchdog holds its start values from
  // its first use. The logger starts on standard error at info level.
  module::InitResponses();
  sentry::SetupOptions setup = sentry::DefaultSetupOptions();
  // Without the host product nothing is looked up outside before error reporting is asked
  // for: the own-address lookup then waits for the first agent that switches it on.
  setup.lookUpOwnIP = config::HostProductPresent();
  sentry::SetupProcess(program, setup);

  // The listening sockets outlive each cycle: a reload serves the same sockets again, so
  // their paths are never empty and connections wait in their queues meanwhile.
  net::SocketKeeper sockets;
  lifecycle::SetDaemonFactory([&sockets] { return agent::NewAgent(&sockets); });

  lifecycle::SignalQueue signals;
  Status st = signals.Subscribe(lifecycle::kHandledSignals);
  if (st) st = lifecycle::run(cl.iniPath, signals);
  // Our own socket files go with the process; the service manager's stay, unharmed.
  sockets.Release();
  if (!st) log::WithError(st.error()).Fatal("{}", st.error());  // ends the process with status 1
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // The operator's command line: a short client of the running agent, none of the
  // service's process set-up.
  if (argc > 1 && std::string_view(argv[1]) == "ctl") {
    return zlk::admin::RunCtl(std::vector<std::string>(argv + 2, argv + argc), stdout, stderr);
  }
  // Before any thread starts: every thread inherits this mask, so the handled signals
  // reach the process only through the signal queue, never a default action elsewhere.
  (void)zlk::lifecycle::BlockSignals(zlk::lifecycle::kHandledSignals);
  // Connection tasks come and go on many threads; glibc would give up to eight arenas
  // per core, each keeping its own freed memory, and the resident size would grow with
  // the number of workers that ever ran. Two arenas hold it down at little cost in
  // contention on a login path that allocates little.
  mallopt(M_ARENA_MAX, 2);
  // A segmentation fault, abort or std::terminate ends the process without unwinding any
  // task; record it as a failure too, so a crash loop trips the watchdog.
  zlk::lifecycle::InstallCrashCapture();
  // Before the configuration and with it the shared key is read.
  if (auto st = zlk::lifecycle::ForbidCoreDumps(); !st) {
    zlk::log::WithError(st.error()).Warning("core dumps stay possible: {}", st.error());
  }

  // The fault capture: an exception escaping the main task is recorded as a failure and
  // then ends the process abnormally, as it would without the capture.
  return zlk::RunCaptured([&] { return serve(argc, argv); });
}
