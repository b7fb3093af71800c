// The terminal-UI runtime the shell's screens run on: a Model with Init, Update and View, driven by
// one UI task that takes keys, mouse reports, resizes and command results from one queue and draws
// at most one frame per 16 ms through the harness toolkit's Renderer. Every way out (quit, an
// error, a signal, the caller's context) gives the terminal back: alternate screen and mouse
// reporting off, the toolkit's restore sequence, raw mode off.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/sync.h"
#include "pellix/tui/loop_clock.h"
#include "pellix/tui/terminal.h"
#include "tuiapp/message.h"

namespace talmo::tuiapp {

class Model;

// What Update gives back: the model to use from now on (empty: the same one) and a command.
struct Next {
  std::unique_ptr<tuiapp::Model> Model;
  tuiapp::Cmd Cmd;
};

// A screen of the application. Only the program's UI task calls these, one at a time.
class Model {
 public:
  virtual ~Model() = default;
  virtual Cmd Init() = 0;
  virtual Next Update(const Msg& msg) = 0;
  // The whole screen, rows separated by "\n"; rows past the terminal's height are cut off.
  virtual std::string View() = 0;
};

// The one writer to the terminal. Frames, bitmap output and clipboard sequences all go through
// it, so no escape sequence lands inside another. Once closed (the terminal given back) every
// write is dropped with an error.
class Output {
 public:
  explicit Output(tui::Terminal& t) : term_(&t) {}
  // One piece, whole.
  base::Result<size_t> Write(std::string_view b);

  // Several writes with nothing between them (an image's chunks); Write of the hold does not
  // lock again. Holds the output until destroyed.
  class Hold {
   public:
    base::Result<size_t> Write(std::string_view b) { return out_->writeLocked(b); }

   private:
    friend class Output;
    Hold(Output* o) : out_(o), lk_(o->mu_) {}
    Output* out_;
    std::unique_lock<std::mutex> lk_;
  };
  Hold Acquire() { return Hold(this); }

  // Writes `last` and closes the output in one step.
  void CloseWith(std::string_view last);

 private:
  base::Result<size_t> writeLocked(std::string_view b);

  std::mutex mu_;
  tui::Terminal* term_;
  bool closed_ = false;
};

struct ProgramOptions {
  tui::Terminal* Terminal = nullptr;  // required
  // Shared with whoever else writes to the terminal; absent: the program makes its own.
  std::shared_ptr<tuiapp::Output> Output;
  tui::LoopClock* Clock = nullptr;  // absent: the steady clock
  bool AltScreen = false;           // start on the alternate screen
  bool MouseCellMotion = false;     // start with mouse reporting (button presses and drags)
  bool CatchSignals = false;        // SIGTERM, SIGHUP and SIGINT end the program
  // Called once on every way out, after the terminal is given back and the commands' context has
  // ended but before the commands are joined, with the last model and the signals still caught:
  // where the application stops what its commands may wait on (agents, children, sessions).
  std::function<void(tuiapp::Model&)> OnEnd;
};

// Runs one model. Send may be called from any task while Run runs.
class Program {
 public:
  Program(std::unique_ptr<Model> m, ProgramOptions o);
  ~Program();
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  // Runs until a quit, a signal, the end of input or the end of `ctx`, then gives the terminal
  // back, calls OnEnd and joins every task it started (commands see their context end); signals
  // stay caught (and are dropped) until then. Returns the last
  // model; an error for a failed start, the end of input, a signal or the context's end.
  base::Result<std::unique_ptr<Model>> Run(const base::Context& ctx);
  // Delivers a message to the model from outside (waits while the queue is full); false once the
  // program has ended.
  bool Send(Msg m);
  void Quit() { (void)Send(QuitMsg{}); }

  std::shared_ptr<tuiapp::Output> Out() const { return opts_.Output; }
  // Frames drawn so far (a frame whose view did not change is not drawn).
  int64_t Frames() const;

  static constexpr auto kFrameInterval = std::chrono::milliseconds(16);

 private:
  struct State;
  std::unique_ptr<Model> model_;
  ProgramOptions opts_;
  std::shared_ptr<State> st_;
};

// The bytes that switch a mode on or off.
inline constexpr std::string_view kEnterAltScreen = "\x1b[?1049h";
inline constexpr std::string_view kExitAltScreen = "\x1b[?1049l";
inline constexpr std::string_view kMouseCellMotionOn = "\x1b[?1002h\x1b[?1006h";
inline constexpr std::string_view kMouseOff = "\x1b[?1002l\x1b[?1003l\x1b[?1006l";
inline constexpr std::string_view kBracketedPasteOn = "\x1b[?2004h";

}  // namespace talmo::tuiapp
