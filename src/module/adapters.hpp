// The real parts of an agent cycle behind the decision's interfaces. The agent builds
// these once per cycle, next to the parts they wrap, and puts them into module::Context.
// Thread-safety: as safe as the parts they wrap (all of them are safe from any thread).
#pragma once

#include "iplist/query.hpp"
#include "module/deps.hpp"

namespace zlk::module {

// The host product's IP-list service ("zido").
class ZidoIPList final : public IPList {
 public:
  explicit ZidoIPList(iplist::QueryOptions options = {}) : options_(std::move(options)) {}
  Result<bool> Query(std::string_view ip) override { return iplist::Query(ip, options_); }

 private:
  const iplist::QueryOptions options_;
};

}  // namespace zlk::module
