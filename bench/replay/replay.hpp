// The replay: actors that make logins, each at its own time and some answering to what
// became of the last one, played in time order through one policy, and the tallies of
// what got through. Ties in time go to the actor added first, so a replay is the same
// every time.
// Thread-safety: one thread builds and plays a scenario.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "login.hpp"

namespace zlk::replay {

class Actor {
 public:
  explicit Actor(std::string group) : group_(std::move(group)) {}
  virtual ~Actor() = default;
  // Which tally the actor's logins count in; attackers' groups begin with "attack".
  const std::string& Group() const { return group_; }
  bool Attacker() const { return group_.starts_with("attack"); }
  // The next login, no earlier than the last one; none once the actor is done.
  virtual std::optional<Login> Next() = 0;
  // What became of the login Next gave last.
  virtual void Told(Verdict verdict) { (void)verdict; }

 private:
  const std::string group_;
};

// A person's logins written out in advance: they do not answer to a refusal.
class Scripted final : public Actor {
 public:
  Scripted(std::string group, std::vector<Login> logins);
  std::optional<Login> Next() override;

 private:
  std::vector<Login> logins_;  // in time order
  size_t next_ = 0;
};

// One attacker at one pace: guess k (from 0) comes `everyMs` after the last guess let
// through, and a refused guess is tried again `retryMs` later, until the guesses or the
// time run out. `guess` is called once for each attempt (a retry included), so an
// attacker may take a new address every time.
class Guesser final : public Actor {
 public:
  struct Plan {
    int64_t startMs = 0;
    int64_t endMs = 0;  // no guess at or after this time
    int64_t everyMs = 1000;
    int64_t retryMs = 1000;
    int64_t guesses = INT64_MAX;
    // A refused guess is given up for the next one (a bot working down a list) instead of
    // tried again `retryMs` later.
    bool moveOn = false;
    // The account, address and password of guess k; the password is never right.
    std::function<Login(int64_t k)> guess;
  };
  Guesser(std::string group, Plan plan);
  std::optional<Login> Next() override;
  void Told(Verdict verdict) override;

 private:
  Plan plan_;
  int64_t k_ = 0;
  int64_t at_;
};

// What one group's logins came to. Logins before the day (history) are played, not counted.
struct Tally {
  int64_t logins = 0;
  int64_t refused = 0;
  int64_t through = 0;          // logins whose password was verified
  int64_t firstMs = -1;         // the group's first login of the day
  int64_t firstRefusalMs = -1;  // its first refused login; -1: none
  int64_t rightLogins = 0;      // logins with the right password
  int64_t rightRefused = 0;     // of those, refused: the false refusals
  bool operator==(const Tally&) const = default;
};

struct Scenario {
  std::string name;
  std::vector<std::unique_ptr<Actor>> actors;
  // For the attack's figures: the accounts it aims at and how long it goes on.
  int64_t attackAccounts = 0;
  int64_t attackMs = 0;
};

// Plays every actor's logins through `policy`, in time order; the tallies by group.
std::map<std::string, Tally> Replay(Scenario& scenario, Policy& policy);

}  // namespace zlk::replay
