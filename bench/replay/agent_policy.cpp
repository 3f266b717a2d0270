/*
 * Turns a zlk.ini text into a working agent inside one process and plays logins through it.
 * FromIni builds the object and lets open wire the store, IP-list client and optional spray
 * counter into ctx_, which each later decision reads. Play then moves the shared clock to the
 * login's time, sends "check" and, unless that is refused, reports the outcome with "success" or
 * "failed". Those requests go through decide, which adds up the CPU time and request count.
 */
#include "agent_policy.hpp"

#include <sys/stat.h>
#include <time.h>

#include "ftp/fingerprint.hpp"
#include "module/decision.hpp"
#include "module/response.hpp"
#include "whitelist/lists.hpp"
#include "whitelist/to_ip.hpp"

namespace zlk::replay {

namespace {

constexpr std::string_view kSharedKey = "replay-shared-key-0123456789";
// What the PAM module states as its own wait for the answer.
constexpr int64_t kModuleTimeoutMs = 2000;

// Statistics leave the host; the replay does not count them.
class NoStats final : public module::StatSink {
 public:
  void WriteStat(bool, std::string_view, std::string_view, std::string_view, std::string_view) override {}
};

std::chrono::nanoseconds threadCpu() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

}  // namespace

AgentPolicy::AgentPolicy()
    : clock_(FromUnixSeconds(kDayStartUnix - 86400)), iplist_(dir_.File("iplist.sock")) {}

// db_ is still null when open failed before the store was opened. Closing here, in the destructor
// body, happens while the clock and the temporary directory still exist.
AgentPolicy::~AgentPolicy() {
  if (db_) (void)db_->Close();
}

Result<std::unique_ptr<AgentPolicy>> AgentPolicy::FromIni(std::string_view ini, bool pwidAtCheck) {
  std::unique_ptr<AgentPolicy> p(new AgentPolicy());
  p->pwidAtCheck_ = pwidAtCheck;
  if (auto st = p->open(ini); !st) return Fail(st.error());
  return p;
}

Status AgentPolicy::open(std::string_view ini) {
  if (!iplist_.Listening()) return Fail(Error("replay: the IP-list service cannot listen"));
  module::InitResponses();
  // Later keys replace earlier ones, so the replay's own come last.
  const std::string key = dir_.Write("key", std::string(kSharedKey));
  ::chmod(key.c_str(), 0600);
  std::string text(ini);
  // The leading newline keeps the section header on a line of its own when the given text does not
  // end with one.
  text += "\n[DEFAULT]\n";
  text += "mod_db_path = " + dir_.Path() + "/db\n";
  text += "shared_key_file = " + key + "\n";
  text += "whitelisted_users_path = " + dir_.Write("users.txt", "") + "\n";
  text += "whitelisted_user_ip_path = " + dir_.Write("user_ip.txt", "") + "\n";
  text += "RBL_timeout = 0\nsend_stats = false\nsentry = off\nlog =\nfleet_redis =\n";
  auto cfg = config::ConfigLoad(dir_.Write("zlk.ini", text));
  if (!cfg) return Fail(cfg.error());
  cfg_ = *cfg;
  auto db = store::DatabaseOpen(cfg_, store::DatabaseOptions{.clock = &clock_});
  if (!db) return Fail(db.error());
  db_ = std::move(*db);
  db_->WithUserWhitelist(whitelist::NewUserWhiteList(cfg_->UserLock.WhitelistFileName))
      .WithUserIPWhitelist(whitelist::NewUserIPWhiteList(cfg_->UserIPLock.LockConfig.WhitelistFileName));
  lockStore_ = std::make_unique<agent::DatabaseLockStore>(*db_);
  zido_ = std::make_unique<agent::ZidoIPList>(iplist::QueryOptions{.socketPath = dir_.File("iplist.sock")});
  stats_ = std::make_unique<NoStats>();
  // ctx_ gets plain pointers, so the members that own these parts must stay in place as long as
  // requests are decided.
  ctx_.cfg = cfg_.get();
  ctx_.db = lockStore_.get();
  ctx_.iplist = zido_.get();
  ctx_.rbl = nullptr;
  ctx_.stats = stats_.get();
  // With spray off the pointer stays null, and request then leaves Pwid unset.
  if (cfg_->Spray.IsEnabled()) spray_ = std::make_unique<agent::SprayCounterPart>(cfg_->Spray);
  ctx_.spray = spray_.get();
  ctx_.toIP = whitelist::ToIP;
  ctx_.nextRequestId = [this] { return ++requestId_; };
  return Ok();
}

module::Request AgentPolicy::request(std::string type, const Login& login) {
  module::Request r;
  r.Type = std::move(type);
  r.Service = "sshd";
  r.User = login.account;
  r.Host = login.host;
  r.Timestamp = module::TimestampMS{UnixMillis(clock_.Now())};
  r.Timeout = module::TimeoutMS{kModuleTimeoutMs};
  // The identifier as the module and the relay compute it, where they send it.
  if (spray_ && (r.Type == "failed" || (r.Type == "check" && pwidAtCheck_))) {
    r.Pwid = ftp::PasswordId(*ctx_.SharedKey(), login.password);
  }
  return r;
}

std::optional<std::string> AgentPolicy::decide(const module::Request& req) {
  // Thread CPU time leaves out time spent blocked, and the request is built before this point, so
  // hashing the password is not counted.
  const auto before = threadCpu();
  auto reply = module::ProcessModuleRequest(ctx_, req, "sshd");
  cpu_ += threadCpu() - before;
  ++requests_;
  return reply;
}

// A login with atMs = 1500 plays 1.5 seconds after midnight, a negative one on the day before. A
// refusal returns at once, even for a correct password, and no outcome is sent. An absent answer
// goes on as OK does, without counting in failures_.
Verdict AgentPolicy::Play(const Login& login) {
  const TimePoint at = FromUnixSeconds(kDayStartUnix) + std::chrono::milliseconds(login.atMs);
  if (clock_.Now() != at) clock_.Set(at);
  auto answer = decide(request("check", login));
  if (answer && *answer != module::ResponseOK()) {
    if (answer->find(module::kActionBlocked) != std::string::npos) return Verdict::kRefused;
    // The module lets a login go on when the agent cannot decide.
    ++failures_;
  }
  if (login.correct) {
    (void)decide(request("success", login));
    return Verdict::kSucceeded;
  }
  module::Request failed = request("failed", login);
  // Unlike Pwid, this fingerprint also takes the account as input.
  failed.Hash =
      std::vector<std::string>{ftp::hmacFingerprint(*ctx_.SharedKey(), login.account, login.password)};
  (void)decide(failed);
  return Verdict::kFailed;
}

}  // namespace zlk::replay
