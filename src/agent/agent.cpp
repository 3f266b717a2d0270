/*
 * Forwards serving, statistics and blocklist counts to the member objects that hold their state,
 * and itself handles only request numbers, the idle notice and release on destruction.
 */
#include "agent/agent.hpp"

#include "ftp/relay.hpp"
#include "module/conn.hpp"

namespace zlk::agent {

Agent::~Agent() {
  // released_ starts out true, so an agent that was never started skips this; a destructor cannot
  // return the Status, so it is dropped.
  if (!released_) (void)releaseResources();
}

std::shared_ptr<Notice> Agent::IdleDone() {
  if (Tracker) return Tracker->Done();
  return Notice::Never();
}

// fetch_add yields the old value, so a counter at 0 gives 1; relaxed order suffices because the
// number guards no other data.
uint32_t Agent::RequestId() {
  // Unsigned arithmetic wraps from 4294967295 to 0.
  return requestId.fetch_add(1, std::memory_order_relaxed) + 1;
}

Status Agent::Serve(const std::string& path, net::Handler handler) {
  return serving.Serve(path, std::move(handler));
}

Status Agent::Serve(const std::string& path, net::Service service) {
  return serving.Serve(path, std::move(service));
}

void Agent::ServeListener(const std::shared_ptr<net::Listener>& listener, net::Handler handler) {
  serving.ServeListener(listener, std::move(handler));
}

void Agent::WriteStat(bool success, std::string_view source, std::string_view ip, std::string_view account,
                      std::string_view detail) {
  statistics.WriteStat(success, source, ip, account, detail);
}

void Agent::countRBLResult(const std::optional<Error>& err) {
  statRBLCheck.countRBLResult(err);
}

void Agent::ProcessModuleConn(net::Conn& conn) {
  module::ProcessModuleConn(ctx_, conn);
}

void Agent::ProcessAdminConn(net::Conn& conn) {
  admin::Serve(adminSources_, conn);
}

std::unique_ptr<lifecycle::Daemon> NewAgent(net::SocketKeeper* sockets) {
  auto agent = std::make_unique<Agent>();
  // Borrowed, not owned: the keeper must outlive the agent.
  agent->sockets = sockets;
  return agent;
}

}  // namespace zlk::agent
