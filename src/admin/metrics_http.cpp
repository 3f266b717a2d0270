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
#include "net/conn_server.hpp"

namespace zlk::admin {

namespace {

// A scraper sends a few hundred bytes of head at once and waits well under its own
// timeout. A head waits in the serving loop, costing a descriptor and no worker, for at
// most kHeadWait; past kMaxWaiting heads waiting at once the oldest wait ends, so silent
// connections never keep a scrape out.
constexpr size_t kMaxHead = 8 * 1024;
constexpr size_t kReadChunk = 2048;
constexpr auto kHeadWait = std::chrono::seconds(2);
constexpr size_t kMaxWaiting = 64;
// Answers being written at once (each on a task of the elastic pool, so a client that
// never reads holds no serving worker); one more is closed unanswered.
constexpr int kMaxAnswering = 4;
constexpr auto kAnswerWait = std::chrono::seconds(5);

std::atomic<int> gAnswering{0};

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

namespace {

Error headTooLarge() {
  return Error("request head too large", "metrics.HeadTooLarge");
}

// Writes the reply to a whole head, within kAnswerWait.
void answer(const Sources& src, net::Conn& conn, std::string_view head) {
  conn.SetWriteDeadline(net::DeadlineIn(kAnswerWait));
  if (auto st = conn.Write(MetricsHTTPReply(src, head)); !st) {
    log::WithError(st.error()).Debug("metrics endpoint: reply: {}", st.error());
  }
}

}  // namespace

net::Service MetricsService(const Sources& src) {
  net::Service svc;
  svc.maxBytes = kMaxHead + kReadChunk;
  svc.readChunk = kReadChunk;
  svc.maxWaiting = kMaxWaiting;
  // One deadline for the whole head, from the connection's start.
  svc.accepted = [](net::Conn& conn) {
    conn.SetReadDeadline(net::DeadlineIn(kHeadWait));
    return true;
  };
  svc.frame = [](std::string_view got, size_t before, bool) -> Result<size_t> {
    const size_t from = before > 3 ? before - 3 : 0;
    if (size_t end = got.find("\r\n\r\n", from); end != std::string_view::npos) return end + 4;
    if (got.size() > kMaxHead) return Fail(headTooLarge());
    return size_t{0};
  };
  svc.handle = [&src](const std::shared_ptr<net::Conn>& conn, const Result<std::string_view>& head) {
    if (!head) {
      // A head that never ended, a silent client, one pushed out by newer ones: closed
      // unanswered, except the head too large, which is told so.
      if (head.error().Type() == headTooLarge().Type()) {
        conn->SetWriteDeadline(net::DeadlineIn(kAnswerWait));
        (void)conn->Write(reply("431 Request Header Fields Too Large", kPlain, "too large\n"));
      }
      return net::Next::kClose;
    }
    struct Slot {
      bool taken = gAnswering.fetch_add(1, std::memory_order_relaxed) < kMaxAnswering;
      bool kept = false;
      ~Slot() {
        if (!kept) gAnswering.fetch_sub(1, std::memory_order_relaxed);
      }
    } slot;
    if (!slot.taken) return net::Next::kClose;  // the scraper retries at its next interval
    if (src.serving == nullptr) {
      answer(src, *conn, *head);
      return net::Next::kClose;
    }
    auto started = src.serving->Go([&src, conn, request = std::string(*head)] {
      answer(src, *conn, request);
      gAnswering.fetch_sub(1, std::memory_order_relaxed);
      src.serving->Release(conn);
    });
    if (!started) return net::Next::kClose;
    slot.kept = true;
    return net::Next::kHold;
  };
  return svc;
}

}  // namespace zlk::admin
