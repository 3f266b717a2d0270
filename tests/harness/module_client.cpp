/*
 * Builds signed requests and sends them as JSON. Check, Failed and Success go through Make and
 * Send to SendRaw, which opens a connection for each request, while ModuleSession keeps one
 * connection for its lifetime.
 */
#include "harness/module_client.hpp"

#include "base/strings.hpp"
#include "module/test_peers.hpp"
#include "zlk/settings.hpp"

namespace zlk::e2e {

module::Request ModuleClient::Make(const std::string& type, const std::string& user, const std::string& host,
                                   std::vector<std::string> hash) const {
  module::Request r;
  r.Type = type;
  r.Service = "sshd";
  r.User = user;
  r.Host = host;
  if (!hash.empty()) r.Hash = std::move(hash);
  // Signed last, because calcSign works on the filled request; a test that changes a field later
  // can call Sign again.
  Sign(r);
  return r;
}

void ModuleClient::Sign(module::Request& r) const {
  r.Sign = HexEncode(std::span<const uint8_t>(r.calcSign(settings::kSignSalt, key_)));
}

std::optional<std::string> ModuleClient::SendRaw(const std::string& bytes,
                                                 std::chrono::milliseconds limit) const {
  testing::UnixClient c(path_);
  if (!c.Connected() || !c.Send(bytes)) return std::nullopt;
  // Only the writing side ends here: the agent sees the end of input and can still send its reply.
  c.CloseWrite();
  return c.ReadToEnd(limit);
}

std::optional<std::string> ModuleClient::Send(const module::Request& r,
                                              std::chrono::milliseconds limit) const {
  return SendRaw(r.MarshalJSON(), limit);
}

std::optional<std::string> ModuleClient::Check(const std::string& user, const std::string& host) const {
  return Send(Make("check", user, host));
}

std::optional<std::string> ModuleClient::Failed(const std::string& user, const std::string& host,
                                                std::vector<std::string> hash) const {
  return Send(Make("failed", user, host, std::move(hash)));
}

std::optional<std::string> ModuleClient::Success(const std::string& user, const std::string& host) const {
  return Send(Make("success", user, host));
}

ModuleSession::ModuleSession(const ModuleClient& client)
    : conn_(std::make_unique<testing::UnixClient>(client.Path())) {}

// Defined here because the header only declares UnixClient, and unique_ptr needs the complete type
// to delete it.
ModuleSession::~ModuleSession() = default;

bool ModuleSession::Connected() const {
  return conn_->Connected();
}

bool ModuleSession::Send(const module::Request& r) {
  return conn_->Send(r.MarshalJSON());
}

std::optional<std::string> ModuleSession::Read(std::chrono::milliseconds limit) {
  return conn_->ReadOnce(limit);
}

bool HasAction(const std::optional<std::string>& reply, const std::string& action) {
  // A text search, not a JSON parse: a space after the colon would prevent a match. The closing
  // quote keeps "ZLK_OK" from matching a longer name such as "ZLK_OKAY".
  return reply && reply->find("\"action\":\"" + action + "\"") != std::string::npos;
}

}  // namespace zlk::e2e
