/*
 * Checks how the logger renders lines, filters by level, calls hooks, holds entries back, ends on
 * fatal and opens its file. Most tests log through the public functions while a LogCapture is in
 * scope, then compare the captured text. The LogTest fixture pins the clock and the time zone, so
 * the time stamp of an expected line is a fixed string. Hooks and the exit function belong to the
 * whole process, so a test that sets one undoes it before it ends. The log file tests use neither
 * the fixture nor the capture and work on real files in a temporary directory.
 */
#include "log/log.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <thread>

#include "base/file.hpp"
#include "log/format.hpp"
#include "testing/fake_clock.hpp"
#include "testing/hidden_text.hpp"
#include "testing/log_capture.hpp"
#include "testing/temp_dir.hpp"

namespace zlk::log {
namespace {

class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The C library keeps the zone it last read, so a change of TZ is sure to count only after
    // tzset.
    setenv("TZ", "UTC", 1);
    tzset();
  }
  FakeClock clock_{FromUnixSeconds(1700000000)};  // 2023-11-14T22:13:20Z
  // Declared after clock_ because it is built from it: members are destroyed in reverse order, so
  // the clock outlives its use here.
  ScopedClock scoped_{clock_};
};

// Its text has spaces and a colon, so the line that shows it must also quote it.
struct Peer : Object {
  std::string Text() const override { return "{pid:1 name:sshd}"; }
};

// Each row logs one entry and gives the whole line expected, newline included. Fields come out
// sorted by key, whatever the order they were added in: b then a is written as a=x b=1.
TEST_F(LogTest, LineFormatQuotesSortsAndRenamesClashingKeys) {
  struct Case {
    const char* name;
    std::function<void()> log;
    std::string line;
  } cases[] = {
      {"plain", [] { Info("Starting zelkora-pam"); },
       "time=\"2023-11-14T22:13:20Z\" level=info msg=\"Starting zelkora-pam\"\n"},
      {"empty message left out", [] { With("b", 1).With("a", "x").Warning(""); },
       "time=\"2023-11-14T22:13:20Z\" level=warning a=x b=1\n"},
      {"bare message", [] { Debug("sshd"); }, "time=\"2023-11-14T22:13:20Z\" level=debug msg=sshd\n"},
      {"quoting and escapes",
       [] {
         // The explicit length 4 keeps the leading NUL byte, at which a plain C string would end.
         // An empty value stays bare as e=, while é is quoted but not escaped.
         With("s", "a b")
             .With("c", "k:v")
             .With("n", std::string("\x00\n\"\\", 4))
             .With("e", "")
             .With("u", "é")
             .Error("x");
       },
       "time=\"2023-11-14T22:13:20Z\" level=error msg=x c=\"k:v\" e= n=\"\\x00\\n\\\"\\\\\" s=\"a b\" "
       "u=\"é\"\n"},
      {"clashing keys", [] { With("msg", "m").With("time", "t").With("level", "l").Info("hi"); },
       "time=\"2023-11-14T22:13:20Z\" level=info msg=hi fields.level=l fields.msg=m fields.time=t\n"},
      {"kinds of value",
       [] {
         // MakeValue picks the kind: -5 becomes int64_t, 7u becomes uint64_t, and the shared_ptr
         // to Peer converts to one to const Object, printed through Text().
         With("ok", true)
             .With("neg", -5)
             .With("u", 7u)
             .With("list", std::vector<std::string>{"a", "b"})
             .With("peer", std::make_shared<Peer>())
             .WithError(zlk::Error("broken pipe"))
             .Trace("t");
       },
       "time=\"2023-11-14T22:13:20Z\" level=trace msg=t error=\"broken pipe\" list=\"[a b]\" neg=-5 ok=true "
       "peer=\"{pid:1 name:sshd}\" u=7\n"},
  };
  for (const auto& c : cases) {
    // A new capture for each row, so Lines() holds that row's entry alone. Its default level must
    // let Trace through, or the last row would capture nothing.
    testing::LogCapture capture;
    c.log();
    ASSERT_EQ(capture.Lines().size(), 1u) << c.name;
    EXPECT_EQ(capture.Lines()[0], c.line) << c.name;
  }
}

// A client's account name in a field or in the message: what shows as nothing or
// reorders the line is written as a \u escape, in the line and on the terminal.
TEST_F(LogTest, HiddenCharactersAreEscapedWhereverANameIsShown) {
  for (const auto& c : testing::HiddenClasses()) {
    SCOPED_TRACE(c.name);
    for (char32_t cp : c.codePoints) {
      const std::string name = "adm" + testing::Utf8(cp) + "in";
      const std::string escaped = "adm" + testing::UEscape(cp) + "in";
      testing::LogCapture capture;
      // The name goes in twice, as a field and inside the message, because both places must escape
      // it.
      With("account", name).Warning("The account {} has been locked", name);
      ASSERT_EQ(capture.Lines().size(), 1u);
      EXPECT_EQ(capture.Lines()[0], "time=\"2023-11-14T22:13:20Z\" level=warning msg=\"The account " +
                                        escaped + " has been locked\" account=\"" + escaped + "\"\n");
      // Built by hand because FormatTerminal is called directly. The escape byte must appear as
      // the text \x1b, while the quotes stay plain, unlike in a key=value line.
      Entry e{Level::Warning, FromUnixSeconds(1700000000), "locked " + name + " \x1b[2J\"q\"", {}};
      const std::string shown = FormatTerminal(e);
      EXPECT_NE(shown.find("locked " + escaped + " \\x1b[2J\"q\""), std::string::npos) << shown;
    }
  }
  // The opposite check: these code points must come through unescaped, although the value is still
  // quoted.
  for (char32_t cp : testing::ShownNeighbours()) {
    std::string line;
    AppendValue(line, "a" + testing::Utf8(cp));
    EXPECT_EQ(line, "\"a" + testing::Utf8(cp) + "\"");
  }
  // Overlong and surrogate forms are stray bytes, not characters.
  std::string line;
  // The first three bytes are an overlong form of "/", the last three encode the surrogate U+D800.
  // Each of the six bytes is escaped on its own.
  AppendValue(line, "\xe0\x80\xaf\xed\xa0\x80");
  EXPECT_EQ(line, "\"\\xe0\\x80\\xaf\\xed\\xa0\\x80\"");
}

TEST_F(LogTest, TimeCarriesTheLocalOffset) {
  // A POSIX zone five hours west of UTC with no daylight saving rule, so 22:13:20 UTC reads
  // 17:13:20-05:00.
  setenv("TZ", "EST5", 1);
  tzset();
  EXPECT_EQ(Rfc3339(FromUnixSeconds(1700000000)), "2023-11-14T17:13:20-05:00");
  setenv("TZ", "UTC", 1);
  tzset();
}

TEST_F(LogTest, LevelFiltersLinesAndCanChangeAtRunTime) {
  testing::LogCapture capture(Level::Info);
  Debug("hidden");
  Info("shown");
  SetLevel(Level::Debug);
  Debug("now shown");
  ASSERT_EQ(capture.Lines().size(), 2u);
  EXPECT_NE(capture.Lines()[1].find("now shown"), std::string::npos);
}

// Keeps a copy of each entry it is given. There is no lock around seen, which suits a test that
// logs from one thread.
struct Recorder : Hook {
  std::vector<Level> levels;
  std::vector<Entry> seen;
  std::vector<Level> Levels() const override { return levels; }
  void Fire(const Entry& e) override { seen.push_back(e); }
};

TEST_F(LogTest, HooksSeeOnlyTheirLevelsWithFields) {
  testing::LogCapture capture;
  auto hook = std::make_shared<Recorder>();
  hook->levels = {Level::Error, Level::Info};
  AddHook(hook);
  With("k", "v").Error("e1");
  Warning("w");
  Info("i");
  // Done before the assertions: a failing ASSERT leaves the test at once and would leave the hook
  // in place for later tests.
  ClearHooksForTest();
  ASSERT_EQ(hook->seen.size(), 2u);
  EXPECT_EQ(hook->seen[0].message, "e1");
  ASSERT_NE(hook->seen[0].Find("k"), nullptr);
  EXPECT_EQ(ValueText(hook->seen[0].Find("k")->value), "v");
}

// A global because SetExitForTest takes a plain function pointer, to which a capturing lambda does
// not convert. The -1 shows that no exit was asked for.
int g_exitStatus = -1;
// Entries of the holding thread wait, those of other threads do not; what is taken is
// written later in its order, and what is left is written when the hold ends.
TEST_F(LogTest, HoldBackDefersOnlyTheHoldingThread) {
  testing::LogCapture capture(Level::Info);
  std::vector<Entry> taken;
  {
    HoldBack hold;
    Warning("first held");
    std::thread([] { Info("other thread"); }).join();
    Info("second held");
    // The one line is the other thread's; join made sure that it was written before the count.
    ASSERT_EQ(capture.Lines().size(), 1u);
    taken = hold.Take();
    // Take has ended the hold although the object still lives, so this line is written at once.
    Info("after the take");
    ASSERT_EQ(capture.Lines().size(), 2u);
    ASSERT_EQ(taken.size(), 2u);
  }
  {
    HoldBack hold;
    Info("left over");
    // Still two: the entry waits until the closing brace destroys hold, which writes it as the
    // third line.
    EXPECT_EQ(capture.Lines().size(), 2u);
  }
  for (Entry& e : taken) Write(std::move(e));
  auto lines = capture.Lines();
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_NE(lines[0].find("other thread"), std::string::npos);
  EXPECT_NE(lines[1].find("after the take"), std::string::npos);
  EXPECT_NE(lines[2].find("left over"), std::string::npos);
  EXPECT_NE(lines[3].find("level=warning msg=\"first held\""), std::string::npos) << lines[3];
  EXPECT_NE(lines[4].find("second held"), std::string::npos);
}

TEST_F(LogTest, FatalEndsWithStatusOne) {
  testing::LogCapture capture;
  // This replacement returns, so Fatal returns too and the test can go on.
  SetExitForTest([](int status) { g_exitStatus = status; });
  WithError(zlk::Error("start: bad")).Fatal("{}", zlk::Error("start: bad"));
  SetExitForTest(nullptr);
  EXPECT_EQ(g_exitStatus, 1);
  EXPECT_EQ(capture.Lines().at(0),
            "time=\"2023-11-14T22:13:20Z\" level=fatal msg=\"start: bad\" error=\"start: bad\"\n");
}

// Uses lstat so that a link would be measured itself, not its target. The mask drops the file type
// and keeps the permission, setuid, setgid and sticky bits.
mode_t modeOf(const std::string& path) {
  struct stat st;
  EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// The log names accounts and addresses: it is the owner's alone under any umask, also when
// an older agent left it readable, and what it held is kept.
TEST(LogFileTest, PrivateWhateverTheUmask) {
  // Mask 0 removes no permission bits and 022 removes write for group and others; the result must
  // be 0600 under both.
  for (mode_t mask : {mode_t{0}, mode_t{022}}) {
    const mode_t previous = ::umask(mask);
    testing::TempDir dir;
    const std::string fresh = dir.File("new.log");
    auto fd = OpenLogFile(fresh);
    ASSERT_TRUE(fd) << fd.error().Message();
    EXPECT_EQ(modeOf(fresh), 0600u) << "umask " << mask;
    ASSERT_EQ(::write(*fd, "b\n", 2), 2);
    ::close(*fd);

    const std::string old = dir.Write("old.log", "a\n");
    // Set explicitly, since the mode given at creation is cut down by the umask.
    std::filesystem::permissions(old, std::filesystem::perms(0666));
    fd = OpenLogFile(old);
    ASSERT_TRUE(fd) << fd.error().Message();
    EXPECT_EQ(modeOf(old), 0600u) << "umask " << mask;
    ASSERT_EQ(::write(*fd, "b\n", 2), 2);
    ::close(*fd);
    // Both lines present shows that the existing file was appended to, not truncated.
    EXPECT_EQ(ReadWholeFile(old).value_or(""), "a\nb\n");
    ::umask(previous);
  }
}

// A link put where the log goes would have a root process append to, and change the mode
// of, whatever file it names.
TEST(LogFileTest, RefusesASymbolicLink) {
  testing::TempDir dir;
  const std::string target = dir.Write("shadow", "root:x:0:\n");
  // Differs from the 0600 that OpenLogFile sets, so a link that was followed would show in the
  // mode checked below.
  std::filesystem::permissions(target, std::filesystem::perms(0644));
  const std::string link = dir.File("agent.log");
  std::filesystem::create_symlink(target, link);
  auto fd = OpenLogFile(link);
  ASSERT_FALSE(fd);
  EXPECT_EQ(fd.error().Errno(), ELOOP);
  EXPECT_EQ(fd.error().Message(), "open " + link + ": too many levels of symbolic links");
  EXPECT_EQ(modeOf(target), 0644u);
  EXPECT_EQ(ReadWholeFile(target).value_or(""), "root:x:0:\n");
}

}  // namespace
}  // namespace zlk::log
