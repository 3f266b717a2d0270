// The protection scorecard (dev/bench runs it; alone: build-bench/bench/replay/zlk_scorecard).
// Replays every attack on an otherwise quiet host and again beside an ordinary day of
// logins, and the ordinary day alone, through every policy row, and prints the tables of
// docs/protection.md: the guesses that reached password verification, the time to the
// first refusal and the guesses per account per day for each attack, and the ordinary
// logins refused that should not be.
// Options: --out FILE (also write the report there), --policy TEXT (only the rows whose
// name holds TEXT), --attack N (only attack N, from 1, and not the ordinary day alone),
// --packaged PATH (the packaged zlk.ini; default: the source tree's).
#include <fmt/format.h>
#include <time.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "agent_policy.hpp"
#include "config/config.hpp"
#include "log/log.hpp"
#include "policies.hpp"
#include "replay.hpp"
#include "scenarios.hpp"

namespace zlk::replay {
namespace {

using Tallies = std::map<std::string, Tally>;

// The attacks and beside vectors run parallel to the picked attacks, not to the full attack list:
// with --attack 3 each holds one element, at index 0. A row that shares another's settings
// receives a copy of that whole struct with sameAs filled in.
struct RowResult {
  std::vector<Tally> attacks;   // one per attack, on an otherwise quiet host
  std::vector<Tallies> beside;  // one per attack, the ordinary day beside it
  Tallies alone;                // the ordinary day alone
  uint64_t requests = 0;
  std::chrono::nanoseconds cpu{0};
  double seconds = 0;
  std::string sameAs;  // an earlier row with the same effective settings
};

// 10000 as "10,000".
std::string thousands(int64_t n) {
  const std::string digits = std::to_string(n < 0 ? -n : n);
  std::string out = n < 0 ? "-" : "";
  for (size_t i = 0; i < digits.size(); ++i) {
    // A comma goes in wherever the digits still to come are a multiple of three: for "10000" that
    // is i = 2, with three left. The i > 0 test keeps "100000" from starting with a comma.
    if (i > 0 && (digits.size() - i) % 3 == 0) out.push_back(',');
    out.push_back(digits[i]);
  }
  return out;
}

// Fractions of a second are cut off, and from one hour on the seconds are too: 90,500 ms gives "1
// min 30 s", 7,290,000 ms gives "2 h 1 min".
std::string span(int64_t ms) {
  if (ms < 0) return "never";
  const int64_t s = ms / 1000;
  if (s < 60) return fmt::format("{} s", s);
  if (s < 3600) return s % 60 ? fmt::format("{} min {} s", s / 60, s % 60) : fmt::format("{} min", s / 60);
  return fmt::format("{} h {} min", s / 3600, (s % 3600) / 60);
}

// Adding 0.5 before the cast rounds to the nearest whole number, which holds for the non-negative
// rates passed here: 1234.5 becomes "1,235", while 2.25 keeps one decimal.
std::string perDay(double v) {
  return v >= 10 ? thousands(static_cast<int64_t>(v + 0.5)) : fmt::format("{:.1f}", v);
}

double seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

// The settings an agent row decides by: its configuration without the replay's own paths
// (a path this misses only costs the row a replay of its own).
config::Config effective(const config::Config& c) {
  config::Config e = c;
  e.Database.clear();
  e.SharedKeyFile.clear();
  e.UserLock.WhitelistFileName.clear();
  e.UserIPLock.LockConfig.WhitelistFileName.clear();
  return e;
}

// Asks the row for a policy on every call instead of carrying one from replay to replay. The
// tallies are returned, but requests and CPU time are added to `out`, so they sum over all the
// replays of a row.
Result<Tallies> play(const PolicyRow& row, const Attack* attack, bool ordinary, const Sizes& z,
                     RowResult& out) {
  auto policy = row.make();
  if (!policy) return Fail(policy.error());
  Scenario s;
  if (attack) {
    s.name = attack->name;
    attack->add(s, z);
  }
  if (ordinary) AddOrdinary(s, z);
  Tallies t = Replay(s, **policy);
  // For any other kind of policy the cast gives null, and the cost figures stay at zero.
  if (auto* agent = dynamic_cast<AgentPolicy*>(policy->get())) {
    out.requests += agent->Requests();
    out.cpu += agent->DecisionCpu();
    // One failed check voids the whole replay: its tallies are dropped and run ends with status 1.
    if (agent->Failures() > 0) {
      return Fail(Error(fmt::format("{}: {} checks failed", row.name, agent->Failures())));
    }
  }
  return t;
}

std::string falseCell(const Tally& t) {
  if (t.rightLogins == 0) return "-";
  return fmt::format("{} ({:.1f} %)", thousands(t.rightRefused), 100.0 * t.rightRefused / t.rightLogins);
}

// Fills only the two fields falseCell reads. Groups are told apart by prefix, so an ordinary group
// whose name began with "attack" would be left out of the sum.
Tally ordinarySum(const Tallies& all) {
  Tally sum;
  for (const auto& [group, t] : all) {
    if (group.starts_with("attack")) continue;
    sum.rightLogins += t.rightLogins;
    sum.rightRefused += t.rightRefused;
  }
  return sum;
}

// Expects `results` in the order of `rows`, and each result's attack vectors in the order of
// `picked`. Hence k indexes the results, while picked[k] indexes the attack list and gives the
// printed number.
std::string report(const std::vector<PolicyRow>& rows, const std::vector<RowResult>& results,
                   const std::vector<Attack>& attacks, const std::vector<size_t>& picked, bool withAlone) {
  std::string r;
  auto header = [&](std::string_view first) {
    r += fmt::format("| {} |", first);
    for (const auto& row : rows) r += fmt::format(" {} |", row.name);
    r += "\n|---|";
    for (size_t i = 0; i < rows.size(); ++i) r += "---|";
    r += "\n";
  };
  r += "### Attacks: guesses that reached password verification\n\n";
  r += "Each cell: guesses through (guesses per attacked account per day), time to the first refusal.\n\n";
  header("attack");
  for (size_t k = 0; k < picked.size(); ++k) {
    const size_t a = picked[k];
    r += fmt::format("| {}. {} |", a + 1, attacks[a].name);
    // Built only to read the attack's span and account count; nothing is replayed. The sizes must
    // be those run replays with, or the daily rate would be scaled wrongly.
    Scenario probe;
    attacks[a].add(probe, Sizes::Full());
    for (const auto& res : results) {
      const Tally& t = res.attacks[k];
      // Scales the guesses to a full day: an attack of one hour gives a factor of 24, so 240
      // guesses over 10 accounts are 24 per account and "576/day".
      const double day = static_cast<double>(kDayMs) / static_cast<double>(probe.attackMs);
      const double per = static_cast<double>(t.through) / static_cast<double>(probe.attackAccounts) * day;
      r += fmt::format(" {} ({}/day), {} |", thousands(t.through), perDay(per),
                       t.firstRefusalMs < 0
                           ? std::string("never refused")
                           : fmt::format("refused after {}", span(t.firstRefusalMs - t.firstMs)));
    }
    r += "\n";
  }
  r += "\n### Ordinary logins refused that should not be\n\n";
  r += "Each cell: right-password logins refused (their share of the group's right-password logins).\n\n";
  header("ordinary traffic");
  const auto groups = OrdinaryGroups();
  if (withAlone) {
    for (const auto& g : groups) {
      r += fmt::format("| {}, alone |", g);
      // A group missing from the tallies is shown as an empty Tally, which falseCell prints as a
      // dash.
      for (const auto& res : results)
        r += fmt::format(" {} |", falseCell(res.alone.count(g) ? res.alone.at(g) : Tally{}));
      r += "\n";
    }
  }
  for (size_t k = 0; k < picked.size(); ++k) {
    r += fmt::format("| all of it, beside attack {} |", picked[k] + 1);
    for (const auto& res : results) r += fmt::format(" {} |", falseCell(ordinarySum(res.beside[k])));
    r += "\n";
  }
  for (size_t k = 0; k < picked.size(); ++k) {
    // These rows are chosen by position, as the last two names of OrdinaryGroups(), so changing
    // that list's order or length changes what is printed here.
    for (size_t g = groups.size() - 2; g < groups.size(); ++g) {
      // Indexes count from 0, so this keeps attacks 1 and 2 and skips from 3 on.
      if (picked[k] > 1) continue;  // the owner's account is the one attacked in 1 and 2
      r += fmt::format("| {}, beside attack {} |", groups[g], picked[k] + 1);
      for (const auto& res : results) {
        const Tallies& t = res.beside[k];
        r += fmt::format(" {} |", falseCell(t.count(groups[g]) ? t.at(groups[g]) : Tally{}));
      }
      r += "\n";
    }
  }
  r += "\n### The agent's cost in the replay\n\n";
  for (size_t i = 0; i < rows.size(); ++i) {
    if (!rows[i].agent) continue;
    const RowResult& res = results[i];
    if (!res.sameAs.empty()) {
      r += fmt::format("- {}: the same settings as \"{}\" (its figures are repeated).\n", rows[i].name,
                       res.sameAs);
      continue;
    }
    r += fmt::format(
        "- {}: {} requests (\"check\", \"failed\", \"success\") in {:.1f} s; CPU per decision {:.1f} µs "
        "(the replay thread's CPU time inside the decision, the IP-list client's exchange included).\n",
        rows[i].name, thousands(static_cast<int64_t>(res.requests)), res.seconds,
        res.requests
            ? std::chrono::duration<double, std::micro>(res.cpu).count() / static_cast<double>(res.requests)
            : 0.0);
  }
  return r;
}

// Progress and errors go to stderr, and stdout gets only the finished report, so it can be
// redirected. Status 2 means bad usage and 1 a failed set-up, replay or write; a failing row ends
// the run before any table is printed.
int run(int argc, char** argv) {
  std::string out, only;
  std::string packaged = std::string(ZLK_SOURCE_DIR) + "/packaging/zlk.ini";
  std::optional<size_t> attackOnly;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // Advances i past the value, so the loop does not read it as an option.
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "%s needs a value\n", a.c_str());
        std::exit(2);
      }
      return argv[++i];
    };
    if (a == "--out") {
      out = value();
    } else if (a == "--policy") {
      only = value();
    } else if (a == "--packaged") {
      packaged = value();
    } else if (a == "--attack") {
      // A number past the last attack matches nothing, leaving `picked` empty.
      attackOnly = std::stoul(value()) - 1;
    } else {
      std::fprintf(stderr,
                   "usage: zlk_scorecard [--out FILE] [--policy TEXT] [--attack N] [--packaged PATH]\n");
      return 2;
    }
  }
  log::SetLevel(log::Level::Warning);
  const Sizes z = Sizes::Full();
  const auto attacks = Attacks(z);
  std::vector<size_t> picked;
  for (size_t a = 0; a < attacks.size(); ++a) {
    if (!attackOnly || *attackOnly == a) picked.push_back(a);
  }
  std::vector<PolicyRow> rows;
  for (auto& row : PolicyRows(packaged)) {
    if (only.empty() || row.name.find(only) != std::string::npos) rows.push_back(std::move(row));
  }
  std::vector<RowResult> results(rows.size());
  std::vector<std::optional<config::Config>> settings(rows.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    RowResult& res = results[i];
    if (rows[i].agent) {
      auto probe = AgentPolicy::FromIni(rows[i].ini);
      if (!probe) {
        std::fprintf(stderr, "%s: %s\n", rows[i].name.c_str(), probe.error().Message().c_str());
        return 1;
      }
      settings[i] = effective((*probe)->Cfg());
      // The probe served only to read the configuration; `settings` holds its own copy, so the
      // policy can go before the replays start.
      probe->reset();
      for (size_t j = 0; j < i; ++j) {
        // The identifier's place matters only to the spray rule.
        const bool samePlace = rows[j].pwidAtCheck == rows[i].pwidAtCheck || !settings[i]->Spray.IsEnabled();
        if (settings[j] && *settings[j] == *settings[i] && samePlace) {
          // Row j is already complete because j < i. The search starts at the lowest index, so
          // three equal rows replay once and the later two both name the first.
          res = results[j];
          res.sameAs = rows[j].name;
          break;
        }
      }
      if (!res.sameAs.empty()) continue;
    }
    const auto started = std::chrono::steady_clock::now();
    for (size_t a : picked) {
      std::fprintf(stderr, "%s: attack %zu\n", rows[i].name.c_str(), a + 1);
      auto alone = play(rows[i], &attacks[a], false, z, res);
      // If the first replay failed, its error is passed on here, so the single test below covers
      // both.
      auto beside = alone ? play(rows[i], &attacks[a], true, z, res) : alone;
      if (!beside) {
        std::fprintf(stderr, "%s\n", beside.error().Message().c_str());
        return 1;
      }
      res.attacks.push_back((*alone)["attack"]);
      res.beside.push_back(std::move(*beside));
    }
    // The report is given the same condition, so it does not print rows for a day that was not
    // replayed.
    if (!attackOnly) {
      std::fprintf(stderr, "%s: the ordinary day alone\n", rows[i].name.c_str());
      auto t = play(rows[i], nullptr, true, z, res);
      if (!t) {
        std::fprintf(stderr, "%s\n", t.error().Message().c_str());
        return 1;
      }
      res.alone = std::move(*t);
    }
    res.seconds = seconds(started);
  }
  const std::string text = report(rows, results, attacks, picked, !attackOnly);
  std::fputs(text.c_str(), stdout);
  if (!out.empty()) {
    std::ofstream f(out);
    f << text;
    // This also catches a file that could not be opened, since the stream is then already in a
    // failed state. The report has reached stdout by now either way.
    if (!f) {
      std::fprintf(stderr, "cannot write %s\n", out.c_str());
      return 1;
    }
  }
  return 0;
}

}  // namespace
}  // namespace zlk::replay

int main(int argc, char** argv) {
  return zlk::replay::run(argc, argv);
}
