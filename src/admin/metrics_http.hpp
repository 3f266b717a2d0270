// The scraper's HTTP endpoint: GET /metrics answers the same exposition as
// `zelkora-pam ctl metrics`; every other path is not found. One request per connection
// (HTTP/1.0 style, the connection closed after the reply). Heads wait in the serving loop
// and replies are written off the serving workers, so a slow or hostile client holds
// nothing of the login path, and silent ones never keep a scrape out.
// Thread-safety: the service's functions run on many workers at once; they only read
// Sources.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "admin/server.hpp"
#include "base/error.hpp"
#include "net/conn.hpp"
#include "net/listener.hpp"
#include "net/service.hpp"

namespace zlk::admin {

// A listening TCP socket on `host` (an IP address text) and `port`. Fails with
// "listen tcp <host>:<port>: <cause>".
Result<std::shared_ptr<net::SocketFd>> ListenTCP(const std::string& host, int port);

// The whole HTTP reply to one request head (request line and header lines).
std::string MetricsHTTPReply(const Sources& src, std::string_view head);

// The endpoint for the serving loop: each request head waits in the loop under a short
// deadline (the oldest wait ends when too many connections wait at once), and the reply
// is written on a task of the elastic pool (`src.serving`; on the worker without one), at
// most a few at once. `src` must outlive the serving.
net::Service MetricsService(const Sources& src);

}  // namespace zlk::admin
