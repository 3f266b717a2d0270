// One connection to Redis over hiredis's synchronous API, with every wait bounded: the
// connect by hiredis's own time-out, each reply by poll() on the socket beside a wake-up
// descriptor, so an owner that is stopping never waits on a silent or slow server.
// hiredis 0.14 (Debian 12) has no TLS; the configuration refuses TLS addresses.
// Thread-safety: a RedisConn is used by one thread at a time.
#pragma once

#include <hiredis/hiredis.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "config/config.hpp"

namespace zlk::fleet {

struct ReplyFree {
  void operator()(redisReply* r) const { freeReplyObject(r); }
};
using Reply = std::unique_ptr<redisReply, ReplyFree>;

class RedisConn {
 public:
  ~RedisConn();
  RedisConn(const RedisConn&) = delete;
  RedisConn& operator=(const RedisConn&) = delete;

  // Connects (bounded by `timeout`) and authenticates when a password is set. `wakeFd`
  // (readable: give up) is watched by every later wait.
  static Result<std::unique_ptr<RedisConn>> Dial(const config::FleetConfig& cfg,
                                                 std::chrono::milliseconds timeout, int wakeFd);

  // Queues one command; nothing is sent until the next Read.
  Status Append(const std::vector<std::string_view>& argv);
  // Sends what is queued and returns the next reply, waiting at most `timeout`. A reply of
  // the error type is returned as a reply; callers that want it as an error use Command.
  Result<Reply> Read(std::chrono::milliseconds timeout);
  // Append, then Read; an error reply becomes an Error.
  Result<Reply> Command(const std::vector<std::string_view>& argv, std::chrono::milliseconds timeout);

 private:
  RedisConn(redisContext* c, int wakeFd) : c_(c), wakeFd_(wakeFd) {}
  Error contextError(std::string_view what) const;
  redisContext* c_;  // owned
  int wakeFd_;       // not owned
};

// An error reply's text as an Error, or nothing for any other reply.
std::optional<Error> ReplyError(const redisReply& r);

}  // namespace zlk::fleet
