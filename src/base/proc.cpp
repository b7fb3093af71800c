#include "base/proc.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <iterator>
#include <mutex>
#include <ostream>

#include "base/fd.h"
#include "base/sigpipe.h"
#include "base/term_sanitize.h"

extern char** environ;

namespace talmo::base::proc {

namespace {

namespace stdfs = std::filesystem;

struct Pipe {
  Fd read, write;
};

// Moves a descriptor above 0..2, so wiring the child's standard streams cannot clobber it when
// this process runs with one of its own standard streams closed.
int AboveStdio(int fd) {
  if (fd < 0 || fd > 2) return fd;
  int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  ::close(fd);
  return moved;
}

Result<Pipe> MakePipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return Fail(ErrnoError("pipe", errno));
  Pipe p;
  p.read = Fd(AboveStdio(fds[0]));
  p.write = Fd(AboveStdio(fds[1]));
  if (p.read.get() < 0 || p.write.get() < 0) return Fail(ErrnoError("pipe", errno));
  return p;
}

// spawn attributes and file actions released on every way out.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
};

// Go's check for a candidate program: exists, not a directory, some execute bit.
int CheckExecutable(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return errno;
  if (S_ISDIR(st.st_mode)) return EISDIR;
  if ((st.st_mode & 0111) == 0) return EACCES;
  return 0;
}

ErrorKind KindOf(int err) {
  switch (err) {
    case ENOENT: case ENOTDIR: return ErrorKind::kNotFound;
    case EACCES: case EPERM: return ErrorKind::kPermission;
    default: return ErrorKind::kIO;
  }
}

Error ExecError(std::string_view name, const std::string& what, ErrorKind kind) {
  return Error("exec: \"" + std::string(name) + "\": " + what, kind);
}

std::string SignalName(int sig) {
  const char* d = ::sigdescr_np(sig);
  std::string s = d != nullptr ? d : "signal " + std::to_string(sig);
  // Go's names start lower-case, save acronyms ("CPU time limit exceeded", "I/O possible").
  if (s.size() >= 2 && s[0] >= 'A' && s[0] <= 'Z' && s[1] >= 'a' && s[1] <= 'z') {
    s[0] = static_cast<char>(s[0] - 'A' + 'a');
  }
  return s;
}

// Writes to a pipe whose reader may be gone without raising SIGPIPE for the process: the
// signal is blocked in this thread for the call and a pending one consumed.
ssize_t WriteNoSigpipe(int fd, const char* data, size_t len) {
  SigpipeGuard guard;
  return ::write(fd, data, len);
}

void SetNonBlocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

// posix_spawn cannot ask for a parent-death signal, and the signal would reach the child alone:
// a forked keeper armed with it stands in for the program instead. It leads the process group
// (with a terminal: a new session whose controlling terminal that is), starts the program in it
// (standard streams, working directory, default signal handling, empty mask, as posix_spawn sets
// them), passes each signal someone sends it on to the whole group once, and ends as the program
// ended. It is armed with a real-time signal of its own, so a terminate signal sent to it is
// passed on like any other. The kernel raises the armed signal when the *thread* that forked
// ends, so a keeper started from a short-lived thread would end its program early: the keeper
// takes the signal as our death only once it has been handed to another parent (getppid
// changed), and then gives the group the death signal and, kDeathGrace later, SIGKILL. Signals
// the kernel raises (the terminal's interrupt key, its hang-up) already reach the whole group and
// are not passed again.
// Only async-signal-safe calls run in it. Returns 0 or the errno of the step that failed, as
// posix_spawn does.
constexpr int kDeathGraceSeconds = 2;

int SpawnWithParentDeathSignal(pid_t* pid, const KeptStart& k, const char* program, char* const argv[],
                               char* const envp[]) {
  const int death_signal = k.death_signal == 0 ? SIGTERM : k.death_signal;
  // The signal the kernel raises at our death, which nobody else sends.
  const int armed = SIGRTMIN + 4;
  const char* dir = k.dir.empty() ? nullptr : k.dir.c_str();
  const int in_fd = k.terminal_fd >= 0 ? k.terminal_fd : k.stdin_fd;
  const int out_fd = k.terminal_fd >= 0 ? k.terminal_fd : k.stdout_fd;
  const int err_fd = k.terminal_fd >= 0 ? k.terminal_fd : k.stderr_fd;
  const int hold_fd = k.hold_fd;
  auto report = MakePipe();  // closed by a successful exec; carries the errno of a failed step
  if (!report) return report.error().sys_errno() != 0 ? report.error().sys_errno() : EIO;
  const pid_t parent = ::getpid();
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);  // none of our handlers may run in the keeper
  const pid_t keeper = ::fork();
  if (keeper == 0) {
    const int w = report->write.get();
    auto fail = [w](int err) {
      (void)!::write(w, &err, sizeof err);
      ::_exit(127);
    };
    if (::prctl(PR_SET_PDEATHSIG, armed) != 0) fail(errno);
    if (::getppid() != parent) ::_exit(127);  // the parent ended before the signal was armed
    if (k.terminal_fd >= 0) {
      if (::setsid() < 0 || ::ioctl(k.terminal_fd, TIOCSCTTY, 0) != 0) fail(errno);
    } else if (::setpgid(0, 0) != 0) {
      fail(errno);
    }
    struct sigaction reap {};
    reap.sa_handler = SIG_DFL;  // an ignored SIGCHLD would reap the program before we wait for it
    ::sigaction(SIGCHLD, &reap, nullptr);
    const pid_t child = ::fork();
    if (child == 0) {
      if (::dup2(in_fd, 0) < 0 || ::dup2(out_fd, 1) < 0 || ::dup2(err_fd, 2) < 0) fail(errno);
      if (hold_fd > 2) ::close(hold_fd);  // the keeper's alone
      if (dir != nullptr && ::chdir(dir) != 0) fail(errno);
      struct sigaction dfl {};
      dfl.sa_handler = SIG_DFL;
      for (int sig = 1; sig < 32; ++sig) {
        if (sig != SIGKILL && sig != SIGSTOP) ::sigaction(sig, &dfl, nullptr);
      }
      sigset_t none;
      sigemptyset(&none);
      ::sigprocmask(SIG_SETMASK, &none, nullptr);
      ::execve(program, argv, envp);
      fail(errno);
    }
    if (child < 0) fail(errno);
    // Copies of our descriptors (a child's input pipe among them) must not outlive the exec here;
    // only the descriptor held for the program's lifetime stays.
    auto close_from_to = [](unsigned from, unsigned to) {
      if (from > to) return;
      if (::syscall(SYS_close_range, from, to, 0u) != 0) {
        for (unsigned fd = from; fd <= to && fd < 4096; ++fd) ::close(static_cast<int>(fd));
      }
    };
    if (hold_fd >= 0) {
      if (hold_fd > 0) close_from_to(0, static_cast<unsigned>(hold_fd) - 1);
      close_from_to(static_cast<unsigned>(hold_fd) + 1, ~0u);
    } else {
      close_from_to(0, ~0u);
    }
    // Every signal stays blocked here and is taken in turn.
    sigset_t wanted;
    sigemptyset(&wanted);
    for (int sig : {SIGCHLD, armed, SIGTERM, SIGINT, SIGHUP, SIGQUIT}) sigaddset(&wanted, sig);
    uint64_t passed = 0;
    bool orphaned = false;
    struct timespec kill_at {};
    for (;;) {
      siginfo_t info {};
      int sig;
      if (orphaned) {
        struct timespec now {};
        ::clock_gettime(CLOCK_MONOTONIC, &now);
        struct timespec left {kill_at.tv_sec - now.tv_sec, kill_at.tv_nsec - now.tv_nsec};
        if (left.tv_nsec < 0) {
          left.tv_nsec += 1000000000L;
          left.tv_sec -= 1;
        }
        if (left.tv_sec < 0) left = {0, 0};
        sig = ::sigtimedwait(&wanted, &info, &left);
        if (sig < 0 && errno == EAGAIN) {
          ::kill(0, SIGKILL);  // the program outlived its grace: the group ends, the keeper with it
          ::_exit(128 + SIGKILL);
        }
      } else {
        sig = ::sigwaitinfo(&wanted, &info);
      }
      if (sig == SIGCHLD) {
        int status = 0;
        if (::waitpid(child, &status, WNOHANG) != child) continue;
        if (WIFEXITED(status)) ::_exit(WEXITSTATUS(status));
        const int ended_by = WTERMSIG(status);
        struct sigaction dfl {};
        dfl.sa_handler = SIG_DFL;
        ::sigaction(ended_by, &dfl, nullptr);
        sigset_t only;
        sigemptyset(&only);
        sigaddset(&only, ended_by);
        ::kill(::getpid(), ended_by);
        ::sigprocmask(SIG_UNBLOCK, &only, nullptr);
        ::_exit(128 + ended_by);
      }
      if (sig <= 0) continue;
      if (sig == armed) {
        // Before the hand-over a thread of ours ended and the program lives on.
        if (!orphaned && ::getppid() != parent) {
          orphaned = true;
          ::clock_gettime(CLOCK_MONOTONIC, &kill_at);
          kill_at.tv_sec += kDeathGraceSeconds;
          passed |= uint64_t{1} << death_signal;  // its echo to us is not passed again
          ::kill(0, death_signal);
        }
        continue;
      }
      if (info.si_code == SI_KERNEL) continue;   // raised for the whole group already
      if ((passed & (uint64_t{1} << sig)) == 0) {
        passed |= uint64_t{1} << sig;
        ::kill(0, sig);  // the group: the program and whatever it started
      }
    }
  }
  const int fork_err = errno;
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (keeper < 0) return fork_err;
  report->write.Reset();
  int err = 0;
  ssize_t n = 0;
  do {
    n = ::read(report->read.get(), &err, sizeof err);
  } while (n < 0 && errno == EINTR);
  if (n == static_cast<ssize_t>(sizeof err)) {
    while (::waitpid(keeper, nullptr, 0) < 0 && errno == EINTR) {
    }
    return err;
  }
  *pid = keeper;
  return 0;
}

// The child of the running inherit_stdio run: the signals the user sends us go to it.
std::atomic<pid_t> gForwardTo{0};
// Signals that arrived before the child's pid was known (one bit a signal number); whoever
// takes a bit out forwards that signal, so each is sent once.
std::atomic<uint64_t> gPendingSignals{0};
std::mutex gInheritMu;  // one terminal hand-over at a time
constexpr int kForwarded[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

void ForwardPending(pid_t pid) {
  const uint64_t pending = gPendingSignals.exchange(0);
  for (int sig : kForwarded) {
    if ((pending & (uint64_t{1} << sig)) != 0) ::kill(pid, sig);
  }
}

extern "C" void ForwardSignal(int sig, siginfo_t* info, void*) {
  // A signal the terminal raised went to its whole foreground group, the child included.
  if (info != nullptr && info->si_code == SI_KERNEL) return;
  const int saved = errno;
  gPendingSignals.fetch_or(uint64_t{1} << sig);
  if (pid_t pid = gForwardTo.load(); pid > 0) ForwardPending(pid);
  errno = saved;
}

// Runs `program` on our own standard streams until it exits; see Command::inherit_stdio.
Result<Output> RunInherited(const Context& ctx, const Command& cmd, const std::string& program,
                            char* const argv[], char* const envp[], Output* partial) {
  Output out;
  auto finish = [&](Error e) -> Result<Output> {
    if (partial != nullptr) *partial = out;
    return Fail(std::move(e));
  };
  auto wake = MakePipe();
  if (!wake) return finish(wake.error());
  std::lock_guard hold(gInheritMu);

  SpawnSetup setup;
  if (!cmd.dir.empty()) posix_spawn_file_actions_addchdir_np(&setup.actions, cmd.dir.c_str());
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  for (int sig : kForwarded) sigaddset(&defaults, sig);
  posix_spawnattr_setsigmask(&setup.attr, &none);
  posix_spawnattr_setsigdefault(&setup.attr, &defaults);
  posix_spawnattr_setflags(&setup.attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  // Installed before the spawn, so no signal between spawn and wait ends us instead of the child.
  struct sigaction fwd {}, old[std::size(kForwarded)];
  fwd.sa_sigaction = ForwardSignal;
  fwd.sa_flags = SA_SIGINFO | SA_RESTART;
  sigemptyset(&fwd.sa_mask);
  gPendingSignals.store(0);
  for (size_t i = 0; i < std::size(kForwarded); ++i) ::sigaction(kForwarded[i], &fwd, &old[i]);
  auto restore = [&] {
    gForwardTo.store(0);
    for (size_t i = 0; i < std::size(kForwarded); ++i) ::sigaction(kForwarded[i], &old[i], nullptr);
  };

  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, program.c_str(), &setup.actions, &setup.attr, argv, envp);
  if (rc != 0) {
    restore();
    return finish(Error("fork/exec " + program + ": " + ErrnoText(rc), KindOf(rc)).WithErrno(rc));
  }
  out.started = true;
  gForwardTo.store(pid);
  ForwardPending(pid);  // a signal may have come while the child was being started

  const int wake_w = wake->write.get();
  uint64_t cb = ctx.OnDone([wake_w] {
    char b = 1;
    (void)!::write(wake_w, &b, 1);
  });
  Fd exit_fd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  bool killed = false;
  while (exit_fd.get() >= 0 && !killed) {
    pollfd fds[2] = {{exit_fd.get(), POLLIN, 0}, {wake->read.get(), POLLIN, 0}};
    int r = ::poll(fds, 2, -1);
    if (r < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[0].revents != 0) break;
    if (fds[1].revents != 0) {
      killed = true;
      if (cmd.kill_grace.count() > 0) {
        ::kill(pid, cmd.grace_signal);
        pollfd ex = {exit_fd.get(), POLLIN, 0};
        while (::poll(&ex, 1, static_cast<int>(cmd.kill_grace.count())) < 0 && errno == EINTR) {
        }
      }
      ::kill(pid, SIGKILL);
    }
  }
  ctx.RemoveCallback(cb);
  int status = 0;
  for (;;) {
    pid_t w = ::waitpid(pid, &status, 0);
    if (w == pid) break;
    if (w < 0 && errno != EINTR) {
      restore();
      return finish(ErrnoError("wait " + program, errno));
    }
  }
  restore();

  if (WIFEXITED(status)) out.exit_status = WEXITSTATUS(status);
  if (killed) {
    if (auto err = ctx.Err()) return finish(*err);
  }
  if (WIFSIGNALED(status)) return finish(Error("signal: " + SignalName(WTERMSIG(status))).WithExitStatus(-1));
  if (out.exit_status != 0) {
    return finish(Error("exit status " + std::to_string(out.exit_status)).WithExitStatus(out.exit_status));
  }
  if (partial != nullptr) *partial = out;
  return out;
}

}  // namespace

Result<stdfs::path> LookPath(std::string_view name) {
  if (name.empty()) return Fail(ExecError(name, "executable file not found in $PATH", ErrorKind::kNotFound));
  if (name.find('/') != std::string_view::npos) {
    if (int err = CheckExecutable(std::string(name)); err != 0) {
      Error e = ExecError(name, "stat " + std::string(name) + ": " + ErrnoText(err), KindOf(err));
      if (err != ENOENT && err != ENOTDIR) e = ExecError(name, ErrnoText(err), KindOf(err));
      return Fail(e.WithErrno(err));
    }
    return stdfs::path(name);
  }
  std::string path_var = Getenv("PATH").value_or("");
  size_t start = 0;
  for (;;) {
    size_t end = path_var.find(':', start);
    std::string dir = path_var.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (dir.empty()) dir = ".";  // Unix shell semantics: an empty element is the current directory
    std::string candidate = dir + "/" + std::string(name);
    if (CheckExecutable(candidate) == 0) {
      if (candidate[0] != '/') {
        // Go refuses a program found through a relative PATH entry.
        return Fail(ExecError(name, "cannot run executable found relative to current directory",
                              ErrorKind::kPermission));
      }
      return stdfs::path(candidate);
    }
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return Fail(ExecError(name, "executable file not found in $PATH", ErrorKind::kNotFound));
}

Result<stdfs::path> Executable() {
  std::string buf(256, '\0');
  for (;;) {
    ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
    if (n < 0) return Fail(ErrnoError("readlink /proc/self/exe", errno));
    if (static_cast<size_t>(n) < buf.size()) {
      buf.resize(static_cast<size_t>(n));
      return stdfs::path(buf);
    }
    buf.resize(buf.size() * 2);
  }
}

std::vector<std::string> Environ() {
  std::vector<std::string> out;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) out.emplace_back(*e);
  return out;
}

std::vector<std::string> EnvironWithout(const std::vector<std::string_view>& names) {
  std::vector<std::string> out;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    const std::string_view kv(*e);
    const std::string_view name = kv.substr(0, kv.find('='));
    if (std::find(names.begin(), names.end(), name) == names.end()) out.emplace_back(kv);
  }
  return out;
}

std::vector<std::string> ChildEnviron(std::initializer_list<std::string_view> set_by_caller) {
  std::vector<std::string_view> names(set_by_caller);
  names.push_back(kRPCTokenEnv);
  return EnvironWithout(names);
}

std::optional<std::string> Getenv(const std::string& key) {
  const char* v = std::getenv(key.c_str());
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

Result<Output> Run(const Context& ctx, const Command& cmd, Output* partial) {
  Output out;
  auto finish = [&](Error e) -> Result<Output> {
    if (partial != nullptr) *partial = out;
    return Fail(std::move(e));
  };
  if (cmd.argv.empty()) return finish(Error("exec: no command", ErrorKind::kInvalid));
  if (auto err = ctx.Err()) return finish(*err);

  // A name with a slash is run as given (relative to `dir`); the spawn reports its failure.
  std::string program = cmd.argv[0];
  if (program.find('/') == std::string::npos) {
    auto prog = LookPath(program);
    if (!prog) return finish(prog.error());
    program = prog->string();
  }
  if (cmd.inherit_stdio) {
    std::vector<std::string> env_store = cmd.env ? *cmd.env : Environ();
    std::vector<std::string> argv_store = cmd.argv;
    std::vector<char*> envp, argv;
    for (auto& e : env_store) envp.push_back(e.data());
    envp.push_back(nullptr);
    for (auto& a : argv_store) argv.push_back(a.data());
    argv.push_back(nullptr);
    return RunInherited(ctx, cmd, program, argv.data(), envp.data(), partial);
  }

  auto out_pipe = MakePipe();
  if (!out_pipe) return finish(out_pipe.error());
  Fd null_out;
  if (cmd.null_output) {
    null_out = Fd(AboveStdio(::open("/dev/null", O_WRONLY | O_CLOEXEC)));
    if (null_out.get() < 0) return finish(ErrnoError("open /dev/null", errno));
  }
  std::optional<Pipe> err_pipe;
  if (!cmd.combined_output && !cmd.null_output) {
    auto p = MakePipe();
    if (!p) return finish(p.error());
    err_pipe = std::move(*p);
  }
  std::optional<Pipe> in_pipe;
  Fd dev_null;
  if (cmd.stdin_data) {
    auto p = MakePipe();
    if (!p) return finish(p.error());
    in_pipe = std::move(*p);
  } else {
    dev_null = Fd(AboveStdio(::open("/dev/null", O_RDONLY | O_CLOEXEC)));
    if (dev_null.get() < 0) return finish(ErrnoError("open /dev/null", errno));
  }
  // Cancellation wakes the poll loop through this pipe.
  auto wake = MakePipe();
  if (!wake) return finish(wake.error());

  SpawnSetup setup;
  int in_fd = in_pipe ? in_pipe->read.get() : dev_null.get();
  posix_spawn_file_actions_adddup2(&setup.actions, in_fd, 0);
  const int out_fd = cmd.null_output ? null_out.get() : out_pipe->write.get();
  posix_spawn_file_actions_adddup2(&setup.actions, out_fd, 1);
  posix_spawn_file_actions_adddup2(&setup.actions, err_pipe ? err_pipe->write.get() : out_fd, 2);
  if (!cmd.dir.empty()) posix_spawn_file_actions_addchdir_np(&setup.actions, cmd.dir.c_str());
  // Own process group so a cancel reaches grandchildren; default signal handling and an empty
  // mask, whatever this process has set up.
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  for (int sig = 1; sig < 32; ++sig) {
    if (sig != SIGKILL && sig != SIGSTOP) sigaddset(&defaults, sig);
  }
  posix_spawnattr_setpgroup(&setup.attr, 0);
  posix_spawnattr_setsigmask(&setup.attr, &none);
  posix_spawnattr_setsigdefault(&setup.attr, &defaults);
  posix_spawnattr_setflags(&setup.attr,
                           POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<std::string> env_store = cmd.env ? *cmd.env : Environ();
  std::vector<char*> envp;
  envp.reserve(env_store.size() + 1);
  for (auto& e : env_store) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_store = cmd.argv;
  std::vector<char*> argv;
  argv.reserve(argv_store.size() + 1);
  for (auto& a : argv_store) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_t pid = -1;
  int rc = 0;
  if (cmd.parent_death_signal != 0) {
    KeptStart k;
    k.dir = cmd.dir.string();
    k.stdin_fd = in_fd;
    k.stdout_fd = out_fd;
    k.stderr_fd = err_pipe ? err_pipe->write.get() : out_fd;
    k.death_signal = cmd.parent_death_signal;
    rc = SpawnWithParentDeathSignal(&pid, k, program.c_str(), argv.data(), envp.data());
  } else {
    rc = ::posix_spawn(&pid, program.c_str(), &setup.actions, &setup.attr, argv.data(), envp.data());
  }
  if (rc != 0) {
    struct stat st {};
    if (!cmd.dir.empty() && ::stat(cmd.dir.c_str(), &st) != 0) {
      int err = errno;
      return finish(Error("chdir " + cmd.dir.string() + ": " + ErrnoText(err), KindOf(err)).WithErrno(err));
    }
    return finish(Error("fork/exec " + program + ": " + ErrnoText(rc), KindOf(rc)).WithErrno(rc));
  }

  out.started = true;
  // The child holds its own copies now.
  out_pipe->write.Reset();
  if (err_pipe) err_pipe->write.Reset();
  if (in_pipe) in_pipe->read.Reset();
  dev_null.Reset();
  null_out.Reset();
  if (cmd.null_output) out_pipe->read.Reset();  // nothing to read: only the child's exit is watched

  // Readable once the child has exited (it stays unreaped, so its process group id cannot be
  // reused meanwhile). Without one, watching ends with the output as it always did.
  Fd exit_fd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  bool exited = false;

  const int wake_w = wake->write.get();
  uint64_t cb = ctx.OnDone([wake_w] {
    char b = 1;
    (void)!::write(wake_w, &b, 1);
  });

  std::string_view to_write = cmd.stdin_data ? std::string_view(*cmd.stdin_data) : std::string_view();
  if (in_pipe) {
    SetNonBlocking(in_pipe->write.get());
    if (to_write.empty()) in_pipe->write.Reset();
  }

  const long grace_ms = static_cast<long>(cmd.kill_grace.count());
  bool killed = false;      // cancellation seen, first signal sent
  bool hard_killed = false; // SIGKILL sent
  struct timespec killed_at {};
  auto since_kill_ms = [&] {
    struct timespec now {};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return (now.tv_sec - killed_at.tv_sec) * 1000 + (now.tv_nsec - killed_at.tv_nsec) / 1000000;
  };
  auto hard_kill = [&] {
    ::kill(-pid, SIGKILL);
    hard_killed = true;
    ::clock_gettime(CLOCK_MONOTONIC, &killed_at);
  };
  char buf[65536];
  for (;;) {
    pollfd fds[5];
    int n = 0;
    int out_i = -1, err_i = -1, in_i = -1, wake_i = -1, exit_i = -1;
    if (out_pipe->read.get() >= 0) { out_i = n; fds[n++] = {out_pipe->read.get(), POLLIN, 0}; }
    if (err_pipe && err_pipe->read.get() >= 0) { err_i = n; fds[n++] = {err_pipe->read.get(), POLLIN, 0}; }
    if (in_pipe && in_pipe->write.get() >= 0) { in_i = n; fds[n++] = {in_pipe->write.get(), POLLOUT, 0}; }
    const bool output_open = out_i >= 0 || err_i >= 0;
    const bool child_running = exit_fd.get() >= 0 && !exited;
    if (!output_open && !child_running) break;  // the stdin writer stops with them
    if (!killed) { wake_i = n; fds[n++] = {wake->read.get(), POLLIN, 0}; }
    if (child_running) { exit_i = n; fds[n++] = {exit_fd.get(), POLLIN, 0}; }
    int timeout = -1;
    if (killed && !hard_killed) {
      long elapsed = since_kill_ms();
      if (elapsed >= grace_ms) {
        hard_kill();
        continue;
      }
      timeout = static_cast<int>(grace_ms - elapsed);
    } else if (hard_killed) {
      // After a kill, output pipes held by escaped descendants must not keep us waiting forever.
      long elapsed = since_kill_ms();
      if (elapsed >= 2000) break;
      timeout = static_cast<int>(2000 - elapsed);
    }
    int r = ::poll(fds, static_cast<nfds_t>(n), timeout);
    if (r < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (exit_i >= 0 && fds[exit_i].revents != 0) exited = true;
    if (wake_i >= 0 && fds[wake_i].revents != 0) {
      killed = true;
      if (grace_ms > 0) {
        ::kill(-pid, cmd.grace_signal);
        ::clock_gettime(CLOCK_MONOTONIC, &killed_at);
      } else {
        hard_kill();
      }
      in_pipe.reset();
    }
    auto drain = [&](int i, Fd& fd, std::string& into,
                     const std::function<void(std::string_view)>& tee) {
      if (i < 0 || fds[i].revents == 0) return;
      ssize_t got = ::read(fd.get(), buf, sizeof buf);
      if (got > 0) {
        if (cmd.keep_output) into.append(buf, static_cast<size_t>(got));
        if (tee) tee(std::string_view(buf, static_cast<size_t>(got)));
      } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
        fd.Reset();
      }
    };
    drain(out_i, out_pipe->read, out.out, cmd.on_stdout);
    if (err_pipe) drain(err_i, err_pipe->read, out.err, cmd.on_stderr);
    if (in_i >= 0 && in_pipe && fds[in_i].revents != 0) {
      ssize_t w = WriteNoSigpipe(in_pipe->write.get(), to_write.data(), to_write.size());
      if (w > 0) {
        to_write.remove_prefix(static_cast<size_t>(w));
        if (to_write.empty()) in_pipe->write.Reset();
      } else if (w < 0 && errno != EINTR && errno != EAGAIN) {
        in_pipe->write.Reset();  // the child stopped reading; like Go, not an error of the run
      }
    }
  }
  // Members of the group that outlived the terminate signal end now, while the unreaped child
  // still holds the group's id.
  if (killed && !hard_killed) ::kill(-pid, SIGKILL);
  ctx.RemoveCallback(cb);
  out_pipe->read.Reset();
  if (err_pipe) err_pipe->read.Reset();
  in_pipe.reset();

  int status = 0;
  for (;;) {
    pid_t w = ::waitpid(pid, &status, 0);
    if (w == pid) break;
    if (w < 0 && errno != EINTR) return finish(ErrnoError("wait " + program, errno));
  }

  // A child ended by a signal has no exit status: it stays -1, never a made-up 128+n that a
  // caller could not tell from a real exit code.
  const bool signaled = WIFSIGNALED(status);
  if (WIFEXITED(status)) out.exit_status = WEXITSTATUS(status);
  // Our own kill (cancellation or deadline) reports the context's error.
  if (killed || (ctx.Done() && (signaled || out.exit_status != 0))) {
    if (auto err = ctx.Err()) return finish(*err);
  }
  if (signaled) {
    return finish(Error("signal: " + SignalName(WTERMSIG(status))).WithExitStatus(-1));
  }
  if (out.exit_status != 0) {
    return finish(Error("exit status " + std::to_string(out.exit_status)).WithExitStatus(out.exit_status));
  }
  if (partial != nullptr) *partial = out;
  return out;
}

Result<pid_t> StartKept(const KeptStart& k) {
  std::vector<std::string> argv_store = k.argv;
  std::vector<char*> argv;
  for (auto& a : argv_store) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_store = k.env;
  std::vector<char*> envp;
  for (auto& e : env_store) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = -1;
  const int rc = SpawnWithParentDeathSignal(&pid, k, k.program.c_str(), argv.data(), envp.data());
  if (rc != 0) {
    struct stat st {};
    if (!k.dir.empty() && ::stat(k.dir.c_str(), &st) != 0) {
      const int err = errno;
      return Fail(Error("chdir " + k.dir + ": " + ErrnoText(err), KindOf(err)).WithErrno(err));
    }
    return Fail(Error("fork/exec " + k.program + ": " + ErrnoText(rc), KindOf(rc)).WithErrno(rc));
  }
  return pid;
}

bool WriteAllNoSigpipe(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = WriteNoSigpipe(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

Result<Output> RunShown(const Context& ctx, Command cmd, std::ostream* out, std::ostream* err, Output* partial) {
  term::ControlStripper outText(true, true), errText(true, true);
  if (out != nullptr) cmd.on_stdout = [&](std::string_view s) { *out << outText.Feed(s) << std::flush; };
  if (err != nullptr) cmd.on_stderr = [&](std::string_view s) { *err << errText.Feed(s) << std::flush; };
  auto run = Run(ctx, cmd, partial);
  if (out != nullptr) *out << outText.Finish() << std::flush;
  if (err != nullptr) *err << errText.Finish() << std::flush;
  return run;
}

}  // namespace talmo::base::proc
