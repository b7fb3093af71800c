#include "base/term.h"
#include "base/grapheme.h"
#include "base/term_line.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <bit>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <iterator>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include <utf8proc.h>

#include "base/crypto.h"
#include "base/fd.h"
#include "base/text.h"

namespace talmo::base::term {

// The eight-bytes-at-a-time scans (swar::Load, PrintableASCIIPrefix, the wrap's blank search)
// read the first byte of the text as the lowest of the word.
static_assert(std::endian::native == std::endian::little, "the text scans assume a little-endian machine");

namespace {

constexpr uint8_t kWidthMask = WidthMeter::kWidthMask;
// Between two code points of this kind a cluster always breaks (letters, CJK, punctuation, and
// pictographs, which join only through a joiner or an extender), so the cluster state can be
// skipped; the state after one of them is the state a fresh start computes.
constexpr uint8_t kSimple = WidthMeter::kSimple;

uint8_t Classify(char32_t r) {
  int w;
  if (r < 0x80) {
    w = (r >= 0x20 && r < 0x7f) ? 1 : 0;
  } else {
    // utf8proc gives 0 to the C0/C1 controls and format characters, 1 to ambiguous ones.
    w = utf8proc_charwidth(static_cast<utf8proc_int32_t>(r));
    w = w < 0 ? 0 : (w > 2 ? 2 : w);
  }
  const auto* prop = utf8proc_get_property(static_cast<utf8proc_int32_t>(r));
  const bool simple = (prop->boundclass == UTF8PROC_BOUNDCLASS_OTHER ||
                       prop->boundclass == UTF8PROC_BOUNDCLASS_EXTENDED_PICTOGRAPHIC) &&
                      w > 0;
  return static_cast<uint8_t>(w | (simple ? kSimple : 0));
}

// The first two planes (every script and the emoji) looked up once, 128 KiB: utf8proc's
// property walk per character made measuring several times slower than this table.
constexpr char32_t kTableSize = WidthMeter::kTableSize;
[[gnu::noinline]] const std::array<uint8_t, kTableSize>& BuildTable() {
  static const std::array<uint8_t, kTableSize> table = [] {
    std::array<uint8_t, kTableSize> t{};
    for (char32_t r = 0; r < kTableSize; ++r) t[r] = Classify(r);
    return t;
  }();
  return table;
}
// The building stays out of line so that every lookup inlines to a check of this pointer.
const std::array<uint8_t, kTableSize>& Table() {
  static const std::array<uint8_t, kTableSize>* const table = &BuildTable();
  return *table;
}

uint8_t Info(char32_t r) {
  if (r < kTableSize) return Table()[r];
  if (r > 0x10FFFF) return 1;
  return Classify(r);
}

bool IsRegionalIndicator(char32_t r) { return r >= 0x1F1E6 && r <= 0x1F1FF; }

}  // namespace

int RuneWidth(char32_t r) {
  if (r < 0x80) return (r >= 0x20 && r < 0x7f) ? 1 : 0;
  return Info(r) & kWidthMask;
}

namespace {

using swar::Above;
using swar::Below;
using swar::kHighs;
using swar::kOnes;
using swar::Load;

}  // namespace

int RuneWidth(char32_t r, bool* may_join) {
  const uint8_t info = r < 0x80 ? static_cast<uint8_t>(ASCIIWidth(static_cast<unsigned char>(r)) ? 1 | kSimple : 0)
                                : Info(r);
  *may_join = (info & kSimple) == 0;
  return info & kWidthMask;
}

bool ClusterBreak(char32_t prev, char32_t next, int32_t* state) {
  return utf8proc_grapheme_break_stateful(static_cast<utf8proc_int32_t>(prev), static_cast<utf8proc_int32_t>(next),
                                          state);
}

size_t ClusterLength(std::string_view s) {
  if (s.empty()) return 0;
  size_t n = 0;
  char32_t prev = text::DecodeRuneFast(s, &n);
  if (n == 0) n = 1;
  size_t i = n;
  int32_t state = 0;
  while (i < s.size()) {
    size_t m = 0;
    const char32_t r = text::DecodeRuneFast(s.substr(i), &m);
    if (m == 0 || ClusterBreak(prev, r, &state)) break;
    prev = r;
    i += m;
  }
  return i;
}

WidthMeter::WidthMeter() : table_(Table().data()) {}

const uint8_t* WidthTable() { return Table().data(); }

void WidthMeter::AddSlow(char32_t r) {
  const uint8_t info = r < kTableSize ? table_[r] : Info(r);
  const bool simple = (info & kSimple) != 0;
  bool starts;
  if (!have_prev_ || (simple && prev_simple_)) {
    starts = true;
    state_ = 0;
  } else {
    starts = utf8proc_grapheme_break_stateful(static_cast<utf8proc_int32_t>(prev_),
                                              static_cast<utf8proc_int32_t>(r), &state_);
  }
  if (starts) counted_ = false;
  const int w = info & kWidthMask;
  if (!counted_ && w > 0) {
    width_ += w;
    counted_ = true;
  } else if (!starts && IsRegionalIndicator(prev_) && IsRegionalIndicator(r)) {
    ++width_;  // the flag: each letter alone takes one cell, the pair two
  }
  prev_ = r;
  prev_simple_ = simple;
  have_prev_ = true;
}

size_t WidthMeter::AddASCIIPrefix(std::string_view s, char stop) {
  if (s.empty() || static_cast<unsigned char>(s[0]) >= 0x80 || s[0] == stop) return 0;
  // Only the first byte can join what came before (a prepended mark, say); within the run and
  // after it, ASCII characters break from their neighbours.
  Add(static_cast<unsigned char>(s[0]));
  size_t i = 1;
  int w = 0;
  // Eight bytes at a time while they are all printable ASCII without the stop byte.
  const uint64_t stops = kOnes * static_cast<unsigned char>(stop);
  while (i + 8 <= s.size()) {
    const uint64_t x = Load(s.data() + i);
    const uint64_t y = x ^ stops;
    // Any stop, non-ASCII or non-printable byte goes to the byte loop (the borrow tricks only
    // answer "any", not "how many").
    if (((x & kHighs) | Below(y, 1) | Below(x, 0x20) | Above(x, 0x7e)) != 0) break;
    w += 8;
    i += 8;
  }
  for (; i < s.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80 || s[i] == stop) break;
    w += ASCIIWidth(c);
  }
  if (i == 1) return 1;
  width_ += w;
  const unsigned char last = static_cast<unsigned char>(s[i - 1]);
  prev_ = last;
  prev_simple_ = ASCIIWidth(last) != 0;
  counted_ = prev_simple_;
  state_ = 0;
  return i;
}

int StringWidth(std::string_view s) {
  WidthMeter meter;
  size_t i = 0;
  while (i < s.size()) {
    if (const size_t run = meter.AddASCIIPrefix(s.substr(i), '\x80'); run > 0) {
      i += run;
      continue;
    }
    size_t n = 0;
    meter.Add(text::DecodeRuneFast(s.substr(i), &n));
    i += n;
  }
  return meter.Width();
}

// ---- terminal devices

static_assert(sizeof(termios) <= sizeof(Mode::saved));

namespace {

// The settings raw mode replaced, put back if the process ends while it is in force: on exit()
// and on the signals that end a process from outside (raw mode turns off the keys that would
// send them, not the signals). One terminal at a time: the last one made raw.
constexpr int kEndSignals[] = {SIGHUP, SIGINT, SIGQUIT, SIGTERM};
std::mutex g_restore_mu;
std::atomic<int> g_restore_fd{-1};
termios g_restore_mode{};
struct sigaction g_old_actions[std::size(kEndSignals)];
bool g_handlers_installed = false;

void RestoreNow() {
  const int fd = g_restore_fd.exchange(-1);
  if (fd >= 0) ::tcsetattr(fd, TCSANOW, &g_restore_mode);  // async-signal-safe
}

void OnEndSignal(int sig) {
  const int saved = errno;
  RestoreNow();
  // Then whatever the process had for the signal: its own handler, or the default (which ends
  // the process once the signal is raised again on return).
  for (size_t i = 0; i < std::size(kEndSignals); ++i) {
    if (kEndSignals[i] != sig) continue;
    const struct sigaction& old = g_old_actions[i];
    if (old.sa_flags & SA_SIGINFO) {
      if (old.sa_sigaction) old.sa_sigaction(sig, nullptr, nullptr);
    } else if (old.sa_handler == SIG_DFL) {
      ::sigaction(sig, &old, nullptr);
      ::raise(sig);
    } else if (old.sa_handler != SIG_IGN && old.sa_handler) {
      old.sa_handler(sig);
    }
  }
  errno = saved;
}

void ArmRestore(int fd, const Mode& mode) {
  std::lock_guard lock(g_restore_mu);
  static const bool at_exit = [] { return std::atexit(RestoreNow) == 0; }();
  (void)at_exit;
  g_restore_fd.store(-1);
  std::memcpy(&g_restore_mode, mode.saved, sizeof g_restore_mode);
  g_restore_fd.store(fd);
  if (g_handlers_installed) return;
  for (size_t i = 0; i < std::size(kEndSignals); ++i) {
    struct sigaction sa{};
    sa.sa_handler = OnEndSignal;
    sigemptyset(&sa.sa_mask);
    ::sigaction(kEndSignals[i], nullptr, &g_old_actions[i]);
    if (!(g_old_actions[i].sa_flags & SA_SIGINFO) && g_old_actions[i].sa_handler == SIG_IGN) continue;
    ::sigaction(kEndSignals[i], &sa, nullptr);
  }
  g_handlers_installed = true;
}

void DisarmRestore(int fd) {
  std::lock_guard lock(g_restore_mu);
  if (g_restore_fd.load() != fd) return;
  g_restore_fd.store(-1);
  if (!g_handlers_installed) return;
  for (size_t i = 0; i < std::size(kEndSignals); ++i) {
    struct sigaction now{};
    ::sigaction(kEndSignals[i], nullptr, &now);
    // Put back only what is still ours: a handler installed since stays.
    if (!(now.sa_flags & SA_SIGINFO) && now.sa_handler == OnEndSignal) {
      ::sigaction(kEndSignals[i], &g_old_actions[i], nullptr);
    }
  }
  g_handlers_installed = false;
}

}  // namespace

bool IsTerminal(int fd) { return ::isatty(fd) == 1; }

Result<Mode> GetMode(int fd) {
  termios t{};
  if (::tcgetattr(fd, &t) != 0) return Fail(ErrnoError("tcgetattr", errno));
  Mode m;
  std::memcpy(m.saved, &t, sizeof t);
  return m;
}

Result<Mode> MakeRaw(int fd) {
  auto saved = GetMode(fd);
  if (!saved) return saved;
  termios t{};
  std::memcpy(&t, saved->saved, sizeof t);
  // The input half of cfmakeraw: the output keeps its line-feed translation, since the drawing
  // code writes bare line feeds.
  t.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON);
  t.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
  t.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB);
  t.c_cflag |= CS8;
  t.c_cc[VMIN] = 1;
  t.c_cc[VTIME] = 0;
  // TCSANOW, not TCSAFLUSH: keys typed before the switch are kept.
  if (::tcsetattr(fd, TCSANOW, &t) != 0) return Fail(ErrnoError("tcsetattr", errno));
  ArmRestore(fd, *saved);
  return saved;
}

Result<void> SetMode(int fd, const Mode& mode) {
  termios t{};
  std::memcpy(&t, mode.saved, sizeof t);
  if (::tcsetattr(fd, TCSANOW, &t) != 0) return Fail(ErrnoError("tcsetattr", errno));
  DisarmRestore(fd);
  return {};
}

Result<std::optional<Mode>> HideEcho(int fd, const std::function<Result<void>(int, const Mode&)>& apply) {
  if (!IsTerminal(fd)) return std::optional<Mode>();
  auto mode = GetMode(fd);
  auto refuse = [](const Error& cause) {
    return Fail(Error("echo cannot be switched off on this terminal (" + cause.Text() + ")", ErrorKind::kUnsupported));
  };
  if (!mode) return refuse(mode.error());
  termios t{};
  std::memcpy(&t, mode->saved, sizeof t);
  t.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  Mode hidden;
  std::memcpy(hidden.saved, &t, sizeof t);
  if (auto set = apply(fd, hidden); !set) return refuse(set.error());
  ArmRestore(fd, *mode);
  // A terminal may accept the call and keep echoing: what it now holds decides.
  auto now = GetMode(fd);
  termios after{};
  if (now) std::memcpy(&after, now->saved, sizeof after);
  if (!now || (after.c_lflag & ECHO) != 0) {
    (void)SetMode(fd, *mode);
    return refuse(now ? Error("echo still on") : now.error());
  }
  return std::optional<Mode>(*mode);
}

Result<std::string> ReadLineNoEcho(std::istream& in, std::ostream& prompt_out, std::string_view prompt) {
  std::optional<Mode> saved;
  if (&in == &std::cin) {
    // A secret is never read with echo on: a terminal that keeps echoing is refused.
    auto hidden = HideEcho(STDIN_FILENO, [](int fd, const Mode& m) -> Result<void> {
      termios t{};
      std::memcpy(&t, m.saved, sizeof t);
      if (::tcsetattr(fd, TCSAFLUSH, &t) != 0) return Fail(ErrnoError("tcsetattr", errno));
      return {};
    });
    if (!hidden) return Fail(std::move(hidden).error());
    saved = *hidden;
  }
  // Echo comes back before anything else happens, however the read ends.
  struct Restore {
    const std::optional<Mode>& mode;
    std::ostream& out;
    ~Restore() {
      if (!mode) return;
      (void)SetMode(STDIN_FILENO, *mode);
      out << '\n' << std::flush;
    }
  };
  std::string line;
  {
    Restore restore{saved, prompt_out};
    prompt_out << prompt << std::flush;
    std::getline(in, line);
  }
  if (in.fail() || in.eof()) {
    base::crypto::Cleanse(line);
    return Fail(Error("unexpected end of input", ErrorKind::kIO));
  }
  return line;
}

std::optional<WinSize> WindowSize(int fd) {
  winsize ws{};
  if (::ioctl(fd, TIOCGWINSZ, &ws) != 0) return std::nullopt;
  return WinSize{ws.ws_col, ws.ws_row};
}

namespace {

Error EndOfInput() { return Error("EOF", ErrorKind::kIO); }

// Reads one byte once poll said the descriptor is ready: the byte, nothing when it was not ready
// after all (a non-blocking descriptor), or the error.
Result<std::optional<unsigned char>> ReadReady(int fd) {
  for (;;) {
    unsigned char b = 0;
    const ssize_t n = ::read(fd, &b, 1);
    if (n == 1) return b;
    if (n == 0) return Fail(EndOfInput());
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return std::nullopt;
    return Fail(ErrnoError("read", errno));
  }
}

}  // namespace

Result<std::optional<unsigned char>> ReadByteTimeout(int fd, std::chrono::nanoseconds limit) {
  using Clock = std::chrono::steady_clock;
  if (fd < 0) return Fail(ErrnoError("read", EBADF));  // poll would wait on it in silence
  const auto deadline = Clock::now() + limit;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - Clock::now());
    if (left.count() < 0) left = std::chrono::nanoseconds(0);
    timespec ts{static_cast<time_t>(left.count() / 1000000000),
                static_cast<long>(left.count() % 1000000000)};
    pollfd p{fd, POLLIN, 0};
    const int r = ::ppoll(&p, 1, &ts, nullptr);
    if (r < 0) {
      // A resize signal lands here often: wait again for the time that is left.
      if (errno == EINTR) continue;
      return Fail(ErrnoError("poll", errno));
    }
    if (r == 0) return std::optional<unsigned char>();
    if (p.revents & POLLNVAL) return Fail(ErrnoError("poll", EBADF));
    auto b = ReadReady(fd);
    if (!b || *b) return b;
    if (left.count() == 0) return std::optional<unsigned char>();
  }
}

Result<unsigned char> ReadByte(int fd) {
  for (;;) {
    auto b = ReadReady(fd);
    if (!b) return Fail(b.error());
    if (*b) return **b;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, -1) < 0 && errno != EINTR) return Fail(ErrnoError("poll", errno));
  }
}

void IgnoreBrokenPipe() {
  struct sigaction sa{};
  sa.sa_handler = SIG_IGN;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGPIPE, &sa, nullptr);
}

namespace {

// The write end of the resize pipe for the signal handler; the pipe lives as long as the process
// so the handler never writes to a descriptor that was closed and reused.
std::atomic<int> g_winch_write{-1};

void OnWinch(int) {
  const int saved = errno;
  const int fd = g_winch_write.load(std::memory_order_relaxed);
  if (fd >= 0) {
    const char c = 1;
    [[maybe_unused]] ssize_t n = ::write(fd, &c, 1);  // a full pipe already holds a wake-up
  }
  errno = saved;
}

// One thread serves every subscription: it wakes on the resize pipe, drains it and runs the
// callbacks outside its lock.
class ResizeHub {
 public:
  static ResizeHub& Get() {
    static ResizeHub* hub = new ResizeHub;  // never destroyed: the handler may outlive statics
    return *hub;
  }

  Result<uint64_t> Add(std::function<void()> cb) {
    std::lock_guard lock(mu_);
    if (sig_r_ < 0) {
      int fds[2];
      if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return Fail(ErrnoError("resize pipe", errno));
      sig_r_ = fds[0];
      g_winch_write.store(fds[1]);
    }
    if (cbs_.empty()) {
      int fds[2];
      if (::pipe2(fds, O_CLOEXEC) != 0) return Fail(ErrnoError("resize pipe", errno));
      Fd stop_r(fds[0]);
      stop_w_ = Fd(fds[1]);
      Drain();
      struct sigaction sa{};
      sa.sa_handler = OnWinch;
      sigemptyset(&sa.sa_mask);
      sa.sa_flags = SA_RESTART;
      ::sigaction(SIGWINCH, &sa, &old_);
      thread_ = std::thread([this, stop = std::move(stop_r)] { Run(stop.get()); });
      thread_id_ = thread_.get_id();
    }
    const uint64_t id = next_++;
    cbs_.emplace(id, std::move(cb));
    return id;
  }

  void Remove(uint64_t id) {
    std::thread t;
    Fd stop_w;
    bool self = false;
    {
      std::lock_guard lock(mu_);
      self = thread_id_ == std::this_thread::get_id();
      if (cbs_.erase(id) == 0) return;
      if (cbs_.empty()) {
        ::sigaction(SIGWINCH, &old_, nullptr);
        t = std::move(thread_);
        stop_w = std::move(stop_w_);
      }
    }
    // A round of calls that copied this callback before it was erased ends before the caller
    // frees what the callback uses (not awaited from inside a callback: that round is ours).
    if (!self) {
      std::lock_guard wait(call_mu_);
    }
    // Closing the write end tells the thread to end.
    stop_w.Reset();
    if (!t.joinable()) return;
    if (self) {
      t.detach();  // the thread ends when the callback returns
    } else {
      t.join();
    }
  }

 private:
  void Drain() {
    char buf[64];
    while (::read(sig_r_, buf, sizeof buf) > 0) {
    }
  }

  void Run(int stop_r) {
    for (;;) {
      pollfd p[2] = {{stop_r, POLLIN, 0}, {sig_r_, POLLIN, 0}};
      if (::poll(p, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (p[0].revents != 0) return;
      if (!(p[1].revents & POLLIN)) continue;
      std::lock_guard calling(call_mu_);
      std::vector<std::function<void()>> cbs;
      {
        std::lock_guard lock(mu_);
        Drain();
        for (auto& [id, cb] : cbs_) cbs.push_back(cb);
      }
      for (auto& cb : cbs) cb();
    }
  }

  std::mutex call_mu_;  // held by the thread while it runs a round of callbacks; taken first
  std::mutex mu_;
  std::map<uint64_t, std::function<void()>> cbs_;
  uint64_t next_ = 1;
  int sig_r_ = -1;
  Fd stop_w_;
  std::thread thread_;
  std::thread::id thread_id_;
  struct sigaction old_{};
};

class HubSubscription : public ResizeSubscription {
 public:
  explicit HubSubscription(uint64_t id) : id_(id) {}
  ~HubSubscription() override { ResizeHub::Get().Remove(id_); }

 private:
  uint64_t id_;
};

}  // namespace

Result<std::unique_ptr<ResizeSubscription>> WatchResize(std::function<void()> on_resize) {
  auto id = ResizeHub::Get().Add(std::move(on_resize));
  if (!id) return Fail(id.error());
  return std::unique_ptr<ResizeSubscription>(new HubSubscription(*id));
}

}  // namespace talmo::base::term
