// Print and JSON mode of the built binary, end to end: `talmo supervisor pellix -p` against a
// scripted model provider on 127.0.0.1 that asks for a bash command and a file edit in a
// temporary project, then answers. The project's file changes, the session is written, and JSON
// mode's lines are the agent events in their one JSON form.
#include <gtest/gtest.h>

#include <regex>

#include "base/fs.h"
#include "base/proc.h"
#include "base/text.h"
#include "base/time.h"
#include "support/fake_http_server.h"
#include "support/tree_paths.h"

namespace talmo {
namespace {

namespace stdfs = std::filesystem;
using testsupport::FakeHttpServer;
using testsupport::Reply;

std::string Ev(std::string_view name, std::string_view data) {
  return "event: " + std::string(name) + "\ndata: " + std::string(data) + "\n\n";
}

Reply SSE(std::string body) {
  Reply r;
  r.content_type = "text/event-stream";
  r.body = std::move(body);
  return r;
}

// One streamed answer that calls a tool.
Reply ToolCall(const std::string& id, const std::string& name, const std::string& args_json_text) {
  return SSE(Ev("message_start", R"({"type":"message_start","message":{"id":"m","usage":{"input_tokens":10,"output_tokens":1}}})") +
             Ev("content_block_start", R"({"index":0,"content_block":{"type":"tool_use","id":")" + id +
                                           R"(","name":")" + name + R"(","input":{}}})") +
             Ev("content_block_delta", R"({"index":0,"delta":{"type":"input_json_delta","partial_json":)" +
                                           args_json_text + "}}") +
             Ev("content_block_stop", R"({"index":0})") +
             Ev("message_delta", R"({"delta":{"stop_reason":"tool_use"},"usage":{"output_tokens":5}})") +
             Ev("message_stop", R"({"type":"message_stop"})"));
}

Reply Answer(const std::string& text_json) {
  return SSE(Ev("message_start", R"({"type":"message_start","message":{"id":"m","usage":{"input_tokens":20,"output_tokens":1}}})") +
             Ev("content_block_start", R"({"index":0,"content_block":{"type":"text","text":""}})") +
             Ev("content_block_delta", R"({"index":0,"delta":{"type":"text_delta","text":)" + text_json + "}}") +
             Ev("content_block_stop", R"({"index":0})") +
             Ev("message_delta", R"({"delta":{"stop_reason":"end_turn"},"usage":{"output_tokens":3}})") +
             Ev("message_stop", R"({"type":"message_stop"})"));
}

class PellixHeadlessE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = stdfs::canonical(tmp.path());
    home = dir / "home";
    pellix_home = dir / "pellix";
    project = dir / "project";
    stdfs::create_directories(home);
    stdfs::create_directories(project);
    ASSERT_TRUE(base::fs::WriteFile(project / "app.txt", "status: broken\n").has_value());
    server = FakeHttpServer::Start();
    // The model runs a command, edits the file, then answers.
    server->On("POST", "/v1/messages",
               {ToolCall("call_1", "bash", R"("{\"command\":\"printf ran > ran.txt\"}")"),
                ToolCall("call_2", "edit",
                         R"("{\"path\":\"app.txt\",\"edits\":[{\"oldText\":\"broken\",\"newText\":\"fixed\"}]}")"),
                Answer(R"("Fixed: <app> & \"tests\".")")});
  }

  base::proc::Output Talmo(std::vector<std::string> words, std::vector<std::string> extra_env = {}) {
    base::proc::Command c;
    c.argv = {(testsupport::BinaryDir() / "talmo").string(), "supervisor", "pellix"};
    c.argv.insert(c.argv.end(), words.begin(), words.end());
    for (const std::string& w : {std::string("--provider"), std::string("anthropic"), std::string("--model"),
                                 std::string("claude-sonnet-4-5"), std::string("--api-key"), std::string("test-key"),
                                 std::string("--base-url"), server->url(), std::string("--no-skill")}) {
      c.argv.push_back(w);
    }
    c.env = std::vector<std::string>{"HOME=" + home.string(), "XDG_CONFIG_HOME=" + (home / "xdg").string(),
                                     "PELLIX_HOME=" + pellix_home.string(), "PATH=/usr/bin:/bin"};
    c.env->insert(c.env->end(), extra_env.begin(), extra_env.end());
    c.dir = project;
    base::proc::Output partial;
    auto r = base::proc::Run(base::Context::Background(), c, &partial);
    return r ? *r : partial;
  }

  base::fs::TempDir tmp{"talmo-pellix-headless-e2e"};
  stdfs::path dir, home, pellix_home, project;
  std::unique_ptr<FakeHttpServer> server;
};

TEST_F(PellixHeadlessE2ETest, PrintModeRunsToolsAndWritesTheSession) {
  const stdfs::path session_file = dir / "sessions" / "run.jsonl";
  auto o = Talmo({"-p", "fix the test", "--session", session_file.string()});
  ASSERT_EQ(o.exit_status, 0) << o.err;
  EXPECT_EQ(o.out, "Fixed: <app> & \"tests\".\n");
  EXPECT_EQ(*base::fs::ReadFile(project / "app.txt"), "status: fixed\n");
  EXPECT_EQ(*base::fs::ReadFile(project / "ran.txt"), "ran");
  EXPECT_EQ(server->RequestCount("/v1/messages"), 3u);
  EXPECT_EQ(server->Requests().front().Header("x-api-key"), "test-key");

  // The conversation is in the session file: the prompt, both calls and results, the answer.
  auto saved = base::fs::ReadFile(session_file);
  ASSERT_TRUE(saved.has_value());
  for (const char* want : {R"("text":"fix the test")", R"("name":"bash")", R"("name":"edit")",
                           R"("call_id":"call_2")", R"(Fixed: \u003capp\u003e)", R"("type":"usage")"}) {
    EXPECT_NE(saved->find(want), std::string::npos) << want << "\n" << *saved;
  }
}

// The answer carries a clipboard write and a screen clear: on a terminal (a pty under script(1))
// neither reaches it; through a pipe the text is kept whole.
TEST_F(PellixHeadlessE2ETest, PrintModeCleansTheAnswerOnlyForATerminal) {
  const std::string answer = R"("copy\u001b]52;c;cHduZWQ=\u0007 me\u001b[2J done")";
  server = FakeHttpServer::Start();
  server->On("POST", "/v1/messages", {Answer(answer), Answer(answer)});
  auto piped = Talmo({"-p", "hi", "--no-session"});
  ASSERT_EQ(piped.exit_status, 0) << piped.err;
  EXPECT_EQ(piped.out, "copy\x1b]52;c;cHduZWQ=\x07 me\x1b[2J done\n");

  std::string line = base::text::ShellQuote((testsupport::BinaryDir() / "talmo").string()) + " supervisor pellix";
  for (const std::string& w : {std::string("-p"), std::string("hi"), std::string("--no-session"),
                               std::string("--provider"), std::string("anthropic"), std::string("--model"),
                               std::string("claude-sonnet-4-5"), std::string("--api-key"), std::string("k"),
                               std::string("--base-url"), server->url(), std::string("--no-skill")}) {
    line += " " + base::text::ShellQuote(w);
  }
  base::proc::Command c;
  c.argv = {"script", "-q", "-e", "-c", line, "/dev/null"};
  c.env = std::vector<std::string>{"HOME=" + home.string(), "XDG_CONFIG_HOME=" + (home / "xdg").string(),
                                   "PELLIX_HOME=" + pellix_home.string(), "PATH=/usr/bin:/bin", "TERM=xterm"};
  c.dir = project;
  base::proc::Output partial;
  auto r = base::proc::Run(base::Context::Background(), c, &partial);
  const base::proc::Output o = r ? *r : partial;
  ASSERT_EQ(o.exit_status, 0) << o.out << o.err;
  EXPECT_NE(o.out.find("copy me done"), std::string::npos) << o.out;
  EXPECT_EQ(o.out.find("\x1b]52"), std::string::npos) << o.out;
  EXPECT_EQ(o.out.find("\x1b[2J"), std::string::npos) << o.out;
}

TEST_F(PellixHeadlessE2ETest, JSONModeLinesMatchGoldenLines) {
  auto o = Talmo({"--json", "fix the test"});
  ASSERT_EQ(o.exit_status, 0) << o.err;
  EXPECT_EQ(*base::fs::ReadFile(project / "app.txt"), "status: fixed\n");

  // Message times are the run's own; each must be RFC 3339 and is replaced before comparing.
  std::string out = o.out;
  const std::regex time_re(R"re("time":"([^"]*)")re");
  for (auto it = std::sregex_iterator(out.begin(), out.end(), time_re); it != std::sregex_iterator(); ++it) {
    EXPECT_TRUE(base::ParseRFC3339((*it)[1].str()).has_value()) << (*it)[1].str();
  }
  out = std::regex_replace(out, time_re, R"("time":"T")");
  // The bash result ends with the time the command took.
  out = std::regex_replace(out, std::regex(R"(Took [0-9.]+s)"), "Took Ns");
  // Keys sorted, "<", ">" and "&" escaped, costs in their shortest exact form, arguments re-encoded.
  const std::string golden =
      R"({"content":[{"text":"fix the test","type":"text"}],"time":"T","type":"user_message"})" "\n"
      R"({"step":1,"type":"turn_start"})" "\n"
      R"({"type":"assistant_start"})" "\n"
      R"({"id":"call_1","name":"bash","type":"tool_use_start"})" "\n"
      R"({"delta":"{\"command\":\"printf ran \u003e ran.txt\"}","id":"call_1","type":"tool_use_args"})" "\n"
      R"({"id":"call_1","type":"tool_use_end"})" "\n"
      R"({"cache_read":0,"cache_write":0,"cost_usd":0.00010499999999999999,"cumulative":{"cache_read":0,"cache_write":0,"cost_usd":0.00010499999999999999,"input":10,"output":5},"input":10,"output":5,"type":"usage"})" "\n"
      R"({"content":[{"args":{"command":"printf ran \u003e ran.txt"},"id":"call_1","name":"bash","type":"tool_call"}],"time":"T","type":"assistant_message"})" "\n"
      R"({"args":{"command":"printf ran \u003e ran.txt"},"id":"call_1","name":"bash","type":"tool_call"})" "\n"
      R"({"stop":"tool_use","type":"turn_end"})" "\n"
      R"({"content":[{"text":"$ printf ran \u003e ran.txt\n\n[exit 0]  Took Ns","type":"text"}],"id":"call_1","is_error":false,"type":"tool_result"})" "\n"
      R"({"step":2,"type":"turn_start"})" "\n"
      R"({"type":"assistant_start"})" "\n"
      R"({"id":"call_2","name":"edit","type":"tool_use_start"})" "\n"
      R"({"delta":"{\"path\":\"app.txt\",\"edits\":[{\"oldText\":\"broken\",\"newText\":\"fixed\"}]}","id":"call_2","type":"tool_use_args"})" "\n"
      R"({"id":"call_2","type":"tool_use_end"})" "\n"
      R"({"cache_read":0,"cache_write":0,"cost_usd":0.00010499999999999999,"cumulative":{"cache_read":0,"cache_write":0,"cost_usd":0.00020999999999999998,"input":20,"output":10},"input":10,"output":5,"type":"usage"})" "\n"
      R"({"content":[{"args":{"edits":[{"newText":"fixed","oldText":"broken"}],"path":"app.txt"},"id":"call_2","name":"edit","type":"tool_call"}],"time":"T","type":"assistant_message"})" "\n"
      R"({"args":{"edits":[{"newText":"fixed","oldText":"broken"}],"path":"app.txt"},"id":"call_2","name":"edit","type":"tool_call"})" "\n"
      R"({"stop":"tool_use","type":"turn_end"})" "\n"
      R"({"content":[{"text":"-status: broken\n+status: fixed\n \n","type":"text"}],"id":"call_2","is_error":false,"type":"tool_result"})" "\n"
      R"({"step":3,"type":"turn_start"})" "\n"
      R"({"type":"assistant_start"})" "\n"
      R"({"delta":"Fixed: \u003capp\u003e \u0026 \"tests\".","type":"text_delta"})" "\n"
      R"({"cache_read":0,"cache_write":0,"cost_usd":0.000105,"cumulative":{"cache_read":0,"cache_write":0,"cost_usd":0.00031499999999999996,"input":40,"output":13},"input":20,"output":3,"type":"usage"})" "\n"
      R"({"content":[{"text":"Fixed: \u003capp\u003e \u0026 \"tests\".","type":"text"}],"time":"T","type":"assistant_message"})" "\n"
      R"({"stop":"end","type":"turn_end"})" "\n"
      R"({"type":"done"})" "\n";
  EXPECT_EQ(out, golden);
}

// With a base URL the background model listing goes there, with the key the run uses, and to no
// public host: a proxy on 127.0.0.1 stands in for the way out and must hear nothing, although the
// environment holds the provider's own key too.
TEST_F(PellixHeadlessE2ETest, ModelListingFollowsTheBaseURL) {
  server = FakeHttpServer::Start();
  Reply slow = Answer(R"("ok")");
  slow.delay = std::chrono::milliseconds(1500);  // the listing has long gone out by then
  server->On("POST", "/v1/messages", {slow});
  server->On("GET", "/v1/models", {Reply::Json(200, R"({"data":[{"id":"claude-local","display_name":"Local"}]})")});
  auto proxy = FakeHttpServer::Start();
  auto o = Talmo({"-p", "hi", "--no-session"},
                 {"ANTHROPIC_API_KEY=env-key", "https_proxy=" + proxy->url(), "HTTPS_PROXY=" + proxy->url(),
                  "no_proxy=127.0.0.1,localhost"});
  ASSERT_EQ(o.exit_status, 0) << o.out << o.err;
  EXPECT_EQ(o.out, "ok\n");
  ASSERT_EQ(server->RequestCount("/v1/models"), 1u);
  for (const auto& req : server->Requests()) {
    if (req.path == "/v1/models") EXPECT_EQ(req.Header("x-api-key"), "test-key");
  }
  EXPECT_EQ(proxy->RequestCount(), 0u);
  EXPECT_FALSE(stdfs::exists(pellix_home / "models-cache.json"));
}

}  // namespace
}  // namespace talmo
