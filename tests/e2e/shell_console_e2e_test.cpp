// The shell's console running the built program's own commands through the command runner, in the
// active workspace's directory, as a user typing into the console would.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "base/fs.h"
#include "cmd/execute.h"
#include "support/tree_paths.h"
#include "ui/screens/shell.h"

namespace talmo {
namespace {

namespace fs = std::filesystem;

// Types two lines into a shell model's console and runs each against the built binary. The model
// is given a hook that records the directory it was asked to use and then starts the real program
// there, so one call checks both the routing and the output. The hook writes to a local by
// reference, which therefore has to outlive the model.
TEST(ShellConsoleE2E, ConsoleLinesRunTheBuiltProgram) {
  base::fs::TempDir tmp{"talmo-console-e2e"};
  fs::create_directories(tmp.path() / "work");
  screens::ShellHookSet hooks;
  std::string ranIn;
  hooks.ExecuteCLIHook = [&](const base::Context& ctx, const std::vector<std::string>& args, const std::string& dir,
                             std::string* out) {
    ranIn = dir;
    return cmd::RunExecutableWithOutputAt(ctx, testsupport::BinaryDir() / "talmo", args, dir, out);
  };
  screens::BruxShellModel m("dark", (tmp.path() / "agents.json").string(), {}, hooks);
  m.eventStore.reset();
  // Both the launch directory and the first session's directory are set, so the directory check
  // below holds whichever of them the console reads.
  m.launchCWD = m.sessions[0].session.cwd = (tmp.path() / "work").string();

  auto run = [&](const std::string& line) {
    auto cmd = m.handleConsoleEnter(line);
    EXPECT_TRUE(cmd) << line;
    // Entering a line only yields a command; nothing is known of its result until it is called
    // here, on the test's own thread.
    auto msg = cmd(base::Context::Background());
    const auto* res = msg.App<screens::terminalResultMsg>();
    EXPECT_NE(res, nullptr) << line;
    return res != nullptr ? *res : screens::terminalResultMsg{};
  };

  const auto version = run("version");
  // The streamed text is evaluated only when the expectation fails, so the error is not
  // dereferenced when it is empty.
  EXPECT_FALSE(version.err) << version.err->Text();
  EXPECT_NE(version.output.find("linux/amd64"), std::string::npos) << version.output;
  EXPECT_EQ(ranIn, (tmp.path() / "work").string());

  const auto unknown = run("no-such-command --flag");
  ASSERT_TRUE(unknown.err);
  EXPECT_NE(unknown.output.find("unknown command"), std::string::npos) << unknown.output;
}

}  // namespace
}  // namespace talmo
