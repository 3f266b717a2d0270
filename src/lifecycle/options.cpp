/*
 * Scans the arguments once from the left, splits each option into a name and an optional value,
 * and returns at the first help request or error. A repeated -f overwrites the earlier path.
 */
#include "lifecycle/options.hpp"

namespace zlk::lifecycle {

CommandLine ParseCommandLine(const std::vector<std::string>& args, const std::string& defaultIni) {
  CommandLine out;
  out.iniPath = defaultIni;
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
    // For "---f" two dashes are stripped and "-f" remains, which is refused here.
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
    if (name != "f") return bad("flag provided but not defined: -" + std::string(name));
    if (!hasValue) {
      if (i + 1 >= args.size()) return bad("flag needs an argument: -f");
      // The next argument is taken whatever it looks like, so "-f -h" sets the path to "-h"; the
      // increment keeps it from being parsed again.
      value = args[++i];
    }
    out.iniPath = std::string(value);
  }
  return out;
}

std::string Usage(std::string_view program, const std::string& defaultIni) {
  return "Usage of " + std::string(program) + ":\n  -f string\n    \tini file path (default \"" + defaultIni +
         "\")\n";
}

}  // namespace zlk::lifecycle
