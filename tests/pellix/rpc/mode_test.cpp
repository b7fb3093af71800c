// RPC mode as a whole against a scripted model provider on 127.0.0.1, driven through pipes: the
// handshake with the token from the environment, a prompt streamed to its done, an abort of a
// request the provider never answers, and the start-up paths that write nothing to the output.
#include "pellix/rpc/mode.h"

#include <gtest/gtest.h>

#include <sstream>

#include "../cli/harness_env.h"
#include "base/fs.h"
#include "rpc_pipe.h"
#include "support/fake_http_server.h"
#include "support/model_stream.h"

namespace pellix::rpc {
namespace {

namespace stdfs = std::filesystem;
using talmo::testsupport::FakeHttpServer;
using talmo::testsupport::Reply;
using talmo::testsupport::AnthropicText;
using talmo::testsupport::AnthropicToolCall;
using testing::LineTap;
using testing::Pipe;

// Each test scripts the provider, calls Start, talks through Send and the tap, then calls Finish
// for the result. The thread member is declared last, so it is destroyed and joined first, while
// the pipes, arguments and error stream it refers to still exist.
class RPCModeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    project = stdfs::canonical(tmp.path());
    server = FakeHttpServer::Start();
    args.Mode = "rpc";
    args.Provider = "anthropic";
    args.Model = "claude-sonnet-4-5";
    args.APIKey = "k";
    args.BaseURL = server->url();
    args.CWD = project.string();
    args.NoSkill = true;
    args.NoExt = true;
    args.InsecureTLS = true;
    // A token left in the outer environment would make the mode demand a hello before anything
    // else. A test that wants the handshake sets the variable again before Start.
    env.env().Unset(std::string(kTokenEnv));
  }
  // Starts the mode on its own thread.
  void Start() {
    mode = std::jthread([this] {
      result = runRPCModeIO(talmo::base::Context::Background(), "4.5.6", args,
                            RPCIO{in.r.get(), out.w.get(), &err, env.pellix_home().string()});
      // Closes the write end once the mode has returned, so a tap reading past the last line gets
      // "<eof>" instead of blocking.
      out.w.Reset();
    });
  }
  void Send(std::string_view line) { testing::WriteAll(in.w.get(), std::string(line) + "\n"); }
  // Closing the write end gives the mode its end of input, and the join makes `result` and `err`
  // safe to read from the test thread.
  talmo::base::Result<void> Finish() {
    in.w.Reset();
    if (mode.joinable()) mode.join();
    return result;
  }

  cli::clitest::HarnessEnv env;
  talmo::base::fs::TempDir tmp{"pellix-rpc-mode"};
  stdfs::path project;
  std::unique_ptr<FakeHttpServer> server;
  cli::Args args;
  Pipe in, out;
  // The tap keeps the descriptor number it is built with, so it does not follow a later assignment
  // to `out`.
  LineTap tap{out.r.get()};
  std::ostringstream err;
  talmo::base::Result<void> result;
  std::jthread mode;
};

TEST_F(RPCModeTest, HandshakePromptAndSecondPrompt) {
  env.env().Set(std::string(kTokenEnv), "tok-123");
  // The replies are used in order, one for each prompt that reaches the provider.
  server->On("POST", "/v1/messages", {AnthropicText("one"), AnthropicText("two")});
  Start();
  // A command ahead of the hello is refused without ending the session: the hello that follows is
  // still accepted.
  Send(R"({"type":"prompt","id":"early","message":"x"})");
  EXPECT_EQ(tap.Line(),
            R"({"command":"prompt","error":"auth required: send hello with token first","id":"early","success":false,"type":"response"})");
  Send(R"({"type":"hello","id":"h","token":"tok-123"})");
  EXPECT_EQ(tap.Line(),
            R"({"command":"hello","data":{"model":"claude-sonnet-4-5","protocol_version":1,"provider":"anthropic","version":"4.5.6"},"id":"h","success":true,"type":"response"})");
  Send(R"({"type":"prompt","id":"p1","message":"first"})");
  EXPECT_EQ(tap.Line(), R"({"command":"prompt","data":{"started":true},"id":"p1","success":true,"type":"response"})");
  std::vector<std::string> lines = tap.Until("done");
  // A finished turn ends with the assistant message, the turn's end and the done line, so the text
  // is third from the end.
  EXPECT_NE(lines[lines.size() - 3].find(R"("text":"one")"), std::string::npos) << lines[lines.size() - 3];
  Send(R"({"type":"prompt","id":"p2","message":"second"})");
  tap.Line();
  lines = tap.Until("done");
  EXPECT_NE(lines[lines.size() - 3].find(R"("text":"two")"), std::string::npos) << lines[lines.size() - 3];
  EXPECT_TRUE(Finish().has_value()) << err.str();
  EXPECT_EQ(tap.Line(), "<eof>");
  // The transcript stays in memory: no session was written.
  EXPECT_FALSE(stdfs::exists(env.pellix_home() / "sessions"));
}

TEST_F(RPCModeTest, AbortOfARequestTheProviderNeverAnswers) {
  Reply never;
  never.mode = Reply::Mode::kNeverAnswer;
  server->On("POST", "/v1/messages", {never});
  Start();
  Send(R"({"type":"prompt","message":"wait forever"})");
  tap.Line();
  // The abort has to meet a request in flight, so the test waits until the provider has received
  // it.
  ASSERT_TRUE(server->WaitForRequests(1));
  Send(R"({"type":"abort"})");
  std::vector<std::string> lines;
  // The abort's response and the done line may come in either order, so the loop counts both and
  // skips the rest. A line starting with "<" is the tap's own marker for an error or the end, and
  // stops the test.
  for (int seen = 0; seen < 2;) {
    lines.push_back(tap.Line());
    ASSERT_FALSE(lines.back().starts_with("<")) << lines.back();
    if (lines.back() == R"({"type":"done"})" || lines.back() == R"({"command":"abort","success":true,"type":"response"})") ++seen;
  }
  for (const std::string& l : lines) EXPECT_EQ(l.find(R"("type":"error")"), std::string::npos) << l;
  EXPECT_TRUE(Finish().has_value());
}

TEST_F(RPCModeTest, ToolsRunUnaskedButNotWithNoYolo) {
  // Both passes share one fixture, so whatever the first one used up is replaced: the server with
  // its request list, the file the tool creates, and the pipes.
  for (bool no_yolo : {false, true}) {
    SCOPED_TRACE(no_yolo ? "--no-yolo" : "default");
    server = FakeHttpServer::Start();
    args.BaseURL = server->url();
    args.NoYolo = no_yolo;
    stdfs::remove(project / "ran");
    // The first reply asks for the tool and the second ends the turn once the tool's result has
    // gone back, which makes two requests in either pass.
    server->On("POST", "/v1/messages", {AnthropicToolCall("c1", "bash", R"("{\"command\":\"touch ran\"}")"), AnthropicText("ok")});
    in = Pipe();
    // The previous pass closed its write ends, and the fixture's tap still holds the old
    // descriptor, hence a new pipe and a local tap.
    out = Pipe();
    LineTap t(out.r.get());
    Start();
    Send(R"({"type":"prompt","message":"go"})");
    t.Until("done");
    EXPECT_TRUE(Finish().has_value()) << err.str();
    EXPECT_EQ(stdfs::exists(project / "ran"), !no_yolo);
    const auto reqs = server->Requests();
    ASSERT_EQ(reqs.size(), 2u);
    // A refusal does not stop the turn. It travels to the model as the tool's result, in the body
    // of the second request.
    EXPECT_EQ(reqs[1].body.find("tool call refused: --no-yolo is active") != std::string::npos, no_yolo);
  }
}

TEST_F(RPCModeTest, StartUpWritesNothingToTheOutput) {
  args.NoYolo = true;
  // Without a key the start-up fails before any request line is handled, and the error names the
  // variable to set.
  args.APIKey.clear();
  Start();
  auto r = Finish();
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().Text().find("ANTHROPIC_API_KEY"), std::string::npos) << r.error().Text();
  EXPECT_EQ(tap.Line(), "<eof>");
  // Searching backwards from position 0 can match only there, so this checks that the warning is
  // the first thing in the error stream.
  EXPECT_EQ(err.str().rfind("warning: --no-yolo in rpc mode (no interactive prompt available): tool calls that need "
                            "confirmation are refused\n",
                            0),
            0u)
      << err.str();
}

}  // namespace
}  // namespace pellix::rpc
