/*
 * Builds the signed JSON request, derives keyed hashes of credentials and reads the JSON reply.
 * The request's type, service, user and host go through addValidUtf8 first; the resulting bytes
 * feed both the SHA-256 signature and addJsonString, so a decoder gets back the text that was
 * signed. Buf records overflow in a sticky flag, which lets a writer append many pieces and test
 * once at the end. Fingerprint and PasswordId share hmacSha256 and differ in the bytes they feed
 * it. ParseReply walks the outer object itself and leaves strings and skipped values to Reader,
 * whose steps tell cut-off input from bad input.
 */
#include "pam/wire.hpp"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <cstring>

namespace zlk::pam {

void Buf::Add(const char* s, size_t n) {
  // Equality counts as overflow because one byte is kept for the NUL: with cap 16 and len 10, five
  // bytes fit and six do not. As len stays below cap, the subtraction cannot wrap. Once set,
  // `full` also refuses shorter pieces, so the text never has a gap in the middle.
  if (full || n >= cap - len) {
    full = true;
    return;
  }
  std::memcpy(data + len, s, n);
  len += n;
  data[len] = '\0';
}

void Buf::Add(const char* s) {
  Add(s, std::strlen(s));
}

namespace {

constexpr char kHex[] = "0123456789abcdef";
constexpr char kReplacement[] = "\xEF\xBF\xBD";  // U+FFFD

// Length of the valid UTF-8 sequence at s (1 to 4); 0 when it is invalid; -1 when the n
// bytes are a valid beginning of a longer sequence that is cut off.
int utf8Seq(const unsigned char* s, size_t n) {
  // Reads s[0] unconditionally, so callers must pass at least one byte.
  const unsigned c = s[0];
  if (c < 0x80) return 1;
  int len;
  unsigned cp;
  // C0 and C1 could begin only overlong forms and bytes from F5 up only values past U+10FFFF, so
  // they fall through to 0 like a stray continuation byte.
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2, cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3, cp = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4, cp = c & 0x07;
  } else {
    return 0;
  }
  for (int i = 1; i < len; ++i) {
    // The length is tested before the byte is read, and the bytes before it have already passed.
    // So E2 82 alone gives -1, while E0 80 gives 0 however few bytes follow.
    if (static_cast<size_t>(i) >= n) return -1;
    if ((s[i] & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (s[i] & 0x3F);
    // Overlong forms, surrogates and values past U+10FFFF are known after two bytes.
    if (i == 1 && len == 3 && (cp < 0x20 || (cp >= 0x360 && cp < 0x380))) return 0;
    // Twelve bits are still to come here, so 0x10 stands for U+10000 and 0x10F for the block that
    // ends at U+10FFFF. In the three-byte case six bits remain, so 0x20 stands for U+0800 and
    // 0x360 for U+D800.
    if (i == 1 && len == 4 && (cp < 0x10 || cp > 0x10F)) return 0;
  }
  return len;
}

// The text as valid UTF-8: every byte that starts no valid sequence becomes U+FFFD.
void addValidUtf8(Buf& out, const char* s) {
  const auto* u = reinterpret_cast<const unsigned char*>(s);
  const size_t n = std::strlen(s);
  for (size_t i = 0; i < n;) {
    int len = utf8Seq(u + i, n - i);
    // A sequence cut off by the end of the text (-1) is treated as invalid too, since nothing more
    // will come. Advancing by one byte gives one replacement for each: a final E2 82 becomes two
    // U+FFFD, six bytes in place of two.
    if (len <= 0) {
      out.Add(kReplacement, 3);
      ++i;
    } else {
      out.Add(s + i, static_cast<size_t>(len));
      i += static_cast<size_t>(len);
    }
  }
}

// Bytes from 0x80 up go out unchanged, so the result is valid JSON only when the input is already
// valid UTF-8.
void addJsonString(Buf& out, const char* s, size_t n) {
  out.AddChar('"');
  for (size_t i = 0; i < n; ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '"': out.Add("\\\"", 2); break;
      case '\\': out.Add("\\\\", 2); break;
      case '\n': out.Add("\\n", 2); break;
      case '\r': out.Add("\\r", 2); break;
      case '\t': out.Add("\\t", 2); break;
      default:
        if (c < 0x20) {
          const char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15]};
          out.Add(esc, 6);
        } else {
          out.AddChar(static_cast<char>(c));
        }
    }
  }
  out.AddChar('"');
}

void addInt(Buf& out, int64_t v) {
  char tmp[24];
  size_t i = sizeof(tmp);
  auto u = static_cast<uint64_t>(v);
  // Negating in unsigned arithmetic also works for INT64_MIN, whose magnitude 9223372036854775808
  // does not fit an int64_t.
  if (v < 0) u = ~u + 1;
  // Digits are written from the end of tmp backwards; testing after the first round makes zero
  // come out as "0" and not as an empty number.
  do {
    tmp[--i] = static_cast<char>('0' + u % 10);
    u /= 10;
  } while (u != 0);
  if (v < 0) tmp[--i] = '-';
  out.Add(tmp + i, sizeof(tmp) - i);
}

bool digestUpdate(EVP_MD_CTX* ctx, const char* s, size_t n) {
  // An empty text leaves the digest as it is, so the call is skipped and counts as success.
  return n == 0 || EVP_DigestUpdate(ctx, s, n) == 1;
}

bool digestLE64(EVP_MD_CTX* ctx, int64_t v) {
  unsigned char b[8];
  auto u = static_cast<uint64_t>(v);
  // Lowest byte first, whatever the machine's own order: 1000 (0x3E8) is hashed as E8 03 and six
  // zero bytes.
  for (int i = 0; i < 8; ++i, u >>= 8) b[i] = static_cast<unsigned char>(u & 0xff);
  return EVP_DigestUpdate(ctx, b, 8) == 1;
}

// Writes 2 * n + 1 bytes, so `out` must have room for the NUL as well.
void hexInto(const unsigned char* in, size_t n, char* out) {
  for (size_t i = 0; i < n; ++i) {
    out[2 * i] = kHex[in[i] >> 4];
    out[2 * i + 1] = kHex[in[i] & 15];
  }
  out[2 * n] = '\0';
}

// ,"pwid":"…" when it fits with the signature after it (,"sign":"<64 hex>"}): without it
// the request is still whole and signed, and the account and address rules still see it.
void addPasswordId(Buf& out, const char* pwid) {
  if (pwid == nullptr || out.full) return;
  constexpr size_t kSignTail = sizeof(",\"sign\":\"\"}") - 1 + 64;
  const size_t n = std::strlen(pwid);
  // Counts the identifier without escapes, which holds for hex digits: 16 of them make a member of
  // 26 bytes, followed by a signature tail of 75.
  const size_t member = sizeof(",\"pwid\":\"\"") - 1 + n;
  const size_t end = out.len + member + kSignTail;
  // The document may be exactly kMaxRequest bytes long but must stay below cap, where the NUL
  // goes. Testing before anything is added matters, because an Add that failed would set `full`
  // and spoil the whole request.
  if (end > kMaxRequest || end >= out.cap) return;
  out.Add(",\"pwid\":");
  addJsonString(out, pwid, n);
}

}  // namespace

// The result points either at `user` or into `out`, so both must live as long as it is used.
const char* RequestAccount(const char* user, char (&out)[kAccountDigestCap]) {
  char valid[kMaxAccountText + 1];
  // Sized so that exactly 512 escaped bytes still pass: 512, two quotes and the NUL make 515. A
  // name of 300 quote characters is short as text but escapes to 600 bytes, so it takes the digest
  // form.
  char escaped[kMaxAccountText + 3];  // with the quotes and the NUL
  Buf text(valid, sizeof(valid));
  addValidUtf8(text, user);
  Buf json(escaped, sizeof(escaped));
  if (!text.full) addJsonString(json, text.data, text.len);
  if (!text.full && !json.full) return user;

  constexpr size_t kPrefix = 32;
  size_t cut = 0;
  // Moves by whole characters, so the prefix never ends inside one: with three-byte characters it
  // stops at 30 bytes, as the next would reach 33. When `text` overflowed it still holds the start
  // of the name, far more than the 32 bytes needed.
  while (cut < text.len) {
    const int len = utf8Seq(reinterpret_cast<const unsigned char*>(text.data) + cut, text.len - cut);
    if (len <= 0 || cut + static_cast<size_t>(len) > kPrefix) break;
    cut += static_cast<size_t>(len);
  }
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int mdLen = 0;
  // Hashes the caller's bytes and not the repaired text, so two names whose invalid bytes both
  // turned into U+FFFD still get different digests.
  if (EVP_Digest(user, std::strlen(user), md, &mdLen, EVP_sha256(), nullptr) != 1 || mdLen != 32)
    return nullptr;
  // At most 32 + 10 + 32 bytes and the NUL, 75 in all, which fits the 80 of kAccountDigestCap.
  Buf form(out, kAccountDigestCap);
  form.Add(text.data, cut);
  form.Add("...sha256:");
  char hex[65];
  hexInto(md, 32, hex);
  form.Add(hex, 32);
  return form.full ? nullptr : out;
}

// Appends to `out` without clearing it, and the final length test counts whatever it held, so
// callers pass an empty Buf.
bool WriteRequest(const RequestFields& f, const char* salt, const char* key, size_t keyLen, Buf& out) {
  // Each text in its valid UTF-8 form, as the agent will decode it.
  char store[4][kMaxRequest];
  // A text that overflows its store could not fit a request of kMaxRequest bytes either, so giving
  // up early loses nothing. The four stores take 8 KiB of stack.
  Buf texts[4] = {
      {store[0], kMaxRequest}, {store[1], kMaxRequest}, {store[2], kMaxRequest}, {store[3], kMaxRequest}};
  const char* raw[4] = {f.type, f.service, f.user, f.host};
  for (int i = 0; i < 4; ++i) {
    addValidUtf8(texts[i], raw[i] != nullptr ? raw[i] : "");
    if (texts[i].full) return false;
  }

  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int mdLen = 0;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  bool ok = ctx != nullptr && EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) == 1 &&
            digestUpdate(ctx, salt, std::strlen(salt));
  // The signature covers the plain texts, before JSON escaping, in the order the document carries
  // them. Changing this order, or the one of the salt, hash, times and key around it, changes
  // every signature.
  for (int i = 0; ok && i < 4; ++i) ok = digestUpdate(ctx, texts[i].data, texts[i].len);
  // An absent hash adds nothing to the digest, although the document says null.
  if (ok && f.hash != nullptr) ok = digestUpdate(ctx, f.hash, std::strlen(f.hash));
  ok = ok && digestLE64(ctx, f.timestamp) && digestLE64(ctx, f.timeout) && digestUpdate(ctx, key, keyLen) &&
       EVP_DigestFinal_ex(ctx, md, &mdLen) == 1 && mdLen == 32;
  // Reached on success and failure alike; EVP_MD_CTX_free accepts null, so a failed allocation
  // needs no path of its own.
  EVP_MD_CTX_free(ctx);
  if (!ok) return false;
  char sign[65];
  hexInto(md, 32, sign);

  static constexpr const char* kNames[4] = {"{\"type\":", ",\"service\":", ",\"user\":", ",\"host\":"};
  for (int i = 0; i < 4; ++i) {
    out.Add(kNames[i]);
    addJsonString(out, texts[i].data, texts[i].len);
  }
  out.Add(",\"hash\":");
  if (f.hash != nullptr) {
    out.AddChar('[');
    addJsonString(out, f.hash, std::strlen(f.hash));
    out.AddChar(']');
  } else {
    out.Add("null");
  }
  out.Add(",\"timestamp\":");
  addInt(out, f.timestamp);
  out.Add(",\"timeout\":");
  addInt(out, f.timeout);
  // Must come just before the signature: addPasswordId reserves room for the signature tail and
  // for nothing else.
  addPasswordId(out, f.pwid);
  out.Add(",\"sign\":\"");
  out.Add(sign, 64);
  out.Add("\"}");
  // Overflow in any of the calls above shows up here. On false, `out` may hold a document cut off
  // in the middle and must not be sent.
  return !out.full && out.len <= kMaxRequest;
}

namespace {

bool macLength(EVP_MAC_CTX* ctx, size_t n) {
  // Lengths past 65535 keep their low 16 bits, as the FTP relay does.
  const unsigned char b[2] = {static_cast<unsigned char>((n >> 8) & 0xff),
                              static_cast<unsigned char>(n & 0xff)};
  // High byte first: 300 goes in as 01 2C, and 70000 (0x11170) as 11 70.
  return EVP_MAC_update(ctx, b, 2) == 1;
}

// Feeds the text with control bytes as "_", in runs straight from the caller's memory.
bool macText(EVP_MAC_CTX* ctx, const char* s, size_t n) {
  const auto* u = reinterpret_cast<const unsigned char*>(s);
  size_t start = 0;
  // Runs one step past the last byte so that the final run is flushed too; no "_" is added there.
  // "ab\tc" is fed as "ab", "_" and "c". One byte replaces one byte, so the length given to
  // macLength still matches.
  for (size_t i = 0; i <= n; ++i) {
    if (i < n && u[i] >= 0x20 && u[i] != 0x7F) continue;
    if (i > start && EVP_MAC_update(ctx, u + start, i - start) != 1) return false;
    if (i < n && EVP_MAC_update(ctx, reinterpret_cast<const unsigned char*>("_"), 1) != 1) return false;
    start = i + 1;
  }
  return true;
}

// HMAC-SHA-256 keyed with `key`, over what `feed(ctx)` gives the MAC; the 32 bytes into
// `md`. Freeing the context clears the keyed state.
template <class Feed>
bool hmacSha256(const char* key, size_t keyLen, Feed feed, unsigned char (&md)[EVP_MAX_MD_SIZE]) {
  EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  EVP_MAC_CTX* ctx = mac != nullptr ? EVP_MAC_CTX_new(mac) : nullptr;
  char digest[] = "SHA256";
  // The size 0 makes OpenSSL measure the string itself.
  const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                               OSSL_PARAM_construct_end()};
  // EVP_MAC_init reads a null key as "no key given", which differs from a key of zero length.
  static const unsigned char kNoKey = 0;  // a pointer even for an empty key
  size_t mdLen = 0;
  const bool ok = ctx != nullptr &&
                  EVP_MAC_init(ctx, keyLen > 0 ? reinterpret_cast<const unsigned char*>(key) : &kNoKey,
                               keyLen, params) == 1 &&
                  feed(ctx) && EVP_MAC_final(ctx, md, &mdLen, sizeof(md)) == 1 && mdLen == 32;
  EVP_MAC_CTX_free(ctx);
  EVP_MAC_free(mac);
  return ok;
}

}  // namespace

bool Fingerprint(const char* key, size_t keyLen, const char* account, const char* password,
                 char out[kFingerprintLen + 1]) {
  // Set first, so a failure leaves an empty string and not old or partial digits.
  out[0] = '\0';
  const size_t accountLen = std::strlen(account);
  const size_t passwordLen = std::strlen(password);
  unsigned char md[EVP_MAX_MD_SIZE];
  const bool ok = hmacSha256(
      key, keyLen,
      [&](EVP_MAC_CTX* ctx) {
        // The lengths keep the border between the texts: "ab" with "c" and "a" with "bc" would
        // otherwise feed the same bytes.
        return macLength(ctx, accountLen) && macText(ctx, account, accountLen) &&
               macLength(ctx, passwordLen) && macText(ctx, password, passwordLen);
      },
      md);
  if (ok) hexInto(md, 32, out);
  return ok;
}

bool PasswordId(const char* key, size_t keyLen, const char* password, char out[kPasswordIdLen + 1]) {
  out[0] = '\0';
  // The label with its NUL: the NUL falls where Fingerprint's input holds account text,
  // which never has a control byte, so the two inputs never coincide.
  static const char kLabel[] = "zelkora password id";
  // Nineteen characters and the NUL. The assertion guards the length because sizeof(kLabel) is
  // what goes into the MAC, so a changed label would change every identifier.
  static_assert(sizeof(kLabel) == 20);
  const size_t passwordLen = std::strlen(password);
  unsigned char md[EVP_MAX_MD_SIZE];
  const bool ok = hmacSha256(
      key, keyLen,
      [&](EVP_MAC_CTX* ctx) {
        return EVP_MAC_update(ctx, reinterpret_cast<const unsigned char*>(kLabel), sizeof(kLabel)) == 1 &&
               macText(ctx, password, passwordLen);
      },
      md);
  // Only the first 8 of the 32 MAC bytes are written, as 16 digits.
  if (ok) hexInto(md, kPasswordIdLen / 2, out);
  return ok;
}

bool RandomFingerprint(char out[kFingerprintLen + 1]) {
  unsigned char b[32];
  out[0] = '\0';
  // Without random bytes the caller gets false and an empty string, never a predictable value.
  if (RAND_bytes(b, sizeof(b)) != 1) return false;
  hexInto(b, sizeof(b), out);
  return true;
}

namespace {

enum Step { kOkStep = 1, kMore = 0, kBad = -1 };
// Value, object and array call one another, so this bounds the stack a deeply nested reply can
// use.
constexpr int kMaxDepth = 16;

// A strict JSON reader over bytes that may be cut off anywhere: kMore means "valid so far".
class Reader {
 public:
  // Keeps pointers into the caller's bytes, which must outlive the reader.
  Reader(const char* in, size_t n) : p_(reinterpret_cast<const unsigned char*>(in)), end_(p_ + n) {}

  bool AtEnd() const { return p_ == end_; }
  void SkipSpace() {
    while (p_ != end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\r' || *p_ == '\n')) ++p_;
  }
  // Peeks at the next byte after whitespace; -1 at the end of the bytes.
  int Peek() {
    SkipSpace();
    return p_ == end_ ? -1 : *p_;
  }
  // Has no end check: call it only after Peek returned a byte.
  void Take() { ++p_; }

  // A string; decoded into out (when given). `display` shows control characters as "_".
  Step String(Buf* out, bool display) {
    if (p_ == end_) return kMore;
    if (*p_ != '"') return kBad;
    ++p_;
    for (;;) {
      if (p_ == end_) return kMore;
      const unsigned c = *p_;
      if (c == '"') {
        ++p_;
        return kOkStep;
      }
      if (c < 0x20) return kBad;
      if (c == '\\') {
        // Called with p_ still on the backslash; on success escape has moved past the whole
        // escape, a surrogate pair included.
        Step s = escape(out, display);
        if (s != kOkStep) return s;
        continue;
      }
      int len = utf8Seq(p_, static_cast<size_t>(end_ - p_));
      if (len < 0) return kMore;
      if (len == 0) return kBad;  // the agent writes valid UTF-8 only
      // One "_" stands for the whole character, so the three bytes of U+200B become a single byte.
      if (display && isControl(decode(p_, len))) {
        if (out) out->AddChar('_');
        p_ += len;
        continue;
      }
      if (out) out->Add(reinterpret_cast<const char*>(p_), static_cast<size_t>(len));
      p_ += len;
    }
  }

  // ParseReply starts at depth 1 for its own object, so 15 more levels may open inside a member's
  // value; the next one is refused.
  Step Value(int depth) {
    int c = Peek();
    if (c < 0) return kMore;
    if (c == '"') return String(nullptr, false);
    if (c == '{' || c == '[') {
      if (depth >= kMaxDepth) return kBad;
      return c == '{' ? object(depth + 1) : array(depth + 1);
    }
    if (c == 't') return literal("true");
    if (c == 'f') return literal("false");
    if (c == 'n') return literal("null");
    if (c == '-' || (c >= '0' && c <= '9')) return number();
    return kBad;
  }

 private:
  // The agent's set (base/display_text.hpp, which this module cannot include: it links
  // nothing of the agent), plus C0 and DEL; the two are compared code point by code point
  // in the tests.
  static bool isControl(unsigned cp) {
    return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || cp == 0x061C || (cp >= 0x200B && cp <= 0x200F) ||
           (cp >= 0x2028 && cp <= 0x202E) || cp == 0x2060 || (cp >= 0x2066 && cp <= 0x2069) || cp == 0xFEFF;
  }
  static unsigned decode(const unsigned char* s, int len) {
    if (len == 1) return s[0];
    // The mask strips the length bits of the lead byte: for three bytes 0xFF >> 4 leaves 0x0F.
    // Only sequences that utf8Seq accepted may come here.
    unsigned cp = s[0] & (0xFF >> (len + 1));
    for (int i = 1; i < len; ++i) cp = (cp << 6) | (s[i] & 0x3F);
    return cp;
  }
  static void addCodePoint(Buf* out, unsigned cp, bool display) {
    if (!out) return;
    if (display && isControl(cp)) {
      out->AddChar('_');
      return;
    }
    char b[4];
    size_t n;
    if (cp < 0x80) {
      b[0] = static_cast<char>(cp), n = 1;
    } else if (cp < 0x800) {
      b[0] = static_cast<char>(0xC0 | (cp >> 6)), b[1] = static_cast<char>(0x80 | (cp & 0x3F)), n = 2;
    } else if (cp < 0x10000) {
      b[0] = static_cast<char>(0xE0 | (cp >> 12)), b[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      b[2] = static_cast<char>(0x80 | (cp & 0x3F)), n = 3;
    } else {
      b[0] = static_cast<char>(0xF0 | (cp >> 18)), b[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      b[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F)), b[3] = static_cast<char>(0x80 | (cp & 0x3F)),
      n = 4;
    }
    out->Add(b, n);
  }
  // Four hex digits at p_ + at: the value, -1 when invalid, -2 when cut off.
  long hex4(size_t at) const {
    long v = 0;
    for (size_t i = at; i < at + 4; ++i) {
      if (p_ + i >= end_) return -2;
      const unsigned c = p_[i];
      int d = c >= '0' && c <= '9'   ? static_cast<int>(c - '0')
              : c >= 'a' && c <= 'f' ? static_cast<int>(c - 'a' + 10)
              : c >= 'A' && c <= 'F' ? static_cast<int>(c - 'A' + 10)
                                     : -1;
      if (d < 0) return -1;
      v = v * 16 + d;
    }
    return v;
  }
  Step escape(Buf* out, bool display) {
    if (end_ - p_ < 2) return kMore;
    const unsigned e = p_[1];
    const char* simple = nullptr;
    switch (e) {
      case '"': simple = "\""; break;
      case '\\': simple = "\\"; break;
      case '/': simple = "/"; break;
      case 'b': simple = "\b"; break;
      case 'f': simple = "\f"; break;
      case 'n': simple = "\n"; break;
      case 'r': simple = "\r"; break;
      case 't': simple = "\t"; break;
      case 'u': break;
      default: return kBad;
    }
    if (simple) {
      addCodePoint(out, static_cast<unsigned char>(simple[0]), display);
      p_ += 2;
      return kOkStep;
    }
    long cp = hex4(2);
    if (cp < 0) return cp == -2 ? kMore : kBad;
    size_t used = 6;
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      // A high surrogate must be followed by its low one; alone, either is refused.
      if (end_ - p_ < 8) return kMore;
      // Each byte is judged on its own so that a wrong one is refused without waiting for the low
      // surrogate's digits.
      if (p_[6] != '\\') return kBad;
      if (p_[7] != 'u') return kBad;
      long lo = hex4(8);
      if (lo == -2) return kMore;
      if (lo < 0xDC00 || lo > 0xDFFF) return kBad;
      // Each half gives ten bits: D83D and DE00 make 0x10000 + 0xF400 + 0x200 = U+1F600.
      cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
      used = 12;
    } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
      return kBad;
    }
    addCodePoint(out, static_cast<unsigned>(cp), display);
    p_ += used;
    return kOkStep;
  }
  Step literal(const char* word) {
    for (const char* w = word; *w; ++w, ++p_) {
      if (p_ == end_) return kMore;
      if (*p_ != static_cast<unsigned char>(*w)) return kBad;
    }
    return kOkStep;
  }
  Step digits(bool required) {
    if (p_ == end_) return kMore;
    if (required && !(*p_ >= '0' && *p_ <= '9')) return kBad;
    while (p_ != end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    // Digits that reach the end of the bytes might go on, so they count as incomplete. In a whole
    // reply a number is always followed by at least the closing brace.
    return p_ == end_ ? kMore : kOkStep;
  }
  Step number() {
    if (*p_ == '-') ++p_;
    if (p_ == end_) return kMore;
    // A leading zero ends the integer part. In "01" the 1 is left over, and the caller refuses it
    // as neither a comma nor a closing bracket.
    if (*p_ == '0') {
      ++p_;
      if (p_ == end_) return kMore;
    } else if (Step s = digits(true); s != kOkStep) {
      return s;
    }
    if (*p_ == '.') {
      ++p_;
      if (Step s = digits(true); s != kOkStep) return s;
    }
    if (*p_ == 'e' || *p_ == 'E') {
      ++p_;
      if (p_ == end_) return kMore;
      if (*p_ == '+' || *p_ == '-') ++p_;
      if (Step s = digits(true); s != kOkStep) return s;
    }
    return kOkStep;
  }
  Step array(int depth) {
    ++p_;
    if (int c = Peek(); c < 0) return kMore;
    if (*p_ == ']') {
      ++p_;
      return kOkStep;
    }
    for (;;) {
      // After a comma a value is required, so "[1,]" fails here on the bracket.
      if (Step s = Value(depth); s != kOkStep) return s;
      int c = Peek();
      if (c < 0) return kMore;
      ++p_;
      if (c == ']') return kOkStep;
      if (c != ',') return kBad;
    }
  }
  Step object(int depth) {
    ++p_;
    if (int c = Peek(); c < 0) return kMore;
    if (*p_ == '}') {
      ++p_;
      return kOkStep;
    }
    for (;;) {
      SkipSpace();
      // A name is required after a comma, so a closing brace there is malformed.
      if (Step s = String(nullptr, false); s != kOkStep) return s;
      int c = Peek();
      if (c < 0) return kMore;
      if (c != ':') return kBad;
      ++p_;
      if (Step s = Value(depth); s != kOkStep) return s;
      c = Peek();
      if (c < 0) return kMore;
      ++p_;
      if (c == '}') return kOkStep;
      if (c != ',') return kBad;
    }
  }

  const unsigned char* p_;
  const unsigned char* end_;
};

// Only for steps other than kOkStep, which would come out as kMalformed.
ParseStatus status(Step s) {
  return s == kMore ? ParseStatus::kIncomplete : ParseStatus::kMalformed;
}

}  // namespace

// `*action` is written only when the reply is complete, but `message` may already hold decoded
// text when the result is kIncomplete or kMalformed. Without a "message" member, `message` keeps
// what the caller left in it.
ParseStatus ParseReply(const char* in, size_t n, Action* action, Buf& message) {
  Reader r(in, n);
  char actionStore[16];
  Buf actionText(actionStore, sizeof(actionStore));
  bool haveAction = false;
  int c = r.Peek();
  if (c < 0) return ParseStatus::kIncomplete;
  if (c != '{') return ParseStatus::kMalformed;
  r.Take();
  c = r.Peek();
  if (c < 0) return ParseStatus::kIncomplete;
  if (c == '}') {
    return ParseStatus::kMalformed;  // no action
  }
  for (;;) {
    r.SkipSpace();
    char nameStore[16];
    Buf name(nameStore, sizeof(nameStore));
    if (Step s = r.String(&name, false); s != kOkStep) return status(s);
    c = r.Peek();
    if (c < 0) return ParseStatus::kIncomplete;
    if (c != ':') return ParseStatus::kMalformed;
    r.Take();
    const bool isAction = !name.full && std::strcmp(name.data, "action") == 0 && name.len == 6;
    const bool isMessage = !name.full && std::strcmp(name.data, "message") == 0 && name.len == 7;
    Step s;
    if (isAction || isMessage) {
      // Both members are strings; a later duplicate replaces the earlier value.
      c = r.Peek();
      if (c < 0) return ParseStatus::kIncomplete;
      if (c != '"') return ParseStatus::kMalformed;
      Buf& into = isAction ? actionText : message;
      // Without this reset a duplicate would be appended to the earlier value, and an earlier
      // overflow would block it.
      into.len = 0, into.full = false, into.data[0] = '\0';
      s = r.String(&into, isMessage);
      haveAction = haveAction || isAction;
    } else {
      s = r.Value(1);
    }
    if (s != kOkStep) return status(s);
    c = r.Peek();
    if (c < 0) return ParseStatus::kIncomplete;
    r.Take();
    if (c == '}') break;
    if (c != ',') return ParseStatus::kMalformed;
  }
  r.SkipSpace();
  // An action that overflowed cannot be a known one, as the longest has 11 characters. An
  // overflowed message is accepted: Buf takes whole characters, so the cut never splits one.
  if (!r.AtEnd() || !haveAction || actionText.full) return ParseStatus::kMalformed;
  const auto is = [&](const char* a) {
    return std::strlen(a) == actionText.len && std::strcmp(actionText.data, a) == 0;
  };
  if (is("ZLK_OK")) {
    *action = Action::kOk;
  } else if (is("ZLK_BLOCKED")) {
    *action = Action::kBlocked;
  } else if (is("ZLK_FAILURE")) {
    *action = Action::kFailure;
  } else {
    return ParseStatus::kMalformed;
  }
  return ParseStatus::kComplete;
}

}  // namespace zlk::pam
