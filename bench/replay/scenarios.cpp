/*
 * Fills a Scenario with guessing attackers from the Attacks table and with scripted people from
 * AddOrdinary. Random draws come from generators with fixed seeds, so building the same sizes
 * again gives the same logins. Attack callbacks leave the time at 0, because Guesser::Next sets
 * it. Scripted actors need their lists in time order, so lists drawn at random are sorted before
 * the actor takes them. The attacked account depends only on the number of accounts, while
 * ordinary groups take theirs in order from the first, so resizing one group shifts the accounts
 * of the groups after it.
 */
#include "scenarios.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <memory>

namespace zlk::replay {

namespace {

// A small seeded generator whose sequence is the same with every standard library.
class Rng {
 public:
  explicit Rng(uint64_t seed) : s_(seed) {}
  uint64_t Next() {
    // Only the state carries over, moved on by a fixed step; the shifts and multiplications
    // scramble a copy. Unsigned arithmetic wraps modulo 2^64 by definition, so overflow here is
    // well defined.
    uint64_t z = (s_ += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
  }
  // In [0, n).
  int64_t Below(int64_t n) { return n <= 0 ? 0 : static_cast<int64_t>(Next() % static_cast<uint64_t>(n)); }

 private:
  uint64_t s_;
};

// The text does not decide whether a login succeeds, the correct flag does; it matters to rules
// that look at the password, so it is the same each time and differs between accounts.
std::string rightPassword(const std::string& account) {
  return "right-" + account;
}

// Attackers' IPv4 addresses: 198.18.0.0/15, the range set aside for benchmarks.
std::string botAddress(int block, int i) {
  // A block spans 4096 addresses, so i must stay below 4096 or two attacks would share addresses.
  // Block 1 with i = 5 gives n = 4101, which is 198.18.16.5.
  const int n = block * 4096 + i;
  return fmt::format("198.{}.{}.{}", 18 + n / 65536, (n / 256) % 256, n % 256);
}

// A random interface identifier under a /64 given as "2001:db8:x:y".
std::string inPrefix(const std::string& prefix, Rng& rng) {
  const uint64_t iid = rng.Next();
  return fmt::format("{}:{:x}:{:x}:{:x}:{:x}", prefix, iid >> 48, (iid >> 32) & 0xffff, (iid >> 16) & 0xffff,
                     iid & 0xffff);
}

Login login(int64_t at, std::string account, std::string host, std::string password, bool correct) {
  return Login{at, std::move(account), std::move(host), std::move(password), correct};
}

void sortByTime(std::vector<Login>& logins) {
  // The sort is stable so that logins at the same millisecond keep the order in which they were
  // added.
  std::stable_sort(logins.begin(), logins.end(),
                   [](const Login& a, const Login& b) { return a.atMs < b.atMs; });
}

void addGuesser(Scenario& s, Guesser::Plan plan) {
  s.actors.push_back(std::make_unique<Guesser>("attack", std::move(plan)));
}

// The many addresses' spray over every account, `per` accounts each, one password after
// another, every address starting a little after the one before.
void addSpray(Scenario& s, const Sizes& z, int64_t everyMs) {
  // At least 1, because the callback divides by it; z.botnet must not be 0. 10,000 accounts over
  // 1,000 addresses give 10 each.
  const int per = std::max(1, z.accounts / z.botnet);
  for (int i = 0; i < z.botnet; ++i) {
    // The starts spread over one interval: 1,000 addresses at one guess a second start 1 ms apart.
    addGuesser(s, {.startMs = i * everyMs / z.botnet,
                   .endMs = z.burstMs,
                   .everyMs = everyMs,
                   .retryMs = 30 * kSecondMs,
                   .guess = [i, per, host = botAddress(1, i)](int64_t k) {
                     // The password changes only after a full pass over the address's own
                     // accounts. With per = 10, guess 12 of address 3 is user0032 with spray-1.
                     return login(0, Account(i * per + static_cast<int>(k % per)), host,
                                  fmt::format("spray-{}", k / per), false);
                   }});
  }
  s.attackAccounts = static_cast<int64_t>(per) * z.botnet;
  s.attackMs = z.burstMs;
}

}  // namespace

std::string Account(int i) {
  return fmt::format("user{:04}", i);
}

// With 10,000 accounts this is user9000. It has to lie beyond the accounts AddOrdinary hands out
// from 0, or an ordinary user would share the attacked account.
std::string AttackedAccount(const Sizes& z) {
  return Account(z.accounts * 9 / 10);
}

// The z given here only shapes the titles; each add receives its own, so pass the same sizes to
// both or the titles will not match. Callers pick attacks by position, so a new one belongs at the
// end.
std::vector<Attack> Attacks(const Sizes& z) {
  std::vector<Attack> a;
  a.push_back({"one account from one address, 1 guess/s for 1 h", [](Scenario& s, const Sizes& z) {
                 // Pace and retry keep their default of 1 s, so there is one attempt a second
                 // whatever the policy answers.
                 addGuesser(s, {.endMs = z.burstMs, .guess = [acct = AttackedAccount(z)](int64_t k) {
                                  return login(0, acct, "198.19.0.1", fmt::format("guess-{}", k), false);
                                }});
                 s.attackAccounts = 1;
                 s.attackMs = z.burstMs;
               }});
  a.push_back({fmt::format("one account from {} addresses, 1 guess/s in all for 24 h", z.botnet),
               [](Scenario& s, const Sizes& z) {
                 // Address i starts at second i and returns after a full round: of 10 addresses,
                 // address 3 guesses at 3, 13 and 23 s. The retry time is the same, so refusals do
                 // not change the pace.
                 const int64_t every = z.botnet * kSecondMs;
                 for (int i = 0; i < z.botnet; ++i) {
                   addGuesser(s,
                              {.startMs = i * kSecondMs,
                               .endMs = z.dayMs,
                               .everyMs = every,
                               .retryMs = every,
                               .guess = [i, acct = AttackedAccount(z), host = botAddress(0, i)](int64_t k) {
                                 return login(0, acct, host, fmt::format("guess-{}-{}", i, k), false);
                               }});
                 }
                 s.attackAccounts = 1;
                 s.attackMs = z.dayMs;
               }});
  a.push_back({fmt::format("spray: {} accounts from {} addresses, 1 guess/s per address for 1 h",
                           z.accounts / z.botnet * z.botnet, z.botnet),
               [](Scenario& s, const Sizes& z) { addSpray(s, z, kSecondMs); }});
  // At 34 s apart the tenth guess comes 306 s after the first, so no 5 minutes hold more than 9.
  a.push_back({"the same spray paced to 9 guesses per address per 5 min, for 1 h",
               [](Scenario& s, const Sizes& z) { addSpray(s, z, 34 * kSecondMs); }});
  a.push_back(
      {fmt::format("{} addresses of one IPv6 /64, a new one per guess, against {} accounts, 1 guess/s",
                   z.v6Addresses, z.v6Accounts),
       [](Scenario& s, const Sizes& z) {
         // The callback is const and could not advance a generator held by value; through the
         // pointer it can. It is made inside add, so each scenario built starts the sequence
         // afresh.
         auto rng = std::make_shared<Rng>(64);
         addGuesser(s, {.endMs = z.v6Addresses * kSecondMs,
                        .guesses = z.v6Addresses,
                        .guess = [rng, n = z.v6Accounts](int64_t k) {
                          return login(0, Account(static_cast<int>(k % n)), inPrefix("2001:db8:bad:64", *rng),
                                       fmt::format("v6-{}", k), false);
                        }});
         s.attackAccounts = z.v6Accounts;
         s.attackMs = z.v6Addresses * kSecondMs;
       }});
  a.push_back({"one address that comes back when its lock ends (a probe every 10 s), 24 h",
               [](Scenario& s, const Sizes& z) {
                 // Guesses come every second until one is refused, then every 10 s. Locked for 300
                 // s by the guess at 9 s, it is refused at 10, 20 and so on to 300 s, and gets
                 // through at 310 s.
                 addGuesser(s, {.endMs = z.dayMs,
                                .retryMs = 10 * kSecondMs,
                                .guess = [acct = AttackedAccount(z)](int64_t k) {
                                  return login(0, acct, "198.19.0.2", fmt::format("guess-{}", k), false);
                                }});
                 s.attackAccounts = 1;
                 s.attackMs = z.dayMs;
               }});
  a.push_back(
      {fmt::format("credential stuffing: {} account/password pairs from {} addresses, 1 per 10 s each",
                   z.stuffingPairs, z.stuffingAddresses),
       [](Scenario& s, const Sizes& z) {
         const int per = std::max(1, z.stuffingPairs / z.stuffingAddresses);
         for (int i = 0; i < z.stuffingAddresses; ++i) {
           addGuesser(s, {.startMs = i * 10 * kSecondMs / z.stuffingAddresses,
                          .endMs = z.dayMs,
                          .everyMs = 10 * kSecondMs,
                          .retryMs = 30 * kSecondMs,
                          .guesses = per,
                          .guess = [i, per, n = z.accounts, host = botAddress(2, i)](int64_t k) {
                            // Pairs are numbered across the addresses, so each is tried from one
                            // address only: with per = 10, guess 4 of address 3 is pair 34. More
                            // pairs than accounts wrap round to the same accounts with new
                            // passwords.
                            const int64_t pair = i * per + k;
                            return login(0, Account(static_cast<int>(pair % n)), host,
                                         fmt::format("leaked-{}", pair), false);
                          }});
         }
         // Because of that wrap, 20,000 pairs over 10,000 accounts still aim at only 10,000.
         s.attackAccounts = std::min<int64_t>(static_cast<int64_t>(per) * z.stuffingAddresses, z.accounts);
         s.attackMs = z.dayMs;
       }});
  a.push_back({fmt::format("spray of the {} most common passwords one after another, {} accounts from {} "
                           "addresses, a refused guess given up",
                           z.commonPasswords, z.accounts / z.botnet * z.botnet, z.botnet),
               [](Scenario& s, const Sizes& z) {
                 const int per = std::max(1, z.accounts / z.botnet);
                 for (int i = 0; i < z.botnet; ++i) {
                   addGuesser(s, {.startMs = i * kSecondMs / z.botnet,
                                  .endMs = z.dayMs,
                                  .guesses = static_cast<int64_t>(per) * z.commonPasswords,
                                  .moveOn = true,
                                  .guess = [i, per, host = botAddress(3, i)](int64_t k) {
                                    return login(0, Account(i * per + static_cast<int>(k % per)), host,
                                                 fmt::format("common-{}", k / per), false);
                                  }});
                 }
                 s.attackAccounts = static_cast<int64_t>(per) * z.botnet;
                 // A refusal moves on at the same pace as a guess let through, so the length does
                 // not depend on the policy: 10 accounts and 100 passwords take 1,000 s.
                 s.attackMs = static_cast<int64_t>(per) * z.commonPasswords * kSecondMs;
               }});
  (void)z;
  return a;
}

// The names are the tally keys, and AddOrdinary picks them by position, so a reordering here must
// be matched there. The counts in them are plain text, not taken from Sizes.
std::vector<std::string> OrdinaryGroups() {
  return {"500 users behind one NAT address",
          "50 phones polling every 5 min, one stale password",
          "password rotation: 200 users, old password first",
          "1000 mobile users on IPv6 privacy addresses",
          "the attacked account's owner, from an earlier success's address",
          "the attacked account's owner, from a new address in its /64",
          "a company's 50 mailboxes sharing an initial password, one morning"};
}

// A group of size 0 adds no actors, but the owner's two actors are added whatever the sizes.
void AddOrdinary(Scenario& s, const Sizes& z) {
  const auto groups = OrdinaryGroups();
  int next = 0;  // accounts are handed out in order from user0000
  // Users behind one NAT address: logins at random times; in 2 % of them one to three
  // mistypes first, 5 s apart, each a different typo.
  {
    Rng rng(1);
    for (int u = 0; u < z.natUsers; ++u) {
      const std::string acct = Account(next++);
      std::vector<Login> ls;
      for (int n = 0; n < z.natLoginsPerUser; ++n) {
        // The last minute stays free so that three typos and the right login 15 s after the first
        // still fall within the day.
        int64_t at = rng.Below(z.dayMs - kMinuteMs);
        if (rng.Below(100) < 2) {
          const int64_t typos = 1 + rng.Below(3);
          for (int64_t t = 0; t < typos; ++t) {
            ls.push_back(login(at, acct, "203.0.113.10", fmt::format("typo-{}-{}-{}", acct, n, t), false));
            at += 5 * kSecondMs;
          }
        }
        ls.push_back(login(at, acct, "203.0.113.10", rightPassword(acct), true));
      }
      sortByTime(ls);
      s.actors.push_back(std::make_unique<Scripted>(groups[0], std::move(ls)));
    }
  }
  // A customer's phones behind the office address, each polling every 5 minutes from a
  // phase of its own; the last one keeps a stale password.
  {
    Rng rng(2);
    for (int p = 0; p < z.phones; ++p) {
      const std::string acct = Account(next++);
      const bool stale = p == z.phones - 1;
      std::vector<Login> ls;
      // The first poll falls within the first 5 minutes, so a day of 6 hours gives each phone
      // exactly 72 polls.
      for (int64_t at = rng.Below(5 * kMinuteMs); at < z.dayMs; at += 5 * kMinuteMs) {
        ls.push_back(login(at, acct, "203.0.113.20", stale ? "old-" + acct : rightPassword(acct), !stale));
      }
      s.actors.push_back(std::make_unique<Scripted>(groups[1], std::move(ls)));
    }
  }
  // A password-rotation morning in one office: between 08:30 and 10:30 each user tries
  // the old password once or twice, 10 s apart, then the new one; three more logins later.
  {
    Rng rng(3);
    for (int u = 0; u < z.rotationUsers; ++u) {
      const std::string acct = Account(next++);
      std::vector<Login> ls;
      // A day shorter than 9.5 hours starts the window one hour before its end instead: at 5 h for
      // a day of 6 h.
      int64_t at = std::min(z.dayMs - kHourMs, 8 * kHourMs + 30 * kMinuteMs) + rng.Below(2 * kHourMs);
      const int64_t olds = 1 + rng.Below(2);
      for (int64_t t = 0; t < olds; ++t, at += 10 * kSecondMs) {
        ls.push_back(login(at, acct, "203.0.113.30", "old-" + acct, false));
      }
      ls.push_back(login(at, acct, "203.0.113.30", rightPassword(acct), true));
      for (int n = 0; n < 3; ++n) {
        // Each later login falls after the first right one and before the day ends; when no time
        // is left, it comes 1 ms after it.
        ls.push_back(login(at + 1 + rng.Below(std::max<int64_t>(1, z.dayMs - at - 1)), acct, "203.0.113.30",
                           rightPassword(acct), true));
      }
      sortByTime(ls);
      s.actors.push_back(std::make_unique<Scripted>(groups[2], std::move(ls)));
    }
  }
  // Mobile users, each in a /64 of its own: yesterday a login from yesterday's address,
  // today logins from today's, a new address in the same /64.
  {
    Rng rng(4);
    for (int u = 0; u < z.mobileUsers; ++u) {
      const std::string acct = Account(next++);
      // The user's number is the fourth group in hexadecimal, so user 26 gets 2001:db8:1:1a.
      const std::string prefix = fmt::format("2001:db8:1:{:x}", u);
      std::vector<Login> ls;
      // The negative time puts this login before the day: the policy sees it, but Replay leaves it
      // out of the tallies.
      ls.push_back(
          login(-1 - rng.Below(z.dayMs - 1), acct, inPrefix(prefix, rng), rightPassword(acct), true));
      // Drawn once, outside the loop, so all of today's logins share one address.
      const std::string today = inPrefix(prefix, rng);
      for (int n = 0; n < z.mobileLoginsPerUser; ++n) {
        ls.push_back(login(rng.Below(z.dayMs), acct, today, rightPassword(acct), true));
      }
      sortByTime(ls);
      s.actors.push_back(std::make_unique<Scripted>(groups[3], std::move(ls)));
    }
  }
  // The owner of the attacked account: a success from home yesterday evening, then every
  // hour from that address, and every hour from today's address in the same /64.
  {
    Rng rng(5);
    const std::string acct = AttackedAccount(z);
    const std::string earlier = inPrefix("2001:db8:2:1", rng);
    const std::string fresh = inPrefix("2001:db8:2:1", rng);
    // This success comes before an attack can start at 0, so a policy that remembers account and
    // address knows this pair before the first guess. The fresh address has no such history.
    std::vector<Login> home{login(-3 * kHourMs, acct, earlier, rightPassword(acct), true)};
    std::vector<Login> away;
    for (int64_t at = 30 * kMinuteMs; at < z.dayMs; at += kHourMs) {
      home.push_back(login(at, acct, earlier, rightPassword(acct), true));
      away.push_back(login(at + 15 * kMinuteMs, acct, fresh, rightPassword(acct), true));
    }
    s.actors.push_back(std::make_unique<Scripted>(groups[4], std::move(home)));
    s.actors.push_back(std::make_unique<Scripted>(groups[5], std::move(away)));
  }
  // A company's new mailboxes, all with the initial password, first used one morning
  // from each employee's home; one in ten first types a colleague's account name (the
  // colleague has changed the password already), then the own.
  {
    Rng rng(6);
    // Kept so that a colleague's account can be worked out from its place in the group.
    const int first = next;
    next += z.companyMailboxes;
    for (int u = 0; u < z.companyMailboxes; ++u) {
      const std::string acct = Account(first + u);
      // Each third number serves 200 homes, numbered from 1: u = 250 gives 198.51.101.51.
      const std::string home = fmt::format("198.51.{}.{}", 100 + u / 200, 1 + u % 200);
      int64_t at = std::min(z.dayMs - kHourMs, 7 * kHourMs) + rng.Below(2 * kHourMs);
      std::vector<Login> ls;
      if (u % 10 == 0) {
        // The modulo wraps the last mailbox round to the first, so the colleague is inside the
        // group.
        const std::string colleague = Account(first + (u + 1) % z.companyMailboxes);
        // The same text is wrong here and right for the own account below, so 50 mailboxes yield
        // five failures with one shared password.
        ls.push_back(login(at, colleague, home, "Initial-2027!", false));
        at += 15 * kSecondMs;
      }
      ls.push_back(login(at, acct, home, "Initial-2027!", true));
      s.actors.push_back(std::make_unique<Scripted>(groups[6], std::move(ls)));
    }
  }
}

}  // namespace zlk::replay
