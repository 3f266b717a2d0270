#include "pam/sshd_fake.hpp"

#include <gtest/gtest.h>

#include <string>

namespace zlk::pam {
namespace {

// The text OpenSSH's fake_password() hands PAM for a typed password of `n` bytes.
std::string sshdFake(size_t n) {
  const std::string junk = "\b\n\r\177INCORRECT";
  std::string out;
  for (size_t i = 0; i < n; ++i) out += junk[i % junk.size()];
  return out;
}

TEST(SshdFakePasswordTest, EveryLengthOfTheStandInAndNoRealPassword) {
  for (size_t n : {1, 2, 4, 12, 13, 14, 26, 27, 100, 1000}) {
    EXPECT_TRUE(IsSshdFakePassword(sshdFake(n).c_str())) << n;
  }
  const std::string notFake[] = {
      "",  // sshd hands the empty password as it is
      "INCORRECT",
      "\b\n\r\177incorrect",
      "\b\n\r\177INCORRECTX",  // past the junk, the junk starts again
      sshdFake(13) + "\n",     // one byte off the pattern at the wrap
      sshdFake(20).replace(19, 1, "x"),
      "hunter2",
      "\n\b",
  };
  for (const std::string& p : notFake) EXPECT_FALSE(IsSshdFakePassword(p.c_str())) << p;
  EXPECT_FALSE(IsSshdFakePassword(nullptr));
}

}  // namespace
}  // namespace zlk::pam
