// `mcp wqz` against a fake graph service: the request bodies the two submissions send (golden
// bytes with a fake clock), the auto-resolution lookup, the listings, the statistics, and the
// connection, request and argument failures.
#include <time.h>

#include "cmd/mcp/wqz.h"
#include "node_commands_fixture.h"

namespace talmo::cmd::testing {
namespace {

using testsupport::FakeHttpServer;
using testsupport::Reply;

class WqzCommandsTest : public NodeCommandsTest {
 protected:
  WqzCommandsTest() {
    env.Set("HOME", tmp.path().string());
    env.Set("TZ", "UTC");
    ::tzset();
    options.clock = &clock;
    graph->On("GET", "/health", {Reply::Json(200, R"({"status":"ok"})")});
    Write(".talmo.yaml", "talmo:\n  services:\n    zuduvevava:\n      url: " + graph->url() + "\n      retries: 0\n");
  }
  ~WqzCommandsTest() override { ::tzset(); }

  // Bodies the graph service received on `path`.
  std::vector<std::string> Bodies(const std::string& path) {
    std::vector<std::string> out;
    for (const auto& r : graph->Requests()) {
      if (r.path == path) out.push_back(r.body);
    }
    return out;
  }

  std::unique_ptr<FakeHttpServer> graph = FakeHttpServer::Start();
};

TEST_F(WqzCommandsTest, SubmitErrorSendsTheNodeAndLooksUpSkills) {
  graph->On("POST", "/wqz/errors", {Reply::Json(200, "{}")});
  std::string five = "[";
  for (int i = 1; i <= 5; ++i) {
    five += (i > 1 ? "," : "") + std::string(R"({"id":"s)") + std::to_string(i) + R"(","skill_type":"fixer"})";
  }
  graph->On("POST", "/wqz/query/skills-for-error", {Reply::Json(200, five + "]"), Reply::Json(200, "[]")});

  ASSERT_EQ(Run({"mcp", "wqz", "submit-error", "build", "it broke", "--severity", "42", "--context", R"({"a":1})",
                 "--auto-resolution"}),
            0)
      << out.str();
  EXPECT_EQ(out.str(),
            "ErrorNode submitted successfully!\n"
            "ID: error_1700000000000000000\n"
            "Type: build\n"
            "Description: it broke\n"
            "Severity: 42\n"
            "\nSearching for resolution skills...\n"
            "Found 5 potential resolution skills:\n"
            "  - s1: fixer\n  - s2: fixer\n  - s3: fixer\n");
  ASSERT_EQ(Bodies("/wqz/errors").size(), 1u);
  EXPECT_EQ(Bodies("/wqz/errors")[0],
            R"({"id":"error_1700000000000000000","error_type":"build","description":"it broke",)"
            R"("context":{"raw":"{\"a\":1}"},"severity":42,"timestamp":"2023-11-14T22:13:20Z",)"
            R"("resolution_status":"pending"})");
  EXPECT_EQ(Bodies("/wqz/query/skills-for-error")[0], R"({"context":{"raw":"{\"a\":1}"},"error_type":"build"})");

  // Without a context the node carries an empty object; no skills found.
  ASSERT_EQ(Run({"mcp", "wqz", "submit-error", "t", "d", "--auto-resolution"}), 0) << out.str();
  EXPECT_EQ(Bodies("/wqz/errors")[1],
            R"({"id":"error_1700000000000000000","error_type":"t","description":"d","context":{},"severity":5,)"
            R"("timestamp":"2023-11-14T22:13:20Z","resolution_status":"pending"})");
  EXPECT_TRUE(out.str().ends_with("Searching for resolution skills...\nNo resolution skills found\n")) << out.str();

  // A failed lookup is logged and the command still succeeds.
  graph->On("POST", "/wqz/query/skills-for-error", {Reply::Json(400, R"({"error":"bad"})")});
  ASSERT_EQ(Run({"mcp", "wqz", "submit-error", "t", "d", "--auto-resolution"}), 0) << out.str();
  EXPECT_NE(Log().find("Failed to query skills for auto-resolution: failed to query skills for error: "),
            std::string::npos)
      << Log();
}

TEST_F(WqzCommandsTest, SubmitSkillIsDeprecatedAndSendsOneCapability) {
  graph->On("POST", "/wqz/skills", {Reply::Json(200, "{}")});
  err.str("");
  ASSERT_EQ(Run({"mcp", "wqz", "submit-skill", "lint", "fix,format"}), 0) << out.str();
  EXPECT_EQ(out.str(),
            "SkillNode submitted successfully!\nID: skill_1700000000000000000\nType: lint\nCapabilities: [fix,format]\n");
  EXPECT_EQ(Bodies("/wqz/skills")[0],
            R"({"id":"skill_1700000000000000000","skill_type":"lint","capabilities":["fix,format"],)"
            R"("requirements":{},"timestamp":"2023-11-14T22:13:20Z"})");
  EXPECT_NE(err.str().find("Command \"submit-skill\" is deprecated, ZUDUVEVAVA's SkillNode is deprecated; "),
            std::string::npos)
      << err.str();
  ASSERT_EQ(Run({"mcp", "wqz", "submit-skill", "lint", ""}), 0) << out.str();
  EXPECT_TRUE(out.str().ends_with("Capabilities: []\n")) << out.str();
  // Left out of the group's listing.
  ASSERT_EQ(Run({"mcp", "wqz"}), 0);
  EXPECT_NE(out.str().find("submit-error"), std::string::npos) << out.str();
  EXPECT_EQ(out.str().find("submit-skill"), std::string::npos) << out.str();
}

TEST_F(WqzCommandsTest, ListingsAndStatistics) {
  graph->On("GET", "/wqz/skills",
            {Reply::Json(200, R"([{"id":"k1","skill_type":"fixer","capabilities":["a","b"],)"
                              R"("performance":{"success_rate":0.875,"avg_resolution_time":1.5},)"
                              R"("validation":{"is_validated":true,"validation_score":0.9}},)"
                              R"({"id":"k2\u001b]0;t\u0007\nFORGED","skill_type":"x",)"
                              R"("validation":{"is_validated":false}}])"),
             Reply::Json(200, "[]")});
  graph->On("GET", "/wqz/errors",
            {Reply::Json(200, R"([{"id":"e1","error_type":"build","description":"d","severity":3,)"
                              R"("resolution_status":"resolved","resolved_by":["k1","k2"]},{"id":"e2"}])")});
  graph->On("GET", "/stats", {Reply::Json(200, "{}")});

  ASSERT_EQ(Run({"mcp", "wqz", "query-skills", "ignored"}), 0) << out.str();
  EXPECT_EQ(out.str(),
            "Found 2 skills in the WQZ system:\n\n"
            "Skill ID: k1\n  Type: fixer\n  Capabilities: [a b]\n  Success Rate: 87.50%\n"
            "  Avg Resolution Time: 1.50 seconds\n  Validated: true\n  Validation Score: 0.90\n\n"
            "Skill ID: k2\\x1b]0;t\\x07\\x0aFORGED\n  Type: x\n  Capabilities: []\n  Validated: false\n\n");
  ASSERT_EQ(Run({"mcp", "wqz", "query-skills"}), 0) << out.str();
  EXPECT_EQ(out.str(), "No skills found in the WQZ system\n");

  ASSERT_EQ(Run({"mcp", "wqz", "query-errors"}), 0) << out.str();
  EXPECT_EQ(out.str(),
            "Found 2 errors in the WQZ system:\n\n"
            "Error ID: e1\n  Type: build\n  Description: d\n  Severity: 3\n  Status: resolved\n"
            "  Resolved By: [k1 k2]\n\n"
            "Error ID: e2\n  Type: \n  Description: \n  Severity: 0\n  Status: \n\n");

  ASSERT_EQ(Run({"mcp", "wqz", "stats"}), 0) << out.str();
  EXPECT_EQ(out.str(),
            "WQZ System Statistics:\n======================\nGraph Height: 0\nTotal Nodes: 0\nTotal Edges: 0\n"
            "Skill Nodes: 0\nError Nodes: 0\nWQZ Vectors: 0\nAvg Resolution Time: 0.00 seconds\n");
  EXPECT_NE(Log().find("Disconnecting from ZUDUVEVAVA service"), std::string::npos) << Log();
}

TEST_F(WqzCommandsTest, Failures) {
  // The argument count is checked before anything is asked of the service.
  EXPECT_EQ(Run({"mcp", "wqz", "submit-error", "only-one"}), 1);
  EXPECT_EQ(graph->RequestCount(), 0u);

  graph->On("GET", "/stats", {Reply::Json(500, R"({"error":"boom"})")});
  const std::string before = Log();
  EXPECT_EQ(Run({"mcp", "wqz", "stats"}), 1);
  EXPECT_TRUE(LastLine().starts_with("failed to get graph stats: failed to get graph stats: ")) << LastLine();
  // The disconnect still follows a failed request.
  EXPECT_NE(Log().substr(before.size()).find("Disconnecting from ZUDUVEVAVA service"), std::string::npos);

  graph->On("GET", "/health", {Reply::Json(503, "{}")});
  EXPECT_EQ(Run({"mcp", "wqz", "query-errors"}), 1);
  EXPECT_TRUE(LastLine().starts_with("failed to connect to ZUDUVEVAVA: failed to connect to ZUDUVEVAVA: "))
      << LastLine();
  EXPECT_EQ(graph->RequestCount("/wqz/errors"), 0u);
}

}  // namespace
}  // namespace talmo::cmd::testing
