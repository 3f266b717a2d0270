/*
 * Runs the client against a real httplib server on a loopback port, set up anew for each test. The
 * handlers cover three behaviours: echoing a post, answering 429 with headers, and parking a
 * request until it is released. The parked handler and the test thread share a flag and a counter
 * under one mutex, which lets a test act once its request is known to be waiting. Teardown has to
 * release parked handlers before it joins the server thread. The refused-connection test bypasses
 * the server and uses a bare socket.
 */
#include "http/http.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <optional>
#include <thread>

namespace zlk::http {
namespace {

class HttpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.Post("/echo", [](const httplib::Request& req, httplib::Response& res) {
      res.status = 201;
      res.set_content(req.get_header_value("Content-Type") + "|" + req.body, "text/plain");
    });
    server_.Get("/headers", [](const httplib::Request&, httplib::Response& res) {
      res.status = 429;
      // The blanks are deliberate: Header must hand back "17" without them.
      res.set_header("Retry-After", "  17 ");
      res.set_header("X-Sentry-Rate-Limits", "60:error;default:organization, 2700::key");
      res.set_content("slow down", "text/plain");
    });
    // Counts the request under mu_ before waiting, so a test can tell it has arrived. The 5 s
    // bound ends the wait even when nothing sets released_.
    server_.Get("/slow", [this](const httplib::Request&, httplib::Response& res) {
      std::unique_lock lock(mu_);
      ++waiting_;
      cv_.notify_all();
      cv_.wait_for(lock, std::chrono::seconds(5), [&] { return released_; });
      res.set_content("late", "text/plain");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::yield();
  }
  // Sets released_ under the lock and notifies before stopping; otherwise the join could wait for
  // a parked handler to run out its 5 s.
  void TearDown() override {
    {
      std::lock_guard lock(mu_);
      released_ = true;
    }
    cv_.notify_all();
    server_.stop();
    thread_.join();
  }
  std::string url(const std::string& path) { return "http://127.0.0.1:" + std::to_string(port_) + path; }

  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  std::mutex mu_;
  std::condition_variable cv_;
  bool released_ = false;
  int waiting_ = 0;  // requests parked in /slow
};

TEST_F(HttpTest, PostSendsBodyAndReturnsAnyStatus) {
  auto r = Post(url("/echo"), "application/json", "{\"a\":1}", std::chrono::seconds(5));
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->status, 201);
  EXPECT_EQ(r->body, "application/json|{\"a\":1}");
}

TEST_F(HttpTest, TimeLimitGivesATimeoutError) {
  auto r = Get(url("/slow"), std::chrono::milliseconds(200));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().IsTimeout());
  // Checks the prefix alone, since the rest is libcurl's own wording.
  EXPECT_TRUE(r.error().Message().starts_with("Get \"" + url("/slow") + "\": ")) << r.error().Message();
}

TEST_F(HttpTest, ResponseHeadersAreHandedBackWhateverTheStatus) {
  auto r = Get(url("/headers"), std::chrono::seconds(5));
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->status, 429);
  EXPECT_EQ(r->body, "slow down");
  EXPECT_EQ(r->Header("retry-after"), "17");
  // The value contains colons itself; it survives whole because the header line is split at its
  // first colon.
  EXPECT_EQ(r->Header("X-SENTRY-RATE-LIMITS"), "60:error;default:organization, 2700::key");
  EXPECT_EQ(r->Header("X-Absent"), "");
  // The status line is not a header, and the last header line keeps no CR/LF.
  for (const auto& [k, v] : r->headers) {
    EXPECT_FALSE(k.starts_with("HTTP/")) << k;
    EXPECT_EQ(v.find_first_of("\r\n"), std::string::npos) << k;
  }
}

// A peer that never answers holds a request for its whole time limit unless the owner
// cancels it; a cancelled request is an error of its own, not a time-out.
TEST_F(HttpTest, CancelEndsAnExchangeThatWaitsOnASilentPeer) {
  std::atomic<bool> cancel{false};
  Request req;
  req.url = url("/slow");
  // Far beyond the handler's 5 s, so a time-out cannot be what ends this exchange. If cancel had
  // no effect, the "late" answer would arrive and fail the test.
  req.timeout = std::chrono::minutes(10);
  req.cancel = &cancel;
  // Filled by the caller thread and read after join, so it needs no lock.
  std::optional<Result<Response>> got;
  std::thread caller([&] { got.emplace(Do(req)); });
  bool arrived;
  {
    std::unique_lock lock(mu_);
    arrived = cv_.wait_for(lock, std::chrono::seconds(10), [&] { return waiting_ > 0; });
  }
  cancel = true;
  caller.join();
  // Asserted after the join: returning earlier would destroy a joinable std::thread, which
  // terminates the process.
  ASSERT_TRUE(arrived);
  ASSERT_FALSE(*got);
  EXPECT_FALSE(got->error().IsTimeout());
  EXPECT_EQ(got->error().Message(), "Get \"" + url("/slow") + "\": cancelled");
}

TEST_F(HttpTest, RefusedConnectionIsAnError) {
  // A bound socket that never listens: connections to its port are refused.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  // Port 0 made the kernel choose a port; this reads it back. The socket stays open through the
  // request so that no other process can take the port.
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  auto r = Get("http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/", std::chrono::seconds(2));
  close(fd);
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().IsTimeout());
}

}  // namespace
}  // namespace zlk::http
