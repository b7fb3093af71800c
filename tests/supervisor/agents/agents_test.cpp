/*
 * Tests the agent registry, the JSON form of a spec, and the strategies that run an agent as a
 * child process. The registry and JSON tests work on values alone, while the RunTest cases start
 * fake programs that FakeExecDir puts on PATH and look at exit codes, arguments, environment and
 * errors. An ordinary exit, zero or not, comes back as a value; a failed lookup, a failed start,
 * death by signal and cancellation come back as errors. The cancellation tests run the strategy on
 * a second thread and use a FIFO to learn that the agent is up before they cancel.
 */
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "base/fs.h"
#include "base/sync.h"
#include "support/fake_exec.h"
#include "support/scoped_env.h"
#include "supervisor/agents/spec.h"
#include "supervisor/agents/strategy.h"

namespace talmo::supervisor::agents {
namespace {

using Strings = std::vector<std::string>;
using testsupport::FakeExecDir;
using testsupport::FakeProgram;
using testsupport::ScopedEnv;

Strings Names(const std::vector<AgentSpec>& specs) {
  Strings out;
  for (const AgentSpec& s : specs) out.push_back(s.Name);
  return out;
}

TEST(RegistryTest, BuiltInSpecsInTableOrder) {
  Registry r = NewRegistry();
  EXPECT_EQ(Names(r.List()), (Strings{"claude", "codex", "opencode", "hermes"}));
  // Lookup is case-sensitive.
  EXPECT_FALSE(r.Get("Claude").has_value());
  ASSERT_TRUE(r.Get("hermes").has_value());

  const std::vector<AgentSpec> want = {
      {"claude", "pty", "claude", "--dangerously-skip-permissions", "--resume", false, {}},
      {"codex", "subprocess", "codex", "--full-auto", "", false, {}},
      {"opencode", "pty", "opencode", "", "", false, {}},
      {"hermes", "subprocess", "hermes", "--yolo", "--session", true, {}},
  };
  EXPECT_EQ(DefaultSpecs(), want);
}

TEST(RegistryTest, ReRegisteringKeepsThePosition) {
  Registry r = NewRegistry();
  // A copy, so the registry keeps the old binary name until Register is called.
  AgentSpec codex = *r.Get("codex");
  codex.BinaryName = "codex-next";
  r.Register(codex);
  r.Register(AgentSpec{"aider", "subprocess", "aider", "", "", true, {}});
  // The changed codex stays second, and the new name goes to the end.
  EXPECT_EQ(Names(r.List()), (Strings{"claude", "codex", "opencode", "hermes", "aider"}));
  EXPECT_EQ(r.Get("codex")->BinaryName, "codex-next");
}

TEST(AgentSpecTest, JSONForm) {
  // Empty strings and an empty env_vars are left out, while can_commit is written even when false.
  EXPECT_EQ(EncodeAgentSpec(DefaultSpecs()[0]),
            R"({"name":"claude","transport":"pty","binary_name":"claude","yolo_flag":"--dangerously-skip-permissions",)"
            R"("session_resume_flag":"--resume","can_commit":false})");
  // The variables are given as B, A and must come out sorted as A, B, so the encoding does not
  // depend on how the spec was written.
  AgentSpec s{"opencode", "pty", "opencode", "", "", false, {{"B", "2"}, {"A", "1"}}};
  EXPECT_EQ(EncodeAgentSpec(s),
            R"({"name":"opencode","transport":"pty","binary_name":"opencode","can_commit":false,"env_vars":{"A":"1","B":"2"}})");
}

TEST(StrategyTest, OnlyExactlyPtySelectsThePtyStrategy) {
  EXPECT_NE(dynamic_cast<const PTYStrategy*>(&StrategyFor("pty")), nullptr);
  // An unknown transport is no error: it falls back to the subprocess strategy, as does "PTY" in
  // the wrong case.
  for (std::string_view t : {"PTY", "", "docker", "subprocess"}) {
    EXPECT_EQ(dynamic_cast<const PTYStrategy*>(&StrategyFor(t)), nullptr) << t;
    EXPECT_NE(dynamic_cast<const SubprocessStrategy*>(&StrategyFor(t)), nullptr) << t;
  }
}

class RunTest : public ::testing::Test {
 protected:
  // path_ takes its value from fakes_, so fakes_ must be declared before it: members are built in
  // declaration order.
  RunTest() : path_("PATH", fakes_.PathValue()) {}

  // The name serves as agent name and binary name alike, so a fake added under it is what gets
  // run. It is used twice and therefore copied, not moved.
  AgentSpec Spec(std::string name, std::string transport = "subprocess") {
    return AgentSpec{name, std::move(transport), name, "", "", false, {}};
  }

  base::fs::TempDir tmp_{"supervisor-agents"};
  FakeExecDir fakes_;
  ScopedEnv path_;
};

TEST_F(RunTest, ResolveBinaryFindsFakesOnPath) {
  fakes_.Add("claude");
  auto path = NewRegistry().Get("claude")->ResolveBinary();
  ASSERT_TRUE(path.has_value()) << path.error().Text();
  EXPECT_EQ(*path, fakes_.dir() / "claude");

  auto missing = NewRegistry().Get("hermes")->ResolveBinary();
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Text(),
            R"(agent "hermes" binary "hermes" not found on PATH: exec: "hermes": executable file not found in $PATH)");
}

TEST_F(RunTest, ExitCodesAndArguments) {
  struct Case {
    std::string transport;
    int status;
  };
  // Covers both strategies and the fallback, with statuses from 0 to 255, the largest an exit can
  // report. A non-zero status is still a value, not an error.
  for (const Case& c : {Case{"pty", 0}, Case{"subprocess", 3}, Case{"docker", 255}}) {
    SCOPED_TRACE(c.transport);
    // Without this the count of 1 below would include the calls of earlier rounds.
    fakes_.ClearCalls();
    fakes_.Add("agent", FakeProgram{c.status, "printed and discarded\n", "also discarded\n", ""});
    // The newline and the leading dashes check that arguments reach the program whole, neither
    // split nor taken as options on the way.
    auto code = StrategyFor(c.transport)
                    .Run(base::Context::Background(), Spec("agent", c.transport),
                         {"Phase: plan\nTask: x", "session_1", "--not-a-flag-of-ours"}, {});
    ASSERT_TRUE(code.has_value()) << code.error().Text();
    EXPECT_EQ(*code, c.status);
    auto calls = fakes_.Calls("agent");
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].args, (Strings{"Phase: plan\nTask: x", "session_1", "--not-a-flag-of-ours"}));
  }
}

TEST_F(RunTest, FailuresBeforeAndAfterTheStart) {
  auto missing = SubprocessStrategy().Run(base::Context::Background(), Spec("nowhere"), {}, {});
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().Text().starts_with(R"(agent "nowhere" binary "nowhere" not found on PATH: )"));

  // The script kills its own shell with SIGKILL, so there is no exit status to return and the
  // signal is reported as an error.
  fakes_.Add("crash", FakeProgram{0, "", "", "kill -9 $$"});
  auto crashed = SubprocessStrategy().Run(base::Context::Background(), Spec("crash"), {}, {});
  ASSERT_FALSE(crashed.has_value());
  EXPECT_EQ(crashed.error().Text(), "signal: killed");

  // Found on PATH but not startable: the interpreter line names no program.
  const auto broken = fakes_.dir() / "broken";
  // The lookup needs just an executable file, so it succeeds; the failure comes later, from exec,
  // and carries the "start" prefix.
  ASSERT_TRUE(base::fs::WriteFile(broken, "#!/nonexistent/interpreter\n").has_value());
  ::chmod(broken.c_str(), 0755);
  auto unstartable = SubprocessStrategy().Run(base::Context::Background(), Spec("broken"), {}, {});
  ASSERT_FALSE(unstartable.has_value());
  EXPECT_TRUE(unstartable.error().Text().starts_with("start broken: ")) << unstartable.error().Text();
}

TEST_F(RunTest, EnvironmentEntriesReplaceInheritedOnes) {
  const auto out = tmp_.path() / "env.txt";
  ScopedEnv env("TALMO_AGENT_TEST", "inherited");
  env.Set("TALMO_AGENT_KEPT", "kept");
  // The child's PATH leads nowhere useful, so the script relies on printf being built into the
  // shell.
  fakes_.Add("envdump", FakeProgram{0, "", "", "printf '%s|%s|%s|%s' \"$PATH\" \"$TALMO_AGENT_TEST\" \"$TALMO_AGENT_KEPT\" "
                                                 "\"$EXTRA\" > '" + out.string() + "'"});
  // PATH is replaced for the child alone: envdump itself is still found through the test's own
  // PATH. The value "a=b" shows that a second equals sign survives.
  auto code = SubprocessStrategy().Run(base::Context::Background(), Spec("envdump"), {},
                                       {{"PATH", "/only/here"}, {"TALMO_AGENT_TEST", "mine"}, {"EXTRA", "a=b"}});
  ASSERT_TRUE(code.has_value()) << code.error().Text();
  EXPECT_EQ(*code, 0);
  auto text = base::fs::ReadFile(out);
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text, "/only/here|mine|kept|a=b");

  // Exactly one entry may remain; with two of the same name, which one wins would depend on the
  // program reading them.
  Strings env2 = AgentEnvironment({{"TALMO_AGENT_TEST", "x"}});
  EXPECT_EQ(std::count_if(env2.begin(), env2.end(), [](const std::string& e) { return e.starts_with("TALMO_AGENT_TEST="); }),
            1);
}

TEST_F(RunTest, CancellingEndsTheAgentAtOnce) {
  const auto fifo = tmp_.path() / "started";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // The agent announces its pid through the FIFO, then waits far longer than any test runs.
  fakes_.Add("stuck", FakeProgram{0, "", "", "echo $$ > '" + fifo.string() + "'; exec sleep 600"});
  base::Context ctx = base::Context::WithCancel(base::Context::Background());
  base::Result<int> result = 0;
  // result is written on this thread and read after join(), so it needs no lock.
  std::thread runner([&] { result = SubprocessStrategy().Run(ctx, Spec("stuck"), {}, {}); });

  std::string pidText;
  {
    int fd = ::open(fifo.c_str(), O_RDONLY);  // returns once the agent opens it for writing
    ASSERT_GE(fd, 0);
    // Reading ends when the echo is done, as the redirection covers that command alone. exec then
    // keeps the shell's pid, so the number read is also that of the sleep.
    char buf[32];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) pidText.append(buf, static_cast<size_t>(n));
    ::close(fd);
  }
  ctx.Cancel();
  runner.join();
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().Is(base::ErrorKind::kCanceled)) << result.error().Text();
  const pid_t pid = static_cast<pid_t>(std::stol(pidText));
  // Signal 0 only probes. ESRCH means the process is gone and has been waited for, since a zombie
  // would still be found; Run must therefore reap the agent before it returns.
  EXPECT_EQ(::kill(pid, 0), -1);
  EXPECT_EQ(errno, ESRCH);
}

// A stopped agent is asked to terminate first (its group gets SIGTERM), and killed only after
// the grace period when it does not go.
TEST_F(RunTest, StoppingTerminatesBeforeItKills) {
  const auto fifo = tmp_.path() / "ready";
  const auto marker = tmp_.path() / "terminated";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // The trap is set before "up" is sent, so a cancel cannot arrive ahead of it. It writes the
  // marker and lets the loop go on, so SIGTERM alone does not end this agent and join() below
  // returns only because a kill follows.
  fakes_.Add("stubborn", FakeProgram{0, "", "",
                                     "trap 'echo term > \'" + marker.string() + "\'' TERM; echo up > '" +
                                         fifo.string() + "'; while :; do sleep 1; done"});
  base::Context ctx = base::Context::WithCancel(base::Context::Background());
  base::Result<int> result = 0;
  std::thread runner([&] { result = SubprocessStrategy().Run(ctx, Spec("stubborn"), {}, {}); });
  {
    int fd = ::open(fifo.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    char buf[8];
    // The content does not matter: the end of input says that the trap is in place.
    while (::read(fd, buf, sizeof buf) > 0) {
    }
    ::close(fd);
  }
  ctx.Cancel();
  runner.join();
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().Is(base::ErrorKind::kCanceled)) << result.error().Text();
  // The marker proves that SIGTERM came first and left the handler time to run. A missing file
  // reads as "" and fails the comparison.
  EXPECT_EQ(base::fs::ReadFile(marker).value_or(""), "term\n");
}

// A program the agent leaves running in the background does not hold the run open: the agent's
// output goes nowhere, so the run ends with the agent.
TEST_F(RunTest, BackgroundChildrenDoNotHoldTheRun) {
  const auto bgPid = tmp_.path() / "bg.pid";
  fakes_.Add("spawner", FakeProgram{0, "", "", "sleep 600 & echo $! > '" + bgPid.string() + "'"});
  // Turns a run that waits for the 600 s sleep into a failure after 10 s.
  base::Context ctx = base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(10));
  auto code = SubprocessStrategy().Run(ctx, Spec("spawner"), {}, {});
  auto pidText = base::fs::ReadFile(bgPid);
  // Comes before the assertions, because a failed ASSERT leaves the test and the sleep would stay
  // behind.
  if (pidText && !pidText->empty()) ::kill(static_cast<pid_t>(std::stol(*pidText)), SIGKILL);
  ASSERT_TRUE(code.has_value()) << code.error().Text();
  EXPECT_EQ(*code, 0);
}

}  // namespace
}  // namespace talmo::supervisor::agents
