/*
 * Drives the graph client against a scripted HTTP server and pins what goes over the wire: exact
 * request bodies, escaped targets, log lines and error texts. A test registers replies with
 * srv->On, calls the client and then reads the request back through Last(). Settings in cfg have
 * to be changed before Client() is called, while routes may be added or replaced between calls on
 * the same client. The expected error roots are fixed hashes, so a change to how a claim is
 * serialized shows up here even if the code still agrees with itself.
 */
#include "core/graph_client.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "service_fixture.h"

namespace talmo::core {
namespace {

using testsupport::Reply;
namespace json = base::json;

// Root of the claim "panic", "boom", Context() and severity 3. Tests that expect it must keep all
// four inputs, since a change to one of them gives another hash.
constexpr const char* kRoot = "sha256:b0bebaad48f2b4b0713b58f23820231cc6798a4f6eaa6aee028145edc1641896";

class GraphClientTest : public ServiceFixture {
 protected:
  // Takes cfg as it stands at the call, so a test that changes an endpoint does so first.
  std::unique_ptr<ZUDUVEvavaClient> Client() { return NewZUDUVEvavaClient(cfg, log.logger); }

  // {"b":1,"a":{"y":2,"x":"<"}}, members inserted in the order given.
  static json::Value Context(bool reversed) {
    json::Value inner = json::Value::object();
    json::Value ctx = json::Value::object();
    if (reversed) {
      inner["x"] = "<";
      inner["y"] = 2;
      ctx["a"] = inner;
      ctx["b"] = 1;
    } else {
      inner["y"] = 2;
      inner["x"] = "<";
      ctx["b"] = 1;
      ctx["a"] = inner;
    }
    return ctx;
  }
};

TEST_F(GraphClientTest, ErrorRootCommitsToTheClaimOnly) {
  auto a = errorNodeCommitRoot("panic", "boom", Context(false), 3);
  auto b = errorNodeCommitRoot("panic", "boom", Context(true), 3);
  ASSERT_TRUE(a.has_value() && b.has_value());
  EXPECT_EQ(*a, kRoot);
  EXPECT_EQ(*b, kRoot);
  // A null context and severity 0 are valid input with a root of their own, not an error.
  EXPECT_EQ(*errorNodeCommitRoot("t", "d", json::Value(), 0),
            "sha256:ff14c5d1b3d6d7879abdb82cfd28406edbf11b64d8268c3f235af7f414d23a7e");
  // Only the severity differs, 4 instead of 3, which shows that it is part of what is hashed.
  EXPECT_NE(*errorNodeCommitRoot("panic", "boom", Context(false), 4), kRoot);
}

TEST_F(GraphClientTest, UnsignedAndSignedCommits) {
  // The configured value replaces the /wqz prefix, and the client appends /errors/commit to it.
  cfg.Endpoints.WQZ = "/mesh";
  srv->On("POST", "/mesh/errors/commit", {Reply::Json(200, "{}")});
  auto c = Client();
  ASSERT_TRUE(c->SubmitErrorNodeCommit(ctx, "p1", "s1", "signer", "panic", "boom", Context(false), 3).has_value());
  // Keys are in alphabetical order at each level, although Context(false) inserts "b" before "a".
  // An unsigned commit has no signature of its own, so "signature" repeats the root and
  // "signing_key_id" repeats the signer.
  const std::string unsigned_body =
      std::string(R"({"context":{"a":{"x":"\u003c","y":2},"b":1},"description":"boom","error_root":")") + kRoot +
      R"(","error_type":"panic","project_id":"p1","schema_version":"talmo.error-node-commit.v1","session_id":"s1",)"
      R"("severity":3,"signature":")" + kRoot + R"(","signer_id":"signer","signing_key_id":"signer"})";
  EXPECT_EQ(Last().body, unsigned_body);
  EXPECT_TRUE(log.Has(std::string("Error node committed successfully: error_root=") + kRoot));

  // Other ids, signer and signature: the same root.
  ASSERT_TRUE(c->SubmitSignedErrorNodeCommit(ctx, "p2", "", "key-1", "panic", "boom", Context(true), 3, "pub-1", "c2ln")
                  .has_value());
  auto signed_body = json::Parse(Last().body);
  ASSERT_TRUE(signed_body.has_value());
  // This commit passes Context(true), the other insertion order, and still has to arrive at kRoot.
  EXPECT_EQ((*signed_body)["error_root"], kRoot);
  EXPECT_EQ((*signed_body)["signer_id"], "key-1");
  // The key id and the signer are separate here: "pub-1" becomes signing_key_id while "key-1"
  // stays signer_id.
  EXPECT_EQ((*signed_body)["signing_key_id"], "pub-1");
  EXPECT_EQ((*signed_body)["signature"], "c2ln");

  // A signed commit without a signature text sends the root in its place.
  ASSERT_TRUE(c->SubmitSignedErrorNodeCommit(ctx, "", "", "k", "panic", "boom", Context(false), 3, "pub", "").has_value());
  EXPECT_EQ((*json::Parse(Last().body))["signature"], kRoot);

  // No context: hashed and sent as null.
  ASSERT_TRUE(c->SubmitErrorNodeCommit(ctx, "", "", "x", "t", "d", json::Value(), 0).has_value());
  // The hash prefix ff14c5d1 is the start of the root pinned in the first test for the same claim:
  // "t", "d", null, 0.
  EXPECT_NE(Last().body.find(R"({"context":null,"description":"d","error_root":"sha256:ff14c5d1)"), std::string::npos)
      << Last().body;
}

TEST_F(GraphClientTest, CommitFailures) {
  srv->On("POST", "/wqz/errors/commit", {Reply::Text(400, "bad claim")});
  auto c = Client();
  // JSON has no form for NaN, so the root cannot be computed and the commit has to stop there.
  json::Value nan = json::Value::object();
  nan["v"] = std::numeric_limits<double>::quiet_NaN();
  // Taken before the call and compared after it, to show that a claim that cannot be hashed sends
  // no request.
  size_t before = srv->RequestCount();
  auto r = c->SubmitErrorNodeCommit(ctx, "", "", "x", "t", "d", nan, 1);
  ASSERT_FALSE(r.has_value());
  // rfind with position 0 can match only at the start, so this is a prefix check; the rest of the
  // text is left open.
  EXPECT_EQ(r.error().Text().rfind("compute error root: ", 0), 0u) << r.error().Text();
  EXPECT_EQ(srv->RequestCount(), before);

  auto refused = c->SubmitErrorNodeCommit(ctx, "", "", "x", "t", "d", json::Value(), 1);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Text(), "failed to commit error node: request failed with status 400: bad claim");
}

TEST_F(GraphClientTest, CreateIncidentNode) {
  // The replies are used in order: the first CreateIncidentNode gets the 200, the second gets the
  // 500.
  srv->On("POST", "/wqz/errors/commit", {Reply::Json(200, R"({"ok":true})"), Reply::Text(500, "down")});
  auto c = Client();
  incident::Incident inc{"42", "coder-1", "claude", 2, "GO_PANIC", "panic: boom"};
  auto id = c->CreateIncidentNode(ctx, inc, ".talmo/staging/x.log", "ab");
  ASSERT_TRUE(id.has_value()) << id.error().Text();
  // The id is built from the incident's own "42"; the reply holds only "ok" and supplies no id.
  EXPECT_EQ(*id, "incident-42");
  const std::string root = "sha256:a00b180ce61095bb430bec1a7eaa67f2a01dd49323f16389c3bc0d0a8758628f";
  // The incident is spread over the claim: the agent name is signer and key id as well as context,
  // and the exit code 2 appears only in the context, while severity is 1. The path and hash
  // arguments become staged_path and staged_sha256.
  EXPECT_EQ(Last().body,
            R"({"context":{"agent_name":"coder-1","agent_type":"claude","exit_code":2,"incident_id":"42",)"
            R"("staged_path":".talmo/staging/x.log","staged_sha256":"ab"},"description":"panic: boom","error_root":")" +
                root +
                R"(","error_type":"GO_PANIC","project_id":"","schema_version":"talmo.error-node-commit.v1",)"
                R"("session_id":"","severity":1,"signature":")" +
                root + R"(","signer_id":"coder-1","signing_key_id":"coder-1"})");

  auto failed = c->CreateIncidentNode(ctx, inc, "p", "h");
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().Text(), "failed to commit error node: request failed with status 500: down");
}

TEST_F(GraphClientTest, HeightHeadsAndPaths) {
  // Fractions are cut toward zero, so 12.9 gives 12 and -3.5 gives -3, not -4. A string, a missing
  // member and 1e30, which is far beyond the int64_t limit of about 9.2e18, are refused rather
  // than converted.
  struct HeightCase {
    std::string reply;
    bool ok;
    int64_t height;
  } heights[] = {{R"({"height":12.9})", true, 12}, {R"({"height":7})", true, 7},  {R"({"height":-3.5})", true, -3},
                 {R"({"height":"12"})", false, 0}, {R"({})", false, 0},          {R"({"height":1e30})", false, 0}};
  auto c = Client();
  for (const HeightCase& hc : heights) {
    // Registering the route again makes the next call see this case's reply, so one client serves
    // the whole table.
    srv->On("GET", "/height", {Reply::Json(200, hc.reply)});
    auto h = c->GetCurrentHeight(ctx);
    if (hc.ok) {
      ASSERT_TRUE(h.has_value()) << hc.reply;
      EXPECT_EQ(*h, hc.height);
    } else {
      ASSERT_FALSE(h.has_value()) << hc.reply;
      EXPECT_EQ(h.error().Text(), "invalid height response format");
    }
  }

  // An empty list is a valid answer, but a missing "heads" member is not. One element that is not
  // a string, as in ["a",1], fails the whole reply instead of being skipped.
  struct ListCase {
    std::string reply;
    std::vector<std::string> items;
    bool ok;
  } heads[] = {{R"({"heads":["a","b"]})", {"a", "b"}, true},
               {R"({"heads":[]})", {}, true},
               {R"({"head":["a"]})", {}, false},
               {R"({"heads":"a"})", {}, false},
               {R"({"heads":["a",1]})", {}, false}};
  for (const ListCase& lc : heads) {
    srv->On("GET", "/graph/heads", {Reply::Json(200, lc.reply)});
    auto r = c->GetGraphHeads(ctx);
    if (lc.ok) {
      ASSERT_TRUE(r.has_value()) << lc.reply;
      EXPECT_EQ(*r, lc.items);
    } else {
      ASSERT_FALSE(r.has_value()) << lc.reply;
      EXPECT_EQ(r.error().Text(), "invalid graph heads response format");
    }
  }

  // Routes are registered as decoded paths without the query; the raw form that was sent is
  // checked through Last().target.
  srv->On("GET", "/graph/path/a/b", {Reply::Json(200, R"({"path":["a","m","b"]})")});
  auto path = c->FindPath(ctx, "a", "b", 5);
  ASSERT_TRUE(path.has_value()) << path.error().Text();
  EXPECT_EQ(*path, (std::vector<std::string>{"a", "m", "b"}));
  EXPECT_EQ(Last().target, "/graph/path/a/b?max_depth=5");
  // The "?", "#" and "/" inside the ids are percent-encoded, so they can neither end the path nor
  // add a second max_depth, and the limit stays 5. No route matches, hence the 404; its error text
  // shows the ids as they were passed in.
  auto hostile = c->FindPath(ctx, "a?max_depth=999#", "../b", 5);
  ASSERT_FALSE(hostile.has_value());
  EXPECT_EQ(Last().target, "/graph/path/a%3Fmax_depth=999%23/..%2Fb?max_depth=5");
  EXPECT_EQ(hostile.error().Text(),
            "failed to find path from a?max_depth=999# to ../b: request failed with status 404: not found");
  // A 200 reply without a "path" member is a format error, even though it holds another list.
  srv->On("GET", "/graph/path/a/c", {Reply::Json(200, R"({"nodes":[]})")});
  EXPECT_EQ(c->FindPath(ctx, "a", "c", 1).error().Text(), "invalid path response format");

  srv->On("GET", "/node/n 1", {Reply::Json(200, R"({"id":"n 1","parents":["p"],"weight":0.5,"data":{"k":"v"}})")});
  auto node = c->GetNode(ctx, "n 1");
  ASSERT_TRUE(node.has_value()) << node.error().Text();
  EXPECT_EQ(node->Parents, std::vector<std::string>{"p"});
  EXPECT_EQ(Last().target, "/node/n%201");
  // No route is registered for the edge, so the server's 404 supplies the failure, and the message
  // has to name the id.
  EXPECT_EQ(c->GetEdge(ctx, "e1").error().Text(), "failed to get edge e1: request failed with status 404: not found");
}

TEST_F(GraphClientTest, WQZStore) {
  // An empty setting falls back to /wqz, so both values must reach the same route. The client is
  // made anew in each round because cfg changes.
  for (const char* configured : {"", "/wqz"}) {
    cfg.Endpoints.WQZ = configured;
    srv->On("GET", "/wqz/skills", {Reply::Json(200, R"([{"id":"s1","performance":{"success_rate":0.9}}])")});
    auto skills = Client()->GetAllSkills(ctx);
    ASSERT_TRUE(skills.has_value()) << skills.error().Text();
    ASSERT_EQ(skills->size(), 1u);
    // Performance is optional and has to be checked before it is dereferenced; Validation stays
    // unset because the reply lacks it.
    ASSERT_TRUE((*skills)[0].Performance.has_value());
    EXPECT_EQ((*skills)[0].Performance->SuccessRate, 0.9);
    EXPECT_FALSE((*skills)[0].Validation.has_value());
  }
  srv->On("POST", "/wqz/skills", {Reply::Json(200, "{}")});
  srv->On("POST", "/wqz/errors", {Reply::Json(200, "not json")});
  srv->On("POST", "/wqz/query/skills-for-error", {Reply::Json(200, "[]")});
  srv->On("GET", "/stats", {Reply::Json(200, R"({"height":3,"totalNodes":10,"avgResolutionTime":1.5})")});
  auto c = Client();

  SkillNode skill;
  skill.ID = "s1";
  skill.SkillType = "fix";
  ASSERT_TRUE(c->SubmitSkillNode(ctx, skill).has_value());
  // Here the keys follow the record's own order, not the alphabet. Lists that were never set are
  // written as null, while performance and validation are left out.
  EXPECT_EQ(Last().body,
            R"({"id":"s1","skill_type":"fix","capabilities":null,"requirements":null,"timestamp":""})");
  EXPECT_TRUE(log.Has("Skill node submitted successfully: s1"));

  ErrorNode err;
  err.ID = "e1";
  err.Severity = 2;
  auto sent = c->SubmitErrorNode(ctx, err);
  ASSERT_FALSE(sent.has_value());  // the reply must hold JSON
  // The request had already gone out when the reply failed to parse, so its body can still be
  // checked.
  EXPECT_EQ(Last().body,
            R"({"id":"e1","error_type":"","description":"","context":null,"severity":2,"timestamp":""})");
  EXPECT_EQ(sent.error().Text().rfind("failed to submit error node: failed to parse response: ", 0), 0u);

  json::Value errCtx = json::Value::object();
  errCtx["lang"] = "go";
  ASSERT_TRUE(c->QuerySkillsForError(ctx, "panic", errCtx).has_value());
  EXPECT_EQ(Last().body, R"({"context":{"lang":"go"},"error_type":"panic"})");
  ASSERT_TRUE(c->QuerySkillsForError(ctx, "panic", json::Value()).has_value());
  EXPECT_EQ(Last().body, R"({"context":null,"error_type":"panic"})");

  auto stats = c->GetGraphStats(ctx);
  ASSERT_TRUE(stats.has_value());
  EXPECT_EQ(stats->TotalNodes, 10);
  EXPECT_EQ(stats->AvgResolutionTime, 1.5);
}

TEST_F(GraphClientTest, HealthAlwaysUsesTheFixedPath) {
  // Only /health has a reply, so a client that followed this setting would fail to connect.
  cfg.Endpoints.Health = "/custom";
  srv->On("GET", "/health", {Reply::Json(200, "{}")});
  auto c = Client();
  ASSERT_TRUE(c->Connect(ctx).has_value());
  EXPECT_EQ(Last().target, "/health");
  EXPECT_EQ(c->GetServiceName(), "zuduvevava");
  EXPECT_TRUE(log.Has("Successfully connected to ZUDUVEVAVA"));
}

}  // namespace
}  // namespace talmo::core
