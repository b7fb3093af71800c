#include "pty/session.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <algorithm>
#include <atomic>
#include <optional>
#include <mutex>
#include <shared_mutex>
#include <thread>

#include "base/proc.h"

namespace talmo::pty {
namespace {

int orDefault(int v, int def) { return v <= 0 ? def : v; }

// How long Interrupt waits for room to type its Ctrl+C.
constexpr std::chrono::milliseconds kInterruptTypeWait{100};

// The POSIX realisation: the master side of the pseudo terminal, the child as the leader of its
// own session and process group (killing the group stands in for a kill-on-close job).
class PosixSession : public TerminalSession, public std::enable_shared_from_this<PosixSession> {
 public:
  PosixSession(int master, pid_t pid, int wakeR, int wakeW)
      : master_(master), pid_(pid), wakeR_(wakeR), wakeW_(wakeW) {}
  ~PosixSession() override {
    (void)Close();
    ::close(wakeR_);
    ::close(wakeW_);
  }

  void WatchContext(const base::Context& ctx) {
    ctx_ = ctx;
    // The callback only signals the group while the session is open; Close removes it first.
    watchID_ = ctx.OnDone([this] { (void)Kill(); });
  }

  base::Result<size_t> Read(std::span<char> buf) override {
    std::shared_lock lk(ioMu_);
    if (closed_) return size_t{0};
    for (;;) {
      pollfd fds[2] = {{master_, POLLIN, 0}, {wakeR_, POLLIN, 0}};
      int r = ::poll(fds, 2, -1);
      if (r < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(base::ErrnoError("read", errno));
      }
      if (fds[1].revents) return size_t{0};  // closed under us
      ssize_t n = ::read(master_, buf.data(), buf.size());
      if (n >= 0) return static_cast<size_t>(n);
      if (errno == EINTR || errno == EAGAIN) continue;
      // The slave side closed (the child and its descendants are gone): end of output.
      if (errno == EIO || errno == EBADF) return size_t{0};
      return std::unexpected(base::ErrnoError("read", errno));
    }
  }

  bool MoreWithin(std::chrono::milliseconds wait) override {
    std::shared_lock lk(ioMu_);
    if (closed_) return false;
    pollfd fds[2] = {{master_, POLLIN, 0}, {wakeR_, POLLIN, 0}};
    return ::poll(fds, 2, static_cast<int>(wait.count())) > 0 && fds[0].revents != 0;
  }

  base::Result<size_t> Write(std::string_view data) override { return writeUntil(data, std::nullopt); }

  base::Result<size_t> WriteWithin(std::string_view data, std::chrono::milliseconds wait) override {
    return writeUntil(data, std::chrono::steady_clock::now() + wait);
  }

  base::Result<void> Resize(int cols, int rows) override {
    std::shared_lock lk(ioMu_);
    if (closed_) return base::Fail("resize: file already closed", base::ErrorKind::kIO);
    winsize ws{};
    ws.ws_col = static_cast<unsigned short>(orDefault(cols, 80));
    ws.ws_row = static_cast<unsigned short>(orDefault(rows, 24));
    if (::ioctl(master_, TIOCSWINSZ, &ws) != 0) return std::unexpected(base::ErrnoError("resize", errno));
    return {};
  }

  int PID() const override { return pid_; }

  // The master shares the slave's line settings, so its flags are the child's.
  bool EchoEnabled() const override {
    std::shared_lock lk(ioMu_);
    if (closed_) return true;
    termios t{};
    if (::tcgetattr(master_, &t) != 0) return true;
    return (t.c_lflag & ECHO) != 0 || (t.c_lflag & ICANON) == 0;
  }

  WaitResult Wait() override {
    std::call_once(waitOnce_, [this] {
      WaitResult res;
      // Waits without reaping: the ended child keeps its id, so its process group id cannot be
      // taken by another process before Close has sent its last signal and reaped it.
      siginfo_t info{};
      int r;
      do { r = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT); } while (r < 0 && errno == EINTR);
      if (r < 0) {
        res.Err = base::ErrnoError("wait", errno);
      } else if (info.si_code == CLD_EXITED) {
        res.Code = info.si_status;
      } else {
        // Our own kill ends the child with exit code 1, as the session's contract has it; a signal
        // from elsewhere leaves no exit code at all, never a made-up 128+n.
        res.Code = killed_.load() ? 1 : -1;
      }
      std::lock_guard lk(waitMu_);
      waitRes_ = res;
      waitDone_ = true;
      waitCv_.notify_all();
    });
    std::lock_guard lk(waitMu_);
    return waitRes_;
  }

  base::Result<void> Interrupt(const base::Context& ctx) override {
    // A child whose input is full does not read it: the key would never arrive, so waiting to
    // type it would only hold the caller.
    auto w = WriteWithin(std::string_view("\x03", 1), kInterruptTypeWait);
    if (!w) return std::unexpected(w.error());
    if (*w == 0) return base::Fail("interrupt: the terminal's input is full", base::ErrorKind::kIO);
    return waitForEnd(ctx);
  }

  base::Result<void> Stop(const base::Context& ctx) override {
    TALMO_TRY(Kill());
    return waitForEnd(ctx);
  }

  base::Result<void> Kill() override {
    std::lock_guard lk(killMu_);
    // Once reaped, the id may belong to someone else: nothing is signalled any more.
    if (reaped_) return {};
    killed_.store(true);
    if (::kill(-pid_, SIGKILL) != 0 && errno != ESRCH) return std::unexpected(base::ErrnoError("kill", errno));
    return {};
  }

  base::Result<void> Close() override {
    std::lock_guard closeLk(closeMu_);
    if (closedOnce_) return {};
    closedOnce_ = true;
    if (watchID_) ctx_->RemoveCallback(watchID_);
    // Wake blocked readers and writers, then take the descriptors from under them.
    // The group is killed before the master closes, which would hang it up first.
    (void)Kill();
    char b = 1;
    ssize_t ignored = ::write(wakeW_, &b, 1);
    (void)ignored;
    {
      std::unique_lock lk(ioMu_);
      closed_ = true;
      ::close(master_);
    }
    // The child was just killed, so this wait is short; reaping it frees its id for good.
    (void)Wait();
    {
      std::lock_guard lk(killMu_);
      int status = 0;
      while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {}
      reaped_ = true;
    }
    return {};
  }

 private:
  // Writes until all of `data` is in or, with a deadline, until it passes (a short count then).
  base::Result<size_t> writeUntil(std::string_view data, std::optional<std::chrono::steady_clock::time_point> until) {
    std::shared_lock lk(ioMu_);
    if (closed_) return base::Fail("write: file already closed", base::ErrorKind::kIO);
    size_t done = 0;
    while (done < data.size()) {
      int timeout = -1;
      if (until) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(*until - std::chrono::steady_clock::now());
        timeout = static_cast<int>(std::max<int64_t>(left.count(), 0));
      }
      // A child that never reads its input must not hold the writer past Close.
      pollfd fds[2] = {{master_, POLLOUT, 0}, {wakeR_, POLLIN, 0}};
      int r = ::poll(fds, 2, timeout);
      if (r < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(base::ErrnoError("write", errno));
      }
      if (fds[1].revents) return base::Fail("write: file already closed", base::ErrorKind::kIO);
      if (r == 0) return done;  // the deadline passed with the child's input full
      ssize_t n = ::write(master_, data.data() + done, data.size() - done);
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        return std::unexpected(base::ErrnoError("write", errno));
      }
      done += static_cast<size_t>(n);
    }
    return done;
  }

  // A waiter calls Wait; success when it returns first, the context's error when the context ends
  // first, "context deadline exceeded" after kEndWait. The waiter runs on until the child ends.
  base::Result<void> waitForEnd(const base::Context& ctx) {
    auto self = shared_from_this();
    std::thread([self] { self->Wait(); }).detach();
    auto deadline = std::chrono::steady_clock::now() + kEndWait;
    uint64_t id = ctx.OnDone([this] { std::lock_guard lk(waitMu_); waitCv_.notify_all(); });
    std::unique_lock lk(waitMu_);
    bool done = waitCv_.wait_until(lk, deadline, [&] { return waitDone_ || ctx.Done(); });
    bool ended = waitDone_;
    lk.unlock();
    ctx.RemoveCallback(id);
    if (ended) return {};
    if (done) return std::unexpected(*ctx.Err());
    return base::Fail("context deadline exceeded", base::ErrorKind::kDeadline);
  }

  int master_;
  pid_t pid_;
  int wakeR_, wakeW_;
  std::optional<base::Context> ctx_;
  uint64_t watchID_ = 0;

  mutable std::shared_mutex ioMu_;
  bool closed_ = false;

  std::once_flag waitOnce_;
  std::atomic<bool> killed_{false};
  std::mutex waitMu_;
  std::condition_variable waitCv_;
  bool waitDone_ = false;
  WaitResult waitRes_;

  std::mutex killMu_;  // a kill and the reaping never overlap
  bool reaped_ = false;

  std::mutex closeMu_;
  bool closedOnce_ = false;
};

}  // namespace

std::vector<std::string> MergeEnv(const std::vector<std::string>& base, const std::vector<std::string>& extra) {
  if (extra.empty()) return base;
  std::vector<std::string> out;
  std::vector<std::string> names;
  auto add = [&](const std::string& entry) {
    size_t eq = entry.find('=');
    if (eq == std::string::npos || eq == 0) return;
    std::string_view name(entry.data(), eq);
    for (size_t i = 0; i < names.size(); ++i) {
      if (names[i] == name) { out[i] = entry; return; }
    }
    names.emplace_back(name);
    out.push_back(entry);
  };
  for (const auto& e : base) add(e);
  for (const auto& e : extra) add(e);
  return out;
}

base::Result<std::shared_ptr<TerminalSession>> StartTerminal(const StartOptions& opts) {
  if (opts.Path.empty()) return base::Fail("command path is required", base::ErrorKind::kInvalid);
  auto path = base::proc::LookPath(opts.Path);
  if (!path) return std::unexpected(base::Wrap("start " + opts.Path, path.error()));

  std::vector<std::string> argvS{opts.Path};
  argvS.insert(argvS.end(), opts.Args.begin(), opts.Args.end());
  std::vector<std::string> envS = MergeEnv(base::proc::Environ(), opts.Env);

  winsize ws{};
  ws.ws_col = static_cast<unsigned short>(orDefault(opts.Cols, 80));
  ws.ws_row = static_cast<unsigned short>(orDefault(opts.Rows, 24));
  int master = -1, slave = -1;
  if (::openpty(&master, &slave, nullptr, nullptr, &ws) != 0) {
    return std::unexpected(base::ErrnoError("openpty", errno));
  }
  ::fcntl(master, F_SETFD, FD_CLOEXEC);
  // Non-blocking, so a write larger than the room left never blocks past the poll that lets Close
  // wake it.
  ::fcntl(master, F_SETFL, ::fcntl(master, F_GETFL) | O_NONBLOCK);
  ::fcntl(slave, F_SETFD, FD_CLOEXEC);
  int wake[2];
  if (::pipe2(wake, O_CLOEXEC) != 0) {
    int e = errno;
    ::close(master); ::close(slave);
    return std::unexpected(base::ErrnoError("pipe", e));
  }

  // The child runs under a keeper that leads its session (the pseudo terminal its controlling
  // terminal) and ends it with this process, however this process ends.
  base::proc::KeptStart k;
  k.program = path->string();
  k.argv = std::move(argvS);
  k.env = std::move(envS);
  k.dir = opts.Dir;
  k.terminal_fd = slave;
  k.hold_fd = opts.HoldFD;
  auto started = base::proc::StartKept(k);
  ::close(slave);
  if (!started) {
    ::close(master); ::close(wake[0]); ::close(wake[1]);
    return std::unexpected(base::Wrap("start " + opts.Path, started.error()));
  }
  const pid_t pid = *started;

  auto s = std::make_shared<PosixSession>(master, pid, wake[0], wake[1]);
  if (opts.Ctx) s->WatchContext(*opts.Ctx);
  return std::shared_ptr<TerminalSession>(s);
}

}  // namespace talmo::pty
