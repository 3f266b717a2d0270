/*
 * Exercises how Request reads and writes JSON, signs itself and measures lateness, mostly through
 * tables of named cases. Reading tests begin with a filled record, so a success must replace every
 * field and a failure must change none. KnownMembersOnly is reached indirectly, through documents
 * that simdjson refuses, and directly, on mutated documents. The random tests use fixed seeds, so
 * a failure comes back on the next run. Signature tests share one salt and key and compare digests
 * with literals or with each other.
 */
#include "module/request.hpp"

#include <gtest/gtest.h>

#include <random>

#include "base/strings.hpp"
#include "module/json_members.hpp"

namespace zlk::module {

// Readable failures: a request prints as its JSON form.
void PrintTo(const Request& r, std::ostream* os) {
  *os << r.MarshalJSON();
}

namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using Hashes = std::optional<std::vector<std::string>>;

// Gives every field a non-default value, so a test that starts from this record notices any field
// that is wrongly kept or lost.
Request full() {
  Request r;
  r.Type = "check";
  r.Service = "dovecot";
  r.User = "alice";
  r.Host = "192.0.2.1";
  r.Hash = std::vector<std::string>{"h1", "h2"};
  r.Timestamp = TimestampMS{1700000000123};
  r.Timeout = TimeoutMS{-1};
  r.Sign = "ab";
  return r;
}

TEST(RequestJSONTest, ReadingRules) {
  struct Case {
    const char* name;
    std::string in;
    Request want;
  };
  Request withHash;
  // Present but empty: operator== tells this from an absent Hash, although both sign alike.
  withHash.Hash = std::vector<std::string>{};
  Request zero;
  zero.Timestamp = TimestampMS{0};
  Request limits;
  // The two ends of what readInt accepts; one above the upper end is refused in
  // UnreadableRequests.
  limits.Timestamp = TimestampMS{INT64_MIN};
  limits.Timeout = TimeoutMS{INT64_MAX};
  Request escaped;
  // The length is given because a plain C string would end at the embedded NUL. The 13 bytes are
  // five characters up to the newline, \x01, NUL, two bytes for U+00E9 and four for U+1F600, which
  // the input writes as a surrogate pair.
  escaped.User = std::string("a\"\\/\n\x01\0\xc3\xa9\xf0\x9f\x98\x80", 13);
  // The input gives type as "check", "failed" and then null. The null is skipped rather than
  // clearing the field, so "failed" stays; the second hash replaces the first instead of being
  // appended to it.
  Request dup;
  dup.Type = "failed";
  dup.Hash = std::vector<std::string>{"z"};
  const Case cases[] = {
      {"all members",
       R"({"type":"check","service":"dovecot","user":"alice","host":"192.0.2.1","hash":["h1","h2"],)"
       R"("timestamp":1700000000123,"timeout":-1,"sign":"ab"})",
       full()},
      {"any order, whitespace around",
       " \t\r\n{ \"sign\" : \"ab\", \"timeout\":-1,\"timestamp\":1700000000123,\"hash\":[\"h1\",\"h2\"],"
       "\"host\":\"192.0.2.1\",\"user\":\"alice\",\"service\":\"dovecot\",\"type\":\"check\" } \t\r\n",
       full()},
      {"top-level null", "null", Request{}},
      {"top-level null with whitespace", " \n null \n", Request{}},
      {"empty object", "{}", Request{}},
      {"null members are skipped", R"({"type":null,"hash":null,"timestamp":null,"timeout":null,"sign":null})",
       Request{}},
      {"empty hash is present", R"({"hash":[]})", withHash},
      {"timestamp 0 is present", R"({"timestamp":0})", zero},
      {"minus zero", R"({"timestamp":-0})", zero},
      {"int64 limits", R"({"timestamp":-9223372036854775808,"timeout":9223372036854775807})", limits},
      {"unknown and differently cased names skipped",
       R"({"Type":"check","TYPE":1,"extra":{"a":[1,{"b":null}],"c":1.5e3},"list":[true,false,"x"]})",
       Request{}},
      {"escapes decoded", R"({"user":"a\"\\\/\n\u0001\u0000\u00e9\ud83d\ude00"})", escaped},
      {"later duplicate wins, hash replaced",
       R"({"type":"check","hash":["x","y"],"type":"failed","hash":["z"],"type":null})", dup},
  };
  for (const auto& c : cases) {
    Request got = full();  // replaced as a whole on success
    auto s = got.UnmarshalJSON(c.in);
    // The streamed part is evaluated only when the assertion fails, so error() is not called on a
    // successful result.
    ASSERT_TRUE(s.has_value()) << c.name << ": " << s.error().Message();
    EXPECT_EQ(got, c.want) << c.name;
  }
}

TEST(RequestJSONTest, UnreadableRequests) {
  struct Case {
    const char* name;
    std::string in;
    // Exact text is pinned only where request.cpp words the error itself. Syntax errors carry
    // simdjson's own wording, which may change with the library, so for those only the prefix is
    // compared.
    const char* message;  // empty: only that it fails
  };
  // Cases with 1e400 or other content simdjson refuses go through the second reading. For example,
  // {"timestamp":18446744073709551616,"x":1e400} is cut down to its timestamp, which fails again.
  // In {"x":01,"y":1e400} the leading zero breaks the JSON grammar, so KnownMembersOnly gives
  // nullopt and the first error stands. By contrast 9223372036854775808 parses, as an unsigned
  // integer, and readInt refuses it.
  const Case cases[] = {
      {"quoted timestamp", R"({"timestamp":"123"})",
       "json: cannot read string into member \"timestamp\" of type int64"},
      {"fraction", R"({"timeout":1.5})", "json: cannot read number into member \"timeout\" of type int64"},
      {"exponent", R"({"timestamp":1e3})",
       "json: cannot read number into member \"timestamp\" of type int64"},
      {"above int64", R"({"timestamp":9223372036854775808})",
       "json: cannot read number into member \"timestamp\" of type int64"},
      {"bool timestamp", R"({"timestamp":true})",
       "json: cannot read bool into member \"timestamp\" of type int64"},
      {"number as type", R"({"type":5})", "json: cannot read number into member \"type\" of type string"},
      {"array as user", R"({"user":["a"]})", "json: cannot read array into member \"user\" of type string"},
      {"object as sign", R"({"sign":{}})", "json: cannot read object into member \"sign\" of type string"},
      {"string as hash", R"({"hash":"h1"})",
       "json: cannot read string into member \"hash\" of type []string"},
      {"null hash element", R"({"hash":["a",null]})",
       "json: cannot read null into member \"hash\" of type string"},
      {"number hash element", R"({"hash":[1]})",
       "json: cannot read number into member \"hash\" of type string"},
      {"top-level array", R"([1])", "json: cannot read a non-object value into a request"},
      {"top-level string", R"("x")", "json: cannot read a non-object value into a request"},
      {"top-level number", "1", "json: cannot read a non-object value into a request"},
      {"second object", "{}{}", ""},
      {"trailing word", "{} x", ""},
      {"trailing form feed", "{}\f", ""},
      {"trailing null byte", std::string("{}\0", 3), ""},
      {"empty input", "", ""},
      {"only whitespace", " \n", ""},
      {"truncated", R"({"type":"che)", ""},
      {"trailing comma", R"({"type":"check",})", ""},
      {"single quotes", "{'type':'check'}", ""},
      {"raw control byte in string", "{\"user\":\"a\x01\"}", ""},
      {"invalid UTF-8", "{\"user\":\"\xff\"}", ""},
      {"NaN", R"({"x":NaN})", ""},
      {"leading zero", R"({"timestamp":01})", ""},
      // Known members keep their rules whatever unknown members hold.
      {"timestamp beyond 64 bits", R"({"timestamp":18446744073709551616,"x":1e400})", ""},
      {"timeout beyond double range", R"({"timeout":1e400})", ""},
      {"lone surrogate in user", R"({"user":"\ud800","x":"\ud800"})", ""},
      {"lone surrogate in a hash", R"({"hash":["\udc00"]})", ""},
      {"invalid UTF-8 in host", "{\"host\":\"\xc0\xaf\",\"x\":\"\xff\"}", ""},
      // An unknown member must still be JSON.
      {"unknown leading zero", R"({"x":01,"y":1e400})", ""},
      {"unknown bare exponent", R"({"x":1e,"y":1e400})", ""},
      {"unknown raw control byte", "{\"x\":\"a\x01\",\"y\":1e400}", ""},
      {"unknown short \\u escape", R"({"x":"\u12","y":1e400})", ""},
      {"unknown bad escape", R"({"x":"\q","y":1e400})", ""},
      {"unknown trailing comma in array", R"({"x":[1e400,]})", ""},
      {"unknown unclosed array", R"({"x":[1e400})", ""},
      {"unknown cut-off literal", R"({"x":tru,"y":1e400})", ""},
      {"trailing word after big number", R"({"x":1e400} x)", ""},
      {"top-level array of a big number", "[1e400]", ""},
  };
  for (const auto& c : cases) {
    Request got = full();
    auto s = got.UnmarshalJSON(c.in);
    ASSERT_FALSE(s.has_value()) << c.name;
    // An empty message has NUL as its first character, which skips the exact comparison.
    if (*c.message) {
      EXPECT_EQ(s.error().Message(), c.message) << c.name;
    }
    EXPECT_TRUE(StartsWith(s.error().Message(), "json: ")) << c.name << ": " << s.error().Message();
    // Holds because UnmarshalJSON fills a local record and moves it into place only after the
    // whole document was read.
    EXPECT_EQ(got, full()) << "no field of an unreadable request is used: " << c.name;
  }
}

TEST(RequestJSONTest, UnknownMembersAreSkippedWhateverTheyHold) {
  // Each input below carries this type and user beside something the parser refuses, so one
  // expected record serves them all.
  Request alice;
  alice.Type = "check";
  alice.User = "alice";
  // 5000 levels exceed simdjson's default depth limit of 1024, so the first parse fails on nesting
  // alone, and KnownMembersOnly has to get past the same depth to reach the user member behind it.
  const std::string deep = std::string(5000, '[') + "1e400" + std::string(5000, ']');
  const std::pair<const char*, std::string> cases[] = {
      {"integer beyond 64 bits", R"({"type":"check","x":18446744073709551616,"user":"alice"})"},
      {"negative integer beyond 64 bits", R"({"type":"check","x":-99999999999999999999999,"user":"alice"})"},
      {"number beyond double range", R"({"type":"check","x":1e400,"user":"alice"})"},
      {"negative fraction beyond double range", R"({"type":"check","x":-1.5E+999,"user":"alice"})"},
      {"invalid UTF-8 in a value", "{\"type\":\"check\",\"x\":\"\xff\xfe\",\"user\":\"alice\"}"},
      {"overlong UTF-8 in a value", "{\"type\":\"check\",\"x\":\"\xc0\xaf\",\"user\":\"alice\"}"},
      {"invalid UTF-8 in a name", "{\"type\":\"check\",\"\xff\":1,\"user\":\"alice\"}"},
      {"lone high surrogate", R"({"type":"check","x":"\ud800","user":"alice"})"},
      {"lone low surrogate", R"({"type":"check","x":"\udc00","user":"alice"})"},
      {"high surrogate before a letter", R"({"type":"check","x":"\ud800\u0041","user":"alice"})"},
      {"lone surrogate in a name", R"({"type":"check","\ud800":"v","user":"alice"})"},
      {"all of them nested",
       "{\"type\":\"check\",\"x\":[{\"y\":[1e400,\"\xc0\",{\"\\udfff\":-1e999}]},"
       "18446744073709551616],\"user\":\"alice\"}"},
      {"nested deeper than the parser goes", R"({"type":"check","x":)" + deep + R"(,"user":"alice"})"},
      {"an escaped known name", R"({"typ\u0065":"check","x":1e400,"\u0075ser":"alice"})"},
      {"whitespace everywhere",
       " {\n\"type\" : \"check\" ,\t\"x\" : [ 1e400 , { } , [ ] ] ,\r\"user\":\"alice\" } \n"},
      {"later duplicate still wins",
       R"({"type":"failed","x":1e400,"type":"check","user":"bob","user":"alice"})"},
      {"null known member still skipped", R"({"type":"check","user":"alice","x":1e400,"user":null})"},
  };
  for (const auto& [name, in] : cases) {
    // The service, host, hash, times and sign set here must all be gone afterwards, since the
    // expected record has none of them.
    Request got = full();
    auto s = got.UnmarshalJSON(in);
    ASSERT_TRUE(s.has_value()) << name << ": " << s.error().Message();
    EXPECT_EQ(got, alice) << name;
  }
}

// Every document that the parser reads as it is reads the same with only its known
// members: the second reading is never stricter than the first.
TEST(RequestJSONTest, KnownMembersOnlyAgreesWithTheParser) {
  std::mt19937 rng(9);
  // Mixes known members with unknown ones holding nested values, escapes and a literal, so a
  // changed byte can land in either kind.
  const std::string valid =
      R"({"type":"check","x":[1,-2.5e3,{"a":null}],"user":"al\u0069ce","y":"\u00e9\ud83d\ude00",)"
      R"("hash":["h1"],"timestamp":17,"z":true,"sign":"ab"})";
  // Drawn from JSON punctuation, digits, number signs and letters of the literals, plus a control
  // byte and a byte that is never valid UTF-8. Such bytes hit grammar edges far more often than
  // uniformly random ones would.
  constexpr std::string_view kBytes = "{}[]:,\"\\0123456789eE+-.unlrtaf \x01\xff";
  int read = 0;
  for (int i = 0; i < 20000; ++i) {
    std::string in = valid;
    // One byte changes per round, possibly to the value it had. The right side is evaluated first,
    // so the order of the two draws is defined and the sequence repeats.
    in[rng() % in.size()] = kBytes[rng() % kBytes.size()];
    Request direct;
    // Only accepted documents are compared. Some of these were themselves accepted through the
    // second reading, for example when \xff replaces the name x; the rebuilt document must agree
    // for them as well.
    if (!direct.UnmarshalJSON(in)) continue;
    ++read;
    auto known = KnownMembersOnly(in, kRequestMemberNames);
    ASSERT_TRUE(known.has_value()) << in;
    Request again;
    ASSERT_TRUE(again.UnmarshalJSON(*known).has_value()) << in << "\n" << *known;
    EXPECT_EQ(again, direct) << in;
  }
  // Keeps the test from passing emptily: if nearly every mutant were refused, the loop above would
  // compare almost nothing.
  EXPECT_GT(read, 1000);
}

TEST(RequestJSONTest, AnyBytesAreReadOrRefused) {
  std::mt19937 rng(11);
  const std::string valid = full().MarshalJSON();
  for (int i = 0; i < 20000; ++i) {
    std::string in = valid;
    // The cast keeps the low eight bits of the draw, so any byte value can appear, NUL included.
    in[rng() % in.size()] = static_cast<char>(rng());
    // About half of the inputs are also cut to between 0 and size - 1 bytes, which covers the
    // empty document and ends inside a string or number.
    if (rng() % 2) in.resize(rng() % in.size());
    // The outcome is ignored because both are allowed; the call only has to return without
    // crashing or throwing.
    Request r;
    (void)r.UnmarshalJSON(in);
  }
  // Large inputs take a parser of their own and still work.
  std::string big = R"({"x":")" + std::string(200000, 'a') + R"(","user":"bob"})";
  // The document has 200,021 bytes, above the 65,536 up to which the thread's parser is reused.
  // The user comes after the long value, so finding it shows that the whole input was read.
  Request r;
  ASSERT_TRUE(r.UnmarshalJSON(big).has_value());
  EXPECT_EQ(r.User, "bob");
}

TEST(RequestJSONTest, Writing) {
  EXPECT_EQ(full().MarshalJSON(),
            R"({"type":"check","service":"dovecot","user":"alice","host":"192.0.2.1","hash":["h1","h2"],)"
            R"("timestamp":1700000000123,"timeout":-1,"sign":"ab"})");
  // Absent optionals are written as null, but empty strings as "", so the output has all eight
  // members in every case.
  EXPECT_EQ(
      Request{}.MarshalJSON(),
      R"({"type":"","service":"","user":"","host":"","hash":null,"timestamp":null,"timeout":null,"sign":""})");
  Request r;
  // Written as [] where an absent Hash gives null; the round trip below relies on that difference.
  r.Hash = std::vector<std::string>{};
  r.User = "<a&b>\"";
  // The characters <, > and & are escaped although JSON does not require it; reading decodes them
  // again, so the value is unchanged.
  EXPECT_EQ(r.MarshalJSON(), R"({"type":"","service":"","user":"\u003ca\u0026b\u003e\"","host":"","hash":[],)"
                             R"("timestamp":null,"timeout":null,"sign":""})");
  Request back;
  ASSERT_TRUE(back.UnmarshalJSON(r.MarshalJSON()).has_value());
  EXPECT_EQ(back, r);
  // Reads into the record that already holds the previous result, so nothing of that may remain.
  ASSERT_TRUE(back.UnmarshalJSON(full().MarshalJSON()).has_value());
  EXPECT_EQ(back, full());
}

constexpr std::string_view kSalt = "0123456789abcdef";  // a test salt, not the deployed one
constexpr std::string_view kKey = "shared-key";

// Leaves Hash, Timestamp, Timeout and Sign unset, so the digest covers just the four strings
// between salt and key, and each test adds the one thing it studies.
Request signable() {
  Request r;
  r.Type = "check";
  r.Service = "dovecot";
  r.User = "alice";
  r.Host = "192.0.2.1";
  return r;
}

TEST(RequestSignTest, DigestOfTheConcatenation) {
  Request r = signable();
  // The literal digests pin the byte layout. Reordering the fields or changing how integers are
  // encoded would still pass the comparisons between two records, but not these.
  EXPECT_EQ(HexEncode(r.calcSign(kSalt, kKey)),
            "38cdf9330f0ae7987432e44510ae5c5544e7029cc8e42addde6a5cb3089393d6");
  r.Hash = std::vector<std::string>{"h1", "h2"};
  r.Timestamp = TimestampMS{1700000000123};
  // As a little-endian 64-bit integer, -1 enters the digest as eight 0xff bytes.
  r.Timeout = TimeoutMS{-1};
  EXPECT_EQ(HexEncode(r.calcSign(kSalt, kKey)),
            "ad400803dc5e672992feda0ed1ac5e5db1f8e6016b7a9a37cb4d8dacfdb6a2f3");
  // No separators: bytes may move between neighbouring fields.
  Request a = signable(), b = signable();
  // "ab" + "c" and "a" + "bc" both feed abc into the hash, so the two records differ but their
  // digests do not.
  a.Type = "ab";
  a.Service = "c";
  b.Type = "a";
  b.Service = "bc";
  EXPECT_EQ(a.calcSign(kSalt, kKey), b.calcSign(kSalt, kKey));
  // Sign itself is not signed.
  a.Sign = "whatever";
  EXPECT_EQ(a.calcSign(kSalt, kKey), b.calcSign(kSalt, kKey));
}

TEST(RequestSignTest, AbsentNullAndEmptyHashSignAlike) {
  Request missing, null, empty;
  ASSERT_TRUE(missing.UnmarshalJSON(R"({"type":"failed","user":"u"})").has_value());
  ASSERT_TRUE(null.UnmarshalJSON(R"({"type":"failed","user":"u","hash":null})").has_value());
  ASSERT_TRUE(empty.UnmarshalJSON(R"({"type":"failed","user":"u","hash":[]})").has_value());
  // The records themselves differ in Hash, so the equal digests below come from calcSign and not
  // from the reader treating the inputs alike.
  EXPECT_FALSE(missing.Hash.has_value());
  EXPECT_TRUE(empty.Hash.has_value());
  EXPECT_EQ(missing.calcSign(kSalt, kKey), null.calcSign(kSalt, kKey));
  EXPECT_EQ(missing.calcSign(kSalt, kKey), empty.calcSign(kSalt, kKey));
}

TEST(RequestSignTest, TimestampZeroIsSigned) {
  Request absent = signable(), zero = signable();
  zero.Timestamp = TimestampMS{0};
  // Presence decides, not the value: a check for a non-zero timestamp would make these two digests
  // equal.
  EXPECT_NE(absent.calcSign(kSalt, kKey), zero.calcSign(kSalt, kKey));
  // Eight zero bytes after the host, equal to a host with eight more zero bytes.
  Request padded = signable();
  padded.Host += std::string(8, '\0');
  EXPECT_EQ(zero.calcSign(kSalt, kKey), padded.calcSign(kSalt, kKey));
}

TEST(RequestSignTest, CheckSign) {
  const std::string good = HexEncode(signable().calcSign(kSalt, kKey));
  std::string upper = good;
  // The cast is needed because toupper is undefined for a negative argument, which a plain char
  // may be.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::string badDigit = good;
  // g is the first letter past the hexadecimal range; the length stays 64, so only the digit
  // itself can cause the refusal.
  badDigit[10] = 'g';
  std::string otherDigest = good;
  // Picks a digit that differs from the last one whatever that is, leaving a well-formed signature
  // of the right length with a single wrong digit.
  otherDigest[63] = otherDigest[63] == '0' ? '1' : '0';
  struct Case {
    const char* name;
    std::string sign;
    bool valid;
  };
  // Wrong lengths come in both parities: 62 and 66 digits are whole bytes (31 and 33), whereas 63
  // and 65 leave half a byte over. Each has to be refused, even when the first 64 digits are
  // right.
  const Case cases[] = {
      {"lower case", good, true},
      {"upper case", upper, true},
      {"62 digits", good.substr(0, 62), false},
      {"63 digits", good.substr(0, 63), false},
      {"65 digits", good + "0", false},
      {"66 digits", good + "00", false},
      {"non-hex digit", badDigit, false},
      {"other digest", otherDigest, false},
      {"empty", "", false},
      {"with blanks", " " + good, false},
  };
  for (const auto& c : cases) {
    Request r = signable();
    r.Sign = c.sign;
    EXPECT_EQ(r.CheckSign(kSalt, kKey), c.valid) << c.name;
  }
  Request r = signable();
  r.Sign = good;
  // The signature is valid for kSalt and kKey, so changing either one alone must be enough to
  // refuse it.
  EXPECT_FALSE(r.CheckSign(kSalt, "other-key"));
  EXPECT_FALSE(r.CheckSign("fedcba9876543210", kKey));
  // A top-level null request has an empty Sign and never verifies.
  Request empty;
  ASSERT_TRUE(empty.UnmarshalJSON("null").has_value());
  EXPECT_FALSE(empty.CheckSign(kSalt, kKey));
}

TEST(RequestTimeTest, TimestampAndTimeout) {
  EXPECT_EQ(UnixMillis(TimestampMS{1500}.Time()), 1500);
  EXPECT_EQ(UnixMillis(TimestampMS{-1500}.Time()), -1500);
  EXPECT_EQ(TimestampMS{-1}.Time().time_since_epoch(), milliseconds(-1));
  EXPECT_EQ(TimeoutMS{1000}.Duration(), milliseconds(1000));
  // Multiplying by 1,000,000 would overflow int64, so the result stops at the largest nanosecond
  // count instead of wrapping to a negative span.
  EXPECT_EQ(TimeoutMS{INT64_MAX}.Duration(), nanoseconds(INT64_MAX));
  EXPECT_EQ(TimestampMS{INT64_MIN}.Time(), TimePoint::min());
}

TEST(RequestTimeTest, GetOverdueBy) {
  const int64_t t = 1700000000000;
  // Builds a TimePoint from milliseconds since the epoch; the "one ns late" case shows that
  // lateness is not rounded to milliseconds.
  auto at = [](int64_t ms) { return TimePoint(milliseconds(ms)); };
  struct Case {
    const char* name;
    std::optional<int64_t> timestamp, timeout;
    TimePoint now;
    nanoseconds want;
  };
  // With timestamp t and timeout 1000 the deadline is t + 1000, so now = t + 1500 gives 500 ms. A
  // timeout of -1000 puts the deadline at t - 1000, which is 1000 ms late at t. In the last two
  // cases the sums must saturate: a wrapped far-future deadline would land in the past and look
  // overdue.
  const Case cases[] = {
      {"late by 500 ms", t, 1000, at(t + 1500), milliseconds(500)},
      {"exactly at the deadline", t, 1000, at(t + 1000), nanoseconds(0)},
      {"one ns late", t, 1000, at(t + 1000) + nanoseconds(1), nanoseconds(1)},
      {"timestamp in the future", t + 60000, 1000, at(t), nanoseconds(0)},
      {"no timeout", t, std::nullopt, at(t + 99999), nanoseconds(0)},
      {"no timestamp", std::nullopt, 1000, at(t + 99999), nanoseconds(0)},
      {"negative timeout", t, -1000, at(t), milliseconds(1000)},
      {"far past saturates", INT64_MIN, INT64_MIN, at(t), nanoseconds(INT64_MAX)},
      {"far future", INT64_MAX, INT64_MAX, at(t), nanoseconds(0)},
  };
  for (const auto& c : cases) {
    Request r;
    // An absent value must stay absent. Setting it to 0 instead would put the "no timeout"
    // deadline at t and report 99,999 ms of lateness where zero is wanted.
    if (c.timestamp) r.Timestamp = TimestampMS{*c.timestamp};
    if (c.timeout) r.Timeout = TimeoutMS{*c.timeout};
    EXPECT_EQ(r.GetOverdueBy(c.now), c.want) << c.name;
  }
}

}  // namespace
}  // namespace zlk::module
