// The current call stack as error-report frames, and readable C++ names.
// Function names come from the dynamic symbol table, so executables link with
// -rdynamic (the sentry library asks for it); functions without an exported symbol
// keep only their address.
// Thread-safety: safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "sentry/event.hpp"

namespace zlk::sentry {

// The caller's stack, oldest call first. The innermost frames that belong to the
// reporting code itself (the logger and this library) are left out.
Stacktrace CurrentStacktrace();

// The demangled form of a mangled C++ name, or the name unchanged.
std::string Demangle(const char* name);

}  // namespace zlk::sentry
