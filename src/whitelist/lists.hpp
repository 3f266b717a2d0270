// The account whitelist and the account/IP whitelist, each loaded from one file and
// reloaded when it changes (checked at most once a second, from In). An absent list
// (nullptr, for an empty file name) contains nobody. They answer the lockout store's
// questions (store::UserLookup, store::UserIPLookup).
// Thread-safety: In, Update and Mutex are safe from any number of threads.
#pragma once

#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "store/lookups.hpp"
#include "whitelist/cidr.hpp"
#include "whitelist/whitelist.hpp"

namespace zlk::whitelist {

// Heterogeneous lookup, so a lookup by string_view builds no string.
struct TextHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

// One account name per line; "root" is always listed.
class UserWhiteList final : public store::UserLookup {
 public:
  explicit UserWhiteList(const std::string& fileName);
  UserWhiteList(const UserWhiteList&) = delete;
  UserWhiteList& operator=(const UserWhiteList&) = delete;

  bool In(std::string_view user) override;
  bool In(std::string_view user, std::string& where) override;
  void Update() { list_.Update(); }
  std::shared_mutex& Mutex() { return list_.Mutex(); }

 private:
  void reset();
  void loadLine(std::string_view line, uint32_t number);

  const std::string fileName_;
  // Account -> the first line naming it (0: root, listed without a line).
  std::unordered_map<std::string, uint32_t, TextHash, std::equal_to<>> users_;  // guarded by list_.Mutex()
  WhiteList list_;  // last: its constructor loads the file through the members above
};

// "account address-or-prefix..." per line; fields split at runs of blanks.
class UserIPWhiteList final : public store::UserIPLookup {
 public:
  explicit UserIPWhiteList(const std::string& fileName);
  UserIPWhiteList(const UserIPWhiteList&) = delete;
  UserIPWhiteList& operator=(const UserIPWhiteList&) = delete;

  // True when `ip` parses (no zone suffix) and one of the account's prefixes covers it.
  bool In(std::string_view user, std::string_view ip) override;
  bool In(std::string_view user, std::string_view ip, std::string& where) override;
  void Update() { list_.Update(); }
  std::shared_mutex& Mutex() { return list_.Mutex(); }

 private:
  struct Entry {
    PrefixSet prefixes;  // what the login path asks
    // Each prefix with the line it came from, for the operator's explanation only.
    std::vector<std::pair<Prefix, uint32_t>> origins;
  };
  void reset();
  void loadLine(std::string_view line, uint32_t number);
  const Entry* find(std::string_view user, std::string_view ip, IPAddr& addr);

  const std::string fileName_;
  std::unordered_map<std::string, Entry, TextHash, std::equal_to<>> users_;  // guarded by list_.Mutex()
  WhiteList list_;
};

// The list loaded from `fileName`, or nullptr when the name is empty.
std::shared_ptr<UserWhiteList> NewUserWhiteList(const std::string& fileName);
std::shared_ptr<UserIPWhiteList> NewUserIPWhiteList(const std::string& fileName);

}  // namespace zlk::whitelist
