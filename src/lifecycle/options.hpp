// The command line: -f (the INI file), with the usual option-parser rules: "-f PATH",
// "-f=PATH", "--f PATH" or "--f=PATH"; "-h", "-help", "--h" or "--help" asks for the
// usage; parsing stops at the first argument that is not an option (or after "--"), and
// what follows is ignored. Two switches (also "-t=false" and the like): -t checks the
// configuration instead of running, -version prints the version.
// Thread-safety: pure functions.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace zlk::lifecycle {

struct CommandLine {
  enum Outcome { kRun, kHelp, kBad, kCheck, kVersion };
  Outcome outcome = kRun;
  std::string iniPath;  // for kRun and kCheck
  std::string error;    // for kBad, e.g. "flag provided but not defined: -x"
};

// Parses the arguments after the program name; `defaultIni` is used without -f.
CommandLine ParseCommandLine(const std::vector<std::string>& args, const std::string& defaultIni);

// The usage text, ending in a line feed; it names `ctl` too.
std::string Usage(std::string_view program, const std::string& defaultIni);

}  // namespace zlk::lifecycle
