#include "tuiapp/program.h"

#include <csignal>
#include <optional>
#include <thread>
#include <vector>

#include "base/signal_watch.h"
#include "base/task_set.h"
#include "base/text.h"
#include "pellix/tui/renderer.h"

namespace talmo::tuiapp {

namespace {

using namespace std::chrono_literals;

// How long the key reader waits per step, so that it can be stopped; no byte is lost between.
constexpr auto kReaderPoll = 100ms;
// Room in the program's queue; senders wait while it is full.
constexpr size_t kQueueCapacity = 1024;

// The input's end (or a read error): the program ends with it.
struct InputEnded {
  base::Error Err;
};

// A key from the reader as the message the model gets: mouse reports (the wheel included) as
// MouseMsg, everything else as KeyMsg.
Msg fromKey(tui::Key k) {
  const bool mouse = k.Kind == tui::KeyMouse ||
                     ((k.Kind == tui::KeyWheelUp || k.Kind == tui::KeyWheelDown) && k.Mouse.Button != tui::MouseButton::None);
  if (!mouse) return KeyMsg{std::move(k)};
  return MouseMsg{.X = k.Mouse.X,
                  .Y = k.Mouse.Y,
                  .Shift = k.Shift,
                  .Alt = k.Alt,
                  .Ctrl = k.Ctrl,
                  .Action = k.Mouse.Action,
                  .Button = k.Mouse.Button};
}

std::vector<std::string> frameRows(std::string_view view, int height) {
  std::vector<std::string> rows;
  for (std::string_view row : base::text::Split(view, "\n")) {
    if (static_cast<int>(rows.size()) == height) break;
    rows.emplace_back(row);
  }
  while (static_cast<int>(rows.size()) < height) rows.emplace_back();
  return rows;
}

}  // namespace

struct Program::State {
  // The queue carries the runtime's own messages too; InputEnded rides in an AppMsg.
  base::Channel<Msg> queue{kQueueCapacity};
  std::atomic<int64_t> frames{0};
};

base::Result<size_t> Output::Write(std::string_view b) {
  std::lock_guard lk(mu_);
  return writeLocked(b);
}

base::Result<size_t> Output::writeLocked(std::string_view b) {
  if (closed_) return base::Fail("terminal output closed");
  return term_->Write(b);
}

void Output::CloseWith(std::string_view last) {
  std::lock_guard lk(mu_);
  if (closed_) return;
  (void)term_->Write(last);
  closed_ = true;
}

Program::Program(std::unique_ptr<Model> m, ProgramOptions o)
    : model_(std::move(m)), opts_(std::move(o)), st_(std::make_shared<State>()) {
  if (!opts_.Output && opts_.Terminal != nullptr) opts_.Output = std::make_shared<tuiapp::Output>(*opts_.Terminal);
}

Program::~Program() { st_->queue.Close(); }

bool Program::Send(Msg m) { return st_->queue.Send(std::move(m)); }

int64_t Program::Frames() const { return st_->frames.load(); }

base::Result<std::unique_ptr<Model>> Program::Run(const base::Context& parent) {
  if (opts_.Terminal == nullptr || !model_) return base::Fail("tuiapp: no terminal or no model");
  tui::Terminal& term = *opts_.Terminal;
  tuiapp::Output& out = *opts_.Output;
  auto& queue = st_->queue;

  // Signals are taken before the terminal changes, so a failure leaves it as it was.
  std::unique_ptr<base::SignalWatch> signals;
  if (opts_.CatchSignals) {
    auto w = base::SignalWatch::Start({SIGTERM, SIGHUP, SIGINT}, [st = st_](int sig) { (void)st->queue.Send(SignalMsg{sig}); });
    if (!w) return base::Fail(base::Wrap("watch signals", w.error()));
    signals = std::move(*w);
  }
  auto restore = term.EnterRaw();
  if (!restore) return base::Fail(base::Wrap("enter raw mode", restore.error()));

  std::unique_ptr<tui::RealLoopClock> ownClock;
  tui::LoopClock* clock = opts_.Clock;
  if (clock == nullptr) {
    ownClock = std::make_unique<tui::RealLoopClock>();
    clock = ownClock.get();
  }
  // Commands see this end when the program does.
  const base::Context cmdCtx = base::Context::WithCancel(parent);
  base::TaskSet workers;  // commands, one task each

  bool altScreen = opts_.AltScreen;
  bool mouse = opts_.MouseCellMotion;
  {
    std::string setup(kBracketedPasteOn);
    if (altScreen) setup += kEnterAltScreen;
    if (mouse) setup += kMouseCellMotionOn;
    (void)out.Write(setup);
  }
  tui::Renderer rend = tui::NewRenderer([&out](std::string_view s) { (void)out.Write(s); }, tui::Theme{});
  tui::TermSize size = term.Size();
  rend.Resize(size.Width, size.Height);

  // The terminal keeps its callbacks past the program: they hold the queue only weakly.
  term.OnResize([weak = std::weak_ptr<State>(st_), &term] {
    if (auto st = weak.lock()) {
      const tui::TermSize s = term.Size();
      (void)st->queue.Send(WindowSizeMsg{s.Width, s.Height});
    }
  });

  std::jthread reader([&term, st = st_](std::stop_token stop) {
    tui::ByteFunc read = [&term, stop]() -> base::Result<unsigned char> {
      while (!stop.stop_requested()) {
        auto b = term.PeekByteTimeout(kReaderPoll);
        if (!b) return base::Fail(b.error());
        if (b->has_value()) return **b;
      }
      return base::Fail("key reader stopped");
    };
    tui::PeekFunc peek = [&term](tui::Duration d) { return term.PeekByteTimeout(d); };
    tui::Reader keys(std::move(read), std::move(peek));
    while (!stop.stop_requested()) {
      auto k = keys.Read();
      if (!k) {
        if (!stop.stop_requested()) (void)st->queue.Send(InputEnded{k.error()});
        return;
      }
      if (!st->queue.Send(fromKey(std::move(*k)))) return;
    }
  });

  auto runCmd = [&](Cmd c) {
    if (!c) return;
    workers.Spawn([c = std::move(c), cmdCtx, st = st_] {
      Msg m = c(cmdCtx);
      if (!m.Empty() && !cmdCtx.Done()) (void)st->queue.Send(std::move(m));
    });
  };
  auto runSequence = [&](std::vector<Cmd> cmds) {
    workers.Spawn([cmds = std::move(cmds), cmdCtx, st = st_] {
      for (const Cmd& c : cmds) {
        if (cmdCtx.Done()) return;
        Msg m = c(cmdCtx);
        if (!m.Empty() && !cmdCtx.Done() && !st->queue.Send(std::move(m))) return;
      }
    });
  };

  // Frames: at most one per interval; a change inside the interval is drawn when it ends.
  std::optional<tui::LoopTime> lastFrame;
  std::optional<uint64_t> frameTimer;
  std::optional<std::string> lastView;
  // A view that did not change is not a frame: it neither reaches the terminal nor delays the
  // next frame.
  auto draw = [&] {
    std::string view = model_->View();
    if (lastView && *lastView == view) return;
    lastFrame = clock->Now();
    rend.Draw(frameRows(view, size.Height), -1, 0);
    lastView = std::move(view);
    st_->frames.fetch_add(1);
  };
  auto scheduleFrame = [&] {
    if (frameTimer) return;
    const tui::LoopTime now = clock->Now();
    if (!lastFrame || now - *lastFrame >= kFrameInterval) {
      draw();
      return;
    }
    frameTimer = clock->AfterFunc(kFrameInterval - (now - *lastFrame),
                                  [weak = std::weak_ptr<State>(st_)] {
                                    if (auto st = weak.lock()) (void)st->queue.Send(detail::FrameTick{});
                                  });
  };
  auto redrawAll = [&] {
    lastView.reset();
    scheduleFrame();
  };
  auto update = [&](const Msg& m) {
    Next n = model_->Update(m);
    if (n.Model) model_ = std::move(n.Model);
    runCmd(std::move(n.Cmd));
    scheduleFrame();
  };

  runCmd(model_->Init());
  update(WindowSizeMsg{size.Width, size.Height});

  base::Result<void> result;
  for (bool running = true; running;) {
    std::optional<Msg> got = queue.Receive(parent);
    if (!got) {
      result = base::Fail(parent.Err().value_or(base::Error("context canceled")));
      break;
    }
    Msg& m = *got;
    if (m.Empty()) continue;
    if (m.Get<detail::FrameTick>() != nullptr) {
      frameTimer.reset();
      draw();
    } else if (m.Get<QuitMsg>() != nullptr) {
      running = false;
    } else if (const auto* b = m.Get<BatchMsg>()) {
      for (const Cmd& c : b->Cmds) runCmd(c);
    } else if (const auto* s = m.Get<SequenceMsg>()) {
      runSequence(s->Cmds);
    } else if (const auto* op = m.Get<ScreenMsg>()) {
      switch (op->Op) {
        case ScreenOp::EnterAltScreen:
          if (!altScreen) (void)out.Write(kEnterAltScreen);
          altScreen = true;
          rend.Clear();
          break;
        case ScreenOp::ExitAltScreen:
          if (altScreen) (void)out.Write(kExitAltScreen);
          altScreen = false;
          rend.Clear();
          break;
        case ScreenOp::ClearScreen:
          rend.Clear();
          break;
        case ScreenOp::EnableMouseCellMotion:
          (void)out.Write(kMouseCellMotionOn);
          mouse = true;
          break;
        case ScreenOp::DisableMouse:
          (void)out.Write(kMouseOff);
          mouse = false;
          break;
      }
      redrawAll();
    } else if (const auto* end = m.App<InputEnded>()) {
      result = base::Fail(base::Wrap("read input", end->Err));
      running = false;
    } else if (const auto* sig = m.Get<SignalMsg>()) {
      (void)model_->Update(m);  // the model's last word; its command is not run
      result = base::Fail("ended by signal " + std::to_string(sig->Signal));
      running = false;
    } else {
      if (const auto* ws = m.Get<WindowSizeMsg>()) {
        size = tui::TermSize{ws->Width, ws->Height};
        if (rend.Cols() != size.Width || rend.Rows() != size.Height) {
          rend.Resize(size.Width, size.Height);
          lastView.reset();
        }
      }
      update(m);
    }
  }

  // Giving the terminal back comes first; tasks that still write find the output closed.
  if (frameTimer) clock->Stop(*frameTimer);
  cmdCtx.Cancel();
  std::string bye;
  if (mouse) bye += kMouseOff;
  if (altScreen) bye += kExitAltScreen;
  bye += tui::terminalRestoreSequence();
  out.CloseWith(bye);
  (void)(*restore)();
  queue.Close();
  reader.request_stop();
  reader.join();
  if (opts_.OnEnd) opts_.OnEnd(*model_);
  workers.JoinAll();
  // Released last: a second hang-up during the way out must not end the process half-way.
  if (signals) signals->Stop();
  if (!result) return base::Fail(result.error());
  return std::move(model_);
}

Cmd Batch(std::vector<Cmd> cmds) {
  std::erase_if(cmds, [](const Cmd& c) { return !c; });
  if (cmds.empty()) return {};
  if (cmds.size() == 1) return std::move(cmds.front());
  return Cmd([cmds = std::move(cmds)]() { return BatchMsg{cmds}; });
}

Cmd Sequence(std::vector<Cmd> cmds) {
  std::erase_if(cmds, [](const Cmd& c) { return !c; });
  if (cmds.empty()) return {};
  return Cmd([cmds = std::move(cmds)]() { return SequenceMsg{cmds}; });
}

Cmd Quit() {
  return Cmd([] { return QuitMsg{}; });
}

namespace {
Cmd screen(ScreenOp op) {
  return Cmd([op] { return ScreenMsg{op}; });
}
}  // namespace

Cmd EnterAltScreen() { return screen(ScreenOp::EnterAltScreen); }
Cmd ExitAltScreen() { return screen(ScreenOp::ExitAltScreen); }
Cmd ClearScreen() { return screen(ScreenOp::ClearScreen); }
Cmd EnableMouseCellMotion() { return screen(ScreenOp::EnableMouseCellMotion); }
Cmd DisableMouse() { return screen(ScreenOp::DisableMouse); }

}  // namespace talmo::tuiapp
