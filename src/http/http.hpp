// One small blocking HTTP client over libcurl: a request with a total time limit.
// It does not log (the error reporter uses it, and logging from here could recurse).
// Thread-safety: every call is independent and safe from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"

namespace zlk::http {

struct Request {
  std::string method = "GET";  // "GET" or "POST"
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::chrono::milliseconds timeout{10000};  // the whole exchange, connect to last byte
  // When given and set by another task, the exchange ends early (within about a second)
  // with an error: lets a stopping owner take back a task stuck on a silent peer.
  const std::atomic<bool>* cancel = nullptr;
};

struct Response {
  long status = 0;
  std::string body;
  // Header lines of the final response, in order, names as the server wrote them and
  // values without surrounding blanks.
  std::vector<std::pair<std::string, std::string>> headers;
  // The first value of a header, the name compared without regard to case; "" if absent.
  std::string Header(std::string_view name) const;
};

// Any status is a Response; only transport failures are errors, worded
// `Post "URL": detail`. A request over its time limit gives an error with IsTimeout().
Result<Response> Do(const Request& req);

Result<Response> Get(const std::string& url, std::chrono::milliseconds timeout);
Result<Response> Post(const std::string& url, const std::string& contentType, std::string body,
                      std::chrono::milliseconds timeout);

}  // namespace zlk::http
