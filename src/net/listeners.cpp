#include "net/listeners.hpp"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>

#include "log/log.hpp"
#include "platform/file_perms.hpp"
#include "platform/systemd.hpp"

namespace zlk::net {

namespace {

std::string listenersText(const std::vector<std::shared_ptr<Listener>>& listeners) {
  std::vector<std::string> names;
  for (const auto& l : listeners) names.push_back(l ? l->Addr() : "<nil>");
  return log::ValueText(log::MakeValue(names));
}

// Creates a socket at each path, closing what it created when one fails.
Result<ListenerMap> createListeners(const std::vector<std::string>& paths) {
  ListenerMap out;
  for (const auto& path : paths) {
    // A file left by an earlier run would make bind fail; a failure to remove it shows
    // up as the bind error.
    ::unlink(path.c_str());
    auto l = Listener::ListenUnix(path);
    if (!l) {
      for (auto& [p, created] : out) (void)created->Close();
      return Fail(Error::Wrap(fmt::format("failed to listen on unix domain socket '{}'", path), l.error()));
    }
    out[path] = *l;
  }
  return out;
}

}  // namespace

bool IsRunningSystemd() {
  struct stat st {};
  std::string dir = platform::CurrentSystemd().RuntimeDir();
  return ::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

Result<ListenerMap> GetListeners(const std::vector<std::string>& paths) {
  auto fds = platform::CurrentSystemd().ActivationListeners();
  // Wrapped at once, so every activated descriptor has an owner that closes it.
  std::vector<std::shared_ptr<Listener>> activated;
  if (fds) {
    for (int fd : *fds) activated.push_back(fd >= 0 ? Listener::FromFd(fd) : nullptr);
  }
  if (!fds) {
    log::Debug("failed to listen on activation sockets {}", fds.error());
  } else if (!IsRunningSystemd()) {
    log::Debug("running on non-systemd booted OS");
  } else if (activated.size() == paths.size()) {
    ListenerMap out;
    for (size_t i = 0; i < paths.size(); ++i) out[paths[i]] = activated[i];
    return out;
  } else {
    log::Debug("activation sockets and paths mismatch. paths {}: listeners: {}",
               log::ValueText(log::MakeValue(paths)), listenersText(activated));
  }
  // Activated sockets that are not used are let go here; their files belong to systemd
  // and stay.
  activated.clear();
  return createListeners(paths);
}

Status ModifyDovecotSocket(const std::string& path) {
  auto& fs = platform::CurrentFilePerms();
  auto group = fs.LookupGroup("dovecot");
  if (!group) {
    log::WithError(group.error())
        .Debug("no 'dovecot' group, leaving sock '{}' as is: {}", path, group.error());
    return Ok();
  }
  int gid = 0;
  const std::string& text = group->gid;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), gid);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) {
    Error cause(fmt::format("strconv.Atoi: parsing \"{}\": {}", text,
                            ec == std::errc::result_out_of_range ? "value out of range" : "invalid syntax"));
    return Fail(Error::Wrap(fmt::format("failed to get 'dovecot' group id sock '{}'", path), cause));
  }
  if (auto st = fs.Chown(path, -1, gid); !st) {
    return Fail(Error::Wrap(fmt::format("failed to set 'dovecot' group for sock '{}'", path), st.error()));
  }
  auto mode = fs.Stat(path);
  if (!mode)
    return Fail(Error::Wrap(fmt::format("failed to get file info for sock '{}'", path), mode.error()));
  // Only the nine permission bits are kept: set-id and sticky bits are dropped.
  mode_t perms = (*mode & 0777) | 0060;
  if (auto st = fs.Chmod(path, perms); !st) {
    return Fail(Error::Wrap(fmt::format("failed to set group perms for sock '{}'", path), st.error()));
  }
  return Ok();
}

}  // namespace zlk::net
