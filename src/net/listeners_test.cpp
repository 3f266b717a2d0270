/*
 * Checks how listening sockets are obtained and how a socket file is opened to a group, using real
 * unix sockets in a temporary directory. A test first sets up the fake systemd (descriptor list,
 * runtime directory) or the fake permission calls, which the code under test reaches through
 * process-wide scoped overrides. It then calls GetListeners or ModifyDovecotSocket and judges the
 * outcome by dialling the socket, comparing inode numbers and modes, and reading captured log
 * lines or error texts.
 */
#include "net/listeners.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <fstream>

#include "net/conn_server.hpp"
#include "platform/file_perms.hpp"
#include "platform/systemd.hpp"
#include "testing/fake_perms.hpp"
#include "testing/fake_systemd.hpp"
#include "testing/log_capture.hpp"
#include "testing/temp_dir.hpp"

namespace zlk::net {
namespace {

using namespace std::chrono_literals;

using testing::FakePerms;
using testing::FakeSystemd;

// Gives 0 when nothing exists at the path, so the tests use it both as an existence check and to
// tell whether a file is still the same one. A symbolic link counts as itself.
ino_t inode(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// Which listener of the map answers a connection to `path`.
bool answers(const std::shared_ptr<Listener>& l, const std::string& path) {
  // One thread can dial and then accept because the kernel queues the connection until Accept
  // takes it. If `path` led to some other listener's socket, Accept would keep waiting on `l`, so
  // a wrong pairing shows up as a hang, not as false.
  auto c = DialUnix(path, 1s);
  if (!c) return false;
  return l->Accept().has_value();
}

// `scoped` refers to `systemd` and must stay declared after it, so that it is destroyed first.
struct ListenersTest : ::testing::Test {
  testing::TempDir dir;
  FakeSystemd systemd;
  platform::ScopedSystemd scoped{systemd};
  testing::LogCapture logs;
  std::string a = dir.File("module.sock");
  std::string b = dir.File("ftp.sock");
  void SetUp() override { systemd.runtimeDir = dir.Path(); }  // an existing directory
};

TEST_F(ListenersTest, PairsTwoActivatedSocketsByPositionAndTouchesNoFile) {
  // systemd bound them elsewhere; the pairing is by position, not by name.
  std::string sa = dir.File("act1.sock"), sb = dir.File("act2.sock");
  // GetListeners takes over these descriptors and closes them through SocketFd, so the test must
  // not close them itself.
  systemd.fds = std::vector<int>{testing::ActivatedSocket(sa), testing::ActivatedSocket(sb)};
  ino_t before = inode(sa);
  auto m = GetListeners({a, b});
  ASSERT_TRUE(m.has_value()) << m.error().Message();
  ASSERT_EQ(m->size(), 2u);
  EXPECT_TRUE(answers(m->at(a), sa));
  EXPECT_TRUE(answers(m->at(b), sb));
  EXPECT_EQ(inode(a), 0u);  // nothing created at the configured paths
  for (auto& [p, l] : *m) ASSERT_TRUE(l->Close());
  EXPECT_EQ(inode(sa), before);  // activated files stay when closed
  EXPECT_FALSE(logs.Contains("mismatch"));
}

TEST_F(ListenersTest, FallsBackToOwnSocketsWhenTheCountDiffers) {
  std::ofstream(a) << "stale";  // an old file at the path is removed first
  // No descriptors were set, and the expected line shows an empty list, not an error: 0 sockets
  // against 2 paths is a mismatch.
  auto m = GetListeners({a, b});
  ASSERT_TRUE(m.has_value()) << m.error().Message();
  EXPECT_TRUE(
      logs.Contains("activation sockets and paths mismatch. paths [" + a + " " + b + "]: listeners: []"))
      << logs.Text();
  EXPECT_TRUE(answers(m->at(a), a));
  EXPECT_TRUE(answers(m->at(b), b));
  for (auto& [p, l] : *m) ASSERT_TRUE(l->Close());
  // Close does the unlinking, not the destructor, which is why each listener is closed explicitly
  // before this check.
  EXPECT_EQ(inode(a), 0u);  // own sockets are removed again when closed
  EXPECT_EQ(inode(b), 0u);
}

TEST_F(ListenersTest, MismatchLineNamesTheActivatedSockets) {
  std::string sa = dir.File("act1.sock");
  systemd.fds = std::vector<int>{testing::ActivatedSocket(sa)};
  auto m = GetListeners({a, b});
  ASSERT_TRUE(m.has_value());
  EXPECT_TRUE(logs.Contains("paths [" + a + " " + b + "]: listeners: [" + sa + "]")) << logs.Text();
  // The unused descriptor was closed when ActivatedSockets returned, but closing a socket leaves
  // its file in place.
  EXPECT_NE(inode(sa), 0u);
}

TEST_F(ListenersTest, IgnoresActivationOffSystemd) {
  systemd.runtimeDir = dir.File("no-such-dir");
  // Two descriptors for two paths would pair up, so only the missing runtime directory can cause
  // the fallback.
  systemd.fds = std::vector<int>{testing::ActivatedSocket(dir.File("act1.sock")),
                                 testing::ActivatedSocket(dir.File("act2.sock"))};
  auto m = GetListeners({a, b});
  ASSERT_TRUE(m.has_value());
  EXPECT_TRUE(logs.Contains("running on non-systemd booted OS")) << logs.Text();
  EXPECT_TRUE(answers(m->at(a), a));
  EXPECT_TRUE(answers(m->at(b), b));
}

TEST_F(ListenersTest, ActivationErrorFallsBackWithADebugLine) {
  systemd.fds = Fail(Error::FromErrno(EINVAL));
  auto m = GetListeners({a, b});
  ASSERT_TRUE(m.has_value());
  EXPECT_TRUE(logs.Contains("failed to listen on activation sockets invalid argument")) << logs.Text();
  EXPECT_NE(inode(a), 0u);
}

TEST_F(ListenersTest, ANonListeningDescriptorGivesAnEmptyEntryThatCannotBeServed) {
  // The -1 becomes a null entry that still counts, so 2 equals 2 and the second socket keeps its
  // position.
  systemd.fds = std::vector<int>{-1, testing::ActivatedSocket(dir.File("act2.sock"))};
  auto m = GetListeners({a, b});
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->at(a), nullptr);
  ConnServer server;
  server.SetAcceptList(*m);
  auto st = server.Serve(a, [](const std::shared_ptr<Conn>&) {});
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), "no listener at " + a + " ");
}

TEST_F(ListenersTest, AnEmptyPathStillGetsASocketThatNobodyFinds) {
  auto m = GetListeners({a, ""});
  ASSERT_TRUE(m.has_value()) << m.error().Message();
  ASSERT_NE(m->at(""), nullptr);
  // BoundName writes the leading zero byte of an abstract name as "@".
  EXPECT_TRUE(m->at("")->Addr().starts_with("@"));
  for (auto& [p, l] : *m) ASSERT_TRUE(l->Close());
}

TEST_F(ListenersTest, SecondPathFailingClosesTheFirstSocket) {
  // The parent directory does not exist, so bind fails with ENOENT after the socket at `a` has
  // already been made.
  std::string bad = dir.File("missing/ftp.sock");
  auto m = GetListeners({a, bad});
  ASSERT_FALSE(m.has_value());
  EXPECT_EQ(m.error().Message(), "failed to listen on unix domain socket '" + bad + "': listen unix " + bad +
                                     ": bind: no such file or directory");
  EXPECT_EQ(m.error().Errno(), ENOENT);  // the cause stays reachable
  EXPECT_EQ(inode(a), 0u);
  EXPECT_FALSE(DialUnix(a, 1s).has_value());
}

TEST(IsRunningSystemdTest, WantsARealDirectory) {
  testing::TempDir dir;
  ::mkdir(dir.File("d").c_str(), 0755);
  std::ofstream(dir.File("f")) << "x";
  ::symlink(dir.File("d").c_str(), dir.File("link").c_str());
  // The link points at a real directory and still gives false, because lstat describes the link
  // itself.
  struct Case {
    std::string path;
    bool want;
  } cases[] = {
      {dir.File("d"), true}, {dir.File("none"), false}, {dir.File("f"), false}, {dir.File("link"), false}};
  FakeSystemd systemd;
  platform::ScopedSystemd scoped(systemd);
  for (const auto& c : cases) {
    systemd.runtimeDir = c.path;
    EXPECT_EQ(IsRunningSystemd(), c.want) << c.path;
  }
}

// The mask includes the set-id and sticky bits, so a test can see them being dropped.
mode_t permsOf(const std::string& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st.st_mode & 07777;
}

TEST(ModifyDovecotSocketTest, AddsGroupReadAndWrite) {
  // For example, 04755 & 0777 is 0755, and adding 0060 gives 0775; 01700 loses its sticky bit and
  // becomes 0760.
  struct Case {
    mode_t before, after;
  } cases[] = {{0755, 0775}, {0700, 0760}, {0660, 0660}, {04755, 0775}, {01700, 0760}};
  testing::TempDir dir;
  FakePerms perms;
  platform::ScopedFilePerms scoped(perms);
  for (const auto& c : cases) {
    std::string path = dir.File("m.sock");
    auto l = Listener::ListenUnix(path);
    ASSERT_TRUE(l.has_value());
    ASSERT_EQ(::chmod(path.c_str(), c.before), 0);
    perms.ClearCalls();
    ASSERT_TRUE(ModifyDovecotSocket(path));
    EXPECT_EQ(permsOf(path), c.after) << std::oct << c.before;
    // The -1 leaves the owner unchanged. The mode change does not appear in this list and is
    // checked through permsOf instead.
    EXPECT_EQ(perms.Calls(),
              (std::vector<std::string>{"lookup dovecot", "chown -1 " + std::to_string(::getgid())}));
    // Removes the file, since ListenUnix does not replace an existing one and the next round binds
    // the same path.
    ASSERT_TRUE((*l)->Close());
  }
}

TEST(ModifyDovecotSocketTest, AMissingGroupLeavesTheSocketAsItIs) {
  testing::TempDir dir;
  testing::LogCapture logs;
  FakePerms perms;
  perms.dovecot = Fail(Error("group: unknown group dovecot"));
  platform::ScopedFilePerms scoped(perms);
  std::string path = dir.File("m.sock");
  auto l = Listener::ListenUnix(path);
  ASSERT_EQ(::chmod(path.c_str(), 0700), 0);
  ASSERT_TRUE(ModifyDovecotSocket(path));
  // With the group present, 0700 would have become 0760.
  EXPECT_EQ(permsOf(path), 0700u);
  EXPECT_TRUE(
      logs.Contains("no 'dovecot' group, leaving sock '" + path + "' as is: group: unknown group dovecot"))
      << logs.Text();
  EXPECT_TRUE(logs.Contains("error=")) << logs.Text();
}

// Whoever can write the socket's directory could put a link to another file in its
// place; opening that file up to the dovecot group would be theirs to ask for.
TEST(ModifyDovecotSocketTest, RefusesALinkOrAFileInTheSocketsPlace) {
  testing::TempDir dir;
  FakePerms perms;
  // A well-formed id gets past the parsing step, so the refusal has to come from the file type.
  perms.dovecot = platform::Group{"dovecot", "4242"};
  platform::ScopedFilePerms scoped(perms);
  std::string victim = dir.Write("victim", "secret");
  ASSERT_EQ(::chmod(victim.c_str(), 0600), 0);
  std::string link = dir.File("link.sock");
  ASSERT_EQ(::symlink(victim.c_str(), link.c_str()), 0);
  for (const auto& path : {link, victim}) {
    auto st = ModifyDovecotSocket(path);
    ASSERT_FALSE(st.has_value()) << path;
    EXPECT_TRUE(st.error().Message().starts_with("failed to get file info for sock '" + path + "': "))
        << st.error().Message();
    // A failed Stat gives the same message prefix; the errno shows that the type check refused the
    // path.
    EXPECT_EQ(st.error().Errno(), ENOTSOCK) << path;
    struct stat v {};
    ASSERT_EQ(::stat(victim.c_str(), &v), 0);
    // Checked on the target itself: a followed link would have shown up here as 0660.
    EXPECT_EQ(v.st_mode & 07777, 0600u) << path;
    EXPECT_EQ(v.st_gid, ::getegid()) << path;
  }
}

TEST(ModifyDovecotSocketTest, EachFailureNamesThePathAndKeepsTheCause) {
  testing::TempDir dir;
  std::string path = dir.File("m.sock");
  auto l = Listener::ListenUnix(path);
  std::string missing = dir.File("gone.sock");
  // The cases follow the order of the steps. For the missing path, the first Stat fails and is
  // passed over, so Chown reports the error. An `errnum` of 0 means the cause carries no errno, as
  // with the parse error built from text.
  struct Case {
    std::string name;
    std::function<void(FakePerms&)> setup;
    std::string path;
    std::string want;
    int errnum;
  } cases[] = {
      {"gid",
       [](FakePerms& p) {
         p.dovecot = platform::Group{"dovecot", "abc"};
       },
       path,
       "failed to get 'dovecot' group id sock '" + path + "': strconv.Atoi: parsing \"abc\": invalid syntax",
       0},
      {"chown", [](FakePerms&) {}, missing,
       "failed to set 'dovecot' group for sock '" + missing + "': chown " + missing +
           ": no such file or directory",
       ENOENT},
      {"stat", [](FakePerms& p) { p.statError = Error::FromErrno(EACCES); }, path,
       "failed to get file info for sock '" + path + "': permission denied", EACCES},
      {"chmod", [](FakePerms& p) { p.chmodError = Error::FromErrno(EPERM); }, path,
       "failed to set group perms for sock '" + path + "': operation not permitted", EPERM},
  };
  for (const auto& c : cases) {
    // A fresh fake for each case keeps one injected error from reaching the next.
    FakePerms perms;
    c.setup(perms);
    platform::ScopedFilePerms scoped(perms);
    auto st = ModifyDovecotSocket(c.path);
    ASSERT_FALSE(st.has_value()) << c.name;
    EXPECT_EQ(st.error().Message(), c.want) << c.name;
    EXPECT_EQ(st.error().Errno(), c.errnum) << c.name;
  }
}

// Uses the machine's real group database. The id comes back as decimal text, the form
// ModifyDovecotSocket parses.
TEST(FilePermsTest, LooksUpRealGroups) {
  auto root = platform::LinuxFilePerms().LookupGroup("root");
  ASSERT_TRUE(root.has_value());
  EXPECT_EQ(root->gid, "0");
  auto none = platform::LinuxFilePerms().LookupGroup("zlk-no-such-group");
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().Message(), "group: unknown group zlk-no-such-group");
}

}  // namespace
}  // namespace zlk::net
