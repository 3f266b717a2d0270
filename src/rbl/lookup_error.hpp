// The error of a blocklist lookup. It travels as a detail of zlk::Error (As<LookupError>()),
// so callers can tell a time-out or a not-listed answer from other failures without
// reading the text.
// Thread-safety: a plain value.
#pragma once

#include <string>

#include "base/error.hpp"

namespace zlk::rbl {

// What every blocklist answer that is not a listing says: the address is not listed.
inline constexpr const char* kNoSuchHost = "no such host";

struct LookupError {
  std::string message;  // the reason: "no such host" or a transport error's text
  std::string name;     // the query name, fully qualified
  std::string server;   // the server as configured, or empty
  bool timeout = false;
  bool notFound = false;

  // "lookup NAME on SERVER: MESSAGE", without " on SERVER" when there is no server.
  std::string Text() const;
  // The zlk::Error that carries this record; IsTimeout() follows the timeout flag.
  Error ToError() const;
};

}  // namespace zlk::rbl
