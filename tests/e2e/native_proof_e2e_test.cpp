// Runs the built `talmo` through login, status, binding and project listing against a fake proof
// API on 127.0.0.1, in a temporary Git repository with a temporary HOME and XDG_DATA_HOME and no
// session bus, so secrets land in the private file store.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "base/fs.h"
#include "base/proc.h"
#include "base/sync.h"
#include "support/fake_exec.h"
#include "support/fake_http_server.h"
#include "support/tree_paths.h"

namespace talmo {
namespace {

namespace fs = std::filesystem;
using testsupport::FakeHttpServer;
using testsupport::Reply;

// The one token the fake API accepts. Talmo() searches the output of each run for this exact text,
// so it has to stay a string that no ordinary message would contain.
constexpr const char* kToken = "e2e-secret-token-9f8e7d";

struct Outcome {
  int status = -1;
  std::string out, err;
};

// Returns the permission bits without the file type: a regular file's 0100600 masked with 07777
// gives 0600. A missing path gives -1, which equals no expected mode, so the comparison fails
// instead of the helper.
int Mode(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return -1;
  return static_cast<int>(st.st_mode & 07777);
}

// A file that cannot be opened reads as an empty string. Checks for present text then fail, but
// checks for absent text pass, so pair those with a check that the file exists or has content.
std::string Read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// GoogleTest builds a new fixture for each test, so the repository, home, credential store and
// server are never shared, and a test may damage its own state freely.
class NativeProofE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Exec() uses work() as its working directory, so the directory must exist before the first
    // git command runs.
    fs::create_directories(work());
    fs::create_directories(home());
    ASSERT_EQ(Exec({"git", "init", "-q"}).status, 0);
    ASSERT_EQ(Exec({"git", "remote", "add", "origin", "git@Example.COM:Org/Repo.git"}).status, 0);
    // The reply is worked out per request from the Authorization header, so one route serves both
    // the accepted and the refused logins.
    srv->On("GET", "/api/auth/me", [](const testsupport::RecordedRequest& r) {
      if (r.Header("Authorization") != std::string("Bearer ") + kToken) {
        return Reply::Json(401, R"({"error":"unauthorized","message":"unknown token"})");
      }
      return Reply::Json(200, R"({"user_id":"user-42","name":"Dev One"})");
    });
    // This route answers without looking at the token. A test that cares whether the listing was
    // authenticated has to inspect the recorded request.
    srv->On("GET", "/vuz/projects", {Reply::Json(200, R"({"projects":[{"name":"Repo","id":"proj-1"}],"count":1})")});
  }

  fs::path home() const { return tmp.path() / "home"; }
  fs::path data() const { return tmp.path() / "data"; }
  fs::path work() const { return tmp.path() / "work"; }

  // Runs any program in work() with a small environment built here, where extra_env entries come
  // last. It does not look for the token in the output; that check belongs to Talmo().
  Outcome Exec(std::vector<std::string> argv, std::optional<std::string> input = std::nullopt,
           std::vector<std::string> extra_env = {}) {
    base::proc::Command c;
    c.argv = std::move(argv);
    c.env = std::vector<std::string>{"HOME=" + home().string(), "XDG_CONFIG_HOME=" + (tmp.path() / "xdg").string(),
                                     "XDG_DATA_HOME=" + data().string(), "PATH=" + fakes.PathValue()};
    for (auto& e : extra_env) c.env->push_back(e);
    c.dir = work();
    c.stdin_data = std::move(input);
    base::proc::Output partial;
    auto r = base::proc::Run(base::Context::Background(), c, &partial);
    // When Run() reports failure there is no result to dereference, so the outcome is taken from
    // the partial output. This lets tests read the status and text of failing commands in the same
    // way.
    const base::proc::Output& o = r ? *r : partial;
    return Outcome{o.exit_status, o.out, o.err};
  }
  // Takes the arguments without the program name and puts the built binary's path in front. The
  // leak check uses EXPECT because ASSERT returns without a value and cannot be used in a function
  // that returns an Outcome.
  Outcome Talmo(std::vector<std::string> args, std::optional<std::string> input = std::nullopt,
            std::vector<std::string> extra_env = {}) {
    args.insert(args.begin(), (testsupport::BinaryDir() / "talmo").string());
    Outcome r = Exec(std::move(args), std::move(input), std::move(extra_env));
    EXPECT_EQ((r.out + r.err).find(kToken), std::string::npos) << "the token was printed";
    return r;
  }

  base::fs::TempDir tmp{"talmo-e2e-proof"};
  testsupport::FakeExecDir fakes;
  std::unique_ptr<FakeHttpServer> srv = FakeHttpServer::Start();
};

TEST_F(NativeProofE2ETest, LoginStatusInitAndListAgainstAFakeProofAPI) {
  // The expected message holds the path with symbolic links resolved, while the temporary
  // directory itself may be reached through one.
  const std::string root = fs::canonical(work()).string();

  // The address is given with a trailing slash, but the config is expected without it. Otherwise
  // the ledger address built from it would contain "//git/proj-1.git".
  Outcome init = Talmo({"project", "init", "--project", "proj-1", "--gateway", srv->url() + "/"});
  ASSERT_EQ(init.status, 0) << init.out << init.err;
  const std::string config = Read(work() / ".talmo" / "config.json");
  EXPECT_NE(config.find("\"gateway_url\": \"" + srv->url() + "\""), std::string::npos) << config;
  EXPECT_NE(config.find("\"proof_ledger_url\": \"" + srv->url() + "/git/proj-1.git\""), std::string::npos);
  const size_t fp_at = config.find("\"repository_fingerprint\": \"sha256:");
  // This must stop the test: npos + 27 wraps round to 26, and substr would quietly cut unrelated
  // text.
  ASSERT_NE(fp_at, std::string::npos);
  // The key, colon, space and opening quotes take 27 characters, so the cut starts at "sha256:".
  // Its 7 characters plus 64 hex digits make 71.
  const std::string fingerprint = config.substr(fp_at + 27, 71);
  EXPECT_EQ(init.out, "project proj-1 bound to " + root + "\nrepository fingerprint: " + fingerprint +
                          "\ngateway: " + srv->url() + " (from --gateway)\n");
  EXPECT_EQ(Mode(work() / ".talmo" / "config.json"), 0600);
  // The line breaks on both sides require the entry to be a line of its own, not part of a longer
  // pattern.
  EXPECT_NE(Read(work() / ".git" / "info" / "exclude").find("\n.talmo/\n"), std::string::npos);
  EXPECT_EQ(Exec({"git", "status", "--porcelain"}).out, "");  // .talmo/ stays out of Git

  // A wrong token is refused by the server and nothing is stored.
  Outcome refused = Talmo({"auth", "login", "--token", "-"}, "not-the-token\n");
  EXPECT_EQ(refused.status, 1);
  // Errors are expected on standard output, not standard error. The line joins the HTTP status
  // with the reply's "error" and "message" fields.
  EXPECT_EQ(refused.out, "proof API 401 unauthorized: unknown token\n");
  EXPECT_FALSE(fs::exists(work() / ".talmo" / "auth.json"));

  // The token on standard input, verified against the binding's gateway.
  Outcome login = Talmo({"auth", "login", "--token", "-"}, std::string(kToken) + "\n");
  ASSERT_EQ(login.status, 0) << login.out << login.err;
  EXPECT_EQ(login.out, "authenticated as user-42\n");
  // back() is the latest request, so these checks must come before another command contacts the
  // server. The token went in with a line break at its end and must arrive without it.
  EXPECT_EQ(srv->Requests().back().Header("Authorization"), std::string("Bearer ") + kToken);
  EXPECT_EQ(srv->Requests().back().Header("User-Agent"), "talmo-cli/native-proof");

  // The repository files never hold the token; the private file store does.
  EXPECT_EQ(Read(work() / ".talmo" / "auth.json"),
            "{\n"
            "  \"schema_version\": \"talmo.auth.v1\",\n"
            "  \"gateway_url\": \"" + srv->url() + "\",\n"
            "  \"auth_server_url\": \"" + srv->url() + "\",\n"
            "  \"token\": \"\",\n"
            "  \"user_id\": \"user-42\"\n"
            "}\n");
  // No login existed when the project was bound, so the user id can only have reached the config
  // through the login.
  EXPECT_NE(Read(work() / ".talmo" / "config.json").find("\"user_id\": \"user-42\""), std::string::npos);
  const fs::path store = data() / "talmo" / "credentials";
  EXPECT_EQ(Mode(store), 0700);
  std::vector<fs::path> entries;
  for (const auto& e : fs::directory_iterator(store)) entries.push_back(e.path());
  // Two entries: the gateway `project init` bound, and the login with the addresses it was
  // verified against.
  ASSERT_EQ(entries.size(), 2u);
  // Directory iteration has no fixed order. After the swap entries[0] is the login and entries[1]
  // the bound gateway, which the checks below rely on.
  if (Read(entries[0]).find(kToken) == std::string::npos) std::swap(entries[0], entries[1]);
  const std::string login_entry = "{\"schema_version\":\"talmo.login.v2\",\"gateway_url\":\"" + srv->url() +
                                  "\",\"auth_server_url\":\"" + srv->url() + "\",\"token\":\"" + kToken +
                                  "\",\"user_id\":\"user-42\"}";
  EXPECT_EQ(Read(entries[0]), login_entry);
  EXPECT_EQ(Read(entries[1]), "{\"schema_version\":\"talmo.bound-gateway.v1\",\"gateway_url\":\"" + srv->url() + "\"}");
  for (const auto& e : entries) EXPECT_EQ(Mode(e), 0600);
  // Walks the whole directory, so a file added to .talmo/ later is searched for the token as well.
  for (const auto& e : fs::recursive_directory_iterator(work() / ".talmo")) {
    if (e.is_regular_file()) {
      EXPECT_EQ(Read(e.path()).find(kToken), std::string::npos) << e.path();
    }
  }

  Outcome status = Talmo({"auth", "status"});
  ASSERT_EQ(status.status, 0) << status.out << status.err;
  EXPECT_EQ(status.out, "{\n  \"user_id\": \"user-42\",\n  \"name\": \"Dev One\"\n}\n");

  Outcome list = Talmo({"project", "list"});
  ASSERT_EQ(list.status, 0) << list.out << list.err;
  // The keys come out in alphabetical order, although the server sent "projects" before "count"
  // and "name" before "id".
  EXPECT_EQ(list.out,
            "{\n"
            "  \"count\": 1,\n"
            "  \"projects\": [\n"
            "    {\n"
            "      \"id\": \"proj-1\",\n"
            "      \"name\": \"Repo\"\n"
            "    }\n"
            "  ]\n"
            "}\n");
  EXPECT_EQ(srv->Requests().back().Header("Authorization"), std::string("Bearer ") + kToken);

  // TALMO_TOKEN stands in for the saved login without touching it.
  Outcome env = Talmo({"auth", "status"}, std::nullopt, {"TALMO_TOKEN=other"});
  // The 401 is the proof that the variable won: with the saved token the server would have
  // answered 200 and the status would be 0.
  EXPECT_EQ(env.status, 1);
  EXPECT_EQ(env.out, "proof API 401 unauthorized: unknown token\n");
  EXPECT_EQ(Read(entries[0]), login_entry);
}

// The road as a user takes it: log in to a gateway first, then bind without naming it again. The
// binding follows the login (not the production default), and so does its ledger.
TEST_F(NativeProofE2ETest, LoginFirstThenInitBindsToTheLoginsGateway) {
  Outcome login = Talmo({"auth", "login", "--gateway", srv->url(), "--token", "-"}, std::string(kToken) + "\n");
  ASSERT_EQ(login.status, 0) << login.out << login.err;
  // Logging in does not bind the repository, so listing must still fail here, with a message that
  // names the command to run next.
  Outcome early = Talmo({"project", "list"});
  EXPECT_EQ(early.status, 1);
  EXPECT_TRUE(early.out.starts_with("repository is not bound to a project; run 'talmo project init --project <id>' "
                                    "first: open "))
      << early.out;

  Outcome init = Talmo({"project", "init", "--project", "proj-1"});
  ASSERT_EQ(init.status, 0) << init.out << init.err;
  // Only the end is compared, because the root path and the fingerprint come before it.
  EXPECT_TRUE(init.out.ends_with("\ngateway: " + srv->url() + " (from your login to this repository)\n")) << init.out;
  const std::string config = Read(work() / ".talmo" / "config.json");
  EXPECT_NE(config.find("\"gateway_url\": \"" + srv->url() + "\""), std::string::npos) << config;
  EXPECT_NE(config.find("\"proof_ledger_url\": \"" + srv->url() + "/git/proj-1.git\""), std::string::npos) << config;
  Outcome status = Talmo({"auth", "status"});
  ASSERT_EQ(status.status, 0) << status.out << status.err;

  // A gateway that would get the token in the clear is refused at both doors.
  const size_t requests = srv->RequestCount();
  Outcome plain_login = Talmo({"auth", "login", "--gateway", "http://gw.example", "--token", "-"}, "t\n");
  Outcome plain_init = Talmo({"project", "init", "--project", "proj-1", "--gateway", "http://gw.example"});
  for (const Outcome* o : {&plain_login, &plain_init}) {
    EXPECT_EQ(o->status, 1);
    EXPECT_TRUE(o->out.starts_with("refusing \"http://gw.example\": the bearer token travels only over https://"))
        << o->out;
  }
  EXPECT_EQ(srv->RequestCount(), requests);
  EXPECT_EQ(Read(work() / ".talmo" / "config.json"), config);
}

TEST_F(NativeProofE2ETest, BadRepositoryStateFailsWithTheStateErrors) {
  const std::string root = fs::canonical(work()).string();
  Outcome never = Talmo({"auth", "status"});
  EXPECT_EQ(never.status, 1);
  // The next command, not a file name.
  EXPECT_EQ(never.out, "this repository has no TALMO login; run `talmo auth login --gateway <url> --token -`\n");
  EXPECT_EQ(never.out.find(root), std::string::npos);

  fs::create_directories(work() / ".talmo");
  // The temporary stream closes at the end of the statement, so the content is on disk before the
  // next command starts.
  std::ofstream(work() / ".talmo" / "config.json") << "{\"schema_version\": \"talmo.repository-config.v9\"}";
  std::ofstream(work() / ".talmo" / "auth.json") << "{\"token\": ";
  Outcome corrupt = Talmo({"auth", "status"});
  EXPECT_EQ(corrupt.status, 1);
  // Both files are bad now, and the broken auth.json is the one reported, not the unknown config
  // schema.
  EXPECT_EQ(corrupt.out, "unexpected end of JSON input\n");

  // A token inside auth.json is a login of an earlier version: its addresses are not trusted.
  std::ofstream(work() / ".talmo" / "auth.json") << "{\"token\": \"t\"}";
  Outcome old = Talmo({"project", "list"});
  EXPECT_EQ(old.status, 1);
  EXPECT_EQ(old.out,
            "the saved TALMO login of this repository was made before talmo recorded where its token may be sent, "
            "and the addresses in .talmo/ are not trusted for it; log in again with `talmo auth login --gateway "
            "<url> --token -`\n");
  // With the token taken from the environment, the old login no longer stops the command, and the
  // config's unknown schema comes to light.
  Outcome foreign = Talmo({"project", "list"}, std::nullopt, {"TALMO_TOKEN=t"});
  EXPECT_EQ(foreign.status, 1);
  EXPECT_EQ(foreign.out, "unsupported repository config schema \"talmo.repository-config.v9\"\n");

  Outcome login = Talmo({"auth", "login", "--token", "-"}, "");
  EXPECT_EQ(login.status, 1);
  // The missing token is reported ahead of the unsupported config, which is still on disk.
  EXPECT_EQ(login.out, "bearer token is required via --token or TALMO_TOKEN\n");

  // Git also searches parent directories, so this case needs a temporary directory that lies
  // outside any repository.
  fs::remove_all(work() / ".git");
  Outcome not_repo = Talmo({"project", "init", "--project", "p"});
  EXPECT_EQ(not_repo.status, 1);
  EXPECT_TRUE(not_repo.out.starts_with("resolve git repository: exit status 128: fatal: not a git repository"))
      << not_repo.out;
}

}  // namespace
}  // namespace talmo
