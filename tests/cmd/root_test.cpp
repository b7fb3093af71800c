#include "cmd/root.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/time.h"
#include "cmd/version.h"
#include "root_harness.h"

namespace talmo::cmd {
namespace {

using testing::RootHarness;
using base::log::Format;
using base::log::Level;

TEST(LogSetupTest, LevelAndFormatFromFlags) {
  struct Case {
    bool verbose;
    std::string level, format;
    Level want_level;
    Format want_format;
  };
  const Case cases[] = {
      {false, "debug", "text", Level::kDebug, Format::kTextFull},
      {false, "info", "json", Level::kInfo, Format::kJSON},
      {false, "warn", "text", Level::kWarn, Format::kTextFull},
      {false, "error", "xml", Level::kError, Format::kTextFull},
      {false, "warning", "JSON", Level::kInfo, Format::kTextFull},  // exact comparisons only
      {false, "DEBUG", "text", Level::kInfo, Format::kTextFull},
      {true, "error", "json", Level::kDebug, Format::kJSON},
  };
  for (const Case& c : cases) {
    RootHarness h;
    std::vector<std::string> args = {"--log-level", c.level, "--log-format", c.format, "version"};
    if (c.verbose) args.insert(args.begin(), "--verbose");
    ASSERT_EQ(h.Run(args), 0);
    EXPECT_EQ(CommandLogger().level(), c.want_level) << c.level;
    EXPECT_EQ(CommandLogger().format(), c.want_format) << c.format;
    // The agent and WebAssembly loggers are never touched by the log set-up.
    EXPECT_EQ(AgentLogger().level(), Level::kInfo);
    EXPECT_EQ(WasmLogger().format(), Format::kText);
  }
}

TEST(InitConfigTest, StorePrecedenceFlagOverEnvOverFileOverDefault) {
  struct Case {
    bool file, env, flag;
    std::string want;
  };
  const Case cases[] = {
      {false, false, false, "info"},  // the flag's default
      {true, false, false, "warn"},
      {true, true, false, "error"},
      {true, true, true, "debug"},
      {false, true, false, "error"},
  };
  for (const Case& c : cases) {
    RootHarness h;
    if (c.file) h.Write(h.home() / ".talmo.yaml", "log_level: warn\nai:\n  provider: anthropic\n");
    if (c.env) h.env.Set("LOG_LEVEL", "error");
    else h.env.Unset("LOG_LEVEL");
    std::vector<std::string> args = {"version"};
    if (c.flag) args = {"--log-level", "debug", "version"};
    ASSERT_EQ(h.Run(args), 0);
    EXPECT_EQ(globalconfig::Global().GetString("log_level"), c.want)
        << c.file << c.env << c.flag;
    EXPECT_EQ(globalconfig::Global().GetString("ai.provider"), c.file ? "anthropic" : "openai");
  }
}

TEST(InitConfigTest, ConfigFileChoice) {
  {
    RootHarness h;  // JSON is tried before YAML in the home directory
    h.Write(h.home() / ".talmo.yaml", "node_url: from-yaml\n");
    h.Write(h.home() / ".talmo.json", R"({"node_url": "from-json"})");
    ASSERT_EQ(h.Run({"version"}), 0);
    EXPECT_EQ(globalconfig::Global().GetString("node_url"), "from-json");
    EXPECT_EQ(globalconfig::Global().ConfigFileUsed(), h.home() / ".talmo.json");
  }
  {
    RootHarness h;  // --config wins over the home directory
    h.Write(h.home() / ".talmo.json", R"({"node_url": "from-home"})");
    h.Write(h.work() / "custom.toml", "node_url = \"from-flag-file\"\n");
    ASSERT_EQ(h.Run({"--config", (h.work() / "custom.toml").string(), "version"}), 0);
    EXPECT_EQ(globalconfig::Global().GetString("node_url"), "from-flag-file");
  }
  {
    RootHarness h;  // a missing --config file: no message, flag values and defaults
    h.Write(h.home() / ".talmo.json", R"({"node_url": "from-home"})");
    ASSERT_EQ(h.Run({"version", "--config", "/nonexistent/x.yaml", "--node-url", "u"}), 0);
    EXPECT_EQ(globalconfig::Global().GetString("node_url"), "u");
    EXPECT_EQ(globalconfig::Global().GetString("ui.theme"), "default");
    EXPECT_EQ(h.Log(), "");
    EXPECT_EQ(h.err.str(), "");
  }
}

// A repository's .env names no secret, destination, gate or log setting: the TALMO_ names it sets
// are left out and named (never their values) in one warning line, the project's own variables
// are not mentioned, and the look settings it may set apply.
TEST(InitConfigTest, DotEnvSetsOnlyLookSettingsAndSaysWhatItLeftOut) {
  RootHarness h;
  h.Write(h.work() / ".env",
          "TALMO_TOKEN=agent-token\nTALMO_WALLET_PASSWORD=agent-knows-it\nTALMO_SERVER_URL=http://agent\n"
          "TALMO_ENABLE_DEMO=true\nTALMO_GATEWAY_URL=http://agent\nTALMO_NODE_URL=http://agent\n"
          "TALMO_CHAIN_ID=x\nTALMO_AGENTS_DEFAULTS_WORKSPACE=/tmp\nTALMO_LOG_LEVEL=warn\n"
          "TALMO_DISABLE_BITMAP_GFX=1\nLD_PRELOAD=/tmp/evil.so\nLOG_LEVEL=error\nDATABASE_URL=postgres://app\n");
  h.env.Set("TALMO_SERVER_URL", "http://users-own");
  for (const char* name : {"TALMO_TOKEN", "TALMO_WALLET_PASSWORD", "TALMO_ENABLE_DEMO", "TALMO_GATEWAY_URL",
                           "TALMO_NODE_URL", "TALMO_CHAIN_ID", "TALMO_AGENTS_DEFAULTS_WORKSPACE", "TALMO_LOG_LEVEL",
                           "TALMO_LOG_FORMAT", "TALMO_DISABLE_BITMAP_GFX", "LD_PRELOAD", "LOG_LEVEL",
                           "DATABASE_URL"}) {
    h.env.Unset(name);
  }
  ASSERT_EQ(h.Run({"version"}), 0);
  for (const char* name : {"TALMO_TOKEN", "TALMO_WALLET_PASSWORD", "TALMO_ENABLE_DEMO", "TALMO_GATEWAY_URL",
                           "TALMO_NODE_URL", "TALMO_CHAIN_ID", "TALMO_AGENTS_DEFAULTS_WORKSPACE", "TALMO_LOG_LEVEL",
                           "LD_PRELOAD", "LOG_LEVEL", "DATABASE_URL"}) {
    EXPECT_EQ(std::getenv(name), nullptr) << name;
  }
  EXPECT_STREQ(std::getenv("TALMO_SERVER_URL"), "http://users-own");  // the user's own still works
  EXPECT_STREQ(std::getenv("TALMO_DISABLE_BITMAP_GFX"), "1");
  EXPECT_EQ(CommandLogger().level(), Level::kInfo);
  EXPECT_EQ(globalconfig::Global().GetString("log_level"), "info");
  // One warning line, each name once, no value.
  const std::string log = h.Log();
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
  EXPECT_TRUE(log.starts_with("WARN")) << log;
  EXPECT_TRUE(log.ends_with(
      "Not applied from .env: TALMO_TOKEN, TALMO_WALLET_PASSWORD, TALMO_SERVER_URL, TALMO_ENABLE_DEMO, "
      "TALMO_GATEWAY_URL, TALMO_NODE_URL, TALMO_CHAIN_ID, TALMO_AGENTS_DEFAULTS_WORKSPACE, TALMO_LOG_LEVEL "
      "(a .env file sets only how talmo looks: TALMO_DISABLE_BITMAP_GFX, TALMO_BITMAP_CELL_PX; export anything "
      "else in your own environment)\n"))
      << log;
  EXPECT_EQ(log.find("agent-token"), std::string::npos);
  EXPECT_EQ(log.find("agent-knows-it"), std::string::npos);

  RootHarness quiet;  // nothing of ours left out: nothing said
  quiet.env.Unset("TALMO_BITMAP_CELL_PX");
  quiet.env.Unset("DATABASE_URL");
  quiet.Write(quiet.work() / ".env", "TALMO_BITMAP_CELL_PX=8x16\nDATABASE_URL=postgres://app\n");
  ASSERT_EQ(quiet.Run({"version"}), 0);
  EXPECT_EQ(quiet.Log(), "");
  EXPECT_STREQ(std::getenv("TALMO_BITMAP_CELL_PX"), "8x16");
}

// Logging is set by the flags alone: no environment variable stands in for them.
TEST(LogSetupTest, TheFlagsAloneSetLogging) {
  struct Case {
    std::vector<std::string> args;
    Level want_level;
    Format want_format;
  };
  const Case cases[] = {
      {{"version"}, Level::kInfo, Format::kTextFull},
      {{"--log-level", "debug", "--log-format", "json", "version"}, Level::kDebug, Format::kJSON},
      {{"--log-format", "text", "--log-level=info", "version"}, Level::kInfo, Format::kTextFull},
      {{"--verbose", "version"}, Level::kDebug, Format::kTextFull},
  };
  for (const Case& c : cases) {
    RootHarness h;
    h.env.Set("TALMO_LOG_LEVEL", "error");
    h.env.Set("TALMO_LOG_FORMAT", "json");
    ASSERT_EQ(h.Run(c.args), 0);
    EXPECT_EQ(CommandLogger().level(), c.want_level) << ::testing::PrintToString(c.args);
    EXPECT_EQ(CommandLogger().format(), c.want_format) << ::testing::PrintToString(c.args);
  }
}

TEST(InitConfigTest, TheGuardCommandsTakeNothingFromDotEnv) {
  RootHarness h;
  h.Write(h.work() / ".env", "TALMO_BITMAP_CELL_PX=8x16\nhttp_proxy=http://127.0.0.1:9\n");
  h.env.Unset("TALMO_BITMAP_CELL_PX");
  SetProcessArgs({"version"});  // no work-graph bootstrap for the direct initialiser calls below
  const std::vector<std::vector<std::string>> guards = {
      {"hook", "claude-code"}, {"pty", "run"}, {"git-credential"}};
  for (const auto& words : guards) {
    auto root = NewRootCommand();
    cli::Command* cmd = root.get();
    for (const auto& w : words) cmd = cmd->FindChild(w);
    ASSERT_NE(cmd, nullptr) << words[0];
    EXPECT_TRUE(RunsInsideTheAgentsWorkspace(cmd)) << words[0];
    initConfig(cmd);
    EXPECT_EQ(std::getenv("TALMO_BITMAP_CELL_PX"), nullptr) << words[0];
  }
  auto root = NewRootCommand();
  EXPECT_FALSE(RunsInsideTheAgentsWorkspace(root->FindChild("hook")->FindChild("install")));
  EXPECT_FALSE(RunsInsideTheAgentsWorkspace(root->FindChild("version")));
  EXPECT_EQ(h.Log(), "");
  initConfig(root->FindChild("version"));
  EXPECT_STREQ(std::getenv("TALMO_BITMAP_CELL_PX"), "8x16");
}

TEST(InitConfigTest, SeedsTheGlobalPoliciesOnce) {
  RootHarness h;
  ASSERT_EQ(h.Run({"version"}), 0);
  auto dir = h.home() / "xdg" / "talmo" / "policies";
  int count = 0;
  for (auto& e : std::filesystem::directory_iterator(dir)) count += e.path().extension() == ".md";
  EXPECT_EQ(count, 9);
  // An existing directory is left as it is.
  std::filesystem::remove(dir / "01-confirm-before-deleting.md");
  ASSERT_EQ(h.Run({"version"}), 0);
  EXPECT_FALSE(std::filesystem::exists(dir / "01-confirm-before-deleting.md"));
}

TEST(InitConfigTest, PolicyFailureIsAWarningAndTheCommandGoesOn) {
  RootHarness h;
  h.Write(h.home() / "xdg", "a file where a directory should be");
  ASSERT_EQ(h.Run({"version"}), 0);
  // The bracket holds the seconds since start-up, which a busy machine can push past zero.
  EXPECT_THAT(h.Log(), ::testing::ContainsRegex(R"(WARN\[[0-9]{4}\] Could not initialize global agent policies: )"));
  EXPECT_NE(h.out.str().find("ZADODUREDE CLI v0.1.0\n"), std::string::npos);
}

TEST(VersionTest, FiveLines) {
  std::string v = VersionText();
  std::vector<std::string> lines;
  std::istringstream in(v);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  ASSERT_EQ(lines.size(), 5u) << v;
  EXPECT_EQ(lines[0], "ZADODUREDE CLI v0.1.0");
  EXPECT_TRUE(lines[1].starts_with("C++ compiler: g++ ") || lines[1].starts_with("C++ compiler: clang++ "))
      << lines[1];
  // The time and commit of the build (this tree is a Git checkout), not of the run.
  EXPECT_EQ(lines[2], "Build time: " + std::string(BuildTime()));
  auto built = base::ParseRFC3339(std::string(BuildTime()));
  ASSERT_TRUE(built) << BuildTime();
  EXPECT_LE(built->time, base::Now());
  EXPECT_THAT(lines[2], ::testing::MatchesRegex(R"(Build time: [0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9:]{8}Z)"));
  EXPECT_THAT(lines[3], ::testing::MatchesRegex("Git commit: [0-9a-f]{40}"));
  EXPECT_EQ(lines[4], "OS/Arch: linux/amd64");
}

TEST(RootTest, FlagsHelpAndGroups) {
  RootHarness h;
  ASSERT_EQ(h.Run({"--help"}), 0);
  const std::string help = h.out.str();
  for (const char* want :
       {"Usage:\n  talmo [command]\n", "  vuz            Manage VUZ nodes and operations\n",
        "      --config string        config file (default is $HOME/.talmo.yaml)\n",
        "      --no-animations        disable UI animations\n",
        "      --log-level string     set logging level (debug, info, warn, error) (default \"info\")\n",
        "Use \"talmo [command] --help\" for more information about a command.\n"})
    EXPECT_NE(help.find(want), std::string::npos) << want;
  // Help never runs the initialiser: no policies were seeded.
  EXPECT_FALSE(std::filesystem::exists(h.home() / "xdg"));

  RootHarness g;
  ASSERT_EQ(g.Run({"vuz"}), 0);
  EXPECT_EQ(g.out.str().rfind("Manage VUZ (Deterministic Validation Environment) nodes including "
                              "browser VUZ registration, listing, and status checks.\n", 0), 0u);
}

TEST(RootTest, SharedArgumentChecks) {
  cli::Command c("x", "");
  EXPECT_TRUE(ExactOneArg()(c, {"a"}));
  EXPECT_FALSE(ExactTwoArgs()(c, {"a"}));
  EXPECT_FALSE(MaxOneArg()(c, {"a", "b"}));
  EXPECT_TRUE(MaxTwoArgs()(c, {"a", "b"}));
  EXPECT_FALSE(MinOneArg()(c, {}));
  EXPECT_EQ(OneOrTwoArgs()(c, {}).error().Text(), "accepts between 1 and 2 arg(s), received 0");
}

}  // namespace
}  // namespace talmo::cmd
