// The `mcp` tree: its groups and placeholder leaves, and the three registrations against a fake
// node that is also the signing broker, with a fake MCP server for the connection checks.
#include <algorithm>

#include "cmd/mcp/registration.h"
#include "node_commands_fixture.h"
#include "root_harness.h"

namespace talmo::cmd::testing {
namespace {

using testsupport::FakeHttpServer;
using testsupport::Reply;

// Makes the fake server drop the connection with no HTTP answer, so the client gets a failed
// request and no status code. The connection checks treat that differently from a 5xx answer: no
// answer on "/health" leads on to the endpoint itself, a 503 there ends the check.
Reply CloseWithoutReply() {
  Reply r;
  r.mode = Reply::Mode::kCloseWithoutReply;
  return r;
}

// Keeps the MCP server under test apart from the node. A request that checks a server is counted
// on mcpServer and one that registers something on node, so a test can show that the first took
// place and the second did not.
class McpCommandsTest : public NodeCommandsTest {
 protected:
  // Builds the command line in three parts: the leaf's words after "mcp", the node, account and
  // fee flags shared by the registrations, then the test's own flags. For {"server", "register"}
  // with {"--deploy-server"} the result is mcp server register --node <url> --from <address> --fee
  // 5 --deploy-server.
  std::vector<std::string> Registration(std::vector<std::string> leaf, std::vector<std::string> extra) {
    std::vector<std::string> args = {"mcp"};
    args.insert(args.end(), leaf.begin(), leaf.end());
    // The braced list must have one element type for the loop to deduce it, so the two strings are
    // passed as c_str() beside the literals. Each is copied into `a` while its owner, the fixture,
    // is still alive.
    for (std::string a : {"--node", url.c_str(), "--from", broker.address.c_str(), "--fee", "5"}) args.push_back(a);
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  }
  // GoogleTest makes a new fixture object for each test, so each starts with its own server, no
  // scripted replies and request counts at zero.
  std::unique_ptr<FakeHttpServer> mcpServer = FakeHttpServer::Start();
};

// A group run without a leaf prints help and exits 0. A placeholder leaf accepts its flags, prints
// nothing, exits 0 and leaves one log line as its whole effect.
TEST_F(McpCommandsTest, GroupsPrintHelpAndPlaceholdersOnlyLog) {
  // The first group spells out its type because the loop takes the element type from it; the bare
  // braced lists after it could not supply one.
  for (std::vector<std::string> group : {std::vector<std::string>{"mcp"}, {"mcp", "capability"}, {"mcp", "server"},
                                         {"mcp", "procedure"}, {"mcp", "generate"}}) {
    ASSERT_EQ(Run(group), 0);
    EXPECT_NE(out.str().find("Available Commands:"), std::string::npos) << out.str();
  }
  struct Case {
    std::vector<std::string> args;
    // The message alone; the level and the bracketed part before it are checked separately, as
    // they surround each message in the same way.
    const char* logged;
  } cases[] = {
      {{"mcp", "capability", "list", "--format", "json", "--owner", "o", "--type", "t"},
       "Capability listing will be implemented in a future phase"},
      {{"mcp", "capability", "info", "--id", "c1"}, "Capability info will be implemented in a future phase"},
      {{"mcp", "server", "list", "--owner", "o"}, "Server listing will be implemented in a future phase"},
      {{"mcp", "server", "info", "--id", "s1", "--format", "csv"}, "Server info will be implemented in a future phase"},
      {{"mcp", "procedure", "list", "extra", "args"}, "Procedure listing will be implemented in a future phase"},
      {{"mcp", "procedure", "info", "--id", "p"}, "Procedure info will be implemented in a future phase"},
      {{"mcp", "generate", "plugin", "--description", "d", "--type", "tool", "--temperature", "0.2", "--output", "o"},
       "Plugin generation will be implemented in a future phase"},
      {{"mcp", "generate", "procedure", "--model", "m", "--temperature", "1"},
       "Procedure generation will be implemented in a future phase"},
      {{"mcp", "invoke", "--id", "c", "--params", "{}", "--wait", "--async", "--timeout", "5", "--wallet", "w"},
       "Capability invocation will be implemented in a future phase"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.logged);
    // The log grows over the whole test, so its length before the run marks where this command's
    // output begins. Without that cut, lines of earlier cases would be counted too.
    const std::string before = Log();
    ASSERT_EQ(Run(c.args), 0) << out.str();
    EXPECT_EQ(out.str(), "");
    const std::string added = Log().substr(before.size());
    // What stands between "INFO[" and "] " is left open. The fixed start, the fixed end and the
    // single newline counted below together mean that exactly one line was added.
    EXPECT_TRUE(added.starts_with("INFO[") && added.ends_with(std::string("] ") + c.logged + "\n")) << added;
    EXPECT_EQ(std::count(added.begin(), added.end(), '\n'), 1);
  }
  // Nothing in this test resets the count, so zero here covers the help runs and the placeholder
  // cases together.
  EXPECT_EQ(node->RequestCount(), 0u);
  // Placeholders still parse their flags strictly: one that is not declared fails with exit code 1
  // before anything is logged as a result.
  EXPECT_EQ(Run({"mcp", "capability", "list", "--page", "2"}), 1);
  EXPECT_EQ(LastLine(), "unknown flag: --page");
}

// The family logs at INFO, which a root level of "error" would hide if the family's logger
// followed it. The message must therefore still reach the captured file.
TEST(McpRootTest, FamilyLoggerIgnoresTheRootLogLevel) {
  RootHarness h;
  CapturedFile log;
  McpLogger().SetOutput(log.file());
  ASSERT_EQ(h.Run({"--log-level", "error", "mcp", "invoke", "--id", "c", "--wait"}), 0) << h.out.str();
  // The logger is used beyond this test, so its output goes back to stderr before `log` goes out
  // of scope. Otherwise later commands in the process would write to this test's file.
  McpLogger().SetOutput(stderr);
  EXPECT_NE(log.Text().find("] Capability invocation will be implemented in a future phase"), std::string::npos)
      << log.Text();
}

// The node's hash and status stay on their lines (the URI built from the hash too), every control
// in them written out.
TEST_F(McpCommandsTest, TheNodesHashAndStatusStayOnTheirLines) {
  node->On("POST", "/transaction",
           {Reply::Json(200, R"({"tx_hash":"H\nFORGED: certified commit 0000\u001b[2J","status":"ok\nFORGED"})")});
  ASSERT_EQ(Run(Registration({"capability", "register"}, {"--type", "TOOL", "--descriptor", "{}"})), 0) << out.str();
  EXPECT_EQ(out.str(),
            "\u2705 Capability registered successfully!\n"
            "Transaction Hash: H\\x0aFORGED: certified commit 0000\\x1b[2J\n"
            "Status: ok\\x0aFORGED\n"
            "Capability URI: talmo://tool/H\\x0aFORGED: certified commit 0000\\x1b[2J\n");
}

// Runs three registrations in one test: an inline descriptor, one read from a file, and a literal
// null. SignedPayload() shows what was signed in the latest of them.
TEST_F(McpCommandsTest, CapabilityRegistrationSignsTheDescriptor) {
  ASSERT_EQ(Run(Registration({"capability", "register"},
                             {"--type", "TOOL", "--descriptor", R"({"z":{"b":2,"a":"<x>"},"name":"sum & avg"})",
                              "--location-hint", "http://files.example/base,http://other"})),
            0)
      << out.str();
  EXPECT_EQ(SignedPayload(),
            R"({"capabilityType":"TOOL","descriptor":{"name":"sum \u0026 avg","z":{"a":"\u003cx\u003e","b":2}}})");
  EXPECT_EQ(SignedType(), "REGISTER_CAPABILITY");
  EXPECT_EQ(out.str(),
            "\u2705 Capability registered successfully!\nTransaction Hash: NODEHASH\nStatus: accepted\n"
            "Capability URI: talmo://tool/NODEHASH\n");
  // The hint holds two addresses separated by a comma. The newline right after the first one shows
  // that the list was split and that only its first entry became the base URL.
  EXPECT_NE(Log().find("Using web server strategy with base URL: http://files.example/base\n"), std::string::npos);
  // Just the two ends of the exchange are pinned down. What passes between them while the broker
  // signs is left open.
  const auto reqs = node->Requests();
  EXPECT_EQ(reqs.front().path, "/health");  // health first, then signing
  EXPECT_EQ(reqs.back().path, "/transaction");

  // A path that exists is read as a file even when it is JSON text itself; "resource" in lower
  // case is not a resource, so no file handling and no file server however asked.
  Write(R"({"a":1})", R"({"from":"file"})");
  // The poll count lives in the fixture and would carry over from the registration before, so it
  // is reset ahead of each further signing in the same test.
  broker.polls = 0;
  ASSERT_EQ(Run(Registration({"capability", "register"}, {"--type", "resource", "--descriptor", R"({"a":1})",
                                                            "--start-file-server", "--file-server-port", "0"})),
            0)
      << out.str();
  // The type is signed as it was typed, and the descriptor is the content of the file named
  // {"a":1}, not the JSON that its name happens to spell.
  EXPECT_EQ(SignedPayload(), R"({"capabilityType":"resource","descriptor":{"from":"file"}})");
  EXPECT_TRUE(out.str().ends_with("Capability URI: talmo://resource/NODEHASH\n")) << out.str();
  EXPECT_EQ(Log().find("Started local file server"), std::string::npos) << Log();

  broker.polls = 0;
  // No file is called "null", so the argument is parsed as JSON. A null descriptor is accepted and
  // signed as null, whereas the array in the failure cases is refused.
  ASSERT_EQ(Run(Registration({"capability", "register"}, {"--type", "X", "--descriptor", "null"})), 0);
  EXPECT_EQ(SignedPayload(), R"({"capabilityType":"X","descriptor":null})");
}

// First come the failures that are found locally, with a node that would answer, then a node that
// reports itself down. Neither kind may lead to a signature.
TEST_F(McpCommandsTest, CapabilityRegistrationFailures) {
  Write("plugin.so", "ELF");
  // Carries name, version and description, so that a missing schema field cannot be what stops the
  // RESOURCE case before its plugin check.
  Write("op.json", R"({"name":"x","version":"1","description":"d"})");
  // Each case expects the first check to fail. The first one also has a descriptor that is not
  // JSON and a node address on port 1, yet the absent opschema is what gets reported, so that
  // check runs ahead of both.
  struct Case {
    std::vector<std::string> args;
    std::string error;  // a prefix where the cause names a port
  } cases[] = {
      {{"mcp", "capability", "register", "--node", "http://127.0.0.1:1", "--from", "f", "--fee", "0", "--type",
        "RESOURCE", "--descriptor", "not json", "--plugin", "plugin.so"},
       "plugin and opschema files are required for RESOURCE capability type"},
      {Registration({"capability", "register"}, {"--type", "TOOL", "--descriptor", "[1]"}),
       "failed to load descriptor: failed to parse descriptor JSON: json: cannot unmarshal array into value of type "
       "map[string]interface {}"},
      {Registration({"capability", "register"}, {"--type", "TOOL", "--descriptor", "hello"}),
       "failed to load descriptor: failed to parse descriptor JSON: invalid character 'h' looking for beginning of value"},
      // Plugins are never loaded, so a RESOURCE never gets past its plugin check, and no file
      // server is started for it.
      {Registration({"capability", "register"}, {"--type", "RESOURCE", "--descriptor", "{}", "--plugin", "plugin.so",
                                                  "--opschema", "op.json", "--start-file-server", "--file-server-port",
                                                  "0"}),
       "invalid plugin file: invalid plugin file: plugin: not implemented"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    EXPECT_EQ(Run(c.args), 1);
    EXPECT_EQ(LastLine(), c.error);
  }
  EXPECT_EQ(Log().find("Started local file server"), std::string::npos) << Log();
  // Still zero after all the cases: arguments, descriptor and plugin are checked before the health
  // request, the first one a registration sends.
  EXPECT_EQ(node->RequestCount(), 0u);

  // From here the health check itself fails. The arguments are valid, so the command gets as far
  // as the node and must stop there, without asking the broker to sign.
  node->On("GET", "/health", {Reply::Json(503, R"({"status":"down"})")});
  EXPECT_EQ(Run(Registration({"capability", "register"}, {"--type", "TOOL", "--descriptor", "{}"})), 1);
  EXPECT_TRUE(LastLine().starts_with("failed to connect to ZADODUREDE node: ")) << LastLine();
  EXPECT_EQ(Signings(), 0u);
}

TEST_F(McpCommandsTest, ProcedureRegistration) {
  mcpServer->On("GET", "/health", {Reply::Json(404, "{}")});  // any reply below 500 passes
  Write("deploy.yaml", "image: x\n");
  // The schema is joined from pieces because the fake server's address is known only at run time.
  // The extra member "x" is there to show that unknown members are kept in what is signed.
  Write("op.json", R"({"name":"p","version":"1","description":"d & more","servers":[{"endpoint":")" + mcpServer->url() +
                       R"(","x":1}],"deployments":[{"name":"web","config":"deploy.yaml","endpoint":"http://w"}]})");
  ASSERT_EQ(Run(Registration({"procedure", "register"}, {"--opschema", "op.json", "--deploy-servers"})), 0) << out.str();
  // Members are sorted inside opSchema, but the outer object has a fixed order: "opSchema" comes
  // before "deployServers" although d sorts before o. The unknown "x" survives.
  EXPECT_EQ(SignedPayload(), R"({"opSchema":{"deployments":[{"config":"deploy.yaml","endpoint":"http://w","name":"web"}],)"
                             R"("description":"d \u0026 more","name":"p","servers":[{"endpoint":")" +
                                 mcpServer->url() + R"(","x":1}],"version":"1"},"deployServers":true})");
  EXPECT_EQ(SignedType(), "REGISTER_PROCEDURE");
  EXPECT_EQ(out.str(),
            "\u2705 Procedure registered successfully!\nTransaction Hash: NODEHASH\nStatus: accepted\n"
            "OpSchema File: op.json\nServers Deployed: true\nProcedure URI: talmo://procedure/NODEHASH\n");
  // One request is enough. The 404 counts as an answer, so the check neither repeats it nor goes
  // on to the endpoint itself.
  EXPECT_EQ(mcpServer->RequestCount("/health"), 1u);
  // Looks for each line by itself, without regard to order. "Server 0 (" stops at the bracket
  // because the address that follows changes from run to run.
  for (const char* line : {"Server 0 (" , "Server deployment will be implemented in a future phase",
                           "\u2705 Server web deployed successfully", "\u2705 Servers deployed successfully"}) {
    EXPECT_NE(Log().find(line), std::string::npos) << line;
  }

  // Server checks switched off: a "servers" of null is never looked at.
  Write("off.json", R"({"name":"p","version":"1","description":"d","servers":null})");
  broker.polls = 0;
  // The next test shows the same null "servers" failing when checks are left on. Here it is signed
  // as it stands, and without --deploy-servers the report has no "Servers Deployed" line.
  ASSERT_EQ(Run(Registration({"procedure", "register"}, {"--opschema", "off.json", "--validate-servers=false"})), 0);
  EXPECT_EQ(SignedPayload(), R"({"opSchema":{"description":"d","name":"p","servers":null,"version":"1"},"deployServers":false})");
  EXPECT_EQ(out.str().find("Servers Deployed"), std::string::npos);
}

// Covers the checks a procedure goes through locally or against its own servers. All of them must
// be over before the node hears of the registration.
TEST_F(McpCommandsTest, ProcedureChecksFailBeforeTheNode) {
  mcpServer->On("GET", "/health", {Reply::Json(503, "{}")});
  // The endpoint itself would pass with 200. The case that uses this server must still fail with
  // 503, because an answer from "/health" decides even when it is an error.
  mcpServer->On("GET", "/", {Reply::Json(200, "{}")});
  Write("p.so", "ELF");
  const std::string down = mcpServer->url();
  // Values of the wrong type are reported in the words "must have": the endpoint 5 and the config
  // 7 are valid JSON but not strings. A null "servers" counts as present and is refused for not
  // being an array.
  struct Case {
    std::string schema;
    std::vector<std::string> extra;
    std::string error;
  } cases[] = {
      {R"({"name":"p","description":"d"})", {}, "failed to load opschema: missing required field in opschema: version"},
      {R"({"name":"p","version":"1","description":"d","servers":null})", {}, "server validation failed: servers field must be an array"},
      {R"({"name":"p","version":"1","description":"d","servers":[{"endpoint":5}]})", {},
       "server validation failed: server 0 must have an endpoint field"},
      {R"({"name":"p","version":"1","description":"d","servers":[{"endpoint":")" + down + R"("}]})", {},
       "server validation failed: server 0 (" + down + ") validation failed: server returned error status: 503"},
      {R"({"name":"p","version":"1","description":"d","deployments":[{"name":"web","config":"missing.yaml","endpoint":"e"}]})",
       {"--deploy-servers"},
       "server deployment failed: failed to deploy server web: deployment configuration file not found: missing.yaml"},
      {R"({"name":"p","version":"1","description":"d","deployments":[{"name":"web","config":7,"endpoint":"e"}]})",
       {"--deploy-servers"}, "server deployment failed: deployment 0 must have a config field"},
      {R"({"name":"p","version":"1","description":"d"})", {"--plugin", "p.so"},
       "invalid plugin file: invalid plugin file: plugin: not implemented"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    // The same file is overwritten for each case, so the command line stays the same and just the
    // schema and the extra flags differ.
    Write("op.json", c.schema);
    std::vector<std::string> extra = {"--opschema", "op.json"};
    extra.insert(extra.end(), c.extra.begin(), c.extra.end());
    EXPECT_EQ(Run(Registration({"procedure", "register"}, extra)), 1);
    EXPECT_EQ(LastLine(), c.error);
  }
  EXPECT_EQ(node->RequestCount(), 0u);
}

// One registration succeeds and three then fail at different checks. The submission count at the
// end ties them together.
TEST_F(McpCommandsTest, ServerRegistration) {
  mcpServer->On("GET", "/health", {Reply::Json(200, "{}")});
  Write("server.json", R"({"version":"2","name":"s<1>","description":"d","tools":{"b":1,"a":2}})");
  const std::string endpoint = mcpServer->url();
  ASSERT_EQ(Run(Registration({"server", "register"}, {"--server-schema", "server.json", "--endpoint", endpoint,
                                                       "--auto-register-capabilities"})),
            0)
      << out.str();
  // As with procedures, the schema's members are sorted, "tools" included, while the outer members
  // keep the order serverSchema, endpoint, autoRegister.
  EXPECT_EQ(SignedPayload(), R"({"serverSchema":{"description":"d","name":"s\u003c1\u003e","tools":{"a":2,"b":1},"version":"2"},)"
                             R"("endpoint":")" + endpoint + R"(","autoRegister":true})");
  EXPECT_EQ(SignedType(), "REGISTER_SERVER");
  EXPECT_EQ(out.str(), "\u2705 Server registered successfully!\nTransaction Hash: NODEHASH\nStatus: accepted\n"
                       "Server Endpoint: " + endpoint + "\nAuto-Register Capabilities: true\n"
                       "Server URI: talmo://server/NODEHASH\n");
  EXPECT_NE(Log().find("Auto-registration of capabilities will be implemented in a future phase"), std::string::npos);

  // The deployment configuration is asked for after the connection test, before the node.
  const size_t health = mcpServer->RequestCount("/health");
  EXPECT_EQ(Run(Registration({"server", "register"}, {"--server-schema", "server.json", "--endpoint", endpoint,
                                                       "--deploy-server"})),
            1);
  EXPECT_EQ(LastLine(), "deployment configuration is required when deploy-server is enabled");
  // Exactly one more health request than before: the connection was tested, and only then was the
  // missing configuration noticed.
  EXPECT_EQ(mcpServer->RequestCount("/health"), health + 1);

  // Adds a single slash to an endpoint that has just been accepted, so nothing else can be the
  // cause of the refusal.
  EXPECT_EQ(Run(Registration({"server", "register"}, {"--server-schema", "server.json", "--endpoint", endpoint + "/"})), 1);
  EXPECT_EQ(LastLine(), "invalid server endpoint: endpoint should not end with a trailing slash");
  Write("bad.json", R"({"name":"s","version":"2"})");
  EXPECT_EQ(Run(Registration({"server", "register"}, {"--server-schema", "bad.json", "--endpoint", endpoint})), 1);
  EXPECT_EQ(LastLine(), "failed to load server schema: missing required field in server schema: description");
  // Counts over the whole test: the first registration was submitted and none of the three failing
  // commands was.
  EXPECT_EQ(Submissions(), 1u);
}

TEST(McpEndpointTest, EndpointShape) {
  struct Case {
    const char* endpoint;
    const char* error;  // empty: valid
  } cases[] = {
      {"https://mcp.example:8443/api", ""},
      {"http://127.0.0.1:9000", ""},
      {"HTTP://mcp.example", "endpoint must start with http:// or https://"},
      {"ftp://mcp.example", "endpoint must start with http:// or https://"},
      {"http://mcp example", "endpoint URL cannot contain spaces"},
      {"http://mcp.example/ ", "endpoint URL cannot contain spaces"},
      {"http://mcp.example/", "endpoint should not end with a trailing slash"},
  };
  for (const Case& c : cases) {
    auto r = mcp::validateServerEndpoint(c.endpoint);
    // The error is read only when the result holds one; success is compared as an empty string,
    // the value the table uses for valid endpoints.
    EXPECT_EQ(r ? "" : r.error().Text(), c.error) << c.endpoint;
  }
}

// Which reply decides: "/health" when it answered at all, else the endpoint itself.
TEST(McpEndpointTest, ConnectionTest) {
  // In the first case the endpoint itself would answer 500, so success proves that it did not
  // decide. A 404 from "/health" passes because only statuses from 500 up count as errors.
  struct Case {
    std::vector<Reply> health, root;
    std::string error;  // a prefix
  } cases[] = {
      {{Reply::Json(404, "")}, {Reply::Json(500, "")}, ""},
      {{Reply::Json(503, "")}, {Reply::Json(200, "")}, "server returned error status: 503"},
      {{CloseWithoutReply()}, {Reply::Json(200, "")}, ""},
      {{CloseWithoutReply()}, {Reply::Json(502, "")}, "server returned error status: 502"},
      {{CloseWithoutReply()}, {CloseWithoutReply()}, "failed to connect to server: "},
  };
  for (const Case& c : cases) {
    // A new server for each case keeps the scripted replies of one from reaching the next.
    auto server = FakeHttpServer::Start();
    server->On("GET", "/health", c.health);
    server->On("GET", "/", c.root);
    auto r = mcp::testServerConnection(server->url(), std::chrono::seconds(10));
    if (c.error.empty()) {
      EXPECT_TRUE(r) << r.error().Text();
    } else {
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().Text().starts_with(c.error)) << r.error().Text();
    }
  }
  // Only web URLs are fetched, whatever a schema names.
  auto r = mcp::testServerConnection("file:///etc", std::chrono::seconds(10));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Text().starts_with("failed to connect to server: ")) << r.error().Text();
}

}  // namespace
}  // namespace talmo::cmd::testing
