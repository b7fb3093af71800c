/*
 * Tests the chat-completions client from the request body to the events it emits. The body tests
 * build a Request and compare the JSON from BuildOpenAIRequestBody with exact text. The network
 * tests point a client at a local fake server, drain the queue that Stream returns and compare the
 * events as strings. Limits, prices and reasoning support come from a model list shared by the
 * whole process, which the fixture installs before each of its tests. The Cloudflare tests also
 * depend on environment variables, set through ScopedEnv.
 */
#include "pellix/provider/openai.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json.h"
#include "pellix/provider/wrappers.h"
#include "stream_events_show.h"
#include "support/fake_http_server.h"
#include "support/scoped_env.h"

namespace pellix::provider {
namespace {

using namespace testing_show;
using talmo::testsupport::FakeHttpServer;
using talmo::testsupport::Reply;
using talmo::testsupport::ScopedEnv;
namespace json = talmo::base::json;

// Installs three models with different limits. test-chat has a small window, so a large token
// request hits it, and prices, so the usage event has a cost. The list is global, so TearDown
// empties it to keep these models out of other tests.
class OpenAITest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetLiveModels({
        Model{.provider = "openai",
              .id = "test-chat",
              .context_window = 16000,
              .max_output = 8192,
              .price_input = 2,
              .price_output = 8,
              .price_cache_read = 0.5},
        Model{.provider = "openai",
              .id = "test-reason",
              .context_window = 200000,
              .max_output = 100000,
              .reasoning = true},
        Model{.provider = "openai",
              .id = "test-adaptive",
              .context_window = 200000,
              .max_output = 64000,
              .reasoning = true,
              .adaptive_thinking = true},
    });
  }
  void TearDown() override { SetLiveModels({}); }
};

// The 8-byte PNG signature plus four letters. Twelve bytes encode to base64 without padding, as
// iVBORw0KGgp0aW55 in the expected bodies.
const std::string kTinyPNG = std::string("\x89PNG\r\n\x1a\ntiny", 12);

// A failed build is recorded and gives an empty string, so the caller's comparison fails too
// instead of reading a missing value.
std::string OpenAIBody(const Request& req, std::string_view name = "openai") {
  auto body = BuildOpenAIRequestBody(req, name);
  EXPECT_TRUE(body.has_value()) << (body ? "" : body.error().Text());
  return body ? *body : "";
}

// One conversation that reaches most of the conversion rules. GoldenBody checks it against fixed
// text, and RequestHeadersAndFailures checks that the same body is what goes over the wire.
Request Transcript() {
  Request req;
  req.model = "test-chat";
  req.system = "Be brief.";
  req.temperature = 0.7f;
  // The spaces in the schema are deliberate input: the golden body has it compacted to
  // {"type":"object"}.
  req.tools = {Tool{"read", "Read a file", R"({ "type": "object" })"}};
  req.messages = {
      Msg(kRoleUser, {TextBlock{"hi"}, ImageBlock{"image/png", kTinyPNG}}),
      Msg(kRoleAssistant, {TextBlock{"  "}, TextBlock{"Sure"}, ReasoningBlock{.summary = "thought"},
                           ToolCallBlock{"call_1", "read", ""}}),
      Msg(kRoleTool, {ToolResultBlock{"call_1", {TextBlock{"out"}}, true}, TextBlock{"ignored"}}),
      // Blank text and no call: not sent at all.
      Msg(kRoleAssistant, {TextBlock{" \n "}}),
      // Reasoning without a call is not sent back.
      Msg(kRoleAssistant, {TextBlock{"a"}, TextBlock{"b"}, ReasoningBlock{.summary = "r"}}),
  };
  return req;
}

TEST_F(OpenAITest, GoldenBody) {
  // Empty call arguments become "{}", the failed result gets " [error]" appended, and the two
  // texts of the last message are joined with a newline. The request sets no token limit, so the
  // model's max_output of 8192 is sent.
  EXPECT_EQ(
      OpenAIBody(Transcript()),
      R"({"model":"test-chat","messages":[{"role":"system","content":"Be brief."},)"
      R"({"role":"user","content":[{"type":"text","text":"hi"},)"
      R"({"type":"image_url","image_url":{"url":"data:image/png;base64,iVBORw0KGgp0aW55"}}]},)"
      R"({"role":"assistant","content":"Sure","tool_calls":[{"id":"call_1","type":"function",)"
      R"("function":{"name":"read","arguments":"{}"}}],"reasoning_content":"thought"},)"
      R"({"role":"tool","content":"out [error]","tool_call_id":"call_1"},)"
      R"({"role":"assistant","content":"a\nb"}],)"
      R"("tools":[{"type":"function","function":{"name":"read","description":"Read a file",)"
      R"("parameters":{"type":"object"}}}],"tool_choice":"auto","stream":true,)"
      R"("stream_options":{"include_usage":true},"temperature":0.7,"max_tokens":8192})");

  // DeepSeek gets plain text where others get parts.
  Request req;
  req.model = "test-chat";
  req.messages = {Msg(kRoleUser, {TextBlock{"hi"}, ImageBlock{"image/png", kTinyPNG}})};
  EXPECT_EQ(OpenAIBody(req, "deepseek"),
            R"({"model":"test-chat","messages":[{"role":"user","content":"hi"}],"stream":true,)"
            R"("stream_options":{"include_usage":true},"max_tokens":8192})");
}

TEST_F(OpenAITest, ToolResultContent) {
  struct Case {
    ToolResultBlock res;
    std::string name;
    std::string want;  // the tool message's content
  };
  // The error mark depends on the content. Text gets it as a suffix, an image gets an extra text
  // part, and an empty result stays empty even when it failed. DeepSeek gets the text alone, with
  // the image left out.
  const std::vector<Case> cases = {
      {{"c", {TextBlock{"boom"}}, true}, "openai", R"("boom [error]")"},
      {{"c", {}, true}, "openai", R"("")"},
      {{"c", {TextBlock{"ok"}}, false}, "openai", R"("ok")"},
      {{"c", {ImageBlock{"image/png", kTinyPNG}}, true},
       "openai",
       R"([{"type":"image_url","image_url":{"url":"data:image/png;base64,iVBORw0KGgp0aW55"}},)"
       R"({"type":"text","text":"[error]"}])"},
      {{"c", {TextBlock{"t"}, ImageBlock{"image/png", kTinyPNG}}, true}, "deepseek",
       R"("t [error]")"},
  };
  for (const Case& c : cases) {
    Request req;
    req.model = "test-chat";
    // Arguments travel as a JSON string inside the JSON body, which is why the check below looks
    // for escaped quotes.
    req.messages = {Msg(kRoleAssistant, {ToolCallBlock{"c", "read", "{\"a\":1}"}}),
                    Msg(kRoleTool, {c.res})};
    const std::string body = OpenAIBody(req, c.name);
    EXPECT_NE(body.find(R"("arguments":"{\"a\":1}")"), std::string::npos) << body;
    EXPECT_NE(body.find(R"({"role":"tool","content":)" + c.want + R"(,"tool_call_id":"c"})"),
              std::string::npos)
        << body;
  }
}

TEST_F(OpenAITest, OutputLimitAndEffort) {
  struct Case {
    std::string model;
    int64_t max_tokens;
    std::string reasoning;
    std::string want;  // the limit and effort keys as sent
  };
  // An explicit limit is bounded by the context window, not by max_output: 100000 on test-chat
  // becomes 14000, which is 2000 below its 16000 window, and 300000 on test-reason becomes 195904,
  // which is 4096 below 200000. With no limit, max_output is used, or 8192 for a model not in the
  // list. xhigh and max are sent as high, minimum as low. The closing brace in the "off" case
  // shows that no effort key follows.
  const std::vector<Case> cases = {
      {"missing", 0, "", R"("max_tokens":8192)"},
      {"missing", 100000, "high", R"("max_tokens":28672)"},
      {"test-chat", 100000, "", R"("max_tokens":14000)"},
      {"test-reason", 0, "xhigh", R"("max_completion_tokens":100000,"reasoning_effort":"high")"},
      {"test-reason", 300000, "max", R"("max_completion_tokens":195904,"reasoning_effort":"high")"},
      {"test-reason", 0, "minimum", R"("max_completion_tokens":100000,"reasoning_effort":"low")"},
      {"test-reason", 0, "off", R"("max_completion_tokens":100000})"},
      {"test-adaptive", 0, "high",
       R"("max_completion_tokens":64000,"reasoning_effort":")" +
           OpenAICompatAnthropicEffort("high") + "\""},
  };
  for (const Case& c : cases) {
    Request req;
    req.model = c.model;
    req.max_tokens = c.max_tokens;
    req.reasoning = c.reasoning;
    const std::string body = OpenAIBody(req);
    EXPECT_NE(body.find(c.want), std::string::npos) << c.model << " " << body;
    // Finding the new key is not enough: the old max_tokens key must be absent as well for these
    // models.
    if (c.model.starts_with("test-reason")) {
      EXPECT_EQ(body.find("\"max_tokens\""), std::string::npos) << body;
    }
  }
}

TEST(OpenAIURL, ChatCompletionsURL) {
  // A base that ends in v and a number already carries its version and gets only
  // /chat/completions. Any other base gets /v1 first, including one ending in a bare /v.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"https://h/v1", "https://h/v1/chat/completions"},
      {"https://h/api/coding/paas/v4", "https://h/api/coding/paas/v4/chat/completions"},
      {"https://h", "https://h/v1/chat/completions"},
      {"https://h/x/compat", "https://h/x/compat/v1/chat/completions"},
      {"https://h/v", "https://h/v/v1/chat/completions"},
  };
  for (const auto& [base, want] : cases) {
    EXPECT_EQ(ChatCompletionsURL(base), want);
    // The client is given a trailing slash that must not turn into a double slash in the URL.
    EXPECT_EQ(NewOpenAI("k", base + "/")->ChatCompletionsURL(), want);
  }
  auto copilot = NewOpenAICompat("x", "k", "https://c/", "");
  EXPECT_EQ(copilot->ChatCompletionsURL(), "https://c/v1/chat/completions");
}

TEST(OpenAIConstructors, NamesDefaultsAndRegions) {
  EXPECT_EQ(NewOpenAI("k", "")->Name(), "openai");
  // An empty base URL selects the provider's own default.
  EXPECT_EQ(NewOpenAI("k", "")->options().base_url, "https://api.openai.com");
  EXPECT_EQ(NewGroq("k", "")->Name(), "groq");
  EXPECT_EQ(NewZAI("k", "")->ChatCompletionsURL(),
            "https://api.z.ai/api/coding/paas/v4/chat/completions");
  auto plan = NewXiaomiTokenPlan("ams", "k", "");
  ASSERT_TRUE(plan.has_value());
  EXPECT_EQ((*plan)->Name(), "xiaomi-token-plan-ams");
  // An unknown region is the caller's error, not the end of the process.
  auto bad = NewXiaomiTokenPlan("eu", "k", "");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Text(), R"(xiaomi token-plan: unknown region "eu")");

  // An empty token still gives a provider with a name; the missing setting is reported only when
  // Stream is called.
  auto none = NewGithubCopilot("");
  EXPECT_EQ(none->Name(), "github-copilot");
  auto q = none->Stream(talmo::base::Context::Background(), Request{});
  ASSERT_FALSE(q.has_value());
  EXPECT_EQ(q.error().Text(),
            R"(provider "github-copilot" not yet implemented: set COPILOT_GITHUB_TOKEN)");
  // This endpoint has no /v1 in its path, unlike what the ordinary rule would build from a bare
  // host.
  auto copilot = NewGithubCopilotClient("gh", DefaultOpenAIEndpoints());
  EXPECT_EQ(copilot->ChatCompletionsURL(),
            "https://api.individual.githubcopilot.com/chat/completions");
}

TEST(OpenAIConstructors, CloudflareTemplates) {
  {
    ScopedEnv env("CLOUDFLARE_ACCOUNT_ID", std::nullopt);
    // Construction succeeds without the account id, and the error comes back from Stream.
    auto c = NewCloudflareWorkersAI("k", "");
    auto q = c->Stream(talmo::base::Context::Background(), Request{});
    ASSERT_FALSE(q.has_value());
    EXPECT_EQ(q.error().Text(), R"(provider "cloudflare-workers-ai" not yet implemented: )"
                                "CLOUDFLARE_ACCOUNT_ID is required but not set in env");
  }
  // The block above has ended, so its ScopedEnv is gone before this one sets the same variable.
  ScopedEnv env("CLOUDFLARE_ACCOUNT_ID", "acct");
  env.Set("CLOUDFLARE_GATEWAY_ID", "");
  // A variable that is set but empty counts as missing. The account id is present, so the error
  // names the gateway id.
  EXPECT_EQ(ResolveCloudflareURL("https://g/{CLOUDFLARE_ACCOUNT_ID}/{CLOUDFLARE_GATEWAY_ID}")
                .error()
                .Text(),
            "CLOUDFLARE_GATEWAY_ID is required but not set in env");
  env.Set("CLOUDFLARE_GATEWAY_ID", "gw");
  // The account placeholder appears twice to show that each occurrence is replaced, not just the
  // first.
  EXPECT_EQ(*ResolveCloudflareURL("https://g/{CLOUDFLARE_ACCOUNT_ID}/{CLOUDFLARE_GATEWAY_ID}/"
                                  "{CLOUDFLARE_ACCOUNT_ID}"),
            "https://g/acct/gw/acct");
  EXPECT_EQ(*ResolveCloudflareURL("https://plain"), "https://plain");
  // The factory returns a general provider pointer, so the cast checks that with both variables
  // set it really made an OpenAIClient. Its base ends in /compat, which is no version, so /v1 is
  // added.
  auto c = std::dynamic_pointer_cast<OpenAIClient>(NewCloudflareAIGateway("k", ""));
  ASSERT_TRUE(c);
  EXPECT_EQ(c->ChatCompletionsURL(), "https://gateway.ai.cloudflare.com/v1/acct/gw/compat/v1/chat/completions");
}

// ---- Over the network ----

Request Simple(std::string model = "test-chat") {
  Request req;
  req.model = std::move(model);
  req.messages = {Msg(kRoleUser, {TextBlock{"q"}})};
  return req;
}

// Gives the client a fresh curl transport before its first Stream call. As a template it returns
// the concrete type, so the caller keeps access to that client's own methods.
template <class C>
std::shared_ptr<C> Own(std::shared_ptr<C> c) {
  c->SetHTTPClient(http::NewCurlTransport());
  return c;
}

// A reply in an awkward order. The arguments of call 0 arrive in three parts with call 1 starting
// in between, one line is not JSON and must be skipped, and the usage comes after the finish
// reason in a chunk without choices. The cached count of 1200 is larger than the prompt count of
// 1000.
const std::string kReply =
    Data(R"({"choices":[{"delta":{"reasoning_content":"think "},"finish_reason":null}]})") +
    Data(R"({"choices":[{"delta":{"content":"Hel"}}]})") +
    Data(R"({"choices":[{"delta":{"content":"lo"}}]})") +
    // Arguments before the id and name: collected, not sent as events.
    Data(R"({"choices":[{"delta":{"tool_calls":[{"index":0,"function":{"arguments":"{\"pa"}}]}}]})") +
    Data(R"({"choices":[{"delta":{"tool_calls":[{"index":0,"id":"call_1","function":{"name":"read","arguments":"th\":"}}]}}]})") +
    Data(R"({"choices":[{"delta":{"tool_calls":[{"index":1,"id":"call_2","function":{"name":"bash"}}]}}]})") +
    Data(R"({"choices":[{"delta":{"tool_calls":[{"index":0,"function":{"arguments":"\"a\"}"}}]}}]})") +
    Data("not json") +
    Data(R"({"choices":[{"delta":{"content":"after"}}]})") +
    Data(R"({"choices":[{"delta":{},"finish_reason":"tool_calls"}]})") +
    Data(R"({"choices":[],"usage":{"prompt_tokens":1000,"completion_tokens":50,)"
         R"("prompt_tokens_details":{"cached_tokens":1200}}})") +
    Data("[DONE]");

TEST_F(OpenAITest, StreamedReplyBecomesEvents) {
  auto srv = FakeHttpServer::Start();
  // The cuts are at fixed byte offsets, not at event ends, so the client must join the pieces
  // before parsing. 5 + 333 = 338, so no byte is lost or repeated.
  srv->On("POST", "/v1/chat/completions",
          {SSE({kReply.substr(0, 5), kReply.substr(5, 333), kReply.substr(338)})});
  auto client = Own(NewOpenAI("sk-test", srv->url() + "/"));
  auto q = client->Stream(talmo::base::Context::Background(), Simple());
  ASSERT_TRUE(q.has_value()) << q.error().Text();
  // The tool_args events lack the first part, {"pa, because it came before the id, but the final
  // message has the whole {"path":"a"}. Both calls end only once the reply finishes, and call_2,
  // which got no arguments, ends with {}. Text after the calls forms its own block, and the
  // reasoning goes last although it arrived first. Input stays at 1000 rather than going negative
  // when the larger cached count is taken off.
  EXPECT_EQ(Drain(*q), (std::vector<std::string>{
                           "start test-chat openai",
                           "text Hel",
                           "text lo",
                           "tool_start call_1 read",
                           R"(tool_args call_1 th":)",
                           "tool_start call_2 bash",
                           R"(tool_args call_1 "a"})",
                           "text after",
                           "tool_end call_1",
                           "tool_end call_2",
                           // 1000*2 + 50*8 + 1200*0.5 millionths of a dollar
                           "usage 1000 50 1200 0 0.003",
                           R"(done tool_use err=none [(text Hello)(call call_1 read {"path":"a"}))"
                           "(call call_2 bash {})(text after)(reasoning |think |)] assistant",
                       }));
}

TEST_F(OpenAITest, StreamEndings) {
  struct Case {
    std::string body;
    std::string done;
  };
  // Text received before a failure stays in the final message, while a chunk after an error
  // payload adds nothing to it.
  const std::vector<Case> cases = {
      // No [DONE] and no finish reason: cut short, an error the agent retries.
      {Data(R"({"choices":[{"delta":{"content":"x"}}]})"),
       "done error err=deepseek: stream ended before its final event [(text x)] assistant"},
      // Arguments cut inside a tool call: the unfinished call is left out.
      {Data(R"({"choices":[{"delta":{"tool_calls":[{"index":0,"id":"c1","function":{"name":"bash",)"
            R"("arguments":"{\"cmd\":\"l"}}]}}]})"),
       "done error err=deepseek: stream ended before its final event [] assistant"},
      // A finish reason without [DONE] is a whole reply.
      {Data(R"({"choices":[{"delta":{"content":"x"},"finish_reason":"length"}]})"),
       "done length err=none [(text x)] assistant"},
      {Data(R"({"choices":[{"delta":{"content":"part"}}]})") +
           Data(R"({"error":{"message":"overloaded"}})") +
           Data(R"({"choices":[{"delta":{"content":"never"}}]})"),
       "done error err=openai: overloaded [(text part)] assistant"},
  };
  for (const Case& c : cases) {
    auto srv = FakeHttpServer::Start();
    srv->On("POST", "/v1/chat/completions", {SSE({c.body})});
    auto client = Own(NewDeepSeek("k", srv->url() + "/v1"));
    auto q = client->Stream(talmo::base::Context::Background(), Simple());
    // The server accepted the request, so Stream itself succeeds even in the failing cases. The
    // failure shows only in the last event, which is why the checks below look at both ends of the
    // list.
    ASSERT_TRUE(q.has_value());
    auto events = Drain(*q);
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.front(), "start test-chat deepseek");
    EXPECT_EQ(events.back(), c.done);
  }
}

TEST_F(OpenAITest, RequestHeadersAndFailures) {
  auto srv = FakeHttpServer::Start();
  // Two replies wait on the same route: the first request gets the stream, the second the 400.
  srv->On("POST", "/v1/chat/completions", {SSE({Data("[DONE]")}), Reply::Json(400, "  bad\n")});
  auto ctx = talmo::base::Context::Background();
  auto c = Own(NewOpenAICompat("mine", "sk-1", srv->url(), ""));
  auto q = c->Stream(ctx, Transcript());
  ASSERT_TRUE(q.has_value());
  Drain(*q);
  auto failed = c->Stream(ctx, Simple());
  // A failing HTTP status is returned by Stream itself, not sent as an event. The body "  bad\n"
  // is trimmed before it goes into the message.
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().Text(), "mine: http 400: bad");

  auto reqs = srv->Requests();
  // Exactly two requests also means that the 400 was not retried.
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].Header("content-type"), "application/json");
  EXPECT_EQ(reqs[0].Header("accept"), "text/event-stream");
  EXPECT_EQ(reqs[0].Header("authorization"), "Bearer sk-1");
  EXPECT_EQ(reqs[0].body, OpenAIBody(Transcript(), "mine"));

  // The gateway sends the key twice; extra headers replace built-in ones.
  ScopedEnv env("CLOUDFLARE_ACCOUNT_ID", "acct");
  // Both variables must be in place before the gateway is built, since its URL template is filled
  // from them.
  env.Set("CLOUDFLARE_GATEWAY_ID", "gw");
  auto gw_srv = FakeHttpServer::Start();
  // The route is the filled template plus the added version: /acct/gw/compat, then
  // /v1/chat/completions.
  gw_srv->On("POST", "/acct/gw/compat/v1/chat/completions", {SSE({Data("[DONE]")})});
  auto gw = NewCloudflareAIGateway("cf-key", gw_srv->url() + "/{CLOUDFLARE_ACCOUNT_ID}/"
                                                             "{CLOUDFLARE_GATEWAY_ID}/compat");
  WithHTTPClient(gw, http::NewCurlTransport());
  auto gq = gw->Stream(ctx, Simple());
  ASSERT_TRUE(gq.has_value()) << gq.error().Text();
  Drain(*gq);
  auto greqs = gw_srv->Requests();
  ASSERT_EQ(greqs.size(), 1u);
  EXPECT_EQ(greqs[0].Header("authorization"), "Bearer cf-key");
  EXPECT_EQ(greqs[0].Header("cf-aig-authorization"), "Bearer cf-key");

  // Nothing listening: the transport's error under the provider's name.
  auto gone = Own(NewOpenAI("k", "http://127.0.0.1:1"));
  auto down = gone->Stream(ctx, Simple());
  ASSERT_FALSE(down.has_value());
  // Only the prefix is compared, because the rest of the text comes from the transport.
  EXPECT_TRUE(down.error().Text().starts_with("openai: ")) << down.error().Text();
}

}  // namespace
}  // namespace pellix::provider
