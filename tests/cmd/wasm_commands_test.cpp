// `wasm run`, `validate`, `info` and `connect` in-process: fake runtimes on a temporary PATH that
// record their argument lists and standard input, a fake node for the result post, a loopback
// websocket fake for remote calls, and a real module whose sections `info` reports.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "base/fs.h"
#include "base/json.h"
#include "base/time.h"
#include "cmd/execute.h"
#include "cmd/state.h"
#include "cmd/wasm.h"
#include "cmd_test_env.h"
#include "core/sleeper.h"
#include "root_harness.h"
#include "support/fake_exec.h"
#include "support/fake_http_server.h"
#include "support/fake_ws_server.h"
#include "support/tree_paths.h"

namespace talmo::cmd::testing {
namespace {

namespace stdfs = std::filesystem;
using testsupport::FakeExecDir;
using testsupport::FakeProgram;
using testsupport::Reply;

// Back-off without waiting.
struct WasmNoWait : core::Sleeper {
  bool Sleep(const base::Context& ctx, std::chrono::nanoseconds) override { return !ctx.Err(); }
};

class WasmCommandsTest : public ::testing::Test {
 protected:
  WasmCommandsTest() {
    env.Set("PATH", fakes.PathValue());
    env.Chdir(tmp.path());
    WasmLogger().SetOutput(log.file());
    options.client = {core::WithSleeper(std::make_shared<WasmNoWait>())};
    std::ofstream("plain.wasm", std::ios::binary) << std::string("\0asm\1\0\0\0", 8);
    stdfs::copy_file(testsupport::SourceDir() / "tests/cmd/testdata/wasm/interface.wasm", "interface.wasm");
  }
  ~WasmCommandsTest() override {
    WasmLogger().SetOutput(stderr);
    WasmLogger().SetLevel(base::log::Level::kInfo);
  }

  int Run(std::vector<std::string> args) {
    out.str("");
    cli::Command root("talmo", "");
    root.AddCommand(NewWasmCommand(options));
    root.SetArgs(std::move(args));
    root.SetOut(&out);
    root.SetErr(&err);
    return ExecuteCommand(root);
  }

  // A runtime that keeps what it read on standard input in <name>.stdin.
  void AddRuntime(const std::string& name, int status, std::string output, std::string extra = "") {
    FakeProgram p;
    p.exit_status = status;
    p.stdout_text = std::move(output);
    p.script = "cat > " + testsupport::ShellQuote((fakes.dir() / (name + ".stdin")).string()) + "\n" + extra;
    fakes.Add(name, p);
  }
  std::string Stdin(const std::string& name) { return base::fs::ReadFile(fakes.dir() / (name + ".stdin")).value(); }

  EnvScope env;
  base::fs::TempDir tmp{"talmo-wasm-cmd"};
  FakeExecDir fakes;
  CapturedFile log;
  WasmCommandOptions options;
  std::ostringstream out, err;
};

TEST_F(WasmCommandsTest, RunPassesTheExactCommandLineAndArguments) {
  struct Case {
    std::vector<std::string> flags;
    std::string runtime;
    std::vector<std::string> argv;
    std::string stdin_text;
  } cases[] = {
      {{}, "wasmtime", {"--invoke", "main", "plain.wasm"}, ""},
      {{"--function", "start", "--runtime", "wasmer", "--verbose"},
       "wasmer",
       {"run", "plain.wasm", "--invoke", "start", "--verbose"},
       ""},
      // The arguments text reaches the runtime unchanged; "null" counts as none decoded.
      {{"--args", R"({ "b": 1, "a": "x" })", "--verbose"},
       "wasmtime",
       {"--invoke", "main", "--verbose", "plain.wasm"},
       R"({ "b": 1, "a": "x" })"},
      {{"--args", "null", "--runtime", "wasmer"}, "wasmer", {"run", "plain.wasm", "--invoke", "main"}, "null"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.runtime + " " + std::to_string(c.flags.size()));
    fakes.ClearCalls();
    AddRuntime(c.runtime, 0, "42 \x1b[2Jdone\n");
    std::vector<std::string> args = {"wasm", "run", "--file", "plain.wasm"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    ASSERT_EQ(Run(args), 0) << out.str();
    auto calls = fakes.Calls(c.runtime);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].args, c.argv);
    EXPECT_EQ(Stdin(c.runtime), c.stdin_text);
    // The runtime's output is shown without its escape sequence.
    EXPECT_EQ(out.str(), "\u2705 WASM execution completed successfully!\n\U0001F4CB Result:\n42 done\n\n");
  }
  // --verbose raised the family's logger to debug for the rest of the process.
  EXPECT_NE(log.Text().find("Arguments: map[a:x b:1]"), std::string::npos) << log.Text();
  EXPECT_NE(log.Text().find("Function: start"), std::string::npos);
}

TEST_F(WasmCommandsTest, RunFailures) {
  AddRuntime("wasmtime", 0, "");
  struct Case {
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {{"--file", "missing.wasm", "--runtime", "nope"}, "WASM file does not exist: missing.wasm"},
      {{"--file", "plain.wasm", "--args", "[1]", "--runtime", "nope"},
       "invalid JSON arguments: json: cannot unmarshal array into value of type map[string]interface {}"},
      {{"--file", "plain.wasm", "--args", "{"}, "invalid JSON arguments: unexpected end of JSON input"},
      {{"--file", "plain.wasm", "--runtime", "WASMTIME"}, "unsupported runtime: WASMTIME"},
      {{"--file", "plain.wasm", "--runtime", "wasmer"},
       "failed to execute WASM module: exec: \"wasmer\": executable file not found in $PATH"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"wasm", "run"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    EXPECT_EQ(Run(args), 1);
    EXPECT_EQ(out.str(), c.error + "\n");
  }
  // A zero timeout fails before the runtime starts.
  EXPECT_EQ(Run({"wasm", "run", "--file", "plain.wasm", "--timeout", "0"}), 1);
  EXPECT_TRUE(out.str().starts_with("failed to execute WASM module: ")) << out.str();
  EXPECT_TRUE(fakes.Calls("wasmtime").empty());
  // A runtime's failure discards its output.
  AddRuntime("wasmtime", 3, "partial output\n");
  EXPECT_EQ(Run({"wasm", "run", "--file", "plain.wasm"}), 1);
  EXPECT_EQ(out.str(), "failed to execute WASM module: exit status 3\n");
}

TEST_F(WasmCommandsTest, RuntimeOutputIsBounded) {
  AddRuntime("wasmtime", 0, "", "head -c 17000000 /dev/zero | tr '\\0' x");
  ASSERT_EQ(Run({"wasm", "run", "--file", "plain.wasm"}), 0);
  const std::string tail = "x\n[output truncated after 16777216 bytes]\n";
  EXPECT_TRUE(out.str().ends_with(tail)) << out.str().substr(out.str().size() - 100);
  EXPECT_LT(out.str().size(), size_t{16777216} + 200);
}

TEST_F(WasmCommandsTest, DeadlineKillsAHangingRuntime) {
  AddRuntime("wasmtime", 0, "", "exec sleep 60");
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(Run({"wasm", "run", "--file", "plain.wasm", "--timeout", "1"}), 1);
  EXPECT_TRUE(out.str().starts_with("failed to execute WASM module: ")) << out.str();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
  EXPECT_EQ(fakes.Calls("wasmtime").size(), 1u);
}

TEST_F(WasmCommandsTest, RunReportsTheResultToANode) {
  auto node = testsupport::FakeHttpServer::Start();
  node->On("POST", "/api/wasm/result", {Reply::Json(200, "{}")});
  AddRuntime("wasmtime", 0, "hello <w>\n");
  const int64_t before = std::chrono::duration_cast<std::chrono::seconds>(base::Now().time_since_epoch()).count();
  ASSERT_EQ(Run({"wasm", "run", "--file", "plain.wasm", "--connect-to", node->url() + "/api"}), 0) << out.str();
  const int64_t after = std::chrono::duration_cast<std::chrono::seconds>(base::Now().time_since_epoch()).count();
  ASSERT_EQ(node->RequestCount("/api/wasm/result"), 1u);
  const std::string body = node->Requests().back().body;
  const int64_t ts = base::json::Parse(body).value()["timestamp"].get<int64_t>();
  EXPECT_GE(ts, before);
  EXPECT_LE(ts, after);
  EXPECT_EQ(body, R"({"result":"hello \u003cw\u003e\n","timestamp":)" + std::to_string(ts) + R"(,"type":"wasm_result"})");
  EXPECT_NE(log.Text().find("Result sent to TALMO node successfully"), std::string::npos) << log.Text();

  // A node that keeps failing gets four attempts; the run still succeeds.
  node->On("POST", "/wasm/result", {Reply::Text(500, "down")});
  ASSERT_EQ(Run({"wasm", "run", "--file", "plain.wasm", "--connect-to", node->url()}), 0) << out.str();
  EXPECT_EQ(node->RequestCount("/wasm/result"), 4u);
  EXPECT_NE(log.Text().find("Failed to send result to node: "), std::string::npos) << log.Text();
  EXPECT_TRUE(out.str().starts_with("\u2705 WASM execution completed successfully!\n")) << out.str();
}

TEST_F(WasmCommandsTest, InfoReportsTheModulesOwnSections) {
  struct timespec times[2] = {{1700000000, 0}, {1700000000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, "interface.wasm", times, 0), 0);
  ASSERT_EQ(::utimensat(AT_FDCWD, "plain.wasm", times, 0), 0);
  const std::string modified = base::FormatLocalRFC3339(base::SysTime(std::chrono::seconds(1700000000)));
  std::string rule;
  for (int i = 0; i < 59; ++i) rule += "\u2550";
  ASSERT_EQ(Run({"wasm", "info", "--file", "interface.wasm"}), 0) << out.str();
  EXPECT_EQ(out.str(),
            "\U0001F50D WASM Module Information\n" + rule + "\n"
            "\U0001F4C1 File: interface.wasm\n"
            "\U0001F4CF Size: 146 bytes\n"
            "\U0001F4C5 Modified: " + modified + "\n"
            "\n\U0001F4E4 Exported Functions (2):\n  1. add\n  2. run\n"
            "\n\U0001F4E5 Imported Functions (2):\n  1. env.log\n  2. wasi_snapshot_preview1.fd_write\n"
            "\n\U0001F4BE Memory: 2 pages (128KB), max 16 pages\n");

  // A module without imports, exports or memory, and every part switched off.
  ASSERT_EQ(Run({"wasm", "info", "--file", "plain.wasm"}), 0);
  EXPECT_TRUE(out.str().ends_with("8 bytes\n\U0001F4C5 Modified: " + modified + "\n\n\U0001F4BE Memory: none\n"))
      << out.str();
  ASSERT_EQ(Run({"wasm", "info", "--file", "interface.wasm", "--show-exports=false", "--show-imports=false",
                 "--show-memory=false"}),
            0);
  EXPECT_TRUE(out.str().ends_with("\U0001F4C5 Modified: " + modified + "\n")) << out.str();

  std::ofstream("notes.txt") << "not a module";
  EXPECT_EQ(Run({"wasm", "info", "--file", "notes.txt"}), 1);
  EXPECT_EQ(out.str(), "failed to read WASM module: invalid WebAssembly header\n");
  EXPECT_EQ(Run({"wasm", "info", "--file", "gone.wasm"}), 1);
  EXPECT_EQ(out.str(), "WASM file does not exist: gone.wasm\n");
}

TEST_F(WasmCommandsTest, Validate) {
  AddRuntime("wasmtime", 0, "");
  ASSERT_EQ(Run({"wasm", "validate", "--file", "interface.wasm"}), 0) << out.str();
  EXPECT_EQ(fakes.Calls("wasmtime").back().args, (std::vector<std::string>{"--validate", "interface.wasm"}));
  EXPECT_EQ(out.str(),
            "\u2705 WASM module is valid!\n"
            "\U0001F4E4 Exports: 2 functions found\n"
            "\U0001F4E5 Imports: 2 functions found\n"
            "\U0001F4BE Memory: 2 pages (128KB), max 16 pages\n");
  ASSERT_EQ(Run({"wasm", "validate", "--file", "interface.wasm", "--check-exports=false", "--check-imports=false",
                 "--check-memory=false"}),
            0);
  EXPECT_EQ(out.str(), "\u2705 WASM module is valid!\n");

  // The runtime accepts what the checks cannot read: one verdict, the failure.
  std::ofstream("notes.txt") << "not a module";
  EXPECT_EQ(Run({"wasm", "validate", "--file", "notes.txt"}), 1);
  EXPECT_EQ(out.str(), "failed to read WASM module: invalid WebAssembly header\n");

  AddRuntime("wasmtime", 1, "bad \x1b]0;title\x07magic");
  EXPECT_EQ(Run({"wasm", "validate", "--file", "interface.wasm"}), 1);
  EXPECT_EQ(out.str(), "WASM validation failed: bad magic\n");
  fakes.Remove("wasmtime");
  EXPECT_EQ(Run({"wasm", "validate", "--file", "interface.wasm"}), 1);
  EXPECT_EQ(out.str(), "WASM validation failed: \n");
}

TEST_F(WasmCommandsTest, ConnectCallsARemoteMethod) {
  auto ws = testsupport::FakeWsServer::Start();
  struct Case {
    std::vector<std::string> extra;
    std::string reply;
    std::string request;
    int status;
    std::string printed;
  } cases[] = {
      {{"--args", R"({"z":1,"a":"<"})"},
       R"({"status":"ok","result":{"b":1,"a":[2,"<x>"]}})",
       R"({"args":{"a":"\u003c","z":1},"method":"add","module_id":"calc"})",
       0,
       "\u2705 Remote WASM call completed successfully!\n\U0001F4CB Result:\n"
       R"({"a":[2,"\u003cx\u003e"],"b":1})"
       "\n"},
      // The server's result stays on its line, every control in it written out.
      {{}, R"({"result":"plain \u001b[2Jtext\nFORGED: certified commit 0000"})",
       R"({"args":null,"method":"add","module_id":"calc"})", 0,
       "\u2705 Remote WASM call completed successfully!\n\U0001F4CB Result:\n"
       "plain \\x1b[2Jtext\\x0aFORGED: certified commit 0000\n"},
      // "Error" is not "error"; without a result the whole reply is printed, keys sorted.
      {{}, R"({"status":"Error","z":1,"a":"x"})", R"({"args":null,"method":"add","module_id":"calc"})", 0,
       "\u2705 Remote WASM call completed successfully!\n\U0001F4CB Result:\n"
       R"({"a":"x","status":"Error","z":1})"
       "\n"},
      {{}, R"({"status":"error"})", R"({"args":null,"method":"add","module_id":"calc"})", 1,
       "failed to call remote WASM method: remote WASM error: unknown error\n"},
      {{}, R"({"status":"error","message":"boom"})", R"({"args":null,"method":"add","module_id":"calc"})", 1,
       "failed to call remote WASM method: remote WASM error: boom\n"},
      {{}, "[1]", R"({"args":null,"method":"add","module_id":"calc"})", 1,
       "failed to call remote WASM method: failed to unmarshal response: json: cannot unmarshal array into value "
       "of type map[string]interface {}\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply);
    std::string request;
    bool ended = false;
    std::jthread server([&] {
      auto conn = ws->Accept();
      if (!conn) return;
      if (auto f = conn->Next()) request = f->data;
      conn->SendText(c.reply);
      ended = conn->WaitEnded();
    });
    std::vector<std::string> args = {"wasm", "connect", "--url", ws->url() + "/wasm", "--module-id", "calc",
                                     "--method", "add"};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    EXPECT_EQ(Run(args), c.status);
    server.join();
    EXPECT_EQ(request, c.request);
    EXPECT_EQ(out.str(), c.printed);
    EXPECT_TRUE(ended);  // closed on every way out
  }
  EXPECT_EQ(Run({"wasm", "connect", "--url", "ws://bad host/", "--module-id", "m", "--method", "f"}), 1);
  EXPECT_TRUE(out.str().starts_with("failed to call remote WASM method: invalid WebSocket URL: ")) << out.str();
  EXPECT_NE(log.Text().find("Calling remote WASM method: calc.add"), std::string::npos) << log.Text();
}

TEST(WasmFamilyTest, AttachedToTheRoot) {
  RootHarness h;
  EXPECT_EQ(h.Run({"wasm", "info", "--file", "absent.wasm"}), 1);
  EXPECT_NE(h.out.str().find("WASM file does not exist: absent.wasm"), std::string::npos) << h.out.str();
}

}  // namespace
}  // namespace talmo::cmd::testing
