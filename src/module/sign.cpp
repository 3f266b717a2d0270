// Request signatures and the lateness of a request.
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <memory>

#include "base/strings.hpp"
#include "module/request.hpp"

namespace zlk::module {

namespace {

// SHA-256 with the algorithm fetched once and a context per thread: OpenSSL 3's one-shot
// SHA256() looks the algorithm up on every call, which costs more than the hashing.
class Sha256 {
 public:
  Sha256() {
    static EVP_MD* const md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    thread_local std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(),
                                                                             EVP_MD_CTX_free);
    ctx_ = ctx.get();
    ok_ = md != nullptr && ctx_ != nullptr && EVP_DigestInit_ex(ctx_, md, nullptr) == 1;
  }
  void Add(std::string_view data) {
    if (ok_ && !data.empty()) ok_ = EVP_DigestUpdate(ctx_, data.data(), data.size()) == 1;
  }
  void AddLE64(int64_t v) {
    unsigned char b[8];
    auto u = static_cast<uint64_t>(v);
    for (int i = 0; i < 8; ++i, u >>= 8) b[i] = static_cast<unsigned char>(u & 0xff);
    Add(std::string_view(reinterpret_cast<const char*>(b), 8));
  }
  // The digest; all zero bytes if OpenSSL failed (out of memory), which no signature matches
  // because CheckSign also refuses it.
  std::array<uint8_t, 32> Sum(bool* ok) {
    std::array<uint8_t, 32> out{};
    unsigned int n = 0;
    if (ok_) ok_ = EVP_DigestFinal_ex(ctx_, out.data(), &n) == 1 && n == out.size();
    *ok = ok_;
    if (!ok_) out.fill(0);
    return out;
  }

 private:
  EVP_MD_CTX* ctx_ = nullptr;
  bool ok_ = false;
};

std::array<uint8_t, 32> digest(const Request& r, std::string_view salt, std::string_view key, bool* ok) {
  // The module signs the plain concatenation (no separators, no lengths); the form is
  // fixed by the module, so it is reproduced byte for byte.
  Sha256 h;
  h.Add(salt);
  h.Add(r.Type);
  h.Add(r.Service);
  h.Add(r.User);
  h.Add(r.Host);
  if (r.Hash) {
    for (const auto& e : *r.Hash) h.Add(e);
  }
  if (r.Timestamp) h.AddLE64(r.Timestamp->value);
  if (r.Timeout) h.AddLE64(r.Timeout->value);
  h.Add(key);
  return h.Sum(ok);
}

constexpr int64_t kNanosPerMilli = 1'000'000;

int64_t saturate(__int128 v) {
  if (v > INT64_MAX) return INT64_MAX;
  if (v < INT64_MIN) return INT64_MIN;
  return static_cast<int64_t>(v);
}

}  // namespace

TimePoint TimestampMS::Time() const {
  // Whole milliseconds are exact in nanoseconds; only the far ends of int64 saturate.
  return TimePoint(std::chrono::nanoseconds(saturate(static_cast<__int128>(value) * kNanosPerMilli)));
}

std::chrono::nanoseconds TimeoutMS::Duration() const {
  return std::chrono::nanoseconds(saturate(static_cast<__int128>(value) * kNanosPerMilli));
}

std::array<uint8_t, 32> Request::calcSign(std::string_view salt, std::string_view key) const {
  bool ok;
  return digest(*this, salt, key, &ok);
}

bool Request::CheckSign(std::string_view salt, std::string_view key) const {
  const std::optional<std::string> given = HexDecode(Sign);
  if (!given || given->size() != 32) return false;
  bool ok;
  const std::array<uint8_t, 32> want = digest(*this, salt, key, &ok);
  return ok && CRYPTO_memcmp(given->data(), want.data(), want.size()) == 0;
}

std::chrono::nanoseconds Request::GetOverdueBy(TimePoint now) const {
  if (!Timestamp || !Timeout) return std::chrono::nanoseconds(0);
  // In 128 bits: a deadline far outside the clock's range must not wrap around.
  const __int128 deadline = (static_cast<__int128>(Timestamp->value) + Timeout->value) * kNanosPerMilli;
  const __int128 late =
      static_cast<__int128>(
          std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count()) -
      deadline;
  if (late <= 0) return std::chrono::nanoseconds(0);
  return std::chrono::nanoseconds(saturate(late));
}

}  // namespace zlk::module
