/*
 * Checks which provider client a Resolved record turns into and what that client sends. The first
 * tests fill a record by hand, call NewClient or NewAgent, and look at the dynamic type, name and
 * base URL of the result. The RefreshCalls tests go on to stream a request to a local TLS server
 * and read back the bearer token, which shows whether the token came from the record, the
 * credential file or a refresh. Custom providers and endpoints are process-wide, so the tests that
 * change them put the old values back.
 */
#include <gtest/gtest.h>

#include <typeinfo>

#include "base/fs.h"
#include "harness_env.h"
#include "pellix/cli/credentials.h"
#include "pellix/cli/home.h"
#include "pellix/cli/run_setup.h"
#include "pellix/provider/anthropic.h"
#include "pellix/provider/auth/store.h"
#include "pellix/provider/catalog.h"
#include "pellix/provider/gemini.h"
#include "pellix/provider/openai.h"
#include "pellix/provider/responses.h"
#include "pellix/provider/wrappers.h"
#include "pellix/tools/bash.h"
#include "support/fake_http_server.h"

namespace pellix::cli {
namespace {

namespace fsx = talmo::base::fs;
namespace prov = pellix::provider;
using talmo::testsupport::FakeHttpServer;
using talmo::testsupport::Reply;

// Builds the record directly, without Resolve, so no configuration or environment takes part in
// the choice of client. credentialStored keeps its default; tests about stored logins set it
// themselves.
Resolved Record(std::string provider, std::string credential, std::string method = "apikey") {
  Resolved r;
  r.Provider = std::move(provider);
  r.Model = "m";
  r.Credential = std::move(credential);
  r.AuthMethod = std::move(method);
  return r;
}

// What a client is, in one word, for the table below.
std::string Kind(const std::shared_ptr<prov::Client>& c) {
  // The wrappers are tested before the plain clients. A refreshing client is reported without its
  // inner client, while a renamed one is unwrapped by recursion, which gives words such as
  // "renamed(responses)".
  if (std::dynamic_pointer_cast<prov::RefreshingClient>(c)) return "refreshing";
  if (auto r = std::dynamic_pointer_cast<prov::RenamedClient>(c)) return "renamed(" + Kind(r->inner()) + ")";
  if (auto a = std::dynamic_pointer_cast<prov::AnthropicClient>(c)) return a->oauth() ? "anthropic-oauth" : "anthropic";
  if (std::dynamic_pointer_cast<prov::OpenAIClient>(c)) return "chat";
  if (std::dynamic_pointer_cast<prov::CodexClient>(c)) return "responses";
  if (std::dynamic_pointer_cast<prov::GeminiClient>(c)) return "gemini";
  if (std::dynamic_pointer_cast<prov::UnimplementedClient>(c)) return "unimplemented";
  return "other";
}

// Returns an empty string for a client that isn't an OpenAIClient, so a table row that expects a
// chat address also fails when the client is of another type.
std::string ChatBase(const std::shared_ptr<prov::Client>& c) {
  auto chat = std::dynamic_pointer_cast<prov::OpenAIClient>(c);
  return chat ? chat->options().base_url : "";
}

// Registers one custom provider per wire format: my-claude speaks the anthropic one and my-llm the
// openai one. The registry outlives a test, so TearDown puts back what SetUp found there.
class ModelClient : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_customs_ = prov::CustomProviders();
    prov::SetCustomProviders({{"my-claude", {"", "anthropic"}}, {"my-llm", {"http://llm.test/v1", "openai"}}});
  }
  void TearDown() override { prov::SetCustomProviders(saved_customs_); }

  clitest::HarnessEnv env_;
  std::map<std::string, prov::CustomProviderConfig> saved_customs_;
};

TEST_F(ModelClient, ConstructorPerProvider) {
  struct Case {
    std::string provider, model, method;
    // Copied to credentialStored. Together with the method it decides whether a token may be
    // refreshed from the credential file.
    bool stored;
    std::string base_url;
    std::string kind, name, chat_base;  // chat_base: "*" unchecked
  };
  const auto& ep = prov::DefaultOpenAIEndpoints();
  // For openai the model id picks the client: gpt-5.6-mini gets the renamed responses client,
  // while gpt-5.6 and gpt-5 get chat. A base URL in the record replaces the default for
  // openrouter, but github-copilot keeps its own endpoint in spite of one. A stored oauth login
  // gives a refreshing client for anthropic, kimi and openai-codex, yet a plain chat client for
  // github-copilot. An ollama client reports the name "openai".
  const Case cases[] = {
      {"xai", "m", "apikey", false, "", "chat", "xai", ep.xai},
      {"zai", "m", "apikey", false, "", "chat", "zai", ep.zai},
      {"moonshotai-cn", "m", "apikey", false, "", "chat", "moonshotai-cn", ep.moonshot_cn},
      {"openrouter", "m", "apikey", false, "http://proxy.test/v1", "chat", "openrouter", "http://proxy.test/v1"},
      {"openai", "gpt-5.6-mini", "apikey", false, "", "renamed(responses)", "openai", "*"},
      {"openai", "gpt-5.6", "apikey", false, "", "chat", "openai", "*"},
      {"openai", "gpt-5", "apikey", false, "", "chat", "openai", "*"},
      {"ollama", "llama3", "apikey", false, "http://127.0.0.1:11434", "chat", "openai", "http://127.0.0.1:11434"},
      {"openai-responses", "gpt-5", "apikey", false, "", "renamed(responses)", "openai-responses", "*"},
      {"github-copilot", "m", "oauth", true, "http://elsewhere.test", "chat", "github-copilot", ep.copilot},
      {"google", "m", "apikey", false, "", "gemini", "google", "*"},
      {"deepseek", "m", "apikey", false, "", "chat", "deepseek", "*"},
      {"minimax", "m", "apikey", false, "", "anthropic", "minimax", "*"},
      {"my-claude", "m", "apikey", false, "http://mine.test", "anthropic", "my-claude", "*"},
      {"my-llm", "m", "apikey", false, "http://llm.test/v1", "chat", "my-llm", "http://llm.test/v1"},
      {"anthropic", "m", "apikey", true, "", "anthropic", "anthropic", "*"},
      {"anthropic", "m", "oauth", true, "", "refreshing", "anthropic", "*"},
      {"kimi", "m", "oauth", true, "", "refreshing", "*", "*"},
      {"kimi", "m", "apikey", true, "", "anthropic", "*", "*"},
      {"openai-codex", "m", "oauth", true, "", "refreshing", "openai-codex", "*"},
      // A token the user handed in is used exactly as given: no refresh wrapper.
      {"anthropic", "m", "oauth", false, "", "anthropic-oauth", "anthropic", "*"},
      {"kimi", "m", "oauth", false, "", "anthropic", "*", "*"},
      {"openai-codex", "m", "apikey", false, "", "responses", "openai-codex", "*"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.provider + " " + c.model + " " + c.method + (c.stored ? " stored" : ""));
    Resolved r = Record(c.provider, "cred", c.method);
    r.Model = c.model;
    r.BaseURL = c.base_url;
    r.credentialStored = c.stored;
    auto client = r.NewClient();
    // A null client ends the whole table here, because the checks below dereference it. The other
    // mismatches let the remaining rows run.
    ASSERT_NE(client, nullptr);
    EXPECT_EQ(Kind(client), c.kind);
    if (c.name != "*") {
      EXPECT_EQ(client->Name(), c.name);
    }
    if (c.chat_base != "*") {
      EXPECT_EQ(ChatBase(client), c.chat_base);
    }
  }
}

TEST_F(ModelClient, AnthropicEndpointAndOAuthToken) {
  Resolved r = Record("anthropic", "tok", "oauth");
  r.BaseURL = "http://a.test///";
  auto a = std::dynamic_pointer_cast<prov::AnthropicClient>(r.NewClient());
  ASSERT_NE(a, nullptr);
  EXPECT_TRUE(a->oauth());
  EXPECT_EQ(a->base_url(), "http://a.test");
  // This record has no base URL, so the Gemini client falls back to its built-in default.
  auto g = std::dynamic_pointer_cast<prov::GeminiClient>(Record("google", "k").NewClient());
  ASSERT_NE(g, nullptr);
  EXPECT_EQ(g->base_url(), prov::kGeminiDefaultBaseURL);
}

TEST_F(ModelClient, NewClientWithoutCredentialIsAFault) {
  Resolved r = Record("anthropic", "");
  EXPECT_FALSE(r.HasCredential());
  // Calling NewClient with an empty credential ends the process instead of returning an error, so
  // callers must ask HasCredential first. The death test runs the call in a child process, which
  // keeps the test program alive.
  EXPECT_DEATH((void)r.NewClient(), "NewClient called without credential; check HasCredential first");
}

TEST_F(ModelClient, NewAgentCarriesTheSetup) {
  Resolved r = Record("anthropic", "k");
  r.Model = "claude-sonnet-4-5";
  r.SystemPrompt = "sys";
  r.MaxSteps = 9;
  r.MaxOutput = 4096;
  r.Reasoning = "high";
  r.Temperature = 0.25f;
  r.ToolRegistry->Add(std::make_shared<pellix::tools::BashTool>("/w", nullptr));
  auto agent = r.NewAgent();
  ASSERT_NE(agent, nullptr);
  EXPECT_EQ(agent->model, "claude-sonnet-4-5");
  EXPECT_EQ(agent->system, "sys");
  EXPECT_EQ(agent->max_steps, 9);
  EXPECT_EQ(agent->max_tokens, 4096);
  EXPECT_EQ(agent->reasoning, "high");
  EXPECT_EQ(agent->temperature, std::optional<float>(0.25f));
  // Nothing in the record sets the retry count or the delay; these two checks pin the values an
  // agent gets without being told.
  EXPECT_EQ(agent->max_retries, 3);
  EXPECT_EQ(agent->retry_base_delay, std::chrono::seconds(2));
  EXPECT_EQ(Kind(agent->client), "anthropic");
}

TEST_F(ModelClient, KimiHeaders) {
  // The fresh home has no device_id file yet, so this first call shows the fallback id "pellix".
  auto h = kimiCodeHeaders();
  EXPECT_EQ(h.at("User-Agent"), "KimiCLI/1.41.0");
  EXPECT_EQ(h.at("X-Msh-Platform"), "kimi_cli");
  EXPECT_EQ(h.at("X-Msh-Version"), "1.41.0");
  EXPECT_EQ(h.at("X-Msh-Os-Version"), "linux");
  EXPECT_TRUE(h.at("X-Msh-Device-Model").starts_with("linux-"));
  EXPECT_FALSE(h.at("X-Msh-Device-Name").empty());
  EXPECT_EQ(h.at("X-Msh-Device-Id"), "pellix");

  const auto file = env_.home() / ".kimi" / "device_id";
  std::filesystem::create_directories(file.parent_path());
  const std::pair<std::string, std::string> ids[] = {
      {"  device-42 \n", "device-42"},
      {"\n\n", "pellix"},
      // A value that would end the header line early never reaches the wire.
      {"abc\r\nX-Injected: 1", "pellix"},
  };
  // The file is rewritten between calls and the new content shows at once, so the id must be read
  // on every call and not kept from the first. Blanks and line ends around it are trimmed: "
  // device-42 \n" gives "device-42", and a file of nothing but line ends counts as absent.
  for (const auto& [content, want] : ids) {
    ASSERT_TRUE(fsx::WriteFile(file, content).has_value());
    EXPECT_EQ(kimiCodeHeaders().at("X-Msh-Device-Id"), want) << content;
  }
}

// Calls against a fake Messages endpoint with a certificate nobody trusts: they get through only
// on the insecure transport, so each call also shows that its client (rebuilt ones included)
// went through withHTTPClient.
class RefreshCalls : public ModelClient {
 protected:
  void SetUp() override {
    // The inherited TearDown restores saved_customs_, which the base SetUp fills. Without this
    // call it would put an empty registry back.
    ModelClient::SetUp();
    server_ = FakeHttpServer::StartTLS();
    Reply sse;
    sse.content_type = "text/event-stream";
    // The shortest stream that ends properly: one message_stop event, closed by a blank line. The
    // tests look at the request, so the reply needs no text.
    sse.body = "event: message_stop\ndata: {\"type\":\"message_stop\"}\n\n";
    server_->On("POST", "/v1/messages", std::vector<Reply>{sse});
  }
  void StoreAnthropicToken(std::string access) {
    auth::OAuthToken t;
    t.AccessToken = std::move(access);
    // An hour of validity left means the stored token can be used as it is. It has no refresh
    // token, so these tests don't depend on a token endpoint.
    t.Expiry = talmo::base::ZonedTime{talmo::base::Now() + std::chrono::hours(1), 0};
    ASSERT_TRUE(auth::Store(AuthPath()).SetOAuth("anthropic", t).has_value());
  }
  // Sends one call and returns the bearer token it carried.
  std::string CallAndTakeToken(const Resolved& r) {
    prov::Request req;
    req.model = "claude-sonnet-4-5";
    req.messages.push_back(prov::Message{"user", {prov::TextBlock{"hi"}}, {}, {}});
    auto q = r.NewClient()->Stream(talmo::base::Context::Background(), req);
    // The streamed message is evaluated on failure alone, so q.error() isn't touched when the call
    // succeeded.
    EXPECT_TRUE(q.has_value()) << q.error().Text();
    if (q) {
      // Reads the stream to its end before the server's request list is examined.
      while ((*q)->Receive()) {
      }
    }
    auto reqs = server_->Requests();
    // Takes the latest request. If none arrived the result is empty, and the caller's comparison
    // with a "Bearer ..." value fails.
    return reqs.empty() ? "" : reqs.back().Header("authorization");
  }
  std::unique_ptr<FakeHttpServer> server_;
};

TEST_F(RefreshCalls, StoredLoginIsRefreshedFromTheCredentialFile) {
  StoreAnthropicToken("stored-token");
  // The record and the file hold different tokens on purpose of the check: the one on the wire
  // tells which was used. "stored-token" means the credential file was read again at the time of
  // the call.
  Resolved r = Record("anthropic", "resolved-token", "oauth");
  r.Model = "claude-sonnet-4-5";
  r.credentialStored = true;
  r.BaseURL = server_->url();
  r.InsecureTLS = true;
  EXPECT_EQ(CallAndTakeToken(r), "Bearer stored-token");
}

// A stored token that has expired since the run was resolved is refreshed before the call, and
// the rebuilt client carries the new token.
TEST_F(RefreshCalls, ExpiredStoredTokenIsRefreshedBeforeTheCall) {
  auto token_server = FakeHttpServer::Start();
  token_server->On("POST", "/anthropic/token",
                   {Reply::Json(200, R"({"access_token":"fresh-token","refresh_token":"r2","expires_in":3600})")});
  // Endpoints are process-wide. A destructor puts them back even when an ASSERT leaves the test
  // early, which a call at the end of the body would miss.
  struct RestoreEndpoints {
    Endpoints saved = CurrentEndpoints();
    ~RestoreEndpoints() { SetEndpoints(saved); }
  } restore;
  // Starts from the current endpoints, so everything but the token address and the client id stays
  // as it was.
  Endpoints e = restore.saved;
  e.oauth.anthropic_token_url = token_server->url() + "/anthropic/token";
  e.oauth.anthropic_client_id = "anthropic-client";
  SetEndpoints(e);
  auth::OAuthToken t;
  t.AccessToken = "expired-token";
  t.RefreshToken = "r1";
  // Expired an hour ago, so the token can't be used as it stands, and "r1" is there to be
  // exchanged for a new one.
  t.Expiry = talmo::base::ZonedTime{talmo::base::Now() - std::chrono::hours(1), 0};
  ASSERT_TRUE(auth::Store(AuthPath()).SetOAuth("anthropic", t).has_value());

  Resolved r = Record("anthropic", "expired-token", "oauth");
  r.credentialStored = true;
  r.BaseURL = server_->url();
  r.InsecureTLS = true;
  EXPECT_EQ(CallAndTakeToken(r), "Bearer fresh-token");
  // One call costs exactly one refresh; the new token isn't requested a second time for the same
  // request.
  EXPECT_EQ(token_server->RequestCount(), 1u);
}

TEST_F(RefreshCalls, EnvironmentTokenIsNeverSwappedForAStoredOne) {
  StoreAnthropicToken("stored-token");
  // Set after the fixture has unset the variable and released before the fixture's own environment
  // goes, so the two nest properly.
  talmo::testsupport::ScopedEnv env("ANTHROPIC_OAUTH_TOKEN", "env-token");
  Args args = *ParseArgs({"--provider", "anthropic", "--model", "claude-sonnet-4-5", "--base-url", server_->url(),
                          "--insecure", "--no-skill", "--no-tools"});
  auto r = Resolve(args, true);
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  // The method is oauth, just as for a stored login, so it can't tell the two apart. What keeps
  // the environment token in use is that the credential doesn't count as stored.
  EXPECT_EQ(r->AuthMethod, "oauth");
  EXPECT_EQ(CallAndTakeToken(*r), "Bearer env-token");
}

}  // namespace
}  // namespace pellix::cli
