/*
 * Sends Redis commands through a hiredis context and bounds the wait for each reply with a
 * deadline. Dial connects, sets the socket time-out and authenticates through the same Command
 * that callers use afterwards. Command is Append followed by Read; Read flushes the queued bytes,
 * then alternates between parsing what has arrived and polling the socket. Replies carry no link
 * to their command: one that arrives after its Read timed out goes to the next Read, so a caller
 * that gives up on a command must drop the connection.
 */
#include "fleet/redis.hpp"

#include <fmt/format.h>
#include <poll.h>
#include <sys/time.h>

#include <cerrno>

namespace zlk::fleet {

namespace {

timeval toTimeval(std::chrono::milliseconds d) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(d.count() / 1000);
  // The remainder keeps tv_usec below one million: 1500 ms becomes 1 s and 500000 us.
  tv.tv_usec = static_cast<suseconds_t>((d.count() % 1000) * 1000);
  return tv;
}

}  // namespace

std::optional<Error> ReplyError(const redisReply& r) {
  if (r.type != REDIS_REPLY_ERROR) return std::nullopt;
  return Error(fmt::format("redis: {}", std::string_view(r.str ? r.str : "", r.str ? r.len : 0)));
}

RedisConn::~RedisConn() {
  redisFree(c_);
}

Error RedisConn::contextError(std::string_view what) const {
  return Error(fmt::format("redis {}: {}", what, c_->errstr[0] != '\0' ? c_->errstr : "connection lost"));
}

Result<std::unique_ptr<RedisConn>> RedisConn::Dial(const config::FleetConfig& cfg,
                                                   std::chrono::milliseconds timeout, int wakeFd) {
  const timeval tv = toTimeval(timeout);
  redisContext* c = cfg.RedisIsUnix ? redisConnectUnixWithTimeout(cfg.Redis.c_str(), tv)
                                    : redisConnectWithTimeout(cfg.RedisHost.c_str(), cfg.RedisPort, tv);
  if (c == nullptr) return Fail(Error("redis connect: out of memory"));
  // Ownership passes before err is looked at, so a context that failed to connect is freed on each
  // return below.
  std::unique_ptr<RedisConn> conn(new RedisConn(c, wakeFd));
  if (c->err != 0) return Fail(conn->contextError("connect"));
  // Writes block at most this long; reads never block (they wait in poll first).
  if (redisSetTimeout(c, tv) != REDIS_OK) return Fail(conn->contextError("set timeout"));
  if (!cfg.Password.empty()) {
    auto r = conn->Command({"AUTH", cfg.Password}, timeout);
    if (!r) return Fail(Error::WrapText("redis auth", r.error()));
  }
  return conn;
}

Status RedisConn::Append(const std::vector<std::string_view>& argv) {
  std::vector<const char*> args;
  std::vector<size_t> lens;
  args.reserve(argv.size());
  lens.reserve(argv.size());
  for (std::string_view a : argv) {
    args.push_back(a.data());
    lens.push_back(a.size());
  }
  if (redisAppendCommandArgv(c_, static_cast<int>(args.size()), args.data(), lens.data()) != REDIS_OK) {
    return Fail(contextError("append"));
  }
  return Ok();
}

Result<Reply> RedisConn::Read(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  int done = 0;
  while (done == 0) {
    if (redisBufferWrite(c_, &done) != REDIS_OK) return Fail(contextError("write"));
  }
  for (;;) {
    void* raw = nullptr;
    // Parse before polling: one socket read can bring several replies, and those already buffered
    // would not make the socket readable again.
    if (redisGetReplyFromReader(c_, &raw) != REDIS_OK) return Fail(contextError("read"));
    if (raw != nullptr) return Reply(static_cast<redisReply*>(raw));
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // A remainder under 1 ms truncates to 0 and ends the wait here; a negative value passed to
    // poll would wait without limit.
    if (left.count() <= 0) return Fail(Error::Timeout("redis reply timed out"));
    pollfd fds[2] = {{c_->fd, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
    int n = ::poll(fds, wakeFd_ >= 0 ? 2 : 1, static_cast<int>(left.count()));
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Error::Wrap("redis poll", Error::FromErrno(errno)));
    }
    if (n == 0) return Fail(Error::Timeout("redis reply timed out"));
    if (wakeFd_ >= 0 && (fds[1].revents & POLLIN) != 0) return Fail(Error("redis: stopping"));
    // A closed or broken socket has no branch of its own: poll wakes for it and this read reports
    // the failure.
    if (redisBufferRead(c_) != REDIS_OK) return Fail(contextError("read"));
  }
}

Result<Reply> RedisConn::Command(const std::vector<std::string_view>& argv,
                                 std::chrono::milliseconds timeout) {
  if (auto st = Append(argv); !st) return Fail(st.error());
  auto r = Read(timeout);
  if (!r) return r;
  if (auto err = ReplyError(**r)) return Fail(*err);
  return r;
}

}  // namespace zlk::fleet
