// The agent and MCP commands in-process against one fake node on 127.0.0.1 that is also the
// signing broker (the controller approves with a test key): a fake clock for the approval wait,
// no built-in brokers, captured family loggers, a temporary working directory.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "../core/fake_signing_broker.h"
#include "base/encoding.h"
#include "base/fs.h"
#include "base/text.h"
#include "cmd/agent.h"
#include "cmd/execute.h"
#include "cmd/mcp/mcp.h"
#include "cmd/state.h"
#include "cmd_test_env.h"

namespace talmo::cmd::testing {

class NodeCommandsTest : public ::testing::Test {
 protected:
  NodeCommandsTest() {
    env.Set("TALMO_CHAIN_ID", std::nullopt);
    env.Set("TALMO_ACCOUNT_NUMBER", std::nullopt);
    env.Set("TALMO_ACCOUNT_SEQUENCE", std::nullopt);
    env.Chdir(tmp.path());
    node->On("GET", "/health", {testsupport::Reply::Json(200, R"({"status":"ok"})")});
    node->On("POST", "/transaction", {testsupport::Reply::Json(200, R"({"tx_hash":"NODEHASH","status":"accepted"})")});
    options.signing.builtin_brokers = {};
    options.signing.clock = &clock;
    options.signing.sleeper = sleeper;
    options.signing.out = prompt.file();
    options.signing.show_qr = nullptr;
    options.client = {core::WithSleeper(sleeper)};
    options.file_server_bind = "127.0.0.1";
    AgentLogger().SetOutput(log.file());
    McpLogger().SetOutput(log.file());
  }
  ~NodeCommandsTest() override {
    AgentLogger().SetOutput(stderr);
    McpLogger().SetOutput(stderr);
  }

  int Run(std::vector<std::string> args) {
    out.str("");
    cli::Command root("talmo", "");
    root.AddCommand(NewAgentCommand(options));
    root.AddCommand(mcp::NewMcpCommand(options));
    root.SetArgs(std::move(args));
    root.SetOut(&out);
    root.SetErr(&err);
    return ExecuteCommand(root);
  }

  // The last line printed: a failure's text.
  std::string LastLine() const {
    auto lines = base::text::Split(out.str(), "\n");
    while (!lines.empty() && lines.back().empty()) lines.pop_back();
    return lines.empty() ? "" : lines.back();
  }
  // The payload bytes the controller was asked to sign.
  std::string SignedPayload() {
    std::lock_guard lk(broker.mu);
    return base::encoding::Base64Decode(broker.request["transaction"]["action"]["payload"].get<std::string>()).value();
  }
  std::string SignedType() {
    std::lock_guard lk(broker.mu);
    return broker.request["transaction"]["action"]["action"].get<std::string>();
  }
  size_t Signings() const { return node->RequestCount("/api/controller/signing/requests"); }
  size_t Submissions() const { return node->RequestCount("/transaction"); }
  std::string Log() { return log.Text(); }
  std::filesystem::path Write(const std::string& name, const std::string& bytes) {
    std::filesystem::path p = tmp.path() / name;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << bytes;
    return p;
  }

  EnvScope env;
  base::fs::TempDir tmp{"talmo-node-cmd"};
  core::FakeBroker broker;
  testsupport::FakeHttpServer* node = broker.server.get();
  std::string url = node->url();
  base::FakeClock clock{base::SysTime(std::chrono::seconds(1700000000))};
  std::shared_ptr<core::ClockSleeper> sleeper = std::make_shared<core::ClockSleeper>(clock);
  CapturedFile prompt;
  CapturedFile log;
  NodeCommandOptions options;
  std::ostringstream out, err;
};

}  // namespace talmo::cmd::testing
