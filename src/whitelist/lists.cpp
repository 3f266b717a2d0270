/*
 * Answers whether an account, or an account coming from an address, is listed in a file. Both
 * classes give list_ a callback that resets users_ and one that loads a line into it. Each In
 * calls Update before it takes the shared lock, since a reload changes the map which that mutex
 * guards. The forms with `where` also name the file line behind a match.
 */
#include "whitelist/lists.hpp"

#include <mutex>
#include <vector>

namespace zlk::whitelist {

namespace {

bool isBlank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// The views point into `line` and are valid only as long as its text. Leading, trailing and
// repeated blanks give no empty fields: " a  b " yields "a" and "b".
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
    : fileName_(fileName),
      list_(
          {fileName}, [this] { reset(); },
          NumberedLineHandler([this](std::string_view line, uint32_t n) { loadLine(line, n); })) {}

void UserWhiteList::reset() {
  users_.clear();
  // Entered before the lines load, so a "root" line in the file does not replace the 0.
  users_.emplace("root", 0);  // the file cannot remove root
}

// The whole line is the key; nothing is split or trimmed here.
void UserWhiteList::loadLine(std::string_view line, uint32_t number) {
  users_.emplace(line, number);  // a name listed twice keeps its first line
}

bool UserWhiteList::In(std::string_view user) {
  Update();
  std::shared_lock lock(Mutex());
  return users_.find(user) != users_.end();
}

bool UserWhiteList::In(std::string_view user, std::string& where) {
  Update();
  std::shared_lock lock(Mutex());
  auto it = users_.find(user);
  if (it == users_.end()) {
    where.clear();
    return false;
  }
  where =
      it->second == 0 ? std::string("root is always listed") : fileName_ + ":" + std::to_string(it->second);
  return true;
}

UserIPWhiteList::UserIPWhiteList(const std::string& fileName)
    : fileName_(fileName),
      list_(
          {fileName}, [this] { reset(); },
          NumberedLineHandler([this](std::string_view line, uint32_t n) { loadLine(line, n); })) {}

void UserIPWhiteList::reset() {
  users_.clear();
}

void UserIPWhiteList::loadLine(std::string_view line, uint32_t number) {
  const std::vector<std::string_view> f = fields(line);
  // An account without an address gets no entry.
  if (f.size() < 2) return;
  // Lines that repeat an account add to the same entry.
  auto it = users_.find(f[0]);
  if (it == users_.end()) it = users_.emplace(std::string(f[0]), Entry()).first;
  for (size_t i = 1; i < f.size(); ++i) {
    std::optional<Prefix> p;
    if (f[i].find('/') != std::string_view::npos) {
      p = ParseCIDR(f[i]);
    } else if (auto a = ParseIP(f[i])) {
      p = HostPrefix(*a);
    }
    if (!p) continue;
    it->second.prefixes.Insert(*p);
    it->second.origins.emplace_back(*p, number);
  }
}

// Under the shared lock: the account's entry when its prefixes cover `ip`.
const UserIPWhiteList::Entry* UserIPWhiteList::find(std::string_view user, std::string_view ip,
                                                    IPAddr& addr) {
  // `addr` is set only when `ip` parses, so callers read it only after a non-null result. The
  // returned pointer leads into users_ and must not outlive the caller's lock.
  const std::optional<IPAddr> parsed = ParseIP(ip);
  if (!parsed) return nullptr;
  addr = *parsed;
  auto it = users_.find(user);
  return it != users_.end() && it->second.prefixes.Contains(addr) ? &it->second : nullptr;
}

bool UserIPWhiteList::In(std::string_view user, std::string_view ip) {
  Update();
  std::shared_lock lock(Mutex());
  IPAddr addr;
  return find(user, ip, addr) != nullptr;
}

bool UserIPWhiteList::In(std::string_view user, std::string_view ip, std::string& where) {
  Update();
  std::shared_lock lock(Mutex());
  IPAddr addr;
  where.clear();
  const Entry* e = find(user, ip, addr);
  if (!e) return false;
  // The first line whose own prefix covers the address, by the same containment rule.
  for (const auto& [prefix, number] : e->origins) {
    PrefixSet one;
    one.Insert(prefix);
    if (one.Contains(addr)) {
      where = fileName_ + ":" + std::to_string(number);
      break;
    }
  }
  return true;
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
