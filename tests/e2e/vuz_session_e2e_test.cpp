// Runs the built `talmo` through a supervised session's life in a temporary Git repository bound
// to a project on a fake proof API and VUZ session service on 127.0.0.1: start with and without a
// policy file, status, pairing with its QR code, and verification of the committed bundle and of
// a tampered copy.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/fs.h"
#include "base/json.h"
#include "base/proc.h"
#include "base/text.h"
#include "support/fake_exec.h"
#include "support/fake_http_server.h"
#include "support/scoped_env.h"
#include "support/tree_paths.h"
#include "vuz_core/workspace.h"

namespace talmo {
namespace {

namespace fs = std::filesystem;
using testsupport::FakeHttpServer;
using testsupport::Reply;

// The one token value links three places: Exec hands it to the program in TALMO_TOKEN, the fake
// server demands it as a bearer token, and Talmo searches the program's output for it.
constexpr const char* kSessionToken = "e2e-vuz-token-51c3";

struct SessionOutcome {
  int status = -1;
  std::string out, err;
};

// A text ending in a newline splits into a last empty piece, which is dropped so that "a\nb\n"
// counts as two lines and back() is the last printed line. Only one such piece goes, so other
// blank lines at the end still count.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out = base::text::Split(text, "\n");
  if (!out.empty() && out.back().empty()) out.pop_back();
  return out;
}

// Every test gets its own directory, repository and fake server. Sessions are started through the
// built program, but Commit calls the library inside the test process, so both sides have to agree
// on the repository and on the user's state directory.
class VuzSessionE2ETest : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test body from running. The first commit has to come before any
  // session start, because the hooks a session installs refuse a plain commit.
  void SetUp() override {
    fs::create_directories(work());
    fs::create_directories(home());
    std::ofstream(work() / "main.go") << "package main\n";
    ASSERT_EQ(Exec({"git", "init", "-q"}).status, 0);
    ASSERT_EQ(Exec({"git", "add", "."}).status, 0);
    ASSERT_EQ(Exec({"git", "-c", "user.name=T", "-c", "user.email=t@example.invalid", "commit", "-q", "-m", "init"}).status, 0);
    // Any other token gets a 401, so user-42 can reach the status output and the bundle only if
    // the program sent the token it was given.
    srv->On("GET", "/api/auth/me", [](const testsupport::RecordedRequest& r) {
      if (r.Header("Authorization") != std::string("Bearer ") + kSessionToken) return Reply::Json(401, R"({"message":"no"})");
      return Reply::Json(200, R"({"user_id":"user-42"})");
    });
    SessionOutcome init = Talmo({"project", "init", "--project", "proj-1", "--gateway", srv->url()});
    ASSERT_EQ(init.status, 0) << init.out << init.err;
  }

  // home and work are siblings, so policy files and the tampered bundle written under home stay
  // outside the repository.
  fs::path home() const { return tmp.path() / "home"; }
  fs::path work() const { return tmp.path() / "work"; }

  SessionOutcome Exec(std::vector<std::string> argv) {
    base::proc::Command c;
    c.argv = std::move(argv);
    // XDG_STATE_HOME is not set here, so the program's state lands under HOME in .local/state.
    // Commit points its own process at that same directory; change one and the other must follow.
    c.env = std::vector<std::string>{"HOME=" + home().string(), "XDG_CONFIG_HOME=" + (tmp.path() / "xdg").string(),
                                     "XDG_DATA_HOME=" + (tmp.path() / "data").string(), "PATH=" + fakes.PathValue(),
                                     std::string("TALMO_TOKEN=") + kSessionToken};
    c.dir = work();
    base::proc::Output partial;
    auto r = base::proc::Run(base::Context::Background(), c, &partial);
    const base::proc::Output& o = r ? *r : partial;
    return SessionOutcome{o.exit_status, o.out, o.err};
  }
  // The leak check does not stop the test, so the caller still gets the outcome and can report its
  // own failure with the output.
  SessionOutcome Talmo(std::vector<std::string> args) {
    args.insert(args.begin(), (testsupport::BinaryDir() / "talmo").string());
    SessionOutcome r = Exec(std::move(args));
    EXPECT_EQ((r.out + r.err).find(kSessionToken), std::string::npos) << "the token was printed";
    return r;
  }
  // The session id of a successful start.
  std::string Start(std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"vuz", "session", "start"};
    args.insert(args.end(), extra.begin(), extra.end());
    SessionOutcome r = Talmo(args);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    auto lines = Lines(r.out);
    EXPECT_EQ(lines.size(), 4u) << r.out;
    // ASSERT macros cannot be used in a function that returns a value, so a wrong line count
    // returns an empty id, which callers must check before using it. It also guards the indexing
    // below.
    if (lines.size() != 4) return "";
    // The program is expected to print the resolved path, which differs from work() when the
    // temporary directory is reached through a symbolic link.
    const std::string root = fs::canonical(work()).string();
    const std::string id = lines[0].substr(std::string("session started: ").size());
    EXPECT_TRUE(vuz_core::IsSessionID(id)) << lines[0];
    EXPECT_EQ(lines[1], "cwd: " + root);
    EXPECT_TRUE(lines[2].starts_with("workspace base hash: sha256:")) << lines[2];
    EXPECT_EQ(lines[3], "session dir: " + root + "/.talmo/sessions/" + id);
    return id;
  }
  // Commits the active session as the native commit would, leaving bundle.json behind.
  fs::path Commit() {
    // The user's state the program wrote the session's head to.
    testsupport::ScopedEnv state("XDG_STATE_HOME", (home() / ".local" / "state").string());
    auto ws = vuz_core::LatestSession(work());
    EXPECT_TRUE(ws.has_value()) << ws.error().Text();
    if (!ws) return {};
    // The message after << is evaluated only when the check fails, so error() is not called on a
    // successful result.
    auto committed = (*ws)->Commit();
    EXPECT_TRUE(committed.has_value()) << committed.error().Text();
    return (*ws)->SessionDir() / "bundle.json";
  }

  // Members are destroyed in reverse order, so the server goes first and the directory last.
  base::fs::TempDir tmp{"talmo-e2e-vuz"};
  testsupport::FakeExecDir fakes;
  std::unique_ptr<FakeHttpServer> srv = FakeHttpServer::Start();
};

TEST_F(VuzSessionE2ETest, StartStatusCommitAndVerify) {
  const std::string id = Start();
  ASSERT_FALSE(id.empty());
  // The native Git guards are in place.
  for (const char* hook : {"prepare-commit-msg", "pre-push"}) {
    EXPECT_NE(base::fs::ReadFile(work() / ".git" / "hooks" / hook).value_or("").find("talmo"), std::string::npos) << hook;
  }
  // The identity and --allow-empty remove the ordinary reasons for git to refuse, so a failure
  // here points to the hook.
  SessionOutcome plain = Exec({"git", "-c", "user.name=T", "-c", "user.email=t@example.invalid", "commit", "-q",
                        "--allow-empty", "-m", "unsupervised"});
  EXPECT_NE(plain.status, 0) << "a plain git commit went through the guard";

  SessionOutcome status = Talmo({"vuz", "session", "status"});
  ASSERT_EQ(status.status, 0) << status.out << status.err;
  auto summary = base::json::Parse(status.out);
  ASSERT_TRUE(summary.has_value()) << status.out;
  EXPECT_EQ((*summary)["session_id"], id);
  EXPECT_EQ((*summary)["vuz_id"], "vuz_local");
  EXPECT_EQ((*summary)["user_id"], "user-42");
  EXPECT_EQ((*summary)["project_id"], "proj-1");
  EXPECT_EQ((*summary)["committed"], false);
  // Parsing hides layout, so the raw text is checked too: session_id first, two-space indentation
  // and a final newline.
  EXPECT_TRUE(status.out.starts_with("{\n  \"session_id\": ") && status.out.ends_with("\n}\n"));

  // A second start is refused while this one is active.
  EXPECT_EQ(Talmo({"vuz", "session", "start"}).status, 1);

  const fs::path bundle = Commit();
  SessionOutcome verified = Talmo({"vuz", "verify", bundle.string(), "--key", (work() / ".talmo" / "keys").string()});
  ASSERT_EQ(verified.status, 0) << verified.out << verified.err;
  auto report = base::json::Parse(verified.out);
  ASSERT_TRUE(report.has_value()) << verified.out;
  EXPECT_EQ((*report)["status"], "verified") << verified.out;
  EXPECT_EQ((*report)["session_id"], id);

  // A tampered copy: rejected with the signature check's code, the verdict in the output.
  std::string text = base::fs::ReadFile(bundle).value();
  const size_t at = text.find("\"user_id\": \"user-42\"");
  ASSERT_NE(at, std::string::npos);
  // Both strings are 20 characters long and differ in one digit, so the copy is still well-formed
  // JSON and only its content no longer matches the signature.
  text.replace(at, 20, "\"user_id\": \"user-43\"");
  const fs::path copy = home() / "tampered.json";
  ASSERT_TRUE(base::fs::WriteFile(copy, text).has_value());
  SessionOutcome tampered = Talmo({"vuz", "verify", copy.string(), "--key", (work() / ".talmo" / "keys").string()});
  // A rejected bundle still exits with 0; the verdict is in the report's status field, not in the
  // exit status.
  EXPECT_EQ(tampered.status, 0) << tampered.err;
  auto rejected = base::json::Parse(tampered.out);
  ASSERT_TRUE(rejected.has_value()) << tampered.out;
  EXPECT_EQ((*rejected)["status"], "rejected");
  ASSERT_TRUE(rejected->contains("errors"));
  EXPECT_TRUE((*rejected)["errors"][0].get<std::string>().starts_with("signature: ")) << tampered.out;

  // The session is over: status now fails.
  SessionOutcome after = Talmo({"vuz", "session", "status"});
  EXPECT_EQ(after.status, 1);
  EXPECT_TRUE(after.out.starts_with("no active session: ")) << after.out;
}

TEST_F(VuzSessionE2ETest, StartWithAPolicyFile) {
  const fs::path policy = home() / "policy.json";
  std::ofstream(policy) << R"({"mode":"deny-by-default","allowed_command_prefixes":["make "],"allow_network":false})";
  const std::string id = Start({"--policy", policy.string(), "--vuz", "env-7"});
  ASSERT_FALSE(id.empty());
  const std::string stored = base::fs::ReadFile(work() / ".talmo" / "sessions" / id / "policy.json").value();
  // The compact input comes back indented, and the space that ends the prefix "make " must
  // survive.
  EXPECT_NE(stored.find("\"allowed_command_prefixes\": [\n    \"make \"\n  ]"), std::string::npos) << stored;

  // A policy file that is not a policy record starts nothing.
  fs::remove(vuz_core::ActiveSessionPath(work()));
  // This is valid JSON but an array, so the refusal is about the shape of the record and not its
  // syntax.
  std::ofstream(policy) << "[\"make \"]";
  SessionOutcome bad = Talmo({"vuz", "session", "start", "--policy", policy.string()});
  EXPECT_EQ(bad.status, 1);
  // Status 1 is also what a start gets while another session is active, so the message is what
  // proves the policy was the cause.
  EXPECT_TRUE(bad.out.starts_with("parse policy: ")) << bad.out;
}

TEST_F(VuzSessionE2ETest, PairShowsThePayloadAndAQRCode) {
  const std::string id = Start({"--vuz", "env-1"});
  ASSERT_FALSE(id.empty());
  srv->On("GET", "/vuz/environments", {Reply::Json(200, R"([{"id":"env-1","project_id":"proj-1","status":"running"}])")});
  // Of the two sessions only net-1 is active, and only its pair route is set up below, so choosing
  // net-0 would fail.
  srv->On("GET", "/vuz/sessions", {Reply::Json(200, R"([{"id":"net-1","environment_id":"env-1","status":"active",
      "last_activity":"2025-05-01T00:00:00Z"},{"id":"net-0","environment_id":"env-1","status":"stopped"}])")});
  srv->On("POST", "/vuz/sessions/net-1/pair", {Reply::Json(201, R"({"version":"1","type":"controller","session_id":"net-1",
      "environment_id":"env-1","user_id":"user-42","pairing_token":"ptok","code":"4711","expires_at":"2025-05-01T00:10:00Z",
      "capabilities":["chat"]})")});
  SessionOutcome pair = Talmo({"vuz", "session", "pair"});
  ASSERT_EQ(pair.status, 0) << pair.out << pair.err;
  auto lines = Lines(pair.out);
  // Guards the fixed indexes below and keeps the QR range from being empty.
  ASSERT_GT(lines.size(), 20u) << pair.out;
  EXPECT_EQ(lines[0], "controller pairing for supervised session " + id);
  EXPECT_EQ(lines[1], "network session: net-1");
  EXPECT_EQ(lines[4], "expires: 2025-05-01T00:10:00Z");
  EXPECT_EQ(lines[5], "scan with VAZEZUZOZIRAZER:");
  // The payload is compared as exact text: the reply's fields in their order, on one line without
  // the line breaks.
  EXPECT_EQ(lines.back(),
            R"(payload: {"version":"1","type":"controller","session_id":"net-1","environment_id":"env-1",)"
            R"("user_id":"user-42","pairing_token":"ptok","code":"4711","expires_at":"2025-05-01T00:10:00Z",)"
            R"("capabilities":["chat"]})");
  // The QR block: square lines of half-block characters (each three bytes in UTF-8) and blanks,
  // two module rows per line, the top row all quiet zone.
  const std::vector<std::string> qr(lines.begin() + 6, lines.end() - 1);
  // Only the top row can be measured this way, since it is all three-byte blocks; other rows mix
  // in one-byte blanks.
  const size_t width = qr[0].size() / 3;
  // Rounded up for an odd side: 33 modules need 17 lines, the last holding a single module row.
  EXPECT_EQ(qr.size(), (width + 1) / 2);
  EXPECT_EQ(qr[0], [&] {
    std::string s;
    for (size_t i = 0; i < width; ++i) s += "\u2588";
    return s;
  }());
  // The search works on bytes, so the set lists the blank and the bytes that make up the upper,
  // lower and full block characters.
  for (const auto& line : qr) {
    EXPECT_EQ(line.find_first_not_of(" \xE2\x96\x80\x84\x88"), std::string::npos) << line;
  }
}

// The start succeeds because the login route still answers; the refusal comes at the environment
// listing, and the server's message must reach the user as one line.
TEST_F(VuzSessionE2ETest, PairWhenTheServiceRefuses) {
  ASSERT_FALSE(Start().empty());
  srv->On("GET", "/vuz/environments", {Reply::Json(403, R"({"message":"not a member"})")});
  SessionOutcome pair = Talmo({"vuz", "session", "pair"});
  EXPECT_EQ(pair.status, 1);
  EXPECT_EQ(pair.out, "list VUZ environments: proof API 403: not a member\n");
}

}  // namespace
}  // namespace talmo
