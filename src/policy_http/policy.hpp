// Dovecot's authentication-policy protocol: before a login Dovecot POSTs "allow" with the
// login, a keyed hash of the password and the client's address, and after it "report"
// with the outcome. Each request is answered by the same decision as a module request:
// "allow" is a "check", a failed "report" a "failed" whose attempt identifier is the
// password hash (a repeated wrong password counts once), a successful one a "success".
// A request without the endpoint's key is answered 401 and touches nothing.
//
// Answers follow Dovecot's reading of them: a 2xx status with {"status":0} lets the login
// go on, {"status":-1,"msg":...} refuses it; any other HTTP status is a failed lookup, on
// which Dovecot's own auth_policy_reject_on_fail decides. So an agent that cannot decide
// answers 500, as the module's fail_closed decides for a "ZLK_FAILURE".
// Thread-safety: the service's functions run on many workers at once; Endpoint is
// read-only while served.
#pragma once

#include <string>
#include <string_view>

#include "module/deps.hpp"
#include "net/service.hpp"
#include "policy_http/http_request.hpp"

namespace zlk::policy_http {

struct Endpoint {
  const module::Context* ctx = nullptr;
  std::string apiKey;  // never empty: an endpoint without a key is not served
};

struct Reply {
  std::string bytes;  // the whole HTTP response
  bool close = false;
};

// The answer to one whole request.
Reply Answer(const Endpoint& ep, const HTTPRequest& req);

// The endpoint for the serving loop: keep-alive connections, each request read whole in
// the loop and answered on a worker. `ep` must outlive the serving.
net::Service PolicyService(const Endpoint& ep);

}  // namespace zlk::policy_http
