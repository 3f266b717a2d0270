// The address of an error-reporting project (DSN), e.g. https://key@host/42, and what
// follows from it: the envelope endpoint and the authentication header.
// Thread-safety: plain value; the functions are pure.
#pragma once

#include <string>
#include <string_view>

#include "base/error.hpp"

namespace zlk::sentry {

struct Dsn {
  std::string scheme;  // "http" or "https"
  std::string publicKey;
  std::string secretKey;   // deprecated, passed on when present
  std::string host;        // IPv6 literals keep their brackets
  std::string port;        // empty when the DSN names none
  std::string pathPrefix;  // "" or "/tools/sentry"
  std::string projectId;

  // {scheme}://{host}[:{port}]{prefix}/api/{project}/envelope/
  std::string EnvelopeUrl() const;
  // "Sentry sentry_version=7, sentry_client=<client>, sentry_key=<key>[, sentry_secret=<s>]"
  std::string AuthHeader(std::string_view client) const;
};

// Fails with a message saying what is wrong ("invalid DSN: ...").
Result<Dsn> ParseDsn(std::string_view text);

}  // namespace zlk::sentry
