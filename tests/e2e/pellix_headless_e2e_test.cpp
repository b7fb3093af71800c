// Print and JSON mode of the built binary, end to end: `talmo supervisor pellix -p` against a
// scripted model provider on 127.0.0.1 that asks for a bash command and a file edit in a
// temporary project, then answers. The project's file changes, the session is written, and JSON
// mode's lines are the agent events in their one JSON form.
#include <fcntl.h>
#include <sys/file.h>
#include <gtest/gtest.h>

#include <regex>

#include "base/fd.h"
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

// A Responses stream of one output item made of its events (added, one delta, done), completed.
Reply ResponsesStream(const std::string& added_item, const std::string& delta_event) {
  return SSE(Ev("response.created", R"({"type":"response.created","response":{"id":"r"}})") +
             Ev("response.output_item.added",
                R"({"type":"response.output_item.added","output_index":0,"item":)" + added_item + "}") +
             delta_event +
             Ev("response.output_item.done",
                R"({"type":"response.output_item.done","output_index":0,"item":)" + added_item + "}") +
             Ev("response.completed", R"({"type":"response.completed","response":{"id":"r","usage":)"
                                      R"({"input_tokens":1,"output_tokens":1,"total_tokens":2}}})"));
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
    std::vector<std::string> flags = run_flags;
    if (flags.empty()) {
      flags = {"--provider", "anthropic", "--model", "claude-sonnet-4-5", "--api-key", "test-key",
               "--base-url", server->url(), "--no-skill"};
    }
    c.argv.insert(c.argv.end(), flags.begin(), flags.end());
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
  std::vector<std::string> run_flags;  // empty: Anthropic at the fake server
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

// A package run ends as its run ended (its background listing joined, not aborted at exit), and
// its listing follows --base-url as the ordinary modes' does.
TEST_F(PellixHeadlessE2ETest, PackageRunExitsWithItsOutcomeAndListsAtTheBaseURL) {
  const stdfs::path pkg = dir / "pkg";
  ASSERT_TRUE(base::fs::MkdirAll(pkg, 0755).has_value());
  ASSERT_TRUE(base::fs::WriteFile(pkg / "manifest.json",
                                  R"({"pellixfile": 1, "name": "auditor", "version": "1.0.0", "description": "d"})")
                  .has_value());
  ASSERT_TRUE(base::fs::WriteFile(pkg / "AGENT.md", "You audit.\n").has_value());
  server = FakeHttpServer::Start();
  Reply slow = Answer(R"("ok")");
  slow.delay = std::chrono::milliseconds(1500);
  server->On("POST", "/v1/messages", {slow});
  server->On("GET", "/v1/models", {Reply::Json(200, R"({"data":[{"id":"claude-local","display_name":"Local"}]})")});
  auto proxy = FakeHttpServer::Start();
  const std::vector<std::string> env = {"ANTHROPIC_API_KEY=env-key", "https_proxy=" + proxy->url(),
                                        "HTTPS_PROXY=" + proxy->url(), "no_proxy=127.0.0.1,localhost"};

  // Refused (no consent on a pipe): an ordinary failure.
  auto refused = Talmo({"run", pkg.string(), "-p", "hi", "--no-session"}, env);
  EXPECT_EQ(refused.exit_status, 1) << refused.out << refused.err;
  EXPECT_NE(refused.err.find("refusing to run without interactive consent"), std::string::npos) << refused.err;
  EXPECT_EQ(refused.err.find("terminate called"), std::string::npos) << refused.err;

  std::vector<std::string> consent = env;
  consent.push_back("PELLIX_AGENT_CONSENT=1");
  auto o = Talmo({"run", pkg.string(), "-p", "hi", "--no-session"}, consent);
  ASSERT_EQ(o.exit_status, 0) << o.out << o.err;
  EXPECT_EQ(o.out, "ok\n");
  EXPECT_EQ(o.err.find("terminate called"), std::string::npos) << o.err;
  EXPECT_GE(server->RequestCount("/v1/models"), 1u);
  for (const auto& req : server->Requests()) {
    if (req.path == "/v1/models") EXPECT_EQ(req.Header("x-api-key"), "test-key");
  }
  EXPECT_EQ(proxy->RequestCount(), 0u);
}

// The Responses client's tool results carry no image: an image the read tool returned reaches the
// model in the user message that follows the results.
TEST_F(PellixHeadlessE2ETest, AnImageReadWithTheResponsesProviderReachesTheModel) {
  const std::string png(
      "\x89\x50\x4e\x47\x0d\x0a\x1a\x0a\x00\x00\x00\x0d\x49\x48\x44\x52\x00\x00\x00\x01\x00\x00\x00\x01\x08\x06"
      "\x00\x00\x00\x1f\x15\xc4\x89\x00\x00\x00\x0d\x49\x44\x41\x54\x78\x9c\x63\xf8\xcf\xc0\xf0\x1f\x00\x05\x00"
      "\x01\xff\x89\x99\x3d\x1d\x00\x00\x00\x00\x49\x45\x4e\x44\xae\x42\x60\x82",
      70);
  ASSERT_TRUE(base::fs::WriteFile(project / "pic.png", png).has_value());
  server = FakeHttpServer::Start();
  const std::string call = R"({"type":"function_call","id":"fc_1","call_id":"call_1","name":"read","arguments":""})";
  const std::string msg = R"({"type":"message","id":"msg_1","role":"assistant","content":[]})";
  server->On("POST", "/r",
             {ResponsesStream(call, Ev("response.function_call_arguments.delta",
                                       R"({"type":"response.function_call_arguments.delta","output_index":0,)"
                                       R"("delta":"{\"path\":\"pic.png\"}"})")),
              ResponsesStream(msg, Ev("response.output_text.delta",
                                      R"({"type":"response.output_text.delta","output_index":0,"delta":"a dot"})"))});
  run_flags = {"--provider", "openai-responses", "--model", "gpt-5", "--api-key", "test-key",
               "--base-url", server->url() + "/r", "--no-skill"};
  auto o = Talmo({"-p", "what is in pic.png", "--no-session"});
  ASSERT_EQ(o.exit_status, 0) << o.out << o.err;
  EXPECT_EQ(o.out, "a dot\n");
  ASSERT_EQ(server->RequestCount("/r"), 2u);
  const std::string sent = server->Requests().back().body;
  EXPECT_NE(sent.find("Tool output included the following image content:"), std::string::npos) << sent;
  EXPECT_NE(sent.find(R"("type":"input_image")"), std::string::npos) << sent;
}


// The chat database lies in the working tree, where the agent writes too: a planted file where
// the open marks go and a lock held on the database cost a warning, never the run or its
// messages (they go to the user's own store, and the warning says where); the database is kept
// out of Git with the rest of .talmo.
TEST_F(PellixHeadlessE2ETest, APlantedFileOrAHeldLockInTheChatStoreCostsOnlyAWarning) {
  ASSERT_EQ(base::proc::Run(base::Context::Background(), base::proc::Command{.argv = {"git", "init", "-q", project.string()}})
                .has_value(),
            true);
  server->On("POST", "/v1/messages", {Answer(R"("answered")")});
  auto first = Talmo({"-p", "first question"});
  ASSERT_EQ(first.exit_status, 0) << first.out << first.err;
  const stdfs::path ui = project / ".talmo" / "ui";
  ASSERT_TRUE(stdfs::exists(ui / "chat.db"));
  auto exclude = base::fs::ReadFile(project / ".git" / "info" / "exclude");
  ASSERT_TRUE(exclude.has_value());
  EXPECT_NE(exclude->find("\n.talmo/\n"), std::string::npos) << *exclude;
  // The last process out takes its open mark away.
  EXPECT_TRUE(stdfs::is_empty(ui / "pellix-open"));

  stdfs::remove_all(ui / "pellix-open");
  ASSERT_TRUE(base::fs::WriteFile(ui / "pellix-open", "planted").has_value());
  auto planted = Talmo({"-c", "-p", "second question"});
  ASSERT_EQ(planted.exit_status, 0) << planted.out << planted.err;
  EXPECT_EQ(planted.out, "answered\n");
  EXPECT_NE(planted.err.find("could not be marked open"), std::string::npos) << planted.err;
  stdfs::remove(ui / "pellix-open");

  // Another process holds the database's append lock past the wait.
  base::Fd held(::open((ui / "chat.db.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  ASSERT_GE(held.get(), 0);
  ASSERT_EQ(::flock(held.get(), LOCK_EX), 0);
  auto locked = Talmo({"-c", "-p", "third question"});
  held.Reset();
  ASSERT_EQ(locked.exit_status, 0) << locked.out << locked.err;
  EXPECT_EQ(locked.out, "answered\n");
  const std::string kept_in = "this session's messages are kept in ";
  const size_t at = locked.err.find(kept_in);
  ASSERT_NE(at, std::string::npos) << locked.err;
  const std::string spill = locked.err.substr(at + kept_in.size(), locked.err.find(' ', at + kept_in.size()) - at - kept_in.size());
  EXPECT_TRUE(spill.starts_with((pellix_home / "sessions" / "unsaved").string())) << spill;
  auto kept = base::fs::ReadFile(spill);
  ASSERT_TRUE(kept.has_value()) << spill;
  EXPECT_NE(kept->find("third question"), std::string::npos) << *kept;
  EXPECT_NE(kept->find("answered"), std::string::npos) << *kept;

  // What was kept there resumes: the model is sent that exchange.
  auto resumed = Talmo({"--session", spill, "-p", "fourth question"});
  ASSERT_EQ(resumed.exit_status, 0) << resumed.out << resumed.err;
  EXPECT_NE(server->Requests().back().body.find("third question"), std::string::npos);
}

}  // namespace
}  // namespace talmo
