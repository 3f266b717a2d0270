#include "config/config.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <optional>
#include <set>
#include <variant>

#include "base/file.hpp"
#include "base/ip.hpp"
#include "base/strings.hpp"
#include "config/ini.hpp"
#include "config/values.hpp"
#include "log/log.hpp"

namespace zlk::config {

namespace {

constexpr int64_t kMaxLockMinutes = 9999999;
constexpr int kMaxLockAttempts = 100;
// A key file is a few bytes; anything this large is not a key (and /dev/zero never ends).
constexpr size_t kMaxKeyFileSize = 1 << 20;

// Reads single keys of the unnamed section; each falls back to its default when the key
// is absent, empty or not of its type.
class Reader {
 public:
  explicit Reader(const IniFile& ini) : ini_(ini) {}

  // Every key looked up so far, read or not.
  const std::set<std::string, std::less<>>& Asked() const { return asked_; }

  std::string String(std::string_view key, std::string def) const {
    const std::string* v = find(key);
    return v && !v->empty() ? *v : def;
  }
  bool Bool(std::string_view key, bool def) const {
    const std::string* v = find(key);
    return v ? ParseBool(*v).value_or(def) : def;
  }
  int64_t Int64(std::string_view key, int64_t def) const {
    const std::string* v = find(key);
    return v ? ParseInt64(*v).value_or(def) : def;
  }
  std::vector<std::string> List(std::string_view key, std::vector<std::string> def) const {
    const std::string* v = find(key);
    if (!v) return def;
    auto items = SplitList(*v);
    return items.empty() ? def : items;
  }

  // An out-of-range value takes the default, not the nearer bound.
  int64_t rangeInt64(std::string_view key, int64_t def, int64_t min, int64_t max) const {
    int64_t v = Int64(key, def);
    if (v < min || v > max) {
      log::Warning("Value in config file is out of range {}", v);
      return def;
    }
    return v;
  }
  int rangeInt(std::string_view key, int def, int min, int max) const {
    return static_cast<int>(rangeInt64(key, def, min, max));
  }

 private:
  const std::string* find(std::string_view key) const {
    asked_.emplace(key);
    return ini_.Find(key);
  }

  const IniFile& ini_;
  mutable std::set<std::string, std::less<>> asked_;
};

// "host" becomes "host:53"; any value with a ":" (host:port, a bare IPv6 address) stays.
std::string loadHostPort(const Reader& r) {
  std::string v = r.String("RBL_nameserver", settings::kDefaultRblNameserver);
  if (v.find(':') != std::string::npos) return v;
  return v + ":53";
}

// Whoever reads the key can sign requests, and whoever writes it can choose it. The module
// side may need it readable by its group (dovecot), never by every user.
void warnIfOpenToAll(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || (st.st_mode & (S_IROTH | S_IWOTH)) == 0) return;
  log::With("filename", path)
      .With("mode", fmt::format("{:04o}", st.st_mode & 07777))
      .Warning("Key file {} can be read or written by any user (mode {:04o}); make it 0640 or stricter", path,
               st.st_mode & 07777);
}

}  // namespace

std::string LoadSharedKey(const std::string& path) {
  auto data = ReadWholeFile(path, kMaxKeyFileSize);
  if (!data) {
    log::With("error", data.error())
        .With("filename", path)
        .Warning("Key file {} read error (default value used): {}", path, data.error());
    return settings::kFallbackSharedKey;
  }
  std::string_view key = TrimSpace(*data);
  if (key.empty()) {
    log::With("error", "")
        .With("filename", path)
        .Warning("Key file {} read error (default value used): empty", path);
    return settings::kFallbackSharedKey;
  }
  warnIfOpenToAll(path);
  return std::string(key);
}

namespace {

// The three bounded values of a rule, in the order timeout, attempts, minutes; the two
// minute values become seconds.
LockConfig loadLockRule(const Reader& r, const std::string& prefix) {
  LockConfig c;
  c.Timeout = r.rangeInt64(prefix + "_TIMEOUT", kDefaultLockMinutes, 0, kMaxLockMinutes) * 60;
  c.Attempts = r.rangeInt(prefix + "_ATTEMPTS", kDefaultLockAttempts, 0, kMaxLockAttempts);
  c.Period = r.rangeInt64(prefix + "_MINUTES", kDefaultLockMinutes, 0, kMaxLockMinutes) * 60;
  return c;
}

LockConfig loadLockConfigUser(const Reader& r) {
  LockConfig c = loadLockRule(r, "USER_LOCK");
  c.WhitelistFileName = r.String("whitelisted_users_path", Config().UserLock.WhitelistFileName);
  return c;
}

LockConfig loadLockConfigIP(const Reader& r) {
  return loadLockRule(r, "IP_LOCK");
}

UserIPLockConfig loadLockConfigUserIP(const Reader& r) {
  UserIPLockConfig c;
  c.LockConfig = loadLockRule(r, "USER_IP_LOCK");
  c.LockConfig.WhitelistFileName = r.String("whitelisted_user_ip_path", "");
  c.AutowhitelistTimeout =
      r.rangeInt64("USER_IP_LOCK_AUTOWHITELIST_TIMEOUT", kDefaultAutowhitelistMinutes, 0, kMaxLockMinutes) *
      60;
  c.AutowhitelistPrefix6 = r.rangeInt("USER_IP_LOCK_AUTOWHITELIST_PREFIX6", c.AutowhitelistPrefix6, 1, 128);
  return c;
}

// The network rule's keys read like the other rules' keys; only the attempts default
// differs (0: the rule is off unless configured).
NetLockConfig loadLockConfigNet(const Reader& r) {
  NetLockConfig c;
  c.LockConfig.Timeout = r.rangeInt64("NET_LOCK_TIMEOUT", kDefaultLockMinutes, 0, kMaxLockMinutes) * 60;
  c.LockConfig.Attempts = r.rangeInt("NET_LOCK_ATTEMPTS", 0, 0, kMaxLockAttempts);
  c.LockConfig.Period = r.rangeInt64("NET_LOCK_MINUTES", kDefaultLockMinutes, 0, kMaxLockMinutes) * 60;
  c.Prefix6 = r.rangeInt("NET_LOCK_PREFIX6", c.Prefix6, 1, 128);
  c.Prefix4 = r.rangeInt("NET_LOCK_PREFIX4", c.Prefix4, 1, 32);
  return c;
}

EscalationConfig loadEscalation(const Reader& r) {
  EscalationConfig c;
  c.Factor = r.rangeInt("LOCK_ESCALATION_FACTOR", c.Factor, 1, 10);
  c.MaxSeconds = r.rangeInt64("LOCK_ESCALATION_MAX", c.MaxSeconds / 60, 1, kMaxLockMinutes) * 60;
  return c;
}

SprayConfig loadSpray(const Reader& r) {
  SprayConfig c;
  // One account alone is no spray: every wrong password would be one.
  c.Accounts = r.rangeInt("SPRAY_ACCOUNTS", 0, 0, 64);
  if (c.Accounts == 1) c.Accounts = 2;
  c.Window = r.rangeInt64("SPRAY_MINUTES", c.Window / 60, 1, kMaxLockMinutes) * 60;
  c.LockTimeout = r.rangeInt64("SPRAY_LOCK_TIMEOUT", c.LockTimeout / 60, 1, kMaxLockMinutes) * 60;
  return c;
}

// Fleet names go into Redis key patterns: glob characters or blanks there would match
// other fleets' keys.
bool validFleetName(std::string_view name) {
  if (name.empty() || name.size() > 64) return false;
  for (char ch : name) {
    bool ok = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '_' ||
              ch == '-' || ch == '.';
    if (!ok) return false;
  }
  return true;
}

// "why" for a refused fleet_redis value, or empty when `f` now holds the address.
std::string parseFleetRedis(std::string_view v, FleetConfig& f) {
  if (v.starts_with("rediss://") || v.starts_with("tls://") || v.starts_with("tls:")) {
    return "asks for TLS, which this build's Redis client (hiredis 0.14) does not offer";
  }
  if (v.starts_with("unix:")) v.remove_prefix(5);
  if (v.starts_with("/")) {
    f.RedisIsUnix = true;
    f.Redis = std::string(v);
    return "";
  }
  const size_t colon = v.rfind(':');
  if (colon == std::string_view::npos) return "is neither a socket path nor address:port";
  std::string_view host = v.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  auto port = ParseInt64(v.substr(colon + 1));
  if (!ParseIP(host)) return "must name an IP address (host names are not resolved)";
  if (!port || *port < 1 || *port > 65535) return "has no valid port";
  f.RedisHost = std::string(host);
  f.RedisPort = static_cast<int>(*port);
  f.Redis = std::string(v);
  return "";
}

FleetConfig loadFleet(const Reader& r) {
  const FleetConfig off;
  FleetConfig f;
  std::string redis = r.String("fleet_redis", "");
  std::string passwordFile = r.String("fleet_password_file", "");
  std::string keyFile = r.String("fleet_key_file", "");
  std::string sprayKeyFile = r.String("fleet_spray_key_file", "");
  f.Name = r.String("fleet_name", off.Name);
  std::vector<std::string> share = r.List("fleet_share", {"ip"});
  if (redis.empty()) return off;
  auto refuse = [&](std::string_view key, std::string_view why) {
    log::With("key", key).Warning("fleet: {} {}; lock sharing stays off", key, why);
    return off;
  };
  if (std::string why = parseFleetRedis(redis, f); !why.empty()) return refuse("fleet_redis", why);
  if (!validFleetName(f.Name)) return refuse("fleet_name", "may hold only letters, digits, '_', '-', '.'");
  f.ShareIP = false;
  for (const std::string& kind : share) {
    if (kind == "ip") {
      f.ShareIP = true;
    } else if (kind == "account") {
      f.ShareAccount = true;
    } else {
      return refuse("fleet_share", "lists a kind other than ip and account");
    }
  }
  if (!passwordFile.empty()) {
    auto data = ReadWholeFile(passwordFile, kMaxKeyFileSize);
    if (!data) return refuse("fleet_password_file", fmt::format("cannot be read: {}", data.error()));
    f.Password = std::string(TrimSpace(*data));
    if (f.Password.empty()) return refuse("fleet_password_file", "is empty");
  }
  if (keyFile.empty()) return refuse("fleet_key_file", "is not set: fleet messages must be signed");
  auto key = ReadWholeFile(keyFile, kMaxKeyFileSize);
  if (!key) return refuse("fleet_key_file", fmt::format("cannot be read: {}", key.error()));
  f.Key = std::string(TrimSpace(*key));
  if (f.Key.size() < kMinFleetKey) {
    return refuse("fleet_key_file", fmt::format("holds fewer than {} characters", kMinFleetKey));
  }
  if (!sprayKeyFile.empty()) {
    auto sprayKey = ReadWholeFile(sprayKeyFile, kMaxKeyFileSize);
    if (!sprayKey) return refuse("fleet_spray_key_file", fmt::format("cannot be read: {}", sprayKey.error()));
    f.SprayKey = std::string(TrimSpace(*sprayKey));
    if (f.SprayKey.size() < kMinFleetKey) {
      return refuse("fleet_spray_key_file", fmt::format("holds fewer than {} characters", kMinFleetKey));
    }
  }
  return f;
}

struct HostPort {
  std::string host;
  int port = 0;
};

// An IP address and port as "127.0.0.1:9101" or "[::1]:9101", or why not.
std::variant<HostPort, std::string> parseAddressPort(std::string_view v) {
  const size_t colon = v.rfind(':');
  if (colon == std::string_view::npos) return std::string("is not address:port");
  std::string_view host = v.substr(0, colon);
  const bool bracketed = host.size() >= 2 && host.front() == '[' && host.back() == ']';
  if (bracketed) host = host.substr(1, host.size() - 2);
  auto ip = ParseIP(host);
  if (!ip) return std::string("must name an IP address (host names are not resolved)");
  if (!ip->Is4() && !bracketed) return std::string("must write an IPv6 address in brackets, as [::1]:9101");
  auto port = ParseInt64(v.substr(colon + 1));
  if (!port || *port < 1 || *port > 65535) return std::string("has no valid port");
  return HostPort{std::string(host), static_cast<int>(*port)};
}

bool isLoopback(const std::string& host) {
  auto ip = ParseIP(host);
  if (!ip) return false;
  if (ip->Is4()) return ip->bytes[12] == 127;
  IPAddr one{};
  one.bytes[15] = 1;
  return *ip == one;
}

// Leaves `c` without a policy endpoint unless `v` names a usable one and its key is
// there; the reason goes to the log. Like metrics_listen, a bad value never stops the agent.
void loadPolicy(const Reader& r, Config& c) {
  std::string v = r.String("policy_listen", "");
  std::string keyFile = r.String("policy_api_key_file", "");
  if (v.empty() || v == "off") return;
  auto off = [&](std::string_view key, std::string_view why) {
    log::With("key", std::string(key)).Warning("{} {}; the policy endpoint stays off", key, why);
  };
  HostPort hp;
  if (v.front() != '/') {
    auto parsed = parseAddressPort(v);
    if (auto* why = std::get_if<std::string>(&parsed))
      return off("policy_listen", fmt::format("\"{}\" {}", v, *why));
    hp = std::get<HostPort>(parsed);
    if (!isLoopback(hp.host)) {
      return off("policy_listen",
                 fmt::format("\"{}\" is not a loopback address; the requests carry password hashes", v));
    }
  }
  if (keyFile.empty()) return off("policy_api_key_file", "is not set");
  auto data = ReadWholeFile(keyFile, kMaxKeyFileSize);
  if (!data) return off("policy_api_key_file", fmt::format("cannot be read: {}", data.error()));
  std::string key(TrimSpace(*data));
  if (key.empty()) return off("policy_api_key_file", "is empty");
  c.PolicyListen = v;
  c.PolicyHost = hp.host;
  c.PolicyPort = hp.port;
  c.PolicyAPIKey = std::move(key);
}

// "why" for a refused metrics_listen value, or empty when `c` now holds the address.
std::string parseMetricsListen(std::string_view v, Config& c) {
  auto parsed = parseAddressPort(v);
  if (auto* why = std::get_if<std::string>(&parsed)) return *why;
  HostPort& hp = std::get<HostPort>(parsed);
  if (auto ip = ParseIP(hp.host); *ip == IPAddr{} || (ip->Is4() && *ip == *ParseIP("0.0.0.0"))) {
    return "names every address; give the one address to listen on, as 127.0.0.1";
  }
  c.MetricsListen = std::string(v);
  c.MetricsHost = hp.host;
  c.MetricsPort = hp.port;
  return "";
}

}  // namespace

SeamSlot<std::string> accountDocSeam;

std::string AccountDocPath() {
  std::string p = accountDocSeam.Get();
  return p.empty() ? settings::kAccountDoc : p;
}

bool HostProductPresent() {
  struct stat st;
  if (::stat(AccountDocPath().c_str(), &st) == 0) return true;
  return errno != ENOENT && errno != ENOTDIR;
}

LockConfig UserIPLockConfig::ForgeAutowhitelistLockConfig() const {
  return config::LockConfig{.Timeout = AutowhitelistTimeout,
                            .Attempts = 1,
                            .Period = AutowhitelistTimeout,
                            .WhitelistFileName = ""};
}

namespace {

// What each key of the file that no setting reads is, in a sentence.
std::vector<std::string> ignoredKeys(const IniFile& ini, const Reader& r) {
  std::vector<std::string> out;
  for (const auto& [section, keys] : ini.Sections()) {
    for (const auto& [key, value] : keys) {
      if (section.empty()) {
        if (!r.Asked().contains(key)) out.push_back(fmt::format("key {} is not a setting: ignored", key));
      } else {
        out.push_back(
            fmt::format("key {} in section [{}] is ignored: settings are read only before the first "
                        "section header",
                        key, section));
      }
    }
  }
  return out;
}

constexpr std::string_view kAuto = "auto";

bool isAuto(const Reader& r, std::string_view key) {
  return r.String(key, "") == kAuto;
}

Result<std::shared_ptr<const Config>> load(const Reader& r) {
  const Config d;  // the defaults
  // Looked up once per load, and only when a key asks: a host without "auto" keys behaves
  // exactly as its file says.
  std::optional<bool> product;
  auto present = [&] {
    if (!product) product = HostProductPresent();
    return *product;
  };

  // Keys are read in a fixed order so that warnings appear in that order.
  auto c = std::make_shared<Config>();
  c->LogFilename = r.String("log", d.LogFilename);
  c->Sentry = r.String("sentry", d.Sentry);
  if (c->Sentry == kAuto) c->Sentry = present() ? d.Sentry : "off";
  c->Database = r.String("mod_db_path", d.Database);
  c->Socket = r.String("socket", d.Socket);
  c->AdminSocket = r.String("admin_socket", d.AdminSocket);
  c->ResolvConf = loadHostPort(r);
  c->SharedKeyFile = r.String("shared_key_file", d.SharedKeyFile);
  c->SharedKey = LoadSharedKey(c->SharedKeyFile);
  c->SendStats = isAuto(r, "send_stats") ? present() : r.Bool("send_stats", d.SendStats);
  c->SendStatsSuccessfulAggTime = r.Int64("send_stats_success_agg_time", d.SendStatsSuccessfulAggTime);
  c->SendStatsUnsuccessfulAggTime = r.Int64("send_stats_unsuccess_agg_time", d.SendStatsUnsuccessfulAggTime);
  const bool rblAuto = isAuto(r, "rbl");
  c->RBL = rblAuto ? d.RBL : r.List("rbl", d.RBL);
  c->RBLTimeout = r.Int64("RBL_timeout", d.RBLTimeout);
  if (rblAuto && !present()) c->RBLTimeout = 0;
  c->RBLCacheTTL = r.Int64("RBL_cache_ttl", d.RBLCacheTTL);
  c->RBLCacheSize = r.Int64("RBL_cache_size", d.RBLCacheSize);
  c->UserLock = loadLockConfigUser(r);
  c->IPLock = loadLockConfigIP(r);
  c->UserIPLock = loadLockConfigUserIP(r);
  c->NetLock = loadLockConfigNet(r);
  c->Escalation = loadEscalation(r);
  c->Spray = loadSpray(r);
  c->ModuleInTimeout = r.Int64("module_in_timeout", d.ModuleInTimeout);
  c->CPanelFtpAuthInSocket = r.String("cpanel_ftp_auth_in_socket", d.CPanelFtpAuthInSocket);
  c->CPanelFtpAuthInTimeout = r.Int64("cpanel_ftp_auth_in_timeout", d.CPanelFtpAuthInTimeout);
  c->CPanelFtpAuthOutSocket = r.String("cpanel_ftp_auth_out_socket", d.CPanelFtpAuthOutSocket);
  c->CPanelFtpAuthOutTimeout = r.Int64("cpanel_ftp_auth_out_timeout", d.CPanelFtpAuthOutTimeout);
  c->CPanelFtpAuthCheckTimeout = r.Int64("cpanel_ftp_auth_check_timeout", d.CPanelFtpAuthCheckTimeout);
  c->IdleTimeout = r.Int64("idle_timeout", d.IdleTimeout);
  c->IPListQuery = isAuto(r, "ip_list_service") ? present() : r.Bool("ip_list_service", d.IPListQuery);
  c->FailureWatchdogEnabled = r.Bool("failure_watchdog_enabled", d.FailureWatchdogEnabled);
  c->FailureWatchdogLimit = r.Int64("failure_watchdog_limit", d.FailureWatchdogLimit);
  c->FailureWatchdogPeriod = r.Int64("failure_watchdog_period", d.FailureWatchdogPeriod);
  c->Fleet = loadFleet(r);
  if (std::string v = r.String("metrics_listen", ""); !v.empty() && v != "off") {
    // Like the other keys, a bad value never stops the agent (a reload with a typo must not
    // take the logins down); the endpoint stays off, which is never wider than asked.
    if (std::string why = parseMetricsListen(v, *c); !why.empty()) {
      log::With("key", "metrics_listen")
          .Warning("metrics_listen \"{}\" {}; the metrics endpoint stays off", v, why);
    }
  }
  loadPolicy(r, *c);
  return std::shared_ptr<const Config>(std::move(c));
}

}  // namespace

Result<std::shared_ptr<const Config>> ConfigLoad(const std::string& path) {
  auto ini = ReadIniFile(path);
  if (!ini) return Fail(Error::WrapText("fail to read config", ini.error()));
  Reader r(*ini);
  return load(r);
}

Result<CheckedConfig> ConfigCheck(const std::string& path) {
  auto ini = ReadIniFile(path);
  if (!ini) return Fail(Error::WrapText("fail to read config", ini.error()));
  Reader r(*ini);
  auto cfg = load(r);
  if (!cfg) return Fail(cfg.error());
  return CheckedConfig{*cfg, ignoredKeys(*ini, r)};
}

}  // namespace zlk::config
