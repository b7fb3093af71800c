// `meshledger` in-process through the root: which meshledger-cli is taken, the terminal each
// environment opens it in, the tool run in this console, and the status report. Fake tools on a
// temporary PATH record their arguments; the window launcher is replaced by a recorder.
#include <gtest/gtest.h>

#include <regex>

#include "cmd/meshledger.h"
#include "root_harness.h"
#include "support/fake_exec.h"

namespace talmo::cmd {
namespace {

namespace stdfs = std::filesystem;
using testsupport::FakeExecDir;
using testsupport::FakeProgram;

// Redirects the command's two hooks, where the program lies and how a window is opened, and builds
// PATH from fake tools. The command then runs in full through the root while no real terminal
// opens.
class MeshledgerCommandsTest : public ::testing::Test {
 protected:
  MeshledgerCommandsTest() {
    // Must come before the assignments below, since the destructor puts this copy back.
    saved = meshledgerHooks();
    // Created up front because Place() makes a symlink in it, and that fails when the parent
    // directory does not exist.
    stdfs::create_directories(app() / "bin");
    meshledgerHooks().executable = [this]() -> base::Result<stdfs::path> { return app() / "talmo"; };
    // Records the command line before it reports any failure, so a test can inspect the attempt
    // even when launchError makes it fail.
    meshledgerHooks().launch = [this](const std::vector<std::string>& argv) -> base::Result<void> {
      launched.push_back(argv);
      if (!launchError.empty()) return base::Fail(launchError);
      return {};
    };
    h.env.Set("PATH", fakes.PathValue(""));
    // A TERMINAL or TMUX inherited from whoever runs the tests would otherwise decide which
    // terminal is chosen.
    h.env.Unset("TERMINAL");
    h.env.Unset("TMUX");
  }
  // The replaced hooks hold a pointer to this fixture, so they must not remain in place once it is
  // gone.
  ~MeshledgerCommandsTest() override { meshledgerHooks() = saved; }

  stdfs::path app() const { return h.home() / "app"; }
  // `at` (next to the program) runs the fake `fake`, so the recorded name tells which one ran.
  void Place(const stdfs::path& at, const std::string& fake, const FakeProgram& p = {}) {
    fakes.Add(fake, p);
    // For example, Place(app() / "bin" / "meshledger-cli", "in-bin") makes the bin copy record its
    // calls under "in-bin", though the command ran it as meshledger-cli.
    stdfs::create_symlink(fakes.dir() / fake, at);
  }
  std::vector<std::string> Ran() const {
    std::vector<std::string> names;
    for (const auto& c : fakes.Calls()) names.push_back(c.name);
    return names;
  }

  MeshledgerHooks saved;
  FakeExecDir fakes;
  std::vector<std::vector<std::string>> launched;
  // Empty lets the launch succeed; any other text becomes the error that the launch hook returns.
  std::string launchError;
  testing::RootHarness h;
};

// Adds candidates from the weakest to the strongest: PATH, then next to the program, then bin.
// Each lookup must pick the newcomer while the earlier ones still exist.
TEST_F(MeshledgerCommandsTest, TheToolNextToTheProgramWinsOverPath) {
  fakes.Add("meshledger-cli");
  // Only the exact name counts: no extension is tried.
  h.Write(app() / "meshledger-cli.exe", "#!/bin/sh\n");

  // The fallback is the bare name, not a resolved path; finding it on PATH is left to the moment
  // it is run.
  EXPECT_EQ(getMeshledgerBinaryPath(), "meshledger-cli");
  EXPECT_NE(h.Log().find("Meshledger CLI binary not found in expected locations, using PATH lookup"), std::string::npos);

  Place(app() / "meshledger-cli", "beside");
  EXPECT_EQ(getMeshledgerBinaryPath(), (app() / "meshledger-cli").string());
  Place(app() / "bin" / "meshledger-cli", "in-bin");
  EXPECT_EQ(getMeshledgerBinaryPath(), (app() / "bin" / "meshledger-cli").string());
  ASSERT_EQ(h.Run({"meshledger", "exec", "graph"}), 0);
  EXPECT_EQ(Ran(), std::vector<std::string>{"in-bin"});

  // Both placed copies are still there, but without the program's own location there is nowhere to
  // look for them, so the bare name comes back.
  meshledgerHooks().executable = []() -> base::Result<stdfs::path> { return base::Fail("no /proc"); };
  EXPECT_EQ(getMeshledgerBinaryPath(), "meshledger-cli");
  EXPECT_NE(h.Log().find("Could not determine executable path: no /proc"), std::string::npos) << h.Log();
}

TEST_F(MeshledgerCommandsTest, ExecRunsTheToolWithTheArgumentsAndAlwaysSucceeds) {
  fakes.Add("meshledger-cli");
  ASSERT_EQ(h.Run({"meshledger", "graph", "stats"}), 0) << h.err.str();
  // The "--" ends flag parsing, so --version goes to the tool. The last argument arrives whole and
  // unexpanded, which shows that no shell takes part.
  ASSERT_EQ(h.Run({"meshledger", "exec", "--", "--version", "a b;$(x)"}), 0) << h.err.str();
  auto calls = fakes.Calls("meshledger-cli");
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].args, (std::vector<std::string>{"graph", "stats"}));
  EXPECT_EQ(calls[1].args, (std::vector<std::string>{"--version", "a b;$(x)"}));
  // The printed line joins arguments with spaces and hides where each one ends; that is why the
  // recorded arguments are compared separately above.
  EXPECT_EQ(h.out.str(),
            "Executing Meshledger CLI: meshledger-cli [graph stats]\n"
            "Executing Meshledger CLI: meshledger-cli [--version a b;$(x)]\n");

  h.out.str("");
  // Replaces the tool by one that exits with 3. The status appears in the output, while the
  // command itself still returns 0.
  fakes.Add("meshledger-cli", 3);
  ASSERT_EQ(h.Run({"meshledger", "exec", "graph"}), 0);
  EXPECT_EQ(h.out.str(),
            "Executing Meshledger CLI: meshledger-cli [graph]\n"
            "Error executing Meshledger CLI command: exit status 3\n");

  // The earlier calls are dropped so that an empty list means this run, refused for having no
  // arguments, started nothing.
  fakes.ClearCalls();
  EXPECT_EQ(h.Run({"meshledger", "exec"}), 1);
  EXPECT_TRUE(fakes.Calls().empty());
}

TEST_F(MeshledgerCommandsTest, TheTerminalEachEnvironmentOpens) {
  const std::string tool = (app() / "bin" / "meshledger-cli").string();
  Place(tool, "tool");
  struct Case {
    std::vector<std::string> fakes;
    // An empty optional stands for a variable that is not set.
    std::optional<std::string> terminal, tmux;
    std::vector<std::string> want;
  };
  // The cases show the order of choice: an installed TERMINAL, x-terminal-emulator, xterm, and
  // tmux last. The third sets TMUX and still gets xterm. tmux also takes the tool in its own way,
  // after "new-window --" instead of "-e".
  const std::vector<Case> cases = {
      {{"kitty", "x-terminal-emulator", "xterm"}, "kitty", {}, {"kitty", "-e", tool}},
      // A TERMINAL that is not installed falls through to the system's choice.
      {{"x-terminal-emulator", "xterm"}, "gone-term", {}, {"x-terminal-emulator", "-e", tool}},
      {{"xterm", "tmux"}, {}, "/tmp/tmux-1/default,1,0", {"xterm", "-e", tool}},
      {{"tmux"}, {}, "/tmp/tmux-1/default,1,0", {"tmux", "new-window", "--", tool}},
  };
  for (const Case& c : cases) {
    // Removes all four first, so that a terminal left from the case before cannot win.
    for (const char* name : {"kitty", "x-terminal-emulator", "xterm", "tmux"}) fakes.Remove(name);
    for (const auto& name : c.fakes) fakes.Add(name);
    h.env.Set("TERMINAL", c.terminal);
    h.env.Set("TMUX", c.tmux);
    launched.clear();
    h.out.str("");
    ASSERT_EQ(h.Run({"meshledger"}), 0);
    ASSERT_EQ(launched.size(), 1u) << c.want[0];
    EXPECT_EQ(launched[0], c.want);
    EXPECT_EQ(h.out.str(), "Opening Meshledger CLI in new terminal...\nBinary path: " + tool +
                               "\nMeshledger CLI terminal opened successfully!\n");
  }

  // No terminal at all (tmux installed but not running it), then a launcher that fails.
  for (const char* name : {"x-terminal-emulator", "xterm"}) fakes.Remove(name);
  h.env.Unset("TMUX");
  launched.clear();
  h.out.str("");
  // Failing to open a terminal is reported in the output together with the path to run by hand,
  // but it is not a failing exit code. The extra argument has no effect.
  ASSERT_EQ(h.Run({"meshledger", "terminal", "ignored"}), 0);
  EXPECT_TRUE(launched.empty());
  EXPECT_EQ(h.out.str(), "Opening Meshledger CLI in new terminal...\nBinary path: " + tool +
                             "\nError opening Meshledger CLI terminal: no terminal emulator found (set TERMINAL, or run "
                             "inside tmux)\nTry running the Meshledger CLI directly: " + tool + "\n");
  fakes.Add("xterm");
  // xterm is now found, so the failure comes from the launch hook and not from the search.
  launchError = "start xterm: permission denied";
  h.out.str("");
  ASSERT_EQ(h.Run({"meshledger", "terminal"}), 0);
  EXPECT_NE(h.out.str().find("\nError opening Meshledger CLI terminal: start xterm: permission denied\n"
                             "Try running the Meshledger CLI directly: " + tool + "\n"),
            std::string::npos)
      << h.out.str();
}

TEST_F(MeshledgerCommandsTest, StatusDescribesTheToolItFound) {
  // The tool on PATH does not count: status looks the bare name up in the working directory.
  fakes.Add("meshledger-cli");
  ASSERT_EQ(h.Run({"meshledger", "status"}), 0);
  EXPECT_EQ(h.out.str(),
            "Meshledger CLI Status\n====================\nBinary Path: meshledger-cli\n"
            "Status: \u274C Not found (stat meshledger-cli: no such file or directory)\n"
            "\nTo install the Meshledger CLI binary:\n"
            "1. Run the step of the network's source tree that syncs its prebuilt executables\n"
            "2. Or build the Meshledger tool from its own source tree into the bin directory next to this program, "
            "named meshledger-cli\n");
  EXPECT_TRUE(fakes.Calls().empty());

  const std::string tool = (app() / "bin" / "meshledger-cli").string();
  // The fake writes "noise" to stderr and puts a terminal title sequence in its help. Neither may
  // show in the report: the version comes from stdout alone, and the help line is reduced to "
  // graph".
  Place(tool, "tool",
        FakeProgram{.script = "case \"$1\" in --version) printf 'meshledger-cli 1.4.0\\n'; printf 'noise' >&2;;\n"
                              "--help) printf 'Usage:\\n  \\033]0;owned\\007graph\\n'; exit 0;; esac"});
  h.out.str("");
  ASSERT_EQ(h.Run({"meshledger", "status"}), 0);
  // The size of the script itself, not of the link to it, because status follows the symlink.
  const auto size = stdfs::file_size(fakes.dir() / "tool");
  // The size and permissions are fixed. Just the digits of the modification time are left open,
  // which is why this is a pattern and not a plain comparison.
  const std::regex want("Meshledger CLI Status\n====================\nBinary Path: " + tool +
                        "\nStatus: \u2705 Found \\(size: " + std::to_string(size) +
                        " bytes\\)\nPermissions: -rwxr-xr-x\nModified: \\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\n"
                        "\nVersion Information:\nVersion: meshledger-cli 1.4.0\n"
                        "\nAvailable Commands:\nUsage:\n  graph\n");
  EXPECT_TRUE(std::regex_match(h.out.str(), want)) << h.out.str();
  auto calls = fakes.Calls("tool");
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].args, std::vector<std::string>{"--version"});
  EXPECT_EQ(calls[1].args, std::vector<std::string>{"--help"});

  // Both queries now fail with status 2. Each section reports its own failure, so an unreadable
  // version does not keep the help from being tried.
  fakes.Add("tool", 2);
  h.out.str("");
  ASSERT_EQ(h.Run({"meshledger", "status"}), 0);
  EXPECT_NE(h.out.str().find("\nVersion Information:\nVersion: \u274C Could not retrieve (exit status 2)\n"
                             "\nAvailable Commands:\nHelp: \u274C Could not retrieve (exit status 2)\n"),
            std::string::npos)
      << h.out.str();
}

}  // namespace
}  // namespace talmo::cmd
