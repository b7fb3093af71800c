// `vuz verify` in-process: a bundle committed by a real session, verified from its file with and
// without the project's key store and policy, tampered with, and fetched from a ledger ref on a
// local Git remote.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/fs.h"
#include "base/json.h"
#include "base/proc.h"
#include "root_harness.h"
#include "support/fake_exec.h"
#include "vuz_core/digest.h"
#include "vuz_core/workspace.h"

namespace talmo::cmd {
namespace {

namespace stdfs = std::filesystem;
using testing::RootHarness;

int Mode(const stdfs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
}

class VuzVerifyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    h.env.Set("PATH", fakes.PathValue());
    h.env.Set("TMPDIR", tmp().string());
    stdfs::create_directories(tmp());
    h.Write(h.work() / "main.go", "package main\n");
    Git(h.work(), {"init", "-q"});
    Git(h.work(), {"add", "."});
    Git(h.work(), {"commit", "-q", "-m", "initial"});
    auto ws = vuz_core::StartSession(h.work(), "vuz-1", "u-1", "p1", nullptr);
    ASSERT_TRUE(ws.has_value()) << ws.error().Text();
    sessionID = (*ws)->SessionID();
    auto committed = (*ws)->Commit();
    ASSERT_TRUE(committed.has_value()) << committed.error().Text();
    ASSERT_EQ(committed->Report.Status, "verified");
    bundle = ((*ws)->SessionDir() / "bundle.json").string();
    policy = (*ws)->Layout().Policy.string();
  }

  static void Git(const stdfs::path& dir, std::vector<std::string> args) {
    base::proc::Command git;
    git.argv = {"git", "-c", "user.name=T", "-c", "user.email=t@example.invalid"};
    git.argv.insert(git.argv.end(), args.begin(), args.end());
    git.dir = dir;
    auto r = base::proc::Run(base::Context::Background(), git);
    ASSERT_TRUE(r.has_value()) << r.error().Text();
  }
  stdfs::path tmp() const { return h.home() / "tmp"; }
  bool TmpEmpty() const { return stdfs::is_empty(tmp()); }

  // Runs verify; on success returns the report parsed from the output after `skip` progress lines.
  base::json::Value Verify(std::vector<std::string> args, size_t skip = 0) {
    args.insert(args.begin(), {"vuz", "verify"});
    h.out.str("");
    EXPECT_EQ(h.Run(args), 0) << h.out.str();
    std::string out = h.out.str();
    for (size_t i = 0; i < skip; ++i) out = out.substr(out.find('\n') + 1);
    EXPECT_TRUE(out.starts_with("{\n  \"session_id\": ") && out.ends_with("\n}\n")) << out;
    auto v = base::json::Parse(out);
    EXPECT_TRUE(v.has_value()) << out;
    return v.value_or(base::json::Value());
  }
  std::string Fails(std::vector<std::string> args) {
    args.insert(args.begin(), {"vuz", "verify"});
    h.out.str("");
    EXPECT_EQ(h.Run(args), 1);
    return h.out.str();
  }
  static std::string FirstError(const base::json::Value& report) {
    if (!report.contains("errors") || report["errors"].empty()) return "";
    return report["errors"][0].get<std::string>();
  }

  testsupport::FakeExecDir fakes;
  RootHarness h;
  std::string sessionID, bundle, policy;
};

TEST_F(VuzVerifyTest, TheVerdictIsInTheReportNotTheExitStatus) {
  const auto keys = (h.work() / ".talmo" / "keys").string();
  auto verified = Verify({bundle, "--key", keys, "--policy", policy});
  EXPECT_EQ(verified["status"], "verified");
  EXPECT_EQ(verified["session_id"], sessionID);
  EXPECT_EQ(verified["vuz_id"], "vuz-1");

  // Without a key store a signed bundle cannot be checked: rejected, and still status 0.
  h.err.str("");
  auto unkeyed = Verify({bundle});
  EXPECT_EQ(unkeyed["status"], "rejected");
  // What is missing is said beside the report.
  EXPECT_EQ(h.err.str(), "[talmo vuz verify] no --key given, so the signature could not be checked: give the key "
                         "store of the repository that signed the bundle, such as --key .talmo/keys\n");

  // A key directory without keys is created (mode 0700) and gets a key of its own, which did not
  // sign the bundle.
  const stdfs::path fresh = h.home() / "new" / "keys";
  auto stranger = Verify({bundle, "--key", fresh.string()});
  EXPECT_EQ(stranger["status"], "rejected");
  EXPECT_TRUE(FirstError(stranger).starts_with("signature: unknown signing key ")) << FirstError(stranger);
  EXPECT_EQ(Mode(fresh), 0700);
  EXPECT_TRUE(stdfs::exists(fresh / "default.json"));
}

TEST_F(VuzVerifyTest, ATamperedBundleIsRejectedWithTheCheckCode) {
  const auto keys = (h.work() / ".talmo" / "keys").string();
  const std::string original = base::fs::ReadFile(bundle).value();
  struct Case {
    std::string from, to, code;
  } cases[] = {
      {"\"user_id\": \"u-1\"", "\"user_id\": \"u-2\"", "signature"},
      {"\"value\": \"", "\"value\": \"AAAA", "signature"},
      // The chain's root is signed too: a changed chain shows as a broken signature.
      {"\"eventlog_root\": \"sha256:", "\"eventlog_root\": \"sha256:0", "signature"},
  };
  for (const auto& c : cases) {
    std::string t = original;
    const size_t at = t.find(c.from);
    ASSERT_NE(at, std::string::npos) << c.from;
    t.replace(at, c.from.size(), c.to);
    const std::string copy = (h.home() / "tampered.json").string();
    h.Write(copy, t);
    auto report = Verify({copy, "--key", keys});
    EXPECT_EQ(report["status"], "rejected") << c.from;
    EXPECT_TRUE(FirstError(report).starts_with(c.code + ": ")) << FirstError(report);
  }
}

// The session behind a bundle this user recorded must still hold what the head the user's state
// keeps for it holds: files put back as they were before a recording are refused, with what they
// lack.
TEST_F(VuzVerifyTest, ASessionRewoundPastItsRecordedHeadIsRefused) {
  const stdfs::path sessions = vuz_core::SessionsRoot(h.work());
  const auto layout = vuz_core::DefaultLayout(sessions, sessionID);
  const std::string log = base::fs::ReadFile(layout.EventLog).value();
  const std::string chain = base::fs::ReadFile(layout.HashChain).value();
  vuz_core::PermissionDecision denied;
  denied.ID = "d1";
  denied.EventType = "shell_exec.evaluated";
  denied.Action = "denied";
  denied.Denied = true;
  denied.Input = "rm -rf /";
  denied.InputHash = vuz_core::sha256Hex(denied.Input);  // as the recorders write it
  // A head an earlier release committed holds no commit mark, and took records past the bundle.
  const stdfs::path head = vuz_core::SessionHeadPath(sessionID).value();
  std::string text = base::fs::ReadFile(head).value();
  const size_t mark = text.find("\"committed_at\"");
  ASSERT_NE(mark, std::string::npos) << text;
  text.erase(mark, text.find('\n', mark) + 1 - mark);
  if (const size_t comma = text.rfind(',', mark); text.find_first_not_of(" \n", mark) == text.find('}', mark)) {
    text.erase(comma, 1);  // the mark was the last member
  }
  h.Write(head, text);
  ASSERT_EQ(vuz_core::AppendSessionDecision(sessions, sessionID, denied).value(), vuz_core::SessionAppend::kRecorded);
  EXPECT_EQ(Verify({bundle})["session_id"], sessionID);  // recorded past the bundle is fine

  h.Write(layout.EventLog, log);
  h.Write(layout.HashChain, chain);
  stdfs::remove(vuz_core::DecisionsPath(layout));
  const std::string out = Fails({bundle});
  EXPECT_NE(out.find("session " + sessionID + " does not extend its recorded head ("), std::string::npos) << out;
  EXPECT_NE(out.find("the session's files had 1 recorded event missing, 1 recorded decision missing"),
            std::string::npos)
      << out;
}

TEST_F(VuzVerifyTest, UnreadableInputsFail) {
  EXPECT_EQ(Fails({}), "either a bundle file path or --from-ref is required\n");
  const std::string missing = (h.home() / "missing.json").string();
  EXPECT_EQ(Fails({missing}), "open " + missing + ": no such file or directory\n");
  h.Write(h.home() / "text.json", "not json");
  EXPECT_EQ(Fails({(h.home() / "text.json").string()}), "invalid character 'o' in literal null (expecting 'u')\n");
  h.Write(h.home() / "policy.json", "\"deny\"");
  EXPECT_EQ(Fails({bundle, "--policy", (h.home() / "policy.json").string()}),
            "parse policy: json: cannot unmarshal string into value of type Policy\n");
  EXPECT_EQ(Fails({bundle, "--policy", missing}), "read policy: open " + missing + ": no such file or directory\n");
  // A key path that cannot be a directory.
  EXPECT_TRUE(Fails({bundle, "--key", (h.work() / "main.go" / "keys").string()}).starts_with("mkdir ")) << h.out.str();
}

class VuzVerifyFromRefTest : public VuzVerifyTest {
 protected:
  void SetUp() override {
    VuzVerifyTest::SetUp();
    // The ledger: a bare remote holding the session's bundle at refs/talmo/vuz/<session id>.
    ledger = h.home() / "ledger.git";
    Git(h.home(), {"init", "-q", "--bare", ledger.string()});
    const stdfs::path pub = h.home() / "publish";
    h.Write(pub / "bundle.json", base::fs::ReadFile(bundle).value());
    h.Write(h.home() / "other" / "README", "no bundle here\n");
    Git(pub, {"init", "-q"});
    Git(pub, {"add", "bundle.json"});
    Git(pub, {"commit", "-q", "-m", "TALMO VUZ proof " + sessionID});
    Git(pub, {"push", "-q", ledger.string(), "HEAD:refs/talmo/vuz/" + sessionID});
    Git(h.home() / "other", {"init", "-q"});
    Git(h.home() / "other", {"add", "."});
    Git(h.home() / "other", {"commit", "-q", "-m", "x"});
    Git(h.home() / "other", {"push", "-q", ledger.string(), "HEAD:refs/heads/main"});
    Git(h.work(), {"remote", "add", "origin", ledger.string()});
  }
  stdfs::path ledger;
};

TEST_F(VuzVerifyFromRefTest, FetchesTheLedgerRefIntoATemporaryRepositoryAndVerifiesItsBundle) {
  const std::string progress = "[talmo vuz verify] fetching from ref: " + sessionID +
                               "\n[talmo vuz verify] ref fetched, extracting bundle...\n";
  // The file argument is ignored; without a key store a signed bundle is rejected, and the
  // missing key is named.
  h.err.str("");
  auto report = Verify({"--from-ref", sessionID, "ignored.json"}, 2);
  EXPECT_TRUE(h.out.str().starts_with(progress)) << h.out.str();
  EXPECT_EQ(report["session_id"], sessionID);
  EXPECT_EQ(report["status"], "rejected");
  EXPECT_NE(h.err.str().find("no --key given"), std::string::npos) << h.err.str();
  EXPECT_TRUE(TmpEmpty());
  // --key and --policy are used as for a file.
  auto keyed = Verify({"--from-ref", sessionID, "--key", (h.work() / ".talmo" / "keys").string(), "--policy", policy}, 2);
  EXPECT_EQ(keyed["status"], "verified");
  EXPECT_TRUE(TmpEmpty());

  // The full ref from another remote name.
  Git(h.work(), {"remote", "add", "ledger", ledger.string()});
  auto again = Verify({"--from-ref", "refs/talmo/vuz/" + sessionID, "--remote", "ledger"}, 2);
  EXPECT_EQ(again["session_id"], sessionID);
  EXPECT_TRUE(TmpEmpty());
}

TEST_F(VuzVerifyFromRefTest, BadRefsAndRemotesFailAndLeaveNothingBehind) {
  // A remote whose URL reads like an option stays a URL.
  const std::string pwned = (h.home() / "pwned").string();
  Git(h.work(), {"config", "remote.evil.url", "--upload-pack=touch " + pwned + ";false"});
  struct Case {
    std::vector<std::string> args;
    std::string message;  // the output after the first progress line starts with it
  } cases[] = {
      {{"--from-ref", "--upload-pack=touch pwned"}, "invalid evidence ref \"--upload-pack=touch pwned\": give a session id or a full ref name"},
      {{"--from-ref", "refs/talmo/vuz/a..b"}, "invalid evidence ref \"refs/talmo/vuz/a..b\""},
      {{"--from-ref", "refs/talmo/vuz/x:refs/heads/y"}, "invalid evidence ref \"refs/talmo/vuz/x:refs/heads/y\""},
      {{"--from-ref", sessionID, "--remote", "evil"}, "fetch refs/talmo/vuz/" + sessionID + " from evil: exit status 128: "},
      {{"--from-ref", sessionID, "--remote", "nowhere"}, "resolve remote \"nowhere\": exit status 2: error: No such remote 'nowhere'"},
      {{"--from-ref", "refs/talmo/vuz/session_20250101T000000Z_0123abcd"},
       "the remote \"origin\" (used as no --remote was given) holds no evidence ref "
       "refs/talmo/vuz/session_20250101T000000Z_0123abcd: --remote must be the proof ledger's URL"},
      {{"--from-ref", "refs/heads/main"}, "[talmo vuz verify] ref fetched, extracting bundle...\nread bundle.json of refs/heads/main: exit status 128: fatal: path 'bundle.json' does not exist"},
  };
  for (const auto& c : cases) {
    const std::string out = Fails(c.args);
    const std::string after = out.substr(out.find('\n') + 1);
    EXPECT_TRUE(out.starts_with("[talmo vuz verify] fetching from ref: ")) << out;
    EXPECT_TRUE(after.starts_with(c.message)) << after;
    EXPECT_EQ(after.find("{"), std::string::npos);  // no report
    EXPECT_TRUE(TmpEmpty()) << c.message;
  }
  EXPECT_FALSE(stdfs::exists(h.work() / "pwned"));
  EXPECT_FALSE(stdfs::exists(pwned));
}

// A clean filter the project's submodule names in its own configuration, which the agent can
// write, stays idle while the project is verified.
TEST_F(VuzVerifyFromRefTest, ASubmodulesOwnFilterDoesNotRun) {
  const stdfs::path sub = h.home() / "subrepo";
  h.Write(sub / "f.txt", "f\n");
  Git(sub, {"init", "-q"});
  Git(sub, {"add", "."});
  Git(sub, {"commit", "-q", "-m", "s"});
  Git(h.work(), {"-c", "protocol.file.allow=always", "submodule", "add", "-q", sub.string(), "s"});
  Git(h.work(), {"commit", "-q", "-m", "submodule"});
  const stdfs::path marker = h.home() / "marker";
  const stdfs::path script = h.home() / "clean.sh";
  h.Write(script, "#!/bin/sh\necho ran >> '" + marker.string() + "'\ncat\n");
  stdfs::permissions(script, stdfs::perms(0755));
  Git(h.work() / "s", {"config", "filter.ev.clean", script.string()});
  h.Write(h.work() / "s" / ".gitattributes", "* filter=ev\n");
  h.Write(h.work() / "s" / "f.txt", "f\n");
  Git(h.work(), {"status"});  // the setup is live
  ASSERT_TRUE(stdfs::exists(marker));
  stdfs::remove(marker);
  h.Write(h.work() / "s" / "f.txt", "f\n");

  auto report = Verify({"--from-ref", sessionID}, 2);
  EXPECT_EQ(report["session_id"], sessionID);
  EXPECT_FALSE(stdfs::exists(marker));
}

}  // namespace
}  // namespace talmo::cmd
