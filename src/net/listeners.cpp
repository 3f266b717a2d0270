#include "net/listeners.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>

#include "log/log.hpp"
#include "platform/file_perms.hpp"
#include "platform/systemd.hpp"

namespace zlk::net {

namespace {

std::string listenersText(const std::vector<std::shared_ptr<SocketFd>>& sockets) {
  std::vector<std::string> names;
  for (const auto& s : sockets) names.push_back(s ? BoundName(s->Fd()) : "<nil>");
  return log::ValueText(log::MakeValue(names));
}

// Creates a socket at each path, closing what it created when one fails.
Result<ListenerMap> createListeners(const std::vector<ListenPath>& paths) {
  ListenerMap out;
  for (const auto& want : paths) {
    auto made = BindSocketFile(want);
    if (!made) {
      for (auto& [p, created] : out) (void)created->Close();
      return Fail(
          Error::Wrap(fmt::format("failed to listen on unix domain socket '{}'", want.path), made.error()));
    }
    out[want.path] = std::make_shared<Listener>(made->socket, made->path, !want.path.empty());
  }
  return out;
}

}  // namespace

bool IsRunningSystemd() {
  struct stat st {};
  std::string dir = platform::CurrentSystemd().RuntimeDir();
  return ::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::optional<std::vector<std::shared_ptr<SocketFd>>> ActivatedSockets(const std::vector<std::string>& paths,
                                                                       size_t extra) {
  auto fds = platform::CurrentSystemd().ActivationListeners();
  // Wrapped at once, so every activated descriptor has an owner that closes it.
  std::vector<std::shared_ptr<SocketFd>> activated;
  if (fds) {
    for (int fd : *fds) {
      if (fd < 0) {
        activated.push_back(nullptr);
        continue;
      }
      // Accept must never block the task outside poll, whatever the descriptor came with.
      int flags = ::fcntl(fd, F_GETFL);
      if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
      activated.push_back(std::make_shared<SocketFd>(fd));
    }
  }
  if (!fds) {
    log::Debug("failed to listen on activation sockets {}", fds.error());
  } else if (!IsRunningSystemd()) {
    log::Debug("running on non-systemd booted OS");
  } else if (activated.size() >= paths.size() && activated.size() <= paths.size() + extra) {
    return activated;
  } else {
    log::Debug("activation sockets and paths mismatch. paths {}: listeners: {}",
               log::ValueText(log::MakeValue(paths)), listenersText(activated));
  }
  // Our copies of unused activated sockets are closed here; the service manager keeps
  // its own, and their files belong to it.
  return std::nullopt;
}

Result<ListenerMap> GetListeners(const std::vector<ListenPath>& paths) {
  std::vector<std::string> names;
  for (const auto& want : paths) names.push_back(want.path);
  if (auto activated = ActivatedSockets(names)) {
    ListenerMap out;
    for (size_t i = 0; i < paths.size(); ++i) {
      const auto& s = (*activated)[i];
      out[paths[i].path] = s ? Listener::Share(s, BoundName(s->Fd())) : nullptr;
    }
    return out;
  }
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
  auto notSocket = [&] {
    return Error::Wrap(fmt::format("failed to get file info for sock '{}'", path),
                       Error::Wrap("stat " + path, Error::FromErrno(ENOTSOCK)));
  };
  // A link or a plain file put in the socket's place is no socket of ours to open up:
  // looked at before its group changes (a file that cannot be looked at is left to the
  // steps below to report).
  if (auto pre = fs.Stat(path); pre && !S_ISSOCK(*pre)) return Fail(notSocket());
  if (auto st = fs.Chown(path, -1, gid); !st) {
    return Fail(Error::Wrap(fmt::format("failed to set 'dovecot' group for sock '{}'", path), st.error()));
  }
  auto mode = fs.Stat(path);
  if (!mode)
    return Fail(Error::Wrap(fmt::format("failed to get file info for sock '{}'", path), mode.error()));
  if (!S_ISSOCK(*mode)) return Fail(notSocket());
  // Only the nine permission bits are kept: set-id and sticky bits are dropped.
  mode_t perms = (*mode & 0777) | 0060;
  if (auto st = fs.Chmod(path, perms); !st) {
    return Fail(Error::Wrap(fmt::format("failed to set group perms for sock '{}'", path), st.error()));
  }
  return Ok();
}

}  // namespace zlk::net
