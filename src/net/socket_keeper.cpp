#include "net/socket_keeper.hpp"

#include <fmt/format.h>

namespace zlk::net {

Result<ListenerMap> SocketKeeper::Listeners(const std::vector<ListenPath>& paths, size_t extra) {
  if (!asked_) {
    asked_ = true;
    std::vector<std::string> names;
    for (const auto& want : paths) names.push_back(want.path);
    if (auto activated = ActivatedSockets(names, extra)) {
      activated_ = std::move(*activated);
      paired_ = paths.size();
    }
  }
  ListenerMap out;
  if (!activated_.empty() && paired_ == paths.size()) {
    for (size_t i = 0; i < paths.size(); ++i) {
      const auto& s = activated_[i];
      out[paths[i].path] = s ? Listener::Share(s, BoundName(s->Fd())) : nullptr;
    }
    return out;
  }

  std::map<std::string, SocketFile> next;
  for (const auto& want : paths) {
    if (next.contains(want.path)) continue;
    auto kept = own_.find(want.path);
    if (kept != own_.end() && StillThere(kept->second)) {
      next[want.path] = kept->second;
      continue;
    }
    auto made = BindSocketFile(want);
    if (!made) {
      for (auto& [path, file] : next) {
        if (!own_.contains(path)) RemoveIfOurs(file);
      }
      return Fail(
          Error::Wrap(fmt::format("failed to listen on unix domain socket '{}'", want.path), made.error()));
    }
    next[want.path] = std::move(*made);
  }
  // Sockets no longer wanted: their replacements are in place, so removing a file that
  // is still theirs leaves no path empty that a new socket needs.
  for (auto& [path, file] : own_) {
    auto now = next.find(path);
    if (now == next.end() || now->second.socket != file.socket) RemoveIfOurs(file);
  }
  own_ = std::move(next);
  for (const auto& [path, file] : own_) out[path] = Listener::Share(file.socket, file.path);
  return out;
}

std::shared_ptr<SocketFd> SocketKeeper::ActivatedExtra(size_t i) const {
  return paired_ + i < activated_.size() ? activated_[paired_ + i] : nullptr;
}

void SocketKeeper::Release() {
  for (auto& [path, file] : own_) RemoveIfOurs(file);
  own_.clear();
  activated_.clear();
  paired_ = 0;
}

}  // namespace zlk::net
