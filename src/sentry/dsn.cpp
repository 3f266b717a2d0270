/*
 * Takes a DSN apart and builds from its parts the URL and the header that a report is sent with.
 * ParseDsn cuts the text from the outside in: scheme, then query and fragment, then authority and
 * path, and returns an error at the first part that does not fit. EnvelopeUrl and AuthHeader only
 * join strings and check nothing, so they rely on the fields being filled as ParseDsn fills them.
 */
#include "sentry/dsn.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>

namespace zlk::sentry {

namespace {

// The empty check is needed because all_of is true for an empty range. Taking unsigned char keeps
// bytes above 127 from reaching isdigit as negative values, which is undefined.
bool allDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isdigit(c) != 0; });
}

std::unexpected<Error> invalid(std::string_view why) {
  return Fail(fmt::format("invalid DSN: {}", why));
}

}  // namespace

std::string Dsn::EnvelopeUrl() const {
  std::string url = scheme + "://" + host;
  if (!port.empty()) url += ":" + port;
  // pathPrefix is empty or starts with "/", so it can follow the host or port directly.
  return url + pathPrefix + "/api/" + projectId + "/envelope/";
}

std::string Dsn::AuthHeader(std::string_view client) const {
  std::string h = fmt::format("Sentry sentry_version=7, sentry_client={}, sentry_key={}", client, publicKey);
  if (!secretKey.empty()) h += ", sentry_secret=" + secretKey;
  return h;
}

Result<Dsn> ParseDsn(std::string_view text) {
  Dsn d;
  size_t sep = text.find("://");
  if (sep == std::string_view::npos) return invalid("missing scheme");
  d.scheme = std::string(text.substr(0, sep));
  if (d.scheme != "http" && d.scheme != "https")
    return invalid(fmt::format("unsupported scheme \"{}\"", d.scheme));
  std::string_view rest = text.substr(sep + 3);
  rest = rest.substr(0, std::min(rest.find('?'), rest.find('#')));  // a query or fragment means nothing here

  size_t slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  std::string_view path = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);

  size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return invalid("missing public key");
  std::string_view userinfo = authority.substr(0, at);
  std::string_view hostport = authority.substr(at + 1);
  // The first colon splits, so "key:a:b" gives key "key" and secret "a:b".
  size_t colon = userinfo.find(':');
  d.publicKey = std::string(userinfo.substr(0, colon));
  if (colon != std::string_view::npos) d.secretKey = std::string(userinfo.substr(colon + 1));
  if (d.publicKey.empty()) return invalid("empty public key");

  std::string_view port;
  // Brackets are handled apart because the address has colons of its own: "[::1]:9000" gives host
  // "[::1]" and port "9000".
  if (!hostport.empty() && hostport.front() == '[') {
    size_t close = hostport.find(']');
    if (close == std::string_view::npos) return invalid("unterminated IPv6 address");
    d.host = std::string(hostport.substr(0, close + 1));
    std::string_view after = hostport.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return invalid("malformed host");
      port = after.substr(1);
      if (port.empty()) return invalid("empty port");
    }
  } else {
    size_t pc = hostport.rfind(':');
    d.host = std::string(hostport.substr(0, pc));
    if (pc != std::string_view::npos) {
      port = hostport.substr(pc + 1);
      if (port.empty()) return invalid("empty port");
    }
  }
  if (d.host.empty() || d.host == "[]") return invalid("empty host");
  if (!port.empty()) {
    // The digit and length tests come first, so stoi sees at most 99999 and cannot throw.
    if (!allDigits(port) || port.size() > 5 || std::stoi(std::string(port)) > 65535 ||
        std::stoi(std::string(port)) == 0) {
      return invalid(fmt::format("invalid port \"{}\"", port));
    }
    d.port = std::string(port);
  }

  if (path.size() <= 1) return invalid("empty path");
  // "/tools/sentry/42" gives prefix "/tools/sentry" and project "42"; "/42" gives an empty prefix.
  // A trailing slash leaves the project id empty and fails below.
  size_t last = path.rfind('/');
  d.projectId = std::string(path.substr(last + 1));
  d.pathPrefix = std::string(path.substr(0, last));
  if (d.projectId.empty()) return invalid("empty project id");
  // The ingest route only matches numeric project ids.
  if (!allDigits(d.projectId)) return invalid(fmt::format("invalid project id \"{}\"", d.projectId));
  return d;
}

}  // namespace zlk::sentry
