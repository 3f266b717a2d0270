#include "sentry/stacktrace.hpp"

#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <memory>

namespace zlk::sentry {

namespace {

constexpr int kMaxFrames = 64;  // the server keeps about 50 per trace anyway

// The load base of the object holding this code: frames of that object are ours.
const void* ownBase() {
  static const void* base = [] {
    Dl_info info{};
    return dladdr(reinterpret_cast<void*>(&CurrentStacktrace), &info) != 0 ? info.dli_fbase : nullptr;
  }();
  return base;
}

std::string ownExecutable() {
  static const std::string path = [] {
    std::array<char, 4096> buf{};
    ssize_t n = readlink("/proc/self/exe", buf.data(), buf.size() - 1);
    return n > 0 ? std::string(buf.data(), static_cast<size_t>(n)) : std::string();
  }();
  return path;
}

bool reportingCode(std::string_view function) {
  return function.starts_with("zlk::sentry::") || function.starts_with("zlk::log::");
}

}  // namespace

std::string Demangle(const char* name) {
  if (name == nullptr) return {};
  int status = -1;
  std::unique_ptr<char, decltype(&std::free)> out(abi::__cxa_demangle(name, nullptr, nullptr, &status),
                                                  &std::free);
  return status == 0 && out ? std::string(out.get()) : std::string(name);
}

Stacktrace CurrentStacktrace() {
  std::array<void*, kMaxFrames> addrs{};
  int n = backtrace(addrs.data(), kMaxFrames);
  std::vector<Frame> innermostFirst;
  innermostFirst.reserve(static_cast<size_t>(std::max(n, 0)));
  // Frames above this function (a sanitizer may wrap backtrace) are never the caller's.
  size_t skip = 0;
  for (int i = 0; i < n; ++i) {
    Frame f;
    f.instructionAddr = fmt::format("{:#x}", reinterpret_cast<uintptr_t>(addrs[i]));
    Dl_info info{};
    if (dladdr(addrs[i], &info) != 0) {
      if (info.dli_saddr == reinterpret_cast<void*>(&CurrentStacktrace)) skip = static_cast<size_t>(i) + 1;
      if (info.dli_sname != nullptr) {
        f.function = Demangle(info.dli_sname);
        if (f.function != info.dli_sname) f.rawFunction = info.dli_sname;
      }
      f.inApp = info.dli_fbase == ownBase();
      // Libraries come with their full path; the main program with the name it was
      // started by (or none), so name it by its real path.
      f.package = info.dli_fname != nullptr && info.dli_fname[0] == '/' ? info.dli_fname : ownExecutable();
    }
    innermostFirst.push_back(std::move(f));
  }
  // Drop the frames of the logger and of this library that sit on top of the caller:
  // within the innermost run of reporting or unnamed frames (lambdas and library
  // internals have no exported name), everything up to the last reporting frame.
  for (size_t i = skip; i < innermostFirst.size(); ++i) {
    const std::string& fn = innermostFirst[i].function;
    if (reportingCode(fn)) {
      skip = i + 1;
    } else if (!fn.empty()) {
      break;
    }
  }
  Stacktrace st;
  for (size_t i = innermostFirst.size(); i > skip; --i) st.frames.push_back(std::move(innermostFirst[i - 1]));
  return st;
}

}  // namespace zlk::sentry
