/*
 * Checks the Gemini back end from request building to the finished message. The first tests
 * compare the JSON body built from a request, including how messages, tool schemas and thinking
 * levels are converted. The next ones feed stream chunks straight into the decoder and read back
 * events, stop reason, usage and the assembled message. The last two run the whole client against
 * a fake server, covering a streamed answer with an image and a refused call. Model limits and
 * prices come from the process-wide live model set, which the fixture fills and clears around each
 * test.
 */
#include "pellix/provider/gemini.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "backend_events.h"
#include "base/encoding.h"
#include "base/fs.h"
#include "base/json.h"
#include "support/fake_http_server.h"
#include "support/scoped_env.h"

namespace pellix::provider {
namespace {

using talmo::testsupport::FakeHttpServer;
using talmo::testsupport::Reply;
using talmo::testsupport::ScopedEnv;
using testing_events::Drain;
using testing_events::ShowAll;
namespace json = talmo::base::json;

// Installs one known model so that limits and prices are fixed numbers: 4000 is the token limit
// expected in the golden body, and the prices match those used in the cost check.
class GeminiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetLiveModels({Model{.provider = "google",
                         .id = "test-gem",
                         .max_output = 4000,
                         .price_input = 1,
                         .price_output = 10,
                         .price_cache_read = 0.5}});
  }
  void TearDown() override { SetLiveModels({}); }
};

Message GeminiMsg(std::string_view role, std::vector<Content> blocks) {
  return Message{std::string(role), Blocks(std::move(blocks)), {}, {}};
}

// Builds the body and parses it back so that tests can look at single fields. Use it for requests
// that are meant to encode, because the result is read even after the expectation has failed.
json::Value GeminiBody(const Request& req) {
  auto body = BuildGeminiRequestBody(req);
  EXPECT_TRUE(body.has_value());
  return *json::Parse(*body);
}

TEST_F(GeminiTest, RequestBodyGolden) {
  Request req;
  // The request sets no output limit, so maxOutputTokens is taken from the model's row: 4000.
  req.model = "test-gem";
  req.system = " be brief ";
  // A float widened to double would print as 0.699999988...; the golden text requires the short
  // form 0.7.
  req.temperature = 0.7f;
  // "$schema" and "additionalProperties" are removed at each depth, inside array items too, which
  // turns the item schema into {}. The removal goes by key name, so even a property that is itself
  // called additionalProperties disappears and p alone remains. The second tool has no schema and
  // gets an empty object schema, and its empty description is left out.
  req.tools = {Tool{"read", "Read a file",
                    R"({"$schema":"x","type":"object","additionalProperties":false,)"
                    R"("properties":{"additionalProperties":{"type":"string"},)"
                    R"("p":{"type":"array","items":[{"additionalProperties":true}]}}})"},
               Tool{"ls", "", ""}};
  // Four messages become three contents. The empty text block is dropped, and the assistant
  // message of blanks vanishes entirely, while " ok " keeps its spaces. The bytes PNG become UE5H
  // in base64. Arguments that are not JSON are sent as {}. In the tool result the image is left
  // out, the texts are joined with a line break, and the error flag selects the "error" key.
  req.messages = {
      GeminiMsg(kRoleUser, {TextBlock{""}, ImageBlock{"image/png", "PNG"}, TextBlock{"look"}}),
      GeminiMsg(kRoleAssistant, {TextBlock{"  "}}),
      GeminiMsg(kRoleAssistant, {TextBlock{" ok "}, ToolCallBlock{"c1", "read", "not json"}}),
      GeminiMsg(kRoleTool, {ToolResultBlock{"c1", {TextBlock{"x"}, ImageBlock{"image/png", "P"},
                                             TextBlock{"y"}}, true}}),
  };
  auto body = BuildGeminiRequestBody(req);
  ASSERT_TRUE(body.has_value());
  EXPECT_EQ(*body,
            R"({"contents":[)"
            R"({"role":"user","parts":[{"inlineData":{"mimeType":"image/png","data":"UE5H"}},)"
            R"({"text":"look"}]},)"
            R"({"role":"model","parts":[{"text":" ok "},{"functionCall":{"name":"read","args":{}}}]},)"
            R"({"role":"user","parts":[{"functionResponse":{"name":"read","response":{"error":"x\ny"}}}]}],)"
            R"("systemInstruction":{"parts":[{"text":" be brief "}]},)"
            R"("tools":[{"functionDeclarations":[)"
            R"({"name":"read","description":"Read a file","parameters":{"type":"object",)"
            R"("properties":{"p":{"type":"array","items":[{}]}}}},)"
            R"({"name":"ls","parameters":{"type":"object","properties":{}}}]}],)"
            R"("generationConfig":{"temperature":0.7,"maxOutputTokens":4000}})");
}

// The function response names the function, not the call id (the call id means nothing to the
// model; it matches responses to declarations by name).
TEST_F(GeminiTest, FunctionResponseCarriesTheCallsName) {
  Request req;
  req.model = "test-gem";
  // The result block holds just the id call_9, so the builder has to find the name in the earlier
  // call with that id.
  req.messages = {GeminiMsg(kRoleAssistant, {ToolCallBlock{"call_9", "grep", "{}"}}),
                  GeminiMsg(kRoleTool, {ToolResultBlock{"call_9", {TextBlock{"hit"}}, false}})};
  json::Value b = GeminiBody(req);
  EXPECT_EQ(b["contents"][1]["parts"][0]["functionResponse"]["name"], "grep");
  // A successful result goes under "output", where a failed one goes under "error".
  EXPECT_EQ(b["contents"][1]["parts"][0]["functionResponse"]["response"]["output"], "hit");
}

TEST_F(GeminiTest, ImageModelsTakeNoTools) {
  Request req;
  // The mixed case checks that image models are recognised whatever the spelling of the id.
  req.model = "gemini-2.5-Flash-Image";
  req.tools = {Tool{"read", "", "{}"}};
  req.messages = {GeminiMsg(kRoleUser, {TextBlock{"draw"}}),
                  GeminiMsg(kRoleAssistant, {ToolCallBlock{"c", "read", "{}"}}),
                  GeminiMsg(kRoleTool, {ToolResultBlock{"c", {TextBlock{"r"}}, false}})};
  json::Value b = GeminiBody(req);
  EXPECT_FALSE(b.contains("tools"));
  // With tools off, the call and its result are dropped too. Their messages are then empty and
  // disappear, leaving the user's text.
  ASSERT_EQ(b["contents"].size(), 1u);
  // Not catalogued: fallback row with 8192 output tokens and thinking allowed ("2.5").
  EXPECT_EQ(b["generationConfig"]["maxOutputTokens"], 8192);
}

// Models of the 2.5 family get a numeric budget, those of the 3 family a named level. The same
// level can map differently within a family: xhigh gives 24576 for flash but 32768 for pro, and
// minimum gives LOW for pro but MINIMAL for flash. An unknown level or an older family gives no
// config, which the loop compares as an empty string.
TEST_F(GeminiTest, ThinkingConfigByFamily) {
  struct Case {
    std::string model, level, want;
  } cases[] = {
      {"gemini-2.5-flash", "xhigh", R"({"includeThoughts":true,"thinkingBudget":24576})"},
      {"gemini-2.5-flash-lite", "low", R"({"includeThoughts":true,"thinkingBudget":2048})"},
      {"gemini-2.5-pro", "xhigh", R"({"includeThoughts":true,"thinkingBudget":32768})"},
      {"gemini-3-pro-preview", "xhigh", R"({"includeThoughts":true,"thinkingLevel":"HIGH"})"},
      {"gemini-3-pro-preview", "minimum", R"({"includeThoughts":true,"thinkingLevel":"LOW"})"},
      {"gemini-3-flash", "minimum", R"({"includeThoughts":true,"thinkingLevel":"MINIMAL"})"},
      {"gemini-3-flash", "medium", R"({"includeThoughts":true,"thinkingLevel":"MEDIUM"})"},
      {"gemini-3-flash", "bogus", ""},
      {"gemini-2.0-flash", "high", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(GeminiThinkingConfig(c.model, c.level).value_or(""), c.want) << c.model << c.level;
  }
  Request req;
  req.model = "gemini-2.5-flash";
  req.reasoning = "high";
  // Repeats one case through the whole body builder, to show that the config really lands under
  // generationConfig.
  EXPECT_EQ(GeminiBody(req)["generationConfig"]["thinkingConfig"]["thinkingBudget"], 16384);
}

SSEEvent Data(std::string data) { return SSEEvent{"", std::move(data)}; }

TEST_F(GeminiTest, DecoderTextToolsUsageAndStop) {
  GeminiStreamDecoder dec(false);
  std::vector<Event> out;
  // The part marked as a thought must leave no trace in the events. Handle returns false here,
  // whereas the error chunk in the next test makes it return true.
  EXPECT_FALSE(dec.Handle(Data(R"({"candidates":[{"content":{"parts":[{"text":"Hel"},)"
                               R"({"text":"hidden","thought":true}]}}]})"),
                          out));
  // Blank data and data that is not JSON are skipped without an event or an error.
  dec.Handle(Data("  "), out);
  dec.Handle(Data("not json"), out);
  EXPECT_FALSE(dec.complete());  // a body ending here would be cut short
  // The call's id sits beside functionCall in the part, not within it. The text after the call
  // checks that the order of parts is kept.
  dec.Handle(Data(R"({"candidates":[{"content":{"parts":[{"text":"lo"},)"
                  R"({"functionCall":{"name":"ls","args":{"p":1}},"id":"fc1"},{"text":"after"}]},)"
                  R"("finishReason":"STOP"}],)"
                  R"("usageMetadata":{"promptTokenCount":1000,"cachedContentTokenCount":400,)"
                  R"("candidatesTokenCount":20,"thoughtsTokenCount":5}})"),
             out);
  EXPECT_EQ(ShowAll(out), (std::vector<std::string>{"text Hel", "text lo", "tool_start fc1 ls",
                                                    R"(tool_args fc1 {"p":1})", "tool_end fc1",
                                                    "text after"}));
  // The chunk says STOP, but a tool call was seen, and that takes precedence so the caller knows
  // to run the tool.
  EXPECT_EQ(dec.stop(), "tool_use");
  EXPECT_TRUE(dec.complete());
  Usage u = dec.CurrentUsage(Prices{1, 10, 0.5, 0});
  // The prompt count includes cached tokens, which are billed apart: 1000 - 400 = 600. Output adds
  // the thought tokens: 20 + 5 = 25. The cost is then (600 + 250 + 200) / 1000000 = 0.00105.
  EXPECT_EQ(u.input_tokens, 600);
  EXPECT_EQ(u.output_tokens, 25);
  EXPECT_EQ(u.cache_read_tokens, 400);
  EXPECT_DOUBLE_EQ(u.cost_usd, (600 * 1 + 25 * 10 + 400 * 0.5) / 1e6);
  Message m = dec.Assemble({});
  // "Hel" and "lo" arrived in separate chunks yet form one block; the call ends that block, so
  // "after" starts a third one.
  ASSERT_EQ(m.content.size(), 3u);
  EXPECT_EQ(m.content[0].get<TextBlock>()->text, "Hello");
  EXPECT_EQ(*m.content[1].get<ToolCallBlock>(), (ToolCallBlock{"fc1", "ls", R"({"p":1})"}));
  EXPECT_EQ(m.content[2].get<TextBlock>()->text, "after");
}

TEST_F(GeminiTest, DecoderCallWithoutIdAndBlockedAndError) {
  GeminiStreamDecoder dec(false);
  std::vector<Event> out;
  dec.Handle(Data(R"({"candidates":[{"content":{"parts":[{"functionCall":{"name":"ls"}}]},)"
                  R"("finishReason":"SAFETY"}]})"),
             out);
  // Even a call without arguments gives the full sequence of start, arguments and end.
  ASSERT_EQ(out.size(), 3u);
  const auto& start = std::get<EventToolStart>(out[0]);
  // Without an id from the server the decoder makes one that starts with the function name and
  // ends in a counter, here 1. Missing arguments are reported as {}.
  EXPECT_EQ(start.id.rfind("ls_", 0), 0u);
  EXPECT_EQ(start.id.substr(start.id.size() - 2), "_1");
  EXPECT_EQ(std::get<EventToolArgs>(out[1]).delta, "{}");
  // A blocked response outranks the tool call, so the stop reason is "error" and not "tool_use".
  EXPECT_EQ(dec.stop(), "error");
  EXPECT_EQ(dec.err()->Text(), "google: response blocked (SAFETY)");

  GeminiStreamDecoder e(false);
  EXPECT_TRUE(e.Handle(Data(R"({"error":{"code":429,"message":"slow down"}})"), out));
  EXPECT_EQ(e.stop(), "error");
  EXPECT_EQ(e.err()->Text(), "google: slow down (429)");
}

// Each string is sent as a chunk of its own, so a test controls where the stream is split.
Reply SSE(std::vector<std::string> chunks) {
  Reply r;
  r.mode = Reply::Mode::kChunked;
  r.content_type = "text/event-stream";
  r.chunks = std::move(chunks);
  return r;
}

TEST_F(GeminiTest, StreamsFromFakeServerAndSavesImages) {
  namespace fs = std::filesystem;
  const fs::path dir = fs::temp_directory_path() / ("gem-test-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  ScopedEnv env;
  // Received images are saved to the working directory, so the test moves into its private one
  // first.
  env.Chdir(dir);
  auto srv = FakeHttpServer::Start();
  const std::string png = talmo::base::encoding::Base64Encode("\x89PNG fake");
  srv->On("POST", "/v1beta/models/test-gem:streamGenerateContent",
          {SSE({"data: {\"candidates\":[{\"content\":{\"parts\":[{\"text\":\"Hi\"}]}}]}\n\n",
                "data: {\"candidates\":[{\"content\":{\"parts\":[{\"inlineData\":{\"mimeType\":"
                "\"image/png\",\"data\":\"" + png + "\"}}]},\"finishReason\":\"STOP\"}],"
                "\"usageMetadata\":{\"promptTokenCount\":10,\"candidatesTokenCount\":2}}\n\n"})});
  auto client = NewGemini("key-1", srv->url() + "//");
  client->SetHTTPClient(http::NewCurlTransport());
  Request req;
  req.model = "test-gem";
  req.messages = {GeminiMsg(kRoleUser, {TextBlock{"q"}})};
  auto q = client->Stream(talmo::base::Context::Background(), req);
  ASSERT_TRUE(q.has_value()) << q.error().Text();
  std::vector<std::string> events = Drain(*q);
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[0], "start test-gem google");
  EXPECT_EQ(events[1], "text Hi");
  // The cost is (10 * 1 + 2 * 10) / 1000000 = 0.00003, which begins with 0.0000. Only the start of
  // the event is compared.
  EXPECT_EQ(events[2].rfind("usage 10 2 0 0 0.0000", 0), 0u) << events[2];
  std::string saved;
  // The saved image is the one file in the directory, so the loop ends with its name.
  for (const auto& e : fs::directory_iterator(dir)) saved = e.path().filename().string();
  ASSERT_EQ(saved.size(), std::string("pellix-gemini-image-").size() + 36 + 4) << saved;
  EXPECT_EQ(saved.rfind("pellix-gemini-image-", 0), 0u);
  // The final message keeps the image and adds a text block naming the saved file, although no
  // text event announced it.
  EXPECT_EQ(events[3], "done end err=none [(text Hi)(image image/png)(text Saved image: `" + saved +
                           "`)] assistant");
  EXPECT_EQ(*talmo::base::fs::ReadFile(dir / saved), "\x89PNG fake");

  auto reqs = srv->Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].target, "/v1beta/models/test-gem:streamGenerateContent?alt=sse");
  EXPECT_EQ(reqs[0].Header("x-goog-api-key"), "key-1");
  EXPECT_EQ(reqs[0].Header("accept"), "text/event-stream");
  fs::remove_all(dir);
}

TEST_F(GeminiTest, RefusedCallAndEscapedModelId) {
  auto srv = FakeHttpServer::Start();
  // The server sees the id decoded; on the wire it was one escaped segment.
  srv->On("POST", "/v1beta/models/a/../b:streamGenerateContent",
          {Reply::Json(400, "  {\"error\":\"bad\"}\n")});
  auto client = NewGemini("", srv->url());
  client->SetHTTPClient(http::NewCurlTransport());
  Request req;
  req.model = "a/../b";
  auto q = client->Stream(talmo::base::Context::Background(), req);
  ASSERT_FALSE(q.has_value());
  EXPECT_EQ(q.error().Text(), R"(google: http 400: {"error":"bad"})");
  // Escaping the slashes keeps the id a single path segment; sent raw, "a/../b" could be resolved
  // to a different path.
  EXPECT_EQ(srv->Requests()[0].target,
            "/v1beta/models/a%2F..%2Fb:streamGenerateContent?alt=sse");
}

}  // namespace
}  // namespace pellix::provider
