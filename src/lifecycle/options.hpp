// The command line: one option, -f (the INI file), with the usual option-parser rules:
// "-f PATH", "-f=PATH", "--f PATH" or "--f=PATH"; "-h", "-help", "--h" or "--help" asks for
// the usage; parsing stops at the first argument that is not an option (or after "--"),
// and what follows is ignored.
// Thread-safety: pure functions.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace zlk::lifecycle {

struct CommandLine {
  enum Outcome { kRun, kHelp, kBad };
  Outcome outcome = kRun;
  std::string iniPath;  // for kRun
  std::string error;    // for kBad, e.g. "flag provided but not defined: -x"
};

// Parses the arguments after the program name; `defaultIni` is used without -f.
CommandLine ParseCommandLine(const std::vector<std::string>& args, const std::string& defaultIni);

// The usage text, ending in a line feed.
std::string Usage(std::string_view program, const std::string& defaultIni);

}  // namespace zlk::lifecycle
