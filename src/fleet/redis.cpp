#include "fleet/redis.hpp"

#include <fmt/format.h>
#include <poll.h>
#include <sys/time.h>
#include <unistd.h>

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

struct OversizedReply {};

Error oversized(std::string message) {
  return Error(std::move(message)).WithDetail(OversizedReply{}, "zlk::fleet::OversizedReply");
}

// hiredis's own object functions, taken from a reader made for the purpose.
const redisReplyObjectFunctions& defaultFunctions() {
  static const redisReplyObjectFunctions fn = [] {
    redisReader* r = redisReaderCreate();
    redisReplyObjectFunctions copy = *r->fn;
    redisReaderFree(r);
    return copy;
  }();
  return fn;
}

// hiredis allocates the slots of an array as soon as it reads the header, so a header
// that declares two billion elements costs 16 GB before one arrives: the declared
// elements of one reply are counted, and past the limit the array is not made (hiredis
// then fails the read).
void* createArray(const redisReadTask* task, int elements) {
  auto* budget = static_cast<ReplyBudget*>(task->privdata);
  if (budget != nullptr) {
    budget->elements += static_cast<size_t>(elements);
    if (budget->elements > budget->limits.elements) {
      budget->exceeded = true;
      return nullptr;
    }
  }
  return defaultFunctions().createArray(task, elements);
}

redisReplyObjectFunctions* countingFunctions() {
  static redisReplyObjectFunctions fn = [] {
    redisReplyObjectFunctions f = defaultFunctions();
    f.createArray = createArray;
    return f;
  }();
  return &fn;
}

}  // namespace

bool IsOversized(const Error& err) {
  return err.As<OversizedReply>() != nullptr;
}

std::optional<Error> ReplyError(const redisReply& r) {
  if (r.type != REDIS_REPLY_ERROR) return std::nullopt;
  return Error(fmt::format("redis: {}", std::string_view(r.str ? r.str : "", r.str ? r.len : 0)));
}

RedisConn::RedisConn(redisContext* c, int wakeFd, ReplyLimits limits) : c_(c), wakeFd_(wakeFd) {
  budget_.limits = limits;
  if (c_->reader != nullptr) {
    c_->reader->fn = countingFunctions();
    c_->reader->privdata = &budget_;
  }
}

RedisConn::~RedisConn() {
  redisFree(c_);
}

Error RedisConn::contextError(std::string_view what) const {
  return Error(fmt::format("redis {}: {}", what, c_->errstr[0] != '\0' ? c_->errstr : "connection lost"));
}

Result<std::unique_ptr<RedisConn>> RedisConn::Dial(const config::FleetConfig& cfg,
                                                   std::chrono::milliseconds timeout, int wakeFd,
                                                   ReplyLimits limits) {
  const timeval tv = toTimeval(timeout);
  redisContext* c = cfg.RedisIsUnix ? redisConnectUnixWithTimeout(cfg.Redis.c_str(), tv)
                                    : redisConnectWithTimeout(cfg.RedisHost.c_str(), cfg.RedisPort, tv);
  if (c == nullptr) return Fail(Error("redis connect: out of memory"));
  std::unique_ptr<RedisConn> conn(new RedisConn(c, wakeFd, limits));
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

// Reads what the socket has (poll said it is readable) into the reader.
Status RedisConn::readSocket() {
  char buf[16 * 1024];
  ssize_t n = ::read(c_->fd, buf, sizeof buf);
  if (n < 0) {
    if (errno == EINTR || errno == EAGAIN) return Ok();
    return Fail(Error::Wrap("redis read", Error::FromErrno(errno)));
  }
  if (n == 0) return Fail(Error("redis read: server closed the connection"));
  fed_ += static_cast<uint64_t>(n);
  if (redisReaderFeed(c_->reader, buf, static_cast<size_t>(n)) != REDIS_OK) {
    return Fail(Error(fmt::format("redis read: {}", c_->reader->errstr)));
  }
  return Ok();
}

Result<Reply> RedisConn::Read(std::chrono::milliseconds timeout) {
  if (broken_) return Fail(Error("redis: connection unusable after a failed read"));
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  int done = 0;
  while (done == 0) {
    if (redisBufferWrite(c_, &done) != REDIS_OK) return Fail(contextError("write"));
  }
  for (;;) {
    void* raw = nullptr;
    if (redisGetReplyFromReader(c_, &raw) != REDIS_OK) {
      broken_ = true;
      if (budget_.exceeded) {
        return Fail(oversized(fmt::format("redis reply declares over {} elements", budget_.limits.elements)));
      }
      return Fail(contextError("read"));
    }
    if (raw != nullptr) {
      // What the reader holds beyond this reply belongs to the next one.
      replyStart_ = fed_ - (c_->reader->len - c_->reader->pos);
      budget_.elements = 0;
      return Reply(static_cast<redisReply*>(raw));
    }
    // Incomplete: everything read since the last complete reply is this one's. Checked
    // before more is read, so no reply takes more than its bound and one read.
    if (fed_ - replyStart_ > budget_.limits.bytes) {
      broken_ = true;
      return Fail(oversized(fmt::format("redis reply over {} bytes", budget_.limits.bytes)));
    }
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return Fail(Error::Timeout("redis reply timed out"));
    pollfd fds[2] = {{c_->fd, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
    int n = ::poll(fds, wakeFd_ >= 0 ? 2 : 1, static_cast<int>(left.count()));
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Error::Wrap("redis poll", Error::FromErrno(errno)));
    }
    if (n == 0) return Fail(Error::Timeout("redis reply timed out"));
    if (wakeFd_ >= 0 && (fds[1].revents & POLLIN) != 0) return Fail(Error("redis: stopping"));
    if (auto st = readSocket(); !st) {
      broken_ = true;
      return Fail(st.error());
    }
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
