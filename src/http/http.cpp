#include "http/http.hpp"

#include <curl/curl.h>
#include <fmt/format.h>

#include <memory>
#include <mutex>

#include "base/strings.hpp"

namespace zlk::http {

namespace {

void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

size_t collect(char* data, size_t size, size_t n, void* user) {
  static_cast<std::string*>(user)->append(data, size * n);
  return size * n;
}

// Blanks around a field, and the line end behind the last one.
std::string_view trim(std::string_view s) {
  return TrimRight(TrimLeft(s, " \t"), " \t\r\n");
}

// One header line per call. A status line starts a new header block (an interim
// "100 Continue" answer comes before the real one), so only the final block is kept.
size_t collectHeader(char* data, size_t size, size_t n, void* user) {
  auto* headers = static_cast<std::vector<std::pair<std::string, std::string>>*>(user);
  std::string_view line(data, size * n);
  if (line.starts_with("HTTP/")) {
    headers->clear();
  } else if (size_t colon = line.find(':'); colon != std::string_view::npos) {
    headers->emplace_back(std::string(trim(line.substr(0, colon))),
                          std::string(trim(line.substr(colon + 1))));
  }
  return size * n;
}

// libcurl calls this at least about once a second while a transfer waits.
int checkCancel(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<const std::atomic<bool>*>(user)->load() ? 1 : 0;
}

bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::string methodName(const std::string& m) {
  // Messages name the method as "Get" / "Post", the way our peers' logs read.
  if (m.empty()) return m;
  std::string out = m.substr(0, 1);
  for (size_t i = 1; i < m.size(); ++i)
    out += static_cast<char>(m[i] >= 'A' && m[i] <= 'Z' ? m[i] + 32 : m[i]);
  return out;
}

}  // namespace

std::string Response::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (equalFold(k, name)) return v;
  }
  return {};
}

Result<Response> Do(const Request& req) {
  globalInit();
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), &curl_easy_cleanup);
  if (!curl) return Fail(fmt::format("{} \"{}\": cannot create a transfer", methodName(req.method), req.url));
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(nullptr, &curl_slist_free_all);
  for (const auto& [k, v] : req.headers) {
    headers.reset(curl_slist_append(headers.release(), (k + ": " + v).c_str()));
  }
  Response resp;
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(req.timeout.count()));
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &collect);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &resp.body);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &collectHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &resp.headers);
  if (req.cancel != nullptr) {
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, &checkCancel);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, const_cast<std::atomic<bool>*>(req.cancel));
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  }
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  if (headers) curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  if (req.method == "POST") {
    // libcurl asks larger bodies for "100-continue" first; a server that ignores that
    // would cost a second of waiting on every upload.
    headers.reset(curl_slist_append(headers.release(), "Expect:"));
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, req.body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
  } else if (req.method != "GET") {
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }
  CURLcode rc = curl_easy_perform(c);
  if (rc == CURLE_ABORTED_BY_CALLBACK) {
    return Fail(fmt::format("{} \"{}\": cancelled", methodName(req.method), req.url));
  }
  if (rc != CURLE_OK) {
    std::string msg = fmt::format("{} \"{}\": {}", methodName(req.method), req.url, curl_easy_strerror(rc));
    if (rc == CURLE_OPERATION_TIMEDOUT)
      return Fail(Error::WithCause(msg, Error::Timeout(curl_easy_strerror(rc))));
    return Fail(msg);
  }
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &resp.status);
  return resp;
}

Result<Response> Get(const std::string& url, std::chrono::milliseconds timeout) {
  return Do(Request{"GET", url, {}, {}, timeout});
}

Result<Response> Post(const std::string& url, const std::string& contentType, std::string body,
                      std::chrono::milliseconds timeout) {
  return Do(Request{"POST", url, {{"Content-Type", contentType}}, std::move(body), timeout});
}

}  // namespace zlk::http
