/*
 * Tests for the config loader and its checking variant: they write small INI and key files into a
 * temporary directory, load them, and compare the resulting Config and the captured log lines with
 * what a table row expects. Most values go through one table whose rows carry a check function and
 * the exact warnings; shared-key modes, fleet, metrics, policy, auto values and load failures have
 * tests of their own because they need more files or look at the log differently. Log capture must
 * be set up before the load, since the warnings are written during it. Expected structs start from
 * the defaults, so comparing whole structs also shows a field that changed when it should not
 * have.
 */
#include "config/config.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <random>

#include "testing/log_capture.hpp"
#include "testing/temp_dir.hpp"

namespace zlk::config {
namespace {

// Has no white space at either end, so trimming leaves it as written and a test can compare it
// directly.
constexpr const char* kKey = "k3y-from-file";
// Exactly 32 characters, which equals kMinFleetKey: the shortest length that is accepted, so
// raising the minimum by one would fail the fleet rows that expect sharing to be on.
constexpr const char* kFleetKey = "0123456789abcdef0123456789abcdef";

// One row of the main table. The `ini` text is used as it stands and put after a shared_key_file
// line; the {dir} marker is expanded only in `warnings`, not in `ini`.
struct Case {
  const char* name;
  std::string ini;
  std::optional<std::string> keyFile;  // content of the key file; nullopt: no file
  std::function<void(const Config&)> check;
  // The number of lines must match as well, so an empty list asserts that the load logs no warning
  // at all.
  std::vector<std::string> warnings;  // one expected message per warning line, in order
};

// `c` with the table's key, read from the table's own key file (the one `loaded` names).
Config withKey(Config c, const Config& loaded) {
  // The key file's path differs for each temporary directory, so it is copied from the loaded
  // Config. The comparison therefore proves nothing about SharedKeyFile, which the table test
  // checks on its own.
  c.SharedKey = kKey;
  c.SharedKeyFile = loaded.SharedKeyFile;
  return c;
}

// The rows are built on the first call and live until the program ends, so the returned reference
// stays valid.
const std::vector<Case>& cases() {
  static const std::vector<Case> all = {
      {"empty file gives every default",
       "",
       kKey,
       [](const Config& c) {
         // The comparison covers the whole struct through the defaulted operator==, so a new field
         // whose loader default differs from its member initializer fails here without a line of
         // its own.
         EXPECT_EQ(c, withKey(Config(), c));
         EXPECT_EQ(c.RBL, std::vector<std::string>{settings::kDefaultRblZone});
         EXPECT_EQ(c.ResolvConf, std::string(settings::kDefaultRblNameserver) + ":53");
         EXPECT_EQ(c.UserLock.Timeout, 300);
         // The setting counts minutes and the field counts seconds: 20160 minutes are 1209600
         // seconds.
         EXPECT_EQ(c.UserIPLock.AutowhitelistTimeout, 20160 * 60);
         EXPECT_EQ(c.UserIPLock.LockConfig.WhitelistFileName, "");
         EXPECT_TRUE(c.IsSentryEnabled());
         EXPECT_FALSE(c.IsLogfileEnabled());
         EXPECT_FALSE(c.IsVerboseLoggingMode());
         // Every rule beyond the three counters is off or exact.
         EXPECT_FALSE(c.NetLock.LockConfig.IsEnabled());
         // Off because the factor is 1: IsEnabled asks for more than 1, as multiplying by 1 would
         // never lengthen a lock.
         EXPECT_FALSE(c.Escalation.IsEnabled());
         EXPECT_EQ(c.UserIPLock.AutowhitelistPrefix6, 128);
       },
       {}},
      {"network rule, escalation and the roaming owner's prefix",
       "NET_LOCK_TIMEOUT = 30\nNET_LOCK_ATTEMPTS = 40\nNET_LOCK_MINUTES = 10\nNET_LOCK_PREFIX6 = 56\n"
       "NET_LOCK_PREFIX4 = 24\nLOCK_ESCALATION_FACTOR = 2\nLOCK_ESCALATION_MAX = 720\n"
       "USER_IP_LOCK_AUTOWHITELIST_PREFIX6 = 64\n",
       kKey,
       [](const Config& c) {
         // Both durations are converted from minutes, 30 to 1800 and 10 to 600, while the attempts
         // are taken as they are.
         EXPECT_EQ(c.NetLock.LockConfig,
                   (LockConfig{.Timeout = 1800, .Attempts = 40, .Period = 600, .WhitelistFileName = ""}));
         EXPECT_EQ(c.NetLock.Prefix6, 56);
         EXPECT_EQ(c.NetLock.Prefix4, 24);
         // The longest lock is given in minutes too: 720 becomes 43200 seconds.
         EXPECT_EQ(c.Escalation, (EscalationConfig{.Factor = 2, .MaxSeconds = 720 * 60}));
         EXPECT_TRUE(c.Escalation.IsEnabled());
         EXPECT_EQ(c.UserIPLock.AutowhitelistPrefix6, 64);
       },
       {}},
      {"new keys out of range take their defaults with a warning each",
       "NET_LOCK_ATTEMPTS = 101\nNET_LOCK_PREFIX6 = 129\nNET_LOCK_PREFIX4 = 0\nLOCK_ESCALATION_FACTOR = 0\n"
       "LOCK_ESCALATION_MAX = 0\nUSER_IP_LOCK_AUTOWHITELIST_PREFIX6 = 0\n",
       kKey,
       [](const Config& c) {
         // The default for the attempts is 0, so a rejected 101 leaves the network rule off
         // instead of clamping it to a limit. The first expected warning is for a 0 although 101
         // comes first in the text: warnings follow the loader's order, not the file's.
         EXPECT_EQ(c.NetLock, NetLockConfig());
         EXPECT_EQ(c.Escalation, EscalationConfig());
         EXPECT_EQ(c.UserIPLock.AutowhitelistPrefix6, 128);
       },
       // In the order the keys are read.
       {"Value in config file is out of range 0", "Value in config file is out of range 101",
        "Value in config file is out of range 129", "Value in config file is out of range 0",
        "Value in config file is out of range 0", "Value in config file is out of range 0"}},
      {"attempts above range takes default with warning",
       "USER_LOCK_ATTEMPTS = 101\n",
       kKey,
       [](const Config& c) { EXPECT_EQ(c.UserLock.Attempts, 10); },
       {"Value in config file is out of range 101"}},
      {"attempts zero switches the rule off",
       "USER_LOCK_ATTEMPTS = 0\n",
       kKey,
       [](const Config& c) {
         // Zero is inside the accepted range, so no warning is expected, unlike 101 in the row
         // above. The timeout and period keep their 300 seconds; the attempts alone make IsEnabled
         // false, and the IP rule is not affected.
         EXPECT_EQ(c.UserLock.Attempts, 0);
         EXPECT_FALSE(c.UserLock.IsEnabled());
         EXPECT_TRUE(c.IPLock.IsEnabled());
       },
       {}},
      {"minutes become seconds",
       "USER_LOCK_TIMEOUT = 30\nIP_LOCK_MINUTES=2\nUSER_IP_LOCK_AUTOWHITELIST_TIMEOUT=1\n",
       kKey,
       [](const Config& c) {
         // Three different keys are used so that the conversion is proved for a lock timeout (30
         // to 1800), a counting period (2 to 120) and the whitelisting time (1 to 60).
         EXPECT_EQ(c.UserLock.Timeout, 1800);
         EXPECT_EQ(c.IPLock.Period, 120);
         EXPECT_EQ(c.UserIPLock.AutowhitelistTimeout, 60);
       },
       {}},
      {"unparsable integer is silent, octal is read",
       "USER_LOCK_ATTEMPTS = abc\nIP_LOCK_ATTEMPTS = 010\n",
       kKey,
       [](const Config& c) {
         // A value that is not a number takes the default without a warning, whereas a number out
         // of range does warn. A leading zero selects base 8, so 010 is 8 and not 10.
         EXPECT_EQ(c.UserLock.Attempts, 10);
         EXPECT_EQ(c.IPLock.Attempts, 8);
       },
       {}},
      {"warnings follow the key order",
       "USER_IP_LOCK_AUTOWHITELIST_TIMEOUT = 10000000\nIP_LOCK_TIMEOUT = -1\nUSER_LOCK_MINUTES = "
       "0x7fffffffffffffff\n",
       kKey,
       [](const Config& c) {
         // The hexadecimal value is the largest int64_t. It parses and is then refused as a number
         // of minutes, which matters because 60 times that value would not fit the field. The file
         // lists the three keys in the reverse of the order in which the warnings are expected.
         EXPECT_EQ(c.UserLock.Period, 300);
         EXPECT_EQ(c.IPLock.Timeout, 300);
         EXPECT_EQ(c.UserIPLock.AutowhitelistTimeout, 20160 * 60);
       },
       {"Value in config file is out of range 9223372036854775807", "Value in config file is out of range -1",
        "Value in config file is out of range 10000000"}},
      {"sentry off", "sentry = off\n", kKey, [](const Config& c) { EXPECT_FALSE(c.IsSentryEnabled()); }, {}},
      {"empty sentry keeps the default",
       "sentry =\n",
       kKey,
       [](const Config& c) { EXPECT_TRUE(c.IsSentryEnabled()); },
       {}},
      {"sentry OFF is not off",
       "sentry = OFF\n",
       kKey,
       [](const Config& c) { EXPECT_TRUE(c.IsSentryEnabled()); },
       {}},
      {"name server gets port 53",
       "RBL_nameserver = 10.0.0.1\n",
       kKey,
       [](const Config& c) { EXPECT_EQ(c.ResolvConf, "10.0.0.1:53"); },
       {}},
      {"name server with port stays",
       "RBL_nameserver = 10.0.0.1:5353\n",
       kKey,
       [](const Config& c) { EXPECT_EQ(c.ResolvConf, "10.0.0.1:5353"); },
       {}},
      {"bare IPv6 name server stays",
       "RBL_nameserver = ::1\n",
       kKey,
       [](const Config& c) { EXPECT_EQ(c.ResolvConf, "::1"); },
       {}},
      {"two zones",
       "rbl = a.example, b.example\n",
       kKey,
       [](const Config& c) {
         // The list is split at the comma and the blank after it is dropped; a zone kept as "
         // b.example" would fail the comparison.
         EXPECT_EQ(c.RBL, (std::vector<std::string>{"a.example", "b.example"}));
       },
       {}},
      {"empty zone list gives default",
       "rbl =\n",
       kKey,
       [](const Config& c) { EXPECT_EQ(c.RBL, std::vector<std::string>{settings::kDefaultRblZone}); },
       {}},
      {"key file newline trimmed, inner kept",
       "",
       "  line1\nline2\n\n",
       [](const Config& c) { EXPECT_EQ(c.SharedKey, "line1\nline2"); },
       {}},
      {"whitespace key file gives fallback",
       "",
       " \n\t\n",
       [](const Config& c) { EXPECT_EQ(c.SharedKey, settings::kFallbackSharedKey); },
       {"Key file {dir}/key read error (default value used): empty"}},
      {"missing key file gives fallback",
       "",
       std::nullopt,
       [](const Config& c) { EXPECT_EQ(c.SharedKey, settings::kFallbackSharedKey); },
       {"Key file {dir}/key read error (default value used): open {dir}/key: no such file or directory"}},
      {"log file makes verbose",
       "log = /tmp/x.log\n",
       kKey,
       [](const Config& c) {
         // Both accessors test the same field, so naming a log file is the one way to get verbose
         // logging.
         EXPECT_TRUE(c.IsLogfileEnabled());
         EXPECT_TRUE(c.IsVerboseLoggingMode());
       },
       {}},
      {"keys below a section are ignored",
       "[main]\nUSER_LOCK_ATTEMPTS = 3\nsocket = /x\n",
       kKey,
       [](const Config& c) { EXPECT_EQ(c, withKey(Config(), c)); },
       {}},
      {"DEFAULT section is the unnamed one",
       "[x]\n[DEFAULT]\nUSER_LOCK_ATTEMPTS = 3\n",
       kKey,
       [](const Config& c) { EXPECT_EQ(c.UserLock.Attempts, 3); },
       {}},
      {"keys are case-sensitive",
       "user_lock_attempts = 3\nSOCKET = /x\n",
       kKey,
       [](const Config& c) { EXPECT_EQ(c, withKey(Config(), c)); },
       {}},
      {"boolean words",
       "send_stats = maybe\nfailure_watchdog_enabled = Off\n",
       kKey,
       [](const Config& c) {
         // "maybe" is not a boolean word, so the default of true stays and nothing is logged.
         // "Off" is understood despite its capital, whereas the sentry key compares with "off"
         // exactly and treats "OFF" as a value.
         EXPECT_TRUE(c.SendStats);
         EXPECT_FALSE(c.FailureWatchdogEnabled);
       },
       {}},
      {"unbounded integers keep zero and negatives",
       "RBL_timeout = 0\nidle_timeout = -5\ncpanel_ftp_auth_out_timeout=0\nfailure_watchdog_limit = 0\n"
       "failure_watchdog_period = 1_000\nRBL_cache_size = 0x10\n",
       kKey,
       [](const Config& c) {
         // These keys have no range check: zero and negative numbers reach the Config unchanged,
         // because their fields give such values a meaning of their own, such as no idle limit for
         // -5.
         EXPECT_EQ(c.RBLTimeout, 0);
         EXPECT_EQ(c.IdleTimeout, -5);
         EXPECT_EQ(c.CPanelFtpAuthOutTimeout, 0);
         EXPECT_EQ(c.FailureWatchdogLimit, 0);
         // Underscores between digits are accepted, so 1_000 reads as 1000.
         EXPECT_EQ(c.FailureWatchdogPeriod, 1000);
         // The 0x prefix selects base 16, so 0x10 reads as 16.
         EXPECT_EQ(c.RBLCacheSize, 16);
       },
       {}},
      {"every string key",
       "log = l\nsentry = s\nmod_db_path = d\nsocket = so\nwhitelisted_users_path = u\n"
       "whitelisted_user_ip_path = ui\ncpanel_ftp_auth_in_socket = i\ncpanel_ftp_auth_out_socket = o\n"
       "send_stats_success_agg_time = 7\nsend_stats_unsuccess_agg_time = 8\nRBL_cache_ttl = 9\n"
       "module_in_timeout = 10\ncpanel_ftp_auth_in_timeout = 11\ncpanel_ftp_auth_check_timeout = 12\n",
       kKey,
       [](const Config& c) {
         // Each key gets a value of its own, so two keys stored in each other's field would show
         // up. None of the paths exists, yet no warning is expected: the loader takes them as
         // plain text.
         EXPECT_EQ(c.LogFilename, "l");
         EXPECT_EQ(c.Sentry, "s");
         EXPECT_EQ(c.Database, "d");
         EXPECT_EQ(c.Socket, "so");
         EXPECT_EQ(c.UserLock.WhitelistFileName, "u");
         EXPECT_EQ(c.UserIPLock.LockConfig.WhitelistFileName, "ui");
         // The user and pair rules got file names above; this line shows that neither name leaks
         // into the IP rule.
         EXPECT_EQ(c.IPLock.WhitelistFileName, "");
         EXPECT_EQ(c.CPanelFtpAuthInSocket, "i");
         EXPECT_EQ(c.CPanelFtpAuthOutSocket, "o");
         EXPECT_EQ(c.SendStatsSuccessfulAggTime, 7);
         EXPECT_EQ(c.SendStatsUnsuccessfulAggTime, 8);
         EXPECT_EQ(c.RBLCacheTTL, 9);
         EXPECT_EQ(c.ModuleInTimeout, 10);
         EXPECT_EQ(c.CPanelFtpAuthInTimeout, 11);
         EXPECT_EQ(c.CPanelFtpAuthCheckTimeout, 12);
       },
       {}},
  };
  return all;
}

// Replaces each {dir} marker, 5 characters long, by the directory. The search starts again from
// the beginning after each replacement, so `dir` must not contain the marker itself or the loop
// would not end.
std::string expand(std::string s, const std::string& dir) {
  for (size_t p; (p = s.find("{dir}")) != std::string::npos;) s.replace(p, 5, dir);
  return s;
}

// Runs each row in a fresh directory, so no key file is left over from the row before; rows that
// want a missing key file depend on that.
TEST(ConfigLoadTest, Table) {
  for (const auto& c : cases()) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    if (c.keyFile) {
      dir.Write("key", *c.keyFile);
      // Owner-only access keeps the loader from adding its warning about a key open to any user,
      // which would upset the exact count of lines below.
      std::filesystem::permissions(dir.File("key"), std::filesystem::perms(0600));
    }
    // The key file line goes first because settings are read only before a section header: after a
    // row's "[main]" it would be ignored and the default path used.
    std::string path = dir.Write("zlk.ini", "shared_key_file = " + dir.File("key") + "\n" + c.ini);

    testing::LogCapture logs(log::Level::Warning);
    auto cfg = ConfigLoad(path);
    // An ASSERT leaves the whole test, so a row that fails to load also stops the rows after it.
    // It has to, since the lines below dereference the result.
    ASSERT_TRUE(cfg.has_value()) << cfg.error().Message();
    // Checked here because withKey copies this field from the loaded Config and so cannot notice a
    // wrong path.
    EXPECT_EQ((*cfg)->SharedKeyFile, dir.File("key"));
    c.check(**cfg);

    auto lines = logs.Lines();
    // The sizes must be equal before the loop, which uses one index for both lists.
    ASSERT_EQ(lines.size(), c.warnings.size()) << logs.Text();
    for (size_t i = 0; i < lines.size(); ++i) {
      EXPECT_NE(lines[i].find("level=warning"), std::string::npos) << lines[i];
      std::string msg = expand(c.warnings[i], dir.Path());
      // The closing quote is part of the search, so the message must match in full; other fields
      // on the line are left free.
      EXPECT_NE(lines[i].find("msg=\"" + msg + "\""), std::string::npos) << lines[i] << " wants " << msg;
    }
  }
}

// Whoever reads the key can sign module requests: a key any user can read or write is
// still used, with a warning naming the file and its mode.
// The shipped files turn the rules beyond the three counters on with the recommended values,
// every one of them in range (a value out of range would silently be the default, off).
TEST(ConfigLoadTest, ShippedConfigurationsCarryTheRecommendedRules) {
  for (const char* file : {"/packaging/zlk.ini", "/examples/dev.ini"}) {
    SCOPED_TRACE(file);
    testing::LogCapture logs(log::Level::Warning);
    auto cfg = ConfigLoad(std::string(ZLK_SOURCE_DIR) + file);
    // The files come from the source tree through ZLK_SOURCE_DIR, so editing a shipped value means
    // editing the expectations here as well.
    ASSERT_TRUE(cfg.has_value()) << cfg.error().Message();
    const Config& c = **cfg;
    EXPECT_EQ(c.NetLock.LockConfig,
              (LockConfig{.Timeout = 1800, .Attempts = 30, .Period = 600, .WhitelistFileName = ""}));
    EXPECT_EQ(c.NetLock.Prefix6, 64);
    EXPECT_EQ(c.NetLock.Prefix4, 32);
    EXPECT_EQ(c.Escalation, (EscalationConfig{.Factor = 2, .MaxSeconds = 1440 * 60}));
    // The default is 128 and the default for the IP attempts is 10, so these two lines pass only
    // if the file really sets the values. The prefixes 64 and 32 above equal the defaults and
    // would pass without a setting.
    EXPECT_EQ(c.UserIPLock.AutowhitelistPrefix6, 64);
    EXPECT_EQ(c.IPLock.Attempts, 20);
    // Only range warnings count as a failure. Others, such as one about a shared key file that
    // this machine does not have, are let through.
    EXPECT_FALSE(logs.Contains("out of range")) << logs.Text();
  }
}

// Shows that only the last octal digit of the mode decides: a group may read and write (0660)
// without a warning, while read alone (0604) or write alone (0602) for others is enough to cause
// one.
TEST(ConfigLoadTest, KeyFileOpenToAllWarns) {
  struct Case {
    unsigned mode;
    bool warns;
  };
  const Case cases[] = {{0600, false}, {0640, false}, {0660, false}, {0400, false},
                        {0644, true},  {0604, true},  {0602, true},  {0666, true}};
  for (const auto& c : cases) {
    testing::TempDir dir;
    dir.Write("key", "s3cret\n");
    // Set explicitly after the write, because the mode of a newly created file depends on the
    // umask of whoever runs the test.
    std::filesystem::permissions(dir.File("key"), std::filesystem::perms(c.mode));
    std::string path = dir.Write("zlk.ini", "shared_key_file = " + dir.File("key") + "\n");
    testing::LogCapture logs(log::Level::Warning);
    auto cfg = ConfigLoad(path);
    ASSERT_TRUE(cfg.has_value()) << cfg.error().Message();
    // Checked for each mode, so a warning never replaces the key by the fallback.
    EXPECT_EQ((*cfg)->SharedKey, "s3cret") << std::oct << c.mode;
    auto lines = logs.Lines();
    ASSERT_EQ(lines.size(), c.warns ? 1u : 0u) << std::oct << c.mode << " " << logs.Text();
    if (!c.warns) continue;
    // Four octal digits with a leading zero, so mode 0644 is expected in the log as "0644" and not
    // as 644 or as decimal 420.
    const std::string mode = fmt::format("{:04o}", c.mode);
    EXPECT_NE(lines[0].find("level=warning"), std::string::npos) << lines[0];
    EXPECT_NE(
        lines[0].find("msg=\"Key file " + dir.File("key") + " can be read or written by any user (mode " +
                      mode + "); make it 0640 or stricter\""),
        std::string::npos)
        << lines[0];
    EXPECT_NE(lines[0].find("filename=" + dir.File("key")), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find("mode=" + mode), std::string::npos) << lines[0];
  }
}

// Lock sharing: off unless fleet_redis is set, and off again (with one warning naming the
// key) for any value that would leave it half working.
TEST(ConfigLoadTest, FleetKeys) {
  struct FleetCase {
    const char* name;
    std::string ini;
    // Written to the file "pw". The rows about the spray key use the same file for that key, by
    // naming {dir}/pw in fleet_spray_key_file.
    std::optional<std::string> passwordFile;
    std::optional<FleetConfig> want;  // nullopt: off
    std::string warning;              // part of the one warning, or "" for none
    // The fleet key file's text; a case whose text names no fleet_key_file gets this
    // file as its key.
    std::string fleetKey = kFleetKey;
  };
  // Builds the expected result from the defaults plus the standard key, so a row states only what
  // its settings change.
  auto on = [](std::function<void(FleetConfig&)> f) {
    FleetConfig c;
    c.Key = kFleetKey;
    f(c);
    return std::optional<FleetConfig>(c);
  };
  const FleetCase cases[] = {
      {"absent: off without a word", "fleet_name = x\n", std::nullopt, std::nullopt, ""},
      {"unix socket path", "fleet_redis = /run/redis/redis.sock\n", std::nullopt, on([](FleetConfig& c) {
         // For a socket path, RedisHost and RedisPort are expected to keep their defaults, an
         // empty text and 0.
         c.Redis = "/run/redis/redis.sock";
         c.RedisIsUnix = true;
       }),
       ""},
      {"unix: prefix, name, both kinds, password",
       "fleet_redis = unix:/r.sock\nfleet_name = prod-eu.1\nfleet_share = ip, account\n"
       "fleet_password_file = {dir}/pw\n",
       "  pa ss\n", on([](FleetConfig& c) {
         // The "unix:" prefix is removed before the path is stored. The password loses the white
         // space around it but keeps the blank inside: "  pa ss\n" becomes "pa ss".
         c.Redis = "/r.sock";
         c.RedisIsUnix = true;
         c.Name = "prod-eu.1";
         c.ShareAccount = true;
         c.Password = "pa ss";
       }),
       ""},
      {"IPv4 and port", "fleet_redis = 192.0.2.5:6379\nfleet_share = account\n", std::nullopt,
       on([](FleetConfig& c) {
         c.Redis = "192.0.2.5:6379";
         c.RedisHost = "192.0.2.5";
         c.RedisPort = 6379;
         // fleet_share replaces the default set and does not add to it, so naming only "account"
         // switches the sharing of IP locks off.
         c.ShareIP = false;
         c.ShareAccount = true;
       }),
       ""},
      {"bracketed IPv6 and port", "fleet_redis = [2001:db8::5]:6380\n", std::nullopt, on([](FleetConfig& c) {
         // Redis keeps the text as configured, with brackets and port, while RedisHost holds the
         // bare address.
         c.Redis = "[2001:db8::5]:6380";
         c.RedisHost = "2001:db8::5";
         c.RedisPort = 6380;
       }),
       ""},
      {"TLS is not offered", "fleet_redis = rediss://192.0.2.5:6379\n", std::nullopt, std::nullopt, "TLS"},
      {"host name", "fleet_redis = redis.example:6379\n", std::nullopt, std::nullopt, "fleet_redis"},
      {"no port", "fleet_redis = 192.0.2.5\n", std::nullopt, std::nullopt, "fleet_redis"},
      {"port out of range", "fleet_redis = 192.0.2.5:70000\n", std::nullopt, std::nullopt, "fleet_redis"},
      {"glob in name", "fleet_redis = /r.sock\nfleet_name = a*\n", std::nullopt, std::nullopt, "fleet_name"},
      {"unknown kind", "fleet_redis = /r.sock\nfleet_share = ip, pair\n", std::nullopt, std::nullopt,
       "fleet_share"},
      {"missing password file", "fleet_redis = /r.sock\nfleet_password_file = {dir}/none\n", std::nullopt,
       std::nullopt, "fleet_password_file"},
      {"empty password file", "fleet_redis = /r.sock\nfleet_password_file = {dir}/pw\n", " \n", std::nullopt,
       "fleet_password_file"},
      // Unsigned trust is no mode: without a usable key the fleet stays off.
      {"no key file", "fleet_redis = /r.sock\nfleet_key_file =\n", std::nullopt, std::nullopt,
       "fleet_key_file"},
      {"missing key file", "fleet_redis = /r.sock\nfleet_key_file = {dir}/none\n", std::nullopt, std::nullopt,
       "fleet_key_file"},
      {"short key", "fleet_redis = /r.sock\n", std::nullopt, std::nullopt, "fleet_key_file", "  short-key\n"},
      {"key trimmed", "fleet_redis = /r.sock\n", std::nullopt, on([](FleetConfig& c) {
         // Nothing is set for the key here: `on` already expects it without the white space that
         // surrounds it in this row's file.
         c.Redis = "/r.sock";
         c.RedisIsUnix = true;
       }),
       "", std::string("\n ") + kFleetKey + " \n"},
      // The spray key is optional; one that is named but unusable leaves the fleet off.
      {"spray key trimmed", "fleet_redis = /r.sock\nfleet_spray_key_file = {dir}/pw\n",
       std::string("\n spray-") + kFleetKey + "\n", on([](FleetConfig& c) {
         // The stored key is 38 characters, the prefix "spray-" and the 32 of the fleet key; the
         // row below with only "spray" in the file is refused as too short.
         c.Redis = "/r.sock";
         c.RedisIsUnix = true;
         c.SprayKey = std::string("spray-") + kFleetKey;
       }),
       ""},
      {"missing spray key file", "fleet_redis = /r.sock\nfleet_spray_key_file = {dir}/none\n", std::nullopt,
       std::nullopt, "fleet_spray_key_file"},
      {"short spray key", "fleet_redis = /r.sock\nfleet_spray_key_file = {dir}/pw\n", "spray\n", std::nullopt,
       "fleet_spray_key_file"},
  };
  for (const FleetCase& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    dir.Write("key", kKey);
    // Private, as a deployed key is: a key open to all adds a warning of its own.
    std::filesystem::permissions(dir.File("key"),
                                 std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    if (c.passwordFile) dir.Write("pw", *c.passwordFile);
    std::string ini = c.ini;
    // Rows that test the key setting name it themselves, even if empty, and are left alone. The
    // text "fleet_spray_key_file" does not contain the searched name, so the spray rows still get
    // a valid fleet key and fail, if they do, for the spray key only.
    if (ini.find("fleet_key_file") == std::string::npos) {
      ini += "fleet_key_file = {dir}/fleet.key\n";
      dir.Write("fleet.key", c.fleetKey);
    }
    std::string path =
        dir.Write("zlk.ini", "shared_key_file = " + dir.File("key") + "\n" + expand(ini, dir.Path()));
    testing::LogCapture logs(log::Level::Warning);
    auto cfg = ConfigLoad(path);
    ASSERT_TRUE(cfg.has_value()) << cfg.error().Message();
    if (c.want) {
      EXPECT_EQ((*cfg)->Fleet, *c.want);
      EXPECT_TRUE((*cfg)->Fleet.IsEnabled());
    } else {
      // Off means the whole struct is back at its defaults, not just an empty Redis: in the first
      // row even the given name "x" is dropped for "zlk".
      EXPECT_EQ((*cfg)->Fleet, FleetConfig());
      EXPECT_FALSE((*cfg)->Fleet.IsEnabled());
    }
    auto lines = logs.Lines();
    if (c.warning.empty()) {
      EXPECT_TRUE(lines.empty()) << logs.Text();
    } else {
      // Exactly one line, so a refused setting must not set off further warnings about the
      // remaining fleet keys.
      ASSERT_EQ(lines.size(), 1u) << logs.Text();
      EXPECT_NE(lines[0].find(c.warning), std::string::npos) << lines[0];
      EXPECT_NE(lines[0].find("lock sharing stays off"), std::string::npos) << lines[0];
    }
  }
}

// The scraper's endpoint: off by default and when "off"; an address that is not one to
// listen on leaves it off with a warning naming the key and the reason (never a wider listener).
TEST(ConfigLoadTest, MetricsListen) {
  // An empty host has two meanings, told apart by `off`: switched off by the operator, which must
  // stay silent, or refused, which must be logged.
  struct ListenCase {
    const char* value;
    std::string host;  // empty: refused (or off when `off`)
    int port = 0;
    bool off = false;
  };
  // The ports 0 and 65536 lie just outside the valid range of 1 to 65535. An IPv6 address needs
  // brackets, since in "::1:9101" the port cannot be told from the address. An address other than
  // loopback is accepted here, unlike for the policy endpoint.
  const std::vector<ListenCase> cases = {
      {"", "", 0, true},
      {"off", "", 0, true},
      {"127.0.0.1:9101", "127.0.0.1", 9101},
      {"[::1]:9101", "::1", 9101},
      {"192.0.2.7:80", "192.0.2.7", 80},
      {"0.0.0.0:9101", ""},
      {"[::]:9101", ""},
      {"::1:9101", ""},
      {"localhost:9101", ""},
      {"127.0.0.1", ""},
      {"127.0.0.1:0", ""},
      {"127.0.0.1:65536", ""},
      {"127.0.0.1:port", ""},
  };
  for (const ListenCase& c : cases) {
    SCOPED_TRACE(c.value);
    testing::TempDir dir;
    std::string path = dir.Write("zlk.ini", std::string("metrics_listen = ") + c.value + "\n");
    // The INI text names no shared key file, so the default path is tried and may cause a warning
    // of its own. The checks below therefore search the log for text and do not count lines.
    testing::LogCapture logs;
    auto cfg = ConfigLoad(path);
    if (c.off) {
      ASSERT_TRUE(cfg.has_value());
      EXPECT_EQ((*cfg)->MetricsListen, "");
      EXPECT_EQ((*cfg)->MetricsPort, 0);
      EXPECT_EQ(logs.Text().find("metrics_listen"), std::string::npos) << logs.Text();
    } else if (c.host.empty()) {
      ASSERT_TRUE(cfg.has_value()) << cfg.error().Message();
      // A refused value is cleared and not kept as text, so code that tests MetricsListen for
      // emptiness sees the endpoint as off.
      EXPECT_EQ((*cfg)->MetricsListen, "");
      EXPECT_EQ((*cfg)->MetricsPort, 0);
      const std::string said = logs.Text();
      // The log writes the message in quotes, so a quote inside it appears with a backslash before
      // it; the search text has to contain both characters.
      EXPECT_NE(said.find(std::string("metrics_listen \\\"") + c.value), std::string::npos) << said;
      EXPECT_NE(said.find("the metrics endpoint stays off"), std::string::npos) << said;
    } else {
      ASSERT_TRUE(cfg.has_value()) << cfg.error().Message();
      EXPECT_EQ((*cfg)->MetricsListen, c.value);
      EXPECT_EQ((*cfg)->MetricsHost, c.host);
      EXPECT_EQ((*cfg)->MetricsPort, c.port);
    }
  }
}

// Dovecot's policy endpoint: a socket path or a loopback address, and only with a key; any
// other value leaves it off with a warning naming the key.
TEST(ConfigLoadTest, PolicyListen) {
  struct Case {
    std::string listen;
    bool withKey;
    std::string host;  // the endpoint's address ("" for a socket path)
    bool served;
    std::string warning;  // "" for none
  };
  const std::vector<Case> cases = {
      {"", true, "", false, ""},
      {"off", true, "", false, ""},
      {"127.0.0.1:9102", true, "127.0.0.1", true, ""},
      {"127.0.0.2:9102", true, "127.0.0.2", true, ""},
      {"[::1]:9102", true, "::1", true, ""},
      {"/run/zlk/policy.sock", true, "", true, ""},
      {"192.0.2.7:9102", true, "", false, "is not a loopback address"},
      {"0.0.0.0:9102", true, "", false, "is not a loopback address"},
      {"localhost:9102", true, "", false, "host names are not resolved"},
      {"127.0.0.1:0", true, "", false, "has no valid port"},
      {"127.0.0.1:9102", false, "", false, "policy_api_key_file is not set"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.listen + (c.withKey ? " with a key" : " without a key"));
    testing::TempDir dir;
    // Written for each row, including the one without a key: there the file exists but no setting
    // points to it, so the setting is what is being tested.
    std::string key = dir.Write("policy.key", "  s3cret\n");
    std::string text = "policy_listen = " + c.listen + "\n";
    if (c.withKey) text += "policy_api_key_file = " + key + "\n";
    testing::LogCapture logs;
    auto cfg = ConfigLoad(dir.Write("zlk.ini", text));
    ASSERT_TRUE(cfg.has_value()) << cfg.error().Message();
    // A refused address and the word "off" both end as an empty PolicyListen, so only the log
    // tells them apart.
    EXPECT_EQ((*cfg)->PolicyListen, c.served ? c.listen : "");
    EXPECT_EQ((*cfg)->PolicyHost, c.host);
    // The key is expected without its white space, and only with a served endpoint: in the rows
    // that are off or refused it stays empty even though the file was named.
    EXPECT_EQ((*cfg)->PolicyAPIKey, c.served ? "s3cret" : "");
    if (c.warning.empty()) {
      EXPECT_EQ(logs.Text().find("policy"), std::string::npos) << logs.Text();
    } else {
      EXPECT_NE(logs.Text().find(c.warning), std::string::npos) << logs.Text();
      EXPECT_NE(logs.Text().find("the policy endpoint stays off"), std::string::npos) << logs.Text();
    }
  }
  // An empty or unreadable key file leaves it off as well.
  testing::TempDir dir;
  // The first file exists but is blank after trimming; the second is only a path, as nothing
  // writes it.
  for (const std::string& keyFile : {dir.Write("empty.key", "\n"), dir.File("missing.key")}) {
    testing::LogCapture logs;
    auto cfg = ConfigLoad(
        dir.Write("zlk.ini", "policy_listen = 127.0.0.1:9102\npolicy_api_key_file = " + keyFile + "\n"));
    ASSERT_TRUE(cfg.has_value());
    EXPECT_EQ((*cfg)->PolicyListen, "");
    EXPECT_NE(logs.Text().find("policy_api_key_file"), std::string::npos) << logs.Text();
  }
}

// A blank key file can be read, so there is no system error to report: the error field is present
// with an empty value, and the blank after "error=" in the search proves that. The file's name is
// logged as a field of its own besides the message.
TEST(ConfigLoadTest, KeyFileWarningFields) {
  testing::TempDir dir;
  dir.Write("key", "\n");
  std::string path = dir.Write("zlk.ini", "shared_key_file = " + dir.File("key") + "\n");
  testing::LogCapture logs;
  ASSERT_TRUE(ConfigLoad(path).has_value());
  auto lines = logs.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(" error= "), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("filename=" + dir.File("key")), std::string::npos) << lines[0];
}

// Covers the failures that give no Config at all: a missing file, a syntax error and a directory.
// A bad single value, by contrast, still loads.
TEST(ConfigLoadTest, UnreadableOrUnparsableFileFails) {
  testing::TempDir dir;
  auto missing = ConfigLoad(dir.File("none.ini"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Message(),
            "fail to read config: open " + dir.File("none.ini") + ": no such file or directory");
  // The reader's error is folded into the text only.
  EXPECT_EQ(missing.error().Errno(), 0);

  // The valid line before the broken header does not save the load: one syntax error fails the
  // whole file.
  auto bad = ConfigLoad(dir.Write("bad.ini", "socket = /x\n[broken\n"));
  ASSERT_FALSE(bad.has_value());
  // Only the loader's own prefix is compared, which leaves the parser free to word the rest.
  EXPECT_TRUE(bad.error().Message().starts_with("fail to read config: ")) << bad.error().Message();

  auto isDir = ConfigLoad(dir.Path());
  ASSERT_FALSE(isDir.has_value());
  EXPECT_NE(isDir.error().Message().find("is a directory"), std::string::npos) << isDir.error().Message();
}

TEST(ConfigLoadTest, AnyBytesNeverCrash) {
  testing::TempDir dir;
  dir.Write("key", kKey);
  // The fixed seed gives the same 100 texts on each run, so a failure can be repeated.
  std::mt19937 rng(11);
  testing::LogCapture logs;
  for (int i = 0; i < 100; ++i) {
    std::string text = "shared_key_file = " + dir.File("key") + "\n";
    size_t n = rng() % 300;
    // The cast keeps the low 8 bits, so line ends, NUL and bytes above 127 can all occur in the
    // text.
    for (size_t j = 0; j < n; ++j) text += static_cast<char>(rng());
    auto cfg = ConfigLoad(dir.Write("zlk.ini", text));
    // Random text may load or fail, and both are fine. If it loads, the zone list must not be
    // empty, which is a rule other code may rely on.
    if (cfg) {
      EXPECT_FALSE((*cfg)->RBL.empty());
    }
  }
}

// "auto" follows the host product: everything that talks to the product's services is on
// where its account document exists and off where it does not. Explicit values and an
// empty file do not depend on it.
TEST(ConfigLoadTest, AutoFollowsTheHostProduct) {
  testing::TempDir dir;
  dir.Write("key", kKey);
  const std::string autoIni = "shared_key_file = " + dir.File("key") +
                              "\nsentry = auto\nsend_stats = auto\nrbl = auto\nip_list_service = auto\n";
  const std::string explicitIni =
      "shared_key_file = " + dir.File("key") + "\nsentry = on\nsend_stats = false\nip_list_service = off\n";
  // Points the document's path into the temporary directory for the rest of the scope, so the
  // result does not depend on what is installed on this machine.
  ScopedAccountDoc doc(dir.File("account.json"));
  // The order matters: the document is written in the second round and never removed, so "absent"
  // has to be tested first.
  for (bool present : {false, true}) {
    SCOPED_TRACE(present ? "with the product" : "without the product");
    if (present) dir.Write("account.json", "{\"id\":\"s1\"}");
    EXPECT_EQ(HostProductPresent(), present);

    auto a = ConfigLoad(dir.Write("auto.ini", autoIni));
    ASSERT_TRUE(a.has_value());
    EXPECT_EQ((*a)->IsSentryEnabled(), present);
    EXPECT_EQ((*a)->SendStats, present);
    EXPECT_EQ((*a)->IPListQuery, present);
    // Without the product the checks are switched off through a timeout of 0, and the zone list
    // keeps its default, because that list is never empty.
    EXPECT_EQ((*a)->RBLTimeout, present ? 1 : 0);
    EXPECT_EQ((*a)->RBL, std::vector<std::string>{settings::kDefaultRblZone});
    if (present) {
      EXPECT_EQ((*a)->Sentry, Config().Sentry);
    }

    // The same values are expected in both rounds, which shows that an explicit setting does not
    // look at the product.
    auto e = ConfigLoad(dir.Write("explicit.ini", explicitIni));
    ASSERT_TRUE(e.has_value());
    EXPECT_TRUE((*e)->IsSentryEnabled());
    EXPECT_FALSE((*e)->SendStats);
    EXPECT_FALSE((*e)->IPListQuery);

    auto empty = ConfigLoad(dir.Write("empty.ini", "shared_key_file = " + dir.File("key") + "\n"));
    ASSERT_TRUE(empty.has_value());
    // An empty file must give the plain defaults in both rounds: a missing key is not the same as
    // "auto".
    EXPECT_EQ(**empty, withKey(Config(), **empty));
  }
  // A path through a plain file names no document.
  ScopedAccountDoc unreachable(dir.File("account.json/x"));
  // A missing document and an impossible path both count as absent, while a document that exists
  // but cannot be read counts as present.
  EXPECT_FALSE(HostProductPresent()) << "ENOTDIR: a file where a directory should be";
}

// What -t tells besides the warnings: keys no setting reads, with why.
TEST(ConfigCheckTest, NamesTheKeysThatAreNotRead) {
  testing::TempDir dir;
  dir.Write("key", kKey);
  // The text holds one key for each reason to be ignored: a misspelt name, an unknown name below
  // [DEFAULT], which still belongs to the unnamed section, and a real setting placed below
  // [extra].
  std::string path =
      dir.Write("zlk.ini", "shared_key_file = " + dir.File("key") +
                               "\nUSER_LOCK_ATTEMTPS = 3\nsocket = /s\n[DEFAULT]\nlog_level = 1\n"
                               "[extra]\nIP_LOCK_ATTEMPTS = 2\n");
  auto checked = ConfigCheck(path);
  ASSERT_TRUE(checked.has_value()) << checked.error().Message();
  EXPECT_EQ(checked->cfg->Socket, "/s");
  // The 2 given below [extra] must not take effect, so the default of 10 remains.
  EXPECT_EQ(checked->cfg->IPLock.Attempts, 10);
  // The two reasons have different wording, so that a user can tell a wrong name from a right name
  // in the wrong place.
  EXPECT_EQ(checked->ignored,
            (std::vector<std::string>{"key USER_LOCK_ATTEMTPS is not a setting: ignored",
                                      "key log_level is not a setting: ignored",
                                      "key IP_LOCK_ATTEMPTS in section [extra] is ignored: settings are read "
                                      "only before the first section header"}));

  auto clean = ConfigCheck(
      dir.Write("clean.ini", "shared_key_file = " + dir.File("key") + "\nmetrics_listen = off\n"));
  ASSERT_TRUE(clean.has_value());
  // The streamed text is evaluated only when the check fails, so front() is never called on an
  // empty list.
  EXPECT_TRUE(clean->ignored.empty()) << clean->ignored.front();
  // A file that cannot be parsed is an error here too, not a list of ignored keys.
  EXPECT_FALSE(ConfigCheck(dir.Write("bad.ini", "[broken\n")).has_value());
}

TEST(LockConfigTest, Accessors) {
  UserIPLockConfig u;
  u.AutowhitelistTimeout = 120;
  // Set only to show that the derived rule does not take over this file name.
  u.LockConfig.WhitelistFileName = "/w";
  EXPECT_TRUE(u.IsAutowhitelistEnabled());
  // One attempt is enough to set the mark, so a single login does it, and both durations come from
  // the whitelisting time of 120 seconds.
  EXPECT_EQ(u.ForgeAutowhitelistLockConfig(),
            (LockConfig{.Timeout = 120, .Attempts = 1, .Period = 120, .WhitelistFileName = ""}));
  EXPECT_EQ(u.ForgeAutowhitelistLockConfig().WhitelistFileName, "");
  u.AutowhitelistTimeout = 0;
  EXPECT_FALSE(u.IsAutowhitelistEnabled());

  // Switches off one field at a time, so each of the three conditions is shown to matter by
  // itself. The period of -1 shows that a value must be above zero and not merely different from
  // it.
  for (auto [t, a, p, want] :
       {std::tuple{1, 1, 1, true}, {0, 1, 1, false}, {1, 0, 1, false}, {1, 1, -1, false}}) {
    EXPECT_EQ((LockConfig{.Timeout = t, .Attempts = a, .Period = p, .WhitelistFileName = ""}).IsEnabled(),
              want);
  }
}

}  // namespace
}  // namespace zlk::config
