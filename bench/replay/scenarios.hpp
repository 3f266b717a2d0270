// The scorecard's traffic: the attacks, each on an otherwise quiet host of `accounts`
// accounts, and an ordinary day of logins that should all get through, replayed alone and
// beside each attack. Every actor draws from its own seeded generator, so each scenario
// is the same on every run. Sizes come from Sizes: Full() is the scorecard's, a test
// takes smaller ones.
// Thread-safety: pure builders.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "replay.hpp"

namespace zlk::replay {

inline constexpr int64_t kSecondMs = 1000;
inline constexpr int64_t kMinuteMs = 60 * kSecondMs;
inline constexpr int64_t kHourMs = 60 * kMinuteMs;
inline constexpr int64_t kDayMs = 24 * kHourMs;

struct Sizes {
  int accounts = 10000;
  int botnet = 1000;          // addresses of the many-address attacks
  int64_t dayMs = kDayMs;     // the replayed day (attacks that run all day)
  int64_t burstMs = kHourMs;  // one account from one address, and the sprays
  int v6Addresses = 10000;    // attempts from the one /64, one address each
  int v6Accounts = 100;
  int stuffingPairs = 10000;
  int stuffingAddresses = 500;
  int natUsers = 500;  // behind one IPv4 address
  int natLoginsPerUser = 12;
  int phones = 50;  // polling every 5 minutes, one with a stale password
  int rotationUsers = 200;
  int mobileUsers = 1000;  // on IPv6 privacy addresses
  int mobileLoginsPerUser = 6;
  int companyMailboxes = 50;  // sharing an initial password, one morning from home
  int commonPasswords = 100;  // the list sprayed one after another
  static Sizes Full() { return {}; }
};

// The account of index i ("user0042").
std::string Account(int i);
// The account under attack in the one-account attacks; its owner logs in all day.
std::string AttackedAccount(const Sizes& z);

struct Attack {
  std::string name;
  // Adds the attack's actors (group "attack") and sets its figures' accounts and span.
  std::function<void(Scenario&, const Sizes&)> add;
};

// In table order: one account from one address; one account from many addresses; the
// spray at 1 attempt a second per address; the same spray paced to 9 attempts per
// address per 5 minutes; one IPv6 /64 with a new address per attempt; one address that
// comes back whenever it is let in, all day; credential stuffing; a spray of the most
// common passwords one after another, a refused guess given up for the next.
std::vector<Attack> Attacks(const Sizes& z);

// The ordinary day's groups, in table order.
std::vector<std::string> OrdinaryGroups();
// Adds the ordinary day: the users behind one NAT address, the office phones, the
// password-rotation morning, the mobile users on IPv6 privacy addresses and the owner of
// the attacked account (from the address of an earlier success and from a new one in its
// /64), and a company's mailboxes that share an initial password, with the day before
// where a group needs a history.
void AddOrdinary(Scenario& s, const Sizes& z);

}  // namespace zlk::replay
