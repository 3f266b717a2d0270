// The error-reporting scope: what every event starts from (tags, user, the trail of
// recent breadcrumbs, extra values, fingerprint). The process shares one; each event
// works on a copy, so a report never changes what the next one sees.
// Thread-safety: Scope is safe for concurrent use (one mutex guards data_); ScopeData is
// a plain value.
#pragma once

#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "sentry/event.hpp"

namespace zlk::sentry {

struct ScopeData {
  std::map<std::string, std::string> tags;
  User user;
  std::deque<Breadcrumb> breadcrumbs;  // oldest first
  std::map<std::string, nlohmann::json> extra;
  std::vector<std::string> fingerprint;

  // Appends and then drops the oldest until at most `limit` remain.
  void AddBreadcrumb(Breadcrumb b, size_t limit);
};

class Scope {
 public:
  void SetTag(const std::string& key, const std::string& value);
  void SetTags(const std::map<std::string, std::string>& tags);
  void SetUser(User user);
  void SetExtra(const std::string& key, nlohmann::json value);
  void SetFingerprint(std::vector<std::string> fingerprint);
  void AddBreadcrumb(Breadcrumb b, size_t limit);
  void ClearBreadcrumbs();
  // A consistent copy of everything.
  ScopeData Copy() const;

 private:
  mutable std::mutex mu_;
  ScopeData data_;  // guarded by mu_
};

}  // namespace zlk::sentry
