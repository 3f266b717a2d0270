#include "lifecycle/options.hpp"

#include <gtest/gtest.h>

namespace zlk::lifecycle {
namespace {

TEST(CommandLineTest, Table) {
  using V = std::vector<std::string>;
  struct Case {
    V args;
    CommandLine::Outcome outcome;
    std::string pathOrError;
  };
  const Case cases[] = {
      {{}, CommandLine::kRun, "/default.ini"},
      {{"-f", "/x.ini"}, CommandLine::kRun, "/x.ini"},
      {{"-f=/x.ini"}, CommandLine::kRun, "/x.ini"},
      {{"--f", "/x.ini"}, CommandLine::kRun, "/x.ini"},
      {{"--f=/x.ini"}, CommandLine::kRun, "/x.ini"},
      {{"-f", "/a", "-f", "/b"}, CommandLine::kRun, "/b"},
      {{"-f", "-h"}, CommandLine::kRun, "-h"},
      {{"-f="}, CommandLine::kRun, ""},
      {{"rest", "-x"}, CommandLine::kRun, "/default.ini"},
      {{"-f", "/x", "rest", "-x"}, CommandLine::kRun, "/x"},
      {{"--", "-x"}, CommandLine::kRun, "/default.ini"},
      {{"-", "-x"}, CommandLine::kRun, "/default.ini"},
      {{"-h"}, CommandLine::kHelp, ""},
      {{"--help"}, CommandLine::kHelp, ""},
      {{"-help"}, CommandLine::kHelp, ""},
      {{"-f", "/x", "-h", "-bogus"}, CommandLine::kHelp, ""},
      {{"-x"}, CommandLine::kBad, "flag provided but not defined: -x"},
      {{"--config=/x"}, CommandLine::kBad, "flag provided but not defined: -config"},
      {{"-f"}, CommandLine::kBad, "flag needs an argument: -f"},
      {{"---f"}, CommandLine::kBad, "bad flag syntax: ---f"},
      {{"-=x"}, CommandLine::kBad, "bad flag syntax: -=x"},
      {{"-t"}, CommandLine::kCheck, "/default.ini"},
      {{"-t", "-f", "/x.ini"}, CommandLine::kCheck, "/x.ini"},
      {{"-f", "/x.ini", "--t"}, CommandLine::kCheck, "/x.ini"},
      {{"-t=false", "-f", "/x.ini"}, CommandLine::kRun, "/x.ini"},
      {{"-t", "false"}, CommandLine::kCheck, "/default.ini"},  // "false" ends the options
      {{"-t=maybe"}, CommandLine::kBad, "invalid boolean value \"maybe\" for -t: parse error"},
      {{"--version"}, CommandLine::kVersion, ""},
      {{"-t", "-version"}, CommandLine::kVersion, ""},
  };
  for (const auto& c : cases) {
    std::string joined;
    for (const auto& a : c.args) joined += "[" + a + "]";
    SCOPED_TRACE(joined);
    CommandLine cl = ParseCommandLine(c.args, "/default.ini");
    EXPECT_EQ(cl.outcome, c.outcome);
    if (c.outcome == CommandLine::kRun || c.outcome == CommandLine::kCheck) {
      EXPECT_EQ(cl.iniPath, c.pathOrError);
    } else if (c.outcome == CommandLine::kBad) {
      EXPECT_EQ(cl.error, c.pathOrError);
    }
  }
}

TEST(CommandLineTest, Usage) {
  std::string u = Usage("zelkora-pam", "/etc/pam_zelkora/zlk.ini");
  EXPECT_TRUE(u.starts_with(
      "Usage of zelkora-pam:\n  -f string\n    \tini file path (default \"/etc/pam_zelkora/zlk.ini\")\n"))
      << u;
  EXPECT_NE(u.find("\n  -t\tcheck the ini file"), std::string::npos) << u;
  EXPECT_NE(u.find("\n  -version\n"), std::string::npos) << u;
  EXPECT_NE(u.find("\n  zelkora-pam ctl COMMAND"), std::string::npos) << u;
}

}  // namespace
}  // namespace zlk::lifecycle
