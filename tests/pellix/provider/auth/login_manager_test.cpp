#include "pellix/provider/auth/login_manager.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <vector>

#include "base/fs.h"
#include "base/url.h"
#include "login_http_client.h"
#include "pellix/provider/auth/probe.h"
#include "support/fake_http_server.h"

namespace pellix::provider::auth {

void PrintTo(const Event& e, std::ostream* os) {
  *os << "{" << e.Kind << " " << e.Provider << " " << e.Method << " " << e.URL << " " << e.Message << "}";
}

namespace {

using talmo::testsupport::FakeHttpServer;
using talmo::testsupport::RecordedRequest;
using talmo::testsupport::Reply;
using testing::Get;
using testing::HiddenField;
using testing::PostForm;

const char kToken[] = R"({"access_token":"at-1","refresh_token":"rt-1","token_type":"Bearer","expires_in":3600})";

// The query value `key` of a URL.
std::string QueryValue(const std::string& u, std::string_view key) {
  auto parsed = base::url::Parse(u);
  return parsed ? ParseQuery(parsed->query).Get(key) : "";
}

// A manager over a credential file in a temporary folder, with every endpoint on a fake server,
// redirect listeners on ports the system picks, a recording browser and a fake key probe.
class ManagerTest : public ::testing::Test {
 protected:
  ManagerTest() {
    settings_.anthropic_authorize_url = srv_->url() + "/oauth/authorize";
    settings_.anthropic_token_url = srv_->url() + "/v1/oauth/token";
    settings_.anthropic_console_token_url = srv_->url() + "/console/v1/oauth/token";
    settings_.anthropic_console_redirect_url = "https://console.example/oauth/code/callback";
    settings_.anthropic_client_id = "anthropic-client";
    settings_.openai_authorize_url = srv_->url() + "/oauth/authorize";
    settings_.openai_token_url = srv_->url() + "/oauth/token";
    settings_.openai_client_id = "app_openai";
    settings_.kimi_device_authorization_url = srv_->url() + "/api/oauth/device_authorization";
    settings_.kimi_token_url = srv_->url() + "/api/oauth/token";
    settings_.kimi_client_id = "kimi-client";
    settings_.github_device_code_url = srv_->url() + "/login/device/code";
    settings_.github_access_token_url = srv_->url() + "/login/oauth/access_token";
    settings_.github_client_id = "gh-client";
    Make();
  }
  ~ManagerTest() override { SetExtraAPIKeyProviders({}); }

  void Make(std::chrono::nanoseconds callback_timeout = std::chrono::minutes(10)) {
    mgr_.reset();
    ManagerOptions o;
    o.settings = &settings_;
    o.browser = [this](const std::string& u) -> base::Result<void> {
      std::lock_guard lk(mu_);
      opened_.push_back(u);
      return {};
    };
    o.probe = [](const base::Context&, std::string_view p, std::string_view key) -> base::Result<void> {
      if (key == "good-key") return {};
      return base::Fail(std::string(p) + " rejected the key (http 401)");
    };
    o.device.settings = &settings_;
    // A device login that is still pending waits until it is cancelled.
    o.device.wait = [](const base::Context& ctx, std::chrono::nanoseconds) -> base::Result<void> {
      ctx.Wait();
      return base::Fail(*ctx.Err());
    };
    o.redirect_address = std::pair{std::string("127.0.0.1"), 0};
    o.callback_timeout = callback_timeout;
    mgr_ = NewManager(store_, std::move(o));
    events_ = mgr_->Events();
  }

  // The next event other than "browser_open".
  Event Next() {
    for (;;) {
      auto e = events_->ReceiveFor(std::chrono::seconds(20));
      if (!e) return Event{.Kind = "none"};
      if (e->Kind != "browser_open") return *e;
      std::lock_guard lk(mu_);
      browser_events_.push_back(e->URL);
    }
  }
  // Ends the manager (joining its tasks) and returns the events left, "browser_open" left out.
  std::vector<Event> Finish() {
    mgr_.reset();
    std::vector<Event> out;
    while (auto e = events_->TryReceive()) {
      if (e->Kind != "browser_open") out.push_back(*e);
    }
    return out;
  }
  std::vector<std::string> Opened() {
    std::lock_guard lk(mu_);
    return opened_;
  }
  Credentials Saved() { return store_.Load().value(); }
  size_t TokenRequests(std::string_view path) { return srv_->RequestCount(path); }

  std::unique_ptr<FakeHttpServer> srv_ = FakeHttpServer::Start();
  Settings settings_;
  talmo::base::fs::TempDir dir_{"pellix-login"};
  auth::Store store_{dir_.path() / "auth.json"};
  std::mutex mu_;
  std::vector<std::string> opened_;
  std::vector<std::string> browser_events_;
  std::unique_ptr<Manager> mgr_;
  std::shared_ptr<base::Channel<Event>> events_;
};

TEST_F(ManagerTest, APIKeyLogin) {
  auto u = mgr_->StartAPIKey("groq");
  ASSERT_TRUE(u) << u.error().Text();
  EXPECT_TRUE(u->starts_with("http://127.0.0.1:")) << *u;
  EXPECT_TRUE(u->ends_with("/apikey?provider=groq"));
  EXPECT_EQ(Next(), (Event{.Kind = "started", .Provider = "groq", .Method = "apikey", .URL = *u}));
  const int port = std::stoi(u->substr(17));

  // The browser: the page, then the form posted back with its token.
  const std::string token = HiddenField(Get(port, "/apikey?provider=groq").body, "form_token");
  ASSERT_EQ(PostForm(port, "/apikey", "provider=groq&api_key=bad&form_token=" + token).status, 400);
  EXPECT_EQ(Next(), (Event{.Kind = "error", .Provider = "groq", .Method = "apikey",
                           .Message = "groq rejected the key (http 401)"}));
  EXPECT_FALSE(Saved().Has("groq"));
  // Without the token nothing is probed, queued or saved.
  ASSERT_EQ(PostForm(port, "/apikey", "provider=groq&api_key=good-key").status, 403);
  // The server's unused redirect route never writes the store, even with a code for a built-in slot.
  ASSERT_EQ(Get(port, "/callback?provider=openai&code=c&state=s").status, 200);
  ASSERT_EQ(Get(port, "/callback?provider=openai&error=x").status, 400);
  ASSERT_EQ(PostForm(port, "/apikey", "provider=groq&api_key=good-key&form_token=" + token).status, 200);
  // Results are handled in order: the next event is the good key's.
  EXPECT_EQ(Next(), (Event{.Kind = "success", .Provider = "groq", .Method = "apikey"}));
  EXPECT_EQ(Saved().Get("groq")->APIKey, "good-key");
  EXPECT_FALSE(Saved().Has("openai"));

  // A second login shares the server.
  auto u2 = mgr_->StartAPIKey("anthropic");
  ASSERT_TRUE(u2);
  EXPECT_EQ(u2->substr(0, u2->find("/apikey")), u->substr(0, u->find("/apikey")));
  EXPECT_EQ(Next().Kind, "started");
  EXPECT_EQ(Finish(), std::vector<Event>{});
  std::vector<std::string> opened = Opened();
  std::sort(opened.begin(), opened.end());  // each URL opens on its own task
  EXPECT_EQ(opened, (std::vector<std::string>{*u2, *u}));
}

TEST_F(ManagerTest, CloseShutsTheLoginWebServerAndALaterLoginMakesANewOne) {
  auto u = mgr_->StartAPIKey("groq");
  ASSERT_TRUE(u);
  mgr_->Close();
  EXPECT_EQ(Get(std::stoi(u->substr(17)), "/").status, 0);
  auto again = mgr_->StartAPIKey("groq");
  ASSERT_TRUE(again);
  EXPECT_EQ(Get(std::stoi(again->substr(17)), "/apikey?provider=groq").status, 200);
}

TEST_F(ManagerTest, APIKeyProviderMustBeListed) {
  SetExtraAPIKeyProviders({"my-llm"});
  auto bad = mgr_->StartAPIKey("openai-codex");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), apiKeyProviderMessage());
  EXPECT_EQ(bad.error().Text().find("my-llm"), std::string::npos);
  EXPECT_TRUE(mgr_->StartAPIKey("my-llm"));
  EXPECT_EQ(Next().Provider, "my-llm");
}

TEST_F(ManagerTest, BrowserOAuthLoginSavesIntoTheSlotAndReportsTheRequestedId) {
  srv_->On("POST", "/oauth/token", {Reply::Json(200, kToken)});
  auto u = mgr_->StartOAuth("openai-codex");
  ASSERT_TRUE(u) << u.error().Text();
  EXPECT_EQ(Next(), (Event{.Kind = "started", .Provider = "openai-codex", .Method = "oauth", .URL = *u}));
  const std::string redirect = QueryValue(*u, "redirect_uri");
  const std::string state = QueryValue(*u, "state");
  ASSERT_TRUE(redirect.starts_with("http://127.0.0.1:")) << redirect;
  ASSERT_EQ(state.size(), 32u);

  const int port = std::stoi(redirect.substr(17));
  auto page = Get(port, "/auth/callback?code=the-code&state=" + state);
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("logged in to openai"), std::string::npos);
  EXPECT_EQ(Next(), (Event{.Kind = "success", .Provider = "openai-codex", .Method = "oauth"}));
  ASSERT_TRUE(Saved().OpenAI.OAuth);
  EXPECT_EQ(Saved().OpenAI.OAuth->AccessToken, "at-1");
  const RecordedRequest req = srv_->Requests().at(0);
  EXPECT_NE(req.body.find("code=the-code"), std::string::npos);
  EXPECT_NE(req.body.find("redirect_uri=" + base::url::QueryEscape(redirect)), std::string::npos);
  EXPECT_NE(req.body.find("code_verifier="), std::string::npos);
  // The listener is shut once the login is over.
  EXPECT_EQ(Get(port, "/auth/callback?code=x").status, 0);
  EXPECT_EQ(Opened(), std::vector<std::string>{*u});
}

TEST_F(ManagerTest, ARedirectWithAnotherStateIsRefused) {
  auto u = mgr_->StartOAuth("anthropic");
  ASSERT_TRUE(u);
  EXPECT_EQ(Next().Kind, "started");
  const int port = std::stoi(QueryValue(*u, "redirect_uri").substr(17));
  auto page = Get(port, "/callback?code=stolen&state=" + std::string(32, '0'));
  EXPECT_EQ(page.status, 400);
  EXPECT_EQ(Next(), (Event{.Kind = "error", .Provider = "anthropic", .Method = "oauth", .Message = "state mismatch"}));
  EXPECT_EQ(TokenRequests("/v1/oauth/token"), 0u);
  EXPECT_FALSE(Saved().Has("anthropic"));
}

TEST_F(ManagerTest, ANewBrowserLoginEndsTheWaitingOneSilently) {
  auto first = mgr_->StartOAuth("anthropic");
  ASSERT_TRUE(first);
  const int first_port = std::stoi(QueryValue(*first, "redirect_uri").substr(17));
  auto second = mgr_->StartOAuth("openai");
  ASSERT_TRUE(second);
  EXPECT_EQ(Get(first_port, "/callback?code=c").status, 0) << "the first listener is shut";
  mgr_->CancelOAuth();
  const int second_port = std::stoi(QueryValue(*second, "redirect_uri").substr(17));
  EXPECT_EQ(Get(second_port, "/auth/callback?code=c").status, 0);
  EXPECT_EQ(Finish(), (std::vector<Event>{{.Kind = "started", .Provider = "anthropic", .Method = "oauth", .URL = *first},
                                           {.Kind = "started", .Provider = "openai", .Method = "oauth", .URL = *second}}));
}

TEST_F(ManagerTest, NoRedirectInTimeIsOneTimeoutError) {
  Make(std::chrono::milliseconds(50));
  ASSERT_TRUE(mgr_->StartOAuth("anthropic"));
  EXPECT_EQ(Next().Kind, "started");
  EXPECT_EQ(Next(), (Event{.Kind = "error", .Provider = "anthropic", .Method = "oauth",
                           .Message = "timeout waiting for callback"}));
  EXPECT_EQ(Finish(), std::vector<Event>{});
}

TEST_F(ManagerTest, PastedCodeLogin) {
  auto none = mgr_->CompleteManualOAuth(base::Context::Background(), "code#state");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Text(), "no manual oauth flow in progress");

  srv_->On("POST", "/console/v1/oauth/token", {Reply::Json(400, R"({"error":"invalid_grant"})"), Reply::Json(200, kToken)});
  auto u = mgr_->StartManualOAuth("anthropic");
  ASSERT_TRUE(u) << u.error().Text();
  EXPECT_EQ(Next(), (Event{.Kind = "started", .Provider = "anthropic", .Method = "oauth", .URL = *u}));
  EXPECT_EQ(QueryValue(*u, "redirect_uri"), "https://console.example/oauth/code/callback");
  const std::string state = QueryValue(*u, "state");
  EXPECT_TRUE(Opened().empty()) << "no browser for a pasted-code login";

  EXPECT_EQ(mgr_->CompleteManualOAuth(base::Context::Background(), "  \n").error().Text(), "empty code");
  // A code pasted with another login's state is not exchanged; the login stays pending.
  auto foreign = mgr_->CompleteManualOAuth(base::Context::Background(), "code-1#" + std::string(32, 'f'));
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error().Text(), "oauth state mismatch");
  EXPECT_EQ(Next(), (Event{.Kind = "error", .Provider = "anthropic", .Method = "oauth", .Message = "oauth state mismatch"}));
  EXPECT_EQ(TokenRequests("/console/v1/oauth/token"), 0u);
  // A refused exchange leaves it pending too.
  auto refused = mgr_->CompleteManualOAuth(base::Context::Background(), "code-1#" + state);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "token http 400: invalid_grant");
  EXPECT_EQ(Next().Message, "token http 400: invalid_grant");
  // A bare code goes with the remembered state.
  ASSERT_TRUE(mgr_->CompleteManualOAuth(base::Context::Background(), " code-2 "));
  EXPECT_EQ(Next(), (Event{.Kind = "success", .Provider = "anthropic", .Method = "oauth"}));
  EXPECT_EQ(Saved().Anthropic.OAuth->AccessToken, "at-1");
  const std::string body = srv_->Requests().at(1).body;
  EXPECT_NE(body.find("\"code\":\"code-2\""), std::string::npos) << body;
  EXPECT_NE(body.find("\"state\":\"" + state + "\""), std::string::npos) << body;
  EXPECT_EQ(mgr_->CompleteManualOAuth(base::Context::Background(), "code-3").error().Text(),
            "no manual oauth flow in progress");
}

TEST_F(ManagerTest, PastedRedirectURLOfTheRightLogin) {
  srv_->On("POST", "/oauth/token", {Reply::Json(200, kToken)});
  auto u = mgr_->StartManualOAuth("openai-codex");
  ASSERT_TRUE(u);
  EXPECT_EQ(Next().Kind, "started");
  const std::string state = QueryValue(*u, "state");
  ASSERT_TRUE(mgr_->CompleteManualOAuth(base::Context::Background(),
                                        "http://localhost:1455/auth/callback?code=abc&state=" + state));
  EXPECT_EQ(Next(), (Event{.Kind = "success", .Provider = "openai-codex", .Method = "oauth"}));
  EXPECT_TRUE(Saved().OpenAI.OAuth);
}

TEST_F(ManagerTest, KimiDeviceLoginsReplaceEachOther) {
  int n = 0;
  srv_->On("POST", "/api/oauth/device_authorization", [&n](const RecordedRequest&) {
    ++n;
    return Reply::Json(200, "{\"user_code\":\"U" + std::to_string(n) + "\",\"device_code\":\"D" + std::to_string(n) +
                                "\",\"verification_uri\":\"https://k.example\",\"verification_uri_complete\":"
                                "\"https://k.example/?c=U" + std::to_string(n) + "\",\"expires_in\":600,\"interval\":5}");
  });
  srv_->On("POST", "/api/oauth/token", [](const RecordedRequest& r) {
    if (r.body.find("device_code=D2") != std::string::npos) return Reply::Json(200, kToken);
    return Reply::Json(400, R"({"error":"authorization_pending"})");
  });
  auto first = mgr_->StartOAuth("kimi");
  ASSERT_TRUE(first) << first.error().Text();
  EXPECT_EQ(*first, "https://k.example/?c=U1");
  EXPECT_EQ(Next(), (Event{.Kind = "started", .Provider = "kimi", .Method = "oauth", .URL = *first}));
  ASSERT_TRUE(srv_->WaitForRequests(2));  // the first login polls, then waits
  auto second = mgr_->StartManualOAuth("kimi");
  ASSERT_TRUE(second);
  EXPECT_EQ(Next(), (Event{.Kind = "started", .Provider = "kimi", .Method = "oauth", .URL = "https://k.example/?c=U2"}));
  EXPECT_EQ(Next(), (Event{.Kind = "success", .Provider = "kimi", .Method = "oauth"}));
  EXPECT_EQ(Saved().Kimi.OAuth->AccessToken, "at-1");
  EXPECT_EQ(Finish(), std::vector<Event>{}) << "the first login ends without an event";
  std::vector<std::string> opened = Opened();
  std::sort(opened.begin(), opened.end());  // each URL opens on its own task
  EXPECT_EQ(opened, (std::vector<std::string>{*first, *second}));
}

TEST_F(ManagerTest, GitHubDeviceLogin) {
  srv_->On("POST", "/login/device/code",
           {Reply::Json(200, R"({"device_code":"dc","user_code":"AB CD","verification_uri":"https://gh.example/device","expires_in":900,"interval":5})"),
            Reply::Text(503, "busy")});
  srv_->On("POST", "/login/oauth/access_token", {Reply::Json(200, R"({"error":"access_denied"})")});
  auto u = mgr_->StartOAuth("github-copilot");
  ASSERT_TRUE(u) << u.error().Text();
  EXPECT_EQ(*u, "https://gh.example/device?user_code=AB+CD");
  EXPECT_EQ(Next(), (Event{.Kind = "started", .Provider = "github-copilot", .Method = "oauth", .URL = *u}));
  const Event failed = Next();
  EXPECT_EQ(failed.Kind, "error");
  EXPECT_EQ(failed.Provider, "github-copilot");
  EXPECT_FALSE(failed.Message.empty());
  // A failed device request is returned, without an event.
  EXPECT_FALSE(mgr_->StartGitHubCopilotDeviceOAuth());
  EXPECT_EQ(Finish(), std::vector<Event>{});
  EXPECT_FALSE(Saved().Has("github-copilot"));
}

TEST_F(ManagerTest, RefusedOAuthProviders) {
  struct Case {
    std::string id, err;
  } cases[] = {
      {"google", "google login is api-key only; use api key login for gemini"},
      {"deepseek", "deepseek login is api-key only; use api key login"},
      {"groq", "provider must be anthropic, openai, openai-codex, kimi, github-copilot, deepseek, or google"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(mgr_->StartOAuth(c.id).error().Text(), c.err);
    EXPECT_EQ(mgr_->StartManualOAuth(c.id).error().Text(), c.err);
  }
  EXPECT_EQ(Finish(), std::vector<Event>{});
}

// A build without a provider's client id refuses its subscription login with the way to supply
// one, rather than opening an authorize page with an empty client_id.
TEST_F(ManagerTest, SubscriptionLoginsWithoutAClientIDSaySo) {
  settings_.anthropic_client_id.clear();
  settings_.openai_client_id.clear();
  settings_.kimi_client_id.clear();
  settings_.github_client_id.clear();
  struct Case {
    std::string id, option;
  } cases[] = {{"anthropic", "PELLIX_ANTHROPIC_CLIENT_ID"},
               {"openai-codex", "PELLIX_OPENAI_CLIENT_ID"},
               {"kimi", "PELLIX_KIMI_CLIENT_ID"},
               {"github-copilot", "PELLIX_GITHUB_CLIENT_ID"}};
  for (const Case& c : cases) {
    const std::string want = c.id + " subscription login is not available: this build has no OAuth client id "
                                    "configured for it (configure the build with -D" +
                             c.option + "=<client id>); use api key login instead";
    EXPECT_EQ(mgr_->StartOAuth(c.id).error().Text(), want);
    EXPECT_EQ(mgr_->StartManualOAuth(c.id).error().Text(), want);
  }
  EXPECT_EQ(Finish(), std::vector<Event>{});
  EXPECT_TRUE(Opened().empty());
  EXPECT_TRUE(srv_->Requests().empty());
}

// A key pasted into the dialog is tried like one entered on the login page, then stored.
TEST_F(ManagerTest, PastedAPIKeyIsProbedThenSaved) {
  auto bad = mgr_->SaveAPIKey(base::Context::Background(), "groq", " bad ");
  ASSERT_FALSE(bad);
  EXPECT_EQ(Next(), (Event{.Kind = "error", .Provider = "groq", .Method = "apikey",
                           .Message = "groq rejected the key (http 401)"}));
  EXPECT_FALSE(Saved().Has("groq"));
  EXPECT_EQ(mgr_->SaveAPIKey(base::Context::Background(), "groq", " \n").error().Text(), "empty api key");
  EXPECT_FALSE(mgr_->SaveAPIKey(base::Context::Background(), "not-a-provider", "good-key"));
  ASSERT_TRUE(mgr_->SaveAPIKey(base::Context::Background(), "groq", "good-key\n"));
  EXPECT_EQ(Next(), (Event{.Kind = "success", .Provider = "groq", .Method = "apikey"}));
  EXPECT_EQ(Saved().Get("groq")->APIKey, "good-key");
}

// A dismissed login takes no later paste: nothing reaches the token endpoint.
TEST_F(ManagerTest, CancelForgetsThePendingPasteLogin) {
  ASSERT_TRUE(mgr_->StartManualOAuth("anthropic"));
  EXPECT_EQ(Next().Kind, "started");
  mgr_->CancelOAuth();
  auto late = mgr_->CompleteManualOAuth(base::Context::Background(), "sk-ant-api-key");
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().Text(), "no manual oauth flow in progress");
  EXPECT_EQ(TokenRequests("/console/v1/oauth/token"), 0u);
  EXPECT_EQ(Finish(), std::vector<Event>{});
}

TEST_F(ManagerTest, AFullEventQueueDropsNewEvents) {
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(mgr_->StartManualOAuth("anthropic"));
  EXPECT_EQ(events_->Size(), 16u);
}

TEST_F(ManagerTest, RefreshIfNeededPrefersAnAPIKey) {
  OAuthToken t{.AccessToken = "tok", .RefreshToken = "r"};
  ASSERT_TRUE(store_.SetOAuth("openai", t));
  ASSERT_TRUE(store_.SetAPIKey("openai", "sk-1"));
  auto r = mgr_->RefreshIfNeeded(base::Context::Background(), "openai");
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(*r, (std::pair<std::string, std::string>{"sk-1", "apikey"}));
  ASSERT_TRUE(store_.SetOAuth("anthropic", t));
  EXPECT_EQ(*mgr_->RefreshIfNeeded(base::Context::Background(), "anthropic"),
            (std::pair<std::string, std::string>{"tok", "oauth"}));
  EXPECT_EQ(mgr_->RefreshIfNeeded(base::Context::Background(), "kimi").error().Text(), "no credentials for kimi");
  EXPECT_EQ(mgr_->RefreshIfNeeded(base::Context::Background(), "nope").error().Text(), "unknown provider \"nope\"");

  OAuthToken old{.AccessToken = "old", .RefreshToken = "rt-0", .Expiry = base::ZonedTime{base::Now() - std::chrono::hours(1), 0}};
  ASSERT_TRUE(store_.SetOAuth("anthropic", old));
  srv_->On("POST", "/v1/oauth/token", {Reply::Json(200, R"({"access_token":"new","expires_in":3600})")});
  EXPECT_EQ(*mgr_->RefreshIfNeeded(base::Context::Background(), "anthropic"),
            (std::pair<std::string, std::string>{"new", "oauth"}));
  EXPECT_EQ(Saved().Anthropic.OAuth->RefreshToken, "rt-0");
  old.RefreshToken.clear();
  ASSERT_TRUE(store_.SetOAuth("anthropic", old));
  EXPECT_EQ(mgr_->RefreshIfNeeded(base::Context::Background(), "anthropic").error().Text(),
            "anthropic access token expired and no refresh token is available; please /login again");
}

TEST(ParseManualCodeInput, Forms) {
  struct Case {
    std::string in, code, state;
  } cases[] = {
      {"abc#st", "abc", "st"},
      {"abc#", "abc", ""},
      {"abc", "abc", ""},
      {"a#b#c", "a", "b#c"},
      {"https://h.example/cb?code=c%2B1&state=s&code=2", "c+1", "s"},
      {"http://localhost:1455/auth/callback?state=s#frag", "", "s"},
      {"https://bad host/?code=x#y", "https://bad host/?code=x", "y"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parseManualCodeInput(c.in), (std::pair{c.code, c.state})) << c.in;
  }
}

}  // namespace
}  // namespace pellix::provider::auth
