// The built binary reaches the harness command line through `talmo supervisor pellix` (and its
// aliases, and `supervisor` alone): version and help answered by the harness, a bad flag after
// the help screen, and the catalogue preparation repairing config.json before --list-models.
#include <gtest/gtest.h>

#include "base/fs.h"
#include "base/proc.h"
#include "support/tree_paths.h"

namespace talmo {
namespace {

namespace stdfs = std::filesystem;

class PellixE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = stdfs::canonical(tmp.path());
    home = dir / "home";
    pellix_home = dir / "pellix";
    stdfs::create_directories(home);
  }

  base::proc::Output Talmo(std::vector<std::string> args,
                           const base::Context& ctx = base::Context::Background()) {
    base::proc::Command c;
    c.argv = {(testsupport::BinaryDir() / "talmo").string()};
    c.argv.insert(c.argv.end(), args.begin(), args.end());
    // No provider credentials and no network: the background refresh finds nothing to ask.
    c.env = std::vector<std::string>{"HOME=" + home.string(), "XDG_CONFIG_HOME=" + (home / "xdg").string(),
                                     "PELLIX_HOME=" + pellix_home.string(), "PATH=/usr/bin:/bin"};
    c.dir = dir;
    base::proc::Output partial;
    auto r = base::proc::Run(ctx, c, &partial);
    return r ? *r : partial;
  }

  base::fs::TempDir tmp{"talmo-pellix-e2e"};
  stdfs::path dir, home, pellix_home;
};

TEST_F(PellixE2ETest, VersionThroughEveryWayIn) {
  for (const std::vector<std::string>& words : {std::vector<std::string>{"supervisor", "pellix", "--version"},
                                                 {"supervisor", "tui", "-v"},
                                                 {"supervisor", "--version", "--list-models"}}) {
    auto o = Talmo(words);
    EXPECT_EQ(o.exit_status, 0) << o.err;
    EXPECT_EQ(o.out, "pellix 0.0.0\n");
  }
}

TEST_F(PellixE2ETest, BadFlagAfterPlainHelpScreen) {
  auto o = Talmo({"supervisor", "pellix", "--model"});
  EXPECT_NE(o.exit_status, 0);
  EXPECT_EQ(o.out, "--model requires a value\n");  // the program's entry repeats the error there
  EXPECT_NE(o.err.find("\npellix. yet another coding agent harness.\n"), std::string::npos) << o.err;
  std::string rule;
  for (int i = 0; i < 96; ++i) rule += "─";
  EXPECT_NE(o.err.find("\nmodes\n" + rule + "\n  talmo supervisor pellix\n    interactive tui\n\n"), std::string::npos)
      << o.err;
  EXPECT_EQ(o.err.find('\x1b'), std::string::npos);
  EXPECT_NE(o.err.find("Error: --model requires a value\n"), std::string::npos) << o.err;

  // Asked for, the help is the whole of standard output (so it pages) and nothing else.
  auto help = Talmo({"supervisor", "pellix", "--help"});
  EXPECT_EQ(help.exit_status, 0) << help.err;
  EXPECT_EQ(help.err, "");
  EXPECT_NE(help.out.find("\npellix. yet another coding agent harness.\n"), std::string::npos) << help.out;
  EXPECT_NE(help.out.find("\n  talmo supervisor pellix ext list\n"), std::string::npos) << help.out;
}

TEST_F(PellixE2ETest, ListModelsAfterConfigRepair) {
  stdfs::create_directories(pellix_home);
  ASSERT_TRUE(base::fs::WriteFile(pellix_home / "config.json", R"({"provider":"bedrock","model":"x"})").has_value());
  auto o = Talmo({"supervisor", "pellix", "--list-models"});
  EXPECT_EQ(o.exit_status, 0) << o.err;
  EXPECT_EQ(o.out.rfind("provider ", 0), 0u) << o.out;
  EXPECT_NE(o.out.find("\nanthropic "), std::string::npos);
  EXPECT_NE(o.err.find("pellix: config.json: unknown provider \"bedrock\" reset to \"anthropic\"\n"), std::string::npos)
      << o.err;
  auto saved = base::fs::ReadFile(pellix_home / "config.json");
  ASSERT_TRUE(saved.has_value());
  EXPECT_EQ(*saved, "{\n  \"provider\": \"anthropic\",\n  \"model\": \"\",\n  \"reasoning\": \"\",\n  \"theme\": \"\"\n}");
}

// Without a terminal the full-screen interface would wait for keys forever: it stops at once and
// names the headless modes.
TEST_F(PellixE2ETest, InteractiveModeWithoutATerminalStopsAtOnce) {
  for (const std::vector<std::string>& words : {std::vector<std::string>{"supervisor", "pellix"},
                                                 {"supervisor"},
                                                 {"supervisor", "tui", "fix the build"}}) {
    const auto ctx = base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(60));
    auto o = Talmo(words, ctx);
    EXPECT_FALSE(ctx.Done()) << words.back() << ": still waiting";
    EXPECT_EQ(o.exit_status, 1) << o.err;
    EXPECT_NE(o.err.find("needs a terminal for its interactive mode"), std::string::npos) << o.err;
    EXPECT_NE(o.err.find("-p \"<prompt>\""), std::string::npos) << o.err;
  }
}

// Every run mode is plugged in: RPC mode without a credential fails in its set-up, before it
// writes a line of the protocol (the entry reports the error).
TEST_F(PellixE2ETest, RPCModeFailsWithoutACredentialBeforeAnyOutput) {
  auto o = Talmo({"supervisor", "pellix", "--rpc"});
  EXPECT_NE(o.exit_status, 0);
  const std::string all = o.out + o.err;
  EXPECT_EQ(all.find("not available in this build"), std::string::npos) << all;
  EXPECT_NE(all.find("no credential for anthropic; set ANTHROPIC_API_KEY, pass --api-key"), std::string::npos) << all;
  EXPECT_EQ(o.out.find('{'), std::string::npos) << o.out;
}

// The ext and update families are plugged in; the harness this program carries is a development
// build, which never replaces itself.
TEST_F(PellixE2ETest, ExtAndUpdateFamilies) {
  auto check = Talmo({"supervisor", "pellix", "update", "--check"});
  EXPECT_EQ(check.exit_status, 0) << check.err;
  EXPECT_EQ(check.out, "pellix: dev build (version 0.0.0) — `pellix update` is disabled\n");
  auto update = Talmo({"supervisor", "pellix", "update"});
  EXPECT_NE(update.exit_status, 0);
  EXPECT_NE(update.err.find("dev build (version 0.0.0): `pellix update` is disabled."), std::string::npos) << update.err;

  const stdfs::path src = dir / "src" / "hello";
  stdfs::create_directories(src);
  ASSERT_TRUE(base::fs::WriteFile(src / "extension.json", R"({"name":"hello","version":"0.1","exec":"run"})").has_value());
  auto install = Talmo({"supervisor", "pellix", "ext", "install", src.string()});
  EXPECT_EQ(install.exit_status, 0) << install.err;
  auto list = Talmo({"supervisor", "pellix", "ext", "list"});
  EXPECT_EQ(list.exit_status, 0) << list.err;
  EXPECT_NE(list.out.find("global        hello                 0.1         yes       -           " +
                          (pellix_home / "extensions" / "hello").string() + "\n"),
            std::string::npos)
      << list.out;
}

}  // namespace
}  // namespace talmo
