/*
 * Opens the TCP listener for metrics scrapers and answers one HTTP request per connection.
 * ServeMetricsHTTP takes a slot in a process-wide count, reads up to the blank line that ends the
 * head, and passes the head to MetricsHTTPReply, which builds the whole reply without touching the
 * connection. The exposition text itself comes from MetricsText.
 */
#include "admin/metrics_http.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "log/log.hpp"

namespace zlk::admin {

namespace {

// A scraper sends a few hundred bytes of head and waits well under its own timeout.
constexpr size_t kMaxHead = 8 * 1024;
// One deadline, set before the first read, for the head and the reply together; a client sending a
// byte at a time does not extend it.
constexpr auto kRequestWait = std::chrono::seconds(5);
// Connections served at once; one beyond is closed at once. A scraper needs one.
constexpr int kMaxConcurrent = 4;

// Also counts a connection over the limit for the moment it takes to turn it away.
std::atomic<int> gServing{0};

constexpr std::string_view kPlain = "text/plain; charset=utf-8";

// `extra` holds complete header lines, each with its own CRLF, because the blank line that ends
// the head follows it directly.
std::string reply(std::string_view status, std::string_view type, std::string_view body,
                  std::string_view extra = "") {
  return fmt::format(
      "HTTP/1.1 {}\r\nContent-Type: {}\r\nContent-Length: {}\r\nConnection: close\r\n"
      "Cache-Control: no-store\r\n{}\r\n{}",
      status, type, body.size(), extra, body);
}

}  // namespace

Result<std::shared_ptr<net::SocketFd>> ListenTCP(const std::string& host, int port) {
  auto fail = [&](const char* step, int err) {
    return Error::Wrap(fmt::format("listen tcp {}:{}", host, port), Error::Wrap(step, Error::FromErrno(err)));
  };
  sockaddr_storage addr{};
  socklen_t len = 0;
  int family = AF_INET;
  // Tries IPv4 and then IPv6 text. No name lookup is done, so "localhost" matches neither and
  // fails with EINVAL.
  if (auto* a4 = reinterpret_cast<sockaddr_in*>(&addr);
      inet_pton(AF_INET, host.c_str(), &a4->sin_addr) == 1) {
    a4->sin_family = AF_INET;
    a4->sin_port = htons(static_cast<uint16_t>(port));
    len = sizeof *a4;
  } else if (auto* a6 = reinterpret_cast<sockaddr_in6*>(&addr);
             inet_pton(AF_INET6, host.c_str(), &a6->sin6_addr) == 1) {
    a6->sin6_family = AF_INET6;
    a6->sin6_port = htons(static_cast<uint16_t>(port));
    len = sizeof *a6;
    family = AF_INET6;
  } else {
    return Fail(fail("address", EINVAL));
  }
  int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return Fail(fail("socket", errno));
  auto socket = std::make_shared<net::SocketFd>(fd);
  // A restarted agent binds again at once although replies of the last one linger.
  int on = 1;
  (void)::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  // Without this a socket on "::" could also claim the IPv4 side of the port, depending on the
  // system's setting.
  if (family == AF_INET6) (void)::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0) return Fail(fail("bind", errno));
  if (::listen(fd, 16) != 0) return Fail(fail("listen", errno));
  return socket;
}

std::string MetricsHTTPReply(const Sources& src, std::string_view head) {
  const size_t eol = head.find("\r\n");
  std::string_view requestLine = head.substr(0, eol);
  const size_t sp1 = requestLine.find(' ');
  // For "GET /metrics HTTP/1.1" the spaces are at 3 and 12, so the target is the 8 characters from
  // index 4. A line with fewer than two spaces is a bad request.
  const size_t sp2 = sp1 == std::string_view::npos ? sp1 : requestLine.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos || !requestLine.substr(sp2 + 1).starts_with("HTTP/1.")) {
    return reply("400 Bad Request", kPlain, "bad request\n");
  }
  std::string_view method = requestLine.substr(0, sp1);
  std::string_view target = requestLine.substr(sp1 + 1, sp2 - sp1 - 1);
  // A scraper may add a query (Prometheus's "params"); the path alone decides.
  std::string_view path = target.substr(0, target.find('?'));
  // The path is judged before the method, so a POST to another path gets 404 and not 405.
  if (path != "/metrics") return reply("404 Not Found", kPlain, "not found\n");
  if (method != "GET" && method != "HEAD") {
    return reply("405 Method Not Allowed", kPlain, "method not allowed\n", "Allow: GET, HEAD\r\n");
  }
  std::string out = reply("200 OK", "text/plain; version=0.0.4; charset=utf-8", MetricsText(src));
  // Cuts after the blank line. Content-Length keeps the size of the body that GET would send, as
  // HTTP expects for HEAD.
  if (method == "HEAD") out.resize(out.find("\r\n\r\n") + 4);
  return out;
}

void ServeMetricsHTTP(const Sources& src, net::Conn& conn) {
  // fetch_add returns the count before the addition: the fourth connection sees 3 and is served,
  // the fifth sees 4 and is not. The destructor subtracts in both cases because the addition
  // happened in both.
  struct Slot {
    bool taken = gServing.fetch_add(1, std::memory_order_relaxed) < kMaxConcurrent;
    ~Slot() { gServing.fetch_sub(1, std::memory_order_relaxed); }
  } slot;
  if (!slot.taken) return;  // closed unanswered: the scraper retries at its next interval
  conn.SetDeadline(net::DeadlineIn(kRequestWait));
  std::string head;
  std::array<char, 2048> buf{};
  // The size is tested before each read, so the head can pass kMaxHead by up to one 2048-byte
  // buffer before it is refused.
  while (head.find("\r\n\r\n") == std::string::npos) {
    if (head.size() > kMaxHead) {
      (void)conn.Write(reply("431 Request Header Fields Too Large", kPlain, "too large\n"));
      return;
    }
    auto n = conn.Read(buf);
    if (!n) return;
    head.append(buf.data(), *n);
  }
  if (auto st = conn.Write(MetricsHTTPReply(src, head)); !st) {
    log::WithError(st.error()).Debug("metrics endpoint: reply: {}", st.error());
  }
}

}  // namespace zlk::admin
