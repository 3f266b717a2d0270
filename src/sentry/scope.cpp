/*
 * Changes and copies the data that reports start from. Every Scope method holds mu_ for its whole
 * body, so a copy never shows half of a SetTags call. ScopeData::AddBreadcrumb takes no lock,
 * which lets Scope call it with the mutex already held.
 */
#include "sentry/scope.hpp"

namespace zlk::sentry {

void ScopeData::AddBreadcrumb(Breadcrumb b, size_t limit) {
  // With limit 0 the new breadcrumb is removed again at once and the deque ends empty.
  breadcrumbs.push_back(std::move(b));
  while (breadcrumbs.size() > limit) breadcrumbs.pop_front();
}

void Scope::SetTag(const std::string& key, const std::string& value) {
  std::lock_guard lock(mu_);
  data_.tags[key] = value;
}

void Scope::SetTags(const std::map<std::string, std::string>& tags) {
  std::lock_guard lock(mu_);
  for (const auto& [k, v] : tags) data_.tags[k] = v;
}

void Scope::SetUser(User user) {
  std::lock_guard lock(mu_);
  data_.user = std::move(user);
}

void Scope::SetExtra(const std::string& key, nlohmann::json value) {
  std::lock_guard lock(mu_);
  data_.extra[key] = std::move(value);
}

void Scope::SetFingerprint(std::vector<std::string> fingerprint) {
  std::lock_guard lock(mu_);
  data_.fingerprint = std::move(fingerprint);
}

void Scope::AddBreadcrumb(Breadcrumb b, size_t limit) {
  std::lock_guard lock(mu_);
  data_.AddBreadcrumb(std::move(b), limit);
}

void Scope::ClearBreadcrumbs() {
  std::lock_guard lock(mu_);
  data_.breadcrumbs.clear();
}

ScopeData Scope::Copy() const {
  std::lock_guard lock(mu_);
  return data_;
}

}  // namespace zlk::sentry
