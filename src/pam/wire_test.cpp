// The module's wire forms checked against the agent's own reader, signature check, reply
// writer and the FTP relay's fingerprint, so the two sides cannot drift apart.
#include "pam/wire.hpp"

#include <gtest/gtest.h>

#include <string>

#include "ftp/fingerprint.hpp"
#include "ftp/message.hpp"
#include "module/request.hpp"
#include "module/response.hpp"
#include "zlk/settings.hpp"

namespace zlk::pam {
namespace {

// A newline, a tab and a space show that the key is used byte for byte, neither trimmed nor
// cleaned like the texts.
const std::string kKey = "k\ney with\tspaces";

std::string write(const RequestFields& f, const std::string& key = kKey) {
  // One byte more than kMaxRequest leaves room for the NUL, so the limit on the request is tested
  // and not a smaller buffer.
  char store[kMaxRequest + 1];
  Buf out(store, sizeof(store));
  // A document begins with "{", so this marker cannot be mistaken for one.
  if (!WriteRequest(f, settings::kSignSalt, key.data(), key.size(), out)) return "<none>";
  return std::string(out.data, out.len);
}

struct TextCase {
  const char* name;
  std::string raw;
  std::string asRead;  // what the agent must decode: raw with invalid UTF-8 as U+FFFD
};

// Each row goes through service, user and host alike. The invalid rows fix how many replacements
// appear: one for each bad byte, so the two bytes of a cut sequence give two, and the four bytes
// past U+10FFFF give four.
const TextCase kTexts[] = {
    {"plain", "alice", "alice"},
    {"json syntax", "a\"b\\c/d{}[],:", "a\"b\\c/d{}[],:"},
    {"controls", "x\x01\x1f\n\r\t\x7fy", "x\x01\x1f\n\r\t\x7fy"},
    {"html", "<script>&", "<script>&"},
    {"log field", "bob user=root level=error", "bob user=root level=error"},
    {"ip shaped", "203.0.113.9", "203.0.113.9"},
    {"valid utf8", "J\xc3\xbcrgen \xe2\x80\xa8 \xf0\x9f\x94\x91",
     "J\xc3\xbcrgen \xe2\x80\xa8 \xf0\x9f\x94\x91"},
    {"lone byte",
     "a\xff"
     "b",
     "a\xef\xbf\xbd"
     "b"},
    {"cut sequence", "a\xe2\x82", "a\xef\xbf\xbd\xef\xbf\xbd"},
    {"overlong slash", "\xc0\xaf", "\xef\xbf\xbd\xef\xbf\xbd"},
    {"surrogate", "\xed\xa0\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
    {"past U+10FFFF", "\xf4\x90\x80\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
};

TEST(PamRequest, HostileTextsReachTheAgentIntactAndVerify) {
  for (const auto& c : kTexts) {
    SCOPED_TRACE(c.name);
    RequestFields f;
    f.type = "check";
    f.service = c.raw.c_str();
    f.user = c.raw.c_str();
    f.host = c.raw.c_str();
    // Needs more than 32 bits, so a timestamp narrowed on the way would show.
    f.timestamp = 1700000000123;
    f.timeout = 2000;
    std::string doc = write(f);
    module::Request r;
    ASSERT_TRUE(r.UnmarshalJSON(doc).has_value()) << doc;
    EXPECT_EQ(r.Type, "check");
    EXPECT_EQ(r.Service, c.asRead);
    EXPECT_EQ(r.User, c.asRead);
    EXPECT_EQ(r.Host, c.asRead);
    EXPECT_FALSE(r.Hash.has_value());
    ASSERT_TRUE(r.Timestamp && r.Timeout);
    EXPECT_EQ(r.Timestamp->value, 1700000000123);
    EXPECT_EQ(r.Timeout->value, 2000);
    // The reader checks the signature over the texts it decoded, so this holds only if the module
    // signed the repaired text and not the raw bytes. The changed key in the next check shows that
    // the key really counts.
    EXPECT_TRUE(r.CheckSign(settings::kSignSalt, kKey));
    EXPECT_FALSE(r.CheckSign(settings::kSignSalt, kKey + "x"));
  }
}

// Covers the branch where `hash` is set: it must arrive as a list of one entry and be included in
// the signature, which the agent's check confirms.
TEST(PamRequest, FailedCarriesOneFingerprintUnderTheSignature) {
  char fp[kFingerprintLen + 1];
  ASSERT_TRUE(Fingerprint(kKey.data(), kKey.size(), "alice", "wrong", fp));
  RequestFields f;
  f.type = "failed";
  f.service = "sshd";
  f.user = "alice";
  f.host = "";
  f.hash = fp;
  f.timestamp = -5;  // before the epoch: still 8 signed bytes
  f.timeout = 1;
  module::Request r;
  ASSERT_TRUE(r.UnmarshalJSON(write(f)).has_value());
  ASSERT_TRUE(r.Hash.has_value());
  EXPECT_EQ(*r.Hash, std::vector<std::string>{fp});
  EXPECT_EQ(r.Host, "");
  EXPECT_TRUE(r.CheckSign(settings::kSignSalt, kKey));
  // The password itself must not appear anywhere in the document, only the fingerprint made from
  // it.
  EXPECT_EQ(write(f).find("wrong"), std::string::npos);
}

TEST(PamRequest, TooLongForOneReadIsNotWritten) {
  RequestFields f;
  f.type = "check";
  std::string user(1800, 'a');
  f.user = user.c_str();
  // The fixed parts, "check", two zeros and the 64 signature digits come to 161 bytes, so 1800
  // letters make a request of 1961, within the 2048 allowed.
  EXPECT_NE(write(f), "<none>");
  user.assign(2048, 'a');
  f.user = user.c_str();
  // This one fails before any JSON is written, since a text store holds 2047 bytes and a NUL. The
  // case after it passes that stage and overflows during escaping.
  EXPECT_EQ(write(f), "<none>");
  // Escaping grows the text: 400 control bytes are 2400 bytes of JSON.
  user.assign(400, '\x01');
  f.user = user.c_str();
  EXPECT_EQ(write(f), "<none>");
}

// The FTP relay's fingerprint of the same login, through its own message reader.
std::string ftpFingerprint(const std::string& key, const std::string& account, const std::string& password) {
  ftp::CPanelAuthMsg m;
  // Account and password pass through the relay's message format, so any replacement of control
  // bytes is done by the relay's own code and not imitated here.
  m.Unmarshal("account:" + account + "\npassword:" + password + "\npeer:203.0.113.1\nend\n");
  return ftp::hmacFingerprint(key, m.Account, m.Password);
}

TEST(PamFingerprint, EqualsTheFtpRelays) {
  // The rows cover an empty password, an empty key, control bytes, bytes that are not UTF-8, and
  // lengths above 255, where both bytes of the length prefix matter.
  struct Case {
    std::string key, account, password;
  } cases[] = {
      {"N6bZ7jC3gY6bT7nO", "alice", "secret"},
      {kKey, "bob", ""},
      {"", "carol", "pw"},
      {"k", "d\x01v\x7f", "p:a:s\ts\x1b[2J\r"},  // control bytes become "_" on both sides
      {"k", "\xff\xfe", "\xc3\xa9t\xc3\xa9"},
      {"k", std::string(3000, 'u'), std::string(1000, 'p')},
  };
  for (const auto& c : cases) {
    char fp[kFingerprintLen + 1];
    // Account and password are passed as C strings, so a row with a NUL byte in them would be cut
    // here but not on the relay's side.
    ASSERT_TRUE(Fingerprint(c.key.data(), c.key.size(), c.account.c_str(), c.password.c_str(), fp));
    EXPECT_EQ(std::string(fp), ftpFingerprint(c.key, c.account, c.password)) << c.account;
  }
  char a[kFingerprintLen + 1], b[kFingerprintLen + 1];
  ASSERT_TRUE(Fingerprint("k", 1, "alice", "one", a));
  ASSERT_TRUE(Fingerprint("k", 1, "alice", "two", b));
  EXPECT_STRNE(a, b);
  // The length prefixes keep the split between account and password.
  ASSERT_TRUE(Fingerprint("k", 1, "ab", "c", a));
  // The MAC input is 00 02 "ab" 00 01 "c" in the first case and 00 01 "a" 00 02 "bc" here. Without
  // the lengths both would be "abc".
  ASSERT_TRUE(Fingerprint("k", 1, "a", "bc", b));
  EXPECT_STRNE(a, b);
}

struct Parsed {
  ParseStatus status;
  Action action = Action::kFailure;
  std::string message;
};

// `cap` counts the terminating NUL, so at most cap - 1 bytes of message come back. The message is
// copied whatever the status, which means it may be partial when the reply is not complete.
Parsed parse(const std::string& in, size_t cap = 256) {
  std::string store(cap, '\0');
  Buf msg(store.data(), cap);
  Parsed p{ParseStatus::kMalformed, Action::kFailure, ""};
  p.status = ParseReply(in.data(), in.size(), &p.action, msg);
  p.message.assign(msg.data, msg.len);
  return p;
}

TEST(PamReply, ReadsWhatTheAgentWrites) {
  // The text mixes a quote, a backslash, C0 and C1 controls, a line separator and an invalid byte.
  // C2 9B is one character and gives one "_", while the separator E2 80 A8 is outside the control
  // ranges and passes unchanged.
  module::Response blocked{"ZLK_BLOCKED",
                           "[ZLK_UL] The account a\"<b>&\\\x01\x1b[2J\xc2\x9b\xe2\x80\xa8\xff"
                           " has been temporarily locked by Zelkora PAM(203.0.113.9)"};
  Parsed p = parse(blocked.MarshalJSON());
  ASSERT_EQ(p.status, ParseStatus::kComplete);
  EXPECT_EQ(p.action, Action::kBlocked);
  // Controls (C0, ESC, C1) shown as "_"; the invalid byte arrives as U+FFFD.
  EXPECT_EQ(
      p.message,
      "[ZLK_UL] The account a\"<b>&\\__[2J_\xe2\x80\xa8\xef\xbf\xbd has been temporarily locked by Zelkora "
      "PAM(203.0.113.9)");

  module::InitResponses();
  p = parse(module::ResponseOK());
  EXPECT_EQ(p.status, ParseStatus::kComplete);
  EXPECT_EQ(p.action, Action::kOk);
  p = parse(module::ResponseFailure());
  EXPECT_EQ(p.status, ParseStatus::kComplete);
  EXPECT_EQ(p.action, Action::kFailure);
  EXPECT_EQ(p.message, "Internal error");
}

TEST(PamReply, EveryCutOfAReplyWaitsForMore) {
  // Chosen so that cuts fall inside a surrogate pair, a number with fraction and exponent, nested
  // values, a literal and the action itself.
  const std::string full =
      " {\"message\" : \"x\\u00e9\\ud83d\\udd11\\n\", \"n\":[1,-2.5e+3,{\"a\":null}],"
      "\"t\":true,\"action\":\"ZLK_OK\"}";
  // Starts with no bytes at all and ends just before the closing brace. A kMalformed at any cut
  // would make a reader give up on a reply that is merely slow.
  for (size_t n = 0; n < full.size(); ++n) {
    EXPECT_EQ(parse(full.substr(0, n)).status, ParseStatus::kIncomplete) << full.substr(0, n);
  }
  Parsed p = parse(full + "\r\n\t ");
  ASSERT_EQ(p.status, ParseStatus::kComplete);
  EXPECT_EQ(p.action, Action::kOk);
  // The escapes decode to C3 A9 and F0 9F 94 91, and the newline is shown as "_".
  EXPECT_EQ(p.message, "x\xc3\xa9\xf0\x9f\x94\x91_");
}

// Rows that expect kMalformed leave action and message at their defaults, because the loop
// compares those two only for complete replies.
TEST(PamReply, StrictTable) {
  struct Case {
    const char* name;
    std::string in;
    ParseStatus want;
    Action action = Action::kFailure;
    std::string message = "";
  } cases[] = {
      {"later duplicate wins", R"({"action":"ZLK_OK","message":"a","action":"ZLK_BLOCKED","message":"b"})",
       ParseStatus::kComplete, Action::kBlocked, "b"},
      {"message missing", R"({"action":"ZLK_FAILURE"})", ParseStatus::kComplete, Action::kFailure},
      {"lone low surrogate", R"({"action":"ZLK_OK","message":"\udc00"})", ParseStatus::kMalformed},
      {"lone high surrogate", R"({"action":"ZLK_OK","message":"\ud800x"})", ParseStatus::kMalformed},
      {"high surrogate, then no low", R"({"action":"ZLK_OK","message":"\ud800\u0041"})",
       ParseStatus::kMalformed},
      {"action missing", R"({"message":"x"})", ParseStatus::kMalformed},
      {"empty object", R"({})", ParseStatus::kMalformed},
      {"unknown action", R"({"action":"ZLK_ok"})", ParseStatus::kMalformed},
      {"action with a NUL", R"({"action":"ZLK_OK\u0000"})", ParseStatus::kMalformed},
      {"action not a string", R"({"action":1})", ParseStatus::kMalformed},
      {"message not a string", R"({"action":"ZLK_OK","message":null})", ParseStatus::kMalformed},
      {"second object", R"({"action":"ZLK_OK"}{"action":"ZLK_OK"})", ParseStatus::kMalformed},
      {"trailing byte", R"({"action":"ZLK_OK"}x)", ParseStatus::kMalformed},
      {"raw control in string", "{\"action\":\"ZLK_OK\",\"message\":\"a\nb\"}", ParseStatus::kMalformed},
      {"bad escape", R"({"action":"ZLK_OK","message":"\x41"})", ParseStatus::kMalformed},
      {"bad hex", R"({"action":"ZLK_OK","message":"\u00g1"})", ParseStatus::kMalformed},
      {"array", R"(["ZLK_OK"])", ParseStatus::kMalformed},
      {"trailing comma", R"({"action":"ZLK_OK",})", ParseStatus::kMalformed},
      {"leading zero", R"({"n":01,"action":"ZLK_OK"})", ParseStatus::kMalformed},
      {"bare word", R"({"n":nul,"action":"ZLK_OK"})", ParseStatus::kMalformed},
      {"deep nesting", "{\"n\":" + std::string(100, '[') + std::string(100, ']') + ",\"action\":\"ZLK_OK\"}",
       ParseStatus::kMalformed},
      {"single quotes", R"({'action':'ZLK_OK'})", ParseStatus::kMalformed},
      {"invalid UTF-8", "{\"action\":\"ZLK_OK\",\"message\":\"\xff\"}", ParseStatus::kMalformed},
      {"invalid UTF-8 elsewhere", "{\"x\xc0\xaf\":1,\"action\":\"ZLK_OK\"}", ParseStatus::kMalformed},
      {"raw DEL and C1", "{\"action\":\"ZLK_OK\",\"message\":\"a\x7f\xc2\x85z\"}", ParseStatus::kComplete,
       Action::kOk, "a__z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Parsed p = parse(c.in);
    EXPECT_EQ(p.status, c.want);
    if (c.want == ParseStatus::kComplete) {
      EXPECT_EQ(p.action, c.action);
      EXPECT_EQ(p.message, c.message);
    }
  }
}

// A buffer of 32 holds 31 bytes of text. Ten characters take 30; the eleventh needs three more and
// is dropped whole, so no broken character is left at the end. The reply still counts as complete.
TEST(PamReply, LongMessageIsCutOnACharacterBoundary) {
  std::string msg;
  for (int i = 0; i < 40; ++i) msg += "\xe2\x82\xac";  // three bytes each
  Parsed p = parse(module::Response{"ZLK_BLOCKED", msg}.MarshalJSON(), 32);
  ASSERT_EQ(p.status, ParseStatus::kComplete);
  EXPECT_EQ(p.message, msg.substr(0, 30));
}

}  // namespace
}  // namespace zlk::pam
