#include "net/socket_file.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <vector>

#include "platform/file_perms.hpp"

namespace zlk::net {

namespace {

// The id of a group by name, or -1 when there is none (or it cannot be read).
int groupId(const std::string& name) {
  if (name.empty()) return -1;
  auto group = platform::CurrentFilePerms().LookupGroup(name);
  if (!group) return -1;
  int gid = -1;
  const std::string& text = group->gid;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), gid);
  if (ec != std::errc() || end != text.data() + text.size() || gid < 0) return -1;
  return gid;
}

std::string parentOf(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// The private directory and the socket file in it; removed again unless handed on.
class Staging {
 public:
  ~Staging() {
    if (!sock.empty()) ::unlink(sock.c_str());
    if (dirFd >= 0) ::close(dirFd);
    if (!dir.empty()) ::rmdir(dir.c_str());
  }
  std::string dir, sock;
  int dirFd = -1;
};

}  // namespace

Result<SocketFile> BindSocketFile(const ListenPath& want) {
  const std::string& path = want.path;
  auto listenError = [&](const char* step, const Error& cause) {
    return Error::Wrap("listen unix " + path, Error::Wrap(step, cause));
  };
  if (path.empty()) {
    // An abstract name that the kernel picks (autobind): a socket that exists but that
    // nobody can find by path, and that has no file to set up.
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return Fail(listenError("socket", Error::FromErrno(errno)));
    auto socket = std::make_shared<SocketFd>(fd);
    sockaddr_un none{};
    none.sun_family = AF_UNIX;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&none), sizeof(sa_family_t)) != 0) {
      return Fail(listenError("bind", Error::FromErrno(errno)));
    }
    if (::listen(fd, SOMAXCONN) != 0) return Fail(listenError("listen", Error::FromErrno(errno)));
    return SocketFile{std::move(socket), BoundName(fd), 0, 0};
  }
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return Fail(listenError("bind", Error::FromErrno(EINVAL)));

  Staging staging;
  std::string templ = parentOf(path) + "/.zlk-sock-XXXXXX";
  std::vector<char> dirName(templ.begin(), templ.end());
  dirName.push_back('\0');
  // A missing directory shows up here, as the bind of the path itself would report it.
  if (::mkdtemp(dirName.data()) == nullptr) return Fail(listenError("bind", Error::FromErrno(errno)));
  staging.dir = dirName.data();
  staging.sock = staging.dir + "/s";
  std::string bindName = staging.sock;
  if (bindName.size() >= sizeof addr.sun_path) {
    // The staging name is longer than the path: bind through the directory's descriptor.
    staging.dirFd = ::open(staging.dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (staging.dirFd < 0) return Fail(listenError("bind", Error::FromErrno(errno)));
    bindName = "/proc/self/fd/" + std::to_string(staging.dirFd) + "/s";
    if (bindName.size() >= sizeof addr.sun_path) return Fail(listenError("bind", Error::FromErrno(EINVAL)));
  }
  std::memcpy(addr.sun_path, bindName.data(), bindName.size());

  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return Fail(listenError("socket", Error::FromErrno(errno)));
  auto socket = std::make_shared<SocketFd>(fd);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    return Fail(listenError("bind", Error::FromErrno(errno)));
  }
  auto& fs = platform::CurrentFilePerms();
  // A group that cannot be given leaves our own: never wider than asked. The agent
  // reports it when it gives the module socket to its group right after.
  if (int gid = groupId(want.group); gid >= 0) (void)fs.Chown(staging.sock, -1, gid);
  if (auto st = fs.Chmod(staging.sock, want.mode); !st) {
    return Fail(Error::Wrap("listen unix " + path, st.error()));
  }
  if (::listen(fd, SOMAXCONN) != 0) return Fail(listenError("listen", Error::FromErrno(errno)));
  // Replaces whatever is at the path in one step: an old socket, a stale file, nothing.
  if (::rename(staging.sock.c_str(), path.c_str()) != 0) {
    return Fail(listenError("bind", Error::FromErrno(errno)));
  }
  staging.sock.clear();
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return Fail(listenError("bind", Error::FromErrno(errno)));
  return SocketFile{std::move(socket), path, st.st_dev, st.st_ino};
}

bool StillThere(const SocketFile& file) {
  if (file.path.empty() || file.path.front() == '@') return true;
  struct stat st {};
  return ::lstat(file.path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) && st.st_dev == file.dev &&
         st.st_ino == file.ino;
}

void RemoveIfOurs(const SocketFile& file) {
  if (file.path.empty() || file.path.front() == '@') return;
  if (StillThere(file)) ::unlink(file.path.c_str());
}

}  // namespace zlk::net
