// Models of other programs' documented rules, for reference beside the agent's own rows.
// They are written from the programs' documentation and their rules as published, not
// the programs themselves: no firewall, no log parsing delay, one password per connection.
//   FaillockModel   pam_faillock, per account: refused while `deny` failures, each within
//                   `failInterval` of the latest, are on record and the latest is no older
//                   than `unlockTime`; the first failure after an unlock starts afresh; a
//                   success clears the account.
//   Fail2banModel   fail2ban's sshd jail, per address: `maxRetry` failures within
//                   `findTime` ban the address for `banTime`; a ban forgets the failures.
//   PenaltyModel    OpenSSH's PerSourcePenalties, per address (IPv4 /32, IPv6 /128): each
//                   failed connection adds `authFail` to the source's penalty, up to `max`
//                   ahead of now; once more than `min` is ahead the penalty is active and
//                   refuses every connection until it runs out.
// Every failure counts, the same password again included.
// Thread-safety: used from one thread.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <unordered_map>

#include "login.hpp"

namespace zlk::replay {

class FaillockModel final : public Policy {
 public:
  struct Settings {
    int deny = 3;
    int64_t failInterval = 900;  // seconds
    int64_t unlockTime = 600;    // seconds
  };
  explicit FaillockModel(Settings s) : s_(s) {}
  Verdict Play(const Login& login) override;

 private:
  struct Tally {
    std::deque<int64_t> failures;  // ms, oldest first
  };
  const Settings s_;
  std::unordered_map<std::string, Tally> accounts_;
};

class Fail2banModel final : public Policy {
 public:
  struct Settings {
    int maxRetry = 5;
    int64_t findTime = 600;  // seconds
    int64_t banTime = 600;   // seconds
  };
  explicit Fail2banModel(Settings s) : s_(s) {}
  Verdict Play(const Login& login) override;

 private:
  struct Source {
    std::deque<int64_t> failures;  // ms, oldest first
    int64_t bannedUntil = -1;      // ms; refused while now < bannedUntil
  };
  const Settings s_;
  std::unordered_map<std::string, Source> sources_;
};

class PenaltyModel final : public Policy {
 public:
  struct Settings {
    int64_t authFail = 5;  // seconds
    int64_t min = 15;      // seconds
    int64_t max = 600;     // seconds
  };
  explicit PenaltyModel(Settings s) : s_(s) {}
  Verdict Play(const Login& login) override;

 private:
  struct Penalty {
    int64_t expiry = 0;  // ms
    bool active = false;
  };
  const Settings s_;
  std::unordered_map<std::string, Penalty> sources_;
};

}  // namespace zlk::replay
