// pam_zelkora.so: asks the agent before a login ("check"), reports a failed password
// ("failed") and a successful login ("success"), in the manner of pam_faillock's
// preauth / authfail / authsucc. It lives inside other programs (sshd, Dovecot), so it
// throws nothing (built without exceptions), raises no signal, allocates only its scratch
// space, keeps nothing between calls, and waits for the agent at most `timeout` ms.
#include <errno.h>
#include <fcntl.h>
#include <openssl/crypto.h>
#include <security/pam_ext.h>
#include <security/pam_modules.h>
#include <sys/stat.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "pam/exchange.hpp"
#include "pam/sshd_fake.hpp"
#include "pam/wire.hpp"
#include "zlk/settings.hpp"

namespace zlk::pam {
namespace {

constexpr int kDefaultTimeoutMs = 2000;
constexpr int kMaxTimeoutMs = 600000;
constexpr size_t kMaxKey = 65536;
constexpr size_t kReplyCap = 16384;  // a blocked reply quotes the account, escaped
constexpr size_t kMessageCap = 2048;

enum class Mode { kNone, kCheck, kFailed, kSuccess };

struct Options {
  Mode mode = Mode::kNone;
  const char* socket = settings::kDefaultModuleSocket;
  const char* keyFile = settings::kDefaultKeyFile;
  int timeoutMs = kDefaultTimeoutMs;
  bool failClosed = false;
  bool debug = false;
  bool silent = false;
};

bool startsWith(const char* s, const char* prefix, const char** rest) {
  const size_t n = std::strlen(prefix);
  if (std::strncmp(s, prefix, n) != 0) return false;
  *rest = s + n;
  return true;
}

Options parseOptions(pam_handle_t* pamh, int flags, int argc, const char** argv) {
  Options o;
  o.silent = (flags & PAM_SILENT) != 0;
  for (int i = 0; i < argc; ++i) {
    const char* a = argv[i];
    const char* v = nullptr;
    if (std::strcmp(a, "check") == 0) {
      o.mode = Mode::kCheck;
    } else if (std::strcmp(a, "failed") == 0) {
      o.mode = Mode::kFailed;
    } else if (std::strcmp(a, "success") == 0) {
      o.mode = Mode::kSuccess;
    } else if (startsWith(a, "socket=", &v) && *v) {
      o.socket = v;
    } else if (startsWith(a, "key_file=", &v) && *v) {
      o.keyFile = v;
    } else if (startsWith(a, "timeout=", &v)) {
      char* end = nullptr;
      errno = 0;
      long ms = std::strtol(v, &end, 10);
      if (errno != 0 || end == v || *end != '\0' || ms < 1 || ms > kMaxTimeoutMs) {
        pam_syslog(pamh, LOG_ERR, "bad timeout option \"%s\", using %d ms", v, kDefaultTimeoutMs);
      } else {
        o.timeoutMs = static_cast<int>(ms);
      }
    } else if (std::strcmp(a, "fail_closed") == 0) {
      o.failClosed = true;
    } else if (std::strcmp(a, "debug") == 0) {
      o.debug = true;
    } else if (std::strcmp(a, "silent") == 0) {
      o.silent = true;
    } else {
      pam_syslog(pamh, LOG_ERR, "unknown option: %s", a);
    }
  }
  return o;
}

// The shared key as the agent reads it: the whole file without surrounding white space,
// or the build's fallback key when the file is missing, unreadable or blank. Written into
// `key` (kMaxKey + 1 bytes); returns its length.
size_t loadKey(pam_handle_t* pamh, const Options& o, char* key) {
  const auto space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  };
  size_t len = 0;
  int err = 0;
  // Non-blocking and regular files only: a FIFO or device at that path must not hold up a
  // login.
  int fd = open(o.keyFile, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  struct stat st {};
  if (fd < 0) {
    err = errno;
  } else if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    err = EINVAL;
    close(fd);
  } else {
    for (;;) {
      ssize_t n = read(fd, key + len, kMaxKey + 1 - len);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) err = errno;
      if (n <= 0) break;
      len += static_cast<size_t>(n);
      if (len > kMaxKey) {
        err = EFBIG;
        break;
      }
    }
    close(fd);
  }
  size_t start = 0;
  if (err == 0) {
    while (start < len && space(key[start])) ++start;
    while (len > start && space(key[len - 1])) --len;
  }
  if (err != 0 || len == start) {
    OPENSSL_cleanse(key, kMaxKey + 1);
    // A missing file is the documented way to run on the fallback key; anything else is a
    // deployment fault (often: this service cannot read the file) and the agent will refuse.
    if (err != ENOENT || o.debug) {
      pam_syslog(pamh, err == ENOENT ? LOG_DEBUG : LOG_WARNING, "key file %s: %s, using the built-in key",
                 o.keyFile, err != 0 ? std::strerror(err) : "empty");
    }
    len = std::strlen(settings::kFallbackSharedKey);
    std::memcpy(key, settings::kFallbackSharedKey, len);
    return len;
  }
  std::memmove(key, key + start, len - start);
  return len - start;
}

long long nowMs() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

const char* item(pam_handle_t* pamh, int type) {
  const void* v = nullptr;
  if (pam_get_item(pamh, type, &v) != PAM_SUCCESS || v == nullptr) return "";
  return static_cast<const char*>(v);
}

// The identifier of a failed login: the keyed fingerprint of account and password, or a
// random one when the password says nothing about what was typed.
bool failureFingerprint(pam_handle_t* pamh, const Options& o, const char* user, const char* key,
                        size_t keyLen, char out[kFingerprintLen + 1]) {
  const void* tok = nullptr;
  if (pam_get_item(pamh, PAM_AUTHTOK, &tok) != PAM_SUCCESS || tok == nullptr) {
    // The password module kept the password to itself (or none was typed): a fingerprint
    // of nothing would make every failure of the account the same one, so this failure
    // gets an identifier of its own and counts.
    if (o.debug) pam_syslog(pamh, LOG_DEBUG, "no PAM_AUTHTOK: the failure counts on its own");
    return RandomFingerprint(out);
  }
  const char* password = static_cast<const char*>(tok);
  if (IsSshdFakePassword(password)) {
    // sshd's stand-in for the password of an unknown account: the same for every password
    // of one length, so each failure counts on its own.
    if (o.debug) pam_syslog(pamh, LOG_DEBUG, "sshd's stand-in password: the failure counts on its own");
    return RandomFingerprint(out);
  }
  return Fingerprint(key, keyLen, user, password, out);
}

// Scratch space of one call, on the heap: the request, the reply and the key.
struct Scratch {
  char request[kMaxRequest + 1];
  char reply[kReplyCap];
  char message[kMessageCap];
  char key[kMaxKey + 1];
  char fingerprint[kFingerprintLen + 1];
};

const char* modeName(Mode m) {
  switch (m) {
    case Mode::kCheck: return "check";
    case Mode::kFailed: return "failed";
    case Mode::kSuccess: return "success";
    case Mode::kNone: break;
  }
  return "";
}

void tellUser(pam_handle_t* pamh, const char* text) {
  const pam_conv* conv = nullptr;
  if (pam_get_item(pamh, PAM_CONV, reinterpret_cast<const void**>(&conv)) != PAM_SUCCESS || conv == nullptr ||
      conv->conv == nullptr) {
    return;
  }
  pam_message msg{PAM_ERROR_MSG, text};
  const pam_message* msgs[1] = {&msg};
  pam_response* resp = nullptr;
  conv->conv(1, msgs, &resp, conv->appdata_ptr);
  if (resp != nullptr) {
    std::free(resp[0].resp);
    std::free(resp);
  }
}

// The whole of one call. `refused` is what this stage returns for a refusal.
int run(pam_handle_t* pamh, int flags, int argc, const char** argv, bool authStage) {
  const Options o = parseOptions(pamh, flags, argc, argv);
  if (o.mode == Mode::kNone) {
    pam_syslog(pamh, LOG_ERR, "no mode given: check, failed or success");
    return PAM_SERVICE_ERR;
  }
  const int refused = authStage ? PAM_AUTH_ERR : PAM_PERM_DENIED;

  const char* user = nullptr;
  if (pam_get_user(pamh, &user, nullptr) != PAM_SUCCESS || user == nullptr) {
    pam_syslog(pamh, LOG_ERR, "cannot get the user name");
    return o.mode == Mode::kFailed ? PAM_AUTH_ERR : (o.failClosed ? refused : PAM_SUCCESS);
  }

  auto* s = static_cast<Scratch*>(std::calloc(1, sizeof(Scratch)));
  if (s == nullptr) {
    pam_syslog(pamh, LOG_CRIT, "out of memory");
    return o.mode == Mode::kFailed ? PAM_AUTH_ERR : (o.failClosed ? refused : PAM_SUCCESS);
  }
  const size_t keyLen = loadKey(pamh, o, s->key);

  RequestFields f;
  f.type = modeName(o.mode);
  f.service = item(pamh, PAM_SERVICE);
  f.user = user;
  f.host = item(pamh, PAM_RHOST);
  f.timestamp = nowMs();
  f.timeout = o.timeoutMs;
  bool ok = true;
  if (o.mode == Mode::kFailed) {
    ok = failureFingerprint(pamh, o, user, s->key, keyLen, s->fingerprint);
    f.hash = s->fingerprint;
  }
  Buf request(s->request, sizeof(s->request));
  ok = ok && WriteRequest(f, settings::kSignSalt, s->key, keyLen, request);
  OPENSSL_cleanse(s->key, sizeof(s->key));

  Outcome outcome = Outcome::kBadReply;
  Action action = Action::kFailure;
  Buf message(s->message, sizeof(s->message));
  int err = 0;
  if (ok) {
    outcome = Exchange(o.socket, request.data, request.len, o.timeoutMs, s->reply, sizeof(s->reply), &action,
                       message, &err);
  } else {
    pam_syslog(pamh, LOG_ERR, "cannot build the %s request (account name too long?)", f.type);
  }
  if (o.debug) {
    pam_syslog(pamh, LOG_DEBUG, "%s: %s%s%s", f.type, OutcomeText(outcome),
               outcome == Outcome::kReply ? ", " : "",
               outcome != Outcome::kReply   ? ""
               : action == Action::kOk      ? "ZLK_OK"
               : action == Action::kBlocked ? "ZLK_BLOCKED"
                                            : "ZLK_FAILURE");
  }

  int rc;
  if (o.mode == Mode::kFailed) {
    // The password was wrong whatever the agent says; only say when it was not told.
    if (ok && outcome != Outcome::kClosed) {
      pam_syslog(pamh, LOG_WARNING, "agent at %s not told of the failed login: %s%s%s", o.socket,
                 OutcomeText(outcome), err ? ": " : "", err ? std::strerror(err) : "");
    }
    rc = PAM_AUTH_ERR;
  } else if (outcome == Outcome::kReply && action == Action::kBlocked) {
    pam_syslog(pamh, LOG_NOTICE, "%s", message.data);
    if (!o.silent) tellUser(pamh, message.data);
    rc = refused;
  } else if ((o.mode == Mode::kCheck && outcome == Outcome::kReply && action == Action::kOk) ||
             (o.mode == Mode::kSuccess && outcome == Outcome::kClosed)) {
    rc = PAM_SUCCESS;
  } else {
    // No decision: the agent is down, hung, refused the request (wrong key) or failed.
    if (ok) {
      const bool failure = outcome == Outcome::kReply;
      pam_syslog(pamh, LOG_ERR, "agent at %s %s%s%s%s, login %s", o.socket, failure ? "answered " : "",
                 failure ? "ZLK_FAILURE" : OutcomeText(outcome), err ? ": " : "",
                 err ? std::strerror(err) : "", o.failClosed ? "refused (fail_closed)" : "let through");
    }
    rc = o.failClosed ? refused : PAM_SUCCESS;
  }
  std::free(s);
  return rc;
}

}  // namespace
}  // namespace zlk::pam

#define ZLK_EXPORT extern "C" __attribute__((visibility("default")))

ZLK_EXPORT int pam_sm_authenticate(pam_handle_t* pamh, int flags, int argc, const char** argv) {
  return zlk::pam::run(pamh, flags, argc, argv, true);
}

ZLK_EXPORT int pam_sm_setcred(pam_handle_t*, int, int, const char**) {
  return PAM_SUCCESS;
}

ZLK_EXPORT int pam_sm_acct_mgmt(pam_handle_t* pamh, int flags, int argc, const char** argv) {
  return zlk::pam::run(pamh, flags, argc, argv, false);
}
