// The IP-list service's response, as Query reads it off the socket: the input is every
// byte the service sends (the 2-byte length, the message, anything after it). A small
// service on a unix socket in a temporary directory answers each query with the input.
// Invariants:
// - Query's verdict equals a plain model of the framing and the decoding rules: too few
//   bytes or a message that does not decode (required fields missing, unknown category)
//   is an error; a non-empty failure text is returned as the error's exact text; else
//   the address is white exactly when some entry says CATEGORY_WHITE;
// - Query never hangs on what the service sends (its deadline bounds every read).
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "fuzz_check.hpp"
#include "iplist/query.hpp"
#include "proto/zido.pb.h"

namespace {

// Answers one connection after another with the current response bytes.
class Service {
 public:
  Service() {
    char dir[] = "/tmp/zlk-fuzz-iplist-XXXXXX";
    FUZZ_CHECK(mkdtemp(dir) != nullptr);
    dir_ = dir;
    path_ = dir_ + "/iplist.sock";
    listenFd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    FUZZ_CHECK(listenFd_ >= 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path_.c_str(), path_.size() + 1);
    FUZZ_CHECK(bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0);
    FUZZ_CHECK(listen(listenFd_, 16) == 0);
    std::thread([this] { serve(); }).detach();
    std::atexit([] { Get().cleanUp(); });
  }

  static Service& Get() {
    static Service* s = new Service();  // lives until exit; its thread uses it
    return *s;
  }

  const std::string& Path() const { return path_; }
  void SetResponse(std::string_view bytes) {
    std::lock_guard lock(mu_);
    response_.assign(bytes);
  }

 private:
  void serve() {
    for (;;) {
      int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      readRequest(fd);
      std::string bytes;
      {
        std::lock_guard lock(mu_);
        bytes = response_;
      }
      for (size_t off = 0; off < bytes.size();) {
        ssize_t n = send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
        if (n <= 0) break;
        off += static_cast<size_t>(n);
      }
      close(fd);
    }
  }

  // Reads the request frame whole, so the reply never races the client's write.
  static void readRequest(int fd) {
    unsigned char head[2];
    if (!readFull(fd, head, 2)) return;
    std::string body((size_t{head[0]} << 8) | head[1], '\0');
    readFull(fd, body.data(), body.size());
  }
  static bool readFull(int fd, void* buf, size_t n) {
    for (size_t got = 0; got < n;) {
      ssize_t r = read(fd, static_cast<char*>(buf) + got, n - got);
      if (r <= 0) return false;
      got += static_cast<size_t>(r);
    }
    return true;
  }
  void cleanUp() {
    unlink(path_.c_str());
    rmdir(dir_.c_str());
  }

  std::string dir_;
  std::string path_;
  int listenFd_ = -1;
  std::mutex mu_;
  std::string response_;
};

// The verdict the rules give for these bytes: white, not white, or an error text
// (empty when any error will do).
struct Verdict {
  bool ok = false;
  bool white = false;
  std::string errorText;
};

Verdict model(std::string_view bytes) {
  if (bytes.size() < 2) return {};
  const size_t len =
      (size_t{static_cast<unsigned char>(bytes[0])} << 8) | static_cast<unsigned char>(bytes[1]);
  if (bytes.size() - 2 < len) return {};
  wafdmessage::SearchIPResponse resp;
  if (!resp.ParsePartialFromArray(bytes.data() + 2, static_cast<int>(len)) || !resp.IsInitialized())
    return {};
  if (resp.has_error() && !resp.error().empty()) return {false, false, resp.error()};
  Verdict v{true, false, ""};
  for (const auto& found : resp.ips()) v.white = v.white || found.category() == wafdmessage::CATEGORY_WHITE;
  return v;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  zlk::fuzz::QuietLog();
  Service::Get();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  Service& service = Service::Get();
  service.SetResponse(bytes);
  zlk::iplist::QueryOptions options;
  options.socketPath = service.Path();
  // Generous limits: a busy machine must not turn a slow thread switch into a finding,
  // while a read that really hangs still ends (as a time-out, which is checked below).
  options.connectTimeout = std::chrono::seconds(5);
  options.exchangeTimeout = std::chrono::seconds(5);
  auto got = zlk::iplist::Query("192.0.2.1", options);
  const Verdict want = model(bytes);
  if (got.has_value() != want.ok) {
    std::fprintf(stderr, "Query: %s, model: %s\n", got ? "verdict" : got.error().Message().c_str(),
                 want.ok ? "verdict" : "error");
  }
  FUZZ_CHECK(got.has_value() == want.ok);
  if (got) {
    FUZZ_CHECK(*got == want.white);
  } else {
    FUZZ_CHECK(!got.error().IsTimeout());
    if (!want.errorText.empty()) FUZZ_CHECK(got.error().Message() == want.errorText);
  }
  return 0;
}
