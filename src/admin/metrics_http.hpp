// The scraper's HTTP endpoint: GET /metrics answers the same exposition as
// `zelkora-pam ctl metrics`; every other path is not found. It is served by the agent's
// own connection tasks, one request per connection (HTTP/1.0 style, the connection
// closed after the reply), with a short deadline and a cap on connections at once, so a
// slow or hostile client holds at most a few workers and nothing of the login path.
// Thread-safety: ServeMetricsHTTP runs on many connection tasks at once; it only reads
// Sources.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "admin/server.hpp"
#include "base/error.hpp"
#include "net/conn.hpp"
#include "net/listener.hpp"

namespace zlk::admin {

// A listening TCP socket on `host` (an IP address text) and `port`. Fails with
// "listen tcp <host>:<port>: <cause>".
Result<std::shared_ptr<net::SocketFd>> ListenTCP(const std::string& host, int port);

// The whole HTTP reply to one request head (request line and header lines).
std::string MetricsHTTPReply(const Sources& src, std::string_view head);

// Reads one request head from `conn` and writes the reply.
void ServeMetricsHTTP(const Sources& src, net::Conn& conn);

}  // namespace zlk::admin
