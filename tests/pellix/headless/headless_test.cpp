// Print and JSON mode: what the loops print, and whole headless runs against a scripted model
// provider on 127.0.0.1 (prompt from standard input, missing prompt, --no-yolo).
#include "pellix/headless/headless.h"

#include <gtest/gtest.h>

#include <sstream>

#include "../cli/harness_env.h"
#include "../core/fake_client.h"
#include "base/fs.h"
#include "pellix/session/catalogue.h"
#include "support/fake_http_server.h"
#include "support/model_stream.h"

namespace pellix::headless {
namespace {

namespace stdfs = std::filesystem;
using core::testing::Assistant;
using core::testing::FakeClient;
using core::testing::Script;
using provider::TextBlock;
using provider::ToolCallBlock;
using talmo::testsupport::FakeHttpServer;
using talmo::testsupport::Reply;
using talmo::testsupport::AnthropicText;
using talmo::testsupport::AnthropicToolCall;

// One successful model turn. The empty first field means the request itself goes through; an error
// there makes it fail before any event. No text deltas are sent, so what RunPrint prints must come
// from the finished message.
Script Done(std::vector<provider::Content> blocks, std::string stop = "end") {
  return Script{std::nullopt,
                {provider::EventStart{"m", "fake"}, provider::EventDone{stop, std::nullopt, Assistant(std::move(blocks))}}};
}

// A failed attempt: its partial text, then the error the stream ended with.
Script Broken(std::string partial, std::string err) {
  // The first field stays empty because this request starts well and fails inside the stream. The
  // partial text is in both the delta and the final message, so a test notices if either one leaks
  // into the output.
  return Script{std::nullopt,
                {provider::EventStart{"m", "fake"}, provider::EventTextDelta{partial},
                 provider::EventDone{"error", talmo::base::Error(std::move(err)), Assistant({TextBlock{partial}})}}};
}

// Retries wait for nothing here.
void NoRetryWait(core::Agent& a) {
  // Reporting success at once lets the agent go straight to its next attempt; with a real wait the
  // retry cases would take as long as the back-off.
  a.sleep_retry = [](const talmo::base::Context&, std::chrono::nanoseconds) -> talmo::base::Result<void> {
    return {};
  };
}

// One row of the table. Scripts are used up one per model request, retries included; setup may be
// null, and an empty want_err means the run must succeed.
struct PrintCase {
  const char* name;
  std::vector<Script> scripts;
  std::function<void(core::Agent&)> setup;
  std::string want_out;
  std::string want_err;
};

TEST(RunPrint, PrintsTheLastAssistantText) {
  // Text blocks are joined by a line break and the output ends in exactly one: "first" and
  // "second" give "first\nsecond\n", while "done\n" gets no second break. In the last row the
  // sequence from \x1b] to \x07, the \x1b[2J and the \r all go, which leaves "http 400: bad
  // request". When the retries run out, none of the partial texts "a" to "d" may be printed.
  std::vector<PrintCase> cases = {
      {"two text blocks", {Done({TextBlock{"first"}, TextBlock{"second"}})}, nullptr, "first\nsecond\n", ""},
      {"own line break kept", {Done({TextBlock{"done\n"}})}, nullptr, "done\n", ""},
      {"a later message without text keeps the earlier text",
       {Done({TextBlock{"looking"}, ToolCallBlock{"c1", "none", "{}"}}, "tool_use"), Done({})},
       nullptr,
       "looking\n",
       ""},
      {"no text at all prints nothing", {Done({})}, nullptr, "", ""},
      {"a turn blocked by an extension is the error",
       {Done({TextBlock{"never"}})},
       [](core::Agent& a) { a.before_turn = [](int) { return core::TurnHookAnswer{false, "budget spent"}; }; },
       "",
       "budget spent"},
      {"a failed prompt prints nothing",
       {Script{talmo::base::Error("http 429: monthly usage limit reached"), {}}},
       nullptr,
       "",
       "http 429: monthly usage limit reached"},
      {"an answer after a retry that worked is printed",
       {Script{talmo::base::Error("anthropic: http 500: boom"), {}}, Done({TextBlock{"answer"}})},
       NoRetryWait,
       "answer\n",
       ""},
      {"a cut attempt's partial text gives way to the retried answer",
       {Broken("half an ans", "anthropic: stream ended before its final event"), Done({TextBlock{"whole"}})},
       NoRetryWait,
       "whole\n",
       ""},
      {"an error kept from an earlier step gives way to the turns after it",
       {Done({TextBlock{"looking"}, ToolCallBlock{"c1", "none", "{}"}}, "tool_use"),
        Script{talmo::base::Error("http 503: busy"), {}}, Done({TextBlock{"found"}})},
       NoRetryWait,
       "found\n",
       ""},
      {"retries that run out fail with the last attempt's error",
       {Broken("a", "anthropic: stream ended before its final event"),
        Broken("b", "anthropic: stream ended before its final event"),
        Broken("c", "anthropic: stream ended before its final event"),
        Broken("d", "anthropic: stream ended before its final event")},
       NoRetryWait,
       "",
       "anthropic: stream ended before its final event"},
      {"a provider's error reaches the terminal without its escape sequences",
       {Script{talmo::base::Error("http 400: \x1b]52;c;cHduZWQ=\x07" "bad\x1b[2J request\r"), {}}},
       nullptr,
       "",
       "http 400: bad request"},
  };
  // Taken by non-const reference because the scripts are moved out of the row.
  for (PrintCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = std::make_shared<FakeClient>();
    for (auto& s : c.scripts) client->scripts.push_back(std::move(s));
    // The registry is empty, so the tool "none" called in some rows cannot be found. The agent
    // still goes on to the next script, which is what those rows need.
    core::Agent agent(client, "m", "sys", core::Registry{});
    if (c.setup) c.setup(agent);
    std::ostringstream out;
    auto r = RunPrint(talmo::base::Context::Background(), agent, "q", {}, out);
    EXPECT_EQ(out.str(), c.want_out);
    // Success is mapped to an empty string, so one comparison catches a missing error, an
    // unexpected one and a wrong text.
    EXPECT_EQ(r ? "" : r.error().Text(), c.want_err);
  }
}

// The model's text drives no terminal it is printed on, and reaches a pipe or a file as it came.
TEST(RunPrint, TheModelsTextIsCleanedOnlyForATerminal) {
  // Two escape sequences and a tab. For a terminal both sequences are cut out whole while the tab
  // stays, giving "copy me\tnow".
  const std::string text = "copy\x1b]52;c;cHduZWQ=\x07 me\x1b[2J\tnow";
  for (bool terminal : {true, false}) {
    SCOPED_TRACE(terminal ? "terminal" : "pipe");
    auto client = std::make_shared<FakeClient>();
    client->scripts.push_back(Done({TextBlock{text}}));
    core::Agent agent(client, "m", "sys", core::Registry{});
    std::ostringstream out;
    ASSERT_TRUE(RunPrint(talmo::base::Context::Background(), agent, "q", {}, out, terminal).has_value());
    // Even the untouched text gets the closing line break, as it has none of its own.
    EXPECT_EQ(out.str(), terminal ? std::string("copy me\tnow\n") : text + "\n");
  }
}

TEST(RunJSON, FailedPromptEndsWithErrorLine) {
  auto client = std::make_shared<FakeClient>();
  client->scripts.push_back(Script{talmo::base::Error("http 429: monthly usage limit reached"), {}});
  core::Agent agent(client, "m", "sys", core::Registry{});
  std::ostringstream out;
  // The failure is reported twice: as the last line of the stream for whoever reads the JSON, and
  // as the returned error for the caller.
  auto r = RunJSON(talmo::base::Context::Background(), agent, "q", {}, out);
  ASSERT_FALSE(r.has_value());
  const std::string s = out.str();
  // Compares from the turn_start line to the end, so earlier lines may change freely but nothing
  // may follow the error line. If turn_start is not found, npos + 1 wraps to 0 and the whole
  // output is compared, which shows it in the failure message.
  EXPECT_EQ(s.substr(s.find("\n{\"step\"") + 1),
            R"({"step":1,"type":"turn_start"})" "\n"
            R"({"error":"http 429: monthly usage limit reached","stop":"error","type":"turn_end"})" "\n"
            R"({"type":"error","message":"http 429: monthly usage limit reached"})" "\n");
}

TEST(NonInteractiveExtHooks, NotesAreCleanedForStandardError) {
  std::ostringstream err;
  nonInteractiveExtHooks hooks(&err);
  // The extension's name is cleaned as well as its message. Colour sequences go but the word
  // between them stays, and the bare \x07 at the end is dropped.
  hooks.Notify("ext\x1b]0;t\x07", "warn", "see \x1b[31mred\x1b[0m\x1b]52;c;eA==\x07 now\x07");
  EXPECT_EQ(err.str(), "[ext] warn: see red now\n");
}

// Runs the whole of runHeadlessMode against a local server that answers as the model provider.
// Tests script the replies, call Run, then look at the output, the requests received and the
// sessions on disk.
class HeadlessRun : public ::testing::Test {
 protected:
  void SetUp() override {
    // Symbolic links are resolved, so the path has the form a process sees as its own working
    // directory.
    project = stdfs::canonical(tmp.path());
    server = FakeHttpServer::Start();
    args.Provider = "anthropic";
    args.Model = "claude-sonnet-4-5";
    args.APIKey = "k";
    args.BaseURL = server->url();
    args.CWD = project.string();
    // Sessions are kept below the temporary project, so counting them is not disturbed by any the
    // user has.
    args.SessionRoot = (project / "sessions").string();
    args.NoSkill = true;
    args.NoExt = true;
    // A client of its own per run, so no pooled connection keeps the fake server waiting.
    args.InsecureTLS = true;
  }
  // The prompt argument is left out, so the text can only come from the reader passed in io. Both
  // streams are members and keep growing over several runs; a test that runs twice must clear what
  // it compares.
  talmo::base::Result<void> Run(bool json, const std::string& stdin_text) {
    HeadlessIO io{&out, &err, &in, [stdin_text]() -> talmo::base::Result<std::string> { return stdin_text; },
                  env.pellix_home().string()};
    return runHeadlessMode(talmo::base::Context::Background(), "1.0", args, json, io);
  }

  // Declared first, so the environment is set up before the other members and restored after they
  // are gone.
  cli::clitest::HarnessEnv env;
  talmo::base::fs::TempDir tmp{"pellix-headless"};
  stdfs::path project;
  // A pointer, so a test can swap in a fresh server between two runs.
  std::unique_ptr<FakeHttpServer> server;
  cli::Args args;
  std::ostringstream out, err;
  std::istringstream in;
};

TEST_F(HeadlessRun, PromptFromStandardInputTrimmed) {
  server->On("POST", "/v1/messages", {AnthropicText("hello")});
  ASSERT_TRUE(Run(false, "  say hi \n").has_value()) << err.str();
  EXPECT_EQ(out.str(), "hello\n");
  const auto reqs = server->Requests();
  ASSERT_EQ(reqs.size(), 1u);
  // The blanks and the line break around "say hi" are gone from the request itself, not just from
  // the output.
  EXPECT_NE(reqs[0].body.find(R"("text":"say hi")"), std::string::npos) << reqs[0].body;
  EXPECT_EQ(session::ListSessions(args.SessionRoot, args.CWD).size(), 1u);
}

TEST_F(HeadlessRun, MissingPromptFailsAndKeepsNoSession) {
  for (bool json : {false, true}) {
    // White space alone counts as no prompt, because the text is trimmed before it is checked.
    auto r = Run(json, " \n");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Text(), std::string(json ? "json" : "print") + " mode requires a prompt (arg or stdin)");
  }
  // Checked after both modes: the prompt has to be found missing before a session is left on disk
  // or the provider is called.
  EXPECT_TRUE(session::ListSessions(args.SessionRoot, args.CWD).empty());
  EXPECT_EQ(server->RequestCount(), 0u);
}

// Nobody can confirm a tool call in print or JSON mode: with --no-yolo the call is refused and
// the model is told so, instead of the command running unasked.
TEST_F(HeadlessRun, NoYoloRefusesToolCalls) {
  args.NoYolo = true;
  for (bool json : {false, true}) {
    SCOPED_TRACE(json ? "json" : "print");
    server = FakeHttpServer::Start();
    // The new server has its own address, so the base URL must follow it. A fresh one per mode
    // also starts the request count and the scripted replies anew.
    args.BaseURL = server->url();
    // The tool arguments are a JSON string that itself holds JSON, hence the two levels of
    // quoting. The second reply is for the request that carries the refusal.
    server->On("POST", "/v1/messages", {AnthropicToolCall("c1", "bash", R"("{\"command\":\"touch ran\"}")"), AnthropicText("ok")});
    // Cleared because the print run's warning would still stand at the start when the JSON run's
    // is looked for.
    err.str("");
    ASSERT_TRUE(Run(json, "go").has_value()) << err.str();
    const std::string mode = json ? "json" : "print";
    // A search from the back limited to position 0 is a prefix test: the warning has to be the
    // first thing on standard error.
    EXPECT_EQ(err.str().rfind("warning: --no-yolo in " + mode +
                                  " mode (no interactive prompt available): tool calls that need confirmation are refused\n",
                              0),
              0u)
        << err.str();
    // The command would have created this file in the project, so its absence shows that nothing
    // ran.
    EXPECT_FALSE(stdfs::exists(project / "ran"));
    const auto reqs = server->Requests();
    // The second request shows that a refusal does not end the run: it goes back to the model,
    // which then answers "ok".
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_NE(reqs[1].body.find("tool call refused: --no-yolo is active"), std::string::npos) << reqs[1].body;
  }
}

TEST_F(HeadlessRun, ContinueCarriesTheConversationOn) {
  server->On("POST", "/v1/messages", {AnthropicText("first"), AnthropicText("second")});
  ASSERT_TRUE(Run(false, "one").has_value()) << err.str();
  args.Continue = true;
  // The second run uses the other output mode on purpose; a session begun in print mode can be
  // continued in JSON mode.
  ASSERT_TRUE(Run(true, "two").has_value()) << err.str();
  const auto reqs = server->Requests();
  ASSERT_EQ(reqs.size(), 2u);
  // The two runs share no agent here, so the first answer can reach this request only through the
  // saved session.
  EXPECT_NE(reqs[1].body.find(R"("text":"first")"), std::string::npos) << reqs[1].body;
  const auto sessions = session::ListSessions(args.SessionRoot, args.CWD);
  ASSERT_EQ(sessions.size(), 1u);
  // Two prompts and two answers, all in the one session: "one", "first", "two", "second".
  EXPECT_EQ(session::DescribeSession(sessions[0]).message_count, 4);
}

// Print mode has nobody to ask whether a project extension may run: it is skipped, never
// started, and the user is told how to trust it.
TEST_F(HeadlessRun, UntrustedProjectExtensionIsSkippedWithoutAsking) {
  const stdfs::path ext = project / ".pellix" / "extensions" / "proj";
  stdfs::create_directories(ext);
  ASSERT_TRUE(talmo::base::fs::WriteFile(ext / "extension.json", R"({"name":"proj","version":"1","exec":"./run.sh"})"));
  // The script leaves a file behind as its only trace, which lets the test tell a skipped
  // extension from one that was started.
  ASSERT_TRUE(talmo::base::fs::WriteFile(ext / "run.sh", "#!/bin/sh\ntouch \"$PWD/started\"\n"));
  // Made executable, as otherwise a failed start would look the same as a skip.
  stdfs::permissions(ext / "run.sh", stdfs::perms::owner_all);
  // The fixture turns extensions off; they must be on here for the project's directory to be
  // searched.
  args.NoExt = false;
  server->On("POST", "/v1/messages", {AnthropicText("hello")});
  ASSERT_TRUE(Run(false, "hi").has_value()) << err.str();
  EXPECT_NE(err.str().find("untrusted project extension \"proj\" skipped; run interactively to trust it"),
            std::string::npos)
      << err.str();
  EXPECT_FALSE(stdfs::exists(ext / "started"));
  // Skipping is not recorded as a decision, so no trust file appears.
  EXPECT_FALSE(stdfs::exists(env.pellix_home() / "trust"));
}

}  // namespace
}  // namespace pellix::headless
