// A recording HTTP server on loopback for the tests of our HTTP clients (error reports,
// statistics): it records every request, answers with the status, headers and body it is
// told, and can hold its answers back to keep a request in flight.
//
// An agent started as a child process sends to fixed addresses (build settings), so
// InOwnNetwork() serves a fixed port inside a network namespace of its own, which the
// child joins (AgentProcess::UseNetwork(NetnsFd())): every test gets its own
// "127.0.0.1:port" and none collides with another or with the host. Unix sockets work
// across namespaces, so the test still reaches the agent's sockets.
// Thread-safety: all methods are safe from any thread.
#pragma once

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace zlk::testing {

struct HttpRequest {
  std::string method;
  std::string path;
  httplib::Headers headers;
  std::string body;
  // The value of header `name`, "" when absent.
  std::string Header(const std::string& name) const;
};

class RecordingHttpServer {
 public:
  // Serves POST requests to paths matching the regular expression `pathPattern`, on
  // 127.0.0.1 at any free port, in this process's network namespace.
  explicit RecordingHttpServer(const std::string& pathPattern = "/.*")
      : RecordingHttpServer(pathPattern, false, 0) {}
  // The same on `port` in a new network namespace; see Ok().
  static std::unique_ptr<RecordingHttpServer> InOwnNetwork(const std::string& pathPattern, int port);
  ~RecordingHttpServer();
  RecordingHttpServer(const RecordingHttpServer&) = delete;
  RecordingHttpServer& operator=(const RecordingHttpServer&) = delete;

  // False when the server could not be set up (no new namespace without privilege, or
  // the port was taken); it serves nothing then.
  bool Ok() const { return ok_; }
  // The namespace of InOwnNetwork(), -1 for a server in this process's namespace.
  int NetnsFd() const { return netns_; }
  int Port() const { return port_; }
  std::string BaseURL() const { return "http://127.0.0.1:" + std::to_string(port_); }
  void Reply(int status, std::string body, std::string contentType = "text/plain");
  // Header lines added to every answer.
  void SetHeaders(httplib::Headers headers);
  // While held, requests are recorded at once but answered only after Release() (or the
  // end of the server, or 30 s).
  void Hold();
  void Release();
  // Waits (on real time, at most `limit`) until at least n requests have arrived.
  bool WaitForRequests(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10));
  std::vector<HttpRequest> Requests() const;
  // The bodies of Requests(), in arrival order.
  std::vector<std::string> Bodies() const;
  size_t Count() const;
  // Every request that reached the server, whatever its method and path (those it does
  // not serve answer 404 and are not recorded above).
  size_t Contacts() const { return contacts_.load(); }

 private:
  RecordingHttpServer(const std::string& pathPattern, bool ownNetwork, int port);
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  int netns_ = -1;
  bool ok_ = false;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<HttpRequest> requests_;  // guarded by mu_
  std::atomic<size_t> contacts_{0};
  int status_ = 200;                        // guarded by mu_
  std::string body_ = "ok";                 // guarded by mu_
  std::string contentType_ = "text/plain";  // guarded by mu_
  httplib::Headers headers_;                // guarded by mu_
  bool held_ = false;                       // guarded by mu_
  bool closing_ = false;                    // guarded by mu_
};

}  // namespace zlk::testing
