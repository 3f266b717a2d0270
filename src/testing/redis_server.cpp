/*
 * Start forks a redis-server on the configuration the constructor wrote and polls it through
 * Command until it answers; Kill ends and reaps it. pid_ carries the state: above zero there is a
 * child to reap, -1 means none. The temporary directory outlasts each child, so Start can follow
 * Kill with the same socket path and password.
 */
#include "testing/redis_server.hpp"

#include <hiredis/hiredis.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

namespace zlk::testing {

namespace {

// Arrays are joined by recursion: the integer 1 and the string "a" give "1\na", and a nil inside
// an array becomes an empty string.
std::string replyText(const redisReply* r) {
  switch (r->type) {
    case REDIS_REPLY_INTEGER: return std::to_string(r->integer);
    case REDIS_REPLY_ARRAY: {
      std::string out;
      for (size_t i = 0; i < r->elements; ++i) {
        if (i > 0) out += '\n';
        out += replyText(r->element[i]);
      }
      return out;
    }
    default: return r->str ? std::string(r->str, r->len) : std::string();
  }
}

}  // namespace

RedisServer::RedisServer(std::string password)
    : socket_(dir_.File("redis.sock")), password_(std::move(password)) {
  std::string conf = "port 0\nunixsocket " + socket_ +
                     "\nunixsocketperm 700\nsave \"\"\nappendonly no\ndir " + dir_.Path() + "\nlogfile " +
                     dir_.File("redis.log") + "\ndaemonize no\n";
  if (!password_.empty()) conf += "requirepass " + password_ + "\n";
  dir_.Write("redis.conf", conf);
}

RedisServer::~RedisServer() {
  Kill();
}

bool RedisServer::Start() {
  if (pid_ > 0) return true;
  // Built before the fork so that the child only has to call execv; allocating there could
  // deadlock if another thread held the heap's lock.
  const std::string conf = dir_.File("redis.conf");
  pid_t pid = ::fork();
  if (pid < 0) return false;
  if (pid == 0) {
    const char* argv[] = {"/usr/bin/redis-server", conf.c_str(), nullptr};
    ::execv(argv[0], const_cast<char* const*>(argv));
    ::_exit(127);
  }
  pid_ = pid;
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < limit) {
    auto pong = Command({"PING"});
    if (pong && *pong == "PONG") return true;
    int status = 0;
    // A child that ended early, for instance because execv failed, is reaped here, so Start need
    // not run out its 20 s.
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

void RedisServer::Kill() {
  // Without this guard kill could get -1, which signals every process the caller has permission to
  // signal.
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  int status = 0;
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
  ::unlink(socket_.c_str());
}

std::optional<std::string> RedisServer::Command(const std::vector<std::string>& argv) const {
  timeval tv{2, 0};
  redisContext* c = redisConnectUnixWithTimeout(socket_.c_str(), tv);
  if (c == nullptr) return std::nullopt;
  std::optional<std::string> out;
  auto run = [c](const std::vector<std::string>& args) -> redisReply* {
    std::vector<const char*> a;
    std::vector<size_t> l;
    for (const auto& s : args) {
      a.push_back(s.data());
      // Lengths go along with the pointers, so an argument may hold spaces or zero bytes.
      l.push_back(s.size());
    }
    return static_cast<redisReply*>(redisCommandArgv(c, static_cast<int>(a.size()), a.data(), l.data()));
  };
  if (c->err == 0 && redisSetTimeout(c, tv) == REDIS_OK) {
    bool authed = true;
    if (!password_.empty()) {
      // Authentication belongs to a connection and each Command opens a new one, so AUTH is sent
      // first every time. A null reply means the exchange itself failed.
      redisReply* a = run({"AUTH", password_});
      authed = a != nullptr && a->type != REDIS_REPLY_ERROR;
      if (a) freeReplyObject(a);
    }
    if (authed) {
      if (redisReply* r = run(argv)) {
        if (r->type != REDIS_REPLY_NIL && r->type != REDIS_REPLY_ERROR) out = replyText(r);
        freeReplyObject(r);
      }
    }
  }
  redisFree(c);
  return out;
}

}  // namespace zlk::testing
