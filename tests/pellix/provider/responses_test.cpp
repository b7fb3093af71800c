/*
 * Pins down how the OpenAI Responses family of clients builds request bodies, turns a server's
 * event stream into client events, and shapes its headers and URLs. The body tests call the
 * builder directly and compare or search its JSON. The network tests queue replies on a local fake
 * server, drain the client's queue into lines of text and, where routing matters, look at what the
 * server received. Models are looked up in a list that outlives a single test, so the fixture
 * fills it and clears it again. Azure settings come from environment variables, which have to be
 * set or cleared before the client is made.
 */
#include "pellix/provider/responses.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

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

class ResponsesTest : public ::testing::Test {
 protected:
  // Only gpt-test has prices, in dollars per million tokens, so it is the model behind the usage
  // check. The entry plain has neither prices nor the reasoning flag. A name outside this list,
  // such as "nope" in GoldenBody, is refused by the body builder.
  void SetUp() override {
    SetLiveModels({
        Model{.provider = "openai",
              .id = "gpt-test",
              .reasoning = true,
              .price_input = 1,
              .price_output = 10,
              .price_cache_read = 0.1},
        Model{.provider = "openai-codex", .id = "gpt-5.6-luna", .reasoning = true},
        Model{.provider = "openai", .id = "plain"},
    });
  }
  // The list is not owned by the fixture, so it is emptied here to keep these models out of tests
  // that run later in the same process.
  void TearDown() override { SetLiveModels({}); }
};

// The explicit length of 12 counts the 8 bytes of the PNG signature and the 4 of "tiny". Twelve
// divides evenly by three, so the base64 form in GoldenBody has 16 characters and no padding.
const std::string kRespTinyPNG = std::string("\x89PNG\r\n\x1a\ntiny", 12);
// Built from kRespTinyPNG, so it has to stay below it: objects like these are initialised from top
// to bottom within a file.
const ImageBlock kImage{"image/png", kRespTinyPNG};

// The comparison is exact, so key order counts as much as content, and a field added or moved in
// the builder fails here.
TEST_F(ResponsesTest, GoldenBody) {
  Request req;
  req.model = "gpt-test";
  req.system = "sys";
  req.reasoning = "high";
  req.max_tokens = 500;    // not sent by this family
  req.temperature = 0.5f;  // nor this
  // The tool noop has neither description nor schema: its description key is left out and its
  // parameters become an empty object schema. The schema of read is kept, with its blanks squeezed
  // out.
  req.tools = {Tool{"read", "Read", R"({ "type": "object" })"}, Tool{"noop", "", ""}};
  // Empty texts vanish, and the last message, which holds nothing else, adds no input item. The id
  // "call_1|fc_1" is cut at the bar and only call_1 is sent, for the call and its result alike, so
  // the two still match. Arguments that are not JSON go out as "{}". Reasoning without an id or
  // encrypted part goes out with its summary alone.
  req.messages = {
      Msg(kRoleUser, {TextBlock{"hi"}, TextBlock{""}, kImage}),
      Msg(kRoleAssistant, {ReasoningBlock{"rs_1", "sum", "enc"}, TextBlock{"a"},
                           ToolCallBlock{"call_1|fc_1", "read", "bad json"}}),
      Msg(kRoleTool, {ToolResultBlock{"call_1|fc_1", {kImage, kImage}, true}}),
      Msg(kRoleAssistant, {TextBlock{""}, TextBlock{"b"}, ReasoningBlock{.summary = "chat"}}),
      Msg(kRoleUser, {TextBlock{""}}),
  };
  // The empty session id leaves prompt_cache_key out of the body.
  auto body = BuildCodexRequestBody(req, "gpt-test", "");
  ASSERT_TRUE(body.has_value()) << body.error().Text();
  // Assistant texts are numbered msg_1 and msg_2 although they come from the second and fourth
  // messages, and the empty text before "b" uses up no number. The effort is taken from
  // OpenAICodexReasoningEffort, so this checks where the value is placed and not what "high" maps
  // to.
  EXPECT_EQ(
      *body,
      R"({"model":"gpt-test","store":false,"stream":true,"instructions":"sys","input":[)"
      R"({"role":"user","content":[{"type":"input_text","text":"hi"},)"
      R"({"type":"input_image","detail":"auto","image_url":"data:image/png;base64,iVBORw0KGgp0aW55"}]},)"
      R"({"type":"reasoning","id":"rs_1","encrypted_content":"enc","summary":[{"type":"summary_text","text":"sum"}]},)"
      R"({"type":"message","role":"assistant","status":"completed","id":"msg_1",)"
      R"("content":[{"type":"output_text","text":"a","annotations":[]}]},)"
      R"({"type":"function_call","call_id":"call_1","name":"read","arguments":"{}"},)"
      R"({"type":"function_call_output","call_id":"call_1",)"
      R"("output":"[2 images returned; see the following message]"},)"
      R"({"type":"message","role":"assistant","status":"completed","id":"msg_2",)"
      R"("content":[{"type":"output_text","text":"b","annotations":[]}]},)"
      R"({"type":"reasoning","summary":[{"type":"summary_text","text":"chat"}]}],)"
      R"("tools":[{"type":"function","name":"read","description":"Read","parameters":{"type":"object"}},)"
      R"({"type":"function","name":"noop","parameters":{"type":"object","properties":{}}}],)"
      R"("tool_choice":"auto","parallel_tool_calls":true,"include":["reasoning.encrypted_content"],)"
      R"("reasoning":{"effort":")" +
          OpenAICodexReasoningEffort("high", "gpt-test") + R"("}})");

  // With nothing set but the model, the keys for instructions, tools, tool choice and reasoning
  // disappear, yet input stays as null and parallel_tool_calls stays true. The session id given
  // here becomes prompt_cache_key.
  Request empty;
  empty.model = "plain";
  EXPECT_EQ(*BuildCodexRequestBody(empty, "plain", "sess"),
            R"({"model":"plain","store":false,"stream":true,"input":null,)"
            R"("parallel_tool_calls":true,"include":["reasoning.encrypted_content"],)"
            R"("prompt_cache_key":"sess"})");

  Request unknown;
  unknown.model = "nope";
  auto bad = BuildCodexRequestBody(unknown, "nope", "");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Text(), R"(unknown model "nope" (provider="openai"))");
}

// A tool result is folded into one output string. An image with no text beside it becomes a
// bracketed line, while text next to an image is sent without that line. Several texts are joined
// by line feeds and an empty one still counts, so "a", "" and "b" give two line feeds in a row,
// unlike user messages, where empty text is dropped.
TEST_F(ResponsesTest, ToolOutputs) {
  const std::vector<std::pair<std::vector<Content>, std::string>> cases = {
      {{kImage}, "[image returned; see the following message]"},
      {{TextBlock{"seen"}, kImage}, "seen"},
      {{TextBlock{"a"}, TextBlock{""}, TextBlock{"b"}}, "a\n\nb"},
  };
  for (const auto& [content, want] : cases) {
    Request req;
    req.model = "plain";
    req.messages = {Msg(kRoleAssistant, {ToolCallBlock{"c", "read", "{}"}}),
                    Msg(kRoleTool, {ToolResultBlock{"c", content, false}})};
    auto body = BuildCodexRequestBody(req, "plain", "");
    ASSERT_TRUE(body.has_value());
    // Quote escapes the line feeds as the body does, so the search compares JSON text with JSON
    // text.
    EXPECT_NE(body->find(R"("output":)" + talmo::base::json::Quote(want)), std::string::npos)
        << *body;
  }
}

TEST(ResponsesHelpers, SessionIDsCallIDsAndDeployments) {
  const std::string id = NewCodexSessionID();
  // regex_match needs the whole string to fit, so stray characters at either end would fail too.
  EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-"
                                              "[0-9a-f]{12}")))
      << id;
  EXPECT_NE(NewCodexSessionID(), id);
  // Only the first bar divides, so the second part may hold bars itself. Without a bar the whole
  // id is the first part and the second is empty.
  EXPECT_EQ(SplitCallID("a|b|c"), (std::pair<std::string, std::string>{"a", "b|c"}));
  EXPECT_EQ(SplitCallID("a"), (std::pair<std::string, std::string>{"a", ""}));

  // Blanks around names and values are trimmed, an empty value counts as no entry, and the first
  // of the two gpt-c entries wins. The word without an equals sign does not upset the entries
  // after it. A model with no usable entry serves as its own deployment name, as gpt-b and other
  // show.
  ScopedEnv env("AZURE_OPENAI_DEPLOYMENT_NAME_MAP",
                " gpt-a = dep-a ,gpt-b=, junk, gpt-c=dep-c,gpt-c=later");
  EXPECT_EQ(AzureDeploymentName("gpt-a"), "dep-a");
  EXPECT_EQ(AzureDeploymentName("gpt-b"), "gpt-b");
  EXPECT_EQ(AzureDeploymentName("gpt-c"), "dep-c");
  EXPECT_EQ(AzureDeploymentName("other"), "other");
}

// ---- Over the network ----

std::string Ev(std::string_view data) { return Data(data); }

// Deltas carry only an output_index, so the client has to remember which item was added there: the
// argument pieces at index 3 belong to call_7 because of the earlier added event. Some parts must
// leave no trace in the result: the web_search item, the data that is not JSON, and the text delta
// after response.completed.
const std::string kRespReply =
    Ev(R"({"type":"response.created","response":{"id":"r"}})") +
    Ev(R"({"type":"response.output_item.added","output_index":0,"item":{"type":"reasoning","id":"rs_9"}})") +
    Ev(R"({"type":"response.reasoning_summary_text.delta","output_index":0,"delta":"plan"})") +
    Ev(R"({"type":"response.output_item.done","output_index":0,"item":{"type":"reasoning","id":"rs_9",)"
       R"("encrypted_content":"ENC","summary":[{"type":"summary_text","text":"more"},{"type":"summary_text","text":""}]}})") +
    Ev(R"({"type":"response.output_item.added","output_index":1,"item":{"type":"message","id":"m"}})") +
    Ev(R"({"type":"response.output_text.delta","output_index":1,"delta":"Hi"})") +
    Ev(R"({"type":"response.output_text.delta","output_index":1,"delta":" there"})") +
    Ev(R"({"type":"response.output_item.added","output_index":2,"item":{"type":"web_search"}})") +
    Ev(R"({"type":"response.output_item.added","output_index":3,"item":{"type":"function_call","call_id":"call_7","name":"read"}})") +
    Ev(R"({"type":"response.function_call_arguments.delta","output_index":3,"delta":"{\"p\":"})") +
    Ev(R"({"type":"response.function_call_arguments.delta","output_index":3,"delta":"1}"})") +
    Ev(R"({"type":"response.output_item.done","output_index":3,"item":{"type":"function_call"}})") +
    Ev("garbage") +
    Ev(R"({"type":"response.completed","response":{"status":"incomplete","usage":{"input_tokens":1000,)"
       R"("output_tokens":100,"input_tokens_details":{"cached_tokens":400}}}})") +
    Ev(R"({"type":"response.output_text.delta","output_index":1,"delta":"late"})");

// In the final message the reasoning joins the streamed "plan" and the finished summary "more"
// with a line feed, skips the empty summary part and takes its encrypted content from the done
// event. The reply holds a tool call and ends as tool_use, even though its status reads
// incomplete.
TEST_F(ResponsesTest, StreamedReplyBecomesEvents) {
  auto srv = FakeHttpServer::Start();
  // The first event's JSON is 49 characters long, so the cut at 100 falls inside the second event
  // and the client has to join the two pieces.
  srv->On("POST", "/r", {SSE({kRespReply.substr(0, 100), kRespReply.substr(100)})});
  // This base URL ends in a slash that the route does not have, and the request must still find
  // its reply.
  auto client = NewOpenAICodex("tok", "acct", srv->url() + "/r/");
  client->SetHTTPClient(http::NewCurlTransport());
  auto q = client->Stream(talmo::base::Context::Background(), Request{.model = "gpt-test"});
  ASSERT_TRUE(q.has_value()) << q.error().Text();
  // The 1000 input tokens include the 400 cached ones, so usage reports 600 and 400 apart and each
  // part gets its own price.
  EXPECT_EQ(Drain(*q),
            (std::vector<std::string>{
                "start gpt-test openai-codex",
                "text Hi",
                "text  there",
                "tool_start call_7 read",
                R"(tool_args call_7 {"p":)",
                "tool_args call_7 1}",
                "tool_end call_7",
                // 600*1 + 100*10 + 400*0.1 millionths of a dollar
                "usage 600 100 400 0 0.00164",
                R"(done tool_use err=none [(reasoning rs_9|plan)"
                "\n"
                R"(more|ENC)(text Hi there)(call call_7 read {"p":1})] assistant)",
            }));
}

// Once the stream is open, a failure arrives in the closing done event and not as an error from
// Stream. Text received before it stays in the final message, as "kept" and "x" show.
TEST_F(ResponsesTest, StreamFailures) {
  struct Case {
    std::string body;
    std::string done;
  };
  // The first four cases fix where the error text comes from. A top-level message goes before a
  // nested one, a code serves when there is no message, and a numeric code is written as text.
  // With none of these the raw JSON is used, without the blanks around it.
  const std::vector<Case> cases = {
      {Ev(R"({"type":"error","error":{"code":"rate_limited"}})"),
       "done error err=openai error: rate_limited [] assistant"},
      {Ev(R"({"type":"error","message":"top","error":{"message":"inner"}})"),
       "done error err=openai error: top [] assistant"},
      {Ev(R"({"type":"error","code":429})"), "done error err=openai error: 429 [] assistant"},
      {Ev(R"( {"type":"error"} )"), R"(done error err=openai error: {"type":"error"} [] assistant)"},
      {Ev(R"({"type":"response.output_item.added","output_index":0,"item":{"type":"message"}})") +
           Ev(R"({"type":"response.output_text.delta","output_index":0,"delta":"kept"})") +
           Ev(R"({"type":"response.failed","response":{"error":{"message":"boom"}}})"),
       "done error err=codex: boom [(text kept)] assistant"},
      // No completion: cut short, an error the agent retries, named for the provider the client
      // serves (this one "openai"); usage zero.
      {Ev(R"({"type":"response.output_item.added","output_index":0,"item":{"type":"message"}})") +
           Ev(R"({"type":"response.output_text.delta","output_index":0,"delta":"x"})") +
           Ev(R"({"type":"response.in_progress"})"),
       "done error err=openai: stream ended before its final event [(text x)] assistant"},
      // Closed at the output limit: whole as far as it goes.
      {Ev(R"({"type":"response.output_item.added","output_index":0,"item":{"type":"message"}})") +
           Ev(R"({"type":"response.output_text.delta","output_index":0,"delta":"x"})") +
           Ev(R"({"type":"response.incomplete","response":{"incomplete_details":{"reason":"max_output_tokens"}}})"),
       "done length err=none [(text x)] assistant"},
  };
  for (const Case& c : cases) {
    auto srv = FakeHttpServer::Start();
    srv->On("POST", "/v1/responses", {SSE({c.body})});
    auto client = NewOpenAIResponses("sk", srv->url() + "/v1/responses");
    WithHTTPClient(client, http::NewCurlTransport());
    auto q = client->Stream(talmo::base::Context::Background(), Request{.model = "gpt-test"});
    ASSERT_TRUE(q.has_value()) << q.error().Text();
    auto events = Drain(*q);
    // Start, usage and done are the least expected here, and the check keeps the size() - 2 index
    // below in range.
    ASSERT_GE(events.size(), 3u);
    EXPECT_EQ(events.front(), "start gpt-test openai");
    // Usage comes right before done even when the reply failed, and is all zeros because no counts
    // were received.
    EXPECT_EQ(events[events.size() - 2], "usage 0 0 0 0 0");
    EXPECT_EQ(events.back(), c.done);
  }
}

// Requests are recorded in the order they arrive, so the runs must keep theirs: reqs[0] is Codex,
// reqs[1] the API key client, reqs[2] and reqs[3] Azure, and the fifth is the refused call.
TEST_F(ResponsesTest, VariantHeadersAndRouting) {
  auto srv = FakeHttpServer::Start();
  const std::string done = Ev(R"({"type":"response.completed","response":{}})");
  // The second reply is meant for the refused client further down; another Codex run placed before
  // it would take the 401 instead.
  srv->On("POST", "/codex", {SSE({done}), Reply::Json(401, " nope ")});
  srv->On("POST", "/v1/responses", {SSE({done})});
  srv->On("POST", "/openai/v1/responses", {SSE({done}), SSE({done})});
  auto ctx = talmo::base::Context::Background();
  // A failed ASSERT in a lambda leaves only the lambda, so the test would go on; the later check
  // for five requests guards the indexing. Draining lets each stream finish before the next one
  // starts.
  auto run = [&](const std::shared_ptr<Client>& c, std::string model) {
    WithHTTPClient(c, http::NewCurlTransport());
    auto q = c->Stream(ctx, Request{.model = std::move(model)});
    ASSERT_TRUE(q.has_value()) << q.error().Text();
    Drain(*q);
  };

  run(NewOpenAICodex("oauth-tok", "acct-1", srv->url() + "/codex"), "gpt-5.6-luna");
  run(NewOpenAIResponses("sk-key", srv->url() + "/v1/responses"), "gpt-test");
  ScopedEnv env("AZURE_OPENAI_DEPLOYMENT_NAME_MAP", "gpt-5.6-luna=luna-deploy");
  // With no version set, the request falls back to api-version=v1.
  env.Set("AZURE_OPENAI_API_VERSION", std::nullopt);
  env.Set("AZURE_OPENAI_BASE_URL", std::nullopt);
  run(NewAzureOpenAIResponses("az-key", srv->url() + "/openai/v1/"), "gpt-5.6-luna");
  env.Set("AZURE_OPENAI_API_VERSION", "2025-04-01-preview");
  // The next client gets an empty address, so its base comes from this variable, and "/openai" is
  // completed to the same path as before.
  env.Set("AZURE_OPENAI_BASE_URL", srv->url() + "/openai");
  run(NewAzureOpenAIResponses("az-key", ""), "gpt-test");

  auto refused = NewOpenAICodex("t", "", srv->url() + "/codex");
  refused->SetHTTPClient(http::NewCurlTransport());
  // A refused request fails in Stream itself, before there is a queue. The blanks around the reply
  // body are trimmed in the error text.
  auto failed = refused->Stream(ctx, Request{.model = "gpt-test"});
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().Text(), "openai-codex: http 401: nope");

  auto reqs = srv->Requests();
  ASSERT_EQ(reqs.size(), 5u);
  const auto& sub = reqs[0];
  EXPECT_EQ(sub.Header("authorization"), "Bearer oauth-tok");
  EXPECT_EQ(sub.Header("chatgpt-account-id"), "acct-1");
  EXPECT_EQ(sub.Header("openai-beta"), "responses=experimental");
  EXPECT_EQ(sub.Header("originator"), "codex_cli_rs");
  EXPECT_EQ(sub.Header("user-agent"), "codex_cli_rs/0.0.0");
  // The test never supplies a session id, so it can only check that the header is filled and that
  // the body repeats the same value.
  EXPECT_FALSE(sub.Header("session-id").empty());
  EXPECT_NE(sub.body.find(R"("prompt_cache_key":")" + sub.Header("session-id") + "\""),
            std::string::npos)
      << sub.body;

  const auto& key = reqs[1];
  EXPECT_EQ(key.Header("authorization"), "Bearer sk-key");
  // Searching backwards from position 0 can match only at the start, which makes this a prefix
  // check.
  EXPECT_EQ(key.Header("user-agent").rfind("pellix (linux ", 0), 0u) << key.Header("user-agent");
  for (const char* h : {"chatgpt-account-id", "openai-beta", "originator", "session-id"}) {
    EXPECT_EQ(key.Header(h), "") << h;
  }

  // Both Azure runs must agree on path and headers, whichever way the address was given. The key
  // travels in api-key and not in authorization.
  for (size_t i : {2u, 3u}) {
    const auto& az = reqs[i];
    EXPECT_EQ(az.path, "/openai/v1/responses");
    EXPECT_EQ(az.Header("api-key"), "az-key");
    for (const char* h : {"authorization", "chatgpt-account-id", "openai-beta", "originator",
                          "session-id"}) {
      EXPECT_EQ(az.Header(h), "") << h;
    }
    EXPECT_EQ(az.body.find("prompt_cache_key"), std::string::npos);
  }
  EXPECT_EQ(reqs[2].target, "/openai/v1/responses?api-version=v1");
  EXPECT_NE(reqs[2].body.find(R"("model":"luna-deploy")"), std::string::npos) << reqs[2].body;
  EXPECT_EQ(reqs[3].target, "/openai/v1/responses?api-version=2025-04-01-preview");
}

// The transport below the decoration: records what reached it.
struct RespRecorder : http::Transport {
  std::vector<http::Request> seen;
  // Stores a copy and answers at once, so no network is touched and the test can inspect the
  // request afterwards.
  base::Result<http::Response> RoundTrip(const base::Context&, const http::Request& r) override {
    seen.push_back(r);
    return http::Response{.status = 200};
  }
};

// Both old api-version values go and a single new one is added after x=1. Appending without
// removing would send several versions. The authorization header is stripped on the way down too.
TEST(ResponsesAzure, TransportReplacesTheVersionAndKeepsOtherParameters) {
  auto rec = std::make_shared<RespRecorder>();
  auto t = http::Decorate(rec, AzureResponsesTransport("az", "v2"));
  http::Request req;
  req.url = "https://r.example/openai/v1/responses?api-version=old&x=1&api-version=older";
  req.headers.Set("authorization", "Bearer az");
  ASSERT_TRUE(t->RoundTrip(talmo::base::Context::Background(), req).has_value());
  ASSERT_EQ(rec->seen.size(), 1u);
  EXPECT_EQ(rec->seen[0].url, "https://r.example/openai/v1/responses?x=1&api-version=v2");
  EXPECT_FALSE(rec->seen[0].headers.Has("authorization"));
  EXPECT_EQ(req.url.find("v2"), std::string::npos);  // the caller's request is unchanged
}

TEST(ResponsesAzure, Endpoints) {
  // Clearing both variables keeps the settings of the machine running the test out of the result.
  ScopedEnv env("AZURE_OPENAI_BASE_URL", std::nullopt);
  env.Set("AZURE_OPENAI_RESOURCE_NAME", std::nullopt);
  // With no address the factory still returns a named client, and the error comes only from
  // Stream. The empty Request names no model either, yet the missing address is what gets
  // reported.
  auto none = NewAzureOpenAIResponses("k", "");
  EXPECT_EQ(none->Name(), "azure-openai-responses");
  auto q = none->Stream(talmo::base::Context::Background(), Request{});
  ASSERT_FALSE(q.has_value());
  EXPECT_EQ(q.error().Text(),
            R"(provider "azure-openai-responses" not yet implemented: set AZURE_OPENAI_BASE_URL )"
            "or AZURE_OPENAI_RESOURCE_NAME (or pass --base-url)");

  // An Azure client is a CodexClient inside a RenamedClient, so the address has to be read from
  // the inner one.
  auto url_of = [](const std::shared_ptr<Client>& c) {
    auto* renamed = dynamic_cast<RenamedClient*>(c.get());
    EXPECT_NE(renamed, nullptr);
    return std::dynamic_pointer_cast<CodexClient>(renamed->inner())->options().base_url;
  };
  // Whatever part of the path is missing is filled in: "/responses" after "/openai/v1",
  // "v1/responses" after "/openai/", and the whole path after a bare host.
  for (std::string base : {"https://r.example/openai/v1/responses", "https://r.example/openai/v1",
                           "https://r.example/openai/", "https://r.example"}) {
    EXPECT_EQ(url_of(NewAzureOpenAIResponses("k", base)), "https://r.example/openai/v1/responses")
        << base;
  }
  env.Set("AZURE_OPENAI_RESOURCE_NAME", "res");
  EXPECT_EQ(url_of(NewAzureOpenAIResponses("k", "")),
            "https://res.openai.azure.com/openai/v1/responses");
  EXPECT_EQ(NewOpenAIResponsesNamed("k", "", "openai-responses")->Name(), "openai-responses");
  EXPECT_EQ(NewOpenAICodex("t", "a", "")->options().base_url,
            "https://chatgpt.com/backend-api/codex/responses");
}

}  // namespace
}  // namespace pellix::provider
