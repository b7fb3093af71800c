// Swarm child mode as a whole against a scripted model provider on 127.0.0.1: the task from the
// command line, a "user" line and "shutdown" through the inbox socket, the session written, and
// the start-up failures.
#include "pellix/swarmchild/mode.h"

#include <gtest/gtest.h>

#include <sstream>

#include "../cli/harness_env.h"
#include "../rpc/rpc_pipe.h"
#include "base/fs.h"
#include "pellix/session/session.h"
#include "pellix/swarm/inbox.h"
#include "support/fake_http_server.h"
#include "support/model_stream.h"

namespace pellix::swarmchild {
namespace {

namespace stdfs = std::filesystem;
namespace json = talmo::base::json;
using pellix::rpc::testing::LineTap;
using pellix::rpc::testing::Pipe;
using talmo::testsupport::FakeHttpServer;
using talmo::testsupport::Reply;
using talmo::testsupport::AnthropicText;

// Run calls the mode in this process, with a pipe as its standard output and a string as its error
// stream. It blocks until the mode ends, so a test that talks to a live child has to call it on a
// thread of its own.
class SwarmAgentModeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The canonical path matters because the child's reported cwd is compared with it as text,
    // which a symbolic link in the temporary directory's path would upset.
    project = stdfs::canonical(tmp.path());
    server = FakeHttpServer::Start();
    args.Mode = "swarm-agent";
    args.Provider = "anthropic";
    args.Model = "claude-sonnet-4-5";
    args.APIKey = "k";
    args.BaseURL = server->url();
    args.CWD = project.string();
    args.NoSkill = true;
    args.NoExt = true;
    args.InsecureTLS = true;
    // Nothing here creates the "agent" directory that the socket and the session share, so a run
    // that succeeds shows the mode copes without it.
    args.SwarmAgent = (project / "agent" / "in.sock").string();
    args.Session = (project / "agent" / "session.jsonl").string();
  }
  talmo::base::Result<void> Run() {
    // Standard input is an empty stream, so a prompt can come only from args.Prompt or through the
    // inbox socket.
    std::istringstream in;
    return runSwarmAgentModeIO(talmo::base::Context::Background(), "9.9", args,
                               SwarmChildIO{out.w.get(), &err, &in, env.pellix_home().string()});
  }

  cli::clitest::HarnessEnv env;
  talmo::base::fs::TempDir tmp{"pellix-swarm-agent"};
  stdfs::path project;
  std::unique_ptr<FakeHttpServer> server;
  cli::Args args;
  Pipe out;
  std::ostringstream err;
};

TEST_F(SwarmAgentModeTest, TaskThenInboxTurnThenShutdown) {
  server->On("POST", "/v1/messages", {AnthropicText("first answer"), AnthropicText("second answer")});
  args.Prompt = "the task";
  // Declared before the thread, so it is still alive when the jthread's destructor joins on an
  // early return. The mode thread writes it, and it may be read only after the join.
  talmo::base::Result<void> result;
  std::jthread mode([&] {
    result = Run();
    // Closing the write end gives the reader an end of file, so a mode that fails at start-up ends
    // the wait for lines instead of hanging the test.
    out.w.Reset();
  });
  LineTap tap(out.r.get());
  json::Value ready = tap.Object();
  EXPECT_EQ(ready["type"], "agent_ready");
  EXPECT_EQ(ready["version"], "9.9");
  EXPECT_EQ(ready["model"], "claude-sonnet-4-5");
  EXPECT_EQ(ready["cwd"], project.string());
  EXPECT_TRUE(talmo::base::ParseRFC3339(ready["time"].get<std::string>()).has_value());

  // Reads past other lines until the turn_end that carries the wanted step, and gives null once
  // the output no longer yields objects. Lines read are used up, so the calls must go in step
  // order.
  auto turn_end = [&](int step) {
    for (;;) {
      json::Value v = tap.Object();
      if (!v.is_object()) return json::Value(nullptr);
      if (v["type"] == "turn_end" && v.contains("step") && v["step"] == step) return v;
    }
  };
  EXPECT_EQ(turn_end(1)["error"], "");
  // The second prompt goes out only after turn 1 has ended, because a child that is still running
  // a prompt refuses another as busy.
  swarm::Inbox inbox(args.SwarmAgent);
  ASSERT_TRUE(inbox.SendInput("user and more").has_value());
  EXPECT_EQ(turn_end(2)["error"], "");
  ASSERT_TRUE(inbox.SendInput("shutdown").has_value());
  json::Value stopped = tap.Object();
  EXPECT_EQ(stopped["type"], "agent_stopped");
  EXPECT_EQ(stopped["reason"], "shutdown");
  mode.join();
  ASSERT_TRUE(result.has_value()) << result.error().Text() << "\n" << err.str();
  EXPECT_FALSE(stdfs::exists(args.SwarmAgent));

  auto opened = session::OpenSession(args.Session);
  ASSERT_TRUE(opened.has_value()) << opened.error().Text();
  // Two turns make four messages: prompt, answer, prompt, answer. Index 2 is therefore the inbox
  // prompt, stored without its "user " prefix.
  ASSERT_EQ(opened->transcript.size(), 4u);
  EXPECT_EQ(core::ExtractText(opened->transcript[2]), "and more");
  EXPECT_EQ(core::ExtractText(opened->transcript[3]), "second answer");
}

TEST_F(SwarmAgentModeTest, StartUpFailures) {
  args.SwarmAgent.clear();
  auto r = Run();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "--swarm-agent requires a socket path");

  // A regular file stands where the socket's directory should be, so listening there fails
  // whatever rights the test runs with.
  ASSERT_TRUE(talmo::base::fs::WriteFile(project / "file", "x").has_value());
  args.SwarmAgent = (project / "file" / "in.sock").string();
  r = Run();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Text().starts_with("swarm-agent listen: ")) << r.error().Text();
  EXPECT_EQ(server->RequestCount(), 0u);
}

}  // namespace
}  // namespace pellix::swarmchild
