#include "ftp/message.hpp"

#include <fmt/format.h>

namespace zlk::ftp {

namespace {

// Control bytes would let a client forge line breaks or terminal escapes in logs and
// records; they become underscores.
std::string sanitize(std::string_view v) {
  std::string out(v);
  for (char& c : out) {
    auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7f) c = '_';
  }
  return out;
}

// Offset just past the line "end\n" that starts at or after `from`, or npos.
size_t findEndLine(std::string_view buf, size_t lineStart) {
  while (lineStart < buf.size()) {
    size_t nl = buf.find('\n', lineStart);
    if (nl == std::string_view::npos) return std::string_view::npos;
    if (buf.substr(lineStart, nl + 1 - lineStart) == "end\n") return nl + 1;
    lineStart = nl + 1;
  }
  return std::string_view::npos;
}

}  // namespace

void CPanelAuthMsg::Unmarshal(std::string_view data) {
  size_t pos = 0;
  while (pos <= data.size()) {
    size_t nl = data.find('\n', pos);
    std::string_view piece = data.substr(pos, nl == std::string_view::npos ? data.size() - pos : nl - pos);
    pos = nl == std::string_view::npos ? data.size() + 1 : nl + 1;
    size_t colon = piece.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view key = piece.substr(0, colon);
    std::string_view value = piece.substr(colon + 1);
    if (key == "account") {
      Account = sanitize(value);
    } else if (key == "password") {
      Password = sanitize(value);
    } else if (key == "peer") {
      Peer = sanitize(value);
    } else if (key == "auth_ok") {
      AuthOk = sanitize(value);
    }
  }
}

Error MessageTooLongError() {
  return Error(fmt::format("cpanel ftp auth message exceeds {} bytes", kMaxMessageBytes));
}

Result<std::string> RecvMessage(const ReadFn& read, const Error& eof) {
  std::string buf(kMaxMessageBytes, '\0');
  size_t have = 0;
  size_t lineStart = 0;  // start of the first line not yet known to be complete
  while (have < kMaxMessageBytes) {
    auto n = read(std::span<char>(buf.data() + have, kMaxMessageBytes - have));
    if (!n) return std::unexpected(n.error());
    if (*n == 0) return Fail(eof);
    have += *n;
    std::string_view got(buf.data(), have);
    size_t end = findEndLine(got, lineStart);
    if (end != std::string_view::npos) {
      buf.resize(end);
      return buf;
    }
    size_t lastNl = got.rfind('\n');
    if (lastNl != std::string_view::npos) lineStart = lastNl + 1;
  }
  return Fail(MessageTooLongError());
}

Result<size_t> FrameMessage(std::string_view got, size_t before) {
  // Lines before the last line feed of what was looked at are known not to be "end".
  size_t lineStart = 0;
  if (before > 0) {
    size_t nl = got.rfind('\n', before - 1);
    if (nl != std::string_view::npos) lineStart = nl + 1;
  }
  size_t end = findEndLine(got, lineStart);
  if (end != std::string_view::npos) return end;
  if (got.size() >= kMaxMessageBytes) return Fail(MessageTooLongError());
  return size_t{0};
}

}  // namespace zlk::ftp
