// The shell's authentication hook in a temporary Git work tree against fake servers on
// 127.0.0.1 that speak the device login, the current-principal route and the project list; the
// browser is a recorder and the device login's clock is fake.
#include <gtest/gtest.h>


#include <fstream>
#include <sstream>
#include <thread>

#include "base/fs.h"
#include "base/proc.h"
#include "base/text.h"
#include "cmd/browser.h"
#include "cmd/client_for.h"
#include "cmd/shell.h"
#include "cmd/shell_login.h"
#include "proofclient/fake_sleeper.h"
#include "proofstate/credentials.h"
#include "proofstate/repository.h"
#include "ui/screens/network_select.h"
#include "cmd_test_env.h"
#include "support/fake_http_server.h"
#include "support/fake_proof_api.h"
#include "support/scoped_env.h"

namespace talmo::cmd {
namespace {

namespace stdfs = std::filesystem;
using testsupport::FakeHttpServer;
using testsupport::RecordedRequest;
using testsupport::Reply;

// Named because several tests script this route again to make a login fail to start.
constexpr const char* kInitiate = "/api/auth/device/initiate";
constexpr const char* kStatus = "/api/auth/device/status";

using testing::NoWait;

// A server that accepts the bearer tokens in `users` (token -> user id) on /api/auth/me.
void ServePrincipal(FakeHttpServer& s, std::map<std::string, std::string> users) {
  // The map is captured by value because the handler runs for later requests, long after this
  // function's parameter is gone.
  s.On("GET", "/api/auth/me", [users](const RecordedRequest& r) {
    const std::string auth = r.Header("Authorization");
    for (const auto& [token, user] : users) {
      // Compares the whole header, so a token that merely begins like a known one is refused.
      if (auth == "Bearer " + token) return Reply::Json(200, R"({"user_id":")" + user + R"(","name":"Ann"})");
    }
    // A missing or unknown token gets 401, which is how a test makes a saved token count as stale.
    return Reply::Json(401, R"({"error":"unauthorized"})");
  });
}

// Initiation and the status answers of a device login on `s`.
void ServeDeviceLogin(FakeHttpServer& s, std::vector<Reply> statuses) {
  // Both addresses point back at this server, so the printed and opened URL tells which candidate
  // ran the login. The interval of 3 seconds is the base for the waits between polls.
  s.On("POST", kInitiate,
       {Reply::Json(200, R"({"device_code":"dc-1","user_code":"WXYZ-1234","verification_uri":")" + s.url() +
                             R"(/device","verification_uri_complete":")" + s.url() + R"(/device?code=WXYZ-1234",)"
                             R"("expires_in":600,"interval":3})")});
  // The replies are served in order, one for each poll. Calling this function again on the same
  // server starts a new script, which the looping tests rely on.
  s.On("POST", kStatus, std::move(statuses));
}

// The token goes into the JSON without escaping, so it must contain no quotes or backslashes.
Reply Approved(const std::string& jwt) { return Reply::Json(200, R"({"status":"approved","jwt":")" + jwt + R"("})"); }

// Counts requests on any route that carried exactly this token, each comparison adding 0 or 1.
// Tests use it to prove which server saw a credential.
size_t BearerRequests(const FakeHttpServer& s, const std::string& token) {
  size_t n = 0;
  for (const auto& r : s.Requests()) n += r.Header("Authorization") == "Bearer " + token;
  return n;
}

// Sets up a work tree and two fake servers, a and b, so a test can tell which candidate was asked.
// The browser, the device login's clock and sleeper, the client options and the credential store
// are process-wide; the constructor replaces them and the destructor puts them back.
class ShellLoginTest : public ::testing::Test {
 protected:
  ShellLoginTest() {
    stdfs::create_directories(work());
    env.Chdir(work());
    env.Set("HOME", tmp.path().string());
    env.Unset("TALMO_TOKEN");
    // With the variable unset, the gateway passed to Ensure is the sole candidate until a test
    // sets it.
    env.Unset("TALMO_SERVER_URL");
    Git({"init", "-q"});
    proofstate::SetDefaultCredentialStore(store);
    ProofClientOptions().sleeper = std::make_shared<NoWait>();
    // A plain pointer into the fake sleeper, which must outlive its use. The destructor resets
    // these options before the members go away.
    ShellDeviceLoginOptions().clock = &sleeper->clock;
    ShellDeviceLoginOptions().sleeper = sleeper;
    // Captures this, so the opener must not stay installed after the fixture. The URL is recorded
    // even when browser_error makes the launch fail.
    openBrowser() = [this](const std::string& url) -> base::Result<void> {
      opened.push_back(url);
      if (!browser_error.empty()) return base::Fail(browser_error);
      return {};
    };
    // An empty list on both servers means there is nothing to match, so a successful login goes on
    // to create a project unless the test scripts another list.
    for (auto* s : {a.get(), b.get()}) s->On("GET", "/vuz/projects", {Reply::Json(200, "[]")});
  }
  // Runs before any member is destroyed, so nothing global is left pointing at the fixture.
  ~ShellLoginTest() override {
    openBrowser() = saved_browser;
    ShellDeviceLoginOptions() = cliauth::Options{};
    ProofClientOptions() = proofclient::Options{};
    proofstate::SetDefaultCredentialStore(nullptr);
  }

  stdfs::path work() const { return tmp.path() / "work"; }
  void Git(std::vector<std::string> args) {
    base::proc::Command git;
    git.argv = {"git"};
    git.argv.insert(git.argv.end(), args.begin(), args.end());
    git.dir = work();
    ASSERT_TRUE(base::proc::Run(base::Context::Background(), git).has_value());
  }
  // Opens the repository anew on each call, so checks see what was stored and not an object's
  // earlier state.
  proofstate::Repository Repo() { return proofstate::Open(work()).value(); }
  // Clears the output first, so out holds the text of the latest call alone.
  base::Result<void> Ensure(const std::string& gateway) {
    out.str("");
    return ensureShellAuthentication(base::Context::Background(), gateway, out);
  }
  // Falls back to an empty record after reporting a load failure, so the caller's comparisons fail
  // normally and no missing value is read.
  proofstate::AuthRecord Saved() {
    auto rec = Repo().LoadAuth();
    EXPECT_TRUE(rec.has_value()) << rec.error().Text();
    return rec.value_or(proofstate::AuthRecord{});
  }

  base::fs::TempDir tmp{"talmo-shell-login"};
  testsupport::ScopedEnv env;
  std::shared_ptr<proofstate::CredentialStore> store = proofstate::NewMemoryCredentialStore();
  std::shared_ptr<proofclient::FakeSleeper> sleeper = std::make_shared<proofclient::FakeSleeper>();
  std::unique_ptr<FakeHttpServer> a = FakeHttpServer::Start();
  std::unique_ptr<FakeHttpServer> b = FakeHttpServer::Start();
  std::vector<std::string> opened;
  std::string browser_error;
  std::ostringstream out;
  // Member initializers run before the constructor body, so this still captures the opener that
  // was installed before the recorder took its place.
  BrowserOpener saved_browser = openBrowser();
};

TEST_F(ShellLoginTest, CandidatesAreTheServerVariableThenADifferentGateway) {
  struct Case {
    // Empty means the variable is unset, which is a different input from a variable set to blanks;
    // the cases cover both.
    std::optional<std::string> server;
    std::string gateway;
    std::vector<std::string> want;
  } cases[] = {
      {std::nullopt, " https://gw.example.invalid// ", {"https://gw.example.invalid"}},
      {"https://gw.example.invalid/", "https://gw.example.invalid", {"https://gw.example.invalid"}},
      {" https://auth.example.invalid ", "https://gw.example.invalid/", {"https://auth.example.invalid", "https://gw.example.invalid"}},
      {"  ", "", {}},
      {"https://auth.example.invalid", "", {"https://auth.example.invalid"}},
  };
  // The first case loses its outer blanks and both trailing slashes. In the second, the two
  // addresses become equal once the slash is gone, so one entry remains. A blank variable with an
  // empty gateway leaves no candidates.
  for (const auto& c : cases) {
    // Sets or unsets the variable for every case, so none sees the value left by the one before.
    if (c.server) env.Set("TALMO_SERVER_URL", *c.server); else env.Unset("TALMO_SERVER_URL");
    EXPECT_EQ(shellServerCandidates(c.gateway), c.want) << c.gateway;
  }
}

TEST_F(ShellLoginTest, DeviceLoginApprovedAfterPendingAndSlowDownIsSavedAndBound) {
  // Three answers give just two waits, because the first poll goes out at once: 3 seconds follow
  // pending, and 8 follow slow_down.
  ServeDeviceLogin(*a, {Reply::Json(200, R"({"status":"pending"})"), Reply::Json(200, R"({"status":"slow_down"})"),
                        Approved("jwt-a")});
  ServePrincipal(*a, {{"jwt-a", "u-7"}});
  a->On("POST", "/vuz/projects", {Reply::Json(201, R"({"id":"proj-new","name":"work"})")});

  // The trailing slash must be gone from everything saved or shown below.
  auto r = Ensure(a->url() + "/");
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(opened, std::vector<std::string>{a->url() + "/device?code=WXYZ-1234"});
  EXPECT_EQ(out.str(), "Complete RERUZODAROV login in your browser:\n  " + a->url() +
                           "/device?code=WXYZ-1234\n  User code: WXYZ-1234\n");
  // 3 s, then 3 + 5 s after the slow_down.
  EXPECT_EQ(sleeper->waits(), (std::vector<std::chrono::nanoseconds>{std::chrono::seconds(3), std::chrono::seconds(8)}));

  auto saved = Saved();
  EXPECT_EQ(saved.GatewayURL, a->url());
  EXPECT_EQ(saved.AuthServerURL, a->url());
  EXPECT_EQ(saved.Token, "jwt-a");
  EXPECT_EQ(saved.UserID, "u-7");
  // One call both logs in and binds: the config must carry the id of the project just created and
  // the user id the server gave for the new token.
  auto cfg = Repo().LoadConfig();
  ASSERT_TRUE(cfg.has_value()) << cfg.error().Text();
  EXPECT_EQ(cfg->ProjectID, "proj-new");
  EXPECT_EQ(cfg->GatewayURL, a->url());
  EXPECT_EQ(cfg->UserID, "u-7");
  // The token never lands in the repository's files.
  auto file = base::fs::ReadFile(Repo().TALMODir() / "auth.json");
  // The file has to exist for the next check to mean anything; the token itself was read back
  // through LoadAuth above.
  ASSERT_TRUE(file.has_value());
  EXPECT_EQ(file->find("jwt-a"), std::string::npos);
}

TEST_F(ShellLoginTest, ARefusedOrExpiredDeviceLoginEndsWithoutTryingTheNextCandidate) {
  struct Case {
    std::string status;
    std::string want;
  } cases[] = {
      {R"({"status":"denied","error":"login denied by user"})", "login denied by user"},
      {R"({"status":"expired"})", "device authorization expired"},
  };
  // Puts a ahead of b, which is passed as the gateway and so comes second.
  env.Set("TALMO_SERVER_URL", a->url());
  for (const auto& c : cases) {
    ServeDeviceLogin(*a, {Reply::Json(200, c.status)});
    // b would approve if asked, so moving on to it would turn the expected failure into a success.
    ServeDeviceLogin(*b, {Approved("jwt-b")});
    auto r = Ensure(b->url());
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Text(), c.want);
    // The count runs over both cases, and zero means b was not even asked to start a login.
    EXPECT_EQ(b->RequestCount(), 0u);
  }
  EXPECT_FALSE(stdfs::exists(Repo().TALMODir() / "auth.json"));
}

TEST_F(ShellLoginTest, ACandidateServingItsWebPageIsNotedAndTheNextOneTried) {
  // The status is 200, so success cannot be judged by the status alone; the HTML content is what
  // marks this server as lacking the route.
  Reply page = Reply::Json(200, "<html><body>site</body></html>");
  page.content_type = "text/html";
  env.Set("TALMO_SERVER_URL", a->url());
  a->On("POST", kInitiate, {page});
  ServeDeviceLogin(*b, {Approved("jwt-b")});
  ServePrincipal(*b, {{"jwt-b", "u-b"}});
  b->On("POST", "/vuz/projects", {Reply::Json(201, R"({"id":"pb","name":"work"})")});
  // A browser that fails to launch does not end the login. The prompt changes its wording, gives
  // the reason and still shows the URL and the code.
  browser_error = "no display";

  auto r = Ensure(b->url());
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(Saved().AuthServerURL, b->url());
  // Nothing about a's web page is printed when b succeeds; that note appears only in the error
  // below, once every candidate has failed.
  EXPECT_EQ(out.str(), "Open this URL to finish RERUZODAROV login (browser could not be launched automatically: "
                       "no display):\n  " + b->url() + "/device?code=WXYZ-1234\n  User code: WXYZ-1234\n");

  // Both refuse: the notes of both, in order.
  b->On("POST", kInitiate, {Reply::Json(404, R"({"message":"not found"})")});
  // Drops the saved login, so the next call has to start a device login again instead of reusing
  // b's token.
  std::filesystem::remove(Repo().TALMODir() / "auth.json");
  auto both = Ensure(b->url());
  ASSERT_FALSE(both.has_value());
  // Each note begins with the address of its candidate, and the notes are joined by "; " in the
  // order they were tried.
  EXPECT_EQ(both.error().Text(),
            "start RERUZODAROV browser login: " + a->url() + ": RERUZODAROV endpoint " + a->url() +
                " returned HTML instead of JSON; this network does not expose the device-authentication route; " +
                b->url() + ": RERUZODAROV authentication /api/auth/device/initiate returned 404: not found");
}

TEST_F(ShellLoginTest, ServerTextCannotDriveTheTerminal) {
  // The raw string keeps the backslashes, so the server sends JSON escapes that decode to real
  // control characters. The newline in the code would otherwise put "FORGED" at the start of a
  // line of its own.
  a->On("POST", kInitiate,
        {Reply::Json(200, R"({"device_code":"dc","user_code":"AB\u001b[2JCD\nFORGED: certified commit 0000",)"
                          R"("verification_uri_complete":")" +
                              a->url() + R"(/d?\u001b]52;c;cHduZWQ=\u0007x=1"})")});
  // Denial ends the run quickly; by then the prompt has been printed, which is the text under
  // test.
  a->On("POST", kStatus, {Reply::Json(200, R"({"status":"denied","error":"no"})")});
  auto r = Ensure(a->url());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(opened.size(), 1u);
  EXPECT_EQ(out.str().find('\x1b'), std::string::npos) << out.str();
  EXPECT_EQ(out.str().find('\a'), std::string::npos) << out.str();
  // Each text stays on its line, every control in it written out.
  EXPECT_NE(out.str().find("  " + a->url() +
                           "/d?\\x1b]52;c;cHduZWQ=\\x07x=1\n"
                           "  User code: AB\\x1b[2JCD\\x0aFORGED: certified commit 0000\n"),
            std::string::npos)
      << out.str();
  // With the newline written out as \x0a, the forged words stay in the middle of the code's line.
  for (const auto& line : base::text::Split(out.str(), "\n")) EXPECT_FALSE(line.starts_with("FORGED")) << out.str();
}

TEST_F(ShellLoginTest, ASavedLoginIsReusedOnlyWithTheServerThatIssuedIt) {
  // Issued by b; a comes first among the candidates but never sees the token.
  ASSERT_TRUE(Repo().SaveAuth(b->url(), b->url() + "/", "saved-tok", "u-old").has_value());
  env.Set("TALMO_SERVER_URL", a->url());
  // Both servers would accept the token but name different users, so a mix-up would show as "u-a"
  // in the saved record.
  ServePrincipal(*a, {{"saved-tok", "u-a"}});
  ServePrincipal(*b, {{"saved-tok", "u-b"}});
  b->On("POST", "/vuz/projects", {Reply::Json(201, R"({"id":"pb","name":"work"})")});
  // The gateway has blanks and a slash, and the issuer was saved with a slash; both must reduce to
  // the same address for the token to be reused.
  auto r = Ensure("  " + b->url() + "/ ");
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(BearerRequests(*a, "saved-tok"), 0u);
  EXPECT_EQ(a->RequestCount(), 0u);
  EXPECT_EQ(BearerRequests(*b, "saved-tok"), 3u);  // the principal, the project list, the new project
  // No browser and no prompt: a token its issuer still accepts needs no device login.
  EXPECT_TRUE(opened.empty());
  EXPECT_EQ(out.str(), "");
  auto saved = Saved();
  EXPECT_EQ(saved.AuthServerURL, b->url());
  EXPECT_EQ(saved.GatewayURL, b->url());
  // The user id comes from the server's answer and replaces the "u-old" saved earlier.
  EXPECT_EQ(saved.UserID, "u-b");
}

TEST_F(ShellLoginTest, ASavedLoginOfAnotherServerGetsAFreshDeviceLogin) {
  // The issuer is a third server that is not among the candidates, so its token has nowhere to go.
  auto other = FakeHttpServer::Start();
  ASSERT_TRUE(Repo().SaveAuth(other->url(), other->url(), "saved-tok", "u-old").has_value());
  env.Set("TALMO_SERVER_URL", a->url());
  // a would accept the old token too, so the zero count below shows that it was not offered, not
  // that it was refused.
  ServePrincipal(*a, {{"saved-tok", "u-a"}, {"jwt-a", "u-a"}});
  ServePrincipal(*b, {{"saved-tok", "u-b"}});
  ServeDeviceLogin(*a, {Approved("jwt-a")});
  a->On("POST", "/vuz/projects", {Reply::Json(201, R"({"id":"pa","name":"work"})")});

  auto r = Ensure(b->url());
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(BearerRequests(*a, "saved-tok") + BearerRequests(*b, "saved-tok"), 0u);
  // Having issued the token does not make a server a candidate, so this one is not contacted.
  EXPECT_EQ(other->RequestCount(), 0u);
  EXPECT_EQ(opened.size(), 1u);
  auto saved = Saved();
  // The variable's server comes first and its login succeeds, so it becomes the new issuer
  // although b was the gateway passed in.
  EXPECT_EQ(saved.AuthServerURL, a->url());
  EXPECT_EQ(saved.Token, "jwt-a");
}

// An exported token is "issued" by the binding's gateway: a binding the user's own store never
// recorded (committed or merely written into .talmo/) does not get it, however the candidates are
// named.
TEST_F(ShellLoginTest, AnExportedTokenIsNotSentToABindingTheUserNeverMade) {
  proofstate::RepositoryConfig cfg;
  cfg.ProjectID = "p1";
  cfg.GatewayURL = a->url();
  ASSERT_TRUE(Repo().SaveConfig(cfg).has_value());  // written into .talmo/, not by the user's command
  env.Set("TALMO_TOKEN", "user-tok");
  // Naming the address in the variable as well as in the call does not count as the user's own
  // binding.
  env.Set("TALMO_SERVER_URL", a->url());
  ServePrincipal(*a, {{"user-tok", "u-a"}});
  auto r = Ensure(a->url());
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Text().starts_with("refusing to send your TALMO credential to \"" + a->url() + "\"")) << r.error().Text();
  // The refusal comes before any request, so the server does not see even an anonymous one.
  EXPECT_EQ(a->RequestCount(), 0u);

  // Bound by the user's own command, the same address gets it.
  ASSERT_TRUE(Repo().InitConfig(a->url(), "p1").has_value());
  // The list contains the bound project, so it is kept and no request to create one follows. That
  // is why the count below is two.
  a->On("GET", "/vuz/projects", {Reply::Json(200, R"([{"id":"p1","name":"work"}])")});
  auto ok = Ensure(a->url());
  ASSERT_TRUE(ok.has_value()) << ok.error().Text();
  EXPECT_EQ(BearerRequests(*a, "user-tok"), 2u);  // the principal and the project list
}

TEST_F(ShellLoginTest, ATokenTheIssuingServerNoLongerAcceptsGetsADeviceLogin) {
  // The address matches the issuer, so the token is tried; a does not know it and answers 401, and
  // a device login starts on the same server.
  ASSERT_TRUE(Repo().SaveAuth(a->url(), a->url(), "stale", "u-old").has_value());
  ServePrincipal(*a, {{"jwt-a", "u-a"}});
  ServeDeviceLogin(*a, {Approved("jwt-a")});
  a->On("POST", "/vuz/projects", {Reply::Json(201, R"({"id":"pa","name":"work"})")});
  auto r = Ensure(a->url());
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(Saved().Token, "jwt-a");

  // A device token the server then refuses.
  std::filesystem::remove(Repo().TALMODir() / "auth.json");
  // The login is approved with a token the principal route does not know. Approval alone is not
  // enough, as the token is checked with the server afterwards.
  ServeDeviceLogin(*a, {Approved("jwt-unknown")});
  auto bad = Ensure(a->url());
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().Text().starts_with("validate RERUZODAROV device login: ")) << bad.error().Text();
}

// Calls the binding step directly with a validated client, so these tests cover the choice of
// project without the login before it.
class ProjectBindingTest : public ShellLoginTest {
 protected:
  // The base constructor has already started the servers and replaced the options. The principal
  // must be scripted before the token is validated, since validation asks the server.
  ProjectBindingTest() {
    ServePrincipal(*a, {{"tok", "u-1"}});
    client = validateShellToken(base::Context::Background(), a->url(), "tok").value().Client;
  }
  base::Result<void> Bind() {
    out.str("");
    return ensureShellProjectBinding(base::Context::Background(), Repo(), *client, a->url(), "u-1", out);
  }
  // Optional because it can be filled only in the constructor body, after the server has its
  // script. Bind() dereferences it without a check.
  std::optional<proofclient::Client> client;
};

TEST_F(ProjectBindingTest, ABoundProjectTheServerStillListsIsKept) {
  ASSERT_TRUE(Repo().InitConfig("https://old.example.invalid", "p2").has_value());
  // p1 bears the directory's name, yet the bound p2 must win: a name match is tried only when the
  // bound project is not listed.
  a->On("GET", "/vuz/projects", {Reply::Json(200, R"([{"id":"p1","name":"work"},{"id":"p2","name":"other"}])")});
  ASSERT_TRUE(Bind().has_value());
  // The gateway chosen on the network screen replaces the one bound: said, with the way back.
  EXPECT_EQ(out.str(), "Re-bound this repository in .talmo/config.json: gateway " + a->url() +
                           " (was https://old.example.invalid), proof ledger " + a->url() +
                           "/git/p2.git; to bind it back, run 'talmo project init --project <id> --gateway "
                           "https://old.example.invalid'.\n");
  auto cfg = Repo().LoadConfig().value();
  // The project stays while the gateway and user are rewritten.
  EXPECT_EQ(cfg.ProjectID, "p2");
  EXPECT_EQ(cfg.GatewayURL, a->url());
  EXPECT_EQ(cfg.UserID, "u-1");
  EXPECT_EQ(a->RequestCount("/vuz/projects"), 1u);
}

TEST_F(ProjectBindingTest, AProjectNamedLikeTheDirectoryIsChosenWhateverItsCase) {
  // This id is absent from the list below, so the old binding cannot be kept and the name match
  // decides.
  ASSERT_TRUE(Repo().InitConfig(a->url(), "gone").has_value());
  // "  WoRK " equals "work" once trimmed and compared without case. The first match in list order
  // wins, so p9 is taken although p10 matches exactly.
  a->On("GET", "/vuz/projects", {Reply::Json(200, R"([{"id":"p1","name":"other"},{"id":"p9","name":"  WoRK "},)"
                                                  R"({"id":"p10","name":"work"}])")});
  ASSERT_TRUE(Bind().has_value());
  // The message quotes the name as the server sent it, blanks included.
  EXPECT_EQ(out.str(), "Bound repository to existing RERUZODAROV project \"  WoRK \" (matched directory name \"work\").\n");
  EXPECT_EQ(Repo().LoadConfig().value().ProjectID, "p9");
}

TEST_F(ProjectBindingTest, WithoutAMatchANewProjectIsCreatedForTheDirectory) {
  a->On("GET", "/vuz/projects", {Reply::Json(200, R"([{"id":"p1","name":"other"}])")});
  a->On("POST", "/vuz/projects", {Reply::Json(201, R"({"id":"p-new","name":"work"})")});
  ASSERT_TRUE(Bind().has_value());
  auto posts = a->Requests();
  ASSERT_EQ(posts.back().method, "POST");
  // The name is the directory's, and comparing the whole body also pins the fixed fields and their
  // order.
  EXPECT_EQ(posts.back().body,
            R"({"description":"TALMO CLI repository binding","type":"cli","language":"cpp","name":"work"})");
  auto cfg = Repo().LoadConfig().value();
  EXPECT_EQ(cfg.ProjectID, "p-new");
  EXPECT_EQ(cfg.UserID, "u-1");
  // The ledger address is built from the gateway and the new id: gateway, "/git/", "p-new",
  // ".git".
  EXPECT_EQ(cfg.ProofLedgerURL, a->url() + "/git/p-new.git");
}

TEST_F(ProjectBindingTest, ServerFailuresAreWrapped) {
  struct Case {
    Reply list;
    Reply create;
    std::string want;
  } cases[] = {
      {Reply::Json(403, R"({"message":"nope"})"), Reply::Json(201, "{}"), "list RERUZODAROV projects after login: "},
      {Reply::Json(200, "[]"), Reply::Json(409, R"({"message":"taken"})"), "create RERUZODAROV project binding: "},
      {Reply::Json(200, "[]"), Reply::Json(201, R"({"id":" ","name":"work"})"),
       R"(RERUZODAROV returned a project without an id: {"id":" ","name":"work"})"},
  };
  // The last case has an id of one blank, which counts as missing even though the server answered
  // 201; the error then quotes the reply so the cause can be seen.
  for (const auto& c : cases) {
    a->On("GET", "/vuz/projects", {c.list});
    a->On("POST", "/vuz/projects", {c.create});
    auto r = Bind();
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().Text().starts_with(c.want)) << r.error().Text();
  }
  // Checked after the loop, so none of the three failures may leave a binding behind.
  EXPECT_FALSE(Repo().LoadConfig().has_value());
}


// ---- The login step as the network selection screen runs it ----

// Runs the screen's login step as the program would, with the hook on a task of its own and the
// screen taking each prompt line as it comes; then hands the screen the hook's result.
void RunScreenLogin(screens::NetworkSelectModel& screen, const std::string& endpoint,
                    std::vector<std::string>* viewsWithLines) {
  const auto ctx = base::Context::Background();
  // Handing the screen a probe result makes it start the login step: checking turns true, and the
  // returned command yields a batch.
  tuiapp::Cmd c = screen.Update(screens::networkProbeResultMsg{screen.choices[3], endpoint, std::nullopt}).Cmd;
  ASSERT_TRUE(screen.checking);
  tuiapp::Msg batch = c(ctx);
  // Points into batch, which therefore has to stay alive while the two commands are used.
  const auto* b = batch.Get<tuiapp::BatchMsg>();
  ASSERT_NE(b, nullptr);
  // The first command runs the hook to its end, and the second waits for one prompt line. They
  // must run side by side, or the lines could not be shown while the login is still going on.
  ASSERT_EQ(b->Cmds.size(), 2u);
  tuiapp::Msg result;
  {
    // The thread writes result, and jthread joins at the end of the block, so reading result after
    // the brace cannot race with it.
    std::jthread login([&] { result = b->Cmds[0](ctx); });
    // Each message fed to the screen returns the command for the next wait. An empty message means
    // no more lines will come, and an empty command ends the loop too.
    for (tuiapp::Cmd wait = b->Cmds[1]; wait;) {
      tuiapp::Msg m = wait(ctx);
      if (m.Empty()) break;
      wait = screen.Update(m).Cmd;
      viewsWithLines->push_back(screen.View());
    }
  }
  ASSERT_NE(result.App<screens::networkAuthResultMsg>(), nullptr);
  // The outcome goes in last, after the prompt lines, so the screen leaves its waiting state with
  // those lines already taken.
  screen.Update(result);
}

TEST_F(ShellLoginTest, TheSelectionScreenShowsTheDeviceLoginWhileItWaits) {
  ServeDeviceLogin(*a, {Approved("jwt-a")});
  ServePrincipal(*a, {{"jwt-a", "u-7"}});
  a->On("POST", "/vuz/projects", {Reply::Json(201, R"({"id":"proj-new","name":"work"})")});
  // Uses the installed hooks, so the real authentication hook runs behind the screen.
  screens::NetworkSelectModel screen("dark", "", {}, ShellHooks());
  std::vector<std::string> views;
  RunScreenLogin(screen, a->url(), &views);

  // Nothing reaches standard output; the prompt is three status lines of the screen.
  EXPECT_EQ(screen.loginLines, (std::vector<std::string>{"Complete RERUZODAROV login in your browser:",
                                                         "  " + a->url() + "/device?code=WXYZ-1234",
                                                         "  User code: WXYZ-1234"}));
  // One view for each prompt line, so the last one must already show the user code.
  ASSERT_EQ(views.size(), 3u);
  EXPECT_NE(views[2].find("User code: WXYZ-1234"), std::string::npos) << views[2];
  EXPECT_NE(screen.active, nullptr) << screen.errText;
  EXPECT_EQ(Saved().Token, "jwt-a");
}

TEST_F(ShellLoginTest, TheSelectionScreenLogsInWithASavedTokenAgainstTheProofAPI) {
  constexpr const char* kSaved = "saved-proof-token";
  auto api = testsupport::FakeProofAPI::Start(kSaved, tmp.path() / "ledger");
  ASSERT_TRUE(Repo().SaveAuth(api->url(), api->url(), kSaved, "user-42").has_value());
  // The variable names the server that issued the saved token, while the endpoint picked on the
  // screen is a, so the token is reused with its issuer.
  env.Set("TALMO_SERVER_URL", api->url());
  screens::NetworkSelectModel screen("dark", "", {}, ShellHooks());
  std::vector<std::string> views;
  RunScreenLogin(screen, a->url(), &views);

  // No prompt was written, so the first wait already ended with an empty message.
  EXPECT_TRUE(views.empty());
  EXPECT_NE(screen.active, nullptr) << screen.errText;
  // A single principal request suffices to accept the saved token.
  EXPECT_EQ(api->Count("GET /api/auth/me"), 1);
  EXPECT_TRUE(a->Requests().empty()) << "no device login was started";
  auto cfg = Repo().LoadConfig();
  ASSERT_TRUE(cfg.has_value()) << cfg.error().Text();
  EXPECT_EQ(cfg->ProjectID, "proj-new");
  EXPECT_EQ(cfg->UserID, "user-42");
}

TEST_F(ShellLoginTest, TheSelectionScreenKeepsAFailedLogin) {
  // The login fails at its first request, before there is a URL or a code to show.
  a->On("POST", kInitiate, {Reply::Json(503, R"({"error":"down"})")});
  screens::NetworkSelectModel screen("dark", "", {}, ShellHooks());
  std::vector<std::string> views;
  RunScreenLogin(screen, a->url(), &views);
  EXPECT_EQ(screen.active, nullptr);
  // The screen must stop checking after a failure, or the retry its status line offers would not
  // be possible.
  EXPECT_FALSE(screen.checking);
  EXPECT_EQ(screen.status, "Server login failed. Press Enter to retry or select another network.");
  // rfind with position 0 tests the prefix alone, so the wording after the server's address is
  // left open.
  EXPECT_EQ(screen.errText.rfind("start RERUZODAROV browser login: " + a->url() + ": ", 0), 0u) << screen.errText;
}

}  // namespace
}  // namespace talmo::cmd
