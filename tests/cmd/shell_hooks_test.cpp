// The shell's hooks: the rows they make of server sessions and nodes, their times, and opening and
// listing sessions for a bound Git work tree against a fake VUZ session service on 127.0.0.1.
#include <gtest/gtest.h>

#include <fstream>

#include "base/fs.h"
#include "base/proc.h"
#include "cmd/client_for.h"
#include "cmd/execute.h"
#include "cmd/shell.h"
#include "cmd/shell_login.h"
#include "proofstate/credentials.h"
#include "proofstate/repository.h"
#include "cmd_test_env.h"
#include "support/fake_http_server.h"
#include "support/scoped_env.h"
#include "ui/screens/shell.h"

namespace talmo::cmd {
namespace {

namespace stdfs = std::filesystem;
using testsupport::FakeHttpServer;
using testsupport::Reply;

using testing::NoWait;

// Calls value() without a check, so it is meant for literals that are known to parse.
dvesessions::ServiceTime At(std::string_view rfc3339) { return base::ParseRFC3339(rfc3339).value(); }

TEST(ShellHooks, AreInstalledBeforeAnyoneAsks) {
  // The test installs nothing itself, so the hooks must already be set by the time ShellHooks()
  // hands back its reference.
  ShellHookSet& hooks = ShellHooks();
  using Runner = base::Result<void> (*)(const base::Context&, const std::vector<std::string>&, const std::string&,
                                        std::string*);
  // std::function::target gives null unless the stored callable has exactly this type, so the
  // pointer type above must match the function's signature to the letter. ASSERT is needed because
  // the next line dereferences the result.
  ASSERT_NE(hooks.ExecuteCLIHook.target<Runner>(), nullptr);
  EXPECT_EQ(*hooks.ExecuteCLIHook.target<Runner>(), &ExecuteWithOutputAt);
  using Opener = base::Result<uievents::Session> (*)(const base::Context&, const std::string&);
  ASSERT_NE(hooks.InitializeVUZSessionHook.target<Opener>(), nullptr);
  EXPECT_EQ(*hooks.InitializeVUZSessionHook.target<Opener>(), &initializeShellVUZSession);
  using Syncer = base::Result<ShellSessionSync> (*)(const base::Context&);
  ASSERT_NE(hooks.SyncVUZSessionsHook.target<Syncer>(), nullptr);
  EXPECT_EQ(*hooks.SyncVUZSessionsHook.target<Syncer>(), &syncShellVUZSessions);
  // Here it is enough that a callable is set; which one it is stays unpinned.
  EXPECT_TRUE(static_cast<bool>(hooks.EnsureAuthenticationHook));
}

TEST(ShellSessionTime, IsUTCWithTheFractionTrimmed) {
  // An absent time becomes an empty string, the same form the rows use for a time they do not
  // have.
  EXPECT_EQ(formatShellSessionTime(std::nullopt), "");
  // 12:00 at +02:00 is 10:00 in UTC, and the half second stays ".5" without padding.
  EXPECT_EQ(formatShellSessionTime(At("2026-03-01T12:00:00.5+02:00")), "2026-03-01T10:00:00.5Z");
  // A fraction of nine zeros goes away together with its point. The negative offset is added:
  // 12:00 plus 1:30 gives 13:30.
  EXPECT_EQ(formatShellSessionTime(At("2026-03-01T12:00:00.000000000-01:30")), "2026-03-01T13:30:00Z");
  EXPECT_EQ(formatShellSessionTime(At("2026-03-01T12:00:00.123456789Z")), "2026-03-01T12:00:00.123456789Z");
}

TEST(ShellSessionRows, SessionAndNodeRowsAreFilledFromTheirRecords) {
  dvesessions::Session s;
  s.ID = "s-1";
  // Differs from the environment passed to cachedVUZSession below, so the expected "env-x" shows
  // that the argument wins over the record's own field.
  s.EnvironmentID = "env-own";
  s.Status = "active";
  s.ConnectionType = "websocket";
  s.ConnectionInfo = {{"url", "wss://x"}};
  s.StartTime = At("2026-03-01T12:00:00.5+02:00");
  s.LastActivity = At("2026-03-01T12:05:00Z");
  auto row = cachedVUZSession("env-x", "u-1", "p1", "/w", s);
  // Comparing the encoded text pins the field order and the blanks too: the name falls back to the
  // id, schema_version and updated_at stay empty, and the unset expiry is not written at all.
  EXPECT_EQ(uievents::EncodeSession(row),
            R"({"schema_version":"","id":"s-1","name":"s-1","environment_id":"env-x","project_id":"p1",)"
            R"("user_id":"u-1","status":"active","connection_type":"websocket","connection_info":{"url":"wss://x"},)"
            R"("cwd":"/w","started_at":"2026-03-01T10:00:00.5Z","last_activity":"2026-03-01T12:05:00Z","updated_at":""})");

  dvesessions::Node n;
  n.ID = "n1";
  n.Name = "Demo node";
  n.Status = "online";
  n.TEEType = "sgx";
  n.Location = "eu";
  n.IsDemo = true;
  n.LastHeartbeat = At("2026-03-01T12:00:00Z");
  // A node has no working directory, so the path passed here is dropped and cwd comes out empty.
  // The node's id fills both environment_id and vuz_node_id, and gets the prefix "node-" as the
  // row's id.
  auto node = cachedVUZNodeSession("u-1", "p1", "/ignored", n);
  // Location and TEE type move into connection_info, and the last heartbeat becomes last_activity,
  // while started_at stays blank.
  EXPECT_EQ(uievents::EncodeSession(node),
            R"({"schema_version":"","id":"node-n1","name":"Demo node","environment_id":"n1","project_id":"p1",)"
            R"("user_id":"u-1","status":"online","connection_type":"demo","connection_info":{"location":"eu",)"
            R"("tee_type":"sgx"},"vuz_node_id":"n1","is_demo":true,"cwd":"","started_at":"",)"
            R"("last_activity":"2026-03-01T12:00:00Z","updated_at":""})");
  n.IsDemo = false;
  EXPECT_EQ(cachedVUZNodeSession("u-1", "p1", "", n).connection_type, "server-node");
}

// Gives each test a fresh Git work tree as current directory, a credential store in memory and a
// fake server that at first answers just the principal route. Tests add the other routes, and call
// Bind() when they need a project and a login.
class ShellSessionHooksTest : public ::testing::Test {
 protected:
  // The members declared further down are already built when this body runs, so the directory, the
  // store and the server can be used here.
  ShellSessionHooksTest() {
    stdfs::create_directories(work() / "sub");
    env.Chdir(work());
    env.Set("HOME", tmp.path().string());
    env.Unset("TALMO_TOKEN");
    base::proc::Command git;
    git.argv = {"git", "init", "-q"};
    git.dir = work();
    // EXPECT rather than ASSERT, because a fatal assertion returns from the function and cannot be
    // used in a constructor.
    EXPECT_TRUE(base::proc::Run(base::Context::Background(), git).has_value());
    proofstate::SetDefaultCredentialStore(store);
    ProofClientOptions().sleeper = std::make_shared<NoWait>();
    srv->On("GET", "/api/auth/me", {Reply::Json(200, R"({"user_id":"u-1","name":"Ann"})")});
  }
  // The client options and the default credential store are shared by the whole process, so they
  // are put back here or the next test would inherit them.
  ~ShellSessionHooksTest() override {
    ProofClientOptions() = proofclient::Options{};
    proofstate::SetDefaultCredentialStore(nullptr);
  }
  stdfs::path work() const { return tmp.path() / "work"; }
  // Binds project p1 to the fake server, then saves a login whose gateway and issuing server are
  // both that server. A failed ASSERT leaves just this helper, and the calling test goes on.
  void Bind() {
    auto repo = proofstate::Open(work()).value();
    ASSERT_TRUE(repo.InitConfig(srv->url(), "p1").has_value());
    ASSERT_TRUE(repo.SaveAuth(srv->url(), srv->url(), "tok", "u-1").has_value());
  }

  // Declared before env, so it is destroyed after it: the directory still exists while the
  // environment and current directory are being undone.
  base::fs::TempDir tmp{"talmo-shell-hooks"};
  testsupport::ScopedEnv env;
  std::shared_ptr<proofstate::CredentialStore> store = proofstate::NewMemoryCredentialStore();
  std::unique_ptr<FakeHttpServer> srv = FakeHttpServer::Start();
  base::Context ctx = base::Context::Background();
};

TEST_F(ShellSessionHooksTest, OpeningNeedsAnExistingDirectoryAndALogin) {
  // The temporary stream closes at the end of the statement, so the file is on disk before the
  // hook looks at it.
  std::ofstream(work() / "file.txt") << "x";
  auto file = initializeShellVUZSession(ctx, "file.txt");
  ASSERT_FALSE(file.has_value());
  EXPECT_EQ(file.error().Text(), "session cwd is not a directory: " + (work() / "file.txt").string());

  // The path is made absolute and its ".." resolved before the stat, so the message names
  // work/nowhere and not the text that was passed.
  auto missing = initializeShellVUZSession(ctx, "sub/../nowhere");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Text(),
            "open session cwd: stat " + (work() / "nowhere").string() + ": no such file or directory");

  // This directory exists, so the call gets past the path checks and stops at the missing login
  // and binding.
  auto unbound = initializeShellVUZSession(ctx, "sub");
  ASSERT_FALSE(unbound.has_value());
  EXPECT_TRUE(unbound.error().Text().starts_with("VUZ sessions require authentication and project binding: "))
      << unbound.error().Text();
  // Covers the three calls above: each fails locally, before a request is sent.
  EXPECT_EQ(srv->RequestCount(), 0u);
}

TEST_F(ShellSessionHooksTest, OpeningCreatesASessionInTheProjectsEnvironment) {
  Bind();
  srv->On("GET", "/vuz/environments", {Reply::Json(200, R"([{"id":"env-1","project_id":"p1","status":"running"}])")});
  // The year 1 expiry stands for no expiry: the row's expires_at is expected to be empty, not a
  // formatted date.
  srv->On("POST", "/vuz/sessions",
          {Reply::Json(201, R"({"id":"s-9","environment_id":"env-1","status":"active","connection_type":"websocket",)"
                            R"("start_time":"2026-03-01T12:00:00.5+02:00","expires_at":"0001-01-01T00:00:00Z"})")});
  // The trailing slash must not survive into the row's cwd, which is compared with the plain path
  // below.
  auto row = initializeShellVUZSession(ctx, "sub/");
  ASSERT_TRUE(row.has_value()) << row.error().Text();
  EXPECT_EQ(row->id, "s-9");
  EXPECT_EQ(row->environment_id, "env-1");
  EXPECT_EQ(row->user_id, "u-1");
  EXPECT_EQ(row->project_id, "p1");
  EXPECT_EQ(row->cwd, (work() / "sub").string());
  EXPECT_EQ(row->started_at, "2026-03-01T10:00:00.5Z");
  EXPECT_EQ(row->expires_at, "");

  // Scripting the route again replaces the fixture's answer, so the saved token is now refused and
  // opening stops at the principal check.
  srv->On("GET", "/api/auth/me", {Reply::Json(401, R"({"error":"unauthorized"})")});
  auto denied = initializeShellVUZSession(ctx, ".");
  ASSERT_FALSE(denied.has_value());
  EXPECT_TRUE(denied.error().Text().starts_with("verify authenticated principal: ")) << denied.error().Text();
}

TEST_F(ShellSessionHooksTest, TheShellsNewSessionFlowCachesTheRowInTheNewWorkspace) {
  Bind();
  srv->On("GET", "/vuz/environments", {Reply::Json(200, R"([{"id":"env-1","project_id":"p1","status":"running"}])")});
  srv->On("POST", "/vuz/sessions", {Reply::Json(201, R"({"id":"s-9","environment_id":"env-1","status":"active"})")});
  screens::BruxShellModel shell("dark", "", bitmapgfx::Capability{},
                                screens::ShellHookSet{.InitializeVUZSessionHook = initializeShellVUZSession});
  base::fs::TempDir before{"talmo-shell-store"};
  // This store lies outside the workspace being opened, so a row written to the wrong store would
  // show up in it.
  shell.eventStore = std::shared_ptr<uievents::Store>(uievents::NewStore(before.path().string()));
  // Keeps the first store alive, since the shell replaces its own pointer when the new session
  // arrives.
  auto previous = shell.eventStore;
  shell.beginNewVUZSession();
  // Returns a command and does not open the session yet. The work happens when the command is
  // called with a context, and Update then takes in the resulting message.
  auto cmd = shell.initializeNewVUZSession((work() / "sub").string());
  ASSERT_TRUE(cmd);
  (void)shell.Update(cmd(ctx));
  EXPECT_EQ(shell.vuzSessionStatus, "Created s-9 on RERUZODAROV.");
  // Reads shell.eventStore afresh: by now it is the new workspace's store, and the old one must
  // have stayed empty.
  auto rows = shell.eventStore->ListSessions();
  ASSERT_TRUE(rows.has_value());
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].cwd, (work() / "sub").string());
  EXPECT_TRUE(previous->ListSessions().value().empty());
  (void)previous->Close();
  (void)shell.eventStore->Close();
}

TEST_F(ShellSessionHooksTest, SyncListsTheProjectsSessionsThenTheNodes) {
  Bind();
  // Only env-1 belongs to the bound project, so the session in env-2 must be left out below.
  srv->On("GET", "/vuz/environments", {Reply::Json(200, R"([{"id":"env-1","project_id":"p1","status":"running"},
                                                           {"id":"env-2","project_id":"p2","status":"running"}])")});
  // The ids are out of alphabetical order on purpose of the check: s-b must stay ahead of s-a, as
  // the server sent them. The padded directory must be trimmed to "/w/b".
  srv->On("GET", "/vuz/sessions", {Reply::Json(200, R"([{"id":"s-b","environment_id":"env-1","working_directory":"  /w/b "},
                                                       {"id":"s-other","environment_id":"env-2"},
                                                       {"id":"s-a","environment_id":"env-1"}])")});
  srv->On("GET", "/api/v1/vuz/nodes", {Reply::Json(200, R"({"data":[{"id":"n1","name":"one","is_demo":true}]})")});
  auto sync = syncShellVUZSessions(ctx);
  ASSERT_TRUE(sync.has_value()) << sync.error().Text();
  EXPECT_EQ(sync->UserID, "u-1");
  EXPECT_EQ(sync->ProjectID, "p1");
  ASSERT_EQ(sync->Rows.size(), 3u);
  EXPECT_EQ(sync->Rows[0].id, "s-b");
  EXPECT_EQ(sync->Rows[0].cwd, "/w/b");
  EXPECT_EQ(sync->Rows[1].id, "s-a");
  EXPECT_EQ(sync->Rows[2].id, "node-n1");
  EXPECT_EQ(sync->Rows[2].connection_type, "demo");
  EXPECT_EQ(sync->Rows[2].cwd, "");
}

TEST_F(ShellSessionHooksTest, SyncFailsOnlyWhenBothListingsFail) {
  Bind();
  // Without environments the session half fails, yet the node listing alone is enough for a
  // result.
  srv->On("GET", "/vuz/environments", {Reply::Json(403, R"({"message":"no environments"})")});
  srv->On("GET", "/api/v1/vuz/nodes", {Reply::Json(200, R"({"data":[{"id":"n1","name":"one"}]})")});
  auto nodes_only = syncShellVUZSessions(ctx);
  ASSERT_TRUE(nodes_only.has_value()) << nodes_only.error().Text();
  ASSERT_EQ(nodes_only->Rows.size(), 1u);
  EXPECT_EQ(nodes_only->Rows[0].id, "node-n1");
  // The node's JSON has no is_demo, which reads as false and gives the non-demo type.
  EXPECT_EQ(nodes_only->Rows[0].connection_type, "server-node");

  // The refusal of the environments still stands, so now both halves fail.
  srv->On("GET", "/api/v1/vuz/nodes", {Reply::Json(403, R"({"message":"no nodes"})")});
  auto none = syncShellVUZSessions(ctx);
  ASSERT_FALSE(none.has_value());
  // Both causes are reported in one text, sessions first, joined by "; ".
  EXPECT_TRUE(none.error().Text().starts_with("sync VUZ sessions: list VUZ environments: ")) << none.error().Text();
  EXPECT_NE(none.error().Text().find("; sync VUZ nodes: list RERUZODAROV VUZ nodes: "), std::string::npos)
      << none.error().Text();

  // The binding and login still exist on disk, but the hook looks for a repository from the
  // current directory and fails there first.
  env.Chdir(tmp.path());  // outside any work tree
  auto outside = syncShellVUZSessions(ctx);
  ASSERT_FALSE(outside.has_value());
  EXPECT_TRUE(outside.error().Text().starts_with("resolve git repository: ")) << outside.error().Text();
}

}  // namespace
}  // namespace talmo::cmd
