// The line-oriented messages that cPanel's FTP daemon and cPanel's authentication socket
// speak: "key:value" lines ended by the line "end", at most 4096 bytes in all.
// Thread-safety: free functions without shared state; a CPanelAuthMsg is a plain value.
#pragma once

#include <cstddef>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace zlk::ftp {

// The largest message, "end" line included.
inline constexpr size_t kMaxMessageBytes = 4096;

// The fixed reply that refuses a login.
inline constexpr std::string_view ResponseCPanelAuthFtpdReject = "auth_ok:-1\nend\n";

// A parsed message. Values have their control bytes replaced by "_"; the raw bytes that
// are relayed are never changed.
struct CPanelAuthMsg {
  std::string Account;
  std::string Password;
  std::string Peer;
  std::string AuthOk;

  // Fills the record from message bytes. Never fails: lines without a colon and unknown
  // keys are skipped, and a later line of a key replaces an earlier one.
  void Unmarshal(std::string_view data);
};

// Reads up to the given number of bytes; returns how many were read (0 = end of stream)
// or the read's error (deadline, connection error).
using ReadFn = std::function<Result<size_t>(std::span<char>)>;

// The error of a message that does not end within kMaxMessageBytes.
Error MessageTooLongError();

// Reads one message through `read`: lines are taken until the line "end"; bytes after it
// are dropped. A read error (end of stream before "end" included) is returned unchanged.
// `eof` is the error returned when the stream ends early.
Result<std::string> RecvMessage(const ReadFn& read, const Error& eof);

// The same framing for bytes that arrive piecemeal: given the bytes so far (the first
// `before` of them already looked at), the length of the message up to and including its
// "end" line, 0 while it has not come, or MessageTooLongError() once kMaxMessageBytes
// hold no "end" line.
Result<size_t> FrameMessage(std::string_view got, size_t before);

}  // namespace zlk::ftp
