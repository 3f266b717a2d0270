// A listener of another user: a child process that drops to `uid` before it binds and
// listens at a path, as a local user who got hold of a socket's path would. Each
// connection's bytes (up to its end, or half a second of silence) are reported to the test
// and answered with `reply` when any arrived. Needs root to start; Started() says whether it
// runs.
// Thread-safety: one test thread.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace zlk::testing {

class ForeignListener {
 public:
  // `dir` is made reachable and writable for `uid` (0711 on its parent chain is the
  // caller's business); the socket is `dir`/name.
  ForeignListener(const std::string& dir, const std::string& name, uid_t uid, gid_t gid, std::string reply);
  ~ForeignListener();  // kills and reaps the child
  ForeignListener(const ForeignListener&) = delete;
  ForeignListener& operator=(const ForeignListener&) = delete;

  bool Started() const { return started_; }
  const std::string& Path() const { return path_; }
  // What each connection so far sent, waiting up to `wait` until `connections` have ended.
  std::vector<std::string> Received(size_t connections, std::chrono::milliseconds wait);

 private:
  std::string path_;
  pid_t pid_ = -1;
  int report_ = -1;  // the child's reports: a 4-byte length, then the bytes, per connection
  bool started_ = false;
  std::string pending_;
  std::vector<std::string> received_;
};

// The uid and gid of "nobody", or false when the system has no such user.
bool NobodyIds(uid_t* uid, gid_t* gid);

}  // namespace zlk::testing
