// Client of the host product's IP-list service ("zido"): asks whether an address is
// white-listed. One unix-socket connection per query carries one request frame and one
// response frame, each a 2-byte big-endian length followed by a protobuf message.
// Thread-safety: Query keeps no shared state and may run on any number of threads at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "zlk/settings.hpp"

namespace zlk::iplist {

// How long the service may take, sent as requestTimeout (milliseconds).
inline constexpr int32_t kTimeoutMs = 500;
// Our own allowance for the socket on top of the service's time.
inline constexpr std::chrono::milliseconds kIoMargin{500};
// The service may answer from its cache.
inline constexpr bool kUseCache = true;

struct QueryOptions {
  std::string socketPath = settings::kIplistSocket;
  std::chrono::milliseconds connectTimeout{1000};
  // One deadline for writing the request and reading the whole response.
  std::chrono::milliseconds exchangeTimeout = std::chrono::milliseconds(kTimeoutMs) + kIoMargin;
};

// True when the service lists `ip` as white. The empty text is false without contacting
// the service; a text that is not an IP address, a connect, I/O or decode failure, and a
// failure text sent by the service (returned as the error's exact message) are errors.
Result<bool> Query(std::string_view ip, const QueryOptions& options = {});

}  // namespace zlk::iplist
