/*
 * Serves the key from memory and reloads it when a stat of its file differs from the last. Get and
 * Recheck both look through check, which runs under lookMu_. Inside it mu_ is taken only briefly,
 * not across the stat or load.
 */
#include "config/shared_key.hpp"

#include <sys/stat.h>

#include "config/config.hpp"
#include "log/log.hpp"

namespace zlk::config {

namespace {

constexpr auto kCheckEvery = std::chrono::seconds(1);

int64_t nanos(const timespec& t) {
  return static_cast<int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

}  // namespace

SharedKeyFile::SharedKeyFile(std::string path, std::string key, Clock& clock)
    : path_(std::move(path)),
      clock_(clock),
      key_(std::make_shared<const std::string>(std::move(key))),
      nextCheck_(clock_.Now() + kCheckEvery) {}

std::optional<SharedKeyFile::Seen> SharedKeyFile::look(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return Seen{st.st_dev, st.st_ino, st.st_size, nanos(st.st_mtim), nanos(st.st_ctim)};
}

std::shared_ptr<const std::string> SharedKeyFile::Get() {
  {
    std::lock_guard lock(mu_);
    if (clock_.Now() < nextCheck_) return key_;
  }
  // When another caller holds lookMu_, this one skips the look and returns the key in force,
  // perhaps still the old one.
  std::unique_lock look(lookMu_, std::try_to_lock);
  if (look.owns_lock()) check(true);
  std::lock_guard lock(mu_);
  return key_;
}

std::shared_ptr<const std::string> SharedKeyFile::Recheck() {
  std::lock_guard look(lookMu_);
  check(false);
  std::lock_guard lock(mu_);
  return key_;
}

void SharedKeyFile::check(bool onlyIfDue) {
  {
    std::lock_guard lock(mu_);
    const TimePoint now = clock_.Now();
    if (onlyIfDue && now < nextCheck_) return;  // another caller has just looked
    nextCheck_ = now + kCheckEvery;
  }
  // The stat precedes the load, so a file replaced between them differs from seen_ at the next
  // look.
  std::optional<Seen> now = look(path_);
  // A file still missing gives nullopt again, which compares equal, so nothing is reloaded.
  if (looked_ && now == seen_) return;
  looked_ = true;
  seen_ = now;
  // The same rules as a load: a file gone, unreadable or blank means the fallback key, which
  // is what the module then signs with too.
  auto key = std::make_shared<const std::string>(LoadSharedKey(path_));
  {
    std::lock_guard lock(mu_);
    // A rewritten file with the same key ends here, unlogged.
    if (*key == *key_) return;
    key_ = std::move(key);
  }
  log::With("filename", path_).Info("Key file {} changed: requests are checked with its new key", path_);
}

}  // namespace zlk::config
