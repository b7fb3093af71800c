#include "ptyproxy/proxy.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <fmt/format.h>
#include <mutex>
#include <optional>
#include <thread>

#include "base/json.h"
#include "base/signal_watch.h"
#include "base/term_sanitize.h"
#include "base/term.h"
#include "base/text.h"
#include "pty/session.h"
#include "ptydetect/adapter.h"

namespace talmo::ptyproxy {

namespace term = base::term;
namespace {

constexpr size_t kChunk = 4096;
constexpr size_t kWindow = 8192;
constexpr auto kRepeat = std::chrono::seconds(2);
constexpr auto kOutputGrace = std::chrono::seconds(2);
constexpr auto kResizeEvery = std::chrono::milliseconds(500);
// Chunks the reader may be ahead of the prompt handler (which waits on the policy engine).
constexpr size_t kQueuedChunks = 16;
// A selection menu's option lines below its marker.
constexpr size_t kMenuLines = 6;
constexpr size_t kMenuLineBytes = 160;
constexpr auto kQuietInterval = std::chrono::milliseconds(300);

const char* tf(bool b) { return b ? "true" : "false"; }

// Counters written by the output task while the run's thread may read them.
struct Counters {
  std::atomic<int64_t> detected{0}, answered{0}, allowed{0}, denied{0}, paused{0}, evaluated{0}, errors{0};
};

// A stop signal a poll loop can wait on beside its descriptor.
class StopPipe {
 public:
  StopPipe() {
    if (::pipe2(fds_, O_CLOEXEC) != 0) fds_[0] = fds_[1] = -1;
  }
  ~StopPipe() {
    if (fds_[0] >= 0) ::close(fds_[0]);
    if (fds_[1] >= 0) ::close(fds_[1]);
  }
  void Stop() {
    char b = 1;
    ssize_t ignored = ::write(fds_[1], &b, 1);
    (void)ignored;
  }
  int fd() const { return fds_[0]; }

 private:
  int fds_[2];
};

// Signals that end the program are turned into a kill of the child; the run then unwinds as
// usual (terminal restored) and re-raises the first one.
class SignalGuard {
 public:
  explicit SignalGuard(std::shared_ptr<pty::TerminalSession> session) {
    auto w = base::SignalWatch::Start({SIGINT, SIGTERM, SIGHUP}, [this, session](int sig) {
      int none = 0;
      if (caught_.compare_exchange_strong(none, sig)) (void)session->Kill();
    });
    if (w) watch_ = std::move(*w);
  }
  ~SignalGuard() { Release(); }

  // Puts the old handlers back; returns the signal caught during the run, or 0.
  int Release() {
    if (watch_) watch_->Stop();
    return caught_.load();
  }

 private:
  std::atomic<int> caught_{0};
  std::unique_ptr<base::SignalWatch> watch_;
};

// Whether a prompt that ends where `rest` begins is waiting for its answer: the rest of the
// output, its control sequences removed, is blanks on the prompt's own line (the cursor stands
// there), or for a selection menu (a prompt ending in its marker "❯") at most a menu's few short
// option lines. Prompt-shaped text followed by more output is part of what the child printed.
bool waitingAt(std::string_view matched, std::string_view rest) {
  const std::string shown = base::term::StripTerminalControls(rest, /*keepColours=*/false);
  const bool menu = matched.ends_with("❯");
  size_t lines = 0;
  size_t lineStart = 0;
  for (size_t i = 0; i <= shown.size(); ++i) {
    if (i < shown.size() && shown[i] != '\n') continue;
    const std::string_view line(shown.data() + lineStart, i - lineStart);
    if (lines == 0 && !menu && !base::text::TrimSpace(line).empty()) return false;
    if (line.size() > kMenuLineBytes) return false;
    if (i < shown.size()) ++lines;
    lineStart = i + 1;
  }
  return menu ? lines <= kMenuLines : lines == 0;
}

enum class Outcome { kDone, kWithheld };

struct RunState {
  Options& opts;
  Counters& counters;
  std::shared_ptr<pty::TerminalSession> session;
  const ptydetect::Adapter* adapter;
  std::string staticAnswer;
  bool observeOnly;
  base::Context ctx;

  // The handler's view of the output: the reader queues each chunk after it reached the user.
  base::Channel<std::string>* chunks = nullptr;
  std::string window;
  bool outputEnded = false;

  void message(const std::string& text) const { (void)opts.ErrorOutput(text); }

  void append(std::string_view chunk) {
    window.append(chunk);
    if (window.size() > kWindow) window.erase(0, window.size() - kWindow);
  }

  // The next prompt in the window that waits for its answer; everything up to it, and the
  // prompt itself, leaves the window, so no text is ever answered twice.
  std::optional<ptydetect::PromptAction> nextWaiting() {
    while (auto m = adapter->Match(window)) {
      const size_t end = std::min(m->End, window.size());
      const bool waiting = waitingAt(std::string_view(window).substr(0, end), std::string_view(window).substr(end));
      window.erase(0, end);
      if (waiting) return m;
    }
    return std::nullopt;
  }

  // Whether a waiting prompt stands in the window now (the window is left as it is).
  bool promptWaiting() const {
    std::string_view w = window;
    while (auto m = adapter->Match(w)) {
      const size_t end = std::min(m->End, w.size());
      if (waitingAt(w.substr(0, end), w.substr(end))) return true;
      w.remove_prefix(end);
    }
    return false;
  }

  // True once the child has printed nothing for the quiet interval (what came while the answer
  // was being decided counts as new). New output joins the window.
  bool settled() {
    bool quiet = true;
    while (auto c = chunks->TryReceive()) {
      append(*c);
      quiet = false;
    }
    if (!quiet) return false;
    if (auto c = chunks->ReceiveFor(opts.QuietInterval)) {
      append(*c);
      return false;
    }
    if (chunks->Closed()) {
      outputEnded = true;
      return false;
    }
    return true;
  }

  // Nothing was typed because the screen changed first: the prompt is decided again as it now
  // stands when it still waits (once), else left to the user. Returns whether to decide again.
  bool withhold(const ptydetect::PromptAction& p, bool retried) {
    const bool again = !retried && !outputEnded && promptWaiting();
    const char* next = again ? "re-evaluated" : "left to the user";
    message(fmt::format(
        "\n[talmo pty] adapter={} prompt: {} -> the screen changed before the answer went out; nothing typed, {}\n",
        adapter->Name(), p.Description, again ? "deciding the prompt again as it now stands" : "left to the user"));
    if (opts.Policy != nullptr && opts.Evidence != nullptr) {
      auto cmd = p.Context.find("command");
      base::json::Value payload{{"adapter", adapter->Name()},
                                {"description", p.Description},
                                {"command", cmd != p.Context.end() ? cmd->second : std::string()},
                                {"reason", "the screen changed before the answer went out"},
                                {"next", next}};
      (void)opts.Evidence->RecordEvent(p.ActionType + ".answer_withheld", base::json::Marshal(payload));
    }
    return again;
  }

  Outcome handle(const ptydetect::PromptAction& p) {
    const std::string& a = adapter->Name();
    Outcome outcome = Outcome::kDone;
    PolicyEvent ev{a, p.Description, p.ActionType, p.Context, "static", false, false, ""};
    if (opts.Policy != nullptr) {
      counters.evaluated++;
      policyguard::Evaluation e = opts.Policy->Evaluate(ctx, opts.PolicyID, opts.NodeID, p.ActionType, p.Context);
      if (e.Error) counters.errors++;
      ev.Mode = "policy";
      ev.Allowed = e.Decision.Allowed;
      ev.Reason = e.Decision.Reason;
      if (opts.Evidence != nullptr) {
        std::string ts = base::FormatRFC3339(opts.Clock->Now());
        std::string id = hookguard::DecisionID(a, p.ActionType, ts, opts.Uniquifier);
        auto cmd = p.Context.find("command");
        const std::string& input = cmd != p.Context.end() && !cmd->second.empty() ? cmd->second : p.Description;
        auto recorded = opts.Evidence->RecordDecision(id, ts, p.ActionType + ".evaluated",
                                                      ev.Allowed ? "approved" : "denied", input, ev.Reason, a,
                                                      ev.Allowed, hookguard::ResourceRefsJSON(p.Context));
        // Nothing is decided unrecorded: the sink noted the lost record; the prompt is not answered.
        if (!recorded) {
          ev.Allowed = false;
          ev.Reason = hookguard::UnrecordedDenialReason(recorded.error());
        }
      }
      if (observeOnly) {
        ev.Mode = "observed";
        message(fmt::format(
            "\n[talmo pty] adapter={} observed prompt (shadow mode, no adapter enforcement): {} -> would_allow={} "
            "reason={}\n",
            a, p.Description, tf(ev.Allowed), base::text::Quote(ev.Reason)));
      } else {
        if (ev.Allowed) {
          counters.allowed++;
          if (!settled()) {
            outcome = Outcome::kWithheld;
          } else if (auto w = session->Write("y\r"); !w) {
            message(fmt::format("\n[talmo pty] error writing policy response: {}\n", w.error().Text()));
          } else {
            counters.answered++;
          }
        } else {
          counters.denied++;
          counters.paused++;
          ev.Paused = true;
          message(
              "\n[talmo pty] policy denied this action; child paused at its confirmation prompt (manual input is "
              "required to continue)\n");
        }
        message(fmt::format("\n[talmo pty] adapter={} policy={} prompt: {} -> allowed={} reason={}\n", a,
                            opts.PolicyID, p.Description, tf(ev.Allowed), base::text::Quote(ev.Reason)));
      }
    } else if (!opts.AutoConfirm || observeOnly) {
      message(fmt::format(
          "\n[talmo pty] adapter={} observed prompt: {} (auto-confirm disabled, observe-only, or no policy "
          "attached)\n",
          a, p.Description));
    } else if (!settled()) {
      outcome = Outcome::kWithheld;
    } else {
      auto w = session->Write(staticAnswer);
      if (!w) {
        message(fmt::format("\n[talmo pty] error writing static response: {}\n", w.error().Text()));
      } else {
        counters.answered++;
      }
      message(fmt::format(
          "\n[talmo pty] adapter={} answered prompt with static answer (UNENFORCED, no policy attached): {}\n", a,
          p.Description));
    }
    if (opts.OnPolicyEvent) opts.OnPolicyEvent(ev);
    return outcome;
  }

  // Prompts of the window, each handled once: a prompt is told from the last one by its
  // description and its command, so a redraw within the repeat interval is skipped but another
  // request is always decided.
  void scan() {
    bool retried = false;
    while (auto m = nextWaiting()) {
      auto cmd = m->Context.find("command");
      std::string key = m->Description + '\n' + (cmd != m->Context.end() ? cmd->second : std::string());
      base::SysTime now = opts.Clock->Now();
      if (!retried && lastAt && key == lastKey && now - *lastAt <= kRepeat) continue;
      if (!retried) counters.detected++;
      lastKey = std::move(key);
      lastAt = now;
      if (handle(*m) == Outcome::kDone) {
        retried = false;
        continue;
      }
      if (!withhold(*m, retried)) break;
      retried = true;
    }
  }

  // Child output to the user's screen as it comes (the reader), then prompt matching over the
  // recent window (this thread).
  std::optional<base::Error> outputTask() {
    base::Channel<std::string> queue(kQueuedChunks);
    chunks = &queue;
    std::optional<base::Error> readErr;
    std::thread reader([this, &queue, &readErr] {
      std::array<char, kChunk> buf;
      for (;;) {
        auto n = session->Read(buf);
        if (!n) {
          const std::string text = n.error().Text();
          if (text.find("file already closed") == std::string::npos &&
              text.find("input/output error") == std::string::npos) {
            readErr = n.error();
          }
          break;
        }
        if (*n == 0) break;
        std::string_view chunk(buf.data(), *n);
        if (auto w = opts.Output(chunk); !w) {
          readErr = w.error();
          break;
        }
        if (!queue.Send(std::string(chunk))) break;
      }
      queue.Close();
    });
    while (auto c = queue.Receive()) {
      if (adapter == nullptr) continue;
      append(*c);
      scan();
    }
    reader.join();
    chunks = nullptr;
    return readErr;
  }

  std::string lastKey;
  std::optional<base::SysTime> lastAt;
};

// Keyboard to child until either side fails or the run stops it.
void inputTask(int fd, int stopFD, std::shared_ptr<pty::TerminalSession> session) {
  std::array<char, kChunk> buf;
  for (;;) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {stopFD, POLLIN, 0}};
    int r = ::poll(fds, 2, -1);
    if (r < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents) return;
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return;
    if (!session->Write(std::string_view(buf.data(), static_cast<size_t>(n)))) return;
  }
}

// The run from the child's start to its end; every resource unwinds on return. The counters are
// read after the output task has been joined.
base::Result<void> runSession(const base::Context& ctx, Options& opts, Result& result,
                              const ptydetect::Adapter* adapter, const std::string& staticAnswer,
                              Counters& counters, int& caughtSignal) {
  const std::optional<term::WinSize> startSize = term::WindowSize(opts.OutputTerminal);
  term::WinSize size = startSize.value_or(term::WinSize{80, 24});
  pty::StartOptions so;
  so.Cols = size.cols;
  so.Rows = size.rows;
  so.Path = opts.Command;
  so.Args = opts.Args;
  auto started = pty::StartTerminal(so);
  if (!started) return std::unexpected(started.error());
  std::shared_ptr<pty::TerminalSession> session = *started;

  // Everything below unwinds in reverse: signals, input task, resize watcher, terminal mode,
  // session.
  struct SessionCloser {
    std::shared_ptr<pty::TerminalSession> s;
    ~SessionCloser() { (void)s->Close(); }
  } closer{session};

  std::optional<term::Mode> raw;
  if (auto r = term::MakeRaw(opts.Input)) {
    raw = *r;
  } else {
    (void)opts.ErrorOutput(fmt::format("[talmo pty] warning: terminal raw mode unavailable: {}\n", r.error().Text()));
  }
  struct TermRestorer {
    int fd;
    std::optional<term::Mode>& st;
    ~TermRestorer() {
      if (st) (void)term::SetMode(fd, *st);
    }
  } restorer{opts.Input, raw};

  // The resize watcher follows the user's terminal every half second.
  std::mutex resizeMu;
  std::condition_variable resizeCv;
  bool resizeStop = false;
  // The size the child started with is the one to compare against: a resize between the start and
  // this thread's first look must still reach the child.
  std::thread resizer([&] {
    std::optional<term::WinSize> last = startSize;
    std::unique_lock lk(resizeMu);
    while (!resizeCv.wait_for(lk, kResizeEvery, [&] { return resizeStop; })) {
      auto now = term::WindowSize(opts.OutputTerminal);
      if (now && now != last) {
        last = now;
        (void)session->Resize(now->cols, now->rows);
      }
    }
  });
  struct ResizeStopper {
    std::mutex& mu;
    std::condition_variable& cv;
    bool& stop;
    std::thread& t;
    ~ResizeStopper() {
      { std::lock_guard lk(mu); stop = true; }
      cv.notify_all();
      t.join();
    }
  } resizeStopper{resizeMu, resizeCv, resizeStop, resizer};

  SignalGuard signals(session);

  for (const auto& send : opts.InitialSends) {
    if (base::text::TrimSpace(send).empty()) continue;
    if (auto w = session->Write(send + "\r"); !w) return std::unexpected(base::Wrap("send initial command", w.error()));
  }

  // The input task is stopped when the run ends rather than left to eat the user's next key.
  StopPipe inputStop;
  std::thread input(inputTask, opts.Input, inputStop.fd(), session);
  struct InputStopper {
    StopPipe& p;
    std::thread& t;
    ~InputStopper() { p.Stop(); t.join(); }
  } inputStopper{inputStop, input};

  RunState st{opts, counters, session, adapter, staticAnswer, result.ObserveOnly, ctx};
  auto outputDone = std::make_shared<base::Channel<std::optional<base::Error>>>(1);
  std::thread output([&st, outputDone] { outputDone->Send(st.outputTask()); });
  struct OutputJoiner {
    std::shared_ptr<pty::TerminalSession> s;
    std::thread& t;
    ~OutputJoiner() { (void)s->Close(); t.join(); }
  } outputJoiner{session, output};

  pty::WaitResult w = session->Wait();
  base::Result<void> out;
  if (w.Err) {
    if (w.Code != 0) {
      result.ExitCode = w.Code;
    } else {
      out = std::unexpected(*w.Err);
    }
  } else {
    auto reported = outputDone->ReceiveFor(kOutputGrace);
    if (reported && *reported) {
      out = std::unexpected(**reported);
    } else {
      result.ExitCode = w.Code;
    }
  }
  caughtSignal = signals.Release();
  return out;
}

}  // namespace

WriteFunc FDWriter(int fd) {
  return [fd](std::string_view data) -> base::Result<void> {
    while (!data.empty()) {
      ssize_t n = ::write(fd, data.data(), data.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(base::ErrnoError("write", errno));
      }
      data.remove_prefix(static_cast<size_t>(n));
    }
    return {};
  };
}

base::Result<std::string> NormalizeStaticAnswer(std::string_view answer) {
  std::string v = base::text::ToLower(base::text::TrimSpace(answer));
  if (v.empty()) return base::Fail("prompt response cannot be empty", base::ErrorKind::kInvalid);
  if (v == "y" || v == "yes" || v == "allow" || v == "approve") return std::string("y\r");
  if (v == "n" || v == "no" || v == "deny" || v == "reject") return std::string("n\r");
  return std::string(answer) + "\r";
}

base::Result<void> Run(const base::Context& ctx, Options opts, Result& result) {
  if (opts.Command.empty()) return base::Fail("command is required", base::ErrorKind::kInvalid);
  if (!opts.Output) opts.Output = FDWriter(STDOUT_FILENO);
  if (!opts.ErrorOutput) opts.ErrorOutput = FDWriter(STDERR_FILENO);
  if (opts.Input < 0) opts.Input = STDIN_FILENO;
  if (opts.OutputTerminal < 0) opts.OutputTerminal = STDOUT_FILENO;
  if (opts.PolicyID.empty()) opts.PolicyID = "default";
  if (opts.NodeID.empty()) opts.NodeID = "cli-local";
  if (opts.Clock == nullptr) opts.Clock = &base::RealClock();
  if (opts.QuietInterval.count() <= 0) opts.QuietInterval = kQuietInterval;

  std::unique_ptr<ptydetect::Adapter> adapter = ptydetect::AdapterFor(opts.Tool);
  if (adapter) {
    result.AdapterName = adapter->Name();
  } else {
    result.ObserveOnly = true;
    result.UnsupportedTool = true;
    result.UnsupportedCause = "no TALMO prompt adapter exists for " + base::text::Quote(opts.Tool);
  }
  if (opts.ObserveOnly) result.ObserveOnly = true;

  std::string staticAnswer;
  if (opts.Policy == nullptr) {
    auto a = NormalizeStaticAnswer(opts.PromptAnswer);
    if (!a) return std::unexpected(a.error());
    staticAnswer = *a;
  }

  Counters counters;
  int sig = 0;
  base::Result<void> out = runSession(ctx, opts, result, adapter.get(), staticAnswer, counters, sig);
  result.PromptsDetected = counters.detected;
  result.PromptsAnswered = counters.answered;
  result.PromptsAllowed = counters.allowed;
  result.PromptsDenied = counters.denied;
  result.PromptsPaused = counters.paused;
  result.PolicyEvaluated = counters.evaluated;
  result.PolicyErrors = counters.errors;
  if (sig != 0) {
    // Everything is unwound (terminal restored, child's group killed): die by the signal as the
    // program would have.
    ::signal(sig, SIG_DFL);
    ::raise(sig);
    ::_exit(128 + sig);
  }
  return out;
}

}  // namespace talmo::ptyproxy
