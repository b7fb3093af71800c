// `talmo shell` run as a user runs it: the start-up initialiser and the root's flags apply, then
// the shell launch, given no terminal, fails the way the program without arguments does, as a
// command error.
#include <gtest/gtest.h>

#include <filesystem>

#include "base/fs.h"
#include "base/proc.h"
#include "support/fake_exec.h"
#include "support/tree_paths.h"

namespace talmo {
namespace {

namespace fs = std::filesystem;

// Starts the built binary as a child process in a temporary directory and compares its exit status
// and both output streams with what a user should see. The fixture prepares the directory and the
// fake executables first, and each run is reduced to one plain result for the tests to inspect.
struct Ran {
  int status = -1;
  std::string out, err;
};

class ShellE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(work());
    fakes.Add("npm");
  }
  fs::path work() const { return tmp.path() / "work"; }

  // Puts the binary's path ahead of the arguments, so {"shell", "--help"} becomes a three-element
  // argv. HOME and XDG_CONFIG_HOME point into the temporary directory, which keeps the developer's
  // own configuration out of the result.
  Ran Talmo(std::vector<std::string> args) {
    base::proc::Command c;
    c.argv = {(testsupport::BinaryDir() / "talmo").string()};
    c.argv.insert(c.argv.end(), args.begin(), args.end());
    c.env = std::vector<std::string>{"HOME=" + tmp.path().string(), "XDG_CONFIG_HOME=" + (tmp.path() / "xdg").string(),
                                     "PATH=" + fakes.PathValue()};
    c.dir = work();
    base::proc::Output partial;
    auto r = base::proc::Run(base::Context::Background(), c, &partial);
    // When the call yields no result, whatever was gathered in the partial output is reported, so
    // a failed run can still be checked.
    const base::proc::Output& o = r ? *r : partial;
    return Ran{o.exit_status, o.out, o.err};
  }

  base::fs::TempDir tmp{"talmo-shell-e2e"};
  testsupport::FakeExecDir fakes;
};

TEST_F(ShellE2ETest, TheShellCommandTakesItsFlagsAndNeedsATerminal) {
  // The first element names its type because the nested braces after it cannot be deduced by
  // themselves. The last case shows that extra words are accepted: it must reach the same terminal
  // error.
  for (std::vector<std::string> args : {std::vector<std::string>{"shell"},
                                        {"shell", "--theme", "brux", "--no-graphics", "--registry-file", "agents.json"},
                                        {"shell", "anything", "else"}}) {
    Ran r = Talmo(args);
    EXPECT_EQ(r.status, 1) << args.size();
    ASSERT_TRUE(r.out.ends_with("\n")) << r.out;
    // Dropping the newline lets the same text be matched in both streams: bare on standard output,
    // then after "Error: " and before the usage on standard error.
    const std::string message = r.out.substr(0, r.out.size() - 1);
    EXPECT_EQ(message, "the interactive shell needs a terminal on standard input and output") << r.out;
    EXPECT_NE(r.err.find("Error: " + message + "\nUsage:\n  talmo shell [flags]\n"), std::string::npos) << r.err;
  }
}

TEST_F(ShellE2ETest, HelpDescribesTheShellAndItsRegistryFlag) {
  Ran r = Talmo({"shell", "--help"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("Launch the TALMO Brux Shell \u2014 a three-panel terminal interface with\n"), std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("--registry-file string"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Path to the agent registry file"), std::string::npos) << r.out;

  Ran list = Talmo({"--help"});
  EXPECT_NE(list.out.find("Launch the VUVAZODI Brux Shell TUI"), std::string::npos) << list.out;
}

}  // namespace
}  // namespace talmo
