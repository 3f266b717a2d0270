/*
 * Runs the writer against real Unix sockets in a temporary directory that belongs to each test,
 * reached by overriding the syslog path. The override has to be in place before Dial and to last
 * through Err, because the path is read again at every connect, including the reconnect after a
 * failed write. What arrives is checked from the receiving end, for datagram and stream sockets
 * alike.
 */
#include "platform/syslog_writer.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include <cctype>

#include "platform/syslog_path.hpp"
#include "testing/syslog_peer.hpp"
#include "testing/temp_dir.hpp"

namespace zlk::platform {
namespace {

using testing::SyslogPeer;

TEST(SyslogWriterTest, WritesAuthprivErrRecords) {
  testing::TempDir dir;
  SyslogPeer peer(dir.File("log"));
  ASSERT_TRUE(peer.Ok());
  platform::ScopedSyslogSocketPath path(dir.File("log"));

  auto w = SyslogWriter::Dial(LOG_AUTHPRIV, "pam_zelkora");
  ASSERT_TRUE(w) << w.error().Message();
  ASSERT_TRUE((*w)->Err("pam_zelkora(cpanel_ftp_auth:auth): [ZLK_IPL] The IP 192.0.2.1 has been locked"));
  ASSERT_TRUE(peer.WaitFor(1));
  std::string rec = peer.Records()[0];
  // "<83>" (authpriv.err), "Mmm dd hh:mm:ss", the tag with our pid, the message, a line feed.
  const std::string head = "<83>";
  const std::string tail =
      " pam_zelkora[" + std::to_string(::getpid()) +
      "]: pam_zelkora(cpanel_ftp_auth:auth): [ZLK_IPL] The IP 192.0.2.1 has been locked\n";
  // The stamp has a fixed width, 3 + 1 + 2 + 1 + 8 = 15, since %e pads a one-digit day with a
  // space. Checking the size first also keeps the substr calls below within the record.
  ASSERT_EQ(rec.size(), head.size() + 15 + tail.size()) << rec;
  EXPECT_EQ(rec.substr(0, 4), head);
  EXPECT_EQ(rec.substr(4 + 15), tail);
  std::string stamp = rec.substr(4, 15);
  EXPECT_TRUE(std::isupper(static_cast<unsigned char>(stamp[0])) && stamp[3] == ' ' && stamp[6] == ' ' &&
              stamp[9] == ':' && stamp[12] == ':')
      << stamp;
}

TEST(SyslogWriterTest, DialFailsWithoutSyslogService) {
  testing::TempDir dir;
  platform::ScopedSyslogSocketPath path(dir.File("missing"));
  auto w = SyslogWriter::Dial(LOG_AUTHPRIV, "pam_zelkora");
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().Errno(), ENOENT);
  // A path no socket address can hold.
  platform::ScopedSyslogSocketPath tooLong("/" + std::string(200, 'p'));
  // The path has 201 characters, more than sun_path holds, so connectLocked refuses it before
  // trying any socket.
  auto w2 = SyslogWriter::Dial(LOG_AUTHPRIV, "pam_zelkora");
  ASSERT_FALSE(w2);
  EXPECT_EQ(w2.error().Errno(), ENAMETOOLONG);
}

TEST(SyslogWriterTest, ReconnectsAfterSyslogRestart) {
  testing::TempDir dir;
  platform::ScopedSyslogSocketPath path(dir.File("log"));
  auto first = std::make_unique<SyslogPeer>(dir.File("log"));
  auto w = SyslogWriter::Dial(LOG_AUTHPRIV, "pam_zelkora");
  ASSERT_TRUE(w);
  ASSERT_TRUE((*w)->Err("one"));
  ASSERT_TRUE(first->WaitFor(1));
  first.reset();
  // Must listen before the next Err: the write to the old peer fails, and Err reconnects to this
  // same path only once.
  SyslogPeer second(dir.File("log"));
  ASSERT_TRUE((*w)->Err("two"));
  ASSERT_TRUE(second.WaitFor(1));
  EXPECT_NE(second.Records()[0].find(": two\n"), std::string::npos);
}

TEST(SyslogWriterTest, FallsBackToStreamSocket) {
  testing::TempDir dir;
  std::string p = dir.File("log");
  // With a stream listener on the path, the datagram connect fails with EPROTOTYPE, the one error
  // that makes connectLocked try SOCK_STREAM.
  int lfd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, p.c_str(), sizeof(addr.sun_path) - 1);
  ASSERT_EQ(::bind(lfd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  ASSERT_EQ(::listen(lfd, 4), 0);
  platform::ScopedSyslogSocketPath path(p);
  auto w = SyslogWriter::Dial(LOG_AUTHPRIV, "pam_zelkora");
  ASSERT_TRUE(w) << w.error().Message();
  ASSERT_TRUE((*w)->Err("streamed"));
  // Accepting this late works on one thread because the listen backlog completes the connect and
  // the socket buffer holds the record.
  int cfd = ::accept(lfd, nullptr, nullptr);
  ASSERT_GE(cfd, 0);
  char buf[256];
  ssize_t n = ::read(cfd, buf, sizeof(buf));
  ASSERT_GT(n, 0);
  EXPECT_NE(std::string(buf, static_cast<size_t>(n)).find("pam_zelkora["), std::string::npos);
  ::close(cfd);
  ::close(lfd);
}

}  // namespace
}  // namespace zlk::platform
