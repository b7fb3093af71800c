// The runners: type selection, the control fallbacks, and real children started with pipes and on
// a pseudo terminal (small /bin/sh scripts as agents).
#include <gtest/gtest.h>

#include <cerrno>

#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "base/fs.h"
#include "runner/local_runner.h"

namespace talmo::runner {
namespace {

namespace stdfs = std::filesystem;

// Returns whatever arrived before the end. A failed read and a normal end look the same here, so
// the tests judge failures through WaitFn instead. It blocks until the stream ends, which for a
// pipe means that each holder of the write end has closed it.
std::string ReadAllOf(ByteStream& s) {
  std::string out;
  char buf[4096];
  for (;;) {
    auto n = s.Read(buf);
    if (!n || *n == 0) return out;
    out.append(buf, *n);
  }
}

// Reads up to and including the first line feed.
std::string ReadLine(ByteStream& s) {
  std::string out;
  char c;
  while (out.empty() || out.back() != '\n') {
    // One byte at a time, so nothing behind the line feed is taken and a later ReadAllOf starts
    // exactly at the next line. If the stream ends first, the result has no line feed and may be
    // empty.
    auto n = s.Read(std::span<char>(&c, 1));
    if (!n || *n == 0) break;
    out.push_back(c);
  }
  return out;
}

// A process that is gone, a zombie, or already exiting (the kernel's PF_EXITING flag, set before
// it lets go of its files) no longer runs.
bool Running(std::string pid) {
  while (!pid.empty() && (pid.back() == '\n' || pid.back() == ' ')) pid.pop_back();
  // For a process that is gone the open fails, the string stays empty, no ')' is found and the
  // answer is false.
  std::ifstream in("/proc/" + pid + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), {});
  // The command name stands in parentheses and may itself contain blanks or ')', so the last ')'
  // is the one that ends it.
  size_t close = stat.rfind(')');
  if (close == std::string::npos) return false;
  // Stepping two characters on passes the ')' and the blank, so the first field read is the state
  // letter.
  std::istringstream fields(stat.substr(close + 2));
  std::string state, skip;
  unsigned long flags = 0;
  // Five fields lie between the state and the flags: parent, process group, session, terminal and
  // the terminal's foreground group. One skip more or less would test the bits of another number.
  fields >> state >> skip >> skip >> skip >> skip >> skip >> flags;
  return state != "Z" && state != "X" && (flags & 0x4) == 0;
}

class RunnerTest : public ::testing::Test {
 protected:
  std::string Script(const std::string& name, const std::string& body) {
    stdfs::path p = tmp.path() / name;
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file. That matters because Linux refuses to execute a file that is still open for writing.
    std::ofstream(p) << "#!/bin/sh\n" << body;
    // A newly written file has no execute bit, and the script is started by its own path.
    stdfs::permissions(p, stdfs::perms::owner_all);
    return p.string();
  }
  base::fs::TempDir tmp{"talmo-runner"};
};

// Type names match exactly: "Local" and the empty string are as unknown as "docker" is before a
// factory is installed.
TEST(ForTypeTest, LocalOnlyUnlessARunnerIsInstalled) {
  EXPECT_TRUE(ForType("local").has_value());
  for (std::string t : {"Local", "docker", "ssh", "podman", ""}) {
    auto r = ForType(t);
    ASSERT_FALSE(r.has_value()) << t;
    EXPECT_EQ(r.error().Text(), "unknown agent type: " + t);
  }
  // The factory's own error must come through unchanged; "no engine" shows that it was asked.
  SetRunnerFactory("docker", [] { return base::Result<std::unique_ptr<Runner>>(base::Fail("no engine")); });
  auto r = ForType("docker");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "no engine");
  // A null factory removes the entry. This is the cleanup as well, since the registration does not
  // belong to this test's objects and would outlast it.
  SetRunnerFactory("docker", nullptr);
  EXPECT_EQ(ForType("docker").error().Text(), "unknown agent type: docker");
}

// An absent, empty or dumb TERM gets a new entry appended and the old one stays in front, while a
// usable one after a dumb one leaves the list alone. TERMINAL=x shows that the name is compared up
// to the '='.
TEST(TerminalEnvTest, AddsAUsableTerminalOnlyWhenNoneIsNamed) {
  struct Case {
    std::vector<std::string> in, want;
  } cases[] = {
      {{}, {"TERM=xterm-256color"}},
      {{"A=1"}, {"A=1", "TERM=xterm-256color"}},
      {{"TERM="}, {"TERM=", "TERM=xterm-256color"}},
      {{"TERM=dumb"}, {"TERM=dumb", "TERM=xterm-256color"}},
      {{"TERM=vt100"}, {"TERM=vt100"}},
      {{"TERM=dumb", "TERM=screen"}, {"TERM=dumb", "TERM=screen"}},
      {{"TERMINAL=x"}, {"TERMINAL=x", "TERM=xterm-256color"}},
  };
  for (const auto& c : cases) EXPECT_EQ(ensureTerminalEnv(c.in), c.want);
}

TEST(ControlsTest, FallBacksAndAMissingAgent) {
  auto ctx = base::Context::Background();
  EXPECT_TRUE(Interrupt(nullptr, ctx).has_value());
  EXPECT_TRUE(Stop(nullptr, ctx).has_value());
  EXPECT_TRUE(Kill(nullptr, ctx).has_value());

  std::vector<std::string> calls;
  AgentProcess p;
  EXPECT_TRUE(Interrupt(&p, ctx).has_value());  // nothing to call at all
  EXPECT_TRUE(Kill(&p, ctx).has_value());
  p.StopFn = [&](const base::Context&) { calls.push_back("stop"); return base::Result<void>(); };
  ASSERT_TRUE(Interrupt(&p, ctx).has_value());  // no InterruptFn: stopped
  ASSERT_TRUE(Kill(&p, ctx).has_value());       // no KillFn: stopped
  p.InterruptFn = [&](const base::Context&) { calls.push_back("int"); return base::Result<void>(); };
  p.KillFn = [&](const base::Context&) { calls.push_back("kill"); return base::Result<void>(); };
  ASSERT_TRUE(Interrupt(&p, ctx).has_value());
  ASSERT_TRUE(Kill(&p, ctx).has_value());
  ASSERT_TRUE(Stop(&p, ctx).has_value());
  // The first two stops come from the Interrupt and Kill fallbacks. With all three functions set,
  // each control calls its own: int, kill, and the direct stop.
  EXPECT_EQ(calls, (std::vector<std::string>{"stop", "stop", "int", "kill", "stop"}));
}

TEST_F(RunnerTest, PipeStartSeparatesStreamsAndReportsTheExitCode) {
  std::string agent = Script("a.sh", "echo \"out $1 $TALMO_T_A $TALMO_T_B $(pwd)\"\necho err >&2\nexit 3\n");
  ::setenv("TALMO_T_A", "caller", 1);
  ::setenv("TALMO_T_B", "caller", 1);
  // TALMO_T_A is set by the caller alone, TALMO_T_B by the caller and twice in Env. The expected
  // "caller config" means that Env is laid over the inherited environment and that the last
  // duplicate wins.
  AgentConfig cfg{.Name = "a", .Type = "local", .Path = agent, .Args = {"x"},
                  .Env = {"TALMO_T_B=first", "TALMO_T_B=config"}, .CWD = tmp.path().string()};
  LocalRunner r;
  auto p = r.Start(base::Context::Background(), cfg);
  ASSERT_TRUE(p.has_value()) << p.error().Text();
  EXPECT_EQ((*p)->AgentName, "a");
  EXPECT_EQ((*p)->Type, "local");
  EXPECT_EQ((*p)->ID.size(), 36u);
  EXPECT_GT((*p)->PID, 0);
  EXPECT_FALSE((*p)->OwnsTree);
  EXPECT_EQ((*p)->Session, nullptr);
  // Reading one stream to its end before the other works because the script writes a few bytes; a
  // full stderr pipe would block the child and this read with it. The path is canonical because
  // the temp directory may be reached through a symbolic link.
  EXPECT_EQ(ReadAllOf(*(*p)->Stdout), "out x caller config " + stdfs::canonical(tmp.path()).string() + "\n");
  EXPECT_EQ(ReadAllOf(*(*p)->Stderr), "err\n");
  WaitResult w = (*p)->WaitFn();
  EXPECT_EQ(w.Code, 3);
  EXPECT_FALSE(w.Err.has_value());
  EXPECT_EQ((*p)->WaitFn().Code, 3);  // every caller gets the one result
  // After the end the controls refuse instead of signalling a process id that is no longer ours.
  auto stop = (*p)->StopFn(base::Context::Background());
  ASSERT_FALSE(stop.has_value());
  EXPECT_EQ(stop.error().Text(), "os: process already finished");
  EXPECT_TRUE(AlreadyFinished(stop.error()));
  // The finished state is recognised through added context and by ESRCH. EPERM means that the
  // process exists, and a text that merely contains similar words does not count.
  EXPECT_TRUE(AlreadyFinished(base::Wrap("stop agent", stop.error())));
  EXPECT_TRUE(AlreadyFinished(base::Error("kill").WithErrno(ESRCH)));
  EXPECT_FALSE(AlreadyFinished(base::Error("kill").WithErrno(EPERM)));
  EXPECT_FALSE(AlreadyFinished(base::Error("the process already finished its work")));
  ::unsetenv("TALMO_T_A");
  ::unsetenv("TALMO_T_B");
}

TEST_F(RunnerTest, StartFailuresReturnNoAgent) {
  // Both failures have to come out of Start itself, not later as the exit code of an agent that
  // seemed to run.
  LocalRunner r;
  auto missing = r.Start(base::Context::Background(), {.Name = "m", .Type = "local", .Path = "talmo-no-such-agent"});
  ASSERT_FALSE(missing.has_value());
  EXPECT_NE(missing.error().Text().find("talmo-no-such-agent"), std::string::npos);
  auto badDir = r.Start(base::Context::Background(),
                        {.Name = "d", .Type = "local", .Path = "/bin/true", .CWD = (tmp.path() / "none").string()});
  ASSERT_FALSE(badDir.has_value());
  EXPECT_NE(badDir.error().Text().find("chdir"), std::string::npos);
}

TEST_F(RunnerTest, TheEndOfTheContextKillsTheAgentAndWhatItStarted) {
  std::string agent = Script("tree.sh", "sleep 1000 &\necho $!\nwait\n");
  auto ctx = base::Context::WithCancel(base::Context::Background());
  LocalRunner r;
  auto p = r.Start(ctx, {.Name = "t", .Type = "local", .Path = agent});
  ASSERT_TRUE(p.has_value()) << p.error().Text();
  std::string child = ReadLine(*(*p)->Stdout);
  ASSERT_FALSE(child.empty());
  child.pop_back();
  // Without this check the last one would also pass for a process id that had never run.
  ASSERT_TRUE(Running(child));
  ctx.Cancel();
  // The grandchild held the pipes too: they end only because it was killed with the group.
  EXPECT_EQ(ReadAllOf(*(*p)->Stdout), "");
  EXPECT_EQ(ReadAllOf(*(*p)->Stderr), "");
  WaitResult w = (*p)->WaitFn();
  // An agent ended by a kill is reported as code 1 without an Err, so the code alone does not tell
  // it from a script's own exit 1.
  EXPECT_EQ(w.Code, 1);
  EXPECT_FALSE(w.Err.has_value());
  // The sleep may still be on its way out here, since the reads end as soon as it lets go of its
  // pipes. That is why Running counts an exiting process as gone.
  EXPECT_FALSE(Running(child));
}

TEST_F(RunnerTest, InterruptSendsSIGINTAndStopKills) {
  std::string agent = Script("int.sh", "trap 'echo got-int; exit 5' INT\necho ready\nwhile :; do sleep 1; done\n");
  LocalRunner r;
  auto p = r.Start(base::Context::Background(), {.Name = "i", .Type = "local", .Path = agent});
  ASSERT_TRUE(p.has_value()) << p.error().Text();
  // The script prints this line after setting its trap, so waiting for it keeps SIGINT from
  // arriving early and ending the shell by default.
  ASSERT_EQ(ReadLine(*(*p)->Stdout), "ready\n");
  ASSERT_TRUE(Interrupt(p->get(), base::Context::Background()).has_value());
  EXPECT_EQ(ReadAllOf(*(*p)->Stdout), "got-int\n");
  EXPECT_EQ((*p)->WaitFn().Code, 5);

  auto q = r.Start(base::Context::Background(), {.Name = "s", .Type = "local", .Path = agent});
  ASSERT_TRUE(q.has_value());
  ASSERT_EQ(ReadLine(*(*q)->Stdout), "ready\n");
  ASSERT_TRUE((*q)->StopFn(base::Context::Background()).has_value());
  // No "got-int" and code 1 instead of 5: the stop did not go through the INT trap.
  EXPECT_EQ(ReadAllOf(*(*q)->Stdout), "");
  EXPECT_EQ((*q)->WaitFn().Code, 1);
}

TEST_F(RunnerTest, PseudoTerminalStartGivesAUsableTerminal) {
  std::string agent = Script("term.sh", "echo \"term=$TERM\"\nexit 2\n");
  LocalRunner r;
  auto started = r.StartPTY(base::Context::Background(), {.Name = "p", .Type = "local", .Path = agent, .Env = {"TERM=dumb"}}, 0, 0);
  ASSERT_TRUE(started.has_value()) << started.error().Text();
  auto& [p, session] = *started;
  EXPECT_EQ(p->Session, session);
  // A pseudo terminal has a single output side, so both names share one stream and reading one to
  // its end leaves nothing for the other.
  EXPECT_EQ(p->Stdout, p->Stderr);
  EXPECT_TRUE(p->OwnsTree);
  EXPECT_EQ(p->PID, session->PID());
  // A search instead of an equality, because a terminal by default turns "\n" into "\r\n" on
  // output. On Linux the end may show up as a read error (EIO) once the child's side is closed;
  // ReadAllOf stops on that too.
  EXPECT_NE(ReadAllOf(*p->Stdout).find("term=xterm-256color"), std::string::npos);
  EXPECT_EQ(p->WaitFn().Code, 2);
  ASSERT_TRUE(session->Close().has_value());
}

}  // namespace
}  // namespace talmo::runner
