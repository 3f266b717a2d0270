#include "base/error.hpp"

#include <gtest/gtest.h>

#include <cerrno>

namespace zlk {
namespace {

struct LookupDetail {
  bool notFound;
};

TEST(ErrorTest, WrapKeepsCauseReachableAndWrapTextDropsIt) {
  Error base = Error::FromErrno(ENOSPC).WithDetail(LookupDetail{true}, "zlk::LookupError");
  Error kept = Error::Wrap("start", base);
  Error copied = Error::WrapText("start", base);

  EXPECT_EQ(kept.Message(), "start: no space left on device");
  EXPECT_EQ(copied.Message(), kept.Message());
  EXPECT_EQ(kept.Errno(), ENOSPC);
  EXPECT_EQ(copied.Errno(), 0);
  ASSERT_NE(kept.As<LookupDetail>(), nullptr);
  EXPECT_TRUE(kept.As<LookupDetail>()->notFound);
  EXPECT_EQ(copied.As<LookupDetail>(), nullptr);
  ASSERT_NE(kept.Cause(), nullptr);
  EXPECT_EQ(kept.Cause()->Type(), "zlk::LookupError");
}

TEST(ErrorTest, SystemTextsAreLowerCase) {
  struct Case {
    int err;
    const char* text;
  } cases[] = {{ENOSPC, "no space left on device"},
               {EPERM, "operation not permitted"},
               {EPIPE, "broken pipe"},
               {ECONNREFUSED, "connection refused"}};
  for (const auto& c : cases) EXPECT_EQ(Error::FromErrno(c.err).Message(), c.text);
}

TEST(ErrorTest, TimeoutIsSeenThroughWrapping) {
  Error e = Error::Wrap("read", Error::Wrap("conn", Error::Timeout()));
  EXPECT_TRUE(e.IsTimeout());
  EXPECT_EQ(e.Message(), "read: conn: i/o timeout");
  EXPECT_FALSE(Error::WrapText("read", Error::Timeout()).IsTimeout());
}

TEST(ErrorTest, ResultCarriesValueOrError) {
  Result<int> good = 3;
  Result<int> bad = Fail("nope");
  EXPECT_EQ(*good, 3);
  EXPECT_EQ(bad.error().Message(), "nope");
}

}  // namespace
}  // namespace zlk
