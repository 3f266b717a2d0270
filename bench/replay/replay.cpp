/*
 * Runs an event loop over the actors. The queue holds at most one entry per actor, the time of its
 * pending login; the loop takes the earliest, plays it, tells the actor the verdict and only then
 * asks for the next login. That order matters, since Guesser works out its next time and guess
 * from the verdict.
 */
#include "replay.hpp"

#include <queue>
#include <tuple>

namespace zlk::replay {

Scripted::Scripted(std::string group, std::vector<Login> logins)
    : Actor(std::move(group)), logins_(std::move(logins)) {}

std::optional<Login> Scripted::Next() {
  if (next_ >= logins_.size()) return std::nullopt;
  return logins_[next_++];
}

// at_ reads plan_, not the parameter, which has been moved from by then; plan_ is ready because it
// is declared before at_.
Guesser::Guesser(std::string group, Plan plan)
    : Actor(std::move(group)), plan_(std::move(plan)), at_(plan_.startMs) {}

std::optional<Login> Guesser::Next() {
  if (k_ >= plan_.guesses || at_ >= plan_.endMs) return std::nullopt;
  Login l = plan_.guess(k_);
  // The time and the flag overwrite whatever the callback returned, so a callback may leave the
  // time at 0.
  l.atMs = at_;
  l.correct = false;
  return l;
}

void Guesser::Told(Verdict verdict) {
  if (verdict == Verdict::kRefused && !plan_.moveOn) {
    // k_ stays, so the callback is asked for the same guess number again.
    at_ += plan_.retryMs;
  } else {
    ++k_;
    at_ += plan_.everyMs;
  }
}

std::map<std::string, Tally> Replay(Scenario& scenario, Policy& policy) {
  std::map<std::string, Tally> tallies;
  // (time, actor index): the earliest first, the first added among equals.
  using Due = std::tuple<int64_t, size_t>;
  std::priority_queue<Due, std::vector<Due>, std::greater<>> due;
  std::vector<std::optional<Login>> pending(scenario.actors.size());
  for (size_t i = 0; i < scenario.actors.size(); ++i) {
    pending[i] = scenario.actors[i]->Next();
    if (pending[i]) due.emplace(pending[i]->atMs, i);
  }
  while (!due.empty()) {
    const size_t i = std::get<1>(due.top());
    due.pop();
    Actor& actor = *scenario.actors[i];
    const Login login = std::move(*pending[i]);
    const Verdict v = policy.Play(login);
    actor.Told(v);
    if (login.atMs >= 0) {
      Tally& t = tallies[actor.Group()];
      ++t.logins;
      if (t.firstMs < 0) t.firstMs = login.atMs;
      if (v == Verdict::kRefused) {
        ++t.refused;
        if (t.firstRefusalMs < 0) t.firstRefusalMs = login.atMs;
      } else {
        ++t.through;
      }
      if (login.correct) {
        ++t.rightLogins;
        if (v == Verdict::kRefused) ++t.rightRefused;
      }
    }
    pending[i] = actor.Next();
    if (pending[i]) {
      // An actor never goes back in time.
      if (pending[i]->atMs < login.atMs) pending[i]->atMs = login.atMs;
      due.emplace(pending[i]->atMs, i);
    }
  }
  return tallies;
}

}  // namespace zlk::replay
