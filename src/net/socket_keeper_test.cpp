#include "net/socket_keeper.hpp"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <fstream>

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

struct stat statOf(const std::string& path) {
  // Zeroed first and the result of lstat ignored, so a missing path reads as inode 0; the tests
  // below use that as "no file here". A symbolic link is reported as itself, not as its target.
  struct stat st {};
  ::lstat(path.c_str(), &st);
  return st;
}

// Names in a directory besides "." and "..", to see that nothing was left behind.
std::vector<std::string> entries(const std::string& dir) {
  std::vector<std::string> out;
  DIR* d = ::opendir(dir.c_str());
  // A directory that cannot be opened gives a null entry at once, so the result is empty rather
  // than a crash in readdir.
  while (dirent* e = d ? ::readdir(d) : nullptr) {
    std::string n = e->d_name;
    if (n != "." && n != "..") out.push_back(n);
  }
  if (d) ::closedir(d);
  return out;
}

// A client connects; the listener must take it.
bool answers(const std::shared_ptr<Listener>& l, const std::string& path) {
  // Connecting to a Unix stream socket completes once the connection is queued, before anyone
  // accepts it. One thread can therefore dial first and accept afterwards.
  auto c = DialUnix(path, 1s);
  if (!c) return false;
  return l && l->Accept().has_value();
}

struct SocketFileTest : ::testing::Test {
  testing::TempDir dir;
  FakePerms perms{"4242"};
  // Declared after perms, so it is destroyed first and the override ends while the fake still
  // exists.
  platform::ScopedFilePerms scoped{perms};
};

TEST_F(SocketFileTest, ModeAndGroupAreTheAgentsWhateverTheUmask) {
  struct Case {
    mode_t umask;
    ListenPath want;
    mode_t mode;
    bool dovecot;
  } cases[] = {
      {000, {"m.sock", 0660, "dovecot"}, 0660, true}, {022, {"m.sock", 0660, "dovecot"}, 0660, true},
      {077, {"m.sock", 0660, "dovecot"}, 0660, true}, {000, {"f.sock", 0600}, 0600, false},
      {022, {"f.sock", 0600}, 0600, false},           {000, {"n.sock", 0660, "nogroup-zlk"}, 0660, false},
  };
  for (const auto& c : cases) {
    std::string path = dir.File(c.want.path);
    // The umask belongs to the whole process. It is put back before the first assertion, since a
    // failing ASSERT returns from the test and would leave it changed for the next ones.
    mode_t old = ::umask(c.umask);
    auto made = BindSocketFile({path, c.want.mode, c.want.group});
    ::umask(old);
    ASSERT_TRUE(made.has_value()) << made.error().Message();
    struct stat st = statOf(path);
    EXPECT_TRUE(S_ISSOCK(st.st_mode)) << path;
    EXPECT_EQ(st.st_mode & 07777, c.mode) << path << " umask " << std::oct << c.umask;
    // Giving a file to a group the process is not in needs privilege, so the group is compared
    // only when running as root. The unknown group must leave the process's own.
    if (::geteuid() == 0) {
      EXPECT_EQ(st.st_gid, c.dovecot ? 4242u : ::getegid()) << path;
    }
    RemoveIfOurs(*made);
    EXPECT_EQ(entries(dir.Path()), std::vector<std::string>{}) << path;
  }
}

TEST_F(SocketFileTest, ReplacesWhatIsAtThePathWithoutFollowingALink) {
  std::string victim = dir.Write("victim", "secret");
  ASSERT_EQ(::chmod(victim.c_str(), 0600), 0);
  std::string link = dir.File("link.sock");
  ASSERT_EQ(::symlink(victim.c_str(), link.c_str()), 0);
  std::string stale = dir.Write("stale.sock", "old");
  for (const auto& path : {link, stale}) {
    auto made = BindSocketFile({path, 0660, "dovecot"});
    ASSERT_TRUE(made.has_value()) << made.error().Message();
    EXPECT_TRUE(S_ISSOCK(statOf(path).st_mode)) << path;
    EXPECT_TRUE(StillThere(*made));
  }
  // Had the bind's chmod gone through the link, the victim would now be 0660 instead of 0600. The
  // rename replaces the link itself, so mode, group and content must all be as before.
  struct stat st = statOf(victim);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_gid, ::getegid());
  std::ifstream in(victim);
  std::string content;
  in >> content;
  EXPECT_EQ(content, "secret");
}

TEST_F(SocketFileTest, AFailureLeavesNothingBehind) {
  std::string path = dir.File("m.sock");
  // The chmod comes after the bind, so the private directory and its socket already exist when it
  // fails. The empty listing below therefore shows that both were removed again.
  perms.chmodError = Error::Wrap("chmod x", Error::FromErrno(EPERM));
  auto made = BindSocketFile({path, 0660});
  ASSERT_FALSE(made.has_value());
  EXPECT_EQ(made.error().Message(), "listen unix " + path + ": chmod x: operation not permitted");
  EXPECT_EQ(made.error().Errno(), EPERM);
  EXPECT_EQ(entries(dir.Path()), std::vector<std::string>{});

  // Here mkdtemp fails before any socket is made, so the chmod error still set in the fake is not
  // reached.
  std::string missing = dir.File("missing/m.sock");
  made = BindSocketFile({missing, 0600});
  ASSERT_FALSE(made.has_value());
  EXPECT_EQ(made.error().Message(), "listen unix " + missing + ": bind: no such file or directory");
}

TEST_F(SocketFileTest, APathNearTheLimitIsStillBound) {
  // The staging name beside it would be longer than a socket address allows.
  std::string path = dir.File(std::string(107 - dir.Path().size() - 1, 'p'));
  // The longest path that fits: sun_path has 108 bytes on Linux and BindSocketFile refuses a size
  // of 108 or more. With a directory path of 30 characters the name gets 107 - 30 - 1 = 76, and 30
  // + 1 + 76 is 107 again.
  ASSERT_EQ(path.size(), 107u);
  auto made = BindSocketFile({path, 0600});
  ASSERT_TRUE(made.has_value()) << made.error().Message();
  EXPECT_EQ(statOf(path).st_mode & 07777, 0600u);
  EXPECT_TRUE(answers(Listener::Share(made->socket, path), path));
  EXPECT_EQ(entries(dir.Path()).size(), 1u);
}

struct SocketKeeperTest : ::testing::Test {
  testing::TempDir dir;
  FakeSystemd systemd;
  platform::ScopedSystemd scopedSystemd{systemd};
  FakePerms perms{"4242"};
  platform::ScopedFilePerms scopedPerms{perms};
  testing::LogCapture logs;
  std::string a = dir.File("module.sock");
  std::string b = dir.File("ftp.sock");
  void SetUp() override { systemd.runtimeDir = dir.Path(); }
  // Ends a cycle as the agent would: the listeners close, the keeper's own references stay. Null
  // entries, which stand for activated slots that do not listen, are skipped.
  static void closeAll(ListenerMap& m) {
    for (auto& [p, l] : m) {
      if (l) {
        ASSERT_TRUE(l->Close());
      }
    }
  }
};

TEST_F(SocketKeeperTest, OwnSocketsAreKeptAcrossCyclesAndQueueConnectionsBetweenThem) {
  SocketKeeper keeper;
  auto first = keeper.Listeners({{a, 0660, "dovecot"}, {b, 0600}});
  ASSERT_TRUE(first.has_value()) << first.error().Message();
  const ino_t inoA = statOf(a).st_ino, inoB = statOf(b).st_ino;
  EXPECT_TRUE(answers(first->at(a), a));
  closeAll(*first);
  first->clear();
  // Between two cycles: the path is there and the connection waits in the queue.
  auto waiting = DialUnix(a, 1s);
  ASSERT_TRUE(waiting.has_value()) << waiting.error().Message();
  auto second = keeper.Listeners({{a, 0660, "dovecot"}, {b, 0600}});
  ASSERT_TRUE(second.has_value());
  // A rebind would rename a new file over the path and change its inode, so equal numbers mean the
  // first sockets are still in use.
  EXPECT_EQ(statOf(a).st_ino, inoA);
  EXPECT_EQ(statOf(b).st_ino, inoB);
  // Accepts without dialing first: the connection taken is the one queued while no listener was
  // open.
  EXPECT_TRUE(second->at(a)->Accept().has_value());
  EXPECT_TRUE(answers(second->at(b), b));
  closeAll(*second);
  keeper.Release();
  EXPECT_EQ(statOf(a).st_ino, 0u);
  EXPECT_EQ(statOf(b).st_ino, 0u);
}

TEST_F(SocketKeeperTest, AChangedPathGetsANewSocketAndTheOldFileGoes) {
  SocketKeeper keeper;
  auto first = keeper.Listeners({{a, 0660}, {b, 0600}});
  ASSERT_TRUE(first.has_value());
  closeAll(*first);
  std::string c = dir.File("ftp2.sock");
  auto second = keeper.Listeners({{a, 0660}, {c, 0600}});
  ASSERT_TRUE(second.has_value());
  // Path b is missing from the second request, so its file is removed, while a stays wanted and is
  // kept.
  EXPECT_EQ(statOf(b).st_ino, 0u);
  EXPECT_TRUE(answers(second->at(c), c));
  EXPECT_EQ(second->count(b), 0u);
  closeAll(*second);
}

TEST_F(SocketKeeperTest, ASocketFileSomeoneReplacedIsMadeAnewAndTheirFileStays) {
  SocketKeeper keeper;
  auto first = keeper.Listeners({{a, 0660}, {b, 0600}});
  ASSERT_TRUE(first.has_value());
  closeAll(*first);
  // Removed by hand: a kept socket nobody can reach would serve nothing.
  ASSERT_EQ(::unlink(a.c_str()), 0);
  // Replaced by someone else's socket: that one is not ours to remove.
  ASSERT_EQ(::unlink(b.c_str()), 0);
  int theirs = testing::ActivatedSocket(b);
  const ino_t theirIno = statOf(b).st_ino;
  // Neither kept entry passes StillThere now: a has no file, and the file at b has another inode.
  // Both are bound again.
  auto second = keeper.Listeners({{a, 0660}, {b, 0600}});
  ASSERT_TRUE(second.has_value());
  EXPECT_TRUE(answers(second->at(a), a));
  EXPECT_NE(statOf(b).st_ino, theirIno);  // ours again, renamed over theirs
  EXPECT_TRUE(answers(second->at(b), b));
  closeAll(*second);
  keeper.Release();
  ::close(theirs);
}

TEST_F(SocketKeeperTest, ActivatedSocketsAreServedInEveryCycleAndTheManagersCopiesStayUsable) {
  std::string sa = dir.File("act1.sock"), sb = dir.File("act2.sock");
  // The manager keeps its copies and hands over duplicates, as systemd does.
  int ma = testing::ActivatedSocket(sa), mb = testing::ActivatedSocket(sb);
  // Duplicates share one underlying socket, so a shutdown through the keeper's copy would also
  // stop the manager's. Closing a copy only drops that descriptor, which the end of the test
  // relies on.
  systemd.fds = std::vector<int>{::dup(ma), ::dup(mb)};
  const ino_t inoA = statOf(sa).st_ino;
  {
    SocketKeeper keeper;
    for (int cycle = 0; cycle < 3; ++cycle) {
      auto m = keeper.Listeners({{a, 0660, "dovecot"}, {b, 0600}});
      ASSERT_TRUE(m.has_value()) << m.error().Message();
      // The map is keyed by the configured path, paired by position, but the socket still lives at
      // the address it was activated with. So the lookup uses a and the dial uses sa.
      EXPECT_TRUE(answers(m->at(a), sa)) << cycle;
      EXPECT_TRUE(answers(m->at(b), sb)) << cycle;
      closeAll(*m);
    }
    EXPECT_EQ(statOf(a).st_ino, 0u);  // no socket of our own was made
    keeper.Release();
  }
  EXPECT_FALSE(logs.Contains("mismatch")) << logs.Text();
  EXPECT_EQ(statOf(sa).st_ino, inoA);
  // Our copies are closed; the manager's still take connections.
  for (auto [path, fd] : {std::pair{sa, ma}, std::pair{sb, mb}}) {
    auto c = DialUnix(path, 1s);
    ASSERT_TRUE(c.has_value()) << path << ": " << c.error().Message();
    // Accepting on the manager's own descriptor, after the keeper has released its copies, shows
    // that the shared socket is still listening.
    int got = ::accept(fd, nullptr, nullptr);
    EXPECT_GE(got, 0) << path;
    if (got >= 0) ::close(got);
    ::close(fd);
  }
}

// A socket unit may hand over one socket more than the paths (the admin socket): it is
// kept apart for the agent and does not stop the pairing; one more than allowed does.
TEST_F(SocketKeeperTest, ExtraActivatedSocketsAreKeptApart) {
  for (size_t passed : {2u, 3u, 4u}) {
    SCOPED_TRACE(passed);
    std::vector<int> fds;
    std::vector<std::string> paths;
    for (size_t i = 0; i < passed; ++i) {
      paths.push_back(dir.File("act" + std::to_string(passed) + std::to_string(i) + ".sock"));
      fds.push_back(testing::ActivatedSocket(paths.back()));
    }
    systemd.fds = fds;
    SocketKeeper keeper;
    for (int cycle = 0; cycle < 2; ++cycle) {
      auto m = keeper.Listeners({{a, 0660, "dovecot"}, {b, 0600}}, 1);
      ASSERT_TRUE(m.has_value()) << m.error().Message();
      EXPECT_EQ(m->size(), 2u);
      if (passed <= 3) {
        EXPECT_TRUE(answers(m->at(a), paths[0])) << cycle;
        auto extra = keeper.ActivatedExtra(0);
        ASSERT_EQ(extra != nullptr, passed == 3);
        if (extra) {
          EXPECT_TRUE(answers(Listener::Share(extra, paths[2]), paths[2])) << cycle;
        }
      } else {
        EXPECT_TRUE(answers(m->at(a), a)) << "our own socket";
        EXPECT_EQ(keeper.ActivatedExtra(0), nullptr);
      }
      EXPECT_EQ(keeper.ActivatedExtra(1), nullptr);
      closeAll(*m);
    }
    EXPECT_EQ(logs.Contains("mismatch"), passed == 4) << logs.Text();
    keeper.Release();
  }
}

TEST_F(SocketKeeperTest, AFailedRequestKeepsWhatWasKept) {
  SocketKeeper keeper;
  auto first = keeper.Listeners({{a, 0660}, {b, 0600}});
  ASSERT_TRUE(first.has_value());
  closeAll(*first);
  const ino_t inoA = statOf(a).st_ino;
  std::string bad = dir.File("missing/ftp.sock");
  // The good path comes first, so a is already in the next set when the bad one fails. The cleanup
  // must spare it because own_ holds it too.
  auto second = keeper.Listeners({{a, 0660}, {bad, 0600}});
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().Message(), "failed to listen on unix domain socket '" + bad + "': listen unix " +
                                          bad + ": bind: no such file or directory");
  EXPECT_EQ(statOf(a).st_ino, inoA);
  auto third = keeper.Listeners({{a, 0660}, {b, 0600}});
  ASSERT_TRUE(third.has_value());
  EXPECT_EQ(statOf(a).st_ino, inoA);
  // b was not in the failed request, yet it still answers: files no longer wanted are removed only
  // after the whole list has succeeded.
  EXPECT_TRUE(answers(third->at(b), b));
  closeAll(*third);
}

}  // namespace
}  // namespace zlk::net
