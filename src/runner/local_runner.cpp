/*
 * Starts agents as child processes, either on two pipes with no input or on a pseudo terminal, and
 * wraps each in an AgentProcess. The control functions share ownership of the child or session
 * behind them, so it lives as long as any of them does. On the pipe path, one mutex and a reaped
 * flag order signals, context cancellation and the final wait against each other. Waiting collects
 * the exit status once and ends all further signalling.
 */
#include "runner/local_runner.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>

#include "base/fd.h"
#include "base/proc.h"
#include "base/uuid.h"

namespace talmo::runner {
namespace {

class FdStream : public ByteStream {
 public:
  explicit FdStream(base::Fd fd) : fd_(std::move(fd)) {}
  base::Result<size_t> Read(std::span<char> buf) override {
    for (;;) {
      ssize_t n = ::read(fd_.get(), buf.data(), buf.size());
      // Zero is the end of output. It comes only when every copy of the write end is closed,
      // including those inherited by processes the agent started.
      if (n >= 0) return static_cast<size_t>(n);
      if (errno == EINTR) continue;
      return std::unexpected(base::ErrnoError("read", errno));
    }
  }

 private:
  base::Fd fd_;
};

// The pseudo terminal's one output stream, seen as both Stdout and Stderr.
class SessionStream : public ByteStream {
 public:
  explicit SessionStream(std::shared_ptr<pty::TerminalSession> s) : s_(std::move(s)) {}
  base::Result<size_t> Read(std::span<char> buf) override { return s_->Read(buf); }

 private:
  std::shared_ptr<pty::TerminalSession> s_;
};

// AlreadyFinished recognises this error by its exact text, so both must use this constant.
constexpr std::string_view kAlreadyFinished = "os: process already finished";
base::Error alreadyFinished() { return base::Error(std::string(kAlreadyFinished), base::ErrorKind::kInvalid); }

// A child started with pipes, leader of its own process group. Signals go to the group only while
// the child is not reaped, so a reused process id is never signalled.
class PipeChild {
 public:
  explicit PipeChild(pid_t pid) : pid_(pid) {}
  // Dropping the last reference to a child nobody waited for kills its whole group and reaps it,
  // so no zombie stays behind. After Wait this does nothing, as reaped_ is set.
  ~PipeChild() {
    unwatch();
    std::lock_guard lk(mu_);
    if (!reaped_) {
      ::kill(-pid_, SIGKILL);
      int status;
      while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {}
      reaped_ = true;
    }
  }

  void Watch(const base::Context& ctx) {
    ctx_ = ctx;
    // The callback holds a bare pointer to this object, so it has to be removed before the object
    // goes; the destructor does that first.
    cb_ = ctx.OnDone([this] { (void)Signal(SIGKILL); });
  }

  base::Result<void> Signal(int sig) {
    std::lock_guard lk(mu_);
    if (reaped_) return std::unexpected(alreadyFinished());
    // Wait reads this flag to tell our own kill from a signal sent by others; an interrupt leaves
    // it unset.
    if (sig == SIGKILL) killed_.store(true);
    // A negative id addresses the whole group. ESRCH, meaning no such group is left, counts as
    // success.
    if (::kill(-pid_, sig) != 0 && errno != ESRCH) return std::unexpected(base::ErrnoError("kill", errno));
    return {};
  }

  WaitResult Wait() {
    // Later callers get the stored result, and concurrent ones block until the first has it; a
    // second waitpid would fail with ECHILD.
    std::call_once(once_, [this] {
      // Wait without reaping, so the id stays ours until no signal can be sent to it any more.
      siginfo_t info{};
      int r;
      do { r = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT); } while (r < 0 && errno == EINTR);
      int waitErr = r < 0 ? errno : 0;
      // Done before taking mu_, because the callback itself takes mu_ through Signal.
      unwatch();
      // Reaping and setting reaped_ happen under one lock, so Signal either runs while the id is
      // still held by the child or sees the flag and refuses.
      std::lock_guard lk(mu_);
      int status = 0;
      pid_t got;
      do { got = ::waitpid(pid_, &status, 0); } while (got < 0 && errno == EINTR);
      if (got < 0 && !waitErr) waitErr = errno;
      reaped_ = true;
      if (waitErr) {
        result_.Code = -1;
        result_.Err = base::ErrnoError("wait", waitErr);
      } else if (WIFEXITED(status)) {
        // An agent that exits with 3 gives 3. One ended by SIGINT gives -1 with Err unset, while
        // one ended through Signal(SIGKILL) gives 1.
        result_.Code = WEXITSTATUS(status);
      } else {
        // Ended by our own kill: exit code 1; by a signal from elsewhere: no exit code.
        result_.Code = killed_.load() ? 1 : -1;
      }
    });
    return result_;
  }

 private:
  void unwatch() {
    // Clearing the id makes a second call harmless, as when the destructor runs after Wait.
    uint64_t id = std::exchange(cb_, 0);
    if (id && ctx_) ctx_->RemoveCallback(id);
  }

  pid_t pid_;
  std::optional<base::Context> ctx_;
  uint64_t cb_ = 0;
  std::mutex mu_;
  bool reaped_ = false;
  std::atomic<bool> killed_{false};
  std::once_flag once_;
  WaitResult result_;
};

base::Result<std::pair<base::Fd, base::Fd>> makePipe() {
  int fds[2];
  // The read end is first, the write end second. Close-on-exec keeps both from leaking into
  // unrelated programs started by this process.
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(base::ErrnoError("pipe", errno));
  return std::pair<base::Fd, base::Fd>(base::Fd(fds[0]), base::Fd(fds[1]));
}

base::Result<std::string> newID() { return base::NewUUIDv4(); }

}  // namespace

base::Result<std::shared_ptr<AgentProcess>> LocalRunner::Start(const base::Context& ctx, const AgentConfig& cfg) {
  if (auto err = ctx.Err()) return std::unexpected(*err);
  if (cfg.Path.empty()) return base::Fail("exec: no command", base::ErrorKind::kInvalid);
  auto program = base::proc::LookPath(cfg.Path);
  if (!program) return std::unexpected(program.error());
  // The id and the pipes are made before the launch, so a failure in any of them leaves no process
  // to clean up.
  auto id = newID();
  if (!id) return std::unexpected(id.error());

  auto outPipe = makePipe();
  if (!outPipe) return std::unexpected(outPipe.error());
  auto errPipe = makePipe();
  if (!errPipe) return std::unexpected(errPipe.error());
  base::Fd devNull(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  if (devNull.get() < 0) return std::unexpected(base::ErrnoError("open /dev/null", errno));

  // Under a keeper that leads the child's process group (so stopping it reaches what it started)
  // and ends the group when this process ends, killed included; default signal handling whatever
  // this process set up (the run command catches interrupts itself).
  base::proc::KeptStart k;
  k.program = program->string();
  // The agent sees its name as configured, while the file run is the path LookPath found.
  k.argv = {cfg.Path};
  k.argv.insert(k.argv.end(), cfg.Args.begin(), cfg.Args.end());
  k.env = pty::MergeEnv(base::proc::Environ(), cfg.Env);
  k.dir = cfg.CWD;
  k.stdin_fd = devNull.get();
  k.stdout_fd = outPipe->second.get();
  k.stderr_fd = errPipe->second.get();
  auto started = base::proc::StartKept(k);
  if (!started) return std::unexpected(started.error());
  const pid_t pid = *started;
  // Our copies of the write ends must go, or reads would never reach the end of output after the
  // agent exits.
  outPipe->second.Reset();
  errPipe->second.Reset();

  auto child = std::make_shared<PipeChild>(pid);
  child->Watch(ctx);

  auto p = std::make_shared<AgentProcess>();
  p->ID = std::move(*id);
  p->AgentName = cfg.Name;
  p->Type = std::string(kTypeLocal);
  p->StartedAt = base::Now();
  p->Stdout = std::make_shared<FdStream>(std::move(outPipe->first));
  p->Stderr = std::make_shared<FdStream>(std::move(errPipe->first));
  p->OwnsTree = false;
  p->PID = pid;
  p->StopFn = [child](const base::Context&) { return child->Signal(SIGKILL); };
  p->KillFn = [child](const base::Context&) { return child->Signal(SIGKILL); };
  p->InterruptFn = [child](const base::Context&) { return child->Signal(SIGINT); };
  p->WaitFn = [child] { return child->Wait(); };
  return p;
}

base::Result<std::pair<std::shared_ptr<AgentProcess>, std::shared_ptr<pty::TerminalSession>>> LocalRunner::StartPTY(
    const base::Context& ctx, const AgentConfig& cfg, int cols, int rows, int holdFD) {
  pty::StartOptions opts;
  opts.Ctx = ctx;
  opts.Cols = cols;
  opts.Rows = rows;
  opts.Path = cfg.Path;
  opts.Args = cfg.Args;
  opts.Dir = cfg.CWD;
  opts.Env = ensureTerminalEnv(cfg.Env);
  opts.HoldFD = holdFD;
  auto session = pty::StartTerminal(opts);
  if (!session) return std::unexpected(session.error());
  auto id = newID();
  // The session is already running here, unlike in Start, so it is closed before the error is
  // returned.
  if (!id) {
    (void)(*session)->Close();
    return std::unexpected(id.error());
  }
  std::shared_ptr<pty::TerminalSession> s = *session;
  auto stream = std::make_shared<SessionStream>(s);
  auto p = std::make_shared<AgentProcess>();
  p->ID = std::move(*id);
  p->AgentName = cfg.Name;
  p->Type = std::string(kTypeLocal);
  p->StartedAt = base::Now();
  // Both names share one stream: a reader on each would split the output between them, not receive
  // it twice.
  p->Stdout = stream;
  p->Stderr = stream;
  p->Session = s;
  p->OwnsTree = true;
  p->PID = s->PID();
  p->StopFn = [s](const base::Context& c) { return s->Stop(c); };
  p->InterruptFn = [s](const base::Context& c) { return s->Interrupt(c); };
  p->KillFn = [s](const base::Context&) { return s->Kill(); };
  p->WaitFn = [s] { return s->Wait(); };
  return std::pair{p, s};
}

bool AlreadyFinished(const base::Error& err) {
  // Looks through the causes too, so an error wrapped with more context is still recognised.
  for (const base::Error* e = &err; e != nullptr; e = e->cause()) {
    if (e->message() == kAlreadyFinished || e->sys_errno() == ESRCH) return true;
  }
  return false;
}

}  // namespace talmo::runner
