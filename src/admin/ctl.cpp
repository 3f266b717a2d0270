/*
 * Implements the command line client that talks to the agent over its Unix socket. RunCtl turns
 * the arguments into one JSON request, ask() sends it and waits for one JSON reply line, and a
 * print function for the command lays the reply out as text unless raw JSON was asked for. The
 * small readers num, str, sub and boolean stand between the reply and the printers: a missing or
 * wrongly typed field becomes a zero, an empty text, an empty object or false, so a partial reply
 * still prints. The exit status is 0 for an accepted reply or help, 1 when the request could not
 * be made or was refused, and 2 for a usage mistake.
 */
#include "admin/ctl.hpp"

#include <fmt/format.h>

#include <array>
#include <charconv>
#include <ctime>
#include <nlohmann/json.hpp>
#include <optional>

#include "base/display_text.hpp"
#include "net/conn.hpp"
#include "zlk/settings.hpp"

namespace zlk::admin {

using nlohmann::json;

namespace {

// One deadline, set once before the write and not renewed between reads, so a reply trickling in
// does not extend the wait.
constexpr auto kReplyWait = std::chrono::seconds(30);

constexpr const char* kUsage =
    "usage: zelkora-pam ctl [--socket PATH] [--json] COMMAND [ARGS]\n"
    "\n"
    "commands:\n"
    "  status                    version, lock rules, locked subjects, store size\n"
    "  list [--locked] [--accounts|--ips|--pairs|--networks|--autowhitelisted|--escalations] [--limit N]\n"
    "                            subjects in the store with their lock end and attempts\n"
    "  unlock SUBJECT [--account] [--all-pairs]\n"
    "                            remove the records that lock ACCOUNT, IP, NETWORK/BITS or ACCOUNT@IP\n"
    "                            and their escalation levels\n"
    "  explain ACCOUNT [IP] [--live]\n"
    "                            what the next check would answer, and why, step by step\n"
    "  metrics                   the metrics in the Prometheus text format\n"
    "\n"
    "Run 'zelkora-pam ctl COMMAND --help' for a command's options.\n";

// An empty or unknown command falls through to the general usage text, so callers may pass
// whatever they have parsed so far.
const char* commandHelp(const std::string& cmd) {
  if (cmd == "status") return "usage: zelkora-pam ctl status [--json]\n";
  if (cmd == "list") {
    return "usage: zelkora-pam ctl list [--locked] [--accounts|--ips|--pairs|--networks|--autowhitelisted|"
           "--escalations] [--limit N] [--json]\n"
           "  --locked           only subjects whose lock is in force, and the marked pairs they let "
           "through\n"
           "  --autowhitelisted  only the auto-whitelisted pairs, to which no lock applies\n"
           "  --limit N          at most N subjects (default 1000)\n";
  }
  if (cmd == "unlock") {
    return "usage: zelkora-pam ctl unlock ACCOUNT|IP|NETWORK/BITS|ACCOUNT@IP [--account] [--all-pairs] "
           "[--json]\n"
           "  --account          take SUBJECT as an account name even if it looks like an IP or a network\n"
           "  --all-pairs        also remove every account/IP pair record of the account or IP\n";
  }
  if (cmd == "metrics") return "usage: zelkora-pam ctl metrics\n";
  if (cmd == "explain") {
    return "usage: zelkora-pam ctl explain ACCOUNT [IP] [--live] [--json]\n"
           "  --live             also ask the IP-list service and the blocklist now\n";
  }
  return kUsage;
}

// Client text is shown escaped, so a hostile account name cannot forge lines of a table
// on the operator's terminal, nor hide or reorder part of one: control characters,
// backslashes and stray bytes as \xNN, the characters that show as nothing or reorder the
// text around them as \uNNNN.
std::string printable(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    char32_t cp = 0;
    const size_t n = DecodeUtf8(s, i, &cp);
    // Only one byte is escaped when nothing could be decoded, and scanning resumes at the next
    // byte, so a broken sequence cannot swallow the good character after it. The backslash is
    // escaped too, which keeps the output unambiguous: a newline shows as \x0a, while a name
    // holding those four characters literally shows as \x5cx0a.
    if (n == 0 || c < 0x20 || c == 0x7f || c == '\\') {
      out += fmt::format("\\x{:02x}", c);
      ++i;
      continue;
    }
    if (IsHiddenCodePoint(cp)) {
      AppendUEscape(out, cp);
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  return out;
}

// Zero stands for "no such time" and shows as a dash, which is also what a missing field gives
// through num(). Other values are seconds since the epoch, written in UTC: 86400 gives
// 1970-01-02T00:00:00Z.
std::string when(int64_t unix) {
  if (unix == 0) return "-";
  std::time_t t = unix;
  std::tm tm{};
  gmtime_r(&t, &tm);
  std::array<char, 32> buf{};
  std::strftime(buf.data(), buf.size(), "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf.data();
}

// Looking up a key in a value that is not an object finds nothing rather than throwing, so this
// also works on whatever sub() returned. Fractions, strings and null count as missing and give 0.
int64_t num(const json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_number_integer() ? it->get<int64_t>() : 0;
}

// The text comes back exactly as received; escaping it for the terminal is the caller's step,
// through printable().
std::string str(const json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Returns a reference into `j`, or to one shared empty object that lives until the program ends.
// `j` must therefore outlive the result, so don't pass a temporary. Looping over the empty object
// does nothing and lookups in it give the defaults, which lets calls be chained without checks.
const json& sub(const json& j, const char* key) {
  static const json empty = json::object();
  auto it = j.find(key);
  return it != j.end() && (it->is_object() || it->is_array()) ? *it : empty;
}

// Only a real JSON true counts; the number 1 or the string "true" reads as false.
bool boolean(const json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_boolean() && it->get<bool>();
}

// An escalation record names the kind of its subject in "of", so that replaces the kind before the
// choice: an escalation of kind "net" prints its network. Any kind not tested for, a missing one
// included, prints as account@ip.
std::string subjectText(const json& s) {
  std::string kind = str(s, "kind");
  if (kind == "escalation") kind = str(s, "of");
  if (kind == "net") return printable(str(s, "network"));
  if (kind == "ip") return printable(str(s, "ip"));
  if (kind == "account") return printable(str(s, "account"));
  return printable(str(s, "account")) + "@" + printable(str(s, "ip"));
}

void printStatus(const json& r, std::FILE* out) {
  fmt::print(out, "version:     {}\n", str(r, "version"));
  fmt::print(out, "started:     {}\n", when(num(r, "started_at")));
  fmt::print(out, "store:       {} ({} bytes)\n", printable(str(r, "store")), num(r, "store_bytes"));
  const json& rules = sub(r, "rules");
  for (const char* k : {"account", "ip", "pair", "net"}) {
    const json& x = sub(rules, k);
    if (boolean(x, "enabled")) {
      fmt::print(out, "rule {:<7} {} attempts in {}s lock for {}s\n", k, num(x, "attempts"),
                 num(x, "period_seconds"), num(x, "lock_seconds"));
    } else {
      fmt::print(out, "rule {:<7} off\n", k);
    }
  }
  // The prefix lengths only matter to the network rule, so they are left out while it is off.
  if (boolean(sub(rules, "net"), "enabled")) {
    fmt::print(out, "net prefix:  /{} of IPv6, /{} of IPv4\n", num(rules, "net_prefix6"),
               num(rules, "net_prefix4"));
  }
  // A factor of 1 would leave each lock at its normal length, so it counts as off, just as 0 or a
  // missing field does.
  if (num(rules, "escalation_factor") > 1) {
    fmt::print(out, "escalation:  x{} per lock in a row, at most {}s\n", num(rules, "escalation_factor"),
               num(rules, "escalation_max_seconds"));
  } else {
    fmt::print(out, "escalation:  off\n");
  }
  fmt::print(out, "autowhitelist: {}s\n", num(rules, "autowhitelist_seconds"));
  const json& locked = sub(r, "locked");
  fmt::print(out, "locked:      {} accounts, {} IPs, {} pairs, {} networks\n", num(locked, "account"),
             num(locked, "ip"), num(locked, "pair"), num(locked, "net"));
  fmt::print(out, "autowhitelisted: {} pairs, which no lock blocks\n", num(r, "autowhitelisted"));
  if (num(rules, "spray_accounts") > 0) {
    fmt::print(out, "spray:       {} password(s) marked sprayed (at {} accounts within {}s, for {}s)\n",
               num(r, "sprayed_passwords"), num(rules, "spray_accounts"), num(rules, "spray_window_seconds"),
               num(rules, "spray_lock_seconds"));
  } else {
    fmt::print(out, "spray:       off\n");
  }
  auto onoff = [&](const char* k) { return boolean(r, k) ? "on" : "off"; };
  fmt::print(out, "blocklist:   {}\nstatistics:  {}\nfleet:       {}\n", onoff("blocklist_checks"),
             onoff("statistics"), onoff("fleet"));

  const json& peers = sub(r, "peers");
  fmt::print(out, "\n{:<16} {:<28} {:<21} {}\n", "PEER", "STATE", "LAST ERROR AT", "LAST ERROR");
  // A peer that is missing from the reply, or empty, gets no row at all, whereas one that is
  // present but disabled gets a row saying "off".
  auto row = [&](const char* name, const char* key, const std::string& state) {
    const json& p = sub(peers, key);
    if (p.empty()) return;
    const std::string error = str(p, "last_error");
    fmt::print(out, "{:<16} {:<28} {:<21} {}\n", name, state, when(num(p, "last_error_at")),
               error.empty() ? "-" : printable(error));
  };
  auto enabled = [&](const char* key) { return boolean(sub(peers, key), "enabled"); };
  row("ip-list", "ip_list", enabled("ip_list") ? "on" : "off");
  row("blocklist", "blocklist", enabled("blocklist") ? "on" : "off");
  row("statistics", "statistics",
      enabled("statistics") ? "on, breaker " + str(sub(peers, "statistics"), "breaker") : std::string("off"));
  const json& rep = sub(peers, "error_reporting");
  row("error-reports", "error_reporting",
      enabled("error_reporting")
          ? fmt::format("on, {} queued, {} dropped", num(rep, "queued"), num(rep, "dropped"))
          : std::string("off"));
  row("fleet", "fleet", boolean(sub(peers, "fleet"), "connected") ? "connected" : "not connected");
  const json& module = sub(peers, "module");
  // Without a module entry this is 0, so neither the row nor the hint below appears.
  const int64_t wrong = num(module, "bad_signatures");
  row("module", "module", fmt::format("{} wrong signatures", wrong));
  if (wrong > 0) {
    fmt::print(
        out,
        "\nhint: {} module requests since the start had a wrong signature, and their logins went "
        "unchecked: the PAM module and the agent read different keys. The module's key_file= must name "
        "the agent's shared_key_file ({}), and the login service must be able to read it.\n",
        wrong, printable(str(module, "key_file")));
  }
}

// The column widths are minimums: a longer subject is printed whole and pushes the rest of its row
// to the right instead of being cut.
void printList(const json& r, std::FILE* out) {
  fmt::print(out, "{:<14} {:<40} {:<21} {:>8} {:<21} {:<10} {}\n", "KIND", "SUBJECT", "LOCKED UNTIL",
             "ATTEMPTS", "NEXT EXPIRY", "FROM", "NOT FOR");
  for (const json& s : sub(r, "subjects")) {
    if (str(s, "kind") == "escalation") {
      // A level, not a lock: which subject, and what its next lock would be.
      fmt::print(out, "{:<14} {:<40} {:<21} {:>8} {:<21} {}\n", "escalation/" + str(s, "of"), subjectText(s),
                 "-", num(s, "level"), when(num(s, "level_falls_at")), printable(str(s, "text")));
      continue;
    }
    // The presence of "origin" decides the FROM column, not its content; a record without the
    // field is shown as belonging to this host.
    const std::string origin = str(s, "origin");
    // Counts the pairs that this lock does not stop: 0 gives a dash, 1 gives "1 auto-whitelisted
    // pair", 3 gives "3 auto-whitelisted pairs".
    const int64_t passing = num(s, "autowhitelisted_pairs");
    const std::string notFor =
        passing == 0 ? "-" : fmt::format("{} auto-whitelisted pair{}", passing, passing == 1 ? "" : "s");
    fmt::print(out, "{:<14} {:<40} {:<21} {:>8} {:<21} {:<10} {}\n", str(s, "kind"), subjectText(s),
               when(num(s, "lock_end")), num(s, "attempts"), when(num(s, "next_expiry")),
               s.contains("origin") ? printable(origin) : "this host", notFor);
  }
  // Marks are no locks: they are what lets a pair through every lock, so they have a
  // section of their own.
  const json& marks = sub(r, "autowhitelisted");
  if (!marks.empty()) {
    fmt::print(out, "\n{:<55} {}\n", "AUTO-WHITELISTED PAIR (no lock applies)", "UNTIL");
    for (const json& m : marks) {
      fmt::print(out, "{:<55} {}\n", printable(str(m, "account")) + "@" + printable(str(m, "ip")),
                 when(num(m, "until")));
    }
  }
  if (boolean(r, "truncated")) fmt::print(out, "(more subjects not shown; raise --limit)\n");
}

// Finding nothing to remove is not an error: RunCtl still returns 0 after this message.
void printUnlock(const json& r, std::FILE* out) {
  const json& removed = sub(r, "removed");
  if (removed.empty()) {
    fmt::print(out, "nothing to remove for {}\n", subjectText(sub(r, "subject")));
    return;
  }
  for (const json& s : removed) {
    if (s.contains("origin")) {
      fmt::print(out, "removed {} {} shared by {} (on this host only; other hosts keep it)\n", str(s, "kind"),
                 subjectText(s), printable(str(s, "origin")));
    } else {
      fmt::print(out, "removed {} {}\n", str(s, "kind"), subjectText(s));
    }
  }
}

void printExplain(const json& r, std::FILE* out) {
  for (const json& s : sub(r, "steps")) {
    fmt::print(out, "{:<14} {}\n", printable(str(s, "step")), printable(str(s, "detail")));
  }
}

// Sends one request and returns the reply object, or an error text.
std::optional<json> ask(const std::string& socket, const json& req, std::string& error) {
  auto conn = net::DialUnix(socket, std::chrono::seconds(5));
  if (!conn) {
    error = fmt::format("cannot reach the agent at {} (is zelkora-pam running?): {}", socket,
                        conn.error().Message());
    return std::nullopt;
  }
  (*conn)->SetDeadline(net::DeadlineIn(kReplyWait));
  // A refusal may arrive (and the agent close) before the request is written: the reply
  // is read even when the write fails.
  auto sent = (*conn)->Write(req.dump() + "\n");
  std::string reply;
  std::array<char, 8192> buf{};
  // The request and the reply are one line each; dump() without an indent escapes line breaks
  // inside strings, so the newline added to the request is its only one. A failed read also ends
  // the loop, and whatever arrived is still parsed, so a complete object without its newline is
  // accepted.
  while (reply.find('\n') == std::string::npos) {
    auto n = (*conn)->Read(buf);
    if (!n) break;
    reply.append(buf.data(), *n);
  }
  // The last argument turns exceptions off: bad or empty text yields a discarded value, which the
  // tests below look for.
  json r = json::parse(reply, nullptr, false);
  // A write error is reported only when no usable reply came, because it then explains the silence
  // better than the messages below would. With a readable reply it is dropped, and the agent's own
  // answer decides.
  if ((r.is_discarded() || !r.is_object()) && !sent) {
    error = fmt::format("sending the request: {}", sent.error().Message());
    return std::nullopt;
  }
  if (r.is_discarded() || !r.is_object()) {
    error =
        reply.empty() ? "the agent closed the connection without a reply" : "the agent's reply is not JSON";
    return std::nullopt;
  }
  if (!boolean(r, "ok")) {
    error = fmt::format("the agent refused: {}", str(r, "error"));
    return std::nullopt;
  }
  return r;
}

// Gives the exit status for usage mistakes, so callers can return its result directly.
int usage(std::FILE* err, const std::string& message, const std::string& cmd = "") {
  fmt::print(err, "zelkora-pam ctl: {}\n{}", message, commandHelp(cmd));
  return 2;
}

}  // namespace

// Options and words may come in any order; the first word that is not an option is the command and
// the rest are its arguments. Options a command has no use for are accepted and left out of the
// request. Syntax is checked before the root test, and the socket is not touched until both have
// passed.
int RunCtl(const std::vector<std::string>& args, std::FILE* out, std::FILE* err, uid_t euid) {
  std::string socket = settings::kAdminSocket;
  bool asJson = false, help = false, live = false, locked = false, asAccount = false, allPairs = false;
  std::string cmd, kind;
  std::vector<std::string> positional;
  std::optional<int64_t> limit;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--socket" || a == "--limit") {
      if (i + 1 >= args.size()) return usage(err, a + " needs a value", cmd);
      // The next argument is taken as the value whatever it looks like, so "--limit -5" reaches
      // the range check below instead of being reported as an unknown option.
      const std::string& v = args[++i];
      if (a == "--socket") {
        socket = v;
      } else {
        int64_t n = 0;
        auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
        // The whole value has to be a number: "10x" stops at the x and is refused, as are an empty
        // value, one too large for 64 bits and a negative one. Zero passes.
        if (ec != std::errc() || p != v.data() + v.size() || n < 0)
          return usage(err, "bad --limit " + v, cmd);
        limit = n;
      }
    } else if (a == "--json") {
      asJson = true;
    } else if (a == "--help" || a == "-h") {
      help = true;
    } else if (a == "--locked") {
      locked = true;
    } else if (a == "--live") {
      live = true;
    } else if (a == "--account") {
      asAccount = true;
    } else if (a == "--all-pairs") {
      allPairs = true;
    } else if (a == "--accounts" || a == "--ips" || a == "--pairs" || a == "--autowhitelisted" ||
               a == "--networks" || a == "--escalations") {
      // Repeating the same kind option is refused too, since only a filled `kind` is tested.
      if (!kind.empty()) return usage(err, "give at most one kind of subject", cmd);
      kind = a == "--accounts"      ? "account"
             : a == "--ips"         ? "ip"
             : a == "--pairs"       ? "pair"
             : a == "--networks"    ? "net"
             : a == "--escalations" ? "escalation"
                                    : "autowhitelist";
    } else if (a.starts_with("-") && a != "-") {
      return usage(err, "unknown option " + a, cmd);
    } else if (cmd.empty()) {
      cmd = a;
    } else {
      positional.push_back(a);
    }
  }
  // Help is answered after all arguments are read, so it may stand before or after the command,
  // but a bad option still wins over it. It needs neither root nor a running agent.
  if (help) {
    std::fputs(commandHelp(cmd), out);
    return 0;
  }
  if (cmd.empty()) return usage(err, "no command given");

  json req{{"cmd", cmd}};
  if (cmd == "status" || cmd == "metrics") {
    if (!positional.empty()) return usage(err, "unexpected argument " + positional[0], cmd);
  } else if (cmd == "list") {
    if (!positional.empty()) return usage(err, "unexpected argument " + positional[0], cmd);
    if (!kind.empty()) req["kind"] = kind;
    req["locked"] = locked;
    // Sent only when given, which leaves the default to the agent.
    if (limit) req["limit"] = *limit;
  } else if (cmd == "unlock") {
    if (positional.size() != 1) return usage(err, "unlock takes one subject", cmd);
    req["subject"] = positional[0];
    req["as_account"] = asAccount;
    req["all_pairs"] = allPairs;
  } else if (cmd == "explain") {
    if (positional.empty() || positional.size() > 2)
      return usage(err, "explain takes an account and an IP", cmd);
    req["account"] = positional[0];
    // The field is always sent; an empty text means that no IP was given.
    req["ip"] = positional.size() > 1 ? positional[1] : "";
    req["live"] = live;
  } else {
    return usage(err, "unknown command " + cmd);
  }

  if (euid != 0) {
    fmt::print(err,
               "zelkora-pam ctl: needs root: the agent answers root only (try: sudo zelkora-pam ctl {})\n",
               cmd);
    return 1;
  }
  std::string error;
  auto reply = ask(socket, req, error);
  if (!reply) {
    fmt::print(err, "zelkora-pam ctl: {}\n", error);
    return 1;
  }
  // Tested before --json, so metrics come out as plain text even when JSON was asked for.
  if (cmd == "metrics") {
    std::fputs(str(*reply, "text").c_str(), out);
  } else if (asJson) {
    // ask() has already checked this field, so it would tell the reader nothing.
    reply->erase("ok");
    fmt::print(out, "{}\n", EscapeHiddenInJson(reply->dump(2, ' ', false, json::error_handler_t::replace)));
  } else if (cmd == "status") {
    printStatus(*reply, out);
  } else if (cmd == "list") {
    printList(*reply, out);
  } else if (cmd == "explain") {
    printExplain(*reply, out);
  } else {
    // Only unlock can get here, as unknown commands were turned away while the request was built.
    printUnlock(*reply, out);
  }
  return 0;
}

}  // namespace zlk::admin
