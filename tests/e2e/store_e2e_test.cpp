// The whole command layer in-process (root, flags, start-up initialiser) with one probe command
// that prints what a handler sees of the global store and the environment: no command of the
// program prints store values, so this is how precedence and .env loading show end to end.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include "base/fs.h"
#include "cmd/execute.h"
#include "cmd/root.h"
#include "cmd/state.h"
#include "globalconfig/store.h"
#include "support/fake_exec.h"
#include "support/scoped_env.h"

namespace talmo {
namespace {

namespace fs = std::filesystem;

class StoreE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(work());
    fakes.Add("bd");  // present, and the directory is no Git work tree: the bootstrap stays quiet
    env.Set("HOME", home().string());
    env.Set("XDG_CONFIG_HOME", (home() / "xdg").string());
    env.Set("PATH", fakes.PathValue());
    for (const char* k : {"NODE_URL", "TALMO_SERVER_URL", "TALMO_BITMAP_CELL_PX"}) env.Unset(k);
    env.Chdir(work());
  }
  void TearDown() override { globalconfig::Global().Reset(); }

  fs::path home() const { return tmp.path(); }
  fs::path work() const { return tmp.path() / "work"; }
  void Write(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

  // Runs `talmo <args> probe` as main would and returns what the probe printed.
  std::string Probe(std::vector<std::string> args) {
    globalconfig::Global().Reset();
    auto root = cmd::NewRootCommand();
    cmd::BindRootFlags(*root, globalconfig::Global());
    auto probe = std::make_unique<cli::Command>("probe", "print what a handler sees");
    probe->handler = [](cli::Command& self, const std::vector<std::string>&) -> base::Result<void> {
      const char* server = std::getenv("TALMO_SERVER_URL");
      const char* added = std::getenv("TALMO_BITMAP_CELL_PX");
      self.Out() << "node_url=" << globalconfig::Global().GetString("node_url")
                 << " server=" << (server ? server : "") << " added=" << (added ? added : "");
      return {};
    };
    root->AddCommand(std::move(probe));
    args.push_back("probe");
    cmd::SetProcessArgs(args);
    root->SetArgs(args);
    std::ostringstream out, err;
    root->SetOut(&out);
    root->SetErr(&err);
    EXPECT_EQ(cmd::ExecuteCommand(*root), 0) << err.str();
    return out.str();
  }

  base::fs::TempDir tmp{"talmo-store-e2e"};
  testsupport::FakeExecDir fakes;
  testsupport::ScopedEnv env;
};

TEST_F(StoreE2ETest, FlagOverEnvironmentOverFileJsonBeforeYaml) {
  struct Case {
    bool yaml, json, env, flag;
    std::string want;
  };
  const Case cases[] = {
      {false, false, false, false, ""},  // the flag's default
      {true, false, false, false, "yaml"},
      {true, true, false, false, "json"},  // .talmo.json is tried before .talmo.yaml
      {true, true, true, false, "env"},
      {true, true, true, true, "flag"},
  };
  for (const Case& c : cases) {
    fs::remove(home() / ".talmo.yaml");
    fs::remove(home() / ".talmo.json");
    if (c.yaml) Write(home() / ".talmo.yaml", "node_url: yaml\n");
    if (c.json) Write(home() / ".talmo.json", R"({"node_url": "json"})");
    env.Set("NODE_URL", c.env ? std::optional<std::string>("env") : std::nullopt);
    std::vector<std::string> args;
    if (c.flag) args = {"--node-url", "flag"};
    EXPECT_EQ(Probe(args), "node_url=" + c.want + " server= added=") << c.want;
  }
}

TEST_F(StoreE2ETest, DotEnvAddsOwnSettingsButNeverOverridesSetOnes) {
  Write(work() / ".env",
        "TALMO_SERVER_URL=http://from-dotenv\nTALMO_BITMAP_CELL_PX=8x16\nNODE_URL=dotenv\n");
  env.Set("TALMO_SERVER_URL", "http://already-set");
  // What .env may set is seen within the same command; NODE_URL is not one of this program's own
  // settings and TALMO_SERVER_URL names a destination, so the file sets neither.
  EXPECT_EQ(Probe({}), "node_url= server=http://already-set added=8x16");
  env.Unset("TALMO_SERVER_URL");
  EXPECT_EQ(Probe({}), "node_url= server= added=8x16");
}

}  // namespace
}  // namespace talmo
