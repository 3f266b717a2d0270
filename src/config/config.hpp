// The configuration of one run-loop cycle, read from the INI file by ConfigLoad. A
// default-constructed Config holds every default (what an empty file and a missing key
// file give), which other folders' tests may use as a starting point.
// All durations are whole seconds; the lock durations come from minutes in the file.
// Thread-safety: a loaded Config is immutable and shared read-only; no lock is needed.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/seam.hpp"
#include "zlk/settings.hpp"

namespace zlk::config {

inline constexpr int64_t kDefaultLockMinutes = 5;
inline constexpr int kDefaultLockAttempts = 10;
inline constexpr int64_t kDefaultAutowhitelistMinutes = 20160;  // 14 days

// One lockout rule.
struct LockConfig {
  int64_t Timeout = kDefaultLockMinutes * 60;  // how long a lock lasts, seconds
  int Attempts = kDefaultLockAttempts;         // failures within Period that set the lock
  int64_t Period = kDefaultLockMinutes * 60;   // how long one failure counts, seconds
  std::string WhitelistFileName;               // exemptions file; empty: none

  // A rule that is not enabled is neither consulted nor counted.
  bool IsEnabled() const { return Timeout > 0 && Attempts > 0 && Period > 0; }
  bool operator==(const LockConfig&) const = default;
};

// The account/IP pair rule, with the automatic whitelisting of pairs that logged in.
struct UserIPLockConfig {
  config::LockConfig LockConfig;
  int64_t AutowhitelistTimeout = kDefaultAutowhitelistMinutes * 60;  // seconds; <= 0: off
  // The bits of an IPv6 address that a successful login marks: 128 marks the address
  // alone, 64 the owner's whole network, so a new privacy address in it keeps the pass.
  // IPv4 addresses are always marked alone (one NAT address is many people).
  int AutowhitelistPrefix6 = 128;

  bool IsAutowhitelistEnabled() const { return AutowhitelistTimeout > 0; }
  // The rule under which one successful login marks the pair at once, for
  // AutowhitelistTimeout seconds.
  config::LockConfig ForgeAutowhitelistLockConfig() const;
  bool operator==(const UserIPLockConfig&) const = default;
};

// The network rule: failures counted per network prefix, so an attacker who holds many
// addresses of one network is one subject. Off by default (Attempts 0). A prefix as wide
// as the family's address (128, 32) leaves that family to the IP rule.
struct NetLockConfig {
  config::LockConfig LockConfig = {.Timeout = kDefaultLockMinutes * 60,
                                   .Attempts = 0,
                                   .Period = kDefaultLockMinutes * 60,
                                   .WhitelistFileName = ""};
  int Prefix6 = 64;
  int Prefix4 = 32;
  bool operator==(const NetLockConfig&) const = default;
};

// Repeat offenders: each new lock of one IP, network or pair while the earlier ones are
// remembered lasts Factor times the one before, at most MaxSeconds. Factor 1 is off.
// Account locks never escalate: a longer account lock is a longer denial of service
// against the account's owner.
struct EscalationConfig {
  int Factor = 1;
  int64_t MaxSeconds = 1440 * 60;

  bool IsEnabled() const { return Factor > 1; }
  bool operator==(const EscalationConfig&) const = default;
};
// The shortest fleet key accepted: 32 characters, as `openssl rand -hex 16` writes.
inline constexpr size_t kMinFleetKey = 32;

// Password spray: a password that failed on Accounts distinct accounts within Window
// seconds is marked sprayed until LockTimeout seconds after its last failure. Accounts 0 is
// off. At most 64 accounts: the counter keeps that many per password.
struct SprayConfig {
  int Accounts = 0;
  int64_t Window = 60 * 60;
  int64_t LockTimeout = 1440 * 60;

  bool IsEnabled() const { return Accounts > 0; }
  bool operator==(const SprayConfig&) const = default;
};

// Lock sharing across hosts through Redis. Off unless `Redis` is set; a bad value of any
// fleet key leaves it off (with a warning), never half on.
struct FleetConfig {
  // Where Redis listens: a unix socket path, or an IP address and port ("192.0.2.5:6379",
  // "[2001:db8::5]:6379"). Host names are refused: resolving one could stall the stop.
  std::string Redis;
  bool RedisIsUnix = false;
  std::string RedisHost;  // address text without brackets, when not a unix socket
  int RedisPort = 0;
  std::string Password;  // from fleet_password_file; empty: no AUTH
  // From fleet_key_file: signs every message and is never sent. Required: without it
  // the fleet stays off, since an unsigned message is anyone's word.
  std::string Key;
  // From fleet_spray_key_file: keys the fleet's names of passwords and accounts in the
  // shared spray counts, and is never sent. Empty: spray counts are not shared.
  std::string SprayKey;
  std::string Name = "zlk";   // key prefix: several fleets may share one server
  bool ShareIP = true;        // IP locks are shared
  bool ShareAccount = false;  // account locks are shared

  bool IsEnabled() const { return !Redis.empty(); }
  bool operator==(const FleetConfig&) const = default;
};

struct Config {
  std::string LogFilename;                    // empty: standard error
  std::string Sentry = settings::kSentryDsn;  // "" or "off": error reporting off
  std::string Database = "/opt/zlk_pam_zelkora/db";
  std::string Socket = "/opt/zlk_pam_zelkora/pam_zelkora.sock";
  std::string AdminSocket = settings::kAdminSocket;  // "" or "off": no admin socket
  std::string ResolvConf = std::string(settings::kDefaultRblNameserver) + ":53";  // host:port
  std::string SharedKeyFile = "/opt/zlk_pam_zelkora/key";
  std::string SharedKey = settings::kFallbackSharedKey;  // read from SharedKeyFile at the load
  bool SendStats = true;
  int64_t SendStatsSuccessfulAggTime = 1800;
  int64_t SendStatsUnsuccessfulAggTime = 60;
  std::vector<std::string> RBL = {settings::kDefaultRblZone};  // never empty
  int64_t RBLTimeout = 1;                                      // <= 0: blocklist checks off
  int64_t RBLCacheTTL = 600;
  int64_t RBLCacheSize = 65535;
  LockConfig UserLock = {.WhitelistFileName = "/var/zlk_pam_zelkora/users/users.txt"};
  LockConfig IPLock;
  UserIPLockConfig UserIPLock;
  NetLockConfig NetLock;
  EscalationConfig Escalation;
  SprayConfig Spray;
  int64_t ModuleInTimeout = 5;  // <= 0: none
  std::string CPanelFtpAuthInSocket = "/var/run/ftpd.zelkora.sock";
  int64_t CPanelFtpAuthInTimeout = 5;  // <= 0: none
  std::string CPanelFtpAuthOutSocket = "/var/run/ftpd.sock";
  int64_t CPanelFtpAuthOutTimeout = 15;   // < 1: the FTP relay is not served
  int64_t CPanelFtpAuthCheckTimeout = 1;  // <= 0: no limit
  int64_t IdleTimeout = 600;              // <= 0: never
  bool IPListQuery = true;                // the host product's IP-list service is asked
  bool FailureWatchdogEnabled = true;
  int64_t FailureWatchdogLimit = 10;
  int64_t FailureWatchdogPeriod = 3600;
  FleetConfig Fleet;
  // The scraper's HTTP endpoint: an IP address and port ("127.0.0.1:9101",
  // "[::1]:9101"), or empty for none. A wildcard address or a host name is refused: the
  // listener must be where the operator meant it, and a name lookup could stall a start.
  std::string MetricsListen;
  std::string MetricsHost;  // address text without brackets
  int MetricsPort = 0;
  // Dovecot's authentication-policy endpoint: an absolute unix socket path, or a loopback
  // address and port ("127.0.0.1:9102", "[::1]:9102"); empty for none. It is served only
  // with a key (policy_api_key_file): the requests carry password hashes and move the
  // counters, so no caller without the key may reach the decision.
  std::string PolicyListen;
  std::string PolicyHost;  // for a TCP endpoint: address text without brackets, else empty
  int PolicyPort = 0;
  std::string PolicyAPIKey;

  bool IsLogfileEnabled() const { return !LogFilename.empty(); }
  // A log file implies the most detailed log level.
  bool IsVerboseLoggingMode() const { return !LogFilename.empty(); }
  bool IsSentryEnabled() const { return !Sentry.empty() && Sentry != "off"; }
  bool operator==(const Config&) const = default;
};

// Whether the host product is installed: its account document (ZLK_ACCOUNT_DOC) exists.
// A document that exists but cannot be read still counts as present, so the product's
// own behaviour (and its error lines) holds there.
bool HostProductPresent();
// The account document's path: the build setting, unless a test set another.
std::string AccountDocPath();
extern SeamSlot<std::string> accountDocSeam;
using ScopedAccountDoc = ScopedOverride<accountDocSeam>;

// Keys whose value may be "auto": on when the host product is present, off when not, so
// that a host without the product sends nothing anywhere until told to. `sentry = auto`
// and `send_stats = auto` switch error reports and statistics; `ip_list_service = auto`
// the queries to the product's IP-list service (true or false also work there); `rbl = auto`
// the product's own blocklist zone, or no blocklist checks without the product. The
// defaults of an empty file stay on, as before.
//
// Reads the INI file at `path`. Fails when the file cannot be read or parsed
// ("fail to read config: ..."); a bad single value takes its default (out-of-range lock
// values, an unusable metrics_listen or fleet setting with a warning), an unusable key file
// the fallback key with a warning.
Result<std::shared_ptr<const Config>> ConfigLoad(const std::string& path);

// The shared key in the file at `path`: its content without surrounding white space, or the
// build's fallback key (with a warning) when the file cannot be read or is blank. The PAM
// module reads the file by the same rules.
std::string LoadSharedKey(const std::string& path);

// ConfigLoad for `zelkora-pam -t`, which also names what the file holds that no setting
// reads: a misspelt key would otherwise just take its default, unseen.
struct CheckedConfig {
  std::shared_ptr<const Config> cfg;
  std::vector<std::string> ignored;  // one sentence per key that is not read
};
Result<CheckedConfig> ConfigCheck(const std::string& path);

}  // namespace zlk::config
