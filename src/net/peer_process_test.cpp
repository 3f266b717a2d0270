// The peer-process seam as the connection handlers use it: credentials of the process at
// the other end of a unix connection, then its name, executable and existence.
#include "net/peer_process.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "net/conn.hpp"
#include "net/listener.hpp"
#include "platform/process_info.hpp"
#include "testing/temp_dir.hpp"

namespace zlk::net {
namespace {

using namespace std::chrono_literals;

TEST(PeerProcessTest, IdentifiesTheProcessAtTheOtherEnd) {
  testing::TempDir dir;
  auto l = Listener::ListenUnix(dir.File("p.sock"));
  ASSERT_TRUE(l.has_value());
  auto client = DialUnix(dir.File("p.sock"), 1s);
  ASSERT_TRUE(client.has_value());
  auto server = (*l)->Accept();
  ASSERT_TRUE(server.has_value());

  auto& info = platform::LinuxProcessInfo();
  auto cred = info.PeerCredentials((*server)->Fd());
  ASSERT_TRUE(cred.has_value()) << cred.error().Message();
  EXPECT_EQ(cred->pid, ::getpid());
  EXPECT_EQ(cred->uid, ::getuid());
  EXPECT_TRUE(info.Find(cred->pid));
  EXPECT_TRUE(info.Exists(cred->pid));
  std::string exe = std::filesystem::read_symlink("/proc/self/exe");
  EXPECT_EQ(info.ExePath(cred->pid).value_or(""), exe);
  EXPECT_EQ(info.Name(cred->pid).value_or(""), std::filesystem::path(exe).filename().string());
}

TEST(PeerProcessTest, AProcessThatEndedIsGone) {
  pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  ASSERT_GT(child, 0);
  ::waitpid(child, nullptr, 0);
  auto& info = platform::LinuxProcessInfo();
  EXPECT_FALSE(info.Exists(child));
  auto found = info.Find(child);
  ASSERT_FALSE(found.has_value());
  EXPECT_EQ(found.error().Message(), "process does not exist");
  EXPECT_FALSE(info.Name(child).has_value());
  EXPECT_FALSE(info.ExePath(child).has_value());
}

// The name read on its own and the path added later describe the peer exactly as the
// description read at once: for a live peer and for one that has gone, whose lookup fails.
TEST(PeerProcessTest, NameFirstThenPathDescribesLikeTheWhole) {
  testing::TempDir dir;
  auto l = Listener::ListenUnix(dir.File("p.sock"));
  ASSERT_TRUE(l.has_value());
  auto live = DialUnix(dir.File("p.sock"), 1s);
  ASSERT_TRUE(live.has_value());
  auto liveServer = (*l)->Accept();
  ASSERT_TRUE(liveServer.has_value());

  pid_t child = ::fork();
  if (child == 0) {
    auto c = DialUnix(dir.File("p.sock"), 1s);
    ::_exit(c ? 0 : 1);
  }
  ASSERT_GT(child, 0);
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_EQ(status, 0);
  auto goneServer = (*l)->Accept();
  ASSERT_TRUE(goneServer.has_value());

  for (const auto* conn : {liveServer->get(), goneServer->get()}) {
    PeerDescription whole = DescribePeer(*conn);
    PeerDescription named = DescribePeerName(*conn);
    EXPECT_EQ(named.name, whole.name);
    EXPECT_EQ(named.process.has_value(), whole.process.has_value());
    AddPeerPath(named);
    EXPECT_EQ(named.path, whole.path);
  }
  EXPECT_EQ(DescribePeer(**goneServer).name, "process does not exist");
  EXPECT_EQ(DescribePeerName(**liveServer).path, "");
}

TEST(PeerProcessTest, CredentialsOfANonSocketFail) {
  int fd = ::open("/dev/null", O_RDONLY);
  auto bad = platform::LinuxProcessInfo().PeerCredentials(fd);
  ::close(fd);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Errno(), ENOTSOCK);
}

}  // namespace
}  // namespace zlk::net
