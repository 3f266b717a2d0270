// One connection to Redis over hiredis's synchronous API, with every wait bounded: the
// connect by hiredis's own time-out, each reply by poll() on the socket beside a wake-up
// descriptor, so an owner that is stopping never waits on a silent or slow server.
// Every reply is bounded too: hiredis 0.14 (Debian 12) buffers a reply of any size and
// has no limit of its own, so the connection reads the socket itself, counts the bytes
// of the reply not yet complete and the array elements it declares, and fails (the owner
// drops the connection) past either limit.
// hiredis 0.14 has no TLS; the configuration refuses TLS addresses.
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

// What one reply may take before it is complete. Elements are counted as declared by
// the array headers, since hiredis allocates their slots before they arrive.
struct ReplyLimits {
  size_t bytes = 4096;
  size_t elements = 16;
};

// What the reader's object functions count of the reply being read, handed to them
// through the reader's private data.
struct ReplyBudget {
  ReplyLimits limits;
  size_t elements = 0;  // declared by the arrays of the reply being read
  bool exceeded = false;
};

class RedisConn {
 public:
  ~RedisConn();
  RedisConn(const RedisConn&) = delete;
  RedisConn& operator=(const RedisConn&) = delete;

  // Connects (bounded by `timeout`) and authenticates when a password is set. `wakeFd`
  // (readable: give up) is watched by every later wait.
  static Result<std::unique_ptr<RedisConn>> Dial(const config::FleetConfig& cfg,
                                                 std::chrono::milliseconds timeout, int wakeFd,
                                                 ReplyLimits limits = {});

  // Queues one command; nothing is sent until the next Read.
  Status Append(const std::vector<std::string_view>& argv);
  // Sends what is queued and returns the next reply, waiting at most `timeout`. A reply of
  // the error type is returned as a reply; callers that want it as an error use Command.
  // A reply past the limits fails with an error for which IsOversized holds; the
  // connection is then unusable.
  Result<Reply> Read(std::chrono::milliseconds timeout);
  // Append, then Read; an error reply becomes an Error.
  Result<Reply> Command(const std::vector<std::string_view>& argv, std::chrono::milliseconds timeout);

 private:
  RedisConn(redisContext* c, int wakeFd, ReplyLimits limits);
  Error contextError(std::string_view what) const;
  Status readSocket();
  redisContext* c_;  // owned
  int wakeFd_;       // not owned
  ReplyBudget budget_;
  uint64_t fed_ = 0;         // bytes read from the socket, in all
  uint64_t replyStart_ = 0;  // where in them the reply not yet complete starts
  bool broken_ = false;
};

// True for the error of a reply past its limits.
bool IsOversized(const Error& err);

// An error reply's text as an Error, or nothing for any other reply.
std::optional<Error> ReplyError(const redisReply& r);

}  // namespace zlk::fleet
