// The FTP daemon's (and cPanel's) line messages: the reader that collects one message off
// the socket, and the parser. The first input byte picks how the stream is cut into reads;
// the rest is the stream. Invariants:
// - the reader's outcome does not depend on how the bytes arrive (all at once, or in the
//   chosen pieces) and equals a plain model: the stream up to the first line "end" that
//   ends within 4096 bytes, else "too long" once 4096 bytes came without it, else the
//   end-of-stream error;
// - the parser agrees with a plain model of its rules, its values hold no control bytes,
//   and writing the parsed fields as a message and parsing that gives the same record.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "ftp/message.hpp"
#include "fuzz_check.hpp"

using zlk::ftp::CPanelAuthMsg;

namespace {

const zlk::Error& eofError() {
  static const zlk::Error err("EOF");
  return err;
}

// Reads `stream` through RecvMessage, each read returning at most the next piece size.
zlk::Result<std::string> recvInPieces(std::string_view stream, const std::vector<size_t>& pieces) {
  size_t pos = 0;
  size_t next = 0;
  auto read = [&](std::span<char> buf) -> zlk::Result<size_t> {
    FUZZ_CHECK(!buf.empty());
    size_t n = std::min(buf.size(), stream.size() - pos);
    if (!pieces.empty()) n = std::min(n, pieces[next++ % pieces.size()]);
    std::copy_n(stream.data() + pos, n, buf.data());
    pos += n;
    return n;
  };
  return zlk::ftp::RecvMessage(read, eofError());
}

// The reader's rules, written plainly.
zlk::Result<std::string> recvModel(std::string_view stream) {
  size_t lineStart = 0;
  for (;;) {
    size_t nl = stream.find('\n', lineStart);
    if (nl == std::string_view::npos || nl >= zlk::ftp::kMaxMessageBytes) break;
    if (stream.substr(lineStart, nl + 1 - lineStart) == "end\n") return std::string(stream.substr(0, nl + 1));
    lineStart = nl + 1;
  }
  if (stream.size() >= zlk::ftp::kMaxMessageBytes) return zlk::Fail(zlk::ftp::MessageTooLongError());
  return zlk::Fail(eofError());
}

bool sameOutcome(const zlk::Result<std::string>& a, const zlk::Result<std::string>& b) {
  if (a.has_value() != b.has_value()) return false;
  return a ? *a == *b : a.error().Message() == b.error().Message();
}

std::string sanitized(std::string_view v) {
  std::string out(v);
  for (char& c : out) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '_';
  }
  return out;
}

// The parser's rules, written plainly.
CPanelAuthMsg parseModel(std::string_view data) {
  CPanelAuthMsg m;
  for (;;) {
    size_t nl = data.find('\n');
    std::string_view piece = data.substr(0, nl);
    size_t colon = piece.find(':');
    if (colon != std::string_view::npos) {
      std::string_view key = piece.substr(0, colon);
      std::string value = sanitized(piece.substr(colon + 1));
      if (key == "account") m.Account = value;
      if (key == "password") m.Password = value;
      if (key == "peer") m.Peer = value;
      if (key == "auth_ok") m.AuthOk = value;
    }
    if (nl == std::string_view::npos) break;
    data.remove_prefix(nl + 1);
  }
  return m;
}

bool sameMsg(const CPanelAuthMsg& a, const CPanelAuthMsg& b) {
  return a.Account == b.Account && a.Password == b.Password && a.Peer == b.Peer && a.AuthOk == b.AuthOk;
}

bool clean(std::string_view v) {
  for (unsigned char c : v) {
    if (c < 0x20 || c == 0x7f) return false;
  }
  return true;
}

void checkParse(std::string_view data) {
  CPanelAuthMsg m;
  m.Unmarshal(data);
  FUZZ_CHECK(sameMsg(m, parseModel(data)));
  FUZZ_CHECK(clean(m.Account) && clean(m.Password) && clean(m.Peer) && clean(m.AuthOk));
  const std::string written = "account:" + m.Account + "\npassword:" + m.Password + "\npeer:" + m.Peer +
                              "\nauth_ok:" + m.AuthOk + "\nend\n";
  CPanelAuthMsg again;
  again.Unmarshal(written);
  FUZZ_CHECK(sameMsg(again, m));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t mode = data[0];
  const std::string_view stream(reinterpret_cast<const char*>(data + 1), size - 1);

  // Piece sizes from the mode byte: 1 to 8 sizes used in turn, between 1 and 64 for a
  // short stream and up to 1024 for a long one (many tiny reads of a long stream cost
  // much time and find nothing new); mode 0 reads a short stream one byte at a time.
  const uint32_t spread = stream.size() <= 512 ? 64 : 1024;
  std::vector<size_t> pieces;
  for (uint32_t x = mode, i = 0; mode != 0 && i < 1 + mode % 8; ++i) {
    x = x * 1103515245u + 12345u;
    pieces.push_back(1 + (x >> 16) % spread);
  }
  if (pieces.empty()) pieces.push_back(stream.size() <= 512 ? 1 : 256);

  const auto whole = recvInPieces(stream, {});
  const auto model = recvModel(stream);
  if (!sameOutcome(whole, model)) {
    std::fprintf(stderr, "reader: %s, model: %s\n", whole ? "message" : whole.error().Message().c_str(),
                 model ? "message" : model.error().Message().c_str());
  }
  FUZZ_CHECK(sameOutcome(whole, model));
  FUZZ_CHECK(sameOutcome(recvInPieces(stream, pieces), model));
  if (whole) FUZZ_CHECK(whole->size() <= zlk::ftp::kMaxMessageBytes);

  checkParse(stream);
  if (whole) checkParse(*whole);
  return 0;
}
