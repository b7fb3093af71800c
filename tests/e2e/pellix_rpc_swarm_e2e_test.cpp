// RPC mode and swarm child mode of the built binary against a scripted model provider on
// 127.0.0.1. RPC: `talmo supervisor pellix --rpc` with its requests on standard input, which ends
// right after two prompts: both run to their done, one after the other, before the process ends.
// Swarm: the swarm registry of this process (the parent) starts the binary as a sub-agent, which
// runs its task, takes a second turn and "shutdown" through its inbox socket, and leaves its
// session and event log behind.
#include <gtest/gtest.h>

#include "base/fs.h"
#include "base/json.h"
#include "base/proc.h"
#include "base/text.h"
#include "pellix/selfcmd/selfcmd.h"
#include "pellix/session/session.h"
#include "pellix/swarm/event_log.h"
#include "pellix/swarm/runner.h"
#include "pellix/swarm/swarm.h"
#include "support/fake_http_server.h"
#include "support/model_stream.h"
#include "support/scoped_env.h"
#include "support/tree_paths.h"

namespace talmo {
namespace {

namespace stdfs = std::filesystem;
using testsupport::FakeHttpServer;
using testsupport::Reply;
using testsupport::AnthropicText;

class PellixRPCSwarmE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = stdfs::canonical(tmp.path());
    home = dir / "home";
    pellix_home = dir / "pellix";
    project = dir / "project";
    stdfs::create_directories(home);
    stdfs::create_directories(project);
    server = FakeHttpServer::Start();
    server->On("POST", "/v1/messages", {AnthropicText("first answer"), AnthropicText("second answer")});
  }
  std::vector<std::string> Env() const {
    return {"HOME=" + home.string(), "XDG_CONFIG_HOME=" + (home / "xdg").string(),
            "PELLIX_HOME=" + pellix_home.string(), "PATH=/usr/bin:/bin"};
  }
  std::vector<std::string> ModelFlags() const {
    return {"--provider", "anthropic", "--model", "claude-sonnet-4-5", "--base-url", server->url(), "--no-skill"};
  }

  base::fs::TempDir tmp{"talmo-pellix-rpc-e2e"};
  stdfs::path dir, home, pellix_home, project;
  std::unique_ptr<FakeHttpServer> server;
};

TEST_F(PellixRPCSwarmE2ETest, RPCOverPipesRunsQueuedPromptsPastTheEndOfInput) {
  base::proc::Command c;
  c.argv = {(testsupport::BinaryDir() / "talmo").string(), "supervisor", "pellix", "--rpc", "--api-key", "test-key"};
  for (const std::string& f : ModelFlags()) c.argv.push_back(f);
  c.env = Env();
  c.env->push_back("PELLIXCORE_RPC_TOKEN=tok");
  c.dir = project;
  c.stdin_data = R"({"type":"hello","id":"h","token":"tok"})" "\n"
                 R"({"type":"prompt","id":"1","message":"one"})" "\n"
                 R"({"type":"prompt","id":"2","message":"two"})" "\n";
  base::proc::Output partial;
  auto r = base::proc::Run(base::Context::Background(), c, &partial);
  const base::proc::Output o = r ? *r : partial;
  ASSERT_EQ(o.exit_status, 0) << o.err;

  std::vector<std::string> kinds;
  for (const std::string& line : base::text::Split(o.out, "\n")) {
    if (line.empty()) continue;
    auto v = base::json::Parse(line);
    ASSERT_TRUE(v.has_value() && v->is_object()) << line;
    std::string kind = v->value("type", "");
    if (kind == "response") kind += " " + v->value("command", "") + " " + v->value("id", "");
    if (kind == "assistant_message") kind += base::json::Marshal((*v)["content"][0]["text"]);
    kinds.push_back(kind);
  }
  std::vector<std::string> want_order = {"response hello h",  "response prompt 1", "assistant_message\"first answer\"",
                                         "done",              "response prompt 2", "assistant_message\"second answer\"",
                                         "done"};
  std::vector<std::string> got_order;
  for (const std::string& k : kinds) {
    if (std::find(want_order.begin(), want_order.end(), k) != want_order.end()) got_order.push_back(k);
  }
  EXPECT_EQ(got_order, want_order) << o.out;
  EXPECT_EQ(std::count(kinds.begin(), kinds.end(), "error"), 0) << o.out;
  EXPECT_EQ(server->RequestCount("/v1/messages"), 2u);
}

// A run that cannot start (no credential; a local provider without a model) says why on
// standard error only and ends with status 1: the embedding program reads nothing on standard
// output that is not a protocol line.
TEST_F(PellixRPCSwarmE2ETest, RPCStartUpFailureGoesToStandardErrorOnly) {
  const std::vector<std::vector<std::string>> runs = {
      {"--provider", "anthropic", "--model", "claude-sonnet-4-5"},
      {"--provider", "ollama"},
  };
  for (const auto& flags : runs) {
    SCOPED_TRACE(flags[1]);
    base::proc::Command c;
    c.argv = {(testsupport::BinaryDir() / "talmo").string(), "supervisor", "pellix", "rpc", "--no-skill"};
    c.argv.insert(c.argv.end(), flags.begin(), flags.end());
    c.env = Env();
    c.dir = project;
    c.stdin_data = R"({"type":"hello","id":"h"})" "\n";
    base::proc::Output partial;
    auto r = base::proc::Run(base::Context::Background(), c, &partial);
    const base::proc::Output o = r ? *r : partial;
    EXPECT_EQ(o.exit_status, 1) << o.err;
    EXPECT_EQ(o.out, "");
    EXPECT_NE(o.err.find("Error: " + std::string(flags[1] == "ollama" ? "ollama requires --model" : "no credential")),
              std::string::npos)
        << o.err;
    EXPECT_EQ(server->RequestCount("/v1/messages"), 0u);
  }
}

TEST_F(PellixRPCSwarmE2ETest, SwarmChildStartedByTheRegistryTalksOverItsInbox) {
  testsupport::ScopedEnv env;
  for (const std::string& kv : Env()) {
    const size_t eq = kv.find('=');
    env.Set(kv.substr(0, eq), kv.substr(eq + 1));
  }
  // The child takes the parent's key from the environment, never from its command line.
  env.Set("PELLIX_API_KEY", "test-key");
  auto pop = pellix::selfcmd::PushPrefix({"supervisor", "pellix"});
  struct Pop {
    std::function<void()> f;
    ~Pop() { f(); }
  } pop_prefix{pop};

  base::Channel<int> turns(8);
  const std::string talmo = (testsupport::BinaryDir() / "talmo").string();
  const std::vector<std::string> extra = ModelFlags();
  pellix::swarm::Config cfg;
  cfg.Root = (dir / "state").string();
  cfg.RepoRoot = project.string();
  cfg.NewRunner = [&](pellix::swarm::Agent& a) -> std::unique_ptr<pellix::swarm::Runner> {
    a.SetOnTurnEnd([&turns](int step, const std::string& err) {
      EXPECT_EQ(err, "");
      turns.Send(step);
    });
    auto r = std::make_unique<pellix::swarm::execRunner>(a);
    r->Command = pellix::swarm::defaultChildArgs(talmo, a, a.SessionPath, a.InboxPath);
    r->Command.insert(r->Command.end(), extra.begin(), extra.end());
    return r;
  };
  pellix::swarm::Swarm swarm(cfg);
  auto agent = swarm.SpawnReq(base::Context::Background(), {"say hi", "claude-sonnet-4-5", "anthropic"});
  ASSERT_TRUE(agent.has_value()) << agent.error().Text();
  std::shared_ptr<pellix::swarm::Agent> a = *agent;

  EXPECT_EQ(turns.Receive(), std::optional<int>(1));
  ASSERT_TRUE(swarm.SendUserTurn(a->ID, "and again").has_value());
  EXPECT_EQ(turns.Receive(), std::optional<int>(2));
  ASSERT_TRUE(swarm.SendInput(a->ID, "shutdown").has_value());
  a->Wait();
  EXPECT_EQ(a->GetStatus(), pellix::swarm::kDone) << a->Activity();

  std::vector<std::string> transcript = a->Transcript();
  for (const char* want : {"user: say hi", "first answer", "user: and again", "second answer"}) {
    EXPECT_NE(std::find(transcript.begin(), transcript.end(), want), transcript.end()) << want;
  }
  auto events = pellix::swarm::ReadEventLog(a->EventLogPath);
  ASSERT_TRUE(events.has_value());
  std::vector<std::string> types;
  for (const auto& e : *events) types.push_back(e.Type);
  // The child's lines as the parent read them (its standard error is logged as "stderr" events).
  auto ready = std::find(types.begin(), types.end(), "agent_ready");
  EXPECT_LT(ready, std::find(types.begin(), types.end(), "turn_start"));
  auto stopped = std::find(types.begin(), types.end(), "agent_stopped");
  ASSERT_NE(stopped, types.end());
  EXPECT_EQ(pellix::swarm::textField((*events)[stopped - types.begin()].Data, "reason"), "shutdown");

  auto opened = pellix::session::OpenSession(a->SessionPath);
  ASSERT_TRUE(opened.has_value()) << opened.error().Text();
  EXPECT_EQ(opened->transcript.size(), 4u);
  EXPECT_EQ(server->Requests().front().Header("x-api-key"), "test-key");
}

}  // namespace
}  // namespace talmo
