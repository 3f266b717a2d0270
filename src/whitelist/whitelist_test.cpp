/*
 * Checks how a list file is split into lines and how the user and user/IP lists answer from real
 * files in a temporary directory. Plain reading tests call readWhiteList through a helper that
 * collects the lines, while the list tests write a file, build a list on it and ask In. The reload
 * tests also install a fake clock before building the list, then alternate between rewriting the
 * file, advancing the clock and looking up, because a lookup is what triggers the change check.
 * Rewrites there go through writeFile, whose increasing time stamps make each one count as a
 * change.
 */
#include "whitelist/whitelist.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <random>
#include <thread>

#include "testing/fake_clock.hpp"
#include "testing/temp_dir.hpp"
#include "whitelist/lists.hpp"

namespace zlk::whitelist {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Writes the file and gives it a modification time of its own, so every rewrite is seen
// as a change whatever the file system's time resolution.
void writeFile(const std::string& path, const std::string& content) {
  // Static, so the stamp keeps growing by one second per call across tests. The change check
  // compares times for inequality only, so these values need no relation to the fake clock.
  static int64_t stamp = 1'600'000'000;
  // The temporary stream is flushed and closed at the end of this statement. The time has to be
  // set after that, or the late write would replace it with the current time.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
  timespec times[2] = {{stamp, 0}, {stamp, 0}};
  ++stamp;
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// Lines passed on before a failure are returned too, so a caller can check both the partial result
// and `status`. Each view is copied because it points into the reader's buffers, which are reused.
std::vector<std::string> readLines(const std::string& path, Status* status = nullptr) {
  std::vector<std::string> lines;
  auto r = readWhiteList(path, [&](std::string_view l) { lines.emplace_back(l); });
  if (status) *status = r ? Ok() : Status(Fail(r.error()));
  return lines;
}

TEST(ReadWhiteListTest, LineRules) {
  testing::TempDir dir;
  struct Case {
    const char* name;
    std::string content;
    std::vector<std::string> lines;
  };
  // An unterminated last line goes through the same trimming as the others, so "bob\r" at the end
  // still gives "bob". An empty file ends in one empty line, which is skipped.
  const Case cases[] = {
      {"plain", "alice\nbob\n", {"alice", "bob"}},
      {"last line without end", "alice\nbob", {"alice", "bob"}},
      {"CR dropped", "alice\r\nbob\r", {"alice", "bob"}},
      {"trimmed, inner blanks kept", "  \t al ice \t \n", {"al ice"}},
      {"empty and blank lines skipped", "\n \n\t\r\nalice\n\n", {"alice"}},
      {"no comments", "# alice\n#\n", {"# alice", "#"}},
      {"lone CR inside a line kept", "a\rb\n", {"a\rb"}},
      {"empty file", "", {}},
  };
  for (const auto& c : cases) {
    const std::string path = dir.Write("f", c.content);
    Status s;
    EXPECT_EQ(readLines(path, &s), c.lines) << c.name;
    EXPECT_TRUE(s.has_value()) << c.name;
  }
}

TEST(ReadWhiteListTest, LineLengthLimit) {
  testing::TempDir dir;
  const std::string max(kMaxLineBytes - 1, 'x');  // with its LF exactly at the limit
  struct Case {
    const char* name;
    std::string content;
    bool ok;
    size_t lines;  // lines passed on before the reading stopped
  };
  // With the normal limit of 65536, `max` is 65535 bytes: its LF makes 65536, which still fits.
  // One more 'x' or a CR makes 65537 with the LF and fails. Without an LF, 65535 pending bytes
  // pass and 65536 fail, since no line end could fit any more. The short lines before the long one
  // are counted even on failure.
  const Case cases[] = {
      {"longest line with LF", "a\n" + max + "\nb\n", true, 3},
      {"longest last line", "a\n" + max, true, 2},
      {"one byte too long with LF", "a\n" + max + "x\nb\n", false, 1},
      {"one byte too long at the end", "a\n" + max + "x", false, 1},
      {"CR counts", "a\n" + max + "\r\nb\n", false, 1},
      {"far too long", "a\nb\n" + std::string(1 << 20, 'y') + "\nc\n", false, 2},
  };
  for (const auto& c : cases) {
    const std::string path = dir.Write("f", c.content);
    Status s;
    const auto lines = readLines(path, &s);
    EXPECT_EQ(s.has_value(), c.ok) << c.name;
    EXPECT_EQ(lines.size(), c.lines) << c.name;
  }
}

TEST(ReadWhiteListTest, UnreadableFiles) {
  testing::TempDir dir;
  Status s;
  EXPECT_TRUE(readLines(dir.File("missing"), &s).empty());
  EXPECT_FALSE(s.has_value());
  // The error is wrapped with the operation and path, and the errno must still be readable through
  // that wrapping.
  EXPECT_EQ(s.error().Errno(), ENOENT);
  // A directory can be opened read-only, so it is the regular-file check after the open that
  // refuses it.
  readLines(dir.Path(), &s);
  EXPECT_FALSE(s.has_value());
  ASSERT_EQ(mkfifo(dir.File("fifo").c_str(), 0600), 0);
  readLines(dir.File("fifo"), &s);  // must not block waiting for a writer
  EXPECT_FALSE(s.has_value());
}

TEST(UserWhiteListTest, Contents) {
  testing::TempDir dir;
  EXPECT_EQ(NewUserWhiteList(""), nullptr);

  // A missing file still yields a list, unlike an empty path, so the file can be created later.
  // Root is listed without any file.
  auto missing = NewUserWhiteList(dir.File("missing.txt"));
  ASSERT_NE(missing, nullptr);
  EXPECT_TRUE(missing->In("root"));
  EXPECT_FALSE(missing->In("alice"));

  writeFile(dir.File("users.txt"), "  alice  \nbob smith\n# carol\n");
  auto list = NewUserWhiteList(dir.File("users.txt"));
  struct Case {
    const char* user;
    bool in;
  };
  // The whole trimmed line is the name, compared with case: "bob smith" does not list "bob", and
  // '#' is part of the name.
  const Case cases[] = {{"alice", true},   {"Alice", false}, {"bob smith", true}, {"bob", false},
                        {"# carol", true}, {"carol", false}, {"root", true},      {"", false}};
  for (const auto& c : cases) EXPECT_EQ(list->In(c.user), c.in) << c.user;
}

// The operator's explanation asks the same lookups and learns the file and line that
// matched; lines are counted as the file has them (blank ones and CRLF endings included).
TEST(WhiteListTest, LookupsNameTheMatchingLine) {
  testing::TempDir dir;
  const std::string users = dir.File("users.txt"), pairs = dir.File("pairs.txt");
  writeFile(users, "\r\nalice\r\n\n  bob  \nalice\n");
  writeFile(pairs, "alice 192.0.2.10\n\nalice 10.0.0.0/8 192.0.2.0/24\nbob ::ffff:10.1.1.1\n");
  auto u = NewUserWhiteList(users);
  auto p = NewUserIPWhiteList(pairs);
  struct UserCase {
    const char* user;
    std::string where;  // empty: not listed
  };
  for (const UserCase& c : std::vector<UserCase>{{"alice", users + ":2"},
                                                 {"bob", users + ":4"},
                                                 {"root", "root is always listed"},
                                                 {"carol", ""}}) {
    // A leftover value shows that a failed lookup clears `where` instead of leaving it untouched.
    std::string where = "stale";
    EXPECT_EQ(u->In(c.user, where), !c.where.empty()) << c.user;
    EXPECT_EQ(u->In(c.user), !c.where.empty()) << c.user;
    EXPECT_EQ(where, c.where) << c.user;
  }
  struct PairCase {
    const char* user;
    const char* ip;
    std::string where;
  };
  for (const PairCase& c : std::vector<PairCase>{{"alice", "192.0.2.10", pairs + ":1"},
                                                 {"alice", "192.0.2.11", pairs + ":3"},
                                                 {"alice", "10.9.9.9", pairs + ":3"},
                                                 {"bob", "10.1.1.1", pairs + ":4"},
                                                 {"bob", "10.1.1.2", ""},
                                                 {"alice", "192.0.2.10%eth0", ""},
                                                 {"carol", "192.0.2.10", ""}}) {
    std::string where = "stale";
    EXPECT_EQ(p->In(c.user, c.ip, where), !c.where.empty()) << c.user << " " << c.ip;
    EXPECT_EQ(p->In(c.user, c.ip), !c.where.empty()) << c.user << " " << c.ip;
    EXPECT_EQ(where, c.where) << c.user << " " << c.ip;
  }
}

TEST(UserIPWhiteListTest, Contents) {
  testing::TempDir dir;
  EXPECT_EQ(NewUserIPWhiteList(""), nullptr);
  // Bob's line has two unusable entries, and the one between them must still count. Carol has a
  // name without addresses, which matches nothing.
  writeFile(dir.File("pairs.txt"),
            "alice 192.0.2.10 198.51.100.0/24 2001:db8::/48\n"
            "carol\n"
            "bob\t10.0.0.0/8  notanip 192.0.2.1 10.0.0.0/99\n"
            "dave ::ffff:192.0.2.1 fe80::1%eth0\n"
            "alice 203.0.113.5\n");
  auto list = NewUserIPWhiteList(dir.File("pairs.txt"));
  ASSERT_NE(list, nullptr);
  struct Case {
    const char* user;
    const char* ip;
    bool in;
  };
  // The /48 fixes the first three groups, so 2001:db8:0:1::1 is inside and 2001:db8:1::1 is
  // outside. IPv4-mapped and plain IPv4 forms match each other in both directions. Root has no
  // exemption in this list.
  const Case cases[] = {
      {"alice", "192.0.2.10", true},
      {"alice", "192.0.2.11", false},
      {"alice", "198.51.100.7", true},
      {"alice", "2001:db8:0:1::1", true},
      {"alice", "2001:db8:1::1", false},
      {"alice", "203.0.113.5", true},  // a second line adds up
      {"Alice", "192.0.2.10", false},
      {"carol", "192.0.2.10", false},
      {"bob", "10.20.30.40", true},
      {"bob", "192.0.2.1", true},
      {"bob", "::ffff:192.0.2.1", true},
      {"bob", "192.0.2.2", false},
      {"dave", "192.0.2.1", true},
      {"dave", "::ffff:192.0.2.1", true},
      {"dave", "fe80::1", false},
      {"alice", "192.0.2.10%eth0", false},  // a zone suffix never matches
      {"alice", "", false},
      {"alice", "host.example", false},
      {"root", "127.0.0.1", false},
  };
  for (const auto& c : cases) EXPECT_EQ(list->In(c.user, c.ip), c.in) << c.user << " " << c.ip;
}

TEST(WhiteListReloadTest, ChangesAppearAtTheFirstCheckASecondLater) {
  FakeClock clock;
  // Must precede the list: its constructor takes the time of the first check from the current
  // clock.
  ScopedClock scoped(clock);
  testing::TempDir dir;
  const std::string path = dir.File("users.txt");

  auto list = NewUserWhiteList(path);  // not there yet
  EXPECT_FALSE(list->In("alice"));

  writeFile(path, "alice\n");
  clock.Advance(milliseconds(999));
  // A lookup that comes too early puts the old check time back, so it does not postpone the check
  // due 1 ms later.
  EXPECT_FALSE(list->In("alice")) << "checked at most once a second";
  clock.Advance(milliseconds(1));
  EXPECT_TRUE(list->In("alice")) << "appeared";

  writeFile(path, "bob\n");
  clock.Advance(milliseconds(500));
  EXPECT_TRUE(list->In("alice"));
  clock.Advance(milliseconds(500));
  EXPECT_FALSE(list->In("alice")) << "changed";
  EXPECT_TRUE(list->In("bob"));

  // A file that was read before and cannot be found now counts as a change. The reload empties the
  // list first and then finds nothing to read.
  ASSERT_EQ(unlink(path.c_str()), 0);
  clock.Advance(seconds(1));
  EXPECT_FALSE(list->In("bob")) << "gone: emptied";
  EXPECT_TRUE(list->In("root"));

  writeFile(path, "carol\n");
  clock.Advance(seconds(1));
  EXPECT_TRUE(list->In("carol")) << "back again";
}

TEST(WhiteListReloadTest, TooLongLineKeepsEarlierLinesAndRetries) {
  FakeClock clock;
  ScopedClock scoped(clock);
  testing::TempDir dir;
  const std::string path = dir.File("pairs.txt");
  writeFile(path, "alice 192.0.2.1\n");
  auto list = NewUserIPWhiteList(path);
  EXPECT_TRUE(list->In("alice", "192.0.2.1"));

  // The reload resets the list before reading, so alice is gone although the read fails. Bob's
  // line was passed on before the overlong one stopped the reading, and carol's was never reached.
  writeFile(path, "bob 192.0.2.2\n" + std::string(kMaxLineBytes, 'x') + "\ncarol 192.0.2.3\n");
  clock.Advance(seconds(1));
  EXPECT_FALSE(list->In("alice", "192.0.2.1"));
  EXPECT_TRUE(list->In("bob", "192.0.2.2"));
  EXPECT_FALSE(list->In("carol", "192.0.2.3"));

  // The recorded time was not updated, so the file is read again once it is fixed.
  writeFile(path, "carol 192.0.2.3\n");
  clock.Advance(seconds(1));
  EXPECT_TRUE(list->In("carol", "192.0.2.3"));
  EXPECT_FALSE(list->In("bob", "192.0.2.2"));
}

TEST(WhiteListReloadTest, UnchangedFileIsNotReadAgain) {
  FakeClock clock;
  ScopedClock scoped(clock);
  testing::TempDir dir;
  const std::string path = dir.File("f");
  writeFile(path, "a\n");
  int resets = 0;
  WhiteList list(
      {path}, [&] { ++resets; }, [](std::string_view) {});
  EXPECT_EQ(resets, 1);
  // Each step is a full second, so every Update really compares the file times; a shorter step
  // would pass without testing anything.
  for (int i = 0; i < 5; ++i) {
    clock.Advance(seconds(1));
    list.Update();
  }
  EXPECT_EQ(resets, 1);
  writeFile(path, "b\n");
  clock.Advance(seconds(1));
  list.Update();
  EXPECT_EQ(resets, 2);
}

TEST(WhiteListReloadTest, ConcurrentLookupsDuringReloads) {
  FakeClock clock;
  ScopedClock scoped(clock);
  testing::TempDir dir;
  const std::string path = dir.File("pairs.txt");
  writeFile(path, "alice 10.0.0.0/8\n");
  auto list = NewUserIPWhiteList(path);
  std::atomic<bool> stop{false};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) {
    // The answers are ignored because they depend on which version of the file is loaded at that
    // moment.
    readers.emplace_back([&] {
      while (!stop) (void)list->In("alice", "10.1.2.3");
    });
  }
  for (int i = 0; i < 20; ++i) {
    // Even rounds list bob and odd rounds alice. The clock step after each write makes a check
    // due, and whichever thread takes the check token does the reload.
    writeFile(path, i % 2 ? "alice 10.0.0.0/8\n" : "bob 10.0.0.0/8\n");
    clock.Advance(seconds(1));
    (void)list->In("bob", "10.1.2.3");
  }
  // Set before joining, or the readers would loop forever. They use `list` and `stop` by
  // reference, so they must end before this scope does.
  stop = true;
  for (auto& t : readers) t.join();
}

TEST(WhiteListReloadTest, AnyFileContentLoads) {
  testing::TempDir dir;
  // The fixed seed gives the same 60 contents on every run, so a failure can be repeated.
  std::mt19937 rng(5);
  // Mostly characters that matter to the line, address and prefix parsing, with about one byte in
  // eight replaced by an arbitrary value. The index leaves out the terminating NUL.
  const char alphabet[] = "ab01:./ \t\r\n%f";
  for (int i = 0; i < 60; ++i) {
    std::string content(rng() % 400, ' ');
    for (char& c : content)
      c = rng() % 8 == 0 ? static_cast<char>(rng()) : alphabet[rng() % (sizeof alphabet - 1)];
    writeFile(dir.File("f"), content);
    // New lists are built each round, so the content is read at once and no clock step is needed.
    // Any answer is accepted; loading and looking up only have to finish.
    auto pairs = NewUserIPWhiteList(dir.File("f"));
    auto users = NewUserWhiteList(dir.File("f"));
    (void)pairs->In("a", "10.0.0.1");
    (void)users->In("a");
  }
}

}  // namespace
}  // namespace zlk::whitelist
