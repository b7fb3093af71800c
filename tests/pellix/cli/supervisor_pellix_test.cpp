#include "cmd/supervisor_pellix.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "harness_env.h"
#include "pellix/cli/run.h"
#include "pellix/selfcmd/selfcmd.h"

namespace talmo::cmd {
namespace {

using Words = std::vector<std::string>;

class WorkspaceArgs : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::weakly_canonical(env_.home());
    env_.env().Chdir(dir_);
  }
  std::string Under(const std::string& rel) { return (dir_ / rel).string(); }

  pellix::cli::clitest::HarnessEnv env_;
  std::filesystem::path dir_;
};

TEST_F(WorkspaceArgs, MissingOptionsGoFirst) {
  const std::string d = dir_.string();
  EXPECT_EQ(workspacePellixArgs({}),
            (Words{"--cwd", d, "--session-root", Under(".talmo/pellix"), "--chat-db", Under(".talmo/ui/chat.db")}));
  EXPECT_EQ(workspacePellixArgs({"--cwd=/x/y/../z", "a", "b"}),
            (Words{"--session-root", "/x/z/.talmo/pellix", "--chat-db", "/x/z/.talmo/ui/chat.db", "--cwd=/x/y/../z",
                   "a", "b"}));
  EXPECT_EQ(workspacePellixArgs({"--cwd"}),
            (Words{"--session-root", Under(".talmo/pellix"), "--chat-db", Under(".talmo/ui/chat.db"), "--cwd"}));
  EXPECT_EQ(workspacePellixArgs({"--session-root", "/s", "-p", "hi"}),
            (Words{"--cwd", d, "--chat-db", Under(".talmo/ui/chat.db"), "--session-root", "/s", "-p", "hi"}));
  EXPECT_EQ(workspacePellixArgs({"--cwd", "sub", "--chat-db=/c"}),
            (Words{"--session-root", Under("sub/.talmo/pellix"), "--cwd", "sub", "--chat-db=/c"}));
  // The harness's pack, verify and inspect subcommands take none of the three options either.
  for (const char* first : {"update", "telegram-bot", "tg", "bot", "ext", "run", "pack", "verify", "inspect"}) {
    EXPECT_EQ(workspacePellixArgs({first, "--x"}), (Words{first, "--x"})) << first;
  }
  EXPECT_EQ(workspacePellixArgs({"packs"}).front(), "--cwd");
  // The harness reads "rpc" as its mode only as the first word, so the options go after it.
  EXPECT_EQ(workspacePellixArgs({"rpc", "--model", "m"}),
            (Words{"rpc", "--cwd", d, "--session-root", Under(".talmo/pellix"), "--chat-db", Under(".talmo/ui/chat.db"),
                   "--model", "m"}));
  EXPECT_EQ(workspacePellixArgs({"hi", "rpc"}).back(), "rpc");
}

TEST(FlagValue, FirstMatchWins) {
  EXPECT_EQ(flagValue({"--cwd", "a", "--cwd", "b"}, "--cwd"), std::make_pair(std::string("a"), true));
  EXPECT_EQ(flagValue({"x", "--cwd=b", "--cwd", "c"}, "--cwd"), std::make_pair(std::string("b"), true));
  EXPECT_EQ(flagValue({"--cwd"}, "--cwd"), std::make_pair(std::string(), true));
  EXPECT_EQ(flagValue({"--cwdx", "a"}, "--cwd"), std::make_pair(std::string(), false));
}

// `talmo supervisor ...` and `talmo supervisor pellix ...` reach the harness with the fitted words;
// the self-invocation prefix is in place only while it runs.
TEST_F(WorkspaceArgs, CommandsReachTheHarness) {
  pellix::cli::Hooks saved = pellix::cli::RunHooks();
  pellix::cli::Args seen;
  int runs = 0;
  pellix::cli::RunHooks() = pellix::cli::Hooks{};
  pellix::cli::RunHooks().prepare_catalog = [] {};
  pellix::cli::RunHooks().print = [&](const base::Context&, std::string_view version,
                                     const pellix::cli::Args& a) -> base::Result<void> {
    seen = a;
    EXPECT_EQ(pellix::selfcmd::Prefix(), (Words{"supervisor", "pellix"}));
    ++runs;
    EXPECT_EQ(version, "0.0.0");
    return {};
  };
  for (const Words& words : {Words{"supervisor", "pellix", "-p", "hi", "--model", "m"},
                             Words{"supervisor", "tui", "-p", "hi", "--model", "m"},
                             Words{"supervisor", "-p", "hi", "--model", "m"}}) {
    SCOPED_TRACE(::testing::PrintToString(words));
    cli::Command root("talmo", "test root");
    SupervisorCommand(root).AddCommand(NewSupervisorPellixCommand());
    root.SetArgs(words);
    seen = {};
    ASSERT_TRUE(root.Execute().has_value());
    EXPECT_EQ(seen.Prompt, "hi");
    EXPECT_EQ(seen.Model, "m");
    EXPECT_EQ(seen.CWD, dir_.string());
    EXPECT_EQ(seen.SessionRoot, Under(".talmo/pellix"));
    EXPECT_EQ(seen.ChatDB, Under(".talmo/ui/chat.db"));
  }
  EXPECT_EQ(runs, 3);
  EXPECT_NE(pellix::selfcmd::Prefix(), (Words{"supervisor", "pellix"}));
  pellix::cli::RunHooks() = saved;
}

// `talmo supervisor pellix --help` is asked-for help: all of it on standard output, so it pages,
// and its examples name the command the user types.
TEST_F(WorkspaceArgs, HelpGoesToStandardOutputUnderTheTypedName) {
  cli::Command root("talmo", "test root");
  SupervisorCommand(root).AddCommand(NewSupervisorPellixCommand());
  root.SetArgs({"supervisor", "pellix", "--help"});
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  const bool ok = root.Execute().has_value();
  const std::string out = ::testing::internal::GetCapturedStdout();
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(ok);
  EXPECT_EQ(err, "");
  EXPECT_NE(out.find("pellix. yet another coding agent harness."), std::string::npos) << out;
  EXPECT_NE(out.find("  talmo supervisor pellix ext list"), std::string::npos) << out;
  EXPECT_EQ(out.find("  pellix "), std::string::npos) << out;
  EXPECT_EQ(pellix::selfcmd::CommandName(), "pellix");  // outside the host's run
}

// Without a terminal only the interactive mode stops, at once and naming the headless modes; the
// headless modes, the answers that need no screen and the subcommand families go on.
TEST(RequireTerminal, OnlyTheInteractiveModeNeedsOne) {
  const struct {
    Words args;
    bool stops;
  } cases[] = {
      {{}, true},
      {{"fix the build"}, true},
      {{"--model", "m", "-c"}, true},
      {{"-p", "fix the build"}, false},
      {{"--print", "x"}, false},
      {{"--json", "x"}, false},
      {{"rpc"}, false},
      {{"--rpc"}, false},
      {{"--help"}, false},
      {{"--version"}, false},
      {{"--list-models"}, false},
      {{"ext", "list"}, false},
      {{"update", "--check"}, false},
      {{"--no-such-flag"}, false},  // the harness reports it with its help
  };
  for (const auto& c : cases) {
    auto r = requireTerminalForInteractive(c.args, /*terminal=*/false);
    EXPECT_EQ(!r.has_value(), c.stops) << ::testing::PrintToString(c.args);
    if (!r) {
      EXPECT_NE(r.error().Text().find("-p \"<prompt>\""), std::string::npos) << r.error().Text();
      EXPECT_NE(r.error().Text().find("rpc (a JSON-RPC loop"), std::string::npos) << r.error().Text();
    }
    EXPECT_TRUE(requireTerminalForInteractive(c.args, /*terminal=*/true).has_value());
  }
}

}  // namespace
}  // namespace talmo::cmd
