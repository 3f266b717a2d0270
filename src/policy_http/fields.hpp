// What a policy request carries besides its framing: the caller's key, and the login it
// asks about or reports. Unknown members of the body are skipped, as Dovecot's operator
// may add attributes of his own; a known one of the wrong type refuses the body.
// Thread-safety: pure functions.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "policy_http/http_request.hpp"

namespace zlk::policy_http {

struct Login {
  std::string login, pwhash, remote, protocol;
  bool success = false, policyReject = false;
};

// The login of a JSON body, or none when the body is no JSON object or a known member has
// the wrong type.
std::optional<Login> ParseLogin(std::string_view body);

// True when `req` carries `key` as an X-API-Key header or as the password of HTTP Basic
// authentication (any user name). Compared in constant time; an empty key admits nobody.
bool Authorized(const HTTPRequest& req, std::string_view key);

}  // namespace zlk::policy_http
