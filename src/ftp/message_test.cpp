/*
 * Checks how login messages are framed, parsed and fingerprinted. The parser cases run on plain
 * strings, while the framing cases send bytes through a real socket pair, so partial reads and end
 * of stream behave as they do on a live connection. recvFrom joins the two sides: a thread writes
 * the chunks while the calling thread runs RecvMessage on the other end.
 */
#include "ftp/message.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <thread>

#include "ftp/fingerprint.hpp"

namespace zlk::ftp {
namespace {

struct UnmarshalCase {
  std::string name;
  std::string data;
  CPanelAuthMsg want;
};

TEST(CPanelAuthMsgTest, Unmarshal) {
  // Expected values stand in the order Account, Password, Peer, AuthOk. In the control-byte case
  // the literal is split before "b", because "\x7fb" would be read as a single hex escape.
  const std::vector<UnmarshalCase> cases = {
      {"plain", "account:bob\npassword:pw\npeer:192.0.2.1\nend\n", {"bob", "pw", "192.0.2.1", ""}},
      {"carriage return becomes underscore", "account:bob\r\npassword:x\nend\n", {"bob_", "x", "", ""}},
      {"further colons belong to the value", "password:a:b\nend\n", {"", "a:b", "", ""}},
      {"keys are case-sensitive", "PASSWORD:x\nAccount:y\nend\n", {"", "", "", ""}},
      {"later line wins", "account:a\naccount:b\n", {"b", "", "", ""}},
      {"nothing is trimmed", "account: bob \nend\n", {" bob ", "", "", ""}},
      {"control bytes and DEL", std::string("peer:a\x01\x1b[31m\x7f") + "b\n", {"", "", "a__[31m_b", ""}},
      {"last line without line feed", "auth_ok:1", {"", "", "", "1"}},
      {"empty value", "password:\nend\n", {"", "", "", ""}},
      {"line without colon is skipped", "garbage\nauth_ok:-1\nend\n", {"", "", "", "-1"}},
      {"empty input", "", {"", "", "", ""}},
  };
  for (const auto& c : cases) {
    CPanelAuthMsg m;
    m.Unmarshal(c.data);
    EXPECT_EQ(m.Account, c.want.Account) << c.name;
    EXPECT_EQ(m.Password, c.want.Password) << c.name;
    EXPECT_EQ(m.Peer, c.want.Peer) << c.name;
    EXPECT_EQ(m.AuthOk, c.want.AuthOk) << c.name;
  }
}

TEST(CPanelAuthMsgTest, RejectReplyIsFifteenBytes) {
  EXPECT_EQ(ResponseCPanelAuthFtpdReject.size(), 15u);
  CPanelAuthMsg m;
  m.Unmarshal(ResponseCPanelAuthFtpdReject);
  EXPECT_EQ(m.AuthOk, "-1");
}

// Feeds `chunks` through a real socket pair (one write each) and reads one message.
Result<std::string> recvFrom(const std::vector<std::string>& chunks, bool closeAfter = true) {
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) return Fail("socketpair");
  // Writing from a second thread lets the reader drain the socket while chunks are still being
  // sent. The yield makes separate reads likelier but does not guarantee them, so no test may
  // depend on where a read ends.
  std::thread writer([&] {
    for (const auto& c : chunks) {
      size_t off = 0;
      while (off < c.size()) {
        ssize_t n = ::write(sv[1], c.data() + off, c.size() - off);
        if (n <= 0) break;
        off += static_cast<size_t>(n);
      }
      std::this_thread::yield();
    }
    // Shutting down the write side makes the next read return 0 once the data is drained, which
    // RecvMessage turns into the "EOF" error.
    if (closeAfter) ::shutdown(sv[1], SHUT_WR);
  });
  ReadFn read = [&](std::span<char> buf) -> Result<size_t> {
    ssize_t n = ::read(sv[0], buf.data(), buf.size());
    if (n < 0) return Fail(Error::FromErrno(errno));
    return static_cast<size_t>(n);
  };
  auto got = RecvMessage(read, Error("EOF"));
  ::shutdown(sv[0], SHUT_RDWR);
  writer.join();
  ::close(sv[0]);
  ::close(sv[1]);
  return got;
}

// A message of exactly `size` bytes ending with the "end" line.
std::string messageOfSize(size_t size) {
  std::string head = "account:bob\npassword:";
  std::string tail = "\nend\n";
  // The fixed parts take 21 and 5 bytes, so a size of 4096 gets 4070 fill bytes. A size below 26
  // would wrap around in the unsigned subtraction.
  return head + std::string(size - head.size() - tail.size(), 'p') + tail;
}

TEST(RecvMessageTest, ReadsUpToTheEndLine) {
  auto got = recvFrom({"account:bob\npass", "word:x\nen", "d\nauth_ok:1\nend\n"});
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, "account:bob\npassword:x\nend\n");
}

TEST(RecvMessageTest, EndMustBeAWholeLine) {
  // "account:xend" also finishes with "end" and a line feed; a plain search for those four bytes
  // would stop after 13 bytes and lose the real end line.
  auto got = recvFrom({"account:xend\nend\n"});
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, "account:xend\nend\n");
  got = recvFrom({"end\n"});
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, "end\n");
}

TEST(RecvMessageTest, EndOfStreamBeforeEndLine) {
  // The last line spells "end" but lacks its line feed, so it does not complete the message.
  auto got = recvFrom({"account:bob\nend"});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "EOF");
}

TEST(RecvMessageTest, SizeLimit) {
  // The write side stays open in both halves, so neither result can come from end of stream. In
  // the longer message the first 4096 bytes stop just before the final line feed, which leaves the
  // end line incomplete when the buffer is full.
  auto exact = recvFrom({messageOfSize(kMaxMessageBytes)}, false);
  ASSERT_TRUE(exact) << exact.error().Message();
  EXPECT_EQ(exact->size(), kMaxMessageBytes);

  auto over = recvFrom({messageOfSize(kMaxMessageBytes + 1)}, false);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().Message(), "cpanel ftp auth message exceeds 4096 bytes");
}

// A length of 300 is 0x012c, giving the prefix bytes 01 and 2c. Without prefixes, "ab" with "c"
// and "a" with "bc" would both hash the bytes "abc".
TEST(FingerprintTest, KnownValues) {
  // Reference values computed with Python's hmac module.
  EXPECT_EQ(hmacFingerprint("N6bZ7jC3gY6bT7nO", "bob", "secret"),
            "ec27bfb6ef30d3ee90f863ce79958cfe1d95e6d7a6fa4efc8e13e49945005d0b");
  EXPECT_EQ(hmacFingerprint("", "", ""), "aa7855e13839dd767cd5da7c1ff5036540c9264b7a803029315e55375287b4af");
  // A length above 255 exercises the high byte of the prefix.
  EXPECT_EQ(hmacFingerprint("k", std::string(300, 'a'), "p:q"),
            "818eedd769f8505f71d306660d90fd929417d13084e1efb87e8b1c11972fd37e");
  // The length prefixes keep shifted bytes apart.
  EXPECT_NE(hmacFingerprint("k", "ab", "c"), hmacFingerprint("k", "a", "bc"));
}

}  // namespace
}  // namespace zlk::ftp
