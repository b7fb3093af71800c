// `agent create`, `register-plugin`, `list` and `info` against a fake node that is also the
// signing broker: the signed payloads byte for byte, the approval outcomes, what is printed.
#include "node_commands_fixture.h"

namespace talmo::cmd::testing {
namespace {

using testsupport::Reply;
using Outcome = core::FakeBroker::Outcome;

// The heavy line under the heading of `agent info`: 59 characters on screen, but 177 bytes, since
// U+2550 takes three bytes in UTF-8.
std::string Rule() {
  std::string rule;
  for (int i = 0; i < 59; ++i) rule += "\u2550";
  return rule;
}

// Adds a ready-made `agent create` command line to the shared fixture, which supplies the node,
// the broker and the captured output.
class AgentNodeCommandsTest : public NodeCommandsTest {
 protected:
  std::vector<std::string> Create(std::vector<std::string> extra) {
    std::vector<std::string> args = {"agent", "create", "--node", url, "--from", broker.address, "--name", "Log <Bot>",
                                     "--description", "Reads & sums", "--type", "assistant", "--fee", "25"};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  }
};

TEST_F(AgentNodeCommandsTest, CreateSignsTheExactPayload) {
  // Each case pairs extra flags with the payload they must lead to. Empty metadata, null metadata
  // and an empty image URL all leave their members out, giving the same bytes as no flag at all.
  struct Case {
    std::vector<std::string> extra;
    // Compared as text, because a signature covers bytes: member order and number spelling count.
    // 1.50 becomes 1.5 and 1e2 becomes 100, while -9007199254740993, which a double would round to
    // -9007199254740992, keeps its last digit.
    std::string payload;
  } cases[] = {
      {{}, R"({"name":"Log \u003cBot\u003e","description":"Reads \u0026 sums","agent_type":"assistant"})"},
      {{"--metadata", "{}", "--image-url", ""},
       R"({"name":"Log \u003cBot\u003e","description":"Reads \u0026 sums","agent_type":"assistant"})"},
      {{"--metadata", "null"},
       R"({"name":"Log \u003cBot\u003e","description":"Reads \u0026 sums","agent_type":"assistant"})"},
      // Members sorted at every level; integers beyond 2^53 and up to 2^64 - 1 keep every digit.
      {{"--image-url", "https://img.example/a.png?x=1&y=2", "--metadata",
        R"({"z": 1.50, "a": {"y": "<b>", "x": 18446744073709551615}, "n": -9007199254740993, "e": 1e2})"},
       R"({"name":"Log \u003cBot\u003e","description":"Reads \u0026 sums","agent_type":"assistant",)"
       R"("image_url":"https://img.example/a.png?x=1\u0026y=2",)"
       R"("metadata":{"a":{"x":18446744073709551615,"y":"\u003cb\u003e"},"e":100,"n":-9007199254740993,"z":1.5}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.payload);
    // The broker serves every run of the loop, so its poll count is put back before each one.
    broker.polls = 0;
    ASSERT_EQ(Run(Create(c.extra)), 0) << out.str();
    EXPECT_EQ(SignedPayload(), c.payload);
    EXPECT_EQ(SignedType(), "CREATE_AGENT");
  }
  // Only the output of the last run is held here. The broker reports HASH1 and the node NODEHASH;
  // since they differ, both lines are printed.
  EXPECT_EQ(out.str(),
            "\u2705 Agent created successfully!\n"
            "\U0001F4CB Transaction Hash: NODEHASH\n"
            "\U0001F9FE Controller Signed Hash: HASH1\n"
            "\U0001F517 Agent ID: pending on-chain confirmation\n"
            "\U0001F310 Node: " + url + "\n");
  // The node received the signed transaction carrying the same bytes, and the fee.
  const auto submitted = node->Requests().back();
  // The last request the node got is the submission, so its body shows what was really sent after
  // signing.
  auto body = base::json::Parse(submitted.body).value();
  // The payload travels as Base64 text in "data". It is compared with the fourth case because that
  // was the last one run.
  EXPECT_EQ(base::encoding::Base64Decode(body["data"].get<std::string>()).value(), cases[3].payload);
  // The fee was typed as the text "25" and has to arrive as a number. It travels beside the
  // payload and isn't among the signed members.
  EXPECT_EQ(body["fee"], 25);
  EXPECT_EQ(body["type"], "CREATE_AGENT");
  // The bracket in the search text requires the message to follow directly on the log line's
  // bracketed prefix.
  EXPECT_NE(Log().find("] Creating agent registration transaction..."), std::string::npos) << Log();
  EXPECT_NE(Log().find("Submitting transaction to blockchain..."), std::string::npos);

  // The node reporting the controller's own hash: no second hash line.
  node->On("POST", "/transaction", {Reply::Json(200, R"({"txn_hash":"HASH1","status":"accepted"})")});
  // From here the node answers with HASH1, the hash the broker reports too, so a second line would
  // only repeat the first.
  broker.polls = 0;
  ASSERT_EQ(Run(Create({})), 0) << out.str();
  EXPECT_EQ(out.str().find("Controller Signed Hash"), std::string::npos) << out.str();
}

// Covers refusals on both sides of the signing step. Bad input must stop the command before the
// broker is asked; a rejected or expired request stops it afterwards.
TEST_F(AgentNodeCommandsTest, CreateFailures) {
  struct Case {
    std::vector<std::string> args;
    // Prepares the broker for one case; null means that the approving default is kept.
    std::function<void()> setup;
    // The expected last line of output. The two integer cases lie just outside or far beyond 64
    // bits: -9223372036854775809 is one below the smallest signed value, and the 30-digit number
    // is found although it sits in a list inside an object.
    std::string error;
    // How many signing requests the case may cause: 0 for input refused at once, 1 when the broker
    // was asked and gave no approval.
    size_t signings;
  } cases[] = {
      {{"agent", "create", "--node", url, "--from", broker.address, "--name", "", "--description", "d", "--type", "t"},
       nullptr, "missing required parameters", 0},
      {Create({"--metadata", "[1,2]"}), nullptr,
       "invalid metadata JSON: json: cannot unmarshal array into value of type map[string]interface {}", 0},
      {Create({"--metadata", R"({"a":{"b":[123456789012345678901234567890]}})"}), nullptr,
       "invalid metadata JSON: integer 123456789012345678901234567890 does not fit in 64 bits", 0},
      {Create({"--metadata", R"({"a":-9223372036854775809})"}), nullptr,
       "invalid metadata JSON: integer -9223372036854775809 does not fit in 64 bits", 0},
      {Create({}), [&] { broker.outcome = Outcome::kReject; },
       "failed to obtain Controller signature: rejected in VAZEZUZOZIRAZER", 1},
      {Create({}), [&] { broker.outcome = Outcome::kPendingForever; },
       "failed to obtain Controller signature: Controller signing request expired", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    // The default is restored before the case's own setup runs. In the other order the setup would
    // be undone, and without the reset a rejection would carry over to the next case.
    broker.outcome = Outcome::kApprove;
    broker.polls = 0;
    if (c.setup) c.setup();
    // The count runs on through the loop, so each case is judged by the difference.
    const size_t before = Signings();
    EXPECT_EQ(Run(c.args), 1);
    EXPECT_EQ(LastLine(), c.error);
    EXPECT_EQ(Signings() - before, c.signings);
  }
  // Checked once for all cases: even those that reached the broker must not have sent anything to
  // the node.
  EXPECT_EQ(Submissions(), 0u);
}

// The node's hash stays on its line, every control in it written out.
TEST_F(AgentNodeCommandsTest, TheNodesHashStaysOnItsLine) {
  node->On("POST", "/transaction",
           {Reply::Json(200, R"({"tx_hash":"H\nFORGED: certified commit 0000\u001b[2J","status":"accepted"})")});
  ASSERT_EQ(Run(Create({})), 0) << out.str();
  EXPECT_NE(out.str().find("\U0001F4CB Transaction Hash: H\\x0aFORGED: certified commit 0000\\x1b[2J\n"),
            std::string::npos)
      << out.str();
  // Looks at each line's start, because the forged text itself may be shown as long as it doesn't
  // begin a line of its own.
  for (const auto& line : base::text::Split(out.str(), "\n")) EXPECT_FALSE(line.starts_with("FORGED")) << out.str();
  // Searches for the raw escape byte; the written-out form \x1b consists of ordinary characters
  // and doesn't match.
  EXPECT_EQ(out.str().find('\x1b'), std::string::npos);
}

TEST_F(AgentNodeCommandsTest, SubmissionRefusedByTheNode) {
  node->On("POST", "/transaction", {Reply::Json(500, "boom \x1b[2J")});
  EXPECT_EQ(Run(Create({})), 1);
  // The prefix is expected twice, so the wording depends on both places that add it. Dropping
  // either one changes what users see and fails here.
  EXPECT_TRUE(LastLine().starts_with("failed to submit transaction: failed to submit transaction: ")) << LastLine();
  // The node's text reaches the terminal without its escape sequence.
  EXPECT_EQ(out.str().find('\x1b'), std::string::npos);
  // The log tells the submission and the node's refusal.
  EXPECT_NE(Log().find("] Submitting transaction to blockchain..."), std::string::npos) << Log();
  // The search text stops just before the escape sequence, which leaves open how the log shows the
  // rest.
  EXPECT_NE(Log().find("] Error response: boom "), std::string::npos) << Log();
}

// Follows a plugin file from disk to the signed payload and the printed summary, then tries an
// empty file and a missing one.
TEST_F(AgentNodeCommandsTest, RegisterPluginHashesTheFile) {
  // The length is given because the content starts with a zero byte; without it the string would
  // end there and the file would be empty. The eight bytes are a WebAssembly header: the magic
  // number and version 1.
  Write("build/agent.wasm", std::string("\0asm\1\0\0\0", 8));
  Write("empty.wasm", "");
  ASSERT_EQ(Run({"agent", "register-plugin", "--node", url, "--from", broker.address, "--agent-id", "agent-7",
                 "--plugin", "./build/agent.wasm", "--version", "1.0.0", "--fee", "3"}),
            0)
      << out.str();
  // sha256sum of the fixture's eight bytes.
  const std::string hash = "93a44bbb96c751218e4c00d479e4c14358122a389acca16205b1e4d0dc5f9476";
  // Only the file name is signed, "agent.wasm" rather than "./build/agent.wasm", so the local
  // directory stays out of the payload. The signer's address fills "compiled_by".
  EXPECT_EQ(SignedPayload(), R"({"agent_id":"agent-7","plugin_path":"agent.wasm","version":"1.0.0","compiled_by":")" +
                                 broker.address + R"(","hash":")" + hash + R"("})");
  EXPECT_EQ(SignedType(), "REGISTER_AGENT_PLUGIN");
  // The hashes are placed differently from `agent create`: the broker's HASH1 is the transaction
  // hash here, and the node's NODEHASH is shown as the plugin ID.
  EXPECT_EQ(out.str(),
            "\u2705 Agent plugin registered successfully!\n"
            "\U0001F4CB Transaction Hash: HASH1\n"
            "\U0001F517 Plugin ID: NODEHASH\n"
            "\U0001F3F7\uFE0F  Agent ID: agent-7\n"
            "\U0001F4E6 Version: 1.0.0\n"
            "\U0001F512 Hash: " + hash + "\n"
            "\U0001F310 Node: " + url + "\n");

  broker.polls = 0;
  // An empty file is accepted and hashed like any other, and the command also works without a fee.
  ASSERT_EQ(Run({"agent", "register-plugin", "--node", url, "--from", broker.address, "--agent-id", "a", "--plugin",
                 "empty.wasm", "--version", "2"}),
            0);
  // This is the SHA-256 of zero bytes, so the hash covers the content alone and not the name or
  // the length.
  EXPECT_NE(SignedPayload().find(R"("hash":"e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855")"),
            std::string::npos);

  // Taken before the failing run, so the comparison at the end shows that a missing file is
  // noticed before a signature is asked for.
  const size_t signings = Signings();
  EXPECT_EQ(Run({"agent", "register-plugin", "--node", url, "--from", broker.address, "--agent-id", "a", "--plugin",
                 "missing.wasm", "--version", "2"}),
            1);
  EXPECT_EQ(LastLine(), "plugin file does not exist: missing.wasm");
  EXPECT_EQ(Signings(), signings);
}

TEST_F(AgentNodeCommandsTest, ListSendsFiltersAndPrintsAgents) {
  // Records are data: they are shown without any sequence of theirs, colours included.
  node->On("GET", "/agents",
           {Reply::Json(200, R"({"agents":[{"id":"a1","name":"Bot\u001b]0;x\u0007\u001b[0m","description":"d\u001b[2J","agent_type":"worker",)"
                             R"("owner":"o1","created_at":"2024-01-02","plugin_path":"p.wasm"},)"
                             R"({"id":7,"name":"n","agent_type":"t","owner":"o","created_at":"c","plugin_path":""}]})")});
  ASSERT_EQ(Run({"agent", "list", "--node", url, "--owner", "o 1", "--type", "worker"}), 0) << out.str();
  // The blank in "o 1" is sent as a plus sign, the form encoding for query strings, so the value
  // stays one parameter.
  EXPECT_EQ(node->Requests().back().target, "/agents?owner=o+1&type=worker");
  // The name's title and colour sequences vanish completely, unlike controls in a transaction
  // hash, which are written out. The second record shows the gaps: a numeric ID prints as 7, a
  // missing description as <nil>, and an empty plugin path drops its line.
  EXPECT_EQ(out.str(),
            "Found 2 agent(s):\n\n"
            "Agent #1:\n  \U0001F194 ID: a1\n  \U0001F4DB Name: Bot\n  \U0001F4DD Description: d\n"
            "  \U0001F3F7\uFE0F  Type: worker\n  \U0001F464 Owner: o1\n  \U0001F4C5 Created: 2024-01-02\n"
            "  \U0001F50C Plugin: p.wasm\n\n"
            "Agent #2:\n  \U0001F194 ID: 7\n  \U0001F4DB Name: n\n  \U0001F4DD Description: <nil>\n"
            "  \U0001F3F7\uFE0F  Type: t\n  \U0001F464 Owner: o\n  \U0001F4C5 Created: c\n\n");

  node->On("GET", "/agents", {Reply::Json(200, R"({"agents":[]})")});
  ASSERT_EQ(Run({"agent", "list", "--node", url}), 0);
  // Without filters the target has no question mark and no empty parameters.
  EXPECT_EQ(node->Requests().back().target, "/agents");
  EXPECT_EQ(out.str(), "No agents found.\n");

  node->On("GET", "/agents", {Reply::Json(404, "{}")});
  // A 404 is an error, unlike the empty list above, which is a normal answer and ends with status
  // 0.
  EXPECT_EQ(Run({"agent", "list", "--node", url}), 1);
  EXPECT_TRUE(LastLine().starts_with("failed to query agents: failed to query agents: ")) << LastLine();
}

// The command makes two queries, first for the agent and then for its plugins, and the two are
// treated differently when they fail.
TEST_F(AgentNodeCommandsTest, InfoPrintsAgentPluginsAndMetadata) {
  node->On("GET", "/agents/agent 1",
           {Reply::Json(200, R"({"id":"agent 1","name":"Bot","description":"d","agent_type":"worker","owner":"o",)"
                             R"("created_at":"c","image_url":"https://i","server_url":"",)"
                             R"("capabilities":[{"name":"sum","description":"adds"},"odd",{"name":"avg"}],)"
                             R"("metadata":{"tier":2,"tags":["a","b"]}})")});
  node->On("GET", "/agents/agent 1/plugins",
           {Reply::Json(200, R"({"plugins":[{"id":"p1","version":"1.0","file_path":"f.wasm","hash":"h","compiled_by":"o",)"
                             R"("compile_time":"t","status":"active","server_urls":["http://s1","http://s2"]}]})")});
  ASSERT_EQ(Run({"agent", "info", "--node", url, "--agent-id", "agent 1"}), 0) << out.str();
  // The heading counts all three capabilities, but "odd" isn't an object and gets no line. The
  // numbers follow the position in the list, hence 1 and then 3. The empty server URL leaves out
  // its line, while a missing description shows as <nil>.
  const std::string head =
      "\U0001F916 Agent Information\n" + Rule() + "\n" +
      "\U0001F194 ID: agent 1\n\U0001F4DB Name: Bot\n\U0001F4DD Description: d\n\U0001F3F7\uFE0F  Type: worker\n"
      "\U0001F464 Owner: o\n\U0001F4C5 Created: c\n\U0001F5BC\uFE0F  Image: https://i\n"
      "\n\U0001F6E0\uFE0F  Capabilities (3):\n  1. sum - adds\n  3. avg - <nil>\n";
  // Lists print in brackets with blanks between the items. The metadata keeps the order of the
  // reply, "tier" before "tags", and isn't sorted.
  EXPECT_EQ(out.str(), head +
                           "\n\U0001F50C Plugins (1):\n  Plugin #1:\n    \U0001F194 ID: p1\n    \U0001F4E6 Version: 1.0\n"
                           "    \U0001F4C1 File: f.wasm\n    \U0001F512 Hash: h\n    \U0001F464 Compiled By: o\n"
                           "    \U0001F4C5 Compiled: t\n    \U0001F3F7\uFE0F  Status: active\n"
                           "    \U0001F310 Servers: [http://s1 http://s2]\n\n"
                           "\n\U0001F4CA Metadata:\n  tier: 2\n  tags: [a b]\n");

  // A failed plugin query is only logged.
  node->On("GET", "/agents/agent 1/plugins", {Reply::Json(404, "{}")});
  // The command still ends with status 0, because the agent's own data was found.
  ASSERT_EQ(Run({"agent", "info", "--node", url, "--agent-id", "agent 1"}), 0) << out.str();
  // A failed query reads the same on screen as an agent without plugins; only the log tells the
  // two apart.
  EXPECT_NE(out.str().find("\n\U0001F50C Plugins: None registered\n"), std::string::npos) << out.str();
  EXPECT_NE(Log().find("] Failed to query agent plugins: "), std::string::npos) << Log();
  EXPECT_NE(Log().find("WARN["), std::string::npos) << Log();

  node->On("GET", "/agents/agent 1", {Reply::Json(404, "{}")});
  // The agent query is the one the command can't do without, so its failure ends the run with
  // status 1.
  EXPECT_EQ(Run({"agent", "info", "--node", url, "--agent-id", "agent 1"}), 1);
  EXPECT_TRUE(LastLine().starts_with("failed to query agent: failed to query agent: ")) << LastLine();
  EXPECT_EQ(Run({"agent", "info", "--node", url, "--agent-id", ""}), 1);
  // The node still answers 404 for the agent, so this different text shows that the empty ID is
  // caught by a check of the arguments and not by a query.
  EXPECT_EQ(LastLine(), "node URL and agent ID are required");
}

}  // namespace
}  // namespace talmo::cmd::testing
