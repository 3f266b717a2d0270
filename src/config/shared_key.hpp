// The shared key in force, following its file while the agent runs. The PAM module reads
// the key file at every login, so a key file replaced under a running agent would make the
// module sign with a key the agent does not know: every request refused, every login let
// through. The agent looks at the file at most once a second (on the clock), and at once
// when a request's signature is wrong, and takes a new key by the same rules as a load.
// Thread-safety: Get and Recheck may be called from any number of threads: one caller at a
// time looks at the file; Get never waits for it.
#pragma once

#include <sys/types.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/clock.hpp"

namespace zlk::config {

class SharedKeyFile {
 public:
  // Starts with `key`, read from `path` when the configuration was loaded. The first look
  // at the file, a second later, reads it again whatever it shows, so a change between the
  // load and this construction is not missed.
  SharedKeyFile(std::string path, std::string key, Clock& clock = CurrentClock());
  SharedKeyFile(const SharedKeyFile&) = delete;
  SharedKeyFile& operator=(const SharedKeyFile&) = delete;

  // The key in force. Once a second, the file is looked at: one whose identity, size or
  // times changed (or that appeared or vanished) is read again, and a new key is logged and
  // used from this call on.
  std::shared_ptr<const std::string> Get();
  // Looks at the file now (a stat; a read only when it changed) and returns the key then
  // in force. For a request whose signature the key of Get did not verify.
  std::shared_ptr<const std::string> Recheck();

 private:
  // What a stat shows of the file; nullopt when it cannot be stat'ed.
  struct Seen {
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    int64_t mtimeNs = 0;
    int64_t ctimeNs = 0;
    bool operator==(const Seen&) const = default;
  };
  static std::optional<Seen> look(const std::string& path);
  // The caller holds lookMu_. `onlyIfDue`: not when a look is not due yet.
  void check(bool onlyIfDue);

  const std::string path_;
  Clock& clock_;
  std::mutex mu_;
  std::shared_ptr<const std::string> key_;  // guarded by mu_
  TimePoint nextCheck_;                     // guarded by mu_
  // Held by the caller that looks at the file, and guards what it saw.
  std::mutex lookMu_;
  std::optional<Seen> seen_;
  bool looked_ = false;
};

}  // namespace zlk::config
