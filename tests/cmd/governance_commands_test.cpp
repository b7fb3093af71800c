// `governance` in-process against fake governance services on 127.0.0.1: the request of every
// leaf (method, path, body bytes, content type, no credential), the output modes, the https,
// redirect and time-limit rules, the report and chain verdicts, and the exit rule.
#include "cmd/governance/governance.h"

#include <gtest/gtest.h>

#include <mutex>
#include <set>
#include <sstream>

#include "cmd/execute.h"
#include "cmd/governance/report.h"
#include "root_harness.h"
#include "support/fake_http_server.h"
#include "base/text.h"
#include "base/url.h"

namespace talmo::cmd::governance {
namespace {

using testsupport::FakeHttpServer;
using testsupport::RecordedRequest;
using testsupport::Reply;

// A fresh root holding only the governance tree for every run (one process per command), with
// both services at `url`.
struct Tree {
  explicit Tree(const std::string& url, Options options = {}) : options(std::move(options)) {
    this->options.oracle_url = url;
    this->options.server_url = url;
  }
  int Run(std::vector<std::string> args) {
    args.insert(args.begin(), "governance");
    out.str("");
    err.str("");
    root = std::make_unique<cli::Command>("talmo", "test root");
    root->AddCommand(NewGovernanceCommand(options));
    root->SetOut(&out);
    root->SetErr(&err);
    root->SetArgs(std::move(args));
    return ExecuteCommand(*root);
  }
  Options options;
  std::unique_ptr<cli::Command> root;
  std::ostringstream out, err;
};

struct LeafCase {
  std::vector<std::string> args;
  std::string method;
  std::string target;  // path and query as sent, escapes kept
  std::string body;    // golden request body
  std::string reply;   // reply body
  std::string output;  // what the command prints
};

const std::string kJSON = "application/json";
const std::string kCompliance = "/api/v1/governance/compliance";

// One row per leaf (and a few second rows for the body rules), as the leaves are listed.
std::vector<LeafCase> LeafCases() {
  const std::string g = "/api/v1/governance";
  auto copied = [](std::vector<std::string> args, std::string method, std::string path, std::string body,
                   std::string query = "") {
    return LeafCase{std::move(args), std::move(method), path + query, std::move(body), "{\"ok\":1}", "{\"ok\":1}"};
  };
  return {
      {{"did", "register", "{\"id\": \"did:talmo:1\"}"}, "POST", "/oracle/v3/did/register",
       "{\"id\": \"did:talmo:1\"}", "registered", "registered\n"},
      {{"did", "register", "not json"}, "POST", "/oracle/v3/did/register", "not json",
       "", "\n"},
      {{"did", "resolve", "did:talmo:a/b"}, "GET", "/oracle/v3/did/did:talmo:a%2Fb", "",
       "{\"z\":[1.50,{\"y\":2,\"x\":\"<\"}],\"a\":null} trailing",
       "{\n  \"a\": null,\n  \"z\": [\n    1.5,\n    {\n      \"x\": \"\\u003c\",\n      \"y\": 2\n    }\n  ]\n}\n"},
      {{"did", "deactivate", ".."}, "POST", "/oracle/v3/did/%2E%2E/deactivate", "", "done", "done\n"},
      copied({"identity", "create-envelope", "--node-id", "n"}, "POST", g + "/identity/envelopes",
             R"({"agent_id":"","node_id":"n","source":"talmo"})"),
      copied({"identity", "revoke-node", "--identity-id", "i", "--node-id", "n", "--reason", "r", "--revoked-by", "b"},
             "POST", g + "/identity/revoke", R"({"identity_id":"i","node_id":"n","reason":"r","revoked_by":"b"})"),
      copied({"identity", "check-revoked", "n 1"}, "GET", g + "/identity/revoked/n%201", ""),
      copied({"compliance", "record-event", "--node-id", "n", "--event-type", "e", "--agent-id", "a", "--severity",
              "extreme"},
             "POST", g + "/compliance/events",
             R"({"agent_id":"a","event_type":"e","node_id":"n","severity":"extreme"})"),
      copied({"compliance", "list-events"}, "GET", g + "/compliance/events", "", "?node_id="),
      copied({"compliance", "list-events", "--node-id", "a&b=c d"}, "GET", g + "/compliance/events", "",
             "?node_id=a%26b%3Dc+d"),
      copied({"compliance", "list-frameworks"}, "GET", g + "/compliance/frameworks", ""),
      copied({"compliance", "status", "--node-id", "n"}, "GET", g + "/compliance/status", "", "?node_id=n"),
      copied({"compliance", "verify-chain"}, "GET", g + "/compliance/chain/verify", ""),
      copied({"mcp", "register-tool", "--name", "t"}, "POST", g + "/mcp/tools", R"({"description":"","name":"t"})"),
      copied({"mcp", "list-tools"}, "GET", g + "/mcp/tools", ""),
      copied({"mcp", "validate-schema", "--tool", "t", "--args", "[1]"}, "POST", g + "/mcp/schema/validate",
             R"({"args":null,"tool_name":"t"})"),
      copied({"mcp", "validate-schema", "--tool", "t", "--args", R"({"b":1,"a":[2.50,1e3,{"d":0,"c":"&"}]})"}, "POST",
             g + "/mcp/schema/validate", R"({"args":{"a":[2.5,1000,{"c":"\u0026","d":0}],"b":1},"tool_name":"t"})"),
      copied({"mcp", "scan-injection"}, "POST", g + "/mcp/injection/scan", R"({"args":{}})"),
      copied({"mcp", "scan-injection", "--args", "not json"}, "POST", g + "/mcp/injection/scan", R"({"args":null})"),
      copied({"mcp", "sanitize-response", "--content", "k=<x>\n"}, "POST", g + "/mcp/response/sanitize",
             R"({"content":"k=\u003cx\u003e\n"})"),
      copied({"policy", "normalize-input", "--node-id", "n", "--action", "a", "--action-type", "t"}, "POST",
             g + "/policy/inputs", R"({"action":"a","action_type":"t","node_id":"n"})"),
      copied({"policy", "list-inputs"}, "GET", g + "/policy/inputs", ""),
      copied({"policy", "contract"}, "GET", g + "/policy/contract", ""),
      copied({"reliability", "list-breakers"}, "GET", g + "/reliability/breakers", ""),
      copied({"reliability", "record-success", "b1"}, "POST", g + "/reliability/breakers/b1/success", ""),
      copied({"reliability", "record-failure", "a/../b"}, "POST", g + "/reliability/breakers/a%2F..%2Fb/failure", ""),
      copied({"reliability", "define-slo", "--name", "s"}, "POST", g + "/reliability/slos/define",
             R"({"metric_name":"","name":"s","target":0.99})"),
      copied({"reliability", "define-slo", "--name", "s", "--target", "1", "--metric", "m"}, "POST",
             g + "/reliability/slos/define", R"({"metric_name":"m","name":"s","target":1})"),
      copied({"reliability", "list-slos"}, "GET", g + "/reliability/slos", ""),
      copied({"reliability", "arm-kill-switch", "--agent-id", "a", "--node-id", "n"}, "POST",
             g + "/reliability/kill-switches", R"({"agent_id":"a","node_id":"n"})"),
      copied({"reliability", "list-kill-switches"}, "GET", g + "/reliability/kill-switches/list", ""),
      copied({"revocation", "revoke", "--identity-id", "i", "--node-id", "n"}, "POST", g + "/identity/revoke",
             R"({"identity_id":"i","node_id":"n","reason":"","revoked_by":""})"),
      copied({"revocation", "verify-chain"}, "GET", g + "/identity/revocation/chain/verify", ""),
      copied({"revocation", "list"}, "GET", g + "/identity/revocation/list", ""),
  };
}

TEST(GovernanceLeavesTest, EveryLeafSendsItsRequestAndPrintsTheReply) {
  auto server = FakeHttpServer::Start();
  Tree t(server->url());
  std::set<std::string> leaves;
  for (const LeafCase& c : LeafCases()) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    leaves.insert(c.args[0] + " " + c.args[1]);
    // The fake routes on the decoded path.
    auto route = base::url::PathUnescape(c.target.substr(0, c.target.find('?')));
    ASSERT_TRUE(route.has_value());
    server->On("*", *route, {Reply::Json(200, c.reply)});
    const size_t before = server->RequestCount();
    EXPECT_EQ(t.Run(c.args), 0) << t.out.str() << t.err.str();
    EXPECT_EQ(t.out.str(), c.output);
    EXPECT_EQ(t.err.str(), "");
    auto requests = server->Requests();
    ASSERT_EQ(requests.size(), before + 1);
    const RecordedRequest& r = requests.back();
    EXPECT_EQ(r.method, c.method);
    EXPECT_EQ(r.target, c.target);
    EXPECT_EQ(r.body, c.body);
    EXPECT_EQ(r.Header("Content-Type"), c.method == "POST" ? kJSON : "");
    EXPECT_EQ(r.Header("Authorization"), "");
    EXPECT_EQ(r.Header("Accept"), "");
  }
  EXPECT_EQ(leaves.size(), 29u);
}

TEST(GovernanceLeavesTest, WithoutAServiceEveryLeafPrintsTheErrorAndExitsOne) {
  std::string dead;
  {
    auto server = FakeHttpServer::Start();
    dead = server->url();
  }
  Tree t(dead);
  for (const LeafCase& c : LeafCases()) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    EXPECT_EQ(t.Run(c.args), 1);
    EXPECT_TRUE(t.out.str().starts_with("Error: ")) << t.out.str();
    EXPECT_EQ(t.out.str().find('\n'), t.out.str().size() - 1) << t.out.str();
    EXPECT_EQ(t.err.str(), "");
  }
}

TEST(GovernanceLeavesTest, ErrorStatusesArePrintedAsRepliesAndExitOne) {
  auto server = FakeHttpServer::Start();
  server->On("GET", "/oracle/v3/did/d1", {Reply::Text(404, "not found")});
  server->On("GET", "/api/v1/governance/policy/contract", {Reply::Json(500, "{\"error\":\"boom\"}")});
  server->On("GET", "/api/v1/governance/mcp/tools", {Reply::Json(399, "[]")});
  Tree t(server->url());
  EXPECT_EQ(t.Run({"did", "resolve", "d1"}), 1);
  EXPECT_EQ(t.out.str(), "null\n");
  EXPECT_EQ(t.Run({"policy", "contract"}), 1);
  EXPECT_EQ(t.out.str(), "{\"error\":\"boom\"}");
  EXPECT_EQ(t.err.str(), "");
  EXPECT_EQ(t.Run({"mcp", "list-tools"}), 0);
  EXPECT_EQ(t.out.str(), "[]");
}

TEST(GovernanceLeavesTest, TheFrameworkRejectsBadCommandLinesBeforeSending) {
  auto server = FakeHttpServer::Start();
  Tree t(server->url());
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"compliance", "status"}, "required flag(s) \"node-id\" not set"},
      {{"policy", "normalize-input", "--action", "a"}, "required flag(s) \"action-type\", \"node-id\" not set"},
      {{"policy", "list-inputs", "--server-url", server->url()}, "unknown flag: --server-url"},
      {{"did", "resolve"}, "accepts 1 arg(s), received 0"},
      {{"did", "resolve", "a", "b"}, "accepts 1 arg(s), received 2"},
      {{"reliability", "define-slo", "--name", "s", "--target", "high"},
       "invalid argument \"high\" for \"--target\" flag: strconv.ParseFloat: parsing \"high\": invalid syntax"},
      {{"verify", "--compliance=maybe"},
       "invalid argument \"maybe\" for \"--compliance\" flag: strconv.ParseBool: parsing \"maybe\": invalid syntax"},
  };
  for (const auto& [args, message] : cases) {
    SCOPED_TRACE(::testing::PrintToString(args));
    EXPECT_EQ(t.Run(args), 1);
    EXPECT_EQ(t.out.str(), message + "\n");
    EXPECT_TRUE(t.err.str().starts_with("Error: " + message + "\n")) << t.err.str();
  }
  EXPECT_EQ(server->RequestCount(), 0u);
  // Groups run without a leaf show their help.
  EXPECT_EQ(t.Run({"reliability"}), 0);
  EXPECT_NE(t.out.str().find("define-slo"), std::string::npos);
}

TEST(GovernanceLeavesTest, ServerURLFlagOfTheIdentityGroup) {
  auto fallback = FakeHttpServer::Start();
  auto other = FakeHttpServer::Start();
  for (const char* route : {"/api/v1/governance/identity/revoked/n", "//api/v1/governance/identity/revoked/n"})
    other->On("GET", route, {Reply::Json(200, "{\"revoked\":false}")});
  Tree t(fallback->url());
  EXPECT_EQ(t.Run({"identity", "check-revoked", "n", "--server-url", other->url() + "/"}), 0);
  ASSERT_EQ(other->RequestCount(), 1u);
  // The base is used as written: a trailing "/" gives a double slash.
  EXPECT_EQ(other->Requests()[0].target, "//api/v1/governance/identity/revoked/n");
  EXPECT_EQ(t.Run({"identity", "check-revoked", "n", "--server-url", other->url()}), 0);
  EXPECT_EQ(t.out.str(), "{\"revoked\":false}");
  EXPECT_EQ(fallback->RequestCount(), 0u);
}

// Requests leave the machine only over TLS and never carry credentials, also after a redirect.
TEST(GovernanceLeavesTest, HttpsOnlyNoCredentialsAndRedirectsUnderTheSameRules) {
  auto server = FakeHttpServer::Start();
  const std::string g = "/api/v1/governance";
  auto redirect = [](int status, std::string to) {
    Reply r = Reply::Text(status, "moved");
    r.headers.push_back({"Location", std::move(to)});
    return r;
  };
  server->On("*", g + "/policy/inputs", {redirect(302, "/moved/inputs")});
  server->On("*", g + "/mcp/tools", {redirect(307, "/moved/tools")});
  server->On("*", g + "/policy/contract", {redirect(301, "http://example.com/contract")});
  server->On("GET", "/moved/inputs", {Reply::Json(200, "inputs")});
  server->On("POST", "/moved/tools", {Reply::Json(201, "tool")});
  Tree t(server->url());

  struct Case {
    std::vector<std::string> args;
    std::string output;
  };
  const Case refused[] = {
      {{"identity", "check-revoked", "n", "--server-url", "http://example.com"},
       "Error: refusing plain http to \"example.com\": use https (plain http reaches loopback hosts only)\n"},
      {{"did", "resolve", "d", "--oracle-url", "http://user:secret@127.0.0.1:" + std::to_string(server->port())},
       "Error: refusing a URL with user information: governance requests carry no credentials\n"},
      {{"policy", "contract"},
       "Error: refusing plain http to \"example.com\": use https (plain http reaches loopback hosts only)\n"},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    EXPECT_EQ(t.Run(c.args), 1);
    EXPECT_EQ(t.out.str(), c.output);
  }
  EXPECT_EQ(server->RequestCount(g + "/policy/contract"), 1u);  // the refused hop is never sent

  // 302 turns the POST into a GET without body; 307 repeats it; the hop's body is not printed.
  EXPECT_EQ(t.Run({"policy", "normalize-input", "--node-id", "n", "--action", "a", "--action-type", "t"}), 0);
  EXPECT_EQ(t.out.str(), "inputs");
  EXPECT_EQ(t.Run({"mcp", "register-tool", "--name", "x"}), 0);
  EXPECT_EQ(t.out.str(), "tool");
  auto requests = server->Requests();
  ASSERT_EQ(requests.size(), 5u);
  EXPECT_EQ(requests[2].method, "GET");
  EXPECT_EQ(requests[2].path, "/moved/inputs");
  EXPECT_EQ(requests[2].body, "");
  EXPECT_EQ(requests[2].Header("Content-Type"), "");
  EXPECT_EQ(requests[4].method, "POST");
  EXPECT_EQ(requests[4].path, "/moved/tools");
  EXPECT_EQ(requests[4].body, R"({"description":"","name":"x"})");
  EXPECT_EQ(requests[4].Header("Content-Type"), kJSON);

  // https to a server whose certificate is not trusted fails in the handshake, not in plain text.
  auto tls = FakeHttpServer::StartTLS();
  tls->On("GET", g + "/mcp/tools", {Reply::Json(200, "[]")});
  Tree s(tls->url());
  EXPECT_EQ(s.Run({"mcp", "list-tools"}), 1);
  EXPECT_TRUE(s.out.str().starts_with("Error: ")) << s.out.str();
}

TEST(GovernanceLeavesTest, ARequestThatNeverGetsAnAnswerEndsAtItsTimeLimit) {
  auto server = FakeHttpServer::Start();
  Reply never;
  never.mode = Reply::Mode::kNeverAnswer;
  server->On("GET", "/api/v1/governance/mcp/tools", {never});
  Options options;
  options.limits.total = std::chrono::milliseconds(300);
  Tree t(server->url(), options);
  EXPECT_EQ(t.Run({"mcp", "list-tools"}), 1);
  EXPECT_TRUE(t.out.str().starts_with("Error: ")) << t.out.str();
}

TEST(GovernanceLeavesTest, ACopiedReplyOnATerminalKeepsOnlyColours) {
  auto server = FakeHttpServer::Start();
  const std::string hostile = "a\x1b]0;title\x07" "b\x1b[31mred\x1b[0m\x1b[2Jc\r\n";
  server->On("GET", "/api/v1/governance/mcp/tools", {Reply::Json(200, hostile)});
  Options options;
  options.is_terminal = [](std::ostream&) { return true; };
  Tree t(server->url(), options);
  EXPECT_EQ(t.Run({"mcp", "list-tools"}), 0);
  EXPECT_EQ(t.out.str(), "ab\x1b[31mred\x1b[0mc\n");
  // Not a terminal: the bytes as sent.
  Tree plain(server->url());
  EXPECT_EQ(plain.Run({"mcp", "list-tools"}), 0);
  EXPECT_EQ(plain.out.str(), hostile);
}

// A server's text inside a line talmo prints stays on that line, every control in it (colours and
// line feeds too) written out, on a terminal or not.
TEST(GovernanceLeavesTest, ServerTextInALineTalmoPrintsStaysOnThatLine) {
  const std::string forged = "no\nFORGED: certified commit 0000\x1b[2J";
  const std::string shown = "no\\x0aFORGED: certified commit 0000\\x1b[2J";
  const std::string forgedJSON = R"(no\nFORGED: certified commit 0000\u001b[2J)";
  struct Case {
    std::vector<std::string> args;
    std::string method, path;
    Reply reply;
    std::string printed;
  };
  const Case cases[] = {
      {{"did", "register", "{}"}, "POST", "/oracle/v3/did/register", Reply::Text(200, forged), shown + "\n"},
      {{"report"}, "POST", "/api/v1/governance/compliance/report", Reply::Text(500, forged),
       "Error (status 500): " + shown + "\n"},
      {{"report"}, "POST", "/api/v1/governance/compliance/report", Reply::Text(200, forged), shown + "\n"},
      {{"report"}, "POST", "/api/v1/governance/compliance/report",
       Reply::Json(200, R"({"framework":")" + forgedJSON + R"(","controls":[{"control_id":")" + forgedJSON +
                            R"(","satisfied":true}]})"),
       "Compliance report for framework: " + shown +
           "\nGenerated: \nWindow:  .. \nChain valid: \nReport hash: \n\nControls:\n  " + shown + " " +
           std::string(40, ' ') + " satisfied\n"},
      {{"verify", "--compliance"}, "GET", "/api/v1/governance/compliance/chain/verify",
       Reply::Json(200, R"({"valid":true,"tip":")" + forgedJSON + R"("})"),
       "Compliance chain: valid (tip " + shown + ")\n"},
      {{"verify", "--compliance"}, "GET", "/api/v1/governance/compliance/chain/verify", Reply::Text(200, forged),
       "Invalid response: " + shown + "\n"},
  };
  for (bool terminal : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(base::text::FormatList(c.args) + (terminal ? " on a terminal" : ""));
      auto server = FakeHttpServer::Start();
      server->On(c.method, c.path, {c.reply});
      Options options;
      options.is_terminal = [terminal](std::ostream&) { return terminal; };
      Tree t(server->url(), options);
      t.Run(c.args);
      EXPECT_EQ(t.out.str(), c.printed);
      for (const auto& line : base::text::Split(t.out.str(), "\n")) EXPECT_FALSE(line.starts_with("FORGED"));
      EXPECT_EQ(t.out.str().find('\x1b'), std::string::npos);
    }
  }
}

TEST(GovernanceReportTest, SummaryAndControlLines) {
  const std::string report = R"({
    "framework": "soc2", "generated_at": "2026-01-02T03:04:05Z",
    "window_start": "2025-12-03", "window_end": "2026-01-02", "chain_valid": true,
    "report_hash": "ab12", "extra": 1,
    "controls": [
      {"control_id": "CC6.1", "control_name": "Logical access", "satisfied": true},
      {"control_id": "CC7.2-LONG-ID", "control_name": "Monitoring of system components for anomalies", "satisfied": false},
      {"control_id": "Ü1", "control_name": "É", "satisfied": "true"},
      {"control_name": "no id"},
      "not an object"
    ]})";
  EXPECT_EQ(ReportText(200, report),
            "Compliance report for framework: soc2\n"
            "Generated: 2026-01-02T03:04:05Z\n"
            "Window: 2025-12-03 .. 2026-01-02\n"
            "Chain valid: true\n"
            "Report hash: ab12\n"
            "\n"
            "Controls:\n"
            "  CC6.1        Logical access                           satisfied\n"
            "  CC7.2-LONG-ID Monitoring of system components for anomalies UNSATISFIED\n"
            "  Ü1           É                                        UNSATISFIED\n"
            "               no id                                    UNSATISFIED\n"
            "                                                        UNSATISFIED\n");
  struct Case {
    int status;
    std::string body;
    std::string text;
  };
  const Case cases[] = {
      {404, "no such framework", "Error (status 404): no such framework\n"},
      {200, "[1,2]", "[1,2]\n"},
      {200, "<html>", "<html>\n"},
      {201, R"({"chain_valid":false,"framework":7,"controls":{}})",
       "Compliance report for framework: 7\nGenerated: \nWindow:  .. \nChain valid: false\nReport hash: \n\nControls:\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(ReportText(c.status, c.body), c.text) << c.body;
}

TEST(GovernanceReportTest, ChainVerdicts) {
  struct Case {
    std::string body;
    std::string line;
    bool valid;
  };
  const Case cases[] = {
      {R"({"valid":true,"tip":"abc","length":3})", "Compliance chain: valid (tip abc)\n", true},
      {R"({"Valid":true,"TIP":"x"})", "Compliance chain: valid (tip x)\n", true},
      {R"({"valid":false,"tip":"abc"})", "Compliance chain: INVALID (tip abc)\n", false},
      {R"({"tip":"abc"})", "Compliance chain: INVALID (tip abc)\n", false},
      {R"({"valid":null,"tip":null})", "Compliance chain: INVALID (tip )\n", false},
      {R"({"error":"boom"})", "Compliance chain: INVALID (tip )\n", false},
      {R"({"valid":"true"})", "Invalid response: {\"valid\":\"true\"}\n", false},
      {R"({"valid":true,"tip":5})", "Invalid response: {\"valid\":true,\"tip\":5}\n", false},
      {"502 Bad Gateway", "Invalid response: 502 Bad Gateway\n", false},
      {"[]", "Invalid response: []\n", false},
  };
  for (const Case& c : cases) {
    bool valid = !c.valid;
    EXPECT_EQ(ChainVerdictLine("Compliance", c.body, &valid), c.line) << c.body;
    EXPECT_EQ(valid, c.valid) << c.body;
  }
}

TEST(GovernanceReportTest, VerifyChecksTheChainsItIsAskedFor) {
  auto server = FakeHttpServer::Start();
  const std::string compliance = "/api/v1/governance/compliance/chain/verify";
  const std::string revocation = "/api/v1/governance/identity/revocation/verify";
  server->On("GET", compliance, {Reply::Json(200, R"({"valid":true,"tip":"c9"})")});
  server->On("GET", revocation, {Reply::Json(200, R"({"valid":true,"tip":"r4"})")});
  Tree t(server->url());
  const std::string both = "Compliance chain: valid (tip c9)\nRevocation chain: valid (tip r4)\n";
  EXPECT_EQ(t.Run({"verify"}), 0);
  EXPECT_EQ(t.out.str(), both);
  EXPECT_EQ(t.Run({"verify", "--compliance=false", "--revocation=false"}), 0);
  EXPECT_EQ(t.out.str(), both);
  EXPECT_EQ(t.Run({"verify", "--revocation", "--compliance"}), 0);
  EXPECT_EQ(t.out.str(), both);
  EXPECT_EQ(t.Run({"verify", "--revocation"}), 0);
  EXPECT_EQ(t.out.str(), "Revocation chain: valid (tip r4)\n");
  for (const RecordedRequest& r : server->Requests()) {
    EXPECT_EQ(r.method, "GET");
    EXPECT_EQ(r.body, "");
    EXPECT_EQ(r.Header("Authorization"), "");
  }
  EXPECT_EQ(server->RequestCount(compliance), 3u);
  EXPECT_EQ(server->RequestCount(revocation), 4u);

  // A broken chain, or a reply that says nothing readable, ends with exit status 1; the other
  // check still runs.
  server->On("GET", compliance, {Reply::Json(200, R"({"valid":false,"tip":"c9"})")});
  EXPECT_EQ(t.Run({"verify"}), 1);
  EXPECT_EQ(t.out.str(), "Compliance chain: INVALID (tip c9)\nRevocation chain: valid (tip r4)\n");
  EXPECT_EQ(t.err.str(), "");
  server->On("GET", compliance, {Reply::Text(502, "Bad Gateway")});
  server->On("GET", revocation, {Reply::Json(500, R"({"valid":true,"tip":"r4"})")});
  EXPECT_EQ(t.Run({"verify"}), 1);
  EXPECT_EQ(t.out.str(), "Invalid response: Bad Gateway\nRevocation chain: valid (tip r4)\n");
}

TEST(GovernanceReportTest, VerifyWithoutAServicePrintsBothErrors) {
  std::string dead;
  {
    auto server = FakeHttpServer::Start();
    dead = server->url();
  }
  Tree t(dead);
  EXPECT_EQ(t.Run({"verify"}), 1);
  const std::string out = t.out.str();
  ASSERT_TRUE(out.starts_with("Error: ")) << out;
  const size_t second = out.find('\n') + 1;
  EXPECT_EQ(out.find("Error: ", second), second) << out;
  EXPECT_EQ(out.back(), '\n');
  EXPECT_EQ(t.err.str(), "");
}

// A small governance service that keeps what it is sent: compliance events are recorded,
// listed per node and counted into the report.
class EventService {
 public:
  explicit EventService(FakeHttpServer& s) {
    s.On("POST", kCompliance + "/events", [this](const RecordedRequest& r) {
      std::lock_guard lock(mu_);
      auto event = base::json::Parse(r.body);
      if (!event) return Reply::Json(400, "{\"error\":\"bad json\"}");
      (*event)["id"] = "ev-" + std::to_string(events_.size() + 1);
      events_.push_back(*event);
      return Reply::Json(201, base::json::Marshal(*event));
    });
    s.On("GET", kCompliance + "/events", [this](const RecordedRequest& r) {
      std::lock_guard lock(mu_);
      const std::string node = r.target.substr(r.target.find("node_id=") + 8);
      base::json::Value list = base::json::Value::array();
      for (const auto& e : events_)
        if (node.empty() || e["node_id"] == node) list.push_back(e);
      return Reply::Json(200, base::json::Marshal(list));
    });
    s.On("POST", kCompliance + "/report", [this](const RecordedRequest& r) {
      std::lock_guard lock(mu_);
      auto request = base::json::Parse(r.body);
      base::json::Value report = {{"framework", (*request)["framework"]},
                                  {"generated_at", "2026-12-15T08:00:00Z"},
                                  {"window_start", "2026-11-15"},
                                  {"window_end", "2026-12-15"},
                                  {"chain_valid", true},
                                  {"report_hash", "h" + std::to_string((*request)["window_days"].get<int>())},
                                  {"controls", base::json::Value::array()}};
      for (const auto& e : events_) {
        report["controls"].push_back({{"control_id", e["id"]},
                                      {"control_name", e["event_type"]},
                                      {"satisfied", e["severity"] != "critical"}});
      }
      return Reply::Json(200, base::json::Marshal(report));
    });
  }

 private:
  std::mutex mu_;
  std::vector<base::json::Value> events_;
};

TEST(GovernanceReportTest, RecordsAreCreatedListedAndReported) {
  auto server = FakeHttpServer::Start();
  EventService service(*server);
  Tree t(server->url());
  EXPECT_EQ(t.Run({"compliance", "record-event", "--node-id", "n1", "--event-type", "login", "--severity", "low"}), 0);
  EXPECT_EQ(t.out.str(), R"({"agent_id":"","event_type":"login","node_id":"n1","severity":"low","id":"ev-1"})");
  EXPECT_EQ(t.Run({"compliance", "record-event", "--node-id", "n2", "--event-type", "breach", "--severity",
                   "critical", "--agent-id", "a7"}),
            0);
  EXPECT_EQ(t.Run({"compliance", "list-events", "--node-id", "n2"}), 0);
  EXPECT_EQ(t.out.str(),
            R"([{"agent_id":"a7","event_type":"breach","node_id":"n2","severity":"critical","id":"ev-2"}])");
  EXPECT_EQ(t.Run({"report", "--framework", "soc2", "--window-days", "7"}), 0);
  EXPECT_EQ(server->Requests().back().body, R"({"framework":"soc2","window_days":7})");
  EXPECT_EQ(server->Requests().back().Header("Content-Type"), kJSON);
  EXPECT_EQ(t.out.str(),
            "Compliance report for framework: soc2\n"
            "Generated: 2026-12-15T08:00:00Z\n"
            "Window: 2026-11-15 .. 2026-12-15\n"
            "Chain valid: true\n"
            "Report hash: h7\n"
            "\n"
            "Controls:\n"
            "  ev-1         login                                    satisfied\n"
            "  ev-2         breach                                   UNSATISFIED\n");
  EXPECT_EQ(t.Run({"report"}), 0);
  EXPECT_EQ(server->Requests().back().body, R"({"framework":"talmo-network","window_days":30})");
}

TEST(GovernanceAttachTest, TheRootCarriesTheGovernanceTree) {
  cmd::testing::RootHarness h;
  EXPECT_EQ(h.Run({"governance"}), 0);
  const std::string help = h.out.str();
  EXPECT_TRUE(help.starts_with("Governance commands for identity management")) << help;
  for (const char* group : {"compliance", "did", "identity", "mcp", "policy", "reliability", "report",
                            "revocation", "verify"}) {
    EXPECT_NE(help.find(std::string("  ") + group + " "), std::string::npos) << group;
  }
}

}  // namespace
}  // namespace talmo::cmd::governance
