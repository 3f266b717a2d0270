// cPanel's FTP daemon's side of the agent's FTP socket: one authentication message
// ("key:value" lines ended by "end") per connection, and the reply.
// Thread-safety: free functions.
#pragma once

#include <chrono>
#include <optional>
#include <string>

namespace zlk::e2e {

// The message the FTP daemon sends for a login of `account` from `peer`.
std::string FtpAuthMessage(const std::string& account, const std::string& password, const std::string& peer);

// Sends `message` to the socket and reads until the line "end" or until the agent
// closes; nullopt when the connection failed or nothing ended within `limit`.
std::optional<std::string> FtpAuth(const std::string& socketPath, const std::string& message,
                                   std::chrono::milliseconds limit = std::chrono::seconds(20));

}  // namespace zlk::e2e
