// Errors as values. An Error is cheap to copy (shared, immutable state) and carries a
// message, an optional cause, a type name for reports, and what callers test for: a code
// (Is), a system error number, and one typed detail of any kind for data a caller reads.
// Callers tell errors apart by code, never by message text, type name or detail.
// Thread-safety: immutable after construction; safe to share between threads.
#pragma once

#include <any>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace zlk {

// What kind of failure an error is, for the callers that act on it. Most errors carry no
// code: their text is for people.
enum class ErrorCode : uint8_t {
  kNone,
  kSystem,       // a system call failed; Errno() has the number
  kTimeout,      // a deadline passed
  kEndOfStream,  // the peer ended the stream
  kClosed,       // the connection or listener was closed by this process
  kStoreClosed,  // the store is closed (a stop or a failover)
  kBusy,         // every worker of a bounded pool is taken
};

class Error {
 public:
  // A plain error with this message.
  explicit Error(std::string message, std::string type = "zlk::Error");

  // A system error: message is the lower-case text of errno `err` ("broken pipe").
  static Error FromErrno(int err);
  // A time-out ("i/o timeout" unless another text is given).
  static Error Timeout(std::string message = "i/o timeout");

  // "context: cause" with the cause kept reachable (errno, time-out and details are seen through).
  static Error Wrap(std::string_view context, const Error& cause);
  // "context: cause" as text only: the cause is not reachable.
  static Error WrapText(std::string_view context, const Error& cause);
  // A freely worded message that keeps `cause` reachable.
  static Error WithCause(std::string message, const Error& cause);

  // A copy of this error with `code` as its own code.
  Error WithCode(ErrorCode code) const;
  // A copy of this error that also carries `detail`, found later with As<T>().
  template <class T>
  Error WithDetail(T detail, std::string type) const;

  const std::string& Message() const { return impl_->message; }
  const std::string& Type() const { return impl_->type; }
  // The wrapped cause, or nullptr.
  const Error* Cause() const { return impl_->cause ? impl_->cause.get() : nullptr; }

  // This error's own code (its causes' codes are not looked at).
  ErrorCode Code() const { return impl_->code; }
  // True when this error or one along its cause chain has `code`.
  bool Is(ErrorCode code) const;
  // The first system error number along the cause chain, or 0.
  int Errno() const;
  // True when any error along the cause chain is a time-out: Is(ErrorCode::kTimeout).
  bool IsTimeout() const { return Is(ErrorCode::kTimeout); }
  // The first detail of type T along the cause chain, or nullptr.
  template <class T>
  const T* As() const;

 private:
  struct Impl {
    std::string message;
    std::string type;
    std::shared_ptr<const Error> cause;
    int errnum = 0;
    ErrorCode code = ErrorCode::kNone;
    std::any detail;
  };
  explicit Error(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<const Impl> impl_;
};

// A value or the error that kept it from being made. Discarding one would lose the error
// unseen, so the compiler flags it; where losing it is meant, the caller says so with
// (void) and a reason.
template <class T>
class [[nodiscard]] Result : public std::expected<T, Error> {
 public:
  using std::expected<T, Error>::expected;
  using std::expected<T, Error>::operator=;
};
// Success, or the error that prevented it.
using Status = Result<void>;

inline Status Ok() {
  return {};
}
inline std::unexpected<Error> Fail(Error e) {
  return std::unexpected<Error>(std::move(e));
}
inline std::unexpected<Error> Fail(std::string message) {
  return std::unexpected<Error>(Error(std::move(message)));
}

template <class T>
Error Error::WithDetail(T detail, std::string type) const {
  auto impl = std::make_shared<Impl>(*impl_);
  impl->detail = std::move(detail);
  impl->type = std::move(type);
  return Error(std::move(impl));
}

template <class T>
const T* Error::As() const {
  for (const Error* e = this; e != nullptr; e = e->Cause()) {
    if (const T* d = std::any_cast<T>(&e->impl_->detail)) return d;
  }
  return nullptr;
}

}  // namespace zlk
