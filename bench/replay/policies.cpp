/*
 * Builds the list of policies the scorecard compares. A row carries a factory instead of a policy,
 * so nothing is configured until make runs, and an INI text that is refused shows as an error
 * there, not while the list is built. Agent rows go through AgentRow; the model lambda gives the
 * other programs' rules the same shape.
 */
#include "policies.hpp"

#include "agent_policy.hpp"
#include "base/file.hpp"
#include "models.hpp"

namespace zlk::replay {

PolicyRow AgentRow(std::string name, std::string ini, bool pwidAtCheck) {
  PolicyRow row{std::move(name), true, std::move(ini), pwidAtCheck, nullptr};
  // The lambda keeps its own copy of the text, so make still works after the row is moved or its
  // ini is changed.
  row.make = [ini = row.ini, pwidAtCheck]() -> Result<std::unique_ptr<Policy>> {
    auto p = AgentPolicy::FromIni(ini, pwidAtCheck);
    if (!p) return Fail(p.error());
    return std::unique_ptr<Policy>(std::move(*p));
  };
  return row;
}

std::vector<PolicyRow> PolicyRows(const std::string& packagedIni) {
  std::vector<PolicyRow> rows;
  rows.push_back(AgentRow("zelkora-pam, defaults", ""));
  // A file that cannot be read drops both packaged rows, leaving four rows instead of six.
  if (auto text = ReadWholeFile(packagedIni, 1 << 20); text) {
    rows.push_back(AgentRow("zelkora-pam, recommended (packaged zlk.ini)", *text));
    // PAM lines that do not collect the password at "check" send its identifier only with
    // "failed": the spray rule then locks each source at its first guess after the mark.
    rows.push_back(AgentRow("zelkora-pam, recommended, password identifier only with failed", *text, false));
  }
  auto model = [](std::string name, auto make) {
    return PolicyRow{std::move(name), false, "", true,
                     [make]() -> Result<std::unique_ptr<Policy>> { return make(); }};
  };
  rows.push_back(model("pam_faillock model (deny=3, fail_interval=900, unlock_time=600)", [] {
    return std::unique_ptr<Policy>(std::make_unique<FaillockModel>(FaillockModel::Settings{}));
  }));
  rows.push_back(model("fail2ban sshd jail model (maxretry=5, findtime=10m, bantime=10m)", [] {
    return std::unique_ptr<Policy>(std::make_unique<Fail2banModel>(Fail2banModel::Settings{}));
  }));
  rows.push_back(model("OpenSSH PerSourcePenalties model (authfail:5s, min:15s, max:600s)", [] {
    return std::unique_ptr<Policy>(std::make_unique<PenaltyModel>(PenaltyModel::Settings{}));
  }));
  return rows;
}

}  // namespace zlk::replay
