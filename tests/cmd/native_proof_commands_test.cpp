// The auth, project, git, proof and keys command groups run in-process against a fake proof API,
// in a temporary Git work tree, with an in-memory credential store.
#include <gtest/gtest.h>

#include <functional>

#include "base/proc.h"
#include "cmd/client_for.h"
#include "config/config.h"
#include "proofstate/credentials.h"
#include "proofstate/origin.h"
#include "proofstate/repository.h"
#include "root_harness.h"
#include "support/fake_exec.h"
#include "support/fake_http_server.h"

namespace talmo::cmd {
namespace {

using namespace std::chrono_literals;
using testing::RootHarness;
using testsupport::FakeHttpServer;
using testsupport::Reply;

// Stands in for the real wait between retries: it returns at once and notes how long the caller
// wanted to sleep, so retry behaviour is tested without spending the time.
class CountingNoWait : public core::Sleeper {
 public:
  bool Sleep(const base::Context&, std::chrono::nanoseconds d) override {
    waits.push_back(d);
    // Tells the caller to carry on, so that a retrying request goes through its remaining tries.
    return true;
  }
  std::vector<std::chrono::nanoseconds> waits;
};

// Joins a real Git work tree, a fake API and an in-memory credential store. Commands run through
// the root, and the tests then look at the three places a command may leave traces: the
// repository's files, the store and the server's request list.
class NativeProofCommandsTest : public ::testing::Test {
 protected:
  NativeProofCommandsTest() {
    // A token exported by whoever runs the tests would take the place of the saved login, which
    // several tests rely on.
    h.env.Unset("TALMO_TOKEN");
    h.env.Unset("DBUS_SESSION_BUS_ADDRESS");
    h.env.Set("PATH", fakes.PathValue());  // git, but no work-graph tool
    // The commands find their repository by asking Git, so the working directory has to be a real
    // work tree before any of them runs.
    base::proc::Command git;
    git.argv = {"git", "init", "-q"};
    git.dir = h.work();
    EXPECT_TRUE(base::proc::Run(base::Context::Background(), git).has_value());
    // The store and the sleeper are process-wide settings. The fixture keeps its own handle on
    // both, so that a test can read what the commands saved and how often they waited.
    proofstate::SetDefaultCredentialStore(store);
    ProofClientOptions().sleeper = sleeper;
  }
  // Undoes the two process-wide settings, so that the next test does not inherit this one's
  // credentials or its sleeper.
  ~NativeProofCommandsTest() override {
    proofstate::SetDefaultCredentialStore(nullptr);
    ProofClientOptions() = proofclient::Options{};
  }

  // Opens the repository anew on each call. If that fails, the test is marked as failed and gets
  // an empty value, since reading a result that holds an error must be avoided.
  proofstate::Repository Repo() {
    auto r = proofstate::Open(h.work());
    EXPECT_TRUE(r.has_value());
    return r ? *r : proofstate::Repository{};
  }
  std::string Root() { return Repo().Root; }
  // Sets what the API says about the token's owner. A later call replaces the answer of an earlier
  // one, as the status test does to change the user.
  void Me(std::string body) { srv->On("GET", "/api/auth/me", {Reply::Json(200, std::move(body))}); }
  // Returns the exit code and leaves the command's report in h.out, so tests that compare output
  // clear it afterwards.
  int Bind() { return h.Run({"project", "init", "--project", "p1", "--gateway", srv->url()}); }
  // Everything the run wrote anywhere a person or a log could see it.
  std::string Seen() { return h.out.str() + h.err.str() + h.Log(); }

  testsupport::FakeExecDir fakes;
  RootHarness h;
  std::shared_ptr<proofstate::CredentialStore> store = proofstate::NewMemoryCredentialStore();
  std::shared_ptr<CountingNoWait> sleeper = std::make_shared<CountingNoWait>();
  std::unique_ptr<FakeHttpServer> srv = FakeHttpServer::Start();
};

TEST_F(NativeProofCommandsTest, LoginVerifiesTheTokenThenStoresItAndRecordsTheUser) {
  ASSERT_EQ(Bind(), 0) << h.out.str();
  Me(R"({"user_id":"u-1","name":"Ann","extra":true})");
  // Set on purpose next to --token, so that the header checked below proves which of the two was
  // used.
  h.env.Set("TALMO_TOKEN", "env-token");
  h.out.str("");
  // Both values are cleaned before use: the slashes after the gateway go, and so do the spaces
  // around the token. "  flag-token " is sent and stored as "flag-token".
  ASSERT_EQ(h.Run({"auth", "login", "--gateway", srv->url() + "//", "--token", "  flag-token "}), 0) << h.out.str();
  EXPECT_EQ(h.out.str(), "authenticated as u-1\n");
  ASSERT_EQ(srv->RequestCount("/api/auth/me"), 1u);
  EXPECT_EQ(srv->Requests()[0].Header("Authorization"), "Bearer flag-token");  // the flag wins
  // The token must not turn up in the output, the error output or the log.
  EXPECT_EQ(Seen().find("flag-token"), std::string::npos);

  // An exported token overrides the saved one, so it has to go before the saved login is read
  // back.
  h.env.Unset("TALMO_TOKEN");
  proofstate::Repository repo = Repo();
  auto auth = repo.LoadAuth();
  ASSERT_TRUE(auth.has_value());
  EXPECT_EQ(auth->Token, "flag-token");
  EXPECT_EQ(auth->GatewayURL, srv->url());
  EXPECT_EQ(auth->AuthServerURL, srv->url());
  EXPECT_EQ(auth->UserID, "u-1");
  // The store keeps the token with the addresses it was verified against.
  auto login = repo.LoadLogin();
  // Two layers are checked: reading the store can fail, and a store that was read can still hold
  // no login.
  ASSERT_TRUE(login.has_value() && login->has_value());
  EXPECT_EQ((*login)->Token, "flag-token");
  EXPECT_EQ((*login)->GatewayURL, srv->url());
  EXPECT_EQ((*login)->AuthServerURL, srv->url());
  EXPECT_EQ((*login)->ProofLedgerURL, "");  // the gateway's own
  // The login also writes the verified user into the existing binding, beside the gateway and the
  // project.
  EXPECT_EQ(repo.LoadConfig()->UserID, "u-1");
}

TEST_F(NativeProofCommandsTest, LoginShowsTheGatewaysUserIDAsPlainText) {
  ASSERT_EQ(Bind(), 0) << h.out.str();
  // A clipboard write, a screen erase and a line feed in the identity the gateway returns: each is
  // written out, none acts, and the identity keeps its line.
  Me(R"({"user_id":"u-\u001b]52;c;cm0gLXJmIH4=\u0007\u001b[2Ju\nFORGED"})");
  h.out.str("");
  ASSERT_EQ(h.Run({"auth", "login", "--gateway", srv->url(), "--token", "t"}), 0) << h.out.str();
  EXPECT_EQ(h.out.str(), "authenticated as u-\\x1b]52;c;cm0gLXJmIH4=\\x07\\x1b[2Ju\\x0aFORGED\n");
}

TEST_F(NativeProofCommandsTest, LoginNeedsATokenAndAGatewayBeforeAnyRequest) {
  Me(R"({"user_id":"u-1"})");
  // Neither a token nor a binding exists here. The token is asked for first, and the message goes
  // both to the output and, with "Error: " in front, to the error output.
  EXPECT_EQ(h.Run({"auth", "login", "--gateway", srv->url()}), 1);
  EXPECT_EQ(h.out.str(), "bearer token is required via --token or TALMO_TOKEN\n");
  EXPECT_NE(h.err.str().find("Error: bearer token is required via --token or TALMO_TOKEN\n"), std::string::npos);

  h.out.str("");
  h.env.Set("TALMO_TOKEN", "env-token");
  // Now there is a token but no gateway. The public default that `project init` falls back on is
  // not used for a login.
  EXPECT_EQ(h.Run({"auth", "login"}), 1);  // unbound, no flag
  EXPECT_EQ(h.out.str(), "gateway URL is required via --gateway or project config\n");
  EXPECT_EQ(srv->RequestCount(), 0u);

  // Bound: the binding's gateway is asked, with the environment's token.
  ASSERT_EQ(Bind(), 0);
  h.out.str("");
  ASSERT_EQ(h.Run({"auth", "login"}), 0) << h.out.str();
  EXPECT_EQ(h.out.str(), "authenticated as u-1\n");
  EXPECT_EQ(srv->Requests().back().Header("Authorization"), "Bearer env-token");

  h.out.str("");
  h.env.Unset("TALMO_TOKEN");
  // The gateway is invalid too, yet the token is what gets reported, so the token check comes
  // first. The next command supplies a token and reaches the address check, which fails for want
  // of a scheme.
  EXPECT_EQ(h.Run({"auth", "login", "--gateway", "not a url"}), 1);
  EXPECT_EQ(h.out.str(), "bearer token is required via --token or TALMO_TOKEN\n");
  h.out.str("");
  EXPECT_EQ(h.Run({"auth", "login", "--gateway", "gateway.example", "--token", "t"}), 1);
  EXPECT_EQ(h.out.str(), "invalid TALMO gateway URL\n");

  // Plain http:// to another host would carry the token in the clear: refused before sending.
  for (std::string plain : {"http://gw.example", "http://10.0.0.1:8080/"}) {
    h.out.str("");
    EXPECT_EQ(h.Run({"auth", "login", "--gateway", plain, "--token", "t"}), 1);
    EXPECT_TRUE(h.out.str().starts_with("refusing \"http://")) << h.out.str();
    h.out.str("");
    EXPECT_EQ(h.Run({"auth", "login", "--gateway", srv->url(), "--ledger", plain + "/l.git", "--token", "t"}), 1);
    EXPECT_TRUE(h.out.str().starts_with("refusing \"http://")) << h.out.str();
  }
  // The single request belongs to the one login that succeeded; none of the refused ones sent its
  // token anywhere.
  EXPECT_EQ(srv->RequestCount("/api/auth/me"), 1u);
}

TEST_F(NativeProofCommandsTest, FailedLoginLeavesTheCredentialAndBindingAlone) {
  ASSERT_EQ(Bind(), 0);
  proofstate::Repository repo = Repo();
  // Kept as raw text, so that even a rewrite with the same values in another layout would be
  // noticed.
  const std::string config_before = base::fs::ReadFile(repo.ConfigPath()).value();
  // Three ways a login fails after its request was sent: the token is refused, the answer is 200
  // but names no user, or the answer is 200 and not JSON. A 200 alone therefore does not count as
  // verified.
  struct Case {
    Reply reply;
    std::string out;
  } cases[] = {
      {Reply::Json(401, R"({"error":"unauthorized","message":"token revoked"})"),
       "proof API 401 unauthorized: token revoked\n"},
      {Reply::Json(200, R"({"user_id":"","name":"Nobody"})"), "/api/auth/me returned no user_id\n"},
      {Reply::Text(200, "<html>login page</html>"),
       "decode proof API response: invalid character '<' looking for beginning of value (server returned HTML; "
       "verify the URL points to the RERUZODAROV API, not a dashboard or gateway)\n"},
  };
  for (const auto& c : cases) {
    // Each case has a server other than the bound one, so a gateway written to the binding by
    // mistake would show up as a changed file.
    auto server = FakeHttpServer::Start();
    server->On("GET", "/api/auth/me", {c.reply});
    h.out.str("");
    EXPECT_EQ(h.Run({"auth", "login", "--gateway", server->url(), "--token", "bad-token"}), 1);
    EXPECT_EQ(h.out.str(), c.out);
    // Login writes to three places: this file, the credential store and the binding. All three are
    // checked, because a partial write would leave them disagreeing.
    EXPECT_FALSE(std::filesystem::exists(repo.TALMODir() / "auth.json"));
    EXPECT_EQ(store->Get(repo.BearerEntry()).value(), std::nullopt);
    EXPECT_EQ(base::fs::ReadFile(repo.ConfigPath()).value(), config_before);
    EXPECT_EQ(Seen().find("bad-token"), std::string::npos);
  }
}

TEST_F(NativeProofCommandsTest, StatusPrintsThePrincipal) {
  ASSERT_EQ(Bind(), 0);
  Me(R"({"user_id":"u-1","name":"Ann"})");
  // No --gateway is given, so the address comes from the binding.
  ASSERT_EQ(h.Run({"auth", "login", "--token", "tok"}), 0);
  h.out.str("");
  ASSERT_EQ(h.Run({"auth", "status"}), 0) << h.out.str();
  // The members appear in a fixed order, user_id before name, and not sorted as in `project list`.
  // A user without a name gets no "name" member at all, as the second status shows.
  EXPECT_EQ(h.out.str(), "{\n  \"user_id\": \"u-1\",\n  \"name\": \"Ann\"\n}\n");

  Me(R"({"user_id":"u-2"})");
  // An exported token replaces the saved one for this request without a new login, and the extra
  // arguments after "status" are ignored.
  h.env.Set("TALMO_TOKEN", "override");
  h.out.str("");
  ASSERT_EQ(h.Run({"auth", "status", "extra", "args"}), 0);
  EXPECT_EQ(h.out.str(), "{\n  \"user_id\": \"u-2\"\n}\n");
  EXPECT_EQ(srv->Requests().back().Header("Authorization"), "Bearer override");
}

TEST_F(NativeProofCommandsTest, StatusAndListNeedALoginAndABinding) {
  proofstate::Repository repo = Repo();
  // With neither login nor binding, the missing login is what gets reported.
  h.Run({"auth", "status"});
  EXPECT_EQ(h.out.str(), "this repository has no TALMO login; run `talmo auth login --gateway <url> --token -`\n");

  // Saves a login directly, which makes the binding the only thing missing and needs no request to
  // the server.
  ASSERT_TRUE(repo.SaveAuth(srv->url(), srv->url(), "tok", "u-1").has_value());
  for (std::vector<std::string> args : {std::vector<std::string>{"auth", "status"}, {"project", "list"}}) {
    h.out.str("");
    EXPECT_EQ(h.Run(args), 1);
    EXPECT_EQ(h.out.str(), "repository is not bound to a project; run 'talmo project init --project <id>' first: open " +
                               repo.ConfigPath().string() + ": no such file or directory\n");
  }
  EXPECT_EQ(srv->RequestCount(), 0u);

  // This directory lies beside the work tree and not in it, so Git itself refuses. Its exit status
  // and message are passed on in the error.
  std::filesystem::create_directories(h.home() / "plain");
  h.env.Chdir(h.home() / "plain");
  h.out.str("");
  EXPECT_EQ(h.Run({"auth", "status"}), 1);
  EXPECT_TRUE(h.out.str().starts_with("resolve git repository: exit status 128: fatal: not a git repository"))
      << h.out.str();
}

TEST_F(NativeProofCommandsTest, ProjectListPrintsTheAnswerWithSortedMembers) {
  ASSERT_EQ(Bind(), 0);
  ASSERT_TRUE(Repo().SaveAuth(srv->url(), srv->url(), "tok", "u-1").has_value());
  // Members are sorted at each depth, while the array keeps its order. The large number goes
  // through a double, which holds about 17 digits, so 12345678901234567890 is printed as
  // 12345678901234567000.
  srv->On("GET", "/vuz/projects",
          {Reply::Json(200, R"([{"zeta":1,"alpha":{"b":[true,null],"a":12345678901234567890}},{"id":"p2"}])")});
  h.out.str("");
  ASSERT_EQ(h.Run({"project", "list"}), 0) << h.out.str();
  EXPECT_EQ(h.out.str(),
            "[\n"
            "  {\n"
            "    \"alpha\": {\n"
            "      \"a\": 12345678901234567000,\n"
            "      \"b\": [\n"
            "        true,\n"
            "        null\n"
            "      ]\n"
            "    },\n"
            "    \"zeta\": 1\n"
            "  },\n"
            "  {\n"
            "    \"id\": \"p2\"\n"
            "  }\n"
            "]\n");
  EXPECT_EQ(srv->Requests().back().Header("Authorization"), "Bearer tok");

  // The status is 200 but the body stops halfway. It is treated as a decode failure and not as an
  // empty list.
  srv->On("GET", "/vuz/projects", {Reply::Text(200, "{\"truncated\": ")});
  h.out.str("");
  EXPECT_EQ(h.Run({"project", "list"}), 1);
  EXPECT_EQ(h.out.str(), "decode proof API response: unexpected end of JSON input\n");
  // The count runs from the start of the test, so a retry in the earlier commands would show up
  // here as well.
  EXPECT_EQ(sleeper->waits.size(), 5u);  // a GET: retried like any decode failure
}

TEST_F(NativeProofCommandsTest, ProjectInitBindsAndReportsTheFingerprint) {
  // A missing flag and a blank value give different messages, and the check below shows that
  // neither leaves a file behind.
  EXPECT_EQ(h.Run({"project", "init"}), 1);
  EXPECT_EQ(h.out.str(), "--project is required\n");
  h.out.str("");
  EXPECT_EQ(h.Run({"project", "init", "--project", "   "}), 1);
  EXPECT_EQ(h.out.str(), "project id is required\n");
  EXPECT_FALSE(std::filesystem::exists(Repo().ConfigPath()));

  h.out.str("");
  // The spaces around the id are trimmed, so the project is reported as p1.
  ASSERT_EQ(h.Run({"project", "init", "--project", " p1 "}), 0) << h.out.str();
  auto cfg = Repo().LoadConfig();
  ASSERT_TRUE(cfg.has_value());
  EXPECT_EQ(cfg->GatewayURL, std::string(config::kPublicGatewayURL));
  // Which gateway, and where it came from, is said.
  EXPECT_EQ(h.out.str(), "project p1 bound to " + Root() + "\nrepository fingerprint: " +
                             cfg->RepositoryFingerprint + "\ngateway: " + std::string(config::kPublicGatewayURL) +
                             " (the default: no --gateway, earlier binding or login of yours names one; to bind "
                             "another, run `talmo project init --project <id> --gateway <url>`)\n");

  // Binding again without a gateway keeps the bound one.
  h.out.str("");
  ASSERT_EQ(h.Run({"project", "init", "--project", "p2", "--gateway", "https://gw.example/"}), 0);
  EXPECT_TRUE(h.out.str().ends_with("\ngateway: https://gw.example (from --gateway)\n")) << h.out.str();
  h.out.str("");
  // The gateway of the previous command is kept and its origin is now given as the earlier
  // binding. Its trailing slash was already dropped when it was first bound.
  ASSERT_EQ(h.Run({"project", "init", "--project", "p3"}), 0);
  EXPECT_TRUE(h.out.str().ends_with("\ngateway: https://gw.example (from your earlier binding of this repository)\n"))
      << h.out.str();
  cfg = Repo().LoadConfig();
  EXPECT_EQ(cfg->GatewayURL, "https://gw.example");
  EXPECT_EQ(cfg->ProjectID, "p3");
  EXPECT_EQ(cfg->ProofLedgerURL, "https://gw.example/git/p3.git");
  // Binding is a purely local step, which is also why the gateways named in this test need not
  // exist.
  EXPECT_EQ(srv->RequestCount(), 0u);

  // A derived ledger follows a new gateway; one the user gave stays with its gateway.
  ASSERT_EQ(h.Run({"project", "init", "--project", "p3", "--gateway", "https://gw2.example"}), 0);
  EXPECT_EQ(Repo().LoadConfig()->ProofLedgerURL, "https://gw2.example/git/p3.git");
  ASSERT_EQ(h.Run({"project", "init", "--project", "p3", "--ledger", "https://ledger.example/p3.git"}), 0);
  // The project changes, yet the ledger still ends in p3.git. A ledger given by the user is kept
  // as it is, where a derived one would have become p4.git.
  ASSERT_EQ(h.Run({"project", "init", "--project", "p4"}), 0);
  cfg = Repo().LoadConfig();
  EXPECT_EQ(cfg->GatewayURL, "https://gw2.example");
  EXPECT_EQ(cfg->ProofLedgerURL, "https://ledger.example/p3.git");

  // Plain http:// beyond this machine is refused and leaves the binding as it was.
  h.out.str("");
  EXPECT_EQ(h.Run({"project", "init", "--project", "p5", "--gateway", "http://gw.example"}), 1);
  EXPECT_EQ(h.out.str(),
            "refusing \"http://gw.example\": the bearer token travels only over https://, or over plain http:// to "
            "this machine; use an https:// URL\n");
  // Still p4: the address is checked before anything is written, so a refused command cannot leave
  // a half-changed binding.
  EXPECT_EQ(Repo().LoadConfig()->ProjectID, "p4");
}

TEST_F(NativeProofCommandsTest, ProjectInitWithoutAGatewayBindsToTheLoginsGateway) {
  Me(R"({"user_id":"u-1"})");
  // Logging in works without a binding as long as the gateway is named, and the login then
  // supplies the gateway for the binding made below.
  ASSERT_EQ(h.Run({"auth", "login", "--gateway", srv->url(), "--token", "tok"}), 0) << h.out.str();
  // Before the binding, the commands that need it say how to make it.
  h.out.str("");
  EXPECT_EQ(h.Run({"auth", "status"}), 1);
  EXPECT_TRUE(h.out.str().starts_with("repository is not bound to a project; run 'talmo project init --project <id>' "
                                      "first: open "))
      << h.out.str();
  h.out.str("");
  ASSERT_EQ(h.Run({"project", "init", "--project", "p1"}), 0);
  EXPECT_TRUE(h.out.str().ends_with("\ngateway: " + srv->url() + " (from your login to this repository)\n"))
      << h.out.str();
  auto cfg = Repo().LoadConfig();
  EXPECT_EQ(cfg->GatewayURL, srv->url());
  EXPECT_EQ(cfg->ProofLedgerURL, srv->url() + "/git/p1.git");
  // The binding takes the gateway from the login but not the user. Only a login that runs after
  // the binding fills this in.
  EXPECT_EQ(cfg->UserID, "");
  h.out.str("");
  ASSERT_EQ(h.Run({"auth", "status"}), 0) << h.out.str();

  // A gateway that only a config.json names (a repository bound before the user's store
  // recorded bindings, or a planted one) is not taken up without --gateway.
  proofstate::Repository fresh = Repo();
  // Both the handle and the process-wide default need the new, empty store: `fresh` uses its own,
  // the commands use the default. With either one left alone the old login would still vouch for
  // the gateway.
  fresh.Credentials = proofstate::NewMemoryCredentialStore();
  proofstate::SetDefaultCredentialStore(fresh.Credentials);
  cfg->GatewayURL = "https://agent.example";
  // Writes the file alone and records nothing in the user's store, which is the very state the
  // next command has to refuse.
  ASSERT_TRUE(fresh.SaveConfig(*cfg).has_value());
  h.out.str("");
  EXPECT_EQ(h.Run({"project", "init", "--project", "p1"}), 1);
  EXPECT_EQ(h.out.str(),
            "refusing to bind this repository to \"https://agent.example\": only .talmo/config.json in the working "
            "tree names that address, and no login or binding of yours records it; name the gateway you mean: "
            "`talmo project init --project p1 --gateway <url>`; only if you trust that address with your token, run "
            "`talmo auth login --gateway https://agent.example --token -`\n");
}

TEST_F(NativeProofCommandsTest, NativeGroupsOnlyShowTheirHelp) {
  struct Case {
    std::string name, help;
  } cases[] = {
      {"auth", "Authenticate with ROVODEZEVEDI"},
      {"project", "Manage native TALMO project binding"},
      {"git", "Finality-gated native Git workflow"},
      {"proof", "Inspect and share native proofs"},
      {"keys", "Manage native proof public keys"},
  };
  // Collects just the five groups in the order the root lists them, so commands between them do
  // not matter while their order relative to each other does.
  std::vector<std::string> order;
  for (const auto& c : cases) {
    h.out.str("");
    EXPECT_EQ(h.Run({c.name}), 0) << c.name;
    EXPECT_NE(h.out.str().find(c.help), std::string::npos) << h.out.str();
  }
  for (const auto& child : h.root->Commands()) {
    for (const auto& c : cases) {
      if (child->Name() == c.name) order.push_back(c.name);
    }
  }
  EXPECT_EQ(order, (std::vector<std::string>{"auth", "project", "git", "proof", "keys"}));
  h.out.str("");
  EXPECT_EQ(h.Run({"auth", "login", "--help"}), 0);
  EXPECT_NE(h.out.str().find("bearer token, or - to read it from standard input (or TALMO_TOKEN)"),
            std::string::npos);
}

// The program's own `git` commands show the program's help in any directory, even those that
// hand every other word to Git.
TEST_F(NativeProofCommandsTest, GitCommandHelpWorksOutsideARepository) {
  std::filesystem::create_directories(h.home() / "plain");
  h.env.Chdir(h.home() / "plain");
  struct Case {
    std::vector<std::string> args;
    std::string help;
  } cases[] = {
      {{"git", "commit", "--help"}, "Create a Git commit and certify its native proof"},
      {{"git", "commit", "-h"}, "Create a Git commit and certify its native proof"},
      {{"commit", "--help"}, "Deprecated alias for talmo git commit"},
      {{"git", "push", "--help"}, "Push only after supervised commits reach chain finality"},
      {{"git", "status", "--help"}, "Show durable native proof transactions"},
      {{"git", "resume", "--help"}, "Resume an immutable native proof transaction"},
  };
  // Output is cleared for each case so that help from the one before cannot satisfy the check. The
  // empty error output shows that no complaint from Git came through, though the directory is no
  // repository.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[1]);
    h.out.str("");
    h.err.str("");
    EXPECT_EQ(h.Run(c.args), 0) << h.out.str() << h.err.str();
    EXPECT_NE(h.out.str().find(c.help), std::string::npos) << h.out.str();
    EXPECT_NE(h.out.str().find("Usage:"), std::string::npos) << h.out.str();
    EXPECT_EQ(h.err.str(), "");
  }
  // A later --help belongs to Git's arguments: the commit is attempted (and fails here).
  h.out.str("");
  // Here --help is the value of -m and not a flag of the command. The attempt to commit then fails
  // because the directory is outside any work tree.
  EXPECT_EQ(h.Run({"git", "commit", "-m", "--help"}), 1);
  EXPECT_TRUE(h.out.str().starts_with("resolve git repository: ")) << h.out.str();
}

// A ledger the user names (binding or login) is recorded in the login and gets the token; one the
// login does not name does not.
TEST_F(NativeProofCommandsTest, ALedgerTheUserNamesIsRecordedWithTheLogin) {
  Me(R"({"user_id":"u-1"})");
  const std::string ledger = "https://ledger.example/p1.git";
  // The ledger lies on another host than the gateway, so it cannot be mistaken for a derived
  // address.
  ASSERT_EQ(h.Run({"project", "init", "--project", "p1", "--gateway", srv->url(), "--ledger", ledger}), 0);
  // The login does not name the ledger. It takes it from the binding, and the client can then be
  // made.
  ASSERT_EQ(h.Run({"auth", "login", "--token", "tok"}), 0) << h.out.str();
  proofstate::Repository repo = Repo();
  EXPECT_EQ(repo.LoadConfig()->ProofLedgerURL, ledger);
  EXPECT_EQ(repo.LoadLogin().value()->ProofLedgerURL, ledger);
  ASSERT_TRUE(clientFor(repo).has_value());

  // A second login replaces the recorded addresses but leaves the binding alone. The binding still
  // names the first ledger, which this login no longer covers, so the client is refused.
  ASSERT_EQ(h.Run({"auth", "login", "--gateway", srv->url(), "--ledger", "https://other.example/l.git", "--token",
                   "tok"}),
            0);
  auto refused = clientFor(repo);
  ASSERT_FALSE(refused.has_value());
  // The user's own binding names that ledger: rebinding keeps the token where the login lets it go.
  EXPECT_EQ(refused.error().Text(),
            "refusing to send your TALMO credential to \"" + ledger +
                "\": your own binding of this repository (`talmo project init`) names that address, and your login "
                "was verified for \"" + srv->url() + "\", \"https://other.example/l.git\" only; to keep your token "
                "where it is, run `talmo project init --project p1 --gateway " + srv->url() +
                " --ledger https://other.example/l.git`; only if you trust that address with your token, run `talmo "
                "auth login --gateway " + srv->url() + " --ledger " + ledger + " --token -`");
}

TEST_F(NativeProofCommandsTest, ClientForUsesTheBindingGatewayElseTheLogins) {
  proofstate::Repository repo = Repo();
  // The leading space is deliberate: the client must pass on a saved token exactly as it is,
  // whereas `auth login` trims what the user types.
  ASSERT_TRUE(repo.SaveAuth(srv->url(), srv->url(), " tok", "u-1").has_value());
  proofstate::RepositoryConfig cfg;
  // The binding names a project but no gateway, so the client has to take the address from the
  // login.
  cfg.ProjectID = "p1";
  ASSERT_TRUE(repo.SaveConfig(cfg).has_value());
  auto pc = clientFor(repo);
  ASSERT_TRUE(pc.has_value()) << pc.error().Text();
  EXPECT_EQ(pc->client.base().String(), srv->url());
  EXPECT_EQ(pc->auth.Token, " tok");
  EXPECT_EQ(pc->config.ProjectID, "p1");

  // Now the binding has a gateway of its own and it wins. It differs from the login's only in its
  // path, which the login still covers.
  cfg.GatewayURL = srv->url() + "/api";
  ASSERT_TRUE(repo.SaveConfig(cfg).has_value());
  // The answer is set up for /api/auth/me and not for /api/api/auth/me, although the base address
  // already ends in /api.
  srv->On("GET", "/api/auth/me", {Reply::Json(200, R"({"user_id":"u-1"})")});
  pc = clientFor(repo);
  ASSERT_TRUE(pc.has_value());
  EXPECT_EQ(pc->client.base().String(), srv->url() + "/api");
  ASSERT_TRUE(pc->client.JSON(base::Context::Background(), "GET", "/api/auth/me", nullptr, nullptr, {200}));
  EXPECT_EQ(srv->Requests().back().Header("Authorization"), "Bearer  tok");  // untrimmed
}

// The files in .talmo/ belong to the agent's working tree, committed or not: an address only they
// name gets no credential, whether it is the saved login's or an exported one, until the user
// logs in there.
TEST_F(NativeProofCommandsTest, AnAddressOnlyTheWorkingTreeNamesGetsNoCredential) {
  Me(R"({"user_id":"u-1"})");
  ASSERT_EQ(Bind(), 0);
  ASSERT_EQ(h.Run({"auth", "login", "--token", "tok"}), 0) << h.out.str();
  proofstate::Repository repo = Repo();
  // The untouched binding, from which each case starts, so that the edits of one do not add up
  // with those of the next.
  const proofstate::RepositoryConfig bound = repo.LoadConfig().value();
  // A real second server that would answer both commands. If a credential were sent there, it
  // would be counted as a request and the command would succeed.
  auto agent = FakeHttpServer::Start();
  agent->On("GET", "/api/auth/me", {Reply::Json(200, R"({"user_id":"u-1"})")});
  agent->On("GET", "/vuz/projects", {Reply::Json(200, "[]")});

  struct Case {
    std::string name;
    std::function<void(proofstate::RepositoryConfig&)> edit;
    std::string named;
  } cases[] = {
      {"gateway", [&](auto& c) { c.GatewayURL = agent->url(); }, agent->url()},
      {"ledger", [&](auto& c) { c.ProofLedgerURL = agent->url() + "/git/p1.git"; }, agent->url() + "/git/p1.git"},
  };
  // Two file states, two edited addresses and two token sources make eight combinations, with two
  // commands run in each. The untracked state must come first, because once the file is in Git's
  // index it stays there.
  for (bool tracked : {false, true}) {
    for (const auto& c : cases) {
      for (bool exported : {false, true}) {
        SCOPED_TRACE(c.name + (tracked ? " tracked" : " untracked") + (exported ? " exported" : " saved"));
        proofstate::RepositoryConfig cfg = bound;
        c.edit(cfg);
        ASSERT_TRUE(repo.SaveConfig(cfg).has_value());
        if (tracked) {
          base::proc::Command add;
          // The -f adds the file even if an ignore rule covers .talmo. It is staged and not
          // committed, which is enough for Git to track it.
          add.argv = {"git", "add", "-f", ".talmo/config.json"};
          add.dir = h.work();
          ASSERT_TRUE(base::proc::Run(base::Context::Background(), add).has_value());
        }
        // The saved login is still in place, so this run shows that an exported token is held back
        // by the same rule.
        if (exported) h.env.Set("TALMO_TOKEN", "env-token");
        for (std::vector<std::string> args : {std::vector<std::string>{"auth", "status"}, {"project", "list"}}) {
          h.out.str("");
          EXPECT_EQ(h.Run(args), 1);
          EXPECT_TRUE(h.out.str().starts_with("refusing to send your TALMO credential to \"" + c.named +
                                              "\": only .talmo/config.json in the working tree names that address, "
                                              "not your binding of this repository, and "))
              << h.out.str();
          // The way on that keeps the token where it is comes first: the user's own binding restored.
          EXPECT_NE(h.out.str().find("; to keep your token where it is, run `talmo project init --project p1`; only "
                                     "if you trust that address with your token, run `talmo auth login --gateway "),
                    std::string::npos)
              << h.out.str();
        }
        // Needed before the next round, which would otherwise run with the exported token while
        // claiming to test the saved one.
        h.env.Unset("TALMO_TOKEN");
      }
    }
  }
  // `auth login` without --gateway takes the user's own binding, not the file's.
  ASSERT_TRUE(repo.SaveConfig([&] {
                    auto c = bound;
                    c.GatewayURL = agent->url();
                    return c;
                  }())
                  .has_value());
  ASSERT_EQ(h.Run({"auth", "login", "--token", "tok"}), 0) << h.out.str();
  // Covers the refused commands above as well as the login just made: the planted address has not
  // received a single request.
  EXPECT_EQ(agent->RequestCount(), 0u);
  EXPECT_EQ(repo.LoadLogin().value()->GatewayURL, srv->url());

  // The user's own login there makes the address usable.
  ASSERT_EQ(h.Run({"auth", "login", "--gateway", agent->url(), "--token", "tok"}), 0) << h.out.str();
  // The login vouches for the address, and the binding then records it as the user's own choice.
  // After both, the file, the binding and the login agree.
  ASSERT_EQ(h.Run({"project", "init", "--project", "p1", "--gateway", agent->url()}), 0) << h.out.str();
  h.out.str("");
  ASSERT_EQ(h.Run({"project", "list"}), 0) << h.out.str();
  EXPECT_EQ(agent->RequestCount("/vuz/projects"), 1u);
}

// The two roads into a refusal: a binding made before the login (the default gateway), and an
// address the agent planted. Each names its record, the login's address once, and first the
// command that keeps the token where it is; that command is the way out.
TEST_F(NativeProofCommandsTest, ARefusalNamesTheRecordAndTheCommandThatKeepsTheTokenWhereItIs) {
  Me(R"({"user_id":"u-1"})");
  const std::string gateway(config::kPublicGatewayURL);
  // A login of an earlier version counts as none: the default is bound, and that is said.
  proofstate::Repository repo = Repo();
  // Stores a bare token under the entry where a login now keeps its token together with the
  // addresses it was verified for. Without those addresses it cannot vouch for a gateway.
  ASSERT_TRUE(proofstate::DefaultCredentialStore()->Put(repo.BearerEntry(), "bare-old-token").has_value());
  ASSERT_EQ(h.Run({"project", "init", "--project", "p1"}), 0) << h.out.str();
  EXPECT_NE(h.out.str().find("gateway: " + gateway + " (the default: no --gateway, earlier binding or login of yours "
                             "names one (your login was made by an earlier version; log in again); "),
            std::string::npos)
      << h.out.str();
  // Logging in does not move the binding, which still names the public default. The next command
  // therefore finds the two in disagreement.
  ASSERT_EQ(h.Run({"auth", "login", "--gateway", srv->url(), "--token", "tok"}), 0) << h.out.str();

  h.out.str("");
  EXPECT_EQ(h.Run({"auth", "status"}), 1);
  EXPECT_EQ(h.out.str(), "refusing to send your TALMO credential to \"" + gateway +
                             "\": your own binding of this repository (`talmo project init`) names that address, and "
                             "your login was verified for \"" + srv->url() +
                             "\" only; to keep your token where it is, run `talmo project init --project p1 --gateway " +
                             srv->url() + "`; only if you trust that address with your token, run `talmo auth login "
                             "--gateway " + gateway + " --token -`\n");
  // Runs the first command the message offered. It moves the binding to the login's gateway, so
  // the same status request now succeeds without a new login.
  ASSERT_EQ(h.Run({"project", "init", "--project", "p1", "--gateway", srv->url()}), 0) << h.out.str();
  h.out.str("");
  ASSERT_EQ(h.Run({"auth", "status"}), 0) << h.out.str();

  // The agent names its own server: the user's binding is restored by `project init` alone.
  auto planted = repo.LoadConfig().value();
  planted.GatewayURL = "https://agent.example";
  // Saving through the repository changes the working tree's file and not the user's recorded
  // binding. That is why the message now says only the file names the address.
  ASSERT_TRUE(repo.SaveConfig(planted).has_value());
  h.out.str("");
  EXPECT_EQ(h.Run({"auth", "status"}), 1);
  EXPECT_EQ(h.out.str(), "refusing to send your TALMO credential to \"https://agent.example\": only "
                         ".talmo/config.json in the working tree names that address, not your binding of this "
                         "repository, and your login was verified for \"" + srv->url() +
                             "\" only; to keep your token where it is, run `talmo project init --project p1`; only if "
                             "you trust that address with your token, run `talmo auth login --gateway "
                             "https://agent.example --token -`\n");
  // No --gateway is needed this time: the user's record still names the right one, and `project
  // init` prefers it to what the file says.
  ASSERT_EQ(h.Run({"project", "init", "--project", "p1"}), 0) << h.out.str();
  EXPECT_EQ(repo.LoadConfig()->GatewayURL, srv->url());
  h.out.str("");
  ASSERT_EQ(h.Run({"auth", "status"}), 0) << h.out.str();
}

}  // namespace
}  // namespace talmo::cmd
