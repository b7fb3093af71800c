#include "base/proc.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>
#include <signal.h>
#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdlib>
#include <thread>

#include "base/fs.h"
#include "base/text.h"
#include "support/scoped_env.h"

namespace talmo::base::proc {
namespace {

using namespace std::chrono_literals;

Command Sh(std::string script) { return Command{.argv = {"/bin/sh", "-c", std::move(script)}}; }

TEST(ProcRun, SeparateAndCombinedCapture) {
  auto ctx = Context::Background();
  auto sep = proc::Run(ctx, Sh("echo out; echo err >&2; echo out2"));
  ASSERT_TRUE(sep.has_value()) << sep.error().Text();
  EXPECT_EQ(sep->out, "out\nout2\n");
  EXPECT_EQ(sep->err, "err\n");
  EXPECT_EQ(sep->exit_status, 0);

  Command c = Sh("echo out; echo err >&2; echo out2");
  c.combined_output = true;
  auto comb = proc::Run(ctx, c);
  ASSERT_TRUE(comb.has_value());
  EXPECT_EQ(comb->out, "out\nerr\nout2\n");
  EXPECT_EQ(comb->err, "");
}

TEST(ProcRun, ChunkCallbacksSeeOutputAsCaptured) {
  std::string seen_out, seen_err;
  Command c = Sh("echo one; echo two >&2; echo three");
  c.on_stdout = [&](std::string_view s) { seen_out += s; };
  c.on_stderr = [&](std::string_view s) { seen_err += s; };
  auto r = proc::Run(Context::Background(), c);
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(seen_out, r->out);
  EXPECT_EQ(seen_out, "one\nthree\n");
  EXPECT_EQ(seen_err, "two\n");
}

TEST(ProcRun, ExitStatusAndSignalAreErrorsWithOutput) {
  Output partial;
  auto r = proc::Run(Context::Background(), Sh("printf partial; echo oops >&2; exit 3"), &partial);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "exit status 3");
  EXPECT_EQ(r.error().kind(), ErrorKind::kExitStatus);
  EXPECT_EQ(r.error().exit_status(), 3);
  EXPECT_EQ(partial.out, "partial");
  EXPECT_EQ(partial.err, "oops\n");
  EXPECT_EQ(partial.exit_status, 3);

  // A child ended by a signal we did not send has no exit status: -1, not 128+n. Signal names are
  // spelt as Go spells them: lower-case start, acronyms kept.
  const std::pair<int, const char*> signals[] = {{SIGTERM, "signal: terminated"},
                                                 {SIGIO, "signal: I/O possible"},
                                                 {SIGKILL, "signal: killed"},
                                                 {SIGSEGV, "signal: segmentation fault"}};
  for (const auto& [num, text] : signals) {
    partial.exit_status = 0;
    // No core file left behind by the SIGSEGV case.
    auto sig = proc::Run(Context::Background(),
                         Sh("ulimit -c 0; printf x; kill -" + std::to_string(num) + " $$"), &partial);
    ASSERT_FALSE(sig.has_value()) << text;
    EXPECT_EQ(sig.error().Text(), text);
    EXPECT_EQ(sig.error().kind(), ErrorKind::kExitStatus) << text;
    EXPECT_EQ(sig.error().exit_status(), -1) << text;
    EXPECT_EQ(partial.exit_status, -1) << text;
    EXPECT_EQ(partial.out, "x") << text;
  }
}

TEST(ProcRun, EnvCwdAndStdin) {
  fs::TempDir dir;
  Command c = Sh("echo \"$FOO|${HOME-unset}|$(pwd)\"; cat");
  c.env = std::vector<std::string>{"FOO=bar baz", "PATH=/usr/bin:/bin"};
  c.dir = dir.path();
  c.stdin_data = "line one\nline two";
  auto r = proc::Run(Context::Background(), c);
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(r->out, "bar baz|unset|" + std::filesystem::canonical(dir.path()).string() + "\nline one\nline two");
}

TEST(ProcRun, StdinDefaultsToDevNullAndLargeDataFlows) {
  auto r = proc::Run(Context::Background(), Sh("cat; echo done"));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->out, "done\n");

  // More than a pipe buffer each way, so writing and reading must interleave.
  Command c = Sh("cat");
  c.stdin_data = std::string(1 << 20, 'x');
  auto big = proc::Run(Context::Background(), c);
  ASSERT_TRUE(big.has_value());
  EXPECT_EQ(big->out.size(), size_t{1} << 20);

  // A child that ignores its input must not break the run (no SIGPIPE to us).
  Command ignore = Sh("exit 0");
  ignore.stdin_data = std::string(1 << 20, 'y');
  EXPECT_TRUE(proc::Run(Context::Background(), ignore).has_value());
}

TEST(ProcRun, StartFailuresNameTheProgram) {
  auto missing = proc::Run(Context::Background(), Command{.argv = {"bd-not-installed-xyz", "init"}});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Text(), "exec: \"bd-not-installed-xyz\": executable file not found in $PATH");
  EXPECT_TRUE(missing.error().Is(ErrorKind::kNotFound));

  auto abs = proc::Run(Context::Background(), Command{.argv = {"/nonexistent/prog"}});
  ASSERT_FALSE(abs.has_value());
  EXPECT_EQ(abs.error().Text(), "fork/exec /nonexistent/prog: no such file or directory");
  EXPECT_TRUE(abs.error().Is(ErrorKind::kNotFound));

  Command bad_dir = Sh("true");
  bad_dir.dir = "/nonexistent-dir-xyz";
  auto d = proc::Run(Context::Background(), bad_dir);
  ASSERT_FALSE(d.has_value());
  EXPECT_EQ(d.error().Text(), "chdir /nonexistent-dir-xyz: no such file or directory");

  EXPECT_FALSE(proc::Run(Context::Background(), Command{}).has_value());
}

TEST(ProcRun, CancelKillsProcessGroupPromptly) {
  fs::TempDir dir;
  const auto pidfile = dir.path() / "sleep.pid";
  Context ctx = Context::WithCancel(Context::Background());
  Output partial;
  Result<Output> r;
  {
    TaskGroup g;
    // The grandchild `sleep` holds the pipes too; only a group kill lets the run end.
    g.Go([&] {
      r = proc::Run(ctx, Sh("echo started; sleep 30 & echo $! > " + pidfile.string() + ".tmp; mv " +
                            pidfile.string() + ".tmp " + pidfile.string() + "; wait"),
                    &partial);
    });
    // Poll for the marker (bounded), then cancel.
    Context limit = Context::WithTimeout(Context::Background(), 20s);
    while (!fs::Exists(pidfile).value_or(false) && !limit.WaitFor(2ms)) {
    }
    ctx.Cancel();
  }
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), ErrorKind::kCanceled);
  EXPECT_EQ(r.error().Text(), "context canceled");
  EXPECT_EQ(partial.out, "started\n");
  EXPECT_EQ(partial.exit_status, -1);  // killed by us: no exit status either
  // No child of ours left to reap, and the grandchild is gone (or a zombie awaiting init).
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
  auto pid = fs::ReadFile(pidfile);
  ASSERT_TRUE(pid.has_value());
  // The kill is delivered but the exit may still be in progress: its files close (ending our
  // run) before it turns into a zombie, so give it a bounded moment to get there.
  const std::string stat_path = "/proc/" + pid->substr(0, pid->find('\n')) + "/stat";
  Context settle = Context::WithTimeout(Context::Background(), 10s);
  Result<std::string> stat = fs::ReadFile(stat_path);
  while (stat.has_value() && stat->find(") Z ") == std::string::npos && !settle.WaitFor(5ms)) {
    stat = fs::ReadFile(stat_path);
  }
  if (stat.has_value()) {
    EXPECT_NE(stat->find(") Z "), std::string::npos) << *stat;
  }

  // Deadline: the deadline error comes back.
  Context short_ctx = Context::WithTimeout(Context::Background(), 50ms);
  auto d = proc::Run(short_ctx, Sh("sleep 30"));
  ASSERT_FALSE(d.has_value());
  EXPECT_EQ(d.error().kind(), ErrorKind::kDeadline);

  // Already cancelled: nothing starts.
  auto pre = proc::Run(ctx, Sh("echo hi"));
  ASSERT_FALSE(pre.has_value());
  EXPECT_EQ(pre.error().kind(), ErrorKind::kCanceled);
}

TEST(ProcRun, GraceSendsItsSignalThenKillsTheGroup) {
  // The shell survives the grace signal (its trap reports it); SIGKILL follows after the grace.
  struct Case {
    int sig;
    const char* name;
  };
  for (const Case& c : {Case{SIGTERM, "TERM"}, Case{SIGINT, "INT"}}) {
    SCOPED_TRACE(c.name);
    Context ctx = Context::WithCancel(Context::Background());
    Command cmd = Sh(std::string("trap 'echo got-") + c.name + "' " + c.name +
                     "; echo ready; while :; do sleep 0.05; done");
    cmd.kill_grace = 200ms;
    if (c.sig != SIGTERM) cmd.grace_signal = c.sig;
    cmd.on_stdout = [&](std::string_view chunk) {
      if (chunk.find("ready") != std::string_view::npos) ctx.Cancel();
    };
    Output partial;
    auto r = proc::Run(ctx, cmd, &partial);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), ErrorKind::kCanceled);
    EXPECT_EQ(partial.out, std::string("ready\ngot-") + c.name + "\n");
    EXPECT_EQ(partial.exit_status, -1);
    EXPECT_TRUE(partial.started);
  }
}

// Armed with a parent-death signal, a run reports what a plain run reports: its streams, input,
// working directory, exit status, the signal that ended it, a failed start, and a cancellation.
TEST(ProcRun, ParentDeathSignalRunsReportAsPlainRuns) {
  fs::TempDir dir;
  auto armed = [](Command c) {
    c.parent_death_signal = SIGTERM;
    return c;
  };
  Command io = armed(Sh("printf \"%s|\" \"$(pwd)\"; cat; echo oops >&2; exit 3"));
  io.dir = dir.path();
  io.stdin_data = "in";
  Output partial;
  auto r = proc::Run(Context::Background(), io, &partial);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "exit status 3");
  EXPECT_EQ(partial.out, std::filesystem::canonical(dir.path()).string() + "|in");
  EXPECT_EQ(partial.err, "oops\n");

  auto sig = proc::Run(Context::Background(), armed(Sh("kill -TERM $$")));
  ASSERT_FALSE(sig.has_value());
  EXPECT_EQ(sig.error().Text(), "signal: terminated");

  auto abs = proc::Run(Context::Background(), armed(Command{.argv = {"/nonexistent/prog"}}));
  ASSERT_FALSE(abs.has_value());
  EXPECT_EQ(abs.error().Text(), "fork/exec /nonexistent/prog: no such file or directory");
  Command bad_dir = armed(Sh("true"));
  bad_dir.dir = "/nonexistent-dir-xyz";
  auto d = proc::Run(Context::Background(), bad_dir);
  ASSERT_FALSE(d.has_value());
  EXPECT_EQ(d.error().Text(), "chdir /nonexistent-dir-xyz: no such file or directory");

  Context ctx = Context::WithCancel(Context::Background());
  Output seen;
  Command wait = armed(Sh("echo up; exec sleep 30"));
  wait.on_stdout = [&ctx](std::string_view) { ctx.Cancel(); };
  auto cancelled = proc::Run(ctx, wait, &seen);
  ASSERT_FALSE(cancelled.has_value());
  EXPECT_EQ(cancelled.error().Text(), ctx.Err()->Text());
}

// Kills our child `parent` outright (and reaps it); true when `watched` ends afterwards. Bounded
// only: the exit is the event waited on. A `watched` still running is killed.
bool EndsWhenKilled(pid_t parent, pid_t watched) {
  const int exit_fd = static_cast<int>(::syscall(SYS_pidfd_open, watched, 0));
  if (exit_fd < 0) return false;
  ::kill(parent, SIGKILL);
  int status = 0;
  while (::waitpid(parent, &status, 0) < 0 && errno == EINTR) {
  }
  pollfd p = {exit_fd, POLLIN, 0};
  const int ready = ::poll(&p, 1, 20000);
  if (ready != 1) ::kill(watched, SIGKILL);
  ::close(exit_fd);
  return ready == 1;
}

// A process killed outright while its child runs: with a parent-death signal what the child
// started ends with it instead of running on. The child tells the pid of its own background
// child on an inherited pipe.
TEST(ProcRun, ParentDeathSignalEndsTheChildWithItsParent) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const pid_t parent = ::fork();
  ASSERT_GE(parent, 0);
  if (parent == 0) {
    ::close(fds[0]);
    if (::dup2(fds[1], 5) < 0) std::_Exit(2);
    Command c = Sh("sleep 30 5>&- & echo $! >&5; exec 5>&-; wait");
    c.parent_death_signal = SIGTERM;
    (void)proc::Run(Context::Background(), c);
    std::_Exit(3);
  }
  ::close(fds[1]);
  char buf[32] = {};
  size_t got = 0;
  // Up to the line's end: the parent keeps its copy of the pipe open.
  for (ssize_t n; got < sizeof buf - 1 && std::find(buf, buf + got, '\n') == buf + got &&
                  (n = ::read(fds[0], buf + got, sizeof buf - 1 - got)) > 0;) {
    got += static_cast<size_t>(n);
  }
  ::close(fds[0]);
  const pid_t child = static_cast<pid_t>(std::atoi(buf));  // the background sleep
  ASSERT_GT(child, 0) << buf;
  EXPECT_TRUE(EndsWhenKilled(parent, child)) << "the child outlived its parent";
}

// Reads `fd` to its end.
std::string ReadToEnd(int fd) {
  std::string out;
  char buf[256];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

KeptStart KeptSh(const std::string& script, int out_fd, int null_fd) {
  KeptStart k;
  k.program = "/bin/sh";
  k.argv = {"sh", "-c", script};
  k.env = Environ();
  k.stdin_fd = null_fd;
  k.stdout_fd = out_fd;
  k.stderr_fd = out_fd;
  return k;
}

// The kernel raises the parent-death signal when the thread that forked ends: a kept program
// started from a thread that ends at once lives on, reports its exit through the keeper, and
// does not get the descriptor the keeper holds.
TEST(ProcStartKept, OutlivesTheThreadThatStartedIt) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  int held[2];
  ASSERT_EQ(::pipe(held), 0);  // the held end inheritable, as a careless caller's lock might be
  ::fcntl(held[0], F_SETFD, FD_CLOEXEC);
  const int null_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  Result<pid_t> keeper = Fail(Error("not started"));
  std::thread([&] {
    const std::string fd = "/proc/$$/fd/" + std::to_string(held[1]);
    KeptStart k = KeptSh("sleep 0.3; echo alive; if [ -e " + fd + " ]; then echo held; fi", fds[1], null_fd);
    k.hold_fd = held[1];
    keeper = StartKept(k);
  }).join();
  ::close(fds[1]);
  ::close(held[1]);
  ::close(null_fd);
  ASSERT_TRUE(keeper.has_value()) << keeper.error().Text();
  const std::string out = ReadToEnd(fds[0]);
  ::close(fds[0]);
  EXPECT_EQ(out, "alive\n");
  // The keeper held its copy of the pipe until the program had ended.
  EXPECT_EQ(ReadToEnd(held[0]), "");
  ::close(held[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(*keeper, &status, 0), *keeper);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

  auto bad = [] {
    KeptStart k;
    k.program = "/nonexistent/prog";
    k.argv = {"prog"};
    k.stdin_fd = 0;
    k.stdout_fd = 1;
    k.stderr_fd = 2;
    return StartKept(k);
  }();
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Text(), "fork/exec /nonexistent/prog: no such file or directory");
}

// A process killed outright whose kept program ignores the terminate signal, started from a
// thread that had long ended: the program is gone soon after (terminate, then kill).
TEST(ProcStartKept, EndsWithItsProcessKilledOutright) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  const pid_t parent = ::fork();
  ASSERT_GE(parent, 0);
  if (parent == 0) {
    ::close(fds[0]);
    const int null_fd = ::open("/dev/null", O_RDONLY);
    std::thread([&] {
      if (!StartKept(KeptSh("trap '' TERM HUP; echo $$; exec 1>&- 2>&-; while :; do sleep 0.05; done", fds[1],
                            null_fd))) {
        std::_Exit(2);
      }
    }).join();
    ::close(fds[1]);
    for (;;) ::pause();
  }
  ::close(fds[1]);
  const std::string line = ReadToEnd(fds[0]);
  ::close(fds[0]);
  const pid_t program = static_cast<pid_t>(std::atoi(line.c_str()));
  ASSERT_GT(program, 0) << line;
  EXPECT_TRUE(EndsWhenKilled(parent, program)) << "the program outlived its process";
}

TEST(ProcRun, CancelEndsAChildThatClosedItsOutput) {
  fs::TempDir dir;
  const auto marker = dir.path() / "closed";
  Context ctx = Context::WithCancel(Context::Background());
  Result<Output> r;
  {
    TaskGroup g;
    g.Go([&] { r = proc::Run(ctx, Sh("exec >/dev/null 2>&1; touch " + marker.string() + "; sleep 30")); });
    Context limit = Context::WithTimeout(Context::Background(), 20s);
    while (!fs::Exists(marker).value_or(false) && !limit.WaitFor(2ms)) {
    }
    ctx.Cancel();
  }
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), ErrorKind::kCanceled);
}

TEST(ProcRun, OutputOnlyThroughCallbackWhenNotKept) {
  std::string seen;
  Command cmd = Sh("head -c 200000 /dev/zero | tr '\\0' x");
  cmd.keep_output = false;
  cmd.on_stdout = [&](std::string_view chunk) { seen.append(chunk); };
  auto r = proc::Run(Context::Background(), cmd);
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_TRUE(r->out.empty());
  EXPECT_TRUE(r->started);
  EXPECT_EQ(seen, std::string(200000, 'x'));
}

TEST(ProcRun, NullOutputEndsWithTheChildDespiteABackgroundHolder) {
  fs::TempDir dir;
  const auto out = dir.path() / "fd1";
  // A background sleeper keeps whatever the child's output is; with /dev/null nothing waits on it.
  Command cmd = Sh("v=$(readlink /proc/$$/fd/1); echo \"$v\" > " + out.string() +
                   "; echo lost; sleep 600 & echo $! >> " + out.string());
  cmd.null_output = true;
  Context limit = Context::WithTimeout(Context::Background(), 10s);
  auto r = proc::Run(limit, cmd);
  auto text = fs::ReadFile(out);
  ASSERT_TRUE(text.has_value());
  auto lines = text::Split(std::string(text::TrimSpace(*text)), "\n");
  if (lines.size() == 2) ::kill(static_cast<pid_t>(std::stol(lines[1])), SIGKILL);
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_TRUE(r->out.empty());
  EXPECT_EQ(lines[0], "/dev/null");
}

// Points one of our standard streams at a file for the life of the object.
class RedirectFd {
 public:
  RedirectFd(int fd, const std::filesystem::path& file, int flags) : fd_(fd), saved_(::dup(fd)) {
    int f = ::open(file.c_str(), flags, 0600);
    ::dup2(f, fd);
    ::close(f);
  }
  ~RedirectFd() {
    ::dup2(saved_, fd_);
    ::close(saved_);
  }

 private:
  int fd_, saved_;
};

TEST(ProcRun, InheritedStreamsAreTheChildsOwn) {
  fs::TempDir dir;
  ASSERT_TRUE(fs::WriteFile(dir.path() / "in", "typed\n", 0600));
  Command cmd = Sh("read x; echo \"out $x\"; echo err >&2; exit 3");
  cmd.inherit_stdio = true;
  Output partial;
  Result<Output> r;
  std::fflush(stdout);
  std::fflush(stderr);
  {
    RedirectFd in(0, dir.path() / "in", O_RDONLY);
    RedirectFd out(1, dir.path() / "out", O_WRONLY | O_CREAT | O_TRUNC);
    RedirectFd err(2, dir.path() / "err", O_WRONLY | O_CREAT | O_TRUNC);
    r = proc::Run(Context::Background(), cmd, &partial);
  }
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "exit status 3");
  EXPECT_EQ(partial.exit_status, 3);
  EXPECT_EQ(partial.out, "");
  EXPECT_EQ(fs::ReadFile(dir.path() / "out").value_or(""), "out typed\n");
  EXPECT_EQ(fs::ReadFile(dir.path() / "err").value_or(""), "err\n");
}

TEST(ProcRun, InheritedRunPassesOurSignalsOnAndRestoresTheirHandling) {
  // The child asks for SIGTERM to be sent to us; we survive it and the child receives it. The
  // waited-on sleep holds none of our streams: when the forwarded signal lands between its fork
  // and exec, the trap's kill is lost, and a test runner would wait the 30 s for our output.
  Command cmd = Sh("trap 'kill $! 2>/dev/null; exit 7' TERM; sleep 30 </dev/null >/dev/null 2>&1 & "
                   "kill -TERM $PPID; wait");
  cmd.inherit_stdio = true;
  struct sigaction before {};
  ::sigaction(SIGTERM, nullptr, &before);
  auto r = proc::Run(Context::Background(), cmd);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "exit status 7");
  struct sigaction after {};
  ::sigaction(SIGTERM, nullptr, &after);
  EXPECT_EQ(after.sa_handler, before.sa_handler);

  // Cancellation ends the child (and only it: we share its process group).
  Context ctx = Context::WithTimeout(Context::Background(), 100ms);
  Command hang = Sh("exec sleep 30");
  hang.inherit_stdio = true;
  auto c = proc::Run(ctx, hang);
  ASSERT_FALSE(c.has_value());
  EXPECT_EQ(c.error().kind(), ErrorKind::kDeadline);
}

TEST(ProcLookPath, FindsAbsoluteAndRejectsRelativeEntries) {
  auto sh = LookPath("sh");
  ASSERT_TRUE(sh.has_value());
  EXPECT_TRUE(sh->is_absolute());
  EXPECT_TRUE(LookPath("/bin/sh").has_value());
  EXPECT_EQ(LookPath("/bin").error().Text(), "exec: \"/bin\": is a directory");
  EXPECT_EQ(LookPath("./nope").error().Text(),
            "exec: \"./nope\": stat ./nope: no such file or directory");
  EXPECT_FALSE(LookPath("").has_value());

  fs::TempDir dir;
  ASSERT_TRUE(fs::WriteFile(dir.path() / "tool", "#!/bin/sh\n", 0755).has_value());
  ASSERT_TRUE(fs::WriteFile(dir.path() / "data", "x", 0644).has_value());
  std::string old_path = Getenv("PATH").value_or("");
  ::setenv("PATH", ("/nonexistent:" + dir.path().string()).c_str(), 1);
  EXPECT_EQ(LookPath("tool").value(), dir.path() / "tool");
  EXPECT_FALSE(LookPath("data").has_value());  // no execute bit
  ::setenv("PATH", "", 1);  // empty entry means the current directory, which Go refuses
  auto cwd = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  auto rel = LookPath("tool");
  std::filesystem::current_path(cwd);
  ::setenv("PATH", old_path.c_str(), 1);
  ASSERT_FALSE(rel.has_value());
  EXPECT_EQ(rel.error().Text(), "exec: \"tool\": cannot run executable found relative to current directory");
}

TEST(ProcEnv, ExecutableEnvironAndGetenv) {
  auto exe = Executable();
  ASSERT_TRUE(exe.has_value());
  EXPECT_EQ(exe->filename(), "base_test");
  ::setenv("TALMO_PROC_TEST", "v=1", 1);
  EXPECT_EQ(Getenv("TALMO_PROC_TEST"), "v=1");
  bool seen = false;
  for (const auto& e : Environ()) seen = seen || e == "TALMO_PROC_TEST=v=1";
  EXPECT_TRUE(seen);
  ::unsetenv("TALMO_PROC_TEST");
  EXPECT_EQ(Getenv("TALMO_PROC_TEST"), std::nullopt);
}

TEST(ProcEnv, ChildEnvironLosesTheRPCTokenAndTheCallersNames) {
  testsupport::ScopedEnv env;
  env.Set("TALMO_PROC_A", "1");
  env.Set("TALMO_PROC_AB", "2");
  env.Set("TALMO_PROC_C", "x=TALMO_PROC_A");
  env.Set(std::string(kRPCTokenEnv), "secret");
  auto has = [](const std::vector<std::string>& kvs, std::string_view kv) {
    return std::find(kvs.begin(), kvs.end(), kv) != kvs.end();
  };
  const auto child = ChildEnviron();
  EXPECT_FALSE(has(child, "PELLIXCORE_RPC_TOKEN=secret"));
  EXPECT_TRUE(has(child, "TALMO_PROC_A=1"));
  EXPECT_EQ(child.size() + 1, Environ().size());

  const auto without = ChildEnviron({"TALMO_PROC_A", "TALMO_PROC_MISSING"});
  EXPECT_FALSE(has(without, "TALMO_PROC_A=1"));
  EXPECT_TRUE(has(without, "TALMO_PROC_AB=2"));
  EXPECT_TRUE(has(without, "TALMO_PROC_C=x=TALMO_PROC_A"));
  EXPECT_FALSE(has(without, "PELLIXCORE_RPC_TOKEN=secret"));
  EXPECT_EQ(without.size() + 2, Environ().size());
}

}  // namespace
}  // namespace talmo::base::proc
