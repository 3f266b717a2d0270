// What pam_zelkora.so says to the agent and how it reads the answer: the signed JSON
// request, the keyed credential fingerprint and the strict reply reader. Everything works
// in caller-given fixed buffers and never throws or allocates (OpenSSL aside), because it
// runs inside other programs (sshd, Dovecot).
// Thread-safety: pure functions.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zlk::pam {

// A text being built in a fixed buffer. Add() past the end sets `full` and keeps the
// buffer unchanged from there on; the text is always NUL-terminated.
struct Buf {
  char* data;
  size_t cap;  // bytes including the terminating NUL
  size_t len = 0;
  bool full = false;

  Buf(char* d, size_t c) : data(d), cap(c) { data[0] = '\0'; }
  void Add(const char* s, size_t n);
  void Add(const char* s);
  void AddChar(char c) { Add(&c, 1); }
};

// The agent reads one request of at most this many bytes in one read.
inline constexpr size_t kMaxRequest = 2048;
// Credential fingerprint: 64 lower-case hex digits.
inline constexpr size_t kFingerprintLen = 64;
// Password identifier: 16 lower-case hex digits.
inline constexpr size_t kPasswordIdLen = 16;

// An account name whose request form (valid UTF-8, JSON-escaped) is longer than this is
// sent as its digest form (RequestAccount), so that a request with any name fits.
inline constexpr size_t kMaxAccountText = 512;
// Room for the digest form and its NUL.
inline constexpr size_t kAccountDigestCap = 80;

// The account as requests name it: `user` itself when its request form takes at most
// kMaxAccountText bytes; otherwise, written into `out`, the first characters of its valid
// UTF-8 form (at most 32 bytes) followed by "...sha256:" and the first 32 hex digits of
// the SHA-256 of all its bytes. The choice and the form depend on the name alone, so the
// check, failure and success of one name all reach one record, and a name too long to be
// sent whole still meets the address and pair rules. nullptr when hashing failed.
const char* RequestAccount(const char* user, char (&out)[kAccountDigestCap]);

struct RequestFields {
  const char* type = "";
  const char* service = "";
  const char* user = "";
  const char* host = "";
  const char* hash = nullptr;  // one fingerprint, or nullptr for none ("hash":null)
  const char* pwid = nullptr;  // the password identifier, or nullptr for none (no member)
  int64_t timestamp = 0;       // ms since the epoch
  int64_t timeout = 0;         // ms
};

// The request document, signed with `salt` and `key`. Texts are first made valid UTF-8
// (each byte that is not part of a valid sequence becomes U+FFFD): JSON carries Unicode
// only, and the agent checks the signature over the text it decodes, so the module signs
// exactly that text. False when the request does not fit `out` (the agent takes at most
// kMaxRequest bytes) or hashing failed. The password identifier goes as the member "pwid",
// outside the signature (an agent that does not know it skips it and still verifies the
// rest); when the request would not fit with it, it goes without.
bool WriteRequest(const RequestFields& f, const char* salt, const char* key, size_t keyLen, Buf& out);

// The fingerprint of a failed login, the one the FTP relay computes for the same account
// and password: HMAC-SHA-256 keyed with `key` over the 2-byte big-endian length of the
// account, the account, the 2-byte big-endian length of the password and the password,
// where every byte below 0x20 and 0x7F has become "_" as in an FTP message. The password
// is fed to the MAC in place, never copied. `out` gets kFingerprintLen + 1 bytes.
bool Fingerprint(const char* key, size_t keyLen, const char* account, const char* password,
                 char out[kFingerprintLen + 1]);

// The identifier of a password alone, the same for every account it is tried on, so the
// agent can see one password going round many accounts: HMAC-SHA-256 keyed with `key` over
// "zelkora password id", one 0x00 byte and the password, where every byte below 0x20 and
// 0x7F has become "_" as in an FTP message (so the FTP relay, which reads the password from
// one, gets the same), of which the first 8 bytes as 16 lower-case hex digits. The label
// keeps it apart from Fingerprint() under the same key. The password is fed to the MAC in
// place, never copied. `out` gets kPasswordIdLen + 1 bytes.
bool PasswordId(const char* key, size_t keyLen, const char* password, char out[kPasswordIdLen + 1]);

// A fingerprint that names nothing: 64 random lower-case hex digits.
bool RandomFingerprint(char out[kFingerprintLen + 1]);

enum class Action { kOk, kBlocked, kFailure };
enum class ParseStatus { kComplete, kIncomplete, kMalformed };

// Reads the agent's reply {"action":…,"message":…}: one JSON object in valid UTF-8 (a
// lone surrogate escape is refused too), members in any order with any whitespace,
// unknown members skipped, a later duplicate wins, nothing but whitespace after it.
// kIncomplete when the bytes so far are a valid beginning. The message is decoded into
// `message` with control characters (C0, DEL, C1) and the characters that show as nothing
// or reorder the text around them (bidirectional marks, embeddings, overrides and
// isolates, zero-width characters, line and paragraph separators: the agent's
// base/display_text.hpp set) shown as "_", so it is safe for a terminal and a log line; a
// message longer than the buffer is cut.
ParseStatus ParseReply(const char* in, size_t n, Action* action, Buf& message);

}  // namespace zlk::pam
