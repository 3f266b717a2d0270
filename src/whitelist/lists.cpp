#include "whitelist/lists.hpp"

#include <mutex>
#include <vector>

namespace zlk::whitelist {

namespace {

bool isBlank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

std::vector<std::string_view> fields(std::string_view line) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && isBlank(line[i])) ++i;
    const size_t start = i;
    while (i < line.size() && !isBlank(line[i])) ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

}  // namespace

UserWhiteList::UserWhiteList(const std::string& fileName)
    : list_(
          {fileName}, [this] { reset(); }, [this](std::string_view line) { loadLine(line); }) {}

void UserWhiteList::reset() {
  users_.clear();
  users_.emplace("root");  // the file cannot remove root
}

void UserWhiteList::loadLine(std::string_view line) {
  users_.emplace(line);
}

bool UserWhiteList::In(std::string_view user) {
  Update();
  std::shared_lock lock(Mutex());
  return users_.find(user) != users_.end();
}

UserIPWhiteList::UserIPWhiteList(const std::string& fileName)
    : list_(
          {fileName}, [this] { reset(); }, [this](std::string_view line) { loadLine(line); }) {}

void UserIPWhiteList::reset() {
  users_.clear();
}

void UserIPWhiteList::loadLine(std::string_view line) {
  const std::vector<std::string_view> f = fields(line);
  if (f.size() < 2) return;
  auto it = users_.find(f[0]);
  if (it == users_.end()) it = users_.emplace(std::string(f[0]), PrefixSet()).first;
  for (size_t i = 1; i < f.size(); ++i) {
    if (f[i].find('/') != std::string_view::npos) {
      if (auto p = ParseCIDR(f[i])) it->second.Insert(*p);
    } else if (auto a = ParseIP(f[i])) {
      it->second.Insert(HostPrefix(*a));
    }
  }
}

bool UserIPWhiteList::In(std::string_view user, std::string_view ip) {
  Update();
  const std::optional<IPAddr> addr = ParseIP(ip);
  if (!addr) return false;
  std::shared_lock lock(Mutex());
  auto it = users_.find(user);
  return it != users_.end() && it->second.Contains(*addr);
}

std::shared_ptr<UserWhiteList> NewUserWhiteList(const std::string& fileName) {
  if (fileName.empty()) return nullptr;
  return std::make_shared<UserWhiteList>(fileName);
}

std::shared_ptr<UserIPWhiteList> NewUserIPWhiteList(const std::string& fileName) {
  if (fileName.empty()) return nullptr;
  return std::make_shared<UserIPWhiteList>(fileName);
}

}  // namespace zlk::whitelist
