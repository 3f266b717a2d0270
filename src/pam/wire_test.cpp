// The module's wire forms checked against the agent's own reader, signature check, reply
// writer and the FTP relay's fingerprint, so the two sides cannot drift apart.
#include "pam/wire.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <string>

#include "base/display_text.hpp"
#include "base/strings.hpp"
#include "ftp/fingerprint.hpp"
#include "ftp/message.hpp"
#include "module/request.hpp"
#include "module/response.hpp"
#include "testing/hidden_text.hpp"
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

// The password identifier rides beside the signed members: the agent's reader verifies the
// signature with or without it, and the signature is the one of the same request without it.
TEST(PamRequest, PasswordIdRidesOutsideTheSignature) {
  char pwid[kPasswordIdLen + 1];
  ASSERT_TRUE(PasswordId(kKey.data(), kKey.size(), "Summer2024!", pwid));
  char fp[kFingerprintLen + 1];
  ASSERT_TRUE(Fingerprint(kKey.data(), kKey.size(), "alice", "Summer2024!", fp));
  for (const char* type : {"check", "failed"}) {
    SCOPED_TRACE(type);
    RequestFields f;
    f.type = type;
    f.service = "sshd";
    f.user = "alice";
    f.host = "203.0.113.5";
    f.hash = std::string(type) == "failed" ? fp : nullptr;
    f.timestamp = 1700000000123;
    f.timeout = 2000;
    const std::string without = write(f);
    f.pwid = pwid;
    const std::string with = write(f);
    ASSERT_NE(with, "<none>");
    EXPECT_NE(with.find(std::string(",\"pwid\":\"") + pwid + "\""), std::string::npos) << with;
    EXPECT_EQ(with.size(), without.size() + 26);
    module::Request a, b;
    ASSERT_TRUE(a.UnmarshalJSON(with).has_value()) << with;
    ASSERT_TRUE(b.UnmarshalJSON(without).has_value());
    EXPECT_EQ(a.Sign, b.Sign);
    EXPECT_EQ(a.Pwid, pwid);
    EXPECT_EQ(b.Pwid, "");
    EXPECT_TRUE(a.CheckSign(settings::kSignSalt, kKey));
    EXPECT_FALSE(a.CheckSign(settings::kSignSalt, kKey + "x"));
    EXPECT_EQ(with.find("Summer2024!"), std::string::npos);
  }
}

// A request that fits only without the identifier goes without it rather than not at all;
// the longest name with the longest host name still carries it.
TEST(PamRequest, PasswordIdGivesWayToTheRequest) {
  char pwid[kPasswordIdLen + 1];
  ASSERT_TRUE(PasswordId("k", 1, "pw", pwid));
  RequestFields f;
  f.type = "check";
  // A service name that leaves the request without the identifier exactly 26 bytes short
  // of the limit: with it, the request is exactly at the limit.
  std::string service = "s";
  f.service = service.c_str();
  service.append(kMaxRequest - 26 - write(f).size(), 's');
  f.service = service.c_str();
  ASSERT_EQ(write(f).size(), kMaxRequest - 26);
  f.pwid = pwid;
  EXPECT_EQ(write(f).size(), kMaxRequest);
  // One byte longer, and on until nothing fits: the same request as without the identifier.
  int fitOnlyWithout = 0;
  for (service += 's';; service += 's') {
    f.service = service.c_str();
    f.pwid = nullptr;
    const std::string without = write(f);
    if (without == "<none>") break;
    f.pwid = pwid;
    const std::string with = write(f);
    EXPECT_EQ(with, without) << service.size();
    module::Request r;
    ASSERT_TRUE(r.UnmarshalJSON(with).has_value());
    EXPECT_TRUE(r.CheckSign(settings::kSignSalt, kKey));
    ++fitOnlyWithout;
  }
  EXPECT_EQ(fitOnlyWithout, 26);

  const std::string huge(100000, 'n');
  const std::string host(253, 'h');
  char out[kAccountDigestCap];
  char fp[kFingerprintLen + 1];
  ASSERT_TRUE(RandomFingerprint(fp));
  const std::string longestFit(kMaxAccountText, 'u');
  for (const std::string* name : {&huge, &longestFit}) {
    RequestFields g;
    g.type = "failed";
    g.service = "dovecot";
    g.user = RequestAccount(name->c_str(), out);
    g.host = host.c_str();
    g.hash = fp;
    g.pwid = pwid;
    g.timestamp = 1700000000123;
    g.timeout = 600000;
    const std::string doc = write(g);
    EXPECT_NE(doc.find(std::string("\"pwid\":\"") + pwid + "\""), std::string::npos) << doc;
  }
}

std::string sha256Hex(const std::string& s) {
  unsigned char md[32];
  unsigned int n = 0;
  EVP_Digest(s.data(), s.size(), md, &n, EVP_sha256(), nullptr);
  return HexEncode(std::string_view(reinterpret_cast<const char*>(md), n));
}

std::string requestAccount(const std::string& user) {
  char out[kAccountDigestCap];
  const char* a = RequestAccount(user.c_str(), out);
  return a == user.c_str() ? "<itself>" : a != nullptr ? std::string(a) : "<none>";
}

// A name too long to be sent whole once skipped the check, even from a locked address,
// and its failures never counted. It now goes as a digest form of fixed size that depends
// on the name alone.
TEST(PamRequest, TooLongAccountNamesGoAsTheirDigestForm) {
  const std::string fits(kMaxAccountText, 'a');
  EXPECT_EQ(requestAccount("alice"), "<itself>");
  EXPECT_EQ(requestAccount(fits), "<itself>");
  const std::string longer = fits + "a";
  EXPECT_EQ(requestAccount(longer), std::string(32, 'a') + "...sha256:" + sha256Hex(longer).substr(0, 32));
  // Escaping counts: 100 control bytes take 600 bytes of JSON; stray bytes take three each.
  EXPECT_NE(requestAccount(std::string(100, '\x01')), "<itself>");
  EXPECT_EQ(requestAccount(std::string(100, 'q') + "\"\\"), "<itself>");
  EXPECT_NE(requestAccount(std::string(200, '\xff')), "<itself>");
  // The prefix ends on a character boundary: ten 3-byte characters are 30 bytes.
  std::string euros;
  for (int i = 0; i < 200; ++i) euros += "\xe2\x82\xac";
  EXPECT_EQ(requestAccount(euros).substr(0, 40), euros.substr(0, 30) + "...sha256:");
  // Names that differ only after the prefix, or only in bytes sent as U+FFFD, stay apart.
  EXPECT_NE(requestAccount(longer + "x"), requestAccount(longer + "y"));
  EXPECT_NE(requestAccount(std::string(600, 'z') + "\xfe"), requestAccount(std::string(600, 'z') + "\xff"));

  // The longest name with the longest host a name server gives, as every type: each is one
  // request the agent reads and verifies, naming the same account.
  const std::string huge(100000, 'n');
  const std::string host(253, 'h');
  char fp[kFingerprintLen + 1];
  ASSERT_TRUE(RandomFingerprint(fp));
  for (const char* type : {"check", "failed", "success"}) {
    SCOPED_TRACE(type);
    char out[kAccountDigestCap];
    RequestFields f;
    f.type = type;
    f.service = "dovecot";
    f.user = RequestAccount(huge.c_str(), out);
    f.host = host.c_str();
    f.hash = std::string(type) == "failed" ? fp : nullptr;
    f.timestamp = 1700000000123;
    f.timeout = 600000;
    std::string doc = write(f);
    module::Request r;
    ASSERT_TRUE(r.UnmarshalJSON(doc).has_value()) << doc;
    EXPECT_EQ(r.User, std::string(32, 'n') + "...sha256:" + sha256Hex(huge).substr(0, 32));
    EXPECT_TRUE(r.CheckSign(settings::kSignSalt, kKey));
  }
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
  struct Case {
    std::string key, account, password;
  } cases[] = {
      {"N6vD3sY8jF1cG5tA", "alice", "secret"},
      {kKey, "bob", ""},
      {"", "carol", "pw"},
      {"k", "d\x01v\x7f", "p:a:s\ts\x1b[2J\r"},  // control bytes become "_" on both sides
      {"k", "\xff\xfe", "\xc3\xa9t\xc3\xa9"},
      {"k", std::string(3000, 'u'), std::string(1000, 'p')},
  };
  for (const auto& c : cases) {
    char fp[kFingerprintLen + 1];
    ASSERT_TRUE(Fingerprint(c.key.data(), c.key.size(), c.account.c_str(), c.password.c_str(), fp));
    EXPECT_EQ(std::string(fp), ftpFingerprint(c.key, c.account, c.password)) << c.account;
  }
  char a[kFingerprintLen + 1], b[kFingerprintLen + 1];
  ASSERT_TRUE(Fingerprint("k", 1, "alice", "one", a));
  ASSERT_TRUE(Fingerprint("k", 1, "alice", "two", b));
  EXPECT_STRNE(a, b);
  // The length prefixes keep the split between account and password.
  ASSERT_TRUE(Fingerprint("k", 1, "ab", "c", a));
  ASSERT_TRUE(Fingerprint("k", 1, "a", "bc", b));
  EXPECT_STRNE(a, b);
}

// Known vectors (Python's hmac module): HMAC-SHA-256 over "zelkora password id", 0x00 and
// the password with its control bytes as "_", first 8 bytes in hex.
TEST(PamPasswordId, KnownVectors) {
  struct Case {
    std::string key, password, want;
  } cases[] = {
      {kKey, "Summer2024!", "0e72570163b0bddf"},
      {"N6vD3sY8jF1cG5tA", "secret", "9428644f659c6ce8"},
      {"", "pw", "4f8e119565e650d2"},
      {"k", "", "067ac8167b0ba9c8"},
      {"k", "p:a:s\ts\x1b[2J\r", "c0813e70b4fce683"},  // that of "p:a:s_s_[2J_"
      {"k", "\xc3\xa9t\xc3\xa9\xff", "1a3b0b8fc52fc193"},
      {std::string(100, 'k'), std::string(1000, 'p'), "af890e89e410ad6e"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.password);
    char id[kPasswordIdLen + 1];
    ASSERT_TRUE(PasswordId(c.key.data(), c.key.size(), c.password.c_str(), id));
    EXPECT_EQ(std::string(id), c.want);
  }
}

// Under one key, the identifier of a password never equals the start of a fingerprint of
// that password with any account (the label keeps the two inputs apart).
TEST(PamPasswordId, IsNotTheFingerprint) {
  char id[kPasswordIdLen + 1];
  char fp[kFingerprintLen + 1];
  ASSERT_TRUE(PasswordId("k", 1, "secret", id));
  for (const char* account : {"", "alice", "zelkora password id"}) {
    ASSERT_TRUE(Fingerprint("k", 1, account, "secret", fp));
    EXPECT_NE(std::string(fp).substr(0, kPasswordIdLen), id) << account;
  }
  char other[kPasswordIdLen + 1];
  ASSERT_TRUE(PasswordId("k2", 2, "secret", other));
  EXPECT_STRNE(id, other);
}

// The FTP relay's identifier of the same password, read through its own message reader:
// one password sprayed by FTP and by PAM counts as one.
TEST(PamPasswordId, EqualsTheFtpRelays) {
  struct Case {
    std::string key, password;
  } cases[] = {
      {"N6vD3sY8jF1cG5tA", "Summer2024!"},
      {kKey, ""},
      {"", "pw"},
      {"k", "p:a:s\ts\x1b[2J\r\x7f"},  // control bytes become "_" on both sides
      {"k", "\xc3\xa9t\xc3\xa9\xff\xfe"},
      {"k", std::string(1000, 'p')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.password);
    ftp::CPanelAuthMsg m;
    m.Unmarshal("account:alice\npassword:" + c.password + "\npeer:203.0.113.1\nend\n");
    char id[kPasswordIdLen + 1];
    ASSERT_TRUE(PasswordId(c.key.data(), c.key.size(), c.password.c_str(), id));
    EXPECT_EQ(std::string(id), ftp::PasswordId(c.key, m.Password));
  }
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
  module::Response blocked{"ZLK_BLOCKED",
                           "[ZLK_UL] The account a\"<b>&\\\x01\x1b[2J\xc2\x9b\xe2\x80\xa8\xff"
                           " has been temporarily locked by Zelkora PAM(203.0.113.9)"};
  Parsed p = parse(blocked.MarshalJSON());
  ASSERT_EQ(p.status, ParseStatus::kComplete);
  EXPECT_EQ(p.action, Action::kBlocked);
  // Controls (C0, ESC, C1) and the line separator shown as "_"; the invalid byte arrives
  // as U+FFFD.
  EXPECT_EQ(p.message,
            "[ZLK_UL] The account a\"<b>&\\__[2J__\xef\xbf\xbd has been temporarily locked by Zelkora "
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

// The message the user sees hides exactly what the agent's own displays escape (plus C0
// and DEL), code point by code point, raw and as \u escapes.
TEST(PamReply, TheMessageHidesTheAgentsSet) {
  for (char32_t cp = 0; cp <= 0x10ffff; ++cp) {
    if (cp >= 0xd800 && cp <= 0xdfff) continue;
    const bool hidden = cp < 0x20 || cp == 0x7f || IsHiddenCodePoint(cp);
    std::string raw = cp < 0x20 || cp == '"' || cp == '\\' ? "" : testing::Utf8(cp);
    for (const std::string& text : {raw, cp < 0x10000 ? testing::UEscape(cp) : std::string()}) {
      if (text.empty()) continue;
      Parsed p = parse("{\"action\":\"ZLK_BLOCKED\",\"message\":\"a" + text + "b\"}");
      ASSERT_EQ(p.status, ParseStatus::kComplete) << std::hex << static_cast<uint32_t>(cp);
      ASSERT_EQ(p.message, hidden ? "a_b" : "a" + testing::Utf8(cp) + "b")
          << std::hex << static_cast<uint32_t>(cp);
    }
  }
  for (const auto& c : testing::HiddenClasses()) {
    SCOPED_TRACE(c.name);
    for (char32_t cp : c.codePoints) {
      Parsed p =
          parse(module::Response{"ZLK_BLOCKED", "The account r" + testing::Utf8(cp) + "oot"}.MarshalJSON());
      EXPECT_EQ(p.message, "The account r_oot");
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
