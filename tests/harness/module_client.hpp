// The PAM module's side of the module socket: signed "check", "failed" and "success"
// requests, as the module signs them (the build's salt and the shared key), one
// connection per request or several requests on one connection.
// Thread-safety: a ModuleClient keeps no mutable state and may be used from any thread;
// a ModuleSession belongs to one thread.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "module/request.hpp"

namespace zlk::testing {
class UnixClient;
}

namespace zlk::e2e {

inline constexpr std::chrono::milliseconds kReplyLimit{20000};

class ModuleClient {
 public:
  ModuleClient(std::string socketPath, std::string key)
      : path_(std::move(socketPath)), key_(std::move(key)) {}

  // A request of `type` for the sshd service, signed with the client's key.
  module::Request Make(const std::string& type, const std::string& user, const std::string& host,
                       std::vector<std::string> hash = {}) const;
  void Sign(module::Request& r) const;

  // Sends one request on a connection of its own, ends the writing side and reads until
  // the agent closes: the reply, "" for none, nullopt when the connection failed or the
  // agent did not close within `limit`.
  std::optional<std::string> Send(const module::Request& r,
                                  std::chrono::milliseconds limit = kReplyLimit) const;
  // Sends raw bytes the same way (bad signatures, garbage).
  std::optional<std::string> SendRaw(const std::string& bytes,
                                     std::chrono::milliseconds limit = kReplyLimit) const;

  std::optional<std::string> Check(const std::string& user, const std::string& host) const;
  std::optional<std::string> Failed(const std::string& user, const std::string& host,
                                    std::vector<std::string> hash) const;
  std::optional<std::string> Success(const std::string& user, const std::string& host) const;

  const std::string& Path() const { return path_; }

 private:
  std::string path_;
  std::string key_;
};

// Several requests on one connection, as a module that keeps its connection open.
class ModuleSession {
 public:
  ModuleSession(const ModuleClient& client);
  ~ModuleSession();
  bool Connected() const;
  bool Send(const module::Request& r);
  // One reply within `limit`; "" when the agent closed, nullopt when nothing came.
  std::optional<std::string> Read(std::chrono::milliseconds limit = kReplyLimit);

 private:
  std::unique_ptr<testing::UnixClient> conn_;
};

// True when the reply is a JSON reply with the action (e.g. "ZLK_OK", "ZLK_BLOCKED").
bool HasAction(const std::optional<std::string>& reply, const std::string& action);

}  // namespace zlk::e2e
