#include "pellix/provider/auth/oauth.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "base/encoding.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/json_decode.h"
#include "support/fake_http_server.h"

namespace pellix::provider::auth {
namespace {

namespace fs = talmo::base::fs;
namespace json = talmo::base::json;
using talmo::testsupport::FakeHttpServer;
using talmo::testsupport::RecordedRequest;
using talmo::testsupport::Reply;

bool IsURLSafe(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_'; });
}

Settings FakeSettings(const FakeHttpServer& srv) {
  Settings s;
  s.anthropic_authorize_url = srv.url() + "/oauth/authorize";
  s.anthropic_token_url = srv.url() + "/v1/oauth/token";
  s.anthropic_console_token_url = srv.url() + "/console/v1/oauth/token";
  s.anthropic_console_redirect_url = "https://console.example/oauth/code/callback";
  s.anthropic_client_id = "anthropic-client";
  s.openai_authorize_url = srv.url() + "/oauth/authorize";
  s.openai_token_url = srv.url() + "/oauth/token";
  s.openai_client_id = "app_openai";
  s.openai_auth_claim = "https://api.openai.com/auth";
  s.kimi_token_url = srv.url() + "/api/oauth/token";
  s.kimi_client_id = "kimi-client";
  return s;
}

TEST(PKCETest, RFC7636Vector) {
  // RFC 7636, appendix B.
  EXPECT_EQ(PKCEChallenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"), "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
}

TEST(PKCETest, FreshPairsAreWellFormed) {
  std::set<std::string> seen;
  for (int i = 0; i < 4; ++i) {
    auto p = NewPKCE();
    ASSERT_TRUE(p);
    EXPECT_EQ(p->Verifier.size(), 43u);
    EXPECT_TRUE(IsURLSafe(p->Verifier)) << p->Verifier;
    EXPECT_EQ(p->Challenge, PKCEChallenge(p->Verifier));
    EXPECT_EQ(p->Challenge.size(), 43u);
    seen.insert(p->Verifier);
  }
  EXPECT_EQ(seen.size(), 4u);
  auto h = RandomHex(16);
  ASSERT_TRUE(h);
  EXPECT_TRUE(std::regex_match(*h, std::regex("[0-9a-f]{32}"))) << *h;
}

TEST(OAuthProviderTest, RedirectURIs) {
  const Settings s = DefaultSettings();
  EXPECT_EQ(AnthropicOAuthProvider(s).RedirectURI(), "http://localhost:53692/callback");
  EXPECT_EQ(OpenAIOAuthProvider(s).RedirectURI(), "http://localhost:1455/auth/callback");
  EXPECT_EQ(AnthropicConsoleOAuthProvider(s).RedirectURI(), s.anthropic_console_redirect_url);
  OAuthProvider bare;
  bare.RedirectPath = "/cb";
  EXPECT_EQ(bare.RedirectURI(), "http://:0/cb");
  bare.RedirectPath = "http://x";
  EXPECT_EQ(bare.RedirectURI(), "http://x");
}

TEST(OAuthProviderTest, AuthorizeURLCarriesAnIndependentState) {
  const Settings s = DefaultSettings();
  const PKCE pkce{"dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk", "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM"};
  auto a1 = AnthropicOAuthProvider(s).AuthorizeURL(pkce);
  auto a2 = AnthropicOAuthProvider(s).AuthorizeURL(pkce);
  ASSERT_TRUE(a1 && a2);
  EXPECT_NE(a1->second, pkce.Verifier);
  EXPECT_TRUE(std::regex_match(a1->second, std::regex("[0-9a-f]{32}"))) << a1->second;
  EXPECT_NE(a1->second, a2->second);
  EXPECT_EQ(a1->first.find(pkce.Verifier), std::string::npos) << "the verifier never leaves in the URL";
  EXPECT_EQ(a1->first, s.anthropic_authorize_url + "?client_id=" + s.anthropic_client_id +
                           "&code=true&code_challenge=" + pkce.Challenge +
                           "&code_challenge_method=S256&redirect_uri=http%3A%2F%2Flocalhost%3A53692%2Fcallback"
                           "&response_type=code&scope=org%3Acreate_api_key+user%3Aprofile+user%3Ainference&state=" +
                           a1->second);

  auto o = OpenAIOAuthProvider(s).AuthorizeURL(pkce);
  ASSERT_TRUE(o);
  for (const char* part : {"id_token_add_organizations=true", "codex_cli_simplified_flow=true", "originator=pellix",
                           "scope=openid+profile+email+offline_access", "state="}) {
    EXPECT_NE(o->first.find(part), std::string::npos) << part;
  }
}

TEST(OAuthProviderTest, CheckState) {
  EXPECT_TRUE(CheckState("abc", "abc"));
  EXPECT_FALSE(CheckState("abc", "abd"));
  EXPECT_FALSE(CheckState("abc", ""));
  EXPECT_FALSE(CheckState("", ""));
  EXPECT_EQ(CheckState("abc", "x").error().Text(), "oauth state mismatch");
}

TEST(OAuthProviderTest, ExchangeSendsTheGrantInTheRecordsForm) {
  auto srv = FakeHttpServer::Start();
  srv->On("POST", "/v1/oauth/token", {Reply::Json(200, R"({"access_token":"at","refresh_token":"rt","token_type":"Bearer","expires_in":3600,"scope":"s"})")});
  srv->On("POST", "/oauth/token", {Reply::Json(200, R"({"access_token":"at2"})")});
  const Settings s = FakeSettings(*srv);
  const PKCE pkce{"verifier-1", "challenge"};

  const auto before = base::Now();
  auto t = AnthropicOAuthProvider(s).Exchange(base::Context::Background(), "the-code", "st", pkce);
  ASSERT_TRUE(t) << t.error().Text();
  EXPECT_EQ(t->AccessToken, "at");
  EXPECT_EQ(t->RefreshToken, "rt");
  EXPECT_EQ(t->TokenType, "Bearer");
  EXPECT_EQ(t->Scope, "s");
  EXPECT_EQ(t->ClientID, "anthropic-client");
  ASSERT_TRUE(t->Expiry);
  EXPECT_GE(t->Expiry->time, before + std::chrono::seconds(3600));
  EXPECT_LE(t->Expiry->time, base::Now() + std::chrono::seconds(3600));

  auto reqs = srv->Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].Header("Content-Type"), "application/json");
  EXPECT_EQ(reqs[0].Header("Accept"), "application/json");
  EXPECT_EQ(reqs[0].body,
            R"({"client_id":"anthropic-client","code":"the-code","code_verifier":"verifier-1","grant_type":"authorization_code","redirect_uri":"http://localhost:53692/callback","state":"st"})");

  auto o = OpenAIOAuthProvider(s).Exchange(base::Context::Background(), "c/d", "st", pkce);
  ASSERT_TRUE(o) << o.error().Text();
  EXPECT_FALSE(o->Expiry) << "no expires_in: never expires";
  reqs = srv->Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[1].Header("Content-Type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(reqs[1].body,
            "client_id=app_openai&code=c%2Fd&code_verifier=verifier-1&grant_type=authorization_code"
            "&redirect_uri=http%3A%2F%2Flocalhost%3A1455%2Fauth%2Fcallback");
}

TEST(OAuthProviderTest, TokenFailuresNeverQuoteTheReply) {
  struct Case {
    Reply reply;
    std::string want;
  };
  const std::vector<Case> cases = {
      {Reply::Text(400, " word \n"), "token http 400"},
      {Reply::Json(401, R"({"error":"invalid_grant","error_description":"bad code","refresh_token":"SECRET"})"),
       "token http 401: invalid_grant: bad code"},
      {Reply::Json(401, R"({"error":"invalid_grant","error_description":"bad\nFORGED: certified commit 0000"})"),
       "token http 401: invalid_grant: bad\\x0aFORGED: certified commit 0000"},
      {Reply::Json(200, "{}"), "empty access token in response"},
      {Reply::Json(200, R"({"refresh_token":"SECRET"})"), "empty access token in response"},
      {Reply::Json(200, R"({"access_token":"SECRET","expires_in":"soon"})"),
       "parse token response: field \"expires_in\": json: cannot unmarshal string into value of type int64"},
      {Reply::Text(200, "SECRET not json"), ""},
  };
  for (const Case& c : cases) {
    auto srv = FakeHttpServer::Start();
    srv->On("POST", "/oauth/token", {c.reply});
    auto t = OpenAIOAuthProvider(FakeSettings(*srv)).Refresh(base::Context::Background(), "rt");
    ASSERT_FALSE(t) << c.reply.body;
    const std::string text = t.error().Text();
    if (!c.want.empty()) {
      EXPECT_EQ(text, c.want);
    }
    if (c.want.empty()) {
      EXPECT_TRUE(text.starts_with("parse token response: ")) << text;
    }
    EXPECT_EQ(text.find("SECRET"), std::string::npos) << text;
  }
}

TEST(OAuthProviderTest, TransportFailureAndCancellation) {
  auto srv = FakeHttpServer::Start();
  Reply never;
  never.mode = Reply::Mode::kNeverAnswer;
  srv->On("POST", "/oauth/token", {never});
  auto rec = OpenAIOAuthProvider(FakeSettings(*srv));
  auto ctx = base::Context::WithCancel(base::Context::Background());
  std::jthread canceller([&] {
    srv->WaitForRequests(1);
    ctx.Cancel();
  });
  auto t = rec.Refresh(ctx, "rt");
  ASSERT_FALSE(t);
  EXPECT_TRUE(t.error().Text().starts_with("token request: ")) << t.error().Text();
  EXPECT_TRUE(t.error().Is(base::ErrorKind::kCanceled)) << t.error().Text();
}

std::string IDToken(std::string_view payload_json, bool padded_std) {
  const auto form = padded_std ? talmo::base::encoding::kStdBase64 : talmo::base::encoding::kRawURLBase64;
  return "h." + talmo::base::encoding::Base64Encode(payload_json, form) + ".sig";
}

TEST(OpenAIAccountTest, ExtractsTheAccountFromTheClaim) {
  const std::string claims = R"({"https://api.openai.com/auth":{"chatgpt_account_id":"acc-1"},"x":"??>"})";
  EXPECT_EQ(ExtractOpenAIAccountID(IDToken(claims, false)), "acc-1");
  EXPECT_EQ(ExtractOpenAIAccountID(IDToken(claims, true)), "acc-1");
  EXPECT_EQ(ExtractOpenAIAccountID("no-dot"), "");
  EXPECT_EQ(ExtractOpenAIAccountID(IDToken(R"({"https://api.openai.com/auth":{"chatgpt_account_id":5}})", false)), "");
  EXPECT_EQ(ExtractOpenAIAccountID(IDToken(R"({"https://api.openai.com/auth":"x"})", false)), "");
  EXPECT_EQ(ExtractOpenAIAccountID("a.!!!.b"), "");
}

TEST(OpenAIAccountTest, TokenReplyWithIDTokenFillsTheAccount) {
  auto srv = FakeHttpServer::Start();
  const std::string id = IDToken(R"({"https://api.openai.com/auth":{"chatgpt_account_id":"acc-9"}})", false);
  srv->On("POST", "/oauth/token", {Reply::Json(200, R"({"access_token":"a","id_token":")" + id + R"("})")});
  auto t = OpenAIOAuthProvider(FakeSettings(*srv)).Refresh(base::Context::Background(), "rt");
  ASSERT_TRUE(t) << t.error().Text();
  EXPECT_EQ(t->IDToken, id);
  EXPECT_EQ(t->AccountID, "acc-9");
}

class RefreshStoredTest : public ::testing::Test {
 protected:
  void Store(std::string_view provider, OAuthToken t) { ASSERT_TRUE(store_.SetOAuth(provider, t)); }
  static OAuthToken Expired(std::string refresh) {
    OAuthToken t{.AccessToken = "old", .RefreshToken = std::move(refresh), .IDToken = "idt", .AccountID = "acc"};
    t.Expiry = base::ZonedTime{base::Now() - std::chrono::hours(1), 0};
    return t;
  }
  fs::TempDir tmp_{"auth-refresh"};
  auth::Store store_{tmp_.path() / "auth.json"};
  std::unique_ptr<FakeHttpServer> srv_ = FakeHttpServer::Start();
};

TEST_F(RefreshStoredTest, RotatedRefreshTokenIsPersisted) {
  Store("anthropic", Expired("rt-1"));
  srv_->On("POST", "/v1/oauth/token", {Reply::Json(200, R"({"access_token":"new","refresh_token":"rt-2","expires_in":3600})")});
  auto t = RefreshStoredToken(base::Context::Background(), store_, "anthropic", AnthropicOAuthProvider(FakeSettings(*srv_)));
  ASSERT_TRUE(t) << t.error().Text();
  EXPECT_EQ(t->AccessToken, "new");
  auto c = store_.Load();
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->Anthropic.OAuth);
  EXPECT_EQ(c->Anthropic.OAuth->AccessToken, "new");
  EXPECT_EQ(c->Anthropic.OAuth->RefreshToken, "rt-2");
  EXPECT_EQ(c->Anthropic.OAuth->IDToken, "idt") << "kept from the old token";
  EXPECT_FALSE(c->Anthropic.OAuth->Expired());
  // The refresh sent the stored refresh token.
  auto body = json::Parse(srv_->Requests().at(0).body);
  ASSERT_TRUE(body);
  EXPECT_EQ((*body)["refresh_token"], "rt-1");
  EXPECT_EQ((*body)["grant_type"], "refresh_token");
}

TEST_F(RefreshStoredTest, ReplyWithoutRefreshTokenKeepsTheOld) {
  Store("openai", Expired("rt-1"));
  ASSERT_TRUE(store_.SetAPIKey("openai", "sk"));
  srv_->On("POST", "/oauth/token", {Reply::Json(200, R"({"access_token":"new","expires_in":60})")});
  auto t = RefreshStoredToken(base::Context::Background(), store_, "openai", OpenAIOAuthProvider(FakeSettings(*srv_)));
  ASSERT_TRUE(t) << t.error().Text();
  auto c = store_.Load();
  EXPECT_EQ(c->OpenAI.OAuth->RefreshToken, "rt-1");
  EXPECT_EQ(c->OpenAI.OAuth->AccountID, "acc");
  EXPECT_EQ(c->OpenAI.APIKey, "sk") << "the openai slot keeps its key beside the token";
}

// Two refreshes racing on one stored token: the second runs after the first saved, finds a fresh
// token and does not spend the rotated refresh token again.
TEST_F(RefreshStoredTest, ConcurrentRefreshesUseTheRotatedToken) {
  Store("kimi", Expired("rt-1"));
  int calls = 0;
  std::mutex mu;
  srv_->On("POST", "/api/oauth/token", [&](const RecordedRequest& r) {
    std::lock_guard lk(mu);
    ++calls;
    if (r.body.find("refresh_token=rt-1") == std::string::npos) return Reply::Json(400, R"({"error":"invalid_grant"})");
    return Reply::Json(200, R"({"access_token":"new","refresh_token":"rt-2","expires_in":3600})");
  });
  const OAuthProvider rec = KimiOAuthProvider(FakeSettings(*srv_));
  std::vector<base::Result<OAuthToken>> results(4);
  {
    std::vector<std::jthread> ts;
    for (size_t i = 0; i < results.size(); ++i) {
      ts.emplace_back([&, i] {
        auth::Store own(store_.path());
        results[i] = RefreshStoredToken(base::Context::Background(), own, "kimi", rec);
      });
    }
  }
  for (const auto& r : results) {
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->AccessToken, "new");
  }
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(store_.Load()->Kimi.OAuth->RefreshToken, "rt-2");
}

TEST_F(RefreshStoredTest, FailedRefreshLeavesTheFile) {
  Store("anthropic", Expired("rt-1"));
  const std::string before = *fs::ReadFile(store_.path());
  srv_->On("POST", "/v1/oauth/token", {Reply::Json(400, R"({"error":"invalid_grant"})")});
  auto t = RefreshStoredToken(base::Context::Background(), store_, "anthropic", AnthropicOAuthProvider(FakeSettings(*srv_)));
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().Text(), "token http 400: invalid_grant");
  EXPECT_EQ(*fs::ReadFile(store_.path()), before);
  EXPECT_FALSE(RefreshStoredToken(base::Context::Background(), store_, "groq", AnthropicOAuthProvider(FakeSettings(*srv_))));
}

}  // namespace
}  // namespace pellix::provider::auth
