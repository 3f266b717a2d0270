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

#include <cstdio>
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
  const char* extraMode = nullptr;  // a second mode word on the line, which makes it unusable
  const char* socket = settings::kDefaultModuleSocket;
  uid_t agentUid = 0;  // besides root, the user the agent may run as
  const char* keyFile = settings::kDefaultKeyFile;
  int timeoutMs = kDefaultTimeoutMs;
  bool failClosed = false;
  bool getPassword = false;  // "check" asks for the password when no earlier module did
  bool debug = false;
  bool silent = false;
};

bool startsWith(const char* s, const char* prefix, const char** rest) {
  const size_t n = std::strlen(prefix);
  if (std::strncmp(s, prefix, n) != 0) return false;
  *rest = s + n;
  return true;
}

Mode modeOf(const char* word) {
  if (std::strcmp(word, "check") == 0) return Mode::kCheck;
  if (std::strcmp(word, "failed") == 0) return Mode::kFailed;
  if (std::strcmp(word, "success") == 0) return Mode::kSuccess;
  return Mode::kNone;
}

// A uid in decimal; (uid_t)-1 is no user.
bool parseUid(const char* v, uid_t* uid) {
  char* end = nullptr;
  errno = 0;
  unsigned long long n = std::strtoull(v, &end, 10);
  if (errno != 0 || end == v || *end != '\0' || *v == '-' || *v == '+' ||
      n >= static_cast<unsigned long long>(static_cast<uid_t>(-1))) {
    return false;
  }
  *uid = static_cast<uid_t>(n);
  return true;
}

Options parseOptions(pam_handle_t* pamh, int flags, int argc, const char** argv) {
  Options o;
  o.silent = (flags & PAM_SILENT) != 0;
  for (int i = 0; i < argc; ++i) {
    const char* a = argv[i];
    const char* v = nullptr;
    if (Mode m = modeOf(a); m != Mode::kNone) {
      // Two modes on one line (a typo, or a line pasted together) must not quietly become
      // the last one: "check success" would report a success before any password.
      if (o.mode != Mode::kNone && o.extraMode == nullptr) o.extraMode = a;
      if (o.mode == Mode::kNone) o.mode = m;
    } else if (startsWith(a, "socket=", &v) && *v) {
      o.socket = v;
    } else if (startsWith(a, "agent_uid=", &v)) {
      if (!parseUid(v, &o.agentUid)) {
        pam_syslog(pamh, LOG_ERR, "bad agent_uid option \"%s\", believing only an agent running as root", v);
        o.agentUid = 0;
      }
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
    } else if (std::strcmp(a, "get_password") == 0) {
      o.getPassword = true;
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

enum class KeyFile { kRead, kFallback, kRefused };

// Opens the key file for reading, unless it must not be believed: a symbolic link (the
// link's target is whoever made the link's choice), a file owned by anyone but root or this
// process's own user, or one that group or others may write: whoever can change the key
// can sign requests ("success" clears an account). Returns the descriptor, -1 with `*err`
// when it cannot be opened or is no regular file, or -2 (logged) when it is refused.
int openKeyFile(pam_handle_t* pamh, const char* path, int* err) {
  // Non-blocking and regular files only: a FIFO or device at that path must not hold up a
  // login.
  int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW);
  if (fd < 0) {
    *err = errno;
    if (*err != ELOOP) return -1;
    pam_syslog(pamh, LOG_ERR, "key file %s is a symbolic link: refused", path);
    return -2;
  }
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    *err = EINVAL;
    close(fd);
    return -1;
  }
  if (st.st_uid != 0 && st.st_uid != geteuid()) {
    pam_syslog(pamh, LOG_ERR, "key file %s is owned by uid %u, not root: refused", path,
               static_cast<unsigned>(st.st_uid));
    close(fd);
    return -2;
  }
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    pam_syslog(pamh, LOG_ERR, "key file %s is writable by %s (mode %04o): refused", path,
               (st.st_mode & S_IWOTH) != 0 ? "others" : "its group",
               static_cast<unsigned>(st.st_mode & 07777));
    close(fd);
    return -2;
  }
  return fd;
}

// The shared key as the agent reads it: the whole file without surrounding white space,
// or the build's fallback key when the file is missing, unreadable or blank. Written into
// `key` (kMaxKey + 1 bytes), its length into `*keyLen`. A refused file gives no key.
KeyFile loadKey(pam_handle_t* pamh, const Options& o, char* key, size_t* keyLen) {
  const auto space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  };
  size_t len = 0;
  int err = 0;
  int fd = openKeyFile(pamh, o.keyFile, &err);
  if (fd == -2) return KeyFile::kRefused;
  if (fd >= 0) {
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
    // Every use is logged: the fallback key is the same for every server of this build, so
    // whoever has the build can sign requests that the agent believes.
    pam_syslog(pamh, LOG_WARNING, "key file %s: %s, using the built-in fallback key", o.keyFile,
               err != 0 ? std::strerror(err) : "empty");
    len = std::strlen(settings::kFallbackSharedKey);
    std::memcpy(key, settings::kFallbackSharedKey, len);
    *keyLen = len;
    return KeyFile::kFallback;
  }
  std::memmove(key, key + start, len - start);
  *keyLen = len - start;
  return KeyFile::kRead;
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

// The password this login's modules hold (PAM_AUTHTOK), or nullptr. With `ask`, a password
// no earlier module collected is asked for through the conversation and kept as
// PAM_AUTHTOK, so the password module after this one (try_first_pass, use_first_pass)
// takes the same one and the user types it once.
const char* heldPassword(pam_handle_t* pamh, const Options& o, bool ask) {
  const void* tok = nullptr;
  if (!ask) {
    if (pam_get_item(pamh, PAM_AUTHTOK, &tok) != PAM_SUCCESS) return nullptr;
    return static_cast<const char*>(tok);
  }
  const char* typed = nullptr;
  const int rc = pam_get_authtok(pamh, PAM_AUTHTOK, &typed, nullptr);
  if (rc != PAM_SUCCESS) {
    // The check goes on without it: the account and address rules need no password.
    if (o.debug) pam_syslog(pamh, LOG_DEBUG, "no password from the conversation: %s", pam_strerror(pamh, rc));
    return nullptr;
  }
  return typed;
}

// The password's identifier for the request, into `out`; false when none is sent. sshd's
// stand-in for the password of an unknown account gets none: it is the same for every
// password of one length, so every guess at unknown accounts would look like one password.
bool requestPasswordId(pam_handle_t* pamh, const Options& o, const char* password, const char* key,
                       size_t keyLen, char out[kPasswordIdLen + 1]) {
  if (password == nullptr) return false;
  if (IsSshdFakePassword(password)) {
    if (o.debug) pam_syslog(pamh, LOG_DEBUG, "sshd's stand-in password: no password identifier");
    return false;
  }
  return PasswordId(key, keyLen, password, out);
}

// Scratch space of one call, on the heap: the request, the reply and the key.
struct Scratch {
  char request[kMaxRequest + 1];
  char reply[kReplyCap];
  char message[kMessageCap];
  char key[kMaxKey + 1];
  char fingerprint[kFingerprintLen + 1];
  char pwid[kPasswordIdLen + 1];
  char account[kAccountDigestCap];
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

// Why the exchange came to no decision, for the log line.
void faultText(char* out, size_t cap, Outcome outcome, const ExchangeFault& fault, uid_t agentUid) {
  if (outcome == Outcome::kUntrusted && fault.err == 0) {
    if (agentUid != 0) {
      std::snprintf(out, cap, "listens as uid %u, not root or uid %u: not believed, nothing sent",
                    static_cast<unsigned>(fault.peerUid), static_cast<unsigned>(agentUid));
    } else {
      std::snprintf(out, cap,
                    "listens as uid %u, not root: not believed, nothing sent (agent_uid= names "
                    "another user)",
                    static_cast<unsigned>(fault.peerUid));
    }
    return;
  }
  std::snprintf(out, cap, "%s%s%s", OutcomeText(outcome), fault.err ? ": " : "",
                fault.err ? std::strerror(fault.err) : "");
}

// What a call returns when it cannot ask the agent at all (`what` says why, already logged).
int undecided(pam_handle_t* pamh, const Options& o, int refused, const char* what) {
  if (o.mode == Mode::kFailed) {
    pam_syslog(pamh, LOG_WARNING, "agent at %s not told of the failed login: %s", o.socket, what);
    return PAM_AUTH_ERR;
  }
  pam_syslog(pamh, LOG_ERR, "agent at %s not asked: %s, login %s", o.socket, what,
             o.failClosed ? "refused (fail_closed)" : "let through");
  return o.failClosed ? refused : PAM_SUCCESS;
}

// The whole of one call. `refused` is what this stage returns for a refusal.
int run(pam_handle_t* pamh, int flags, int argc, const char** argv, bool authStage) {
  const Options o = parseOptions(pamh, flags, argc, argv);
  if (o.mode == Mode::kNone) {
    pam_syslog(pamh, LOG_ERR, "no mode given: check, failed or success");
    return PAM_SERVICE_ERR;
  }
  if (o.extraMode != nullptr) {
    pam_syslog(pamh, LOG_ERR, "more than one mode given (%s and %s): give one of check, failed or success",
               modeName(o.mode), o.extraMode);
    return PAM_SERVICE_ERR;
  }
  const int refused = authStage ? PAM_AUTH_ERR : PAM_PERM_DENIED;

  const char* user = nullptr;
  if (pam_get_user(pamh, &user, nullptr) != PAM_SUCCESS || user == nullptr) {
    pam_syslog(pamh, LOG_ERR, "cannot get the user name");
    return o.mode == Mode::kFailed ? PAM_AUTH_ERR : (o.failClosed ? refused : PAM_SUCCESS);
  }

  // Asked for before the key is read, so the key is not held while the user types.
  const char* password = o.mode == Mode::kCheck || o.mode == Mode::kFailed
                             ? heldPassword(pamh, o, o.mode == Mode::kCheck && o.getPassword && authStage)
                             : nullptr;

  auto* s = static_cast<Scratch*>(std::calloc(1, sizeof(Scratch)));
  if (s == nullptr) {
    pam_syslog(pamh, LOG_CRIT, "out of memory");
    return o.mode == Mode::kFailed ? PAM_AUTH_ERR : (o.failClosed ? refused : PAM_SUCCESS);
  }
  size_t keyLen = 0;
  if (loadKey(pamh, o, s->key, &keyLen) == KeyFile::kRefused) {
    std::free(s);
    return undecided(pamh, o, refused, "refused key file");
  }

  RequestFields f;
  f.type = modeName(o.mode);
  f.service = item(pamh, PAM_SERVICE);
  f.user = RequestAccount(user, s->account);
  f.host = item(pamh, PAM_RHOST);
  f.timestamp = nowMs();
  f.timeout = o.timeoutMs;
  bool ok = f.user != nullptr;
  if (o.mode == Mode::kFailed) {
    ok = ok && failureFingerprint(pamh, o, user, s->key, keyLen, s->fingerprint);
    f.hash = s->fingerprint;
  }
  if (ok && requestPasswordId(pamh, o, password, s->key, keyLen, s->pwid)) f.pwid = s->pwid;
  Buf request(s->request, sizeof(s->request));
  ok = ok && WriteRequest(f, settings::kSignSalt, s->key, keyLen, request);
  OPENSSL_cleanse(s->key, sizeof(s->key));

  Outcome outcome = Outcome::kBadReply;
  Action action = Action::kFailure;
  Buf message(s->message, sizeof(s->message));
  ExchangeFault fault;
  if (ok) {
    outcome = Exchange(AgentPeer{o.socket, o.agentUid}, request.data, request.len, o.timeoutMs, s->reply,
                       sizeof(s->reply), &action, message, &fault);
  } else {
    pam_syslog(pamh, LOG_ERR, "cannot build the %s request (host or service too long?)", f.type);
  }
  char why[160];
  faultText(why, sizeof(why), outcome, fault, o.agentUid);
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
      pam_syslog(pamh, LOG_WARNING, "agent at %s not told of the failed login: %s", o.socket, why);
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
      pam_syslog(pamh, LOG_ERR, "agent at %s %s, login %s", o.socket,
                 outcome == Outcome::kReply ? "answered ZLK_FAILURE" : why,
                 o.failClosed ? "refused (fail_closed)" : "let through");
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
