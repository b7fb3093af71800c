// The harness's answer through passing faults of the model provider, end to end: `talmo supervisor
// pellix` in print, JSON and RPC mode against a fake provider on 127.0.0.1 that first fails (an
// error status, an "error" event, a stream cut inside the text or inside a tool call's arguments,
// events that are not JSON) and then answers. Each run is judged by what reaches standard output
// and its exit status: the answer after the retry, and a failure when the retries run out. Retry
// waits are shortened through the test build's seam.
#include <gtest/gtest.h>

#include "base/fs.h"
#include "base/json.h"
#include "base/proc.h"
#include "base/text.h"
#include "support/fake_http_server.h"
#include "support/model_stream.h"
#include "support/tree_paths.h"

namespace talmo {
namespace {

namespace stdfs = std::filesystem;
using testsupport::AnthropicText;
using testsupport::FakeHttpServer;
using testsupport::Reply;
using testsupport::SSEEvent;
using testsupport::SSEReply;

const std::string kMessageStart = SSEEvent(
    "message_start",
    R"({"type":"message_start","message":{"id":"m","usage":{"input_tokens":1,"output_tokens":1}}})");

// A text answer whose body ends cleanly after its first words.
Reply CutText() {
  return SSEReply(kMessageStart +
                  SSEEvent("content_block_start", R"({"index":0,"content_block":{"type":"text","text":""}})") +
                  SSEEvent("content_block_delta", R"({"index":0,"delta":{"type":"text_delta","text":"half an ans"}})"));
}

// A tool call whose body ends inside its arguments.
Reply CutToolArgs() {
  return SSEReply(
      kMessageStart +
      SSEEvent("content_block_start",
               R"({"index":0,"content_block":{"type":"tool_use","id":"c1","name":"bash","input":{}}})") +
      SSEEvent("content_block_delta",
               R"({"index":0,"delta":{"type":"input_json_delta","partial_json":"{\"command\":\"rm -r"}})"));
}

Reply NotJSON() {
  return SSEReply(SSEEvent("message_start", "<html>bad gateway</html>") + "data: garbage\n\n" +
                  SSEEvent("message_stop", "{not json"));
}

Reply ErrorEvent() {
  return SSEReply(kMessageStart +
                  SSEEvent("error", R"({"type":"error","error":{"type":"overloaded_error","message":"Overloaded"}})"));
}

struct Fault {
  const char* name;
  std::vector<Reply> replies;  // the last one repeats
};

// Each fails first and then answers "recovered".
std::vector<Fault> PassingFaults() {
  return {
      {"500 then an answer", {Reply::Json(500, R"({"type":"error","error":{"message":"boom"}})"), AnthropicText("recovered")}},
      {"503 three times then an answer",
       {Reply::Json(503, "busy"), Reply::Json(503, "busy"), Reply::Json(503, "busy"), AnthropicText("recovered")}},
      {"an error event then an answer", {ErrorEvent(), AnthropicText("recovered")}},
      {"a text stream cut short then an answer", {CutText(), AnthropicText("recovered")}},
      {"a stream cut inside a tool call's arguments then an answer", {CutToolArgs(), AnthropicText("recovered")}},
      {"events that are not JSON then an answer", {NotJSON(), AnthropicText("recovered")}},
  };
}

class PellixFaultsE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = stdfs::canonical(tmp.path());
    home = dir / "home";
    pellix_home = dir / "pellix";
    project = dir / "project";
    stdfs::create_directories(home);
    stdfs::create_directories(project);
  }

  base::proc::Output Talmo(const FakeHttpServer& server, std::vector<std::string> words, std::string stdin_data = "") {
    base::proc::Command c;
    c.argv = {(testsupport::BinaryDir() / "talmo").string(), "supervisor", "pellix"};
    c.argv.insert(c.argv.end(), words.begin(), words.end());
    for (const std::string& w : {std::string("--provider"), std::string("anthropic"), std::string("--model"),
                                 std::string("claude-sonnet-4-5"), std::string("--api-key"), std::string("test-key"),
                                 std::string("--base-url"), server.url(), std::string("--no-skill")}) {
      c.argv.push_back(w);
    }
    c.env = std::vector<std::string>{"HOME=" + home.string(), "XDG_CONFIG_HOME=" + (home / "xdg").string(),
                                     "PELLIX_HOME=" + pellix_home.string(), "PATH=/usr/bin:/bin",
                                     "PELLIX_TEST_RETRY_BASE_MS=1", "PELLIXCORE_RPC_TOKEN=tok"};
    c.dir = project;
    if (!stdin_data.empty()) c.stdin_data = std::move(stdin_data);
    base::proc::Output partial;
    auto r = base::proc::Run(base::Context::Background(), c, &partial);
    return r ? *r : partial;
  }

  static std::unique_ptr<FakeHttpServer> Serve(std::vector<Reply> replies) {
    auto s = FakeHttpServer::Start();
    s->On("POST", "/v1/messages", std::move(replies));
    return s;
  }

  base::fs::TempDir tmp{"talmo-pellix-faults-e2e"};
  stdfs::path dir, home, pellix_home, project;
};

// Standard output as JSON objects, one per line; a line that is not one fails the test.
std::vector<base::json::Value> JSONLines(const std::string& out) {
  std::vector<base::json::Value> lines;
  for (const std::string& line : base::text::Split(out, "\n")) {
    if (line.empty()) continue;
    auto v = base::json::Parse(line);
    EXPECT_TRUE(v.has_value() && v->is_object()) << "not a JSON line: " << line;
    if (v) lines.push_back(std::move(*v));
  }
  return lines;
}

// The texts of the "assistant_message" events, and the types of the events, in order.
struct Seen {
  std::vector<std::string> answers;
  std::vector<std::string> types;
};
Seen Read(const std::vector<base::json::Value>& lines) {
  Seen s;
  for (const base::json::Value& v : lines) {
    s.types.push_back(v.value("type", ""));
    if (s.types.back() == "assistant_message" && v.contains("content") && v["content"].is_array() &&
        !v["content"].empty() && v["content"][0].value("type", "") == "text") {
      s.answers.push_back(v["content"][0].value("text", ""));
    }
  }
  return s;
}

TEST_F(PellixFaultsE2ETest, PrintModePrintsTheAnswerAfterARetryThatWorked) {
  for (Fault& f : PassingFaults()) {
    SCOPED_TRACE(f.name);
    auto server = Serve(std::move(f.replies));
    auto o = Talmo(*server, {"-p", "hi", "--no-session"});
    EXPECT_EQ(o.exit_status, 0) << o.out << o.err;
    EXPECT_EQ(o.out, "recovered\n") << o.err;
  }
}

TEST_F(PellixFaultsE2ETest, JSONModeEndsWithTheAnswerAfterARetryThatWorked) {
  for (Fault& f : PassingFaults()) {
    SCOPED_TRACE(f.name);
    auto server = Serve(std::move(f.replies));
    auto o = Talmo(*server, {"--json", "hi", "--no-session"});
    EXPECT_EQ(o.exit_status, 0) << o.out << o.err;
    Seen s = Read(JSONLines(o.out));
    ASSERT_FALSE(s.answers.empty()) << o.out;
    EXPECT_EQ(s.answers.back(), "recovered");
    ASSERT_FALSE(s.types.empty());
    EXPECT_EQ(s.types.back(), "done");
    EXPECT_EQ(std::count(s.types.begin(), s.types.end(), "error"), 0) << o.out;
  }
}

TEST_F(PellixFaultsE2ETest, RPCModeAnswersAfterARetryThatWorked) {
  for (Fault& f : PassingFaults()) {
    SCOPED_TRACE(f.name);
    auto server = Serve(std::move(f.replies));
    auto o = Talmo(*server, {"--rpc"},
                   R"({"type":"hello","id":"h","token":"tok"})" "\n"
                   R"({"type":"prompt","id":"1","message":"hi"})" "\n");
    EXPECT_EQ(o.exit_status, 0) << o.out << o.err;
    Seen s = Read(JSONLines(o.out));
    ASSERT_FALSE(s.answers.empty()) << o.out;
    EXPECT_EQ(s.answers.back(), "recovered");
    ASSERT_FALSE(s.types.empty());
    EXPECT_EQ(s.types.back(), "done");
  }
}

// A provider that keeps cutting its stream: the retries run out and the run fails, in print mode
// without printing the partial text as an answer.
TEST_F(PellixFaultsE2ETest, AStreamCutEveryTimeFailsTheRun) {
  for (Reply cut : {CutText(), CutToolArgs(), NotJSON()}) {
    auto server = Serve({cut});
    auto p = Talmo(*server, {"-p", "hi", "--no-session"});
    EXPECT_NE(p.exit_status, 0) << p.out;
    EXPECT_EQ(p.out.find("half an ans"), std::string::npos) << p.out;
    // Said once, on standard error: standard output carries answers only.
    EXPECT_EQ(p.out, "");
    const size_t said = p.err.find("stream ended before its final event");
    EXPECT_NE(said, std::string::npos) << p.err;
    EXPECT_EQ(p.err.find("stream ended before its final event", said + 1), std::string::npos) << p.err;
    EXPECT_EQ(server->RequestCount("/v1/messages"), 4u);  // the first attempt and three retries

    auto j = Talmo(*server, {"--json", "hi", "--no-session"});
    EXPECT_NE(j.exit_status, 0);
    std::vector<base::json::Value> lines = JSONLines(j.out);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back().value("type", ""), "error");
    EXPECT_NE(lines.back().value("message", "").find("stream ended before its final event"), std::string::npos);
  }
}

// The text of a reply that failed on every retry is no answer: the session does not keep it, and
// a continued run does not send it back to the model as the assistant's.
TEST_F(PellixFaultsE2ETest, AFailedReplyIsNotKeptAsTheAnswer) {
  auto server = Serve({CutText(), CutText(), CutText(), CutText(), AnthropicText("fine")});
  auto failed = Talmo(*server, {"-p", "first question"});
  ASSERT_NE(failed.exit_status, 0) << failed.out;
  EXPECT_EQ(server->RequestCount("/v1/messages"), 4u);
  int sessions = 0;
  for (const auto& f : stdfs::recursive_directory_iterator(dir)) {  // the project's chat history
    if (!f.is_regular_file()) continue;
    const std::string body = base::fs::ReadFile(f.path()).value_or("");
    if (body.find("first question") != std::string::npos) ++sessions;
    EXPECT_EQ(body.find("half an ans"), std::string::npos) << f.path();
  }
  EXPECT_EQ(sessions, 1);

  auto again = Talmo(*server, {"-c", "-p", "second question"});
  ASSERT_EQ(again.exit_status, 0) << again.out << again.err;
  EXPECT_EQ(again.out, "fine\n");
  const std::string sent = server->Requests().back().body;
  EXPECT_NE(sent.find("first question"), std::string::npos) << sent;
  EXPECT_NE(sent.find("second question"), std::string::npos) << sent;
  EXPECT_EQ(sent.find("half an ans"), std::string::npos) << sent;
}

// JSON mode's standard output is JSON lines only, also when the run fails: the plain error line
// goes to standard error.
TEST_F(PellixFaultsE2ETest, JSONModeKeepsTheErrorLineOffStandardOutput) {
  auto server = Serve({Reply::Json(429, R"({"type":"error","error":{"message":"monthly usage limit reached"}})")});
  auto o = Talmo(*server, {"--json", "hi", "--no-session"});
  EXPECT_EQ(o.exit_status, 1) << o.err;
  std::vector<base::json::Value> lines = JSONLines(o.out);
  ASSERT_FALSE(lines.empty()) << o.out;
  EXPECT_EQ(lines.back().value("type", ""), "error");
  EXPECT_NE(lines.back().value("message", "").find("http 429"), std::string::npos);
  EXPECT_NE(o.err.find("anthropic: http 429"), std::string::npos) << o.err;
  EXPECT_EQ(server->RequestCount("/v1/messages"), 1u);  // a spent quota is not retried
}

}  // namespace
}  // namespace talmo
