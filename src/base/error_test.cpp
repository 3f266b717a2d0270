/*
 * Tests what survives when errors are wrapped, copied or given a code. The tests build chains with
 * Wrap or WithCause and text-only copies with WrapText, then compare what each still answers:
 * number, detail, code and time-out are found through a chain, while a text-only copy keeps just
 * the words.
 */
#include "base/error.hpp"

#include <gtest/gtest.h>

#include <cerrno>

namespace zlk {
namespace {

// As finds a detail by its exact type, so a struct local to this test is enough.
struct LookupDetail {
  bool notFound;
};

TEST(ErrorTest, WrapKeepsCauseReachableAndWrapTextDropsIt) {
  // WithDetail copies the error, so ENOSPC and its text stay while the type name is replaced.
  Error base = Error::FromErrno(ENOSPC).WithDetail(LookupDetail{true}, "zlk::LookupError");
  Error kept = Error::Wrap("start", base);
  Error copied = Error::WrapText("start", base);

  EXPECT_EQ(kept.Message(), "start: no space left on device");
  // Both read the same, so only the checks on number, detail and cause tell them apart.
  EXPECT_EQ(copied.Message(), kept.Message());
  EXPECT_EQ(kept.Errno(), ENOSPC);
  EXPECT_EQ(copied.Errno(), 0);
  ASSERT_NE(kept.As<LookupDetail>(), nullptr);
  EXPECT_TRUE(kept.As<LookupDetail>()->notFound);
  EXPECT_EQ(copied.As<LookupDetail>(), nullptr);
  ASSERT_NE(kept.Cause(), nullptr);
  // This is the name given to WithDetail, not the "syscall.Errno" that FromErrno set.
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
  // The time-out lies two causes deep: Is passes two links with kNone before it matches.
  Error e = Error::Wrap("read", Error::Wrap("conn", Error::Timeout()));
  EXPECT_TRUE(e.IsTimeout());
  EXPECT_EQ(e.Message(), "read: conn: i/o timeout");
  EXPECT_FALSE(Error::WrapText("read", Error::Timeout()).IsTimeout());
}

// A code is found through Wrap and WithCause but not through WrapText, and Code() is the
// error's own: a wrapped end of stream is no longer the bare end of a stream.
TEST(ErrorTest, CodesAreSeenAlongTheCauseChain) {
  Error closed = Error("closed").WithCode(ErrorCode::kClosed);
  // `is` is the expected answer of Is(code) over the whole chain, `own` that of Code() on the
  // outermost error. They part in the "wrapped" row: Is finds kClosed in the cause, while the
  // wrapper's own code is kNone.
  struct Case {
    const char* name;
    Error err;
    ErrorCode code;
    bool is;
    ErrorCode own;
  } cases[] = {
      {"plain", Error("x"), ErrorCode::kClosed, false, ErrorCode::kNone},
      {"own code", closed, ErrorCode::kClosed, true, ErrorCode::kClosed},
      {"wrapped", Error::Wrap("accept", closed), ErrorCode::kClosed, true, ErrorCode::kNone},
      {"with cause", Error::WithCause("stop", closed), ErrorCode::kClosed, true, ErrorCode::kNone},
      {"text only", Error::WrapText("accept", closed), ErrorCode::kClosed, false, ErrorCode::kNone},
      {"other code", closed, ErrorCode::kStoreClosed, false, ErrorCode::kClosed},
      {"same text, no code", Error("closed"), ErrorCode::kClosed, false, ErrorCode::kNone},
      {"system", Error::FromErrno(EPIPE), ErrorCode::kSystem, true, ErrorCode::kSystem},
      {"timeout", Error::Timeout(), ErrorCode::kTimeout, true, ErrorCode::kTimeout},
      {"detail keeps code", closed.WithDetail(LookupDetail{false}, "t"), ErrorCode::kClosed, true,
       ErrorCode::kClosed},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.err.Is(c.code), c.is) << c.name;
    EXPECT_EQ(c.err.Code(), c.own) << c.name;
  }
}

TEST(ErrorTest, ResultCarriesValueOrError) {
  // Result inherits the constructors of std::expected, so a bare value and what Fail returns both
  // convert to it.
  Result<int> good = 3;
  Result<int> bad = Fail("nope");
  EXPECT_EQ(*good, 3);
  EXPECT_EQ(bad.error().Message(), "nope");
}

}  // namespace
}  // namespace zlk
