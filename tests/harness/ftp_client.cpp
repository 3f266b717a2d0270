/*
 * Builds the daemon's login message and carries one exchange over a fresh connection. A reply cut
 * short by the agent closing is returned as it stands.
 */
#include "harness/ftp_client.hpp"

#include "module/test_peers.hpp"

namespace zlk::e2e {

std::string FtpAuthMessage(const std::string& account, const std::string& password, const std::string& peer) {
  return "account:" + account + "\npassword:" + password + "\npeer:" + peer + "\nend\n";
}

std::optional<std::string> FtpAuth(const std::string& socketPath, const std::string& message,
                                   std::chrono::milliseconds limit) {
  testing::UnixClient c(socketPath);
  if (!c.Connected() || !c.Send(message)) return std::nullopt;
  std::string out;
  auto until = std::chrono::steady_clock::now() + limit;
  // One deadline covers the whole reply, so each read gets only the time left. The newline before
  // "end" matters: "x:send\n" does not finish a reply.
  while (!(out == "end\n" || out.ends_with("\nend\n"))) {
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    auto got = c.ReadOnce(left);
    if (!got) return std::nullopt;
    if (got->empty()) break;
    out += *got;
  }
  return out;
}

}  // namespace zlk::e2e
