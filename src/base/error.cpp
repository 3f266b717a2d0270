/*
 * Builds errors and searches their cause chains. Wrapping stores a shared copy of the cause, so
 * Errno and Is walk from the outermost error inward and stop at the first match.
 */
#include "base/error.hpp"

#include <cctype>
#include <cstring>

namespace zlk {

Error::Error(std::string message, std::string type)
    : impl_(std::make_shared<Impl>(
          Impl{std::move(message), std::move(type), nullptr, 0, ErrorCode::kNone, {}})) {}

Error Error::FromErrno(int err) {
  char buf[256];
  // GNU strerror_r may return a static string instead of filling buf.
  std::string text = strerror_r(err, buf, sizeof buf);
  // System error texts read in lower case in our messages ("no space left on device").
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  auto impl =
      std::make_shared<Impl>(Impl{std::move(text), "syscall.Errno", nullptr, err, ErrorCode::kSystem, {}});
  return Error(std::move(impl));
}

Error Error::Timeout(std::string message) {
  auto impl = std::make_shared<Impl>(
      Impl{std::move(message), "zlk::TimeoutError", nullptr, 0, ErrorCode::kTimeout, {}});
  return Error(std::move(impl));
}

Error Error::Wrap(std::string_view context, const Error& cause) {
  // The cause's message already holds the texts of its own causes, so nested wraps read outermost
  // first: "read: conn: i/o timeout".
  return WithCause(std::string(context) + ": " + cause.Message(), cause);
}

Error Error::WrapText(std::string_view context, const Error& cause) {
  // The plain constructor leaves the cause empty, the number 0 and the code kNone.
  return Error(std::string(context) + ": " + cause.Message());
}

Error Error::WithCause(std::string message, const Error& cause) {
  auto impl = std::make_shared<Impl>(Impl{
      std::move(message), "zlk::WrapError", std::make_shared<const Error>(cause), 0, ErrorCode::kNone, {}});
  return Error(std::move(impl));
}

int Error::Errno() const {
  for (const Error* e = this; e != nullptr; e = e->Cause()) {
    // Zero means that this link has no system number, so the walk goes on to its cause.
    if (e->impl_->errnum != 0) return e->impl_->errnum;
  }
  return 0;
}

Error Error::WithCode(ErrorCode code) const {
  // Copying the Impl leaves other holders of this error unchanged; the copy keeps the message,
  // type, cause, number and detail.
  auto impl = std::make_shared<Impl>(*impl_);
  impl->code = code;
  return Error(std::move(impl));
}

bool Error::Is(ErrorCode code) const {
  for (const Error* e = this; e != nullptr; e = e->Cause()) {
    // Is(kNone) is true as soon as one link has no code, such as a wrapper around a time-out.
    if (e->impl_->code == code) return true;
  }
  return false;
}

}  // namespace zlk
