/*
 * Drives the RERUZOdarov service client and the oracled status client over HTTP against a fake
 * server, and checks both the JSON sent and the values, errors and log lines made from the
 * replies. A test scripts replies for a method and path with On, makes a client, calls it and
 * reads the newest recorded request through Last(). Replies listed for one path are used in order,
 * and a single one keeps answering, so the order of calls within a test matters. The service
 * client takes its time from a fake clock, which makes IDs built from it predictable.
 */
#include "core/server_client.h"

#include <gtest/gtest.h>

#include "core/oracled_client.h"
#include "service_fixture.h"

namespace talmo::core {
namespace {

using testsupport::Reply;
namespace json = base::json;

class ServerClientTest : public ServiceFixture {
 protected:
  // A test changes cfg before it calls this, as CognitiveReplies does with its endpoint. The clock
  // is lent as a plain pointer and belongs to the fixture, which outlives a client held by the
  // test body.
  std::unique_ptr<RERUZOdarovClient> Client() {
    auto c = NewRERUZOdarovClient(cfg, log.logger);
    c->SetClock(&clock);
    return c;
  }
  static json::Value Obj(std::initializer_list<std::pair<const char*, json::Value>> members) {
    json::Value o = json::Value::object();
    for (const auto& [k, v] : members) o[k] = v;
    return o;
  }
  // 1767225600 s is 2026-01-01T00:00:00Z and 120000000 ns are 0.12 s, so an ID made from this
  // clock ends in 00.12Z: the fraction is kept and its trailing zeros are dropped.
  base::FakeClock clock{base::SysTime{std::chrono::seconds(1767225600) + std::chrono::nanoseconds(120000000)}};
};

TEST_F(ServerClientTest, CognitiveRequestBodies) {
  srv->On("POST", "/api/cognitive-engine", {Reply::Json(200, R"({"success":true,"data":{"r":1},"timestamp":"t1"})")});
  // The task text picks the action. A text that is no known action becomes make_request with that
  // text as the message, and the match is case-sensitive, so Health_Check is sent as a message.
  // The three objects are merged in field order and a later one wins: k is "ctx" in the first and
  // "limit" in the last, so "limit" is sent. A message in the first object likewise replaces the
  // one taken from the task.
  struct Case {
    CognitiveEngineRequest req;
    std::string body;
  } cases[] = {
      {{"summarise this repo", json::Value(), json::Value(), json::Value()},
       R"({"action":"make_request","parameters":{"message":"summarise this repo"}})"},
      {{"health_check", json::Value(), json::Value(), json::Value()}, R"({"action":"health_check","parameters":{}})"},
      {{"Health_Check", json::Value(), json::Value(), json::Value()},
       R"({"action":"make_request","parameters":{"message":"Health_Check"}})"},
      {{"update_model", Obj({{"k", "ctx"}, {"c", 1}}), Obj({{"p", true}}), Obj({{"k", "limit"}})},
       R"({"action":"update_model","parameters":{"c":1,"k":"limit","p":true}})"},
      {{"ask", Obj({{"message", "from context"}}), json::Value(), json::Value()},
       R"({"action":"make_request","parameters":{"message":"from context"}})"},
  };
  auto c = Client();
  for (const Case& cs : cases) {
    auto r = c->SubmitCognitiveRequest(ctx, cs.req);
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    // The bodies are compared as text, so key order counts: the update_model case lists k before
    // c, yet c, k, p are sent in alphabetical order.
    EXPECT_EQ(Last().body, cs.body) << cs.req.Task;
  }
  // The caller's parameters are not changed by the merge.
  CognitiveEngineRequest own{"update_model", Obj({{"x", 1}}), Obj({{"p", 1}}), json::Value()};
  ASSERT_TRUE(c->SubmitCognitiveRequest(ctx, own).has_value());
  // A merge done in place would leave x in here as well.
  EXPECT_EQ(json::Marshal(own.Parameters), R"({"p":1})");
}

TEST_F(ServerClientTest, CognitiveReplies) {
  // Has to be set before Client() and match the path scripted below, or the request would find no
  // reply.
  cfg.Endpoints.Agentic = "/agentic";
  srv->On("POST", "/agentic",
          {Reply::Json(200, R"({"success":false,"message":"engine stopped","error":"stopped","data":{"a":1}})"),
           Reply::Json(200, R"({"success":true,"timestamp":"2026-01-01T00:00:00Z","message":"ok"})")});
  auto c = Client();
  auto stopped = c->SubmitCognitiveRequest(ctx, {"stop_engine", {}, {}, {}});
  ASSERT_TRUE(stopped.has_value()) << stopped.error().Text();
  // A reply with success false still gives a value, not a failed Result, so a caller has to look
  // at Status.
  EXPECT_EQ(stopped->Status, "error");
  EXPECT_EQ(stopped->ID, "2026-01-01T00:00:00.12Z");  // no timestamp: the current UTC time
  EXPECT_EQ(json::MarshalSorted(stopped->Result), R"({"data":{"a":1},"error":"stopped","message":"engine stopped"})");
  EXPECT_EQ(json::Marshal(stopped->Metadata), R"({"endpoint":"/agentic"})");
  auto ok = c->SubmitCognitiveRequest(ctx, {"stop_engine", {}, {}, {}});
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->Status, "ok");
  EXPECT_EQ(ok->ID, "2026-01-01T00:00:00Z");
  // Without an error text in the reply the error key is left out, while data is written as null
  // although the reply had none.
  EXPECT_EQ(json::MarshalSorted(ok->Result), R"({"data":null,"message":"ok"})");
  EXPECT_TRUE(log.Has("Cognitive request submitted successfully: 2026-01-01T00:00:00Z"));
}

TEST_F(ServerClientTest, InferenceAndModels) {
  srv->On("POST", "/api/cognitive-engine/chat", {Reply::Json(200, R"({"response":"hi","session_id":"s9"})")});
  srv->On("GET", "/api/cognitive-engine",
          {Reply::Json(200, R"({"success":false,"data":{"model_version":3,"status":"warm","x":1}})"),
           Reply::Json(200, R"({"success":true})")});
  auto c = Client();
  InferenceRequest req{"m1", "hello", Obj({{"message", "override"}, {"temperature", 0.9}, {"top_p", 0.5}}), 0, 0};
  auto r = c->SubmitInferenceRequest(ctx, req);
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(r->ID, "s9");
  EXPECT_EQ(r->Output, "hi");
  EXPECT_TRUE(r->Usage.is_null());
  EXPECT_EQ(json::Marshal(r->Metadata), R"({"endpoint":"/api/cognitive-engine/chat"})");
  // Temperature and token count of 0 are left out; parameters replace the message.
  EXPECT_EQ(Last().body, R"({"message":"override","model":"m1","temperature":0.9,"top_p":0.5})");
  // Fields that are set beat the parameters: 0.2 is sent although the parameters hold 0.9. The
  // message works the other way round, with "override" replacing "hello". The emptied model is
  // left out of the body.
  req.MaxTokens = 64;
  req.Temperature = 0.2;
  req.Model.clear();
  ASSERT_TRUE(c->SubmitInferenceRequest(ctx, req).has_value());
  EXPECT_EQ(Last().body, R"({"max_tokens":64,"message":"override","temperature":0.2,"top_p":0.5})");

  // The first GET reply has success false, yet its data is used: model_version is passed on as
  // model, status is copied and x is dropped.
  auto models = c->GetInferenceModels(ctx);
  ASSERT_TRUE(models.has_value()) << models.error().Text();
  ASSERT_EQ(models->size(), 1u);
  EXPECT_EQ(json::MarshalSorted((*models)[0]), R"({"endpoint":"/api/cognitive-engine","model":3,"status":"warm"})");
  // The second reply carries no data, and the list still has an entry, holding just the endpoint.
  EXPECT_EQ(json::Marshal((*c->GetInferenceModels(ctx))[0]), R"({"endpoint":"/api/cognitive-engine"})");
}

TEST_F(ServerClientTest, NodesTasksAndHealth) {
  // A path with no script gets a 404 with the text "not found", which the two failing calls below
  // rely on.
  srv->On("POST", "/api/v1/vuz/nodes", {Reply::Json(200, R"({"id":"n1","name":"a"})")});
  srv->On("GET", "/api/v1/vuz/nodes/n1", {Reply::Json(200, R"({"id":"n1","capabilities":["wasm"]})")});
  srv->On("GET", "/api/validation-tasks", {Reply::Json(200, R"([{"id":"t1","score":0.75}])")});
  srv->On("GET", "/api/system-health/metrics", {Reply::Json(200, R"({"cpu":0.5})")});
  auto c = Client();
  VUZNode node;
  node.Name = "a";
  auto created = c->CreateVUZNode(ctx, node);
  ASSERT_TRUE(created.has_value()) << created.error().Text();
  // Unset members are sent too: strings as "", lists and objects as null.
  EXPECT_EQ(Last().body,
            R"({"id":"","name":"a","status":"","capabilities":null,"resources":null,"metadata":null,"created_at":"",)"
            R"("updated_at":""})");
  EXPECT_TRUE(log.Has("VUZ node created successfully: n1"));
  auto got = c->GetVUZNode(ctx, "n1");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->Capabilities, std::vector<std::string>{"wasm"});
  // The ID is escaped into a single path segment: each slash becomes %2F and the dots stay, so the
  // ../ parts do not change which path is requested. The error text shows the ID as the caller
  // gave it.
  auto hostile = c->GetValidationTask(ctx, "t1/../../admin");
  ASSERT_FALSE(hostile.has_value());
  EXPECT_EQ(Last().target, "/api/validation-tasks/t1%2F..%2F..%2Fadmin");
  EXPECT_EQ(hostile.error().Text(),
            "failed to get validation task t1/../../admin: request failed with status 404: not found");
  auto tasks = c->GetValidationTasks(ctx);
  ASSERT_TRUE(tasks.has_value());
  EXPECT_EQ((*tasks)[0].Score, 0.75);
  EXPECT_EQ(json::Marshal(*c->GetSystemMetrics(ctx)), R"({"cpu":0.5})");
  EXPECT_EQ(c->GetSystemHealth(ctx).error().Text(),
            "failed to get system health: request failed with status 404: not found");
  EXPECT_EQ(c->GetCapabilities(),
            (std::vector<std::string>{"vuz", "inference", "validation", "cognitive-engine", "tee-security"}));
}

TEST_F(ServerClientTest, OracleStatus) {
  // One reply for each GetStatus call on c, in this order: a good status, an outage, and a height
  // of the wrong type.
  srv->On("GET", "/status",
          {Reply::Json(200, R"({"chain_id":"talmo-1","token":{"symbol":"VXT"},"consensus":{"latest_block_height":99},)"
                            R"("ibc":{"enabled":true},"p2p":{"peers":4}})"),
           Reply::Text(503, "syncing"), Reply::Json(200, R"({"consensus":{"latest_block_height":"x"}})")});
  auto c = NewOracledClient(srv->url());
  auto st = c->GetStatus(ctx);
  ASSERT_TRUE(st.has_value()) << st.error().Text();
  EXPECT_EQ(st->ChainID, "talmo-1");
  EXPECT_EQ(st->Token.Symbol, "VXT");
  EXPECT_EQ(st->Consensus.LatestBlockHeight, 99);
  EXPECT_TRUE(st->IBC.Enabled);
  EXPECT_EQ(json::Marshal(st->P2P), R"({"peers":4})");

  auto down = c->GetStatus(ctx);
  ASSERT_FALSE(down.has_value());
  EXPECT_EQ(down.error().Text(), "oracled RPC returned non-200 status: 503 - syncing");
  // One request for the good status and one for the 503. A retry would raise the count and use up
  // the reply meant for the next call.
  EXPECT_EQ(srv->RequestCount("/status"), 2u);  // never retried

  auto bad = c->GetStatus(ctx);
  ASSERT_FALSE(bad.has_value());
  // rfind with position 0 tests for a prefix; the parser's own wording after it is not pinned
  // down.
  EXPECT_EQ(bad.error().Text().rfind("failed to unmarshal oracled status response: ", 0), 0u) << bad.error().Text();

  // A client can be built from a bad URL; the error comes from GetStatus, when the request is
  // made.
  auto nowhere = NewOracledClient("not a url")->GetStatus(ctx);
  ASSERT_FALSE(nowhere.has_value());
  EXPECT_EQ(nowhere.error().Text().rfind("failed to create request: ", 0), 0u) << nowhere.error().Text();
}

}  // namespace
}  // namespace talmo::core
