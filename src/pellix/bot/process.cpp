/*
 * Tracks one background process through a PID file: the file names a pid, kill and /proc tell
 * whether it lives and whether it is this program's bot, and signals end it. A pid alone proves
 * little because the system reuses numbers, so IsBotProcess belongs before StopProcess.
 * SpawnDetached forks twice and learns over a pipe both the grandchild's pid and whether its exec
 * failed.
 */
#include "pellix/bot/process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <filesystem>
#include <thread>

#include "base/fd.h"
#include "base/fs.h"
#include "base/proc.h"
#include "base/text.h"

namespace pellix::bot {

namespace fs = base::fs;

base::Result<void> WritePIDFile(const std::string& path, int pid) {
  TALMO_TRY(fs::MkdirAll(std::filesystem::path(path).parent_path(), 0755));
  return fs::WriteFileAtomic(path, std::to_string(pid) + "\n", 0644);
}

base::Result<int> ReadPIDFile(const std::string& path) {
  auto data = fs::ReadFile(path, 4096);
  if (!data) {
    if (data.error().Is(base::ErrorKind::kNotFound)) return 0;
    return base::Fail(std::move(data).error());
  }
  const std::string_view text = base::text::TrimSpace(*data);
  int pid = 0;
  size_t i = 0;
  bool neg = false;
  if (i < text.size() && (text[i] == '-' || text[i] == '+')) neg = text[i++] == '-';
  if (i == text.size()) return base::Fail("parse pid: invalid syntax " + base::text::Quote(text), base::ErrorKind::kInvalid);
  // The limit is tested before the multiplication: (INT_MAX - 9) / 10 is 214748363, and 214748363
  // * 10 + 9 = 2147483639 still fits an int.
  for (; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9' || pid > (INT_MAX - 9) / 10) {
      return base::Fail("parse pid: invalid syntax " + base::text::Quote(text), base::ErrorKind::kInvalid);
    }
    pid = pid * 10 + (text[i] - '0');
  }
  return neg ? -pid : pid;
}

base::Result<void> RemovePIDFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return base::Fail(base::ErrnoError("remove " + path, errno));
  return {};
}

namespace {

// kill(pid, 0) says a zombie is alive; one that has ended but is not reaped yet is gone for us.
bool IsZombie(int pid) {
  // The program name stands in parentheses and may itself hold ')' or spaces, so the state letter
  // is found from the last ')': "42 (a) b) Z 1" gives 'Z'. When the file can't be read the answer
  // is no, and processAlive reports the pid as alive.
  auto stat = fs::ReadFile("/proc/" + std::to_string(pid) + "/stat", 4096);
  if (!stat) return false;
  const size_t paren = stat->rfind(')');
  return paren != std::string::npos && paren + 2 < stat->size() && (*stat)[paren + 2] == 'Z';
}

base::Result<bool> processAlive(int pid) {
  // kill takes 0 and negative numbers for process groups, so they must not get that far.
  if (pid <= 0) return false;
  if (::kill(pid, 0) != 0) {
    if (errno == ESRCH) return false;
    // EPERM means the process exists but may not be signalled by us, so it falls through as alive.
    if (errno != EPERM) return base::Fail(base::ErrnoError("probe pid " + std::to_string(pid), errno));
  }
  return !IsZombie(pid);
}

}  // namespace

base::Result<RunningInfo> IsRunningAt(const std::string& path) {
  auto pid = ReadPIDFile(path);
  if (!pid) return base::Fail(std::move(pid).error());
  if (*pid <= 0) return RunningInfo{};
  auto alive = processAlive(*pid);
  // A failed probe is reported as not alive, with the pid kept, and not as an error.
  if (!alive) return RunningInfo{*pid, false};
  return RunningInfo{*pid, *alive};
}

bool IsBotProcess(int pid) {
  if (pid <= 0) return false;
  const std::string dir = "/proc/" + std::to_string(pid);
  std::error_code ec;
  std::filesystem::path exe = std::filesystem::read_symlink(dir + "/exe", ec);
  auto own = base::proc::Executable();
  if (ec || !own) return false;
  // A program file replaced while it runs shows as "<path> (deleted)".
  std::string exe_text = exe.string();
  if (constexpr std::string_view kDeleted = " (deleted)"; exe_text.ends_with(kDeleted)) {
    exe_text.resize(exe_text.size() - kDeleted.size());
  }
  if (exe_text != own->string()) return false;
  auto cmdline = fs::ReadFile(dir + "/cmdline", 1 << 20);
  if (!cmdline) return false;
  std::vector<std::string_view> words;
  // A NUL ends each argument: "p\0tg\0run\0" becomes p, tg, run. The words are views into cmdline,
  // which has to outlive them.
  std::string_view rest = *cmdline;
  while (!rest.empty()) {
    const size_t nul = rest.find('\0');
    words.push_back(rest.substr(0, nul));
    if (nul == std::string_view::npos) break;
    rest.remove_prefix(nul + 1);
  }
  for (size_t i = 1; i + 1 < words.size(); ++i) {
    if ((words[i] == "telegram-bot" || words[i] == "tg") && words[i + 1] == "run") return true;
  }
  return false;
}

ProcessOps& RealProcessOps() {
  static ProcessOps ops{
      processAlive,
      [](int pid, int sig) { ::kill(pid, sig); },
      [] { return std::chrono::steady_clock::now(); },
      [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); },
  };
  return ops;
}

base::Result<void> StopProcess(int pid, std::chrono::milliseconds timeout, ProcessOps& ops) {
  constexpr std::chrono::milliseconds kPoll{100};
  constexpr std::chrono::seconds kAfterKill{1};
  auto gone = [&] {
    auto alive = ops.alive(pid);
    return !alive || !*alive;
  };
  if (gone()) return {};
  ops.signal(pid, SIGTERM);
  const auto deadline = ops.now() + timeout;
  // With a timeout of 250 ms the probes come at about 0, 100 and 200 ms; at 300 ms the loop is
  // over and SIGKILL follows.
  while (ops.now() < deadline) {
    if (gone()) return {};
    ops.sleep(kPoll);
  }
  ops.signal(pid, SIGKILL);
  const auto kill_deadline = ops.now() + kAfterKill;
  for (;;) {
    // Probing before the deadline test gives one last look after the final sleep.
    if (gone()) return {};
    if (ops.now() >= kill_deadline) break;
    ops.sleep(kPoll);
  }
  return base::Fail("process " + std::to_string(pid) + " is still running after SIGKILL");
}

namespace {

// Messages from the intermediate process and the grandchild: a tag and a number, written in one
// write(2) each so they never interleave.
struct SpawnNote {
  char tag;  // 'P': the grandchild's pid; 'E': errno of a failed exec or fork
  int value;
};

}  // namespace

base::Result<int> SpawnDetached(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                                int log_fd, int ready_fd) {
  if (argv.empty()) return base::Fail("spawn: no program");
  // Everything the children use is made before fork; after it only async-signal-safe calls run.
  std::vector<std::string> args = argv;
  std::vector<char*> cargv;
  for (auto& a : args) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  std::vector<std::string> envs = env;
  std::vector<char*> cenv;
  for (auto& e : envs) cenv.push_back(e.data());
  cenv.push_back(nullptr);
  base::Fd dev_null(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  if (dev_null.get() < 0) return base::Fail(base::ErrnoError("open /dev/null", errno));
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return base::Fail(base::ErrnoError("pipe", errno));
  base::Fd rd(p[0]), wr(p[1]);

  // The first child lives just long enough to fork again; the waitpid below reaps it, and its exit
  // orphans the grandchild.
  const pid_t mid = ::fork();
  if (mid < 0) return base::Fail(base::ErrnoError("fork", errno));
  if (mid == 0) {
    const pid_t leaf = ::fork();
    if (leaf != 0) {
      SpawnNote note{leaf < 0 ? 'E' : 'P', leaf < 0 ? errno : leaf};
      (void)!::write(wr.get(), &note, sizeof note);
      ::_exit(0);
    }
    // The signal mask and ignored signals survive exec, so without this reset the program would
    // start with the caller's settings.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int sig : {SIGINT, SIGTERM, SIGQUIT, SIGPIPE, SIGHUP, SIGCHLD}) signal(sig, SIG_DFL);
    ::setsid();
    ::dup2(dev_null.get(), 0);
    ::dup2(log_fd, 1);
    ::dup2(log_fd, 2);
    unsigned first_closed = 3;
    if (ready_fd >= 0) {
      // dup2 of a descriptor onto itself does nothing and would leave close-on-exec set, so for 3
      // the flag is cleared directly.
      if (ready_fd == 3) {
        ::fcntl(3, F_SETFD, 0);
      } else {
        ::dup2(ready_fd, 3);
      }
      first_closed = 4;
    }
    // Descriptors another thread opened without O_CLOEXEC must not leak into the daemon.
    ::syscall(SYS_close_range, first_closed, ~0U, 4U /* CLOSE_RANGE_CLOEXEC */);
    ::execve(cargv[0], cargv.data(), cenv.data());
    SpawnNote note{'E', errno};
    (void)!::write(wr.get(), &note, sizeof note);
    ::_exit(127);
  }
  // The parent's own write end must be closed first, or the read loop would never see the end of
  // the pipe. The other copies go when the first child exits and when the grandchild execs or
  // exits.
  wr.Reset();
  int status = 0;
  while (::waitpid(mid, &status, 0) < 0 && errno == EINTR) {
  }
  int pid = 0;
  int exec_errno = 0;
  SpawnNote note{};
  // The two notes may come in either order, so reading goes on to the end of the pipe, and an 'E'
  // wins over a pid already seen.
  for (;;) {
    const ssize_t n = ::read(rd.get(), &note, sizeof note);
    if (n < 0 && errno == EINTR) continue;
    if (n != static_cast<ssize_t>(sizeof note)) break;
    if (note.tag == 'P') pid = note.value;
    if (note.tag == 'E') exec_errno = note.value;
  }
  if (exec_errno != 0) return base::Fail(base::ErrnoError(std::string(argv[0]), exec_errno));
  if (pid <= 0) return base::Fail("spawn: the child did not start");
  return pid;
}

}  // namespace pellix::bot
