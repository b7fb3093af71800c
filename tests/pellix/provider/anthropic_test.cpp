#include "pellix/provider/anthropic.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/encoding.h"
#include "base/fs.h"
#include "base/json.h"
#include "pellix/provider/image.h"
#include "support/fake_http_server.h"
#include "support/scoped_env.h"

namespace pellix::provider {
namespace {

using talmo::testsupport::FakeHttpServer;
using talmo::testsupport::Reply;
using talmo::testsupport::ScopedEnv;
namespace json = talmo::base::json;

// Catalog rows the tests call; installed for each test and taken away after it.
class AnthropicTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetLiveModels({
        Model{.provider = "anthropic",
              .id = "test-think-64k",
              .max_output = 64000,
              .reasoning = true},
        Model{.provider = "anthropic",
              .id = "test-think-32k",
              .max_output = 32000,
              .reasoning = true},
        Model{.provider = "anthropic",
              .id = "test-adaptive",
              .max_output = 128000,
              .reasoning = true,
              .adaptive_thinking = true},
        Model{.provider = "anthropic",
              .id = "test-plain",
              .max_output = 8192,
              .price_input = 3,
              .price_output = 15,
              .price_cache_read = 0.3,
              .price_cache_write = 3.75},
        Model{.provider = "kimi", .id = "test-kimi", .max_output = 4096},
    });
  }
  void TearDown() override { SetLiveModels({}); }
};

Message Msg(std::string_view role, std::vector<Content> blocks) {
  return Message{std::string(role), Blocks(std::move(blocks)), {}, {}};
}

// Bytes that sniff as PNG but carry no readable image: sent as they are.
const std::string kTinyPNG = std::string("\x89PNG\r\n\x1a\ntiny", 12);
const std::string kTinyPNGBase64 = "iVBORw0KGgp0aW55";

std::string Body(const Request& req, std::string_view provider = "anthropic", bool oauth = false) {
  auto body = BuildAnthropicRequestBody(req, provider, oauth);
  EXPECT_TRUE(body.has_value()) << (body ? "" : body.error().Text());
  return body ? *body : "";
}

TEST_F(AnthropicTest, BodyWithThinkingBudgetToolsAndTranscript) {
  Request req;
  req.model = "test-think-64k";
  req.system = "Be brief.";
  req.max_tokens = 4096;
  req.temperature = 0.7f;
  req.reasoning = "xhigh";
  req.tools = {Tool{"read", "Read a file", R"({"type":"object"})"},
               Tool{"bash", "", R"({ "type": "object", "properties": {} })"}};
  req.messages = {
      Msg(kRoleUser, {TextBlock{"hi"}}),
      Msg(kRoleAssistant, {ReasoningBlock{"r1", "thought", ""}, TextBlock{"let me look"},
                           ToolCallBlock{"t1", "read", ""}}),
      Msg(kRoleTool, {ToolResultBlock{"t1", {TextBlock{"a"}, TextBlock{"b"}}, false}}),
      Msg(kRoleAssistant, {TextBlock{"done"}}),
  };
  // The last user message is the tool result (the transcript ends with the assistant).
  EXPECT_EQ(
      Body(req),
      R"({"model":"test-think-64k","max_tokens":33792,)"
      R"("system":[{"type":"text","text":"Be brief.","cache_control":{"type":"ephemeral"}}],)"
      R"("messages":[{"role":"user","content":[{"type":"text","text":"hi"}]},)"
      R"({"role":"assistant","content":[{"type":"text","text":"let me look"},)"
      R"({"type":"tool_use","id":"t1","name":"read","input":{}}]},)"
      R"({"role":"user","content":[{"type":"tool_result","tool_use_id":"t1","content":"a\nb",)"
      R"("cache_control":{"type":"ephemeral"}}]},)"
      R"({"role":"assistant","content":[{"type":"text","text":"done"}]}],)"
      R"("tools":[{"name":"read","description":"Read a file","input_schema":{"type":"object"}},)"
      R"({"name":"bash","input_schema":{"type":"object","properties":{}},)"
      R"("cache_control":{"type":"ephemeral"}}],)"
      R"("temperature":0.7,"thinking":{"type":"enabled","budget_tokens":32768},"stream":true})");
}

TEST_F(AnthropicTest, ThinkingLimits) {
  Request req;
  req.messages = {Msg(kRoleUser, {TextBlock{"q"}})};
  const std::string msgs =
      R"("messages":[{"role":"user","content":[{"type":"text","text":"q",)"
      R"("cache_control":{"type":"ephemeral"}}]}])";

  // The budget stays 1024 below the model's maximum; no maximum asked keeps the model's.
  req.model = "test-think-32k";
  req.reasoning = "max";
  EXPECT_EQ(Body(req),
            R"({"model":"test-think-32k","max_tokens":32000,)" + msgs +
                R"(,"thinking":{"type":"enabled","budget_tokens":30976},"stream":true})");

  // Adaptive models: an effort and never a temperature.
  req.model = "test-adaptive";
  req.reasoning = "high";
  req.max_tokens = 1000;
  req.temperature = 0.5f;
  EXPECT_EQ(Body(req), R"({"model":"test-adaptive","max_tokens":1000,)" + msgs +
                           R"(,"thinking":{"type":"adaptive"},"output_config":{"effort":"high"},)"
                           R"("stream":true})");
  // A word the mappings do not know: adaptive thinking without an effort.
  req.reasoning = "auto";
  EXPECT_EQ(Body(req), R"({"model":"test-adaptive","max_tokens":1000,)" + msgs +
                           R"(,"thinking":{"type":"adaptive"},"stream":true})");

  // Models that do not reason get no thinking; the temperature goes out as it was set.
  req.model = "test-plain";
  req.reasoning = "high";
  req.max_tokens = 0;
  EXPECT_EQ(Body(req), R"({"model":"test-plain","max_tokens":8192,)" + msgs +
                           R"(,"temperature":0.5,"stream":true})");
}

TEST_F(AnthropicTest, OAuthBodyPresentsTheCommandLineClient) {
  Request req;
  req.model = "test-plain";
  req.tools = {Tool{"read", "Read a file", R"({"type":"object"})"}};
  req.messages = {
      Msg(kRoleUser, {TextBlock{"q"}}),
      Msg(kRoleAssistant, {ToolCallBlock{"c1", "read", R"({"path": "x"})"}}),
      Msg(kRoleTool,
          {ToolResultBlock{"c1", {TextBlock{"shot"}, ImageBlock{"image/jpeg", kTinyPNG}}, true}}),
  };
  EXPECT_EQ(
      Body(req, "anthropic", true),
      R"({"model":"test-plain","max_tokens":8192,"system":[{"type":"text",)"
      R"("text":"You are Claude Code, Anthropic's official CLI for Claude.",)"
      R"("cache_control":{"type":"ephemeral"}}],)"
      R"("messages":[{"role":"user","content":[{"type":"text","text":"q"}]},)"
      R"({"role":"assistant","content":[{"type":"tool_use","id":"c1","name":"Read",)"
      R"("input":{"path":"x"}}]},)"
      R"({"role":"user","content":[{"type":"tool_result","tool_use_id":"c1","content":[)"
      R"({"type":"text","text":"shot"},{"type":"image","source":{"type":"base64",)"
      R"("media_type":"image/png","data":")" +
          kTinyPNGBase64 +
          R"("}}],"is_error":true,"cache_control":{"type":"ephemeral"}}]}],)"
          R"("tools":[{"name":"Read","description":"Read a file","input_schema":{"type":"object"},)"
          R"("cache_control":{"type":"ephemeral"}}],"stream":true})");

  // With a system prompt it follows the fixed block, and both carry a cache mark.
  req.system = "sys";
  req.tools.clear();
  const std::string body = Body(req, "anthropic", true);
  EXPECT_NE(body.find(R"("cache_control":{"type":"ephemeral"}},{"type":"text","text":"sys",)"
                      R"("cache_control":{"type":"ephemeral"}}],)"),
            std::string::npos)
      << body;
  EXPECT_EQ(body.find(R"("tools")"), std::string::npos);
}

TEST_F(AnthropicTest, EmptyMessagesAreNotSent) {
  Request req;
  req.model = "test-plain";
  req.messages = {
      Msg(kRoleUser, {TextBlock{"q"}}),
      Msg(kRoleAssistant, {ReasoningBlock{"r", "", "enc"}}),     // only reasoning
      Msg(kRoleUser, {TextBlock{""}}),                           // only empty text
      Msg(kRoleAssistant, {ImageBlock{"image/png", kTinyPNG}}),  // images are not sent back
      Msg("system", {TextBlock{"ignored"}}),
      Msg(kRoleUser, {TextBlock{"look"}, ImageBlock{"image/png", kTinyPNG}}),
  };
  EXPECT_EQ(Body(req), R"({"model":"test-plain","max_tokens":8192,"messages":[)"
                       R"({"role":"user","content":[{"type":"text","text":"q"}]},)"
                       R"({"role":"user","content":[{"type":"text","text":"look"},{"type":"image",)"
                       R"("source":{"type":"base64","media_type":"image/png","data":")" +
                           kTinyPNGBase64 +
                           R"("},"cache_control":{"type":"ephemeral"}}]}],"stream":true})");
}

TEST_F(AnthropicTest, ImagesAreShrunkBeforeTheyAreSent) {
  // A 3000 x 1500 image (a GIF with one small frame keeps the fixture small) goes out as a
  // 2000 x 1000 PNG.
  std::string gif = "GIF89a";
  gif += std::string("\xB8\x0B\xDC\x05", 4);  // 3000 x 1500
  gif += std::string("\x80\x00\x00\xff\xff\xff\x00\x00\x00", 9);
  gif += std::string(",\x00\x00\x00\x00\x01\x00\x01\x00\x00\x02\x02\x44\x01\x00;", 16);
  Request req;
  req.model = "test-plain";
  req.messages = {Msg(kRoleUser, {ImageBlock{"image/gif", gif}})};
  auto v = json::Parse(Body(req));
  ASSERT_TRUE(v.has_value());
  const json::Value& source = (*v)["messages"][0]["content"][0]["source"];
  EXPECT_EQ(source["media_type"], "image/png");
  auto bytes = talmo::base::encoding::Base64Decode(source["data"].get<std::string>());
  ASSERT_TRUE(bytes.has_value());
  EXPECT_EQ(ImageDimensions(*bytes), (ImageSize{2000, 1000}));
}

TEST_F(AnthropicTest, CatalogLookup) {
  Request req;
  req.model = "test-kimi";
  req.messages = {Msg(kRoleUser, {TextBlock{"q"}})};
  // A row of another provider serves when the client's own has none.
  EXPECT_NE(Body(req, "anthropic").find(R"("max_tokens":4096)"), std::string::npos);

  req.model = "no-such-model";
  auto body = BuildAnthropicRequestBody(req, "fireworks", false);
  ASSERT_FALSE(body.has_value());
  EXPECT_EQ(body.error().Text(), R"(unknown model "no-such-model" (provider="fireworks"))");
}

TEST(AnthropicHelpers, ToolNamesAndArguments) {
  EXPECT_EQ(ToClaudeCodeToolName("read"), "Read");
  EXPECT_EQ(ToClaudeCodeToolName("BASH"), "Bash");
  EXPECT_EQ(ToClaudeCodeToolName("skill"), "skill");
  std::vector<Tool> tools = {Tool{"read", "", "{}"}, Tool{"My_Tool", "", "{}"}};
  EXPECT_EQ(FromClaudeCodeToolName("Read", tools), "read");
  EXPECT_EQ(FromClaudeCodeToolName("my_tool", tools), "My_Tool");
  EXPECT_EQ(FromClaudeCodeToolName("Grep", tools), "Grep");

  EXPECT_EQ(ToolArgumentsOrEmptyObject(""), "{}");
  EXPECT_EQ(ToolArgumentsOrEmptyObject(R"({"a":)"), "{}");
  EXPECT_EQ(ToolArgumentsOrEmptyObject(R"({"a":1})"), R"({"a":1})");

  EXPECT_TRUE(UsesAdaptiveThinking(Model{.id = "x", .adaptive_thinking = true}));
  EXPECT_TRUE(UsesAdaptiveThinking(Model{.id = "claude-OPUS-4-7"}));
  EXPECT_TRUE(UsesAdaptiveThinking(Model{.id = "claude-sonnet-5-20260101"}));
  EXPECT_FALSE(UsesAdaptiveThinking(Model{.id = "claude-opus-4-6"}));
}

TEST(AnthropicConstructors, NamesAndEndpoints) {
  AnthropicEndpoints ep{"https://a.example",           "https://k.example/coding",
                        "https://m.example/anthropic", "https://mc.example/anthropic",
                        "https://f.example/inference", "https://v.example"};
  struct Case {
    std::shared_ptr<AnthropicClient> c;
    std::string name, base_url;
    bool oauth;
  };
  const std::vector<Case> cases = {
      {NewAnthropic("k", "", ep), "anthropic", "https://a.example", false},
      {NewAnthropic("k", "http://h//", ep), "anthropic", "http://h", false},
      {NewAnthropicOAuth("tok", "", ep), "anthropic", "https://a.example", true},
      {NewAnthropicCompat("acme", "k", "http://acme/", ep), "acme", "http://acme", false},
      {NewKimiCodingWithHeaders("k", "", {}, ep), "kimi", "https://k.example/coding", false},
      {NewMinimaxAnthropic("k", "", ep), "minimax", "https://m.example/anthropic", false},
      {NewMinimaxCNAnthropic("k", "", ep), "minimax-cn", "https://mc.example/anthropic", false},
      {NewFireworksAnthropic("k", "", ep), "fireworks", "https://f.example/inference", false},
      {NewVercelGatewayAnthropic("k", "", ep), "vercel-ai-gateway", "https://v.example", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.c->Name(), c.name);
    EXPECT_EQ(c.c->base_url(), c.base_url) << c.name;
    EXPECT_EQ(c.c->oauth(), c.oauth) << c.name;
  }
  EXPECT_EQ(NewAnthropic("k", "")->base_url(), DefaultAnthropicEndpoints().anthropic);
}

// ---- Over the network ----

// The events of a stream as lines, so whole sequences compare at once.
std::string Show(const Event& e) {
  struct V {
    std::string operator()(const EventStart& e) { return "start " + e.model + " " + e.provider; }
    std::string operator()(const EventTextDelta& e) { return "text " + e.delta; }
    std::string operator()(const EventToolStart& e) { return "tool_start " + e.id + " " + e.name; }
    std::string operator()(const EventToolArgs& e) { return "tool_args " + e.id + " " + e.delta; }
    std::string operator()(const EventToolEnd& e) { return "tool_end " + e.id; }
    std::string operator()(const EventUsage& e) {
      return "usage " + std::to_string(e.usage.input_tokens) + " " +
             std::to_string(e.usage.output_tokens) + " " +
             std::to_string(e.usage.cache_read_tokens) + " " +
             std::to_string(e.usage.cache_write_tokens) + " " + json::FormatFloat(e.usage.cost_usd);
    }
    std::string operator()(const EventDone& e) {
      std::string s = "done " + e.stop + " err=" + (e.err ? e.err->Text() : "none") + " [";
      for (const Content& c : e.message.content) {
        if (const auto* t = c.get<TextBlock>()) s += "(text " + t->text + ")";
        if (const auto* call = c.get<ToolCallBlock>()) {
          s += "(call " + call->id + " " + call->name + " " + call->arguments + ")";
        }
      }
      return s + "] " + e.message.role;
    }
  };
  return std::visit(V{}, e);
}

std::vector<std::string> Drain(const EventQueue& q) {
  std::vector<std::string> out;
  while (auto e = q->Receive()) out.push_back(Show(*e));
  return out;
}

Reply SSE(std::vector<std::string> chunks) {
  Reply r;
  r.mode = Reply::Mode::kChunked;
  r.content_type = "text/event-stream";
  r.chunks = std::move(chunks);
  return r;
}

std::string Ev(std::string_view name, std::string_view data) {
  return "event: " + std::string(name) + "\ndata: " + std::string(data) + "\n\n";
}

std::shared_ptr<AnthropicClient> ClientFor(std::shared_ptr<AnthropicClient> c) {
  WithHTTPClient(c, http::NewCurlTransport());
  return c;
}

Request Simple(std::string model = "test-plain") {
  Request req;
  req.model = std::move(model);
  req.tools = {Tool{"read", "Read a file", R"({"type":"object"})"}};
  req.messages = {Msg(kRoleUser, {TextBlock{"q"}})};
  return req;
}

const std::string kReply =
    Ev("message_start",
       R"({"type":"message_start","message":{"id":"msg_1","usage":{"input_tokens":25,)"
       R"("output_tokens":1,"cache_read_input_tokens":10,"cache_creation_input_tokens":5}}})") +
    Ev("content_block_start", R"({"index":0,"content_block":{"type":"thinking","thinking":""}})") +
    Ev("content_block_delta", R"({"index":0,"delta":{"type":"thinking_delta","thinking":"hmm"}})") +
    Ev("content_block_stop", R"({"index":0})") +
    Ev("content_block_start", R"({"index":1,"content_block":{"type":"text","text":""}})") +
    Ev("ping", R"({"type":"ping"})") +
    Ev("content_block_delta", R"({"index":1,"delta":{"type":"text_delta","text":"Hello"}})") +
    Ev("content_block_delta", R"({"index":1,"delta":{"type":"text_delta","text":" world"}})") +
    Ev("content_block_stop", R"({"index":1})") +
    Ev("content_block_start", R"({"index":2,"content_block":{"type":"tool_use","id":"toolu_1",)"
                              R"("name":"read","input":{}}})") +
    Ev("content_block_delta",
       R"({"index":2,"delta":{"type":"input_json_delta","partial_json":"{\"path\":"}})") +
    Ev("content_block_delta",
       R"({"index":2,"delta":{"type":"input_json_delta","partial_json":"\"a.txt\"}"}})") +
    Ev("content_block_stop", R"({"index":2})") +
    Ev("message_delta", R"({"delta":{"stop_reason":"tool_use"},"usage":{"output_tokens":42}})") +
    Ev("message_stop", R"({"type":"message_stop"})");

TEST_F(AnthropicTest, StreamedReplyBecomesEvents) {
  auto srv = FakeHttpServer::Start();
  // Cut anywhere, also inside lines.
  srv->On("POST", "/v1/messages",
          {SSE({kReply.substr(0, 7), kReply.substr(7, 300), kReply.substr(307)})});
  auto client = ClientFor(NewAnthropic("sk-test", srv->url() + "/"));
  auto q = client->Stream(talmo::base::Context::Background(), Simple());
  ASSERT_TRUE(q.has_value()) << q.error().Text();
  EXPECT_EQ(
      Drain(*q),
      (std::vector<std::string>{
          "start test-plain anthropic",
          "text Hello",
          "text  world",
          "tool_start toolu_1 read",
          R"(tool_args toolu_1 {"path":)",
          R"(tool_args toolu_1 "a.txt"})",
          "tool_end toolu_1",
          // 25*3 + 42*15 + 10*0.3 + 5*3.75 = 726.75 millionths of a dollar
          "usage 25 42 10 5 0.00072675",
          "done tool_use err=none [(text Hello world)"
          R"((call toolu_1 read {"path":"a.txt"})] assistant)",
      }));
}

TEST_F(AnthropicTest, RequestHeaders) {
  auto srv = FakeHttpServer::Start();
  srv->On("POST", "/v1/messages", {SSE({Ev("message_stop", "{}")})});
  auto ctx = talmo::base::Context::Background();

  auto keyed = ClientFor(NewKimiCodingWithHeaders("sk-kimi", srv->url(),
                                                  {{"X-Extra", "1"}, {"Accept", "text/custom"}}));
  ASSERT_TRUE(keyed->Stream(ctx, Simple("test-kimi")).has_value());
  auto oauth = ClientFor(NewAnthropicOAuth("tok-123", srv->url()));
  auto q = oauth->Stream(ctx, Simple());
  ASSERT_TRUE(q.has_value());
  Drain(*q);

  auto reqs = srv->Requests();
  ASSERT_EQ(reqs.size(), 2u);
  using H = std::vector<std::pair<std::string, std::string>>;
  auto check = [](const talmo::testsupport::RecordedRequest& r, const H& want,
                  const std::vector<std::string>& absent) {
    EXPECT_EQ(r.path, "/v1/messages");
    for (const auto& [k, v] : want) EXPECT_EQ(r.Header(k), v) << k;
    for (const auto& k : absent) EXPECT_EQ(r.Header(k), "") << k;
  };
  check(reqs[0],
        {{"content-type", "application/json"},
         {"anthropic-version", "2023-06-01"},
         {"accept", "text/custom"},  // extra headers replace the built-in ones
         {"x-api-key", "sk-kimi"},
         {"x-extra", "1"}},
        {"authorization", "anthropic-beta", "x-app"});
  check(reqs[1],
        {{"content-type", "application/json"},
         {"anthropic-version", "2023-06-01"},
         {"accept", "application/json"},
         {"authorization", "Bearer tok-123"},
         {"anthropic-beta",
          "claude-code-20250219,oauth-2025-04-20,fine-grained-tool-streaming-2025-05-14"},
         {"anthropic-dangerous-direct-browser-access", "true"},
         {"user-agent", "claude-cli/2.1.75"},
         {"x-app", "cli"}},
        {"x-api-key"});
  EXPECT_EQ(reqs[1].body, Body(Simple(), "anthropic", true));
}

// A refusal's words reach the screen inside the error: no line feed in them starts a line of its own.
TEST_F(AnthropicTest, ARefusalsBodyStaysOnTheErrorsLine) {
  auto srv = FakeHttpServer::Start();
  srv->On("POST", "/v1/messages", {Reply::Text(529, "busy\nFORGED: certified commit 0000\x1b[2J\n")});
  auto client = ClientFor(NewAnthropic("k", srv->url()));
  auto refused = client->Stream(talmo::base::Context::Background(), Simple());
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Text(), "anthropic: http 529: busy\\x0aFORGED: certified commit 0000\\x1b[2J");
}

TEST_F(AnthropicTest, FailuresBeforeTheReply) {
  auto srv = FakeHttpServer::Start();
  srv->On("POST", "/v1/messages",
          {Reply::Json(400, "  {\"type\":\"error\",\"error\":{\"message\":\"bad\"}}\n")});
  auto client = ClientFor(NewAnthropic("k", srv->url()));
  auto ctx = talmo::base::Context::Background();

  auto refused = client->Stream(ctx, Simple());
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Text(),
            R"(anthropic: http 400: {"type":"error","error":{"message":"bad"}})");

  auto unknown = client->Stream(ctx, Simple("no-such-model"));
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().Text(), R"(unknown model "no-such-model" (provider="anthropic"))");
  EXPECT_EQ(srv->RequestCount(), 1u);  // nothing was sent for the unknown model

  auto cancelled = talmo::base::Context::WithCancel(ctx);
  cancelled.Cancel();
  auto none = client->Stream(cancelled, Simple());
  ASSERT_FALSE(none.has_value());
  EXPECT_TRUE(none.error().Text().starts_with("anthropic: ")) << none.error().Text();
}

TEST_F(AnthropicTest, HowAStreamEnds) {
  const std::string start =
      Ev("message_start", R"({"message":{"usage":{"input_tokens":7,"output_tokens":2}}})") +
      Ev("content_block_start", R"({"index":0,"content_block":{"type":"text"}})") +
      Ev("content_block_delta", R"({"index":0,"delta":{"type":"text_delta","text":"partial"}})");
  const std::string open_call =
      Ev("content_block_start",
         R"({"index":1,"content_block":{"type":"tool_use","id":"c9","name":"bash"}})") +
      Ev("content_block_delta",
         R"({"index":1,"delta":{"type":"input_json_delta","partial_json":"{\"cmd\":\"ls"}})");
  struct Case {
    const char* name;
    Reply reply;
    std::string want_last;
  };
  Reply dropped;
  dropped.mode = Reply::Mode::kDropMidBody;
  dropped.content_type = "text/event-stream";
  dropped.body = start + open_call + std::string(400, ' ');
  const std::vector<Case> cases = {
      {"error event",
       SSE({start +
            Ev("error",
               R"({"type":"error","error":{"type":"overloaded_error","message":"Overloaded"}})")}),
       "done error err=anthropic overloaded_error: Overloaded [(text partial)] assistant"},
      {"clean end without message_stop is an error the agent retries",
       SSE({start + Ev("message_delta", R"({"delta":{"stop_reason":"max_tokens"}})")}),
       "done error err=anthropic: stream ended before its final event [(text partial)] assistant"},
      {"clean end inside a tool call's arguments leaves the call out",
       SSE({start + open_call}),
       "done error err=anthropic: stream ended before its final event [(text partial)] assistant"},
      {"events that are not JSON are no reply",
       SSE({start + Ev("content_block_delta", "{not json") + Ev("message_stop", "<html>")}),
       "done error err=anthropic: stream ended before its final event [(text partial)] assistant"},
      {"unknown stop reason keeps the earlier one",
       SSE({start + Ev("message_delta", R"({"delta":{"stop_reason":"end_turn"}})") +
            Ev("message_delta", R"({"delta":{"stop_reason":"pause_turn"}})") +
            Ev("message_stop", "{}")}),
       "done end err=none [(text partial)] assistant"},
      {"broken body is an error and drops the unfinished call", dropped, ""},
  };
  for (const Case& c : cases) {
    auto srv = FakeHttpServer::Start();
    srv->On("POST", "/v1/messages", {c.reply});
    auto q = ClientFor(NewAnthropic("k", srv->url()))
                 ->Stream(talmo::base::Context::Background(), Simple());
    ASSERT_TRUE(q.has_value()) << c.name;
    std::vector<std::string> events = Drain(*q);
    ASSERT_GE(events.size(), 3u) << c.name;
    EXPECT_EQ(events[events.size() - 2].substr(0, 10), "usage 7 2 ") << c.name;
    if (!c.want_last.empty()) {
      EXPECT_EQ(events.back(), c.want_last) << c.name;
    } else {
      EXPECT_TRUE(events.back().starts_with("done error err=anthropic: ")) << events.back();
      EXPECT_TRUE(events.back().ends_with("[(text partial)] assistant")) << events.back();
    }
  }
}

// Serves a reply head and the given body pieces, then holds the exchange open until the call's
// context ends: a stream that stalls after some events.
class StallingTransport : public http::Transport {
 public:
  explicit StallingTransport(std::vector<std::string> pieces) : pieces_(std::move(pieces)) {}
  talmo::base::Result<http::Response> RoundTrip(const talmo::base::Context& ctx,
                                                const http::Request& req) override {
    if (req.on_head) req.on_head(200, http::Headers{});
    for (const std::string& p : pieces_) {
      if (req.on_body && !req.on_body(p)) break;
    }
    ctx.Wait();
    return talmo::base::Fail(*ctx.Err());
  }

 private:
  std::vector<std::string> pieces_;
};

TEST_F(AnthropicTest, CancelDuringTheStream) {
  auto client = NewAnthropic("k", "http://127.0.0.1:1");
  WithHTTPClient(
      client,
      std::make_shared<StallingTransport>(std::vector<std::string>{
          Ev("message_start", R"({"message":{"usage":{"input_tokens":9}}})") +
          Ev("content_block_start", R"({"index":0,"content_block":{"type":"text"}})") +
          Ev("content_block_delta", R"({"index":0,"delta":{"type":"text_delta","text":"a"}})") +
          Ev("content_block_delta", R"({"index":0,"delta":{"type":"text_delta","text":"b"}})")}));
  auto ctx = talmo::base::Context::WithCancel(talmo::base::Context::Background());
  auto q = client->Stream(ctx, Simple());
  ASSERT_TRUE(q.has_value());
  std::vector<std::string> seen;
  while (seen.size() < 3) seen.push_back(Show(*(*q)->Receive()));
  ctx.Cancel();
  for (const std::string& rest : Drain(*q)) seen.push_back(rest);
  ASSERT_EQ(seen.size(), 5u);
  EXPECT_EQ(seen[1], "text a");
  EXPECT_EQ(seen[2], "text b");
  EXPECT_EQ(seen[3], "usage 9 0 0 0 0.000027");
  EXPECT_EQ(seen[4], "done aborted err=context canceled [(text ab)] assistant");

  // A consumer that walks away after the first event releases the stalled stream task.
  auto walked = client->Stream(talmo::base::Context::Background(), Simple());
  ASSERT_TRUE(walked.has_value());
  EXPECT_EQ(Show(*(*walked)->Receive()), "start test-plain anthropic");
  walked->reset();
}

TEST(AnthropicStreamDecoder, BlocksByIndex) {
  // Text at an index without a text block reaches the caller but not the message; a tool call
  // at an index that holds text keeps the text block; subscription mode names tools back.
  AnthropicStreamDecoder dec({Tool{"read", "", "{}"}}, true);
  std::vector<Event> out;
  const std::vector<SSEEvent> events = {
      {"content_block_delta", R"({"index":5,"delta":{"type":"text_delta","text":"stray"}})"},
      {"content_block_start", R"({"index":0,"content_block":{"type":"text"}})"},
      {"content_block_delta", R"({"index":0,"delta":{"type":"text_delta","text":"t"}})"},
      {"content_block_start",
       R"({"index":1,"content_block":{"type":"tool_use","id":"c","name":"Read"}})"},
      {"content_block_stop", R"({"index":1})"},
      {"content_block_delta", R"({"index":1,"delta":{"type":"text_delta","text":"x"}})"},
      {"content_block_delta", "not json"},
      {"content_block_delta", R"([1,2])"},
      {"message_delta", R"({"usage":{"input_tokens":0,"output_tokens":-3}})"},
  };
  for (const SSEEvent& e : events) EXPECT_FALSE(dec.Handle(e, out));
  std::vector<std::string> shown;
  for (const Event& e : out) shown.push_back(Show(e));
  EXPECT_EQ(shown, (std::vector<std::string>{"text stray", "text t", "tool_start c read",
                                             "tool_end c", "text x"}));
  Message m = dec.Assemble({}, false);
  EXPECT_EQ(Show(EventDone{dec.stop(), dec.err(), m}),
            "done end err=none [(text t)(call c read {})] assistant");
  EXPECT_EQ(dec.CurrentUsage({}), (Usage{}));
  EXPECT_TRUE(dec.Handle({"message_stop", "{}"}, out));
}

// ---- The debug copy of request bodies ----

TEST_F(AnthropicTest, DebugCopyIsPrivateAndHoldsNoCredentials) {
  talmo::base::fs::TempDir dir("anthropic-debug");
  const auto path = dir.path() / "bodies.jsonl";
  ASSERT_TRUE(talmo::base::fs::WriteFile(path, "earlier\n", 0644, true).has_value());
  ScopedEnv env(kAnthropicDebugEnv, path.string());

  auto srv = FakeHttpServer::Start();
  srv->On("POST", "/v1/messages", {Reply::Json(400, "{}")});
  const std::string key = "sk-ant-api03-secretsecret";
  const std::string token = "sk-ant-oat01-tokentoken";
  // Each client scrubs its own credential should a message quote it.
  Request quotes_key = Simple();
  quotes_key.messages = {Msg(kRoleUser, {TextBlock{"my key is " + key}})};
  Request quotes_token = Simple();
  quotes_token.messages = {Msg(kRoleUser, {TextBlock{"my token is " + token}})};
  auto ctx = talmo::base::Context::Background();
  (void)ClientFor(NewAnthropic(key, srv->url()))->Stream(ctx, quotes_key);
  (void)ClientFor(NewAnthropicOAuth(token, srv->url()))->Stream(ctx, quotes_token);
  ASSERT_EQ(srv->RequestCount(), 2u);

  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto text = talmo::base::fs::ReadFile(path);
  ASSERT_TRUE(text.has_value());
  EXPECT_TRUE(text->starts_with("earlier\n{\"model\":\"test-plain\"")) << *text;
  EXPECT_EQ(text->find(key), std::string::npos);
  EXPECT_EQ(text->find(token), std::string::npos);
  EXPECT_NE(text->find("my key is [redacted]"), std::string::npos);
  EXPECT_NE(text->find("my token is [redacted]"), std::string::npos);
  EXPECT_EQ(std::count(text->begin(), text->end(), '\n'), 3);

  // A link planted in the file's place is not written through.
  const auto target = dir.path() / "elsewhere";
  ASSERT_TRUE(talmo::base::fs::WriteFile(target, "", 0644, true).has_value());
  const auto link = dir.path() / "link.jsonl";
  std::filesystem::create_symlink(target, link);
  ScopedEnv to_link(kAnthropicDebugEnv, link.string());
  (void)ClientFor(NewAnthropic(key, srv->url()))->Stream(ctx, quotes_key);
  EXPECT_EQ(*talmo::base::fs::ReadFile(target), "");
}

}  // namespace
}  // namespace pellix::provider
