// One small blocking HTTP client over libcurl: a request with a total time limit.
// It does not log (the error reporter uses it, and logging from here could recurse).
// Thread-safety: every call is independent and safe from any thread.
#pragma once

#include <chrono>
#include <string>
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
};

struct Response {
  long status = 0;
  std::string body;
};

// Any status is a Response; only transport failures are errors, worded
// `Post "URL": detail`. A request over its time limit gives an error with IsTimeout().
Result<Response> Do(const Request& req);

Result<Response> Get(const std::string& url, std::chrono::milliseconds timeout);
Result<Response> Post(const std::string& url, const std::string& contentType, std::string body,
                      std::chrono::milliseconds timeout);

}  // namespace zlk::http
