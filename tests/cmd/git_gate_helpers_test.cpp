// The outside-input readers of the push gate, the proof and credential commands and `why`:
// Git's pre-push lines, a failed push's lock file, credential requests, recipient keys,
// <file>:<line> arguments.
#include <gtest/gtest.h>

#include <optional>
#include <sstream>

#include "base/encoding.h"
#include "base/fs.h"
#include "cmd/attribution_cmds.h"
#include "cmd/git_credential.h"
#include "cmd/git_native.h"
#include "cmd/proof_keys.h"

namespace talmo::cmd {
namespace {

TEST(PrePushInput, FourFieldsAndZeroIDs) {
  auto line = parsePrePushLine("refs/heads/main  abc\trefs/heads/main 000 ");
  ASSERT_TRUE(line.has_value());
  EXPECT_EQ(line->LocalOID, "abc");
  EXPECT_EQ(line->RemoteOID, "000");
  for (const char* bad : {"", "a b c", "a b c d e"}) {
    auto r = parsePrePushLine(bad);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_EQ(r.error().Text(), "malformed Git pre-push input");
  }
  EXPECT_TRUE(zeroOID(std::string(40, '0')));
  EXPECT_TRUE(zeroOID(""));
  EXPECT_FALSE(zeroOID("0001"));
}

// The lock file a failed push names: its quoted absolute path, whatever language the words around
// it are in; nothing when no such path is quoted.
TEST(PushLockFile, TheQuotedAbsolutePathEndingInLock) {
  struct Case {
    std::string err;
    std::optional<std::string> want;
  } cases[] = {
      {"remote: error: cannot lock ref 'refs/heads/main': Unable to create '/srv/r.git/./refs/heads/main.lock': "
       "File exists.        \nremote: remove the file manually to continue.\n",
       "/srv/r.git/./refs/heads/main.lock"},
      {"Fehler: Konnte '/w/.git/refs/heads/x y.lock' nicht erstellen: Die Datei existiert bereits.\n",
       "/w/.git/refs/heads/x y.lock"},
      {"error: cannot lock ref 'refs/heads/main.lock': bad name\n", std::nullopt},
      {"'/a\n/b.lock'", std::nullopt},
      {"! [remote rejected] main -> main (pre-receive hook declined)\n", std::nullopt},
      {".lock'", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.err);
    EXPECT_EQ(pushLockFile(c.err), c.want);
  }
}

TEST(CommitBody, TextAfterTheFirstBlankLine) {
  EXPECT_EQ(commitBody("tree t\nparent p\n\nmsg\n\nTALMO-Session: s\n"), "msg\n\nTALMO-Session: s\n");
  EXPECT_EQ(commitBody("tree t\n"), "");
  EXPECT_EQ(commitBody("tree t\n\n"), "");
}

TEST(CredentialRequest, StopsAtTheBlankLineAndLaterKeysWin) {
  std::istringstream in("protocol=http\nnoequals\nhost=a=b\nprotocol=https\n\nhost=after\n");
  auto r = readCredentialRequest(in);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, (std::map<std::string, std::string>{{"protocol", "https"}, {"host", "a=b"}}));
  std::string rest;
  std::getline(in, rest);
  EXPECT_EQ(rest, "host=after");  // not read
}

TEST(CredentialRequest, HostsTheTokenMayGoTo) {
  const std::vector<std::string> bound = {"https://gw.example.com", "http://127.0.0.1:8080/base",
                                          "https://ledger.example.com:8443/git/p.git"};
  struct Case {
    std::string protocol, host;
    bool allowed;
  } cases[] = {
      {"https", "gw.example.com", true},
      {"https", "GW.example.com:443", true},
      {"http", "gw.example.com", false},        // plain http off loopback
      {"http", "127.0.0.1:8080", true},
      {"https", "127.0.0.1:8080", false},       // another scheme is another server
      {"http", "127.0.0.1:8081", false},
      {"https", "ledger.example.com:8443", true},
      {"https", "ledger.example.com", false},
      {"https", "evil.example.com", false},
      {"https", "gw.example.com@evil.example.com", false},
      {"https", "gw.example.com/path", false},
      {"ssh", "gw.example.com", false},
      {"", "gw.example.com", false},
      {"https", "", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(credentialHostAllowed(c.protocol, c.host, bound), c.allowed) << c.protocol << "://" << c.host;
  }
  EXPECT_FALSE(credentialHostAllowed("https", "gw.example.com", {}));
}

TEST(RecipientKey, Base64JSONAndFileForms) {
  const std::string key(32, '\x07');
  const std::string b64 = base::encoding::Base64Encode(key);
  const std::string generated =
      "recipient-x25519-" + base::encoding::Base64Encode(key.substr(0, 9), base::encoding::kRawURLBase64);

  auto plain = readRecipientKey("  " + b64 + "\n");
  ASSERT_TRUE(plain.has_value()) << plain.error().Text();
  EXPECT_EQ(plain->PublicKey, key);
  EXPECT_EQ(plain->KeyID, generated);
  EXPECT_EQ(generated.size(), std::string("recipient-x25519-").size() + 12);

  auto named = readRecipientKey(R"({"key_id":"bob-1","public_key":")" + b64 + "\"}");
  ASSERT_TRUE(named.has_value());
  EXPECT_EQ(named->KeyID, "bob-1");
  auto unnamed = readRecipientKey(R"({"public_key":")" + b64 + "\"}");
  ASSERT_TRUE(unnamed.has_value());
  EXPECT_EQ(unnamed->KeyID, generated);

  base::fs::TempDir dir{"talmo-recipient"};
  const auto file = dir.path() / "bob.json";
  ASSERT_TRUE(base::fs::WriteFileAtomic(file, R"({"key_id":"from-file","public_key":")" + b64 + "\"}\n", 0600));
  auto from_file = readRecipientKey(file.string());
  ASSERT_TRUE(from_file.has_value());
  EXPECT_EQ(from_file->KeyID, "from-file");

  for (const std::string& bad : {base::encoding::Base64Encode(std::string(31, 'x')), std::string("not base64!"),
                                 std::string(R"({"key_id":"k"})"), std::string(R"({"public_key":5})")}) {
    auto r = readRecipientKey(bad);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_EQ(r.error().Text(), "recipient key must be base64-encoded 32-byte X25519 public key");
  }
}

TEST(FileLineArgument, SplitsAtTheLastColon) {
  struct Case {
    std::string arg, file;
    int64_t line;
  } ok[] = {
      {"a.txt:3", "a.txt", 3},       {"C:\\src\\a.txt:12", "C:\\src\\a.txt", 12},
      {"a.txt: 7x", "a.txt", 7},     {"a.txt:-2", "a.txt", -2},
      {"a:b.txt:+4", "a:b.txt", 4},  {"a.txt:0", "a.txt", 0},
  };
  for (const auto& c : ok) {
    auto r = parseFileLine(c.arg);
    ASSERT_TRUE(r.has_value()) << c.arg;
    EXPECT_EQ(r->File, c.file);
    EXPECT_EQ(r->Line, c.line);
  }
  auto no_colon = parseFileLine("a.txt");
  ASSERT_FALSE(no_colon.has_value());
  EXPECT_EQ(no_colon.error().Text(), "expected <file>:<line> format, got \"a.txt\"");
  for (const char* bad : {"a.txt:x", "a.txt:", "a.txt:-", "a.txt:99999999999999999999"}) {
    auto r = parseFileLine(bad);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_TRUE(r.error().Text().starts_with("invalid line number: ")) << r.error().Text();
  }
}

}  // namespace
}  // namespace talmo::cmd
