/*
 * Points one Context at members of the same ModuleParts, so the Context works only while that
 * object lives.
 */
#include "testing/module_context.hpp"

#include <string>
#include <string_view>

namespace zlk::testing {

ModuleParts::ModuleParts() {
  ctx.cfg = &cfg;
  ctx.db = &store;
  ctx.iplist = &zido;
  ctx.rbl = &rbl;
  ctx.stats = &stats;
  ctx.toIP = [](std::string_view host, TimePoint) { return std::string(host); };
  ctx.nextRequestId = [this] { return ++requestId_; };
}

void ModuleParts::UseDatabase(store::Database& db) {
  database_ = std::make_unique<DatabaseLockStore>(db);
  ctx.db = database_.get();
}

Result<std::unique_ptr<store::Database>> ModuleParts::OpenStore(Clock& clock) {
  // Both settings must precede DatabaseOpen, which gets a copy of cfg: later changes to cfg do not
  // reach the store.
  cfg.Database = dir.File("db");
  cfg.RBLTimeout = 0;
  auto opened = store::DatabaseOpen(std::make_shared<const config::Config>(cfg),
                                    store::DatabaseOptions{.clock = &clock});
  if (!opened) return Fail(opened.error());
  // The adapter refers to the heap object, so moving the owning pointer to the caller keeps it
  // valid.
  UseDatabase(**opened);
  ctx.rbl = nullptr;
  return opened;
}

}  // namespace zlk::testing
