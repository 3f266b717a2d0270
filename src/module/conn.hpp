// Serving one connection of the PAM module: requests are read one per read (at most
// 2048 bytes each, no framing), their signatures verified, decided, and answered on the
// same connection, until the first read error, unreadable or unsigned request, request
// without a reply, or write error.
// Thread-safety: runs on many connection tasks at once; Context is read-only.
#pragma once

#include <cstddef>

#include "module/deps.hpp"
#include "net/conn.hpp"
#include "net/service.hpp"

namespace zlk::module {

// One read takes one request: a request must reach us whole within this many bytes.
inline constexpr size_t kRequestBufferSize = 2048;

// Serves `conn` until it ends. Never closes it: the connection task does.
void ProcessModuleConn(const Context& ctx, net::Conn& conn);

// The same protocol for the serving loop: each request waits in the loop and is decided
// on a worker; the connection goes back to wait for the next. `ctx` must outlive the
// serving.
net::Service ModuleService(const Context& ctx);

}  // namespace zlk::module
