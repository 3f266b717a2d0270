// A module::Context wired as the handlers' tests want it: recording doubles for the
// store, the statistics and the blocklist, the real IP-list client asking an IPListPeer
// in a directory of the parts' own, the request's host taken as the client IP, and
// request numbers counting from 1. A test changes a part through its member, or points
// `ctx` at a part of its own (a real store through UseDatabase).
// Thread-safety: the parts are safe from any thread; `ctx` is changed by the test's
// thread only while nothing serves it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>

#include "agent/parts.hpp"
#include "config/config.hpp"
#include "module/deps.hpp"
#include "module/test_doubles.hpp"
#include "store/database.hpp"
#include "testing/iplist_peer.hpp"
#include "testing/temp_dir.hpp"

namespace zlk::testing {

// The agent's real parts, for a test that puts one into a Context itself.
using agent::DatabaseLockStore;
using agent::SprayCounterPart;
using agent::ZidoIPList;

class ModuleParts {
 public:
  ModuleParts();
  ModuleParts(const ModuleParts&) = delete;
  ModuleParts& operator=(const ModuleParts&) = delete;

  // Makes the real lockout store `db` the Context's store; `db` outlives the parts' use.
  void UseDatabase(store::Database& db);
  // Opens the real lockout store on `cfg` as the test has set its rules (in the parts'
  // directory, on `clock`), makes it the Context's store and turns blocklist checks off.
  // The caller keeps it open while the parts use it.
  Result<std::unique_ptr<store::Database>> OpenStore(Clock& clock);

  TempDir dir;  // holds the IP-list service's socket, "zido.sock"
  config::Config cfg;
  module::testdoubles::RecordingStore store;
  module::testdoubles::RecordingStats stats;
  module::testdoubles::FakeBlocklist rbl;
  IPListPeer zidoPeer{dir.File("zido.sock")};
  // A query to a hanging service waits until the test hangs up (zidoPeer.HangUp) or the
  // parts go, not for the client's real second: a test that steps the fake clock past a
  // time limit while the service hangs must not race the query's own deadline.
  ZidoIPList zido{
      iplist::QueryOptions{.socketPath = dir.File("zido.sock"), .exchangeTimeout = std::chrono::minutes(1)}};
  module::Context ctx;

 private:
  std::atomic<uint32_t> requestId_{0};
  std::unique_ptr<DatabaseLockStore> database_;
};

}  // namespace zlk::testing
