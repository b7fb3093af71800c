/*
 * Checks how a credential is found for a provider and how expired OAuth tokens are renewed.
 * Resolution draws on an explicit key, environment variables, the harness's own auth file and, for
 * kimi, the login left by the Kimi command-line tool. Token endpoints are redirected to a local
 * fake server, so tests can script replies and count requests. Refresh tests plant a token,
 * resolve or refresh it, then read the auth file back to see what was persisted.
 */
#include "pellix/cli/credentials.h"

#include <gtest/gtest.h>

#include <thread>

#include "base/fs.h"
#include "harness_env.h"
#include "pellix/cli/home.h"
#include "support/fake_http_server.h"

namespace pellix::cli {
namespace {

namespace fsx = talmo::base::fs;
using talmo::testsupport::FakeHttpServer;
using talmo::testsupport::Reply;

// A negative from_now makes a token that has already expired, for instance by one hour.
auth::OAuthToken Token(std::string access, std::string refresh, std::chrono::seconds from_now,
                       std::string account = "") {
  auth::OAuthToken t;
  t.AccessToken = std::move(access);
  t.RefreshToken = std::move(refresh);
  t.Expiry = talmo::base::ZonedTime{talmo::base::Now() + from_now, 0};
  t.AccountID = std::move(account);
  return t;
}

// The members are public because callbacks in the case table receive a Credentials& and call its
// helpers; a test body derives from this fixture, and C++ gives it no protected access through a
// reference to the base. Within the tests the bare name means the fixture, so the library's type
// is written auth::Credentials.
class Credentials : public ::testing::Test {
 public:
  void SetUp() override {
    server_ = FakeHttpServer::Start();
    // The endpoints are shared by the process, so the previous set is saved first and put back in
    // TearDown; otherwise later tests would be pointed at a server that is gone.
    saved_ = CurrentEndpoints();
    Endpoints e;
    e.oauth.kimi_token_url = server_->url() + "/kimi/token";
    e.oauth.kimi_client_id = "kimi-client";
    e.oauth.anthropic_token_url = server_->url() + "/anthropic/token";
    e.oauth.anthropic_client_id = "anthropic-client";
    e.oauth.openai_token_url = server_->url() + "/openai/token";
    SetEndpoints(e);
  }
  void TearDown() override { SetEndpoints(saved_); }

  auth::Store Store() { return auth::Store(AuthPath()); }
  void StoreToken(std::string_view provider, const auth::OAuthToken& t) {
    ASSERT_TRUE(Store().SetOAuth(provider, t).has_value());
  }
  // Goes through a new Store for the check; a failed load gives an empty record.
  auth::Credentials Stored() { return Store().Load().value_or(auth::Credentials{}); }
  void WriteKimiCLI(std::string_view json) {
    auto dir = env_.home() / ".kimi" / "credentials";
    std::filesystem::create_directories(dir);
    ASSERT_TRUE(fsx::WriteFile(dir / "kimi-code.json", json).has_value());
  }

  clitest::HarnessEnv env_;
  std::unique_ptr<FakeHttpServer> server_;
  Endpoints saved_;
};

TEST_F(Credentials, EnvironmentAndFile) {
  struct Case {
    std::string name;
    std::string provider, explicit_key;
    std::vector<std::pair<std::string, std::string>> env;
    std::function<void(Credentials&)> file;
    std::string credential, method, account, error;
  };
  // The token is filed under "openai", and the rows below show who may use it: "openai-codex"
  // resolves it together with its account, while "openai" reports no credential.
  auto codex_file = [](Credentials& t) { t.StoreToken("openai", Token("oa-access", "", std::chrono::hours(1), "acct-1")); };
  // An explicit key comes first, then environment variables, then the stored file. An empty
  // variable is skipped, which is how MOONSHOT_API_KEY is reached. "<adc>" and "<aws>" are markers
  // returned in place of a key when the environment points at a credential file or profile.
  const Case cases[] = {
      {"explicit key wins for bedrock", "amazon-bedrock", "k1", {{"AWS_PROFILE", "p"}}, nullptr, "k1", "apikey", "", ""},
      {"explicit key wins for codex", "openai-codex", "k2", {}, codex_file, "k2", "apikey", "", ""},
      {"kimi second variable", "kimi", "", {{"KIMI_API_KEY", ""}, {"MOONSHOT_API_KEY", "ms"}}, nullptr, "ms", "apikey",
       "", ""},
      {"anthropic oauth variable first", "anthropic", "", {{"ANTHROPIC_OAUTH_TOKEN", "ot"}, {"ANTHROPIC_API_KEY", "ak"}},
       nullptr, "ot", "oauth", "", ""},
      {"codex generic variable", "openai-codex", "", {{"OPENAI_CODEX_API_KEY", "cx"}}, codex_file, "cx", "apikey", "",
       ""},
      {"custom generic variable", "my-llm", "", {{"MY_LLM_API_KEY", "mine"}}, nullptr, "mine", "apikey", "", ""},
      {"vertex adc", "google-vertex", "", {{"GOOGLE_APPLICATION_CREDENTIALS", "/x.json"}}, nullptr, "<adc>", "apikey",
       "", ""},
      {"bedrock chain", "amazon-bedrock", "", {{"AWS_PROFILE", "dev"}}, nullptr, "<aws>", "apikey", "", ""},
      {"openai ignores its token", "openai", "", {}, codex_file, "", "", "", "no credential for openai"},
      {"codex uses the openai token", "openai-codex", "", {}, codex_file, "oa-access", "oauth", "acct-1", ""},
      {"additional entry", "groq", "", {},
       [](Credentials& t) { ASSERT_TRUE(t.Store().SetAPIKey("groq", "gq").has_value()); }, "gq", "apikey", "", ""},
      {"expired anthropic token without refresh token", "anthropic", "", {},
       [](Credentials& t) { t.StoreToken("anthropic", Token("old", "", -std::chrono::hours(1))); }, "old", "oauth", "",
       ""},
      {"expired copilot token as stored", "github-copilot", "", {},
       [](Credentials& t) { t.StoreToken("github-copilot", Token("gh", "r", -std::chrono::hours(1))); }, "gh", "oauth",
       "", ""},
      {"nothing at all", "deepseek", "", {}, nullptr, "", "", "", "no credential for deepseek"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A token stored by an earlier row could otherwise answer for this one. Removing a file that
    // does not exist is not an error.
    std::filesystem::remove(AuthPath());
    talmo::testsupport::ScopedEnv env;
    for (const auto& [k, v] : c.env) env.Set(k, v);
    if (c.file) c.file(*this);
    auto r = ResolveCredentialFull(c.provider, c.explicit_key);
    if (!c.error.empty()) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().Text(), c.error);
      continue;
    }
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    EXPECT_EQ(r->credential, c.credential);
    EXPECT_EQ(r->method, c.method);
    EXPECT_EQ(r->account_id, c.account);
  }
  // Two rows hold expired tokens, yet no request was made: anthropic's has no refresh token to
  // spend, and copilot's is returned as stored even though it has one.
  EXPECT_EQ(server_->RequestCount(), 0u);
}

TEST_F(Credentials, DamagedFileFailsResolution) {
  std::filesystem::create_directories(env_.pellix_home());
  ASSERT_TRUE(fsx::WriteFile(AuthPath(), "{nope").has_value());
  // Damage is reported, not treated as an absent login, and the message names the file.
  auto r = ResolveCredentialFull("anthropic", "");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text().rfind("parse " + AuthPath() + ": ", 0), 0u) << r.error().Text();
}

// The Kimi command-line login without "expires_at" counts as expired: it is refreshed at first use
// and the new token is stored under "kimi" in the harness's own file.
TEST_F(Credentials, KimiCLITokenRefreshedAndPersisted) {
  WriteKimiCLI(R"({"access_token":"cli-access","refresh_token":"cli-refresh","token_type":"Bearer"})");
  server_->On("POST", "/kimi/token",
              {Reply::Json(200, R"({"access_token":"new-access","refresh_token":"new-refresh","expires_in":3600})")});
  auto r = ResolveCredentialFull("kimi", "");
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(r->credential, "new-access");
  EXPECT_EQ(r->method, "oauth");
  // This is an ASSERT because the next line indexes the first request. The body's fields are
  // searched for separately, so their order does not matter.
  ASSERT_EQ(server_->RequestCount(), 1u);
  const std::string body = server_->Requests()[0].body;
  EXPECT_NE(body.find("grant_type=refresh_token"), std::string::npos) << body;
  EXPECT_NE(body.find("refresh_token=cli-refresh"), std::string::npos) << body;
  EXPECT_NE(body.find("client_id=kimi-client"), std::string::npos) << body;

  auth::Credentials c = Stored();
  ASSERT_TRUE(c.Kimi.OAuth.has_value());
  EXPECT_EQ(c.Kimi.OAuth->AccessToken, "new-access");
  EXPECT_EQ(c.Kimi.OAuth->RefreshToken, "new-refresh");
  EXPECT_FALSE(c.Kimi.OAuth->Expired());
  // From now on the stored copy answers; the endpoint is not asked again.
  auto again = ResolveCredentialFull("kimi", "");
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->credential, "new-access");
  EXPECT_EQ(server_->RequestCount(), 1u);
}

TEST_F(Credentials, KimiCLIFallbackMarker) {
  WriteKimiCLI(R"({"access_token":"cli-access","expires_at":4102444800.5})");
  auto t = loadKimiCodeCLIToken();
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(t->ClientID, "kimi-client");
  // The fraction in the expiry is kept: .5 becomes 500 ms.
  EXPECT_EQ(t->Expiry->time.time_since_epoch(), std::chrono::seconds(4102444800) + std::chrono::milliseconds(500));
  ASSERT_TRUE(SetKimiCLIFallbackDisabled(true).has_value());
  EXPECT_EQ(fsx::ReadFile(KimiCLIFallbackDisabledPath()).value_or(""), "disabled\n");
  // While the marker file exists, both the resolver and the token loader ignore the command-line
  // login, although its file is still in place.
  auto r = ResolveCredentialFull("kimi", "");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "no credential for kimi");
  EXPECT_FALSE(loadOAuthToken("kimi").has_value());
  ASSERT_TRUE(SetKimiCLIFallbackDisabled(false).has_value());
  ASSERT_TRUE(SetKimiCLIFallbackDisabled(false).has_value());  // already gone: no error
  EXPECT_TRUE(loadOAuthToken("kimi").has_value());
}

// A fuzz finding: an expiry centuries ahead overflowed the nanosecond clock.
TEST_F(Credentials, KimiCLIExpiryFarAheadIsHeldAtTheClocksEnd) {
  // A signed 64-bit count of nanoseconds ends near 9,223,372,036 seconds. The value here, about 17
  // billion seconds, is beyond that and is held at 9,000,000,000, which still lies ahead, so the
  // token is not expired.
  WriteKimiCLI(R"({"access_token":"a","expires_at":16999999992.5})");
  auto t = loadKimiCodeCLIToken();
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(t->Expiry->time.time_since_epoch(), std::chrono::seconds(9000000000));
  EXPECT_FALSE(t->Expired());
}

TEST_F(Credentials, RefreshErrors) {
  auto nil = refreshIfExpired("kimi", std::nullopt);
  ASSERT_TRUE(nil.error.has_value());
  EXPECT_EQ(nil.error->Text(), "nil token");

  const auth::OAuthToken expired = Token("a", "r", -std::chrono::hours(1));
  // On this failure and the refused refresh below, the result carries the token that was passed in
  // next to the error.
  auto unknown = refreshIfExpired("google", expired);
  EXPECT_EQ(unknown.error->Text(), "unknown provider \"google\"");
  EXPECT_EQ(unknown.token, expired);

  auto no_refresh = refreshIfExpired("kimi", Token("a", "", -std::chrono::hours(1)));
  EXPECT_EQ(no_refresh.error->Text(),
            "kimi oauth token expired and no refresh_token available — run /login again");

  server_->On("POST", "/kimi/token", {Reply::Json(400, R"({"error":"invalid_grant"})")});
  auto failed = refreshIfExpired("kimi", expired);
  ASSERT_TRUE(failed.error.has_value());
  EXPECT_EQ(failed.error->Text().rfind("refresh kimi: ", 0), 0u) << failed.error->Text();
  EXPECT_EQ(failed.token, expired);
  EXPECT_FALSE(Stored().Kimi.OAuth.has_value());  // nothing written

  const auth::OAuthToken fresh = Token("f", "r", std::chrono::hours(1));
  auto unchanged = refreshIfExpired("kimi", fresh);
  EXPECT_FALSE(unchanged.error.has_value());
  EXPECT_EQ(unchanged.token, fresh);
}

// A token another run already refreshed (and whose refresh token it rotated) is used as stored:
// the stale copy in hand is neither refreshed nor written back.
TEST_F(Credentials, RotatedTokenIsNotOverwritten) {
  const auth::OAuthToken stale = Token("old-access", "old-refresh", -std::chrono::hours(1));
  const auth::OAuthToken rotated = Token("rotated-access", "rotated-refresh", std::chrono::hours(1));
  StoreToken("anthropic", rotated);
  // The endpoint is set to refuse, so an attempt to spend the stale refresh token would not pass
  // unnoticed; the zero request count confirms none was made.
  server_->On("POST", "/anthropic/token", {Reply::Json(400, R"({"error":"invalid_grant"})")});
  TokenRefresh r = refreshIfExpired("anthropic", stale);
  EXPECT_FALSE(r.error.has_value()) << r.error->Text();
  EXPECT_EQ(r.token.AccessToken, "rotated-access");
  EXPECT_EQ(server_->RequestCount(), 0u);
  EXPECT_EQ(Stored().Anthropic.OAuth, rotated);

  // When the stored token is also expired, its (newer) refresh token is the one spent.
  StoreToken("anthropic", Token("older", "newest-refresh", -std::chrono::minutes(5)));
  // This reply has no refresh_token, so the one just spent is carried over into the new token;
  // without that the login could not be renewed again.
  server_->On("POST", "/anthropic/token", {Reply::Json(200, R"({"access_token":"n","expires_in":3600})")});
  TokenRefresh n = refreshIfExpired("anthropic", stale);
  EXPECT_FALSE(n.error.has_value());
  EXPECT_EQ(n.token.AccessToken, "n");
  EXPECT_EQ(n.token.RefreshToken, "newest-refresh");
  ASSERT_EQ(server_->RequestCount(), 1u);
  EXPECT_NE(server_->Requests()[0].body.find("newest-refresh"), std::string::npos);
}

// Two runs that find the same expired token refresh it once; the second takes the first's result.
TEST_F(Credentials, ConcurrentRefreshesSpendTheRefreshTokenOnce) {
  StoreToken("anthropic", Token("old", "r1", -std::chrono::hours(1)));
  // The 200 ms delay keeps the first refresh in progress while the other threads arrive. The
  // second reply is a refusal, and a thread that sent its own request would also raise the request
  // count above one.
  Reply slow = Reply::Json(200, R"({"access_token":"new","refresh_token":"r2","expires_in":3600})");
  slow.delay = std::chrono::milliseconds(200);
  server_->On("POST", "/anthropic/token", {slow, Reply::Json(400, R"({"error":"invalid_grant"})")});
  std::string got[4];
  std::vector<std::thread> threads;
  for (auto& g : got) {
    // Each thread writes to its own array element, so no lock is needed, and the elements are read
    // after the joins. An error's text goes into the same slot so that a failed comparison shows
    // the cause.
    threads.emplace_back([&g] {
      auto r = ResolveCredentialFull("anthropic", "");
      g = r ? r->credential : r.error().Text();
    });
  }
  for (auto& t : threads) t.join();
  for (const auto& g : got) EXPECT_EQ(g, "new");
  EXPECT_EQ(server_->RequestCount(), 1u);
  EXPECT_EQ(Stored().Anthropic.OAuth->RefreshToken, "r2");
}

TEST_F(Credentials, EnvVarNames) {
  // Letters become upper case and dashes become underscores; digits stay. The resolver looks for
  // such a name with _API_KEY added, so "my-llm" is read from MY_LLM_API_KEY.
  EXPECT_EQ(normalizeCustomProviderEnvVar("my-llm-2"), "MY_LLM_2");
  EXPECT_EQ(normalizeCustomProviderEnvVar("openai-codex"), "OPENAI_CODEX");
}

}  // namespace
}  // namespace pellix::cli
