// The `vuz session` and `vuz verify` commands run in-process against a fake proof API and VUZ
// session service, in a temporary Git work tree bound to a project, with a fake guard installer.
#include <gtest/gtest.h>

#include "base/proc.h"
#include "base/text.h"
#include "cmd/client_for.h"
#include "cmd/terminal_qr.h"
#include "cmd/vuz_session.h"
#include "proofstate/credentials.h"
#include "proofstate/repository.h"
#include "root_harness.h"
#include "support/fake_exec.h"
#include "support/fake_http_server.h"
#include "vuz_core/workspace.h"

namespace talmo::cmd {
namespace {

namespace stdfs = std::filesystem;
using testing::RootHarness;
using testsupport::FakeHttpServer;
using testsupport::Reply;


// Split yields an empty piece after a closing line feed, which is dropped so that the size is the
// number of lines: "a\nb\n" gives a and b. One piece at most goes, so a blank last line still
// counts.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out = base::text::Split(text, "\n");
  if (!out.empty() && out.back().empty()) out.pop_back();
  return out;
}

// Swaps out three process-wide hooks for the length of a test: the credential store, the proof
// client's options and the Git guard installer. The tests talk to srv as the gateway and read what
// the commands print to h.out, which also carries their error messages.
class VuzSessionCommandsTest : public ::testing::Test {
 protected:
  VuzSessionCommandsTest() {
    // A token inherited from the shell would log the tests in before Bind does, and the cases
    // without a login would fail.
    h.env.Unset("TALMO_TOKEN");
    h.env.Unset("DBUS_SESSION_BUS_ADDRESS");
    h.env.Set("PATH", fakes.PathValue());
    h.env.Set("TMPDIR", (h.home() / "tmp").string());
    stdfs::create_directories(h.home() / "tmp");
    Git(h.work(), {"init", "-q"});
    proofstate::SetDefaultCredentialStore(store);
    ProofClientOptions().sleeper = std::make_shared<testing::NoWait>();
    // Notes the root before it looks at guard_error, so a failed install shows up in guarded as
    // well.
    NativeGitGuardInstaller() = [this](const stdfs::path& root) -> base::Result<void> {
      guarded.push_back(root.string());
      if (!guard_error.empty()) return base::Fail(guard_error);
      return {};
    };
    srv->On("GET", "/api/auth/me", {Reply::Json(200, R"({"user_id":"u-1","name":"Ann"})")});
  }
  // The installer captures this, so it has to go before the fixture does. The client options are
  // reset to their defaults, not to what they were before the test.
  ~VuzSessionCommandsTest() override {
    NativeGitGuardInstaller() = saved_installer;
    proofstate::SetDefaultCredentialStore(nullptr);
    ProofClientOptions() = proofclient::Options{};
  }

  // The identity is given on the command line, so no Git configuration is needed for it. A failed
  // ASSERT_TRUE leaves this function but not its caller, so the constructor would go on without a
  // repository.
  static void Git(const stdfs::path& dir, std::vector<std::string> args) {
    base::proc::Command git;
    git.argv = {"git", "-c", "user.name=T", "-c", "user.email=t@example.invalid"};
    git.argv.insert(git.argv.end(), args.begin(), args.end());
    git.dir = dir;
    auto r = base::proc::Run(base::Context::Background(), git);
    ASSERT_TRUE(r.has_value()) << r.error().Text();
  }
  std::string Root() { return proofstate::Open(h.work()).value().Root; }
  // Logged in (through TALMO_TOKEN) and bound to project p1 on the fake server.
  void Bind() {
    // The binding is made without a login, and the token is set afterwards. A failed ASSERT_EQ
    // returns from Bind alone; the calling test goes on.
    ASSERT_EQ(h.Run({"project", "init", "--project", "p1", "--gateway", srv->url()}), 0) << h.out.str();
    h.env.Set("TALMO_TOKEN", "tok");
    h.out.str("");
  }
  int Run(std::vector<std::string> args) {
    h.out.str("");
    h.err.str("");
    return h.Run(std::move(args));
  }
  bool Started() { return stdfs::exists(vuz_core::ActiveSessionPath(h.work())); }
  // Returns the id printed after "session started: " on the first of four lines. h.out keeps the
  // whole output, and callers read the working directory and the other lines from it afterwards.
  std::string StartOK(std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"vuz", "session", "start"};
    args.insert(args.end(), extra.begin(), extra.end());
    EXPECT_EQ(Run(args), 0) << h.out.str();
    auto lines = Lines(h.out.str());
    EXPECT_EQ(lines.size(), 4u);
    return lines.empty() ? "" : lines[0].substr(std::string("session started: ").size());
  }

  testsupport::FakeExecDir fakes;
  RootHarness h;
  std::shared_ptr<proofstate::CredentialStore> store = proofstate::NewMemoryCredentialStore();
  std::unique_ptr<FakeHttpServer> srv = FakeHttpServer::Start();
  std::vector<std::string> guarded;
  std::string guard_error;
  // Initialised before the constructor body runs, so it holds the installer that was in place
  // before the fake. Set inside the body after the swap, it would save the fake and the destructor
  // would put that back.
  GitGuardInstaller saved_installer = NativeGitGuardInstaller();
};

TEST_F(VuzSessionCommandsTest, StartRecordsTheVerifiedUserAndBoundProjectAndInstallsTheGuards) {
  Bind();
  // --user and --project name what the server and the binding say already; other values are
  // refused. Of the two positional arguments the first is the workspace and the second has no
  // effect.
  const std::string id = StartOK({"--vuz", "vuz-7", "--user", "u-1", "--project", "p1", "extra", "ignored"});
  // The extra positional argument is the workspace; it does not exist, so it is made.
  ASSERT_TRUE(vuz_core::IsSessionID(id)) << id;
  auto lines = Lines(h.out.str());
  const std::string cwd = (stdfs::path(h.work()) / "extra").string();
  EXPECT_EQ(lines[1], "cwd: " + cwd);
  EXPECT_TRUE(lines[2].starts_with("workspace base hash: sha256:")) << lines[2];
  EXPECT_EQ(lines[3], "session dir: " + cwd + "/.talmo/sessions/" + id);
  // The guards belong to the repository root even though the session lives in a subdirectory of
  // it.
  EXPECT_EQ(guarded, std::vector<std::string>{Root()});

  auto ws = vuz_core::LatestSession(cwd);
  ASSERT_TRUE(ws.has_value()) << ws.error().Text();
  EXPECT_EQ((*ws)->DVEID(), "vuz-7");
  EXPECT_EQ((*ws)->UserID(), "u-1");
  EXPECT_EQ((*ws)->ProjectID(), "p1");
  EXPECT_EQ(srv->Requests().back().Header("Authorization"), "Bearer tok");
}

TEST_F(VuzSessionCommandsTest, StartWithABlankCwdStartsInTheCurrentDirectoryWithTheGivenPolicy) {
  Bind();
  h.Write(h.home() / "policy.json",
          R"({"mode":"allow-by-default","denied_command_prefixes":["rm "],"allow_network":true,"extra":1})");
  // A cwd of blanks counts as not given. The policy's unknown key "extra" does not make the start
  // fail.
  StartOK({"--cwd", "  \t", "--policy", (h.home() / "policy.json").string()});
  EXPECT_EQ(Lines(h.out.str())[1], "cwd: " + h.work().string());
  auto ws = vuz_core::LatestSession(h.work());
  ASSERT_TRUE(ws.has_value());
  auto policy = (*ws)->Policy();
  ASSERT_TRUE(policy.has_value());
  EXPECT_EQ(policy->Mode, "allow-by-default");
  EXPECT_EQ(policy->DeniedCommandPrefixes, std::vector<std::string>{"rm "});
  EXPECT_TRUE(policy->AllowNetwork);

  // Without --policy the session gets the default policy, and the status shows it in JSON.
  ASSERT_EQ(Run({"vuz", "session", "status", "ignored"}), 0) << h.out.str();
  const std::string status = h.out.str();
  // Matches a key at the top level of the JSON alone: the pattern needs a line feed and exactly
  // two spaces before the quote, and nested keys are indented further.
  auto keyAt = [&](std::string_view key) { return status.find("\n  \"" + std::string(key) + "\": "); };
  // Zero works as the start because the text opens with a brace: the first key's pattern is found
  // at position 1, and each later key must lie beyond the one before.
  size_t last = 0;
  for (const char* key : {"session_id", "vuz_id", "user_id", "project_id", "workspace_base_hash",
                          "workspace_final_hash", "event_count", "permission_decisions", "artifacts",
                          "started_at", "committed", "updated_at"}) {
    ASSERT_NE(keyAt(key), std::string::npos) << key << "\n" << status;
    EXPECT_GT(keyAt(key), last) << key;
    last = keyAt(key);
  }
  EXPECT_NE(status.find("\"vuz_id\": \"vuz_local\""), std::string::npos);
  EXPECT_NE(status.find("\"event_count\": 1,"), std::string::npos);
  EXPECT_NE(status.find("\"committed\": false,"), std::string::npos);
  EXPECT_TRUE(status.starts_with("{\n  \"session_id\": \"session_") && status.ends_with("\"\n}\n")) << status;
}

TEST_F(VuzSessionCommandsTest, StartRefusesBeforeStartingAnything) {
  // Both a workspace argument and --cwd: refused before the repository is even looked at.
  stdfs::create_directories(h.home() / "plain");
  h.env.Chdir(h.home() / "plain");
  EXPECT_EQ(Run({"vuz", "session", "start", "ws", "--cwd", "x"}), 1);
  EXPECT_EQ(h.out.str(), "set the session CWD with either --cwd or the workspace argument, not both\n");
  // The same directory without the conflicting arguments gets as far as the repository lookup,
  // which shows that the argument check comes first.
  EXPECT_EQ(Run({"vuz", "session", "start"}), 1);
  EXPECT_TRUE(h.out.str().starts_with("resolve git repository: ")) << h.out.str();
  h.env.Chdir(h.work());

  // Not logged in and bound.
  EXPECT_EQ(Run({"vuz", "session", "start"}), 1);
  EXPECT_EQ(h.out.str(),
            "certifiable sessions require authentication and project binding: this repository has no TALMO login; "
            "run `talmo auth login --gateway <url> --token -`\n");

  Bind();
  h.Write(h.home() / "list.json", "[1]");
  struct Case {
    std::vector<std::string> args;
    std::string out;
  } cases[] = {
      {{"--project", "p2"}, "--project \"p2\" conflicts with repository project \"p1\"\n"},
      {{"--user", "u\"2"}, "--user \"u\\\"2\" conflicts with authenticated principal \"u-1\"\n"},
      {{"--policy", (h.home() / "none.json").string()},
       "read policy: open " + (h.home() / "none.json").string() + ": no such file or directory\n"},
      {{"--policy", (h.home() / "list.json").string()},
       "parse policy: json: cannot unmarshal array into value of type Policy\n"},
  };
  // The session could start but for the arguments of the case, so each message is due to them. The
  // quote inside the user name u"2 is printed escaped.
  for (const auto& c : cases) {
    std::vector<std::string> args = {"vuz", "session", "start"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    EXPECT_EQ(Run(args), 1);
    EXPECT_EQ(h.out.str(), c.out);
  }
  EXPECT_FALSE(Started());
  EXPECT_FALSE(stdfs::exists(h.work() / ".talmo" / "sessions"));

  srv->On("GET", "/api/auth/me", {Reply::Json(401, R"({"error":"unauthorized","message":"expired"})")});
  EXPECT_EQ(Run({"vuz", "session", "start"}), 1);
  EXPECT_EQ(h.out.str(), "verify authenticated principal: proof API 401 unauthorized: expired\n");
  EXPECT_TRUE(guarded.empty());
  EXPECT_FALSE(Started());
}

// The guards go in before the session becomes active: an install that fails (or a kill before
// it ends) leaves no active session that plain `git commit` and `git push` would get past.
TEST_F(VuzSessionCommandsTest, AGuardInstallFailureIsReportedAndStartsNoSession) {
  Bind();
  std::vector<bool> active_at_install;
  // Refers to locals of this test; the fixture's destructor replaces it before another test could
  // call it.
  NativeGitGuardInstaller() = [&](const stdfs::path&) -> base::Result<void> {
    active_at_install.push_back(Started());
    if (!guard_error.empty()) return base::Fail(guard_error);
    return {};
  };
  guard_error = "hooks directory is read-only";
  EXPECT_EQ(Run({"vuz", "session", "start"}), 1);
  EXPECT_EQ(h.out.str(), "install native Git guards: hooks directory is read-only\n");
  EXPECT_FALSE(Started());
  guard_error.clear();
  StartOK();
  // One entry for the failed install and one for the good one: neither saw an active session.
  EXPECT_EQ(active_at_install, (std::vector<bool>{false, false}));
}

TEST_F(VuzSessionCommandsTest, StatusWithoutAUsableSession) {
  EXPECT_EQ(Run({"vuz", "session", "status"}), 1);
  EXPECT_EQ(h.out.str(), "no active session: none in this repository (.talmo/active-session is missing); run `talmo vuz session start`\n");
  EXPECT_TRUE(h.err.str().starts_with("note: nothing is recorded until 'talmo vuz session start' starts a session (a "
                                      "certified commit ends its session)\n"))
      << h.err.str();
  h.Write(h.work() / ".talmo" / "active-session", "../../etc");
  // The pointer's text is no session id, so it is refused as it stands and not tried as a path.
  EXPECT_EQ(Run({"vuz", "session", "status"}), 1);
  EXPECT_EQ(h.out.str(), "no active session: invalid active session pointer\n");
  // A stale pointer: the session directory is gone.
  h.Write(h.work() / ".talmo" / "active-session", "session_20250101T000000Z_0123abcd");
  // This id has the right form, so the failure comes a step later, on opening session.json. The
  // system's wording after the path is left out of the comparison.
  EXPECT_EQ(Run({"vuz", "session", "status"}), 1);
  EXPECT_TRUE(h.out.str().starts_with("no active session: open .talmo/sessions/session_20250101T000000Z_0123abcd/session.json: "))
      << h.out.str();
}

TEST_F(VuzSessionCommandsTest, CommitIsAlwaysRefused) {
  // The text is the same with and without a session, and the refused commit leaves the session
  // active.
  for (bool started : {false, true}) {
    if (started) {
      Bind();
      StartOK();
    }
    EXPECT_EQ(Run({"vuz", "session", "commit"}), 1);
    EXPECT_EQ(h.out.str(),
              "vuz session commit is not server-certifiable; use 'talmo git commit' so the proof binds an "
              "already-created Git commit\n");
  }
  EXPECT_TRUE(Started());
}

// An empty lastActivity leaves the field at its default instead of going to the parser, whose
// value() needs a valid time.
dvesessions::Session Srv(std::string id, std::string env, std::string status, std::string lastActivity) {
  dvesessions::Session s;
  s.ID = std::move(id);
  s.EnvironmentID = std::move(env);
  s.Status = std::move(status);
  if (!lastActivity.empty()) s.LastActivity = base::ParseRFC3339(lastActivity).value();
  return s;
}

TEST(ChooseServerSession, LiveSessionsOnlyTheLocalIdFirstThenTheMostRecent) {
  const std::vector<dvesessions::Session> sessions = {
      Srv("a", "env-1", "active", "2025-01-01T10:00:00Z"),
      Srv("b", "env-2", "idle", "2025-01-01T12:00:00+01:00"),  // 11:00 UTC
      Srv("c", "env-1", "stopped", "2025-01-02T00:00:00Z"),
      Srv("d", "env-2", "active", "2025-01-01T11:00:00Z"),  // same time as b: b came first
      Srv("local-1", "env-3", "idle", ""),
      Srv("gone", "env-3", "expired", "2025-02-01T00:00:00Z"),
  };
  auto pick = [&](std::string_view local, std::string_view vuz) {
    auto s = chooseServerSession(sessions, local, vuz);
    return s ? s->ID : std::string("<none>");
  };
  // No session has either name as its environment, so all live ones compete: a at 10:00, b and d
  // at 11:00 UTC, local-1 with no time. c and gone are later but not live, and of the two tied the
  // earlier in the list wins.
  EXPECT_EQ(pick("x", "vuz_local"), "b");
  EXPECT_EQ(pick("x", ""), "b");
  EXPECT_EQ(pick("local-1", "vuz_local"), "local-1");  // even though others are more recent
  EXPECT_EQ(pick("c", "vuz_local"), "b");              // a stopped session is never taken
  EXPECT_EQ(pick("x", "env-1"), "a");                  // the local environment's sessions only
  EXPECT_EQ(pick("x", "env-9"), "b");                  // none there: all live ones
  EXPECT_EQ(chooseServerSession({Srv("c", "e", "stopped", "")}, "c", ""), std::nullopt);
}

// Starts a local session in env-a and gives the server four sessions in three environments. The
// local id is none of theirs, so the environment decides: s-old and s-new are in env-a, and s-new
// is later. s-b is later still but in env-b, and s-z belongs to project p9.
class VuzPairTest : public VuzSessionCommandsTest {
 protected:
  void SetUp() override {
    Bind();
    local = StartOK({"--vuz", "env-a"});
    // The project id stands at the top for env-a and env-z but inside config for env-b; both
    // places have to be read.
    srv->On("GET", "/vuz/environments", {Reply::Json(200, R"([{"id":"env-a","project_id":"p1","status":"running"},
        {"id":"env-b","config":{"project_id":"p1"}},{"id":"env-z","project_id":"p9"}])")});
    srv->On("GET", "/vuz/sessions", {Reply::Json(200, R"([
        {"id":"s-old","environment_id":"env-a","status":"active","last_activity":"2025-01-01T00:00:00Z"},
        {"id":"s-new","environment_id":"env-a","status":"idle","last_activity":"2025-01-03T00:00:00Z"},
        {"id":"s-b","environment_id":"env-b","status":"active","last_activity":"2025-01-09T00:00:00Z"},
        {"id":"s-z","environment_id":"env-z","status":"active","last_activity":"2025-01-10T00:00:00Z"}])")});
  }
  std::string local;
};

TEST_F(VuzPairTest, PairShowsThePairingAsTextAndAsAQRCode) {
  srv->On("POST", "/vuz/sessions/s-new/pair", {Reply::Json(201, R"({"version":"1","type":"vuz.pairing",
      "session_id":"s-new","environment_id":"env-a","user_id":"u-1","pairing_token":"pt-secret","code":"812-004",
      "expires_at":"2025-01-03T01:02:03.456+02:00","capabilities":["chat","approve"],"server_only":true})")});
  ASSERT_EQ(Run({"vuz", "session", "pair"}), 0) << h.out.str();
  const auto lines = Lines(h.out.str());
  ASSERT_GT(lines.size(), 8u);
  EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 6),
            (std::vector<std::string>{"controller pairing for supervised session " + local, "network session: s-new",
                                      "environment: env-a", "code: 812-004", "expires: 2025-01-02T23:02:03Z",
                                      "scan with VAZEZUZOZIRAZER:"}));
  // The payload keeps expires_at as the server wrote it, while the header line shows it in UTC
  // without the fraction: 01:02:03.456+02:00 is 23:02:03 the day before. The server_only field is
  // left out of the payload.
  const std::string payload =
      R"({"version":"1","type":"vuz.pairing","session_id":"s-new","environment_id":"env-a","user_id":"u-1",)"
      R"("pairing_token":"pt-secret","code":"812-004","expires_at":"2025-01-03T01:02:03.456+02:00",)"
      R"("capabilities":["chat","approve"]})";
  EXPECT_EQ(lines.back(), "payload: " + payload);
  // The QR code is the payload's, drawn between the header and the payload line.
  auto qr = EncodeQR(payload);
  ASSERT_TRUE(qr.has_value());
  std::string drawn;
  for (size_t i = 6; i + 1 < lines.size(); ++i) drawn += lines[i] + "\n";
  EXPECT_EQ(drawn, RenderHalfBlocks(*qr));
  EXPECT_EQ(srv->Requests().back().body, "{}");
  EXPECT_EQ(h.err.str().find("pt-secret"), std::string::npos);
  EXPECT_EQ(h.Log().find("pt-secret"), std::string::npos);
}

// The server's texts drive no terminal and start no line: a clipboard write, a screen clear and a
// line feed are written out, each text on its own line.
TEST_F(VuzPairTest, PairShowsTheServersTextsOnTheirLines) {
  srv->On("POST", "/vuz/sessions/s-new/pair", {Reply::Json(201, R"({"version":"1","type":"vuz.pairing",
      "session_id":"s-\u001b]52;c;cHduZWQ=\u0007new",
      "environment_id":"env\u001b[2J-a\nFORGED: certified commit 0000","user_id":"u-1",
      "pairing_token":"pt","code":"812\u001b]52;c;eA==\u001b\\-004\u001b[2J"})")});
  ASSERT_EQ(Run({"vuz", "session", "pair"}), 0) << h.out.str();
  const auto lines = Lines(h.out.str());
  ASSERT_GT(lines.size(), 4u);
  // The ids come from the pairing reply, not from the session list. ESC, BEL and LF turn into
  // \x1b, \x07 and \x0a, while the server's own backslash before -004 stays single.
  EXPECT_EQ(std::vector<std::string>(lines.begin() + 1, lines.begin() + 4),
            (std::vector<std::string>{"network session: s-\\x1b]52;c;cHduZWQ=\\x07new",
                                      "environment: env\\x1b[2J-a\\x0aFORGED: certified commit 0000",
                                      "code: 812\\x1b]52;c;eA==\\x1b\\-004\\x1b[2J"}));
  for (const auto& line : lines) EXPECT_FALSE(line.starts_with("FORGED")) << h.out.str();
  // The payload line is JSON, where the controls are written as escapes.
  EXPECT_EQ(h.out.str().find('\x1b'), std::string::npos) << h.out.str();
  EXPECT_EQ(h.out.str().find('\a'), std::string::npos) << h.out.str();
}

TEST_F(VuzPairTest, PairRefusesAMismatchOrAMissingServerSession) {
  // No live server session of the project.
  srv->On("GET", "/vuz/sessions", {Reply::Json(200, R"([{"id":"s-z","environment_id":"env-z","status":"active"},
      {"id":"s-old","environment_id":"env-a","status":"terminated"}])")});
  EXPECT_EQ(Run({"vuz", "session", "pair"}), 1);
  EXPECT_EQ(h.out.str(), "no active RERUZODAROV VUZ session is bound to project p1; start one from talmo shell first\n");

  srv->On("GET", "/vuz/sessions", {Reply::Json(502, R"({"message":"upstream down"})")});
  EXPECT_EQ(Run({"vuz", "session", "pair"}), 1);
  // This reply has no error field, so just the status stands before the colon; the 401 reply of
  // another test has one and shows it.
  EXPECT_EQ(h.out.str(), "list VUZ sessions: proof API 502: upstream down\n");

  srv->On("GET", "/vuz/sessions", {Reply::Json(200, R"([{"id":"s-b","environment_id":"env-b","status":"active"}])")});
  srv->On("POST", "/vuz/sessions/s-b/pair", {Reply::Json(201, R"({"session_id":"s-b"})")});
  // With no live session in env-a the choice falls back to the project's other environment, so s-b
  // is asked. Its reply has a session id and nothing else, which is too little to show.
  EXPECT_EQ(Run({"vuz", "session", "pair"}), 1);
  EXPECT_EQ(h.out.str(), "RERUZODAROV returned an incomplete VUZ controller pairing\n");

  // From here on the faults pile up: each change breaks an earlier check while the later ones
  // still fail, so each message shows the order. The active session is looked up first, then the
  // binding, the project, the user and last the pairing itself.
  srv->On("GET", "/api/auth/me", {Reply::Json(200, R"({"user_id":"u-2"})")});
  EXPECT_EQ(Run({"vuz", "session", "pair"}), 1);
  EXPECT_EQ(h.out.str(), "active session user \"u-1\" does not match authenticated principal \"u-2\"\n");

  ASSERT_EQ(h.Run({"project", "init", "--project", "p2"}), 0);
  EXPECT_EQ(Run({"vuz", "session", "pair"}), 1);
  EXPECT_EQ(h.out.str(), "active session project \"p1\" does not match repository project \"p2\"\n");

  stdfs::remove(h.work() / ".talmo" / "config.json");
  EXPECT_EQ(Run({"vuz", "session", "pair"}), 1);
  EXPECT_EQ(h.out.str(), "session pairing requires authentication and project binding: repository is not bound to a "
                         "project; run 'talmo project init --project <id>' first: open " +
                             (stdfs::path(Root()) / ".talmo" / "config.json").string() +
                             ": no such file or directory\n");

  stdfs::remove(vuz_core::ActiveSessionPath(h.work()));
  EXPECT_EQ(Run({"vuz", "session", "pair"}), 1);
  EXPECT_EQ(h.out.str(), "no active supervised session: none in this repository (.talmo/active-session is missing); run `talmo vuz session start`\n");
}

TEST_F(VuzPairTest, AnUnreachableServiceIsAnErrorNotACrash) {
  srv.reset();  // nothing listens on the bound port any more
  // Asking for the principal is the first request, so its prefix stands on the transport error.
  // The address of the closed server is still in the repository's binding.
  EXPECT_EQ(Run({"vuz", "session", "pair"}), 1);
  EXPECT_TRUE(h.out.str().starts_with("verify authenticated principal: ")) << h.out.str();
}

}  // namespace
}  // namespace talmo::cmd
