// The scorecard's columns: the login policies side by side. A row of this agent is an
// INI text read as the agent reads its zlk.ini, so a new rule joins the table with the
// keys that turn it on; the reference rows are models of other programs' documented
// defaults (models.hpp).
// Thread-safety: pure builders.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "login.hpp"

namespace zlk::replay {

struct PolicyRow {
  std::string name;
  // The agent's own decision (its CPU is measured) or a model of another program.
  bool agent = false;
  std::string ini;          // an agent row's configuration text
  bool pwidAtCheck = true;  // an agent row: the password's identifier comes with "check" too
  std::function<Result<std::unique_ptr<Policy>>()> make;
};

// An agent row configured by `ini`.
PolicyRow AgentRow(std::string name, std::string ini, bool pwidAtCheck = true);

// In table order: this agent with its defaults (an empty zlk.ini); this agent with the
// packaged zlk.ini at `packagedIni` (a path; the row is left out when it cannot be read);
// then the models of pam_faillock, fail2ban's sshd jail and OpenSSH's PerSourcePenalties.
// Settings worth a column of their own join as another AgentRow with their keys.
// (The scorecard repeats the figures of a row whose settings equal an earlier row's.)
std::vector<PolicyRow> PolicyRows(const std::string& packagedIni);

}  // namespace zlk::replay
