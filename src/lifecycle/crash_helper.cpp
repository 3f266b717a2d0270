// A child process for the crash tests: sets up a failure watchdog on the given record
// file, installs the crash capture as the agent's main does, then fails in the named way.
// Usage: crash_helper MODE RECORD_FILE LIMIT [COMMAND...]
// MODE: segv, abort, terminate (std::terminate without an exception), thread-throw (an
// exception escaping a thread without the fault capture), captured-throw (one escaping a
// task under RunCaptured), exit (a clean end).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "lifecycle/crash_record.hpp"
#include "lifecycle/watchdog.hpp"

// A load from an address no mapping covers, out of the sanitizers' sight, so the kernel
// delivers the segmentation fault itself.
__attribute__((no_sanitize("address", "undefined"))) int loadFromNowhere() {
  return *reinterpret_cast<volatile int*>(uintptr_t{16});
}

int main(int argc, char** argv) {
  using namespace zlk::lifecycle;
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s MODE RECORD_FILE LIMIT [COMMAND...]\n", argv[0]);
    return 2;
  }
  const std::string mode = argv[1];
  std::vector<std::string> command(argv + 4, argv + argc);
  // Static: the handlers may use it until the process is gone.
  static FailureWatchdog w(
      argv[2], [] { return zlk::Ok(); }, command);
  w.Configure(std::chrono::hours(1), std::atoll(argv[3]), true);
  static ScopedFailureWatchdog scoped(w);
  InstallCrashCapture();

  if (mode == "segv") return loadFromNowhere();
  if (mode == "abort") std::abort();
  if (mode == "terminate") std::terminate();
  if (mode == "thread-throw") {
    std::thread([] { throw std::runtime_error("escaped"); }).join();
  }
  if (mode == "captured-throw") {
    std::thread([] { zlk::RunCaptured([] { throw std::runtime_error("escaped"); }); }).join();
  }
  return 0;
}
