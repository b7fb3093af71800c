#include "cmd/execute.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <sstream>

#include "base/fs.h"
#include "base/sync.h"
#include "root_harness.h"
#include "support/fake_exec.h"

namespace talmo::cmd {
namespace {

using testing::RootHarness;
using namespace std::chrono_literals;

TEST(ExecuteTest, UnknownCommandPrintsErrorUsageAndMessageAgain) {
  RootHarness h;
  EXPECT_EQ(h.Run({"frobnicate"}), 1);
  EXPECT_EQ(h.out.str(), "unknown command \"frobnicate\" for \"talmo\"\n");
  EXPECT_EQ(h.err.str().rfind("Error: unknown command \"frobnicate\" for \"talmo\"\nUsage:\n  talmo [command]\n", 0),
            0u)
      << h.err.str();
}

// Runs a command failing with `err`; what it wrote on standard output and standard error.
std::pair<std::string, std::string> FailWith(const base::Error& err) {
  cli::Command root("prog", "");
  auto say = std::make_unique<cli::Command>("say", "");
  say->silence_usage = true;
  say->handler = [&err](cli::Command&, const std::vector<std::string>&) -> base::Result<void> {
    return base::Fail(err);
  };
  root.AddCommand(std::move(say));
  std::ostringstream out, err_out;
  root.SetOut(&out);
  root.SetErr(&err_out);
  root.SetArgs({"say"});
  EXPECT_EQ(ExecuteCommand(root), 1);
  return {out.str(), err_out.str()};
}

// A failure often carries a server's message: the failure line and the repeat on standard output
// hold none of its sequences (clipboard write, screen erase, colours, C1 controls).
TEST(ExecuteTest, FailureLinesShowOutsideTextPlain) {
  const auto [out, err] = FailWith(base::Wrap(
      "failed to connect", base::Error("denied\x1b]52;c;ZXZpbA==\x07\x1b[2J\x1b[31mred\x1b[0m\tend\xc2\x9b" "2J")));
  EXPECT_EQ(err, "Error: failed to connect: deniedred\tend2J\n");
  EXPECT_EQ(out, "failed to connect: deniedred\tend2J\n");
}

// Text inside an error never stands at column 0 where talmo's own lines start: every line after
// the first is indented, on the failure line and on its repeat, whatever the lines hold.
TEST(ExecuteTest, NoLineInsideAnErrorStartsAtColumnZero) {
  const std::string forged = "FORGED: certified commit 0000 with proof sha256:00";
  struct Case {
    std::string text;
    std::string shown;
  };
  const std::vector<Case> cases = {
      {"push refused: \n" + forged, "push refused: \n  " + forged},
      {"a\r\n" + forged + "\n\nb\n", "a\n  " + forged + "\n\n  b\n"},
      {"a\n\x1b[2J" + forged, "a\n  " + forged},
      {"a\n\t" + forged, "a\n  \t" + forged},
      {"one line", "one line"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto [out, err] = FailWith(base::Wrap("gateway", base::Error(c.text)));
    EXPECT_EQ(err, "Error: gateway: " + c.shown + "\n");
    EXPECT_EQ(out, "gateway: " + c.shown + "\n");
  }
}

TEST(ExecuteTest, WrongArgumentCountHasRunTheInitialiserFirst) {
  RootHarness h;
  EXPECT_EQ(h.Run({"completion", "bash", "extra"}), 1);
  EXPECT_EQ(h.out.str(), "unknown command \"extra\" for \"talmo completion bash\"\n");
  EXPECT_TRUE(std::filesystem::exists(h.home() / "xdg" / "talmo" / "policies"));
}

TEST(ExecuteWithOutputAtTest, CombinedOutputTrailingLineBreaksAndExitStatus) {
  testsupport::FakeExecDir fakes;
  testsupport::FakeProgram prog;
  prog.script = "pwd; printf 'to-stderr\\n' >&2";
  prog.stdout_text = "last\r\n\r\n";
  prog.exit_status = 2;
  fakes.Add("child", prog);
  base::fs::TempDir dir;

  std::string out = "stale";
  auto r = RunExecutableWithOutputAt(base::Context::Background(), fakes.dir() / "child", {"a b", "c"}, dir.path().string(), &out);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(base::ErrorKind::kExitStatus));
  EXPECT_EQ(r.error().Find(base::ErrorKind::kExitStatus)->exit_status(), 2);
  EXPECT_EQ(out, std::filesystem::canonical(dir.path()).string() + "\nto-stderr\nlast");
  auto calls = fakes.Calls("child");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].args, (std::vector<std::string>{"a b", "c"}));  // no shell, no quoting

  prog.exit_status = 0;
  prog.script.clear();
  prog.stdout_text = "ok\n\r\n\n";
  fakes.Add("child", prog);
  ASSERT_TRUE(RunExecutableWithOutputAt(base::Context::Background(), fakes.dir() / "child", {}, dir.path().string(), &out));
  EXPECT_EQ(out, "ok");

  auto missing = RunExecutableWithOutputAt(base::Context::Background(), fakes.dir() / "nope", {}, dir.path().string(), &out);
  ASSERT_FALSE(missing);
  EXPECT_FALSE(missing.error().Is(base::ErrorKind::kExitStatus));
  EXPECT_EQ(out, "");
}

// The shell's end ends a command it started: the child is interrupted (as a supervisor run must
// be, to stop its agents) and what it printed on the way out comes back with the context's error.
TEST(ExecuteWithOutputAtTest, TheContextsEndInterruptsTheChild) {
  testsupport::FakeExecDir fakes;
  base::fs::TempDir dir;
  const auto ready = dir.path() / "ready";
  testsupport::FakeProgram prog;
  prog.script = "trap 'echo interrupted; exit 0' INT; touch '" + ready.string() +
                "'; while :; do sleep 0.05; done";
  fakes.Add("child", prog);
  const base::Context ctx = base::Context::WithCancel(base::Context::Background());
  std::string out;
  base::Result<void> r;
  {
    base::TaskGroup g;
    g.Go([&] { r = RunExecutableWithOutputAt(ctx, fakes.dir() / "child", {}, dir.path().string(), &out); });
    const base::Context limit = base::Context::WithTimeout(base::Context::Background(), 20s);
    while (!std::filesystem::exists(ready) && !limit.WaitFor(std::chrono::milliseconds(5))) {
    }
    ctx.Cancel();
  }
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), base::ErrorKind::kCanceled);
  EXPECT_EQ(out, "interrupted");
}

TEST(ExecuteWithOutputAtTest, RunsTheProgramsOwnExecutable) {
  base::fs::TempDir dir;
  std::string out;
  // This test binary is the running executable: list one of its own tests.
  ASSERT_TRUE(ExecuteWithOutputAt(base::Context::Background(), {"--gtest_list_tests", "--gtest_filter=ShellTest.*"},
                                  dir.path().string(), &out));
  EXPECT_TRUE(out.ends_with("\nShellTest.\n  NeedsATerminal")) << out;
}

TEST(ShellTest, NeedsATerminal) {
  // Standard input from /dev/null for the call, whatever the test runner gave us.
  const int saved = ::dup(0);
  const int null = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(saved, 0);
  ASSERT_GE(null, 0);
  ::dup2(null, 0);
  auto r = RunInteractiveShell();
  ::dup2(saved, 0);
  ::close(null);
  ::close(saved);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "the interactive shell needs a terminal on standard input and output");
}

}  // namespace
}  // namespace talmo::cmd
