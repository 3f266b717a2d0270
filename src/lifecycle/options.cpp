#include "lifecycle/options.hpp"

#include "config/values.hpp"

namespace zlk::lifecycle {

CommandLine ParseCommandLine(const std::vector<std::string>& args, const std::string& defaultIni) {
  CommandLine out;
  out.iniPath = defaultIni;
  bool check = false, version = false;
  auto bad = [&](std::string msg) {
    out.outcome = CommandLine::kBad;
    out.error = std::move(msg);
    return out;
  };
  for (size_t i = 0; i < args.size(); ++i) {
    std::string_view a = args[i];
    if (a.size() < 2 || a[0] != '-') break;  // the first non-option ends the options ("-" too)
    size_t dashes = a[1] == '-' ? 2 : 1;
    if (dashes == 2 && a.size() == 2) break;  // "--" ends the options
    std::string_view name = a.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') return bad("bad flag syntax: " + std::string(a));

    std::string_view value;
    size_t eq = name.find('=');
    bool hasValue = eq != std::string_view::npos;
    if (hasValue) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    if (name == "h" || name == "help") {
      out.outcome = CommandLine::kHelp;
      return out;
    }
    if (name == "t" || name == "version") {
      // A switch takes its value only after "=": "-t false" is -t followed by an argument.
      bool on = true;
      if (hasValue) {
        auto b = config::ParseBool(value);
        if (!b) {
          return bad("invalid boolean value \"" + std::string(value) + "\" for -" + std::string(name) +
                     ": parse error");
        }
        on = *b;
      }
      (name == "t" ? check : version) = on;
      continue;
    }
    if (name != "f") return bad("flag provided but not defined: -" + std::string(name));
    if (!hasValue) {
      if (i + 1 >= args.size()) return bad("flag needs an argument: -f");
      value = args[++i];
    }
    out.iniPath = std::string(value);
  }
  if (version) {
    out.outcome = CommandLine::kVersion;
  } else if (check) {
    out.outcome = CommandLine::kCheck;
  }
  return out;
}

std::string Usage(std::string_view program, const std::string& defaultIni) {
  return "Usage of " + std::string(program) + ":\n  -f string\n    \tini file path (default \"" + defaultIni +
         "\")\n"
         "  -t\tcheck the ini file and exit: each problem is printed, status 0 when an agent can run on it, "
         "1 "
         "when not\n"
         "  -version\n    \tprint the version and exit\n"
         "\n"
         "  " +
         std::string(program) +
         " ctl COMMAND [ARGS]\n    \tthe operator's commands (status, list, explain, unlock, metrics) over "
         "the "
         "agent's admin socket, for root; \"ctl --help\" lists them\n";
}

}  // namespace zlk::lifecycle
