/*
 * Sets up the recording server on the port taken from the statistics URL.
 */
#include "harness/stats_peer.hpp"

#include <cstdlib>
#include <string>

#include "zlk/settings.hpp"

namespace zlk::e2e {

std::unique_ptr<StatsPeer> StatsPeerForAgent() {
  std::string url = settings::kStatsUrl;
  // atoi stops at the path: "8080/x" gives 8080.
  int port = std::atoi(url.substr(url.rfind(':') + 1).c_str());
  return StatsPeer::InOwnNetwork("/api/send-message", port);
}

}  // namespace zlk::e2e
