// Shared by the fuzz targets: invariant checks that stop the run with a clear line (an
// abort is a finding for libFuzzer), and a logger set-up that keeps log lines out of the
// run (formatting them for every input cost more than the parsing itself; the log code has
// tests of its own).
// Thread-safety: QuietLog is called once from LLVMFuzzerInitialize.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "log/log.hpp"

#define FUZZ_CHECK(cond)                                                                      \
  do {                                                                                        \
    if (!(cond)) {                                                                            \
      std::fprintf(stderr, "fuzz invariant failed: %s (%s:%d)\n", #cond, __FILE__, __LINE__); \
      std::abort();                                                                           \
    }                                                                                         \
  } while (0)

namespace zlk::fuzz {

// Drops every log line; at the default level only a panic would even be formatted.
inline void QuietLog(log::Level level = log::Level::Panic) {
  struct Discard : log::Output {
    void Write(std::string_view) override {}
    bool IsTerminal() const override { return false; }
  };
  log::SetOutput(std::make_shared<Discard>());
  log::SetLevel(level);
}

// The bytes as text for a failure message: printable ASCII as is, the rest as \xNN.
inline std::string Printable(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (c >= 0x20 && c < 0x7f && c != '\\') {
      out += static_cast<char>(c);
    } else {
      char buf[5];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    }
  }
  return out;
}

}  // namespace zlk::fuzz
