// The prompt handler's view of a child's output: the raw window the adapter reads (the last
// 8,192 bytes, from just after the last prompt handled) and a copy of the child's screen. The
// screen says which prompt waits (the shell's rule, on the copy: a synchronized frame shows once
// it ends); the raw window gives the request its form where the two readings agree. Where they
// disagree the prompt's own reading on the screen is asked, or the prompt refused when that
// reading is the weaker one. It has no lock: the proxy's output task owns it.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/time.h"
#include "ptydetect/adapter.h"
#include "ptydetect/screen.h"

namespace talmo::vteterm {
class VirtualTerminal;
}

namespace talmo::ptyproxy {

class PromptScreen {
 public:
  PromptScreen(const ptydetect::Adapter& adapter, int cols, int rows);
  ~PromptScreen();

  // Takes the child's output: kept in the window and drawn on the screen. The replies a terminal
  // would send are dropped (the user's own terminal sends them).
  void Draw(std::string_view bytes);
  // Follows the child's size; the screen is cropped or padded (the child redraws).
  void Resize(int cols, int rows);
  ptydetect::ScreenText Shown() const;

  // The prompt to handle now, which then counts as handled: the prompt waiting on the screen,
  // unless it is the one decided last redrawn, or repeated within 2 seconds of its answer being
  // taken (`now`). The same prompt asked again after that, below the first or in its place, is
  // handled again. `again`: decided anew after an answer was withheld; the rule does not apply.
  std::optional<ptydetect::PromptAction> Next(base::SysTime now, bool again);

  // Whether `asked` stands as it was, its rows unchanged (the cursor not judged), and whether it
  // still waits, cursor and all.
  bool Unchanged(const ptydetect::PromptAction& asked) const;
  bool StillWaits(const ptydetect::PromptAction& asked) const;
  // Whether a prompt waits now.
  bool Waiting() const;
  // Whether the prompt decided last took the answer typed at it (ptydetect/answer.h).
  bool Taken(base::SysTime now) const;
  // Whether the last look (Next) passed over a waiting prompt as a repeat of the prompt answered
  // just before, or as a form whose command is not drawn yet: it is looked at again once the
  // repeat interval is over.
  bool PassedOverRepeat() const { return passedOver_; }
  // Forgets the prompt handled last once its answer was not taken: asked again, it is new.
  void Undecide() { decided_.Forget(); }
  // A key was typed at the prompt handled last (talmo's answer or the user's): from now on what
  // the CLI draws on its rows or above them ends it (ptydetect::DecidedPrompt::Typed).
  void Typed();
  // `decided` waiting again after its rows changed (ptydetect::FoundAgain), followed to where it
  // now stands; none when no prompt or another one waits.
  std::optional<ptydetect::PromptAction> FoundAgain(const ptydetect::PromptAction& decided, base::SysTime now);
  // The prompt waiting now as the screen alone reads it, nothing remembered.
  std::optional<ptydetect::PromptAction> Look() const;

 private:
  std::string_view examined() const;

  // The CLI's adapter, its answer-hint search remembered across checks (prompt_screen.cpp).
  std::unique_ptr<ptydetect::Adapter> adapter_;
  std::unique_ptr<vteterm::VirtualTerminal> screen_;
  // The window, its first byte's place in the output, and where the examined text starts; `cut_`:
  // the examined text lost its beginning in the middle of a line.
  std::string window_;
  size_t windowStart_ = 0;
  size_t examinedFrom_ = 0;
  bool cut_ = false;
  bool passedOver_ = false;
  ptydetect::DecidedPrompt decided_;
};

// The request for a prompt from its two readings: `screen`, the waiting prompt as the screen shows
// it (placed), and `raw`, the adapter's reading of the raw output at its last hint. Commands are
// compared as a reader sees them (control sequences and white space set aside). The request is the
// screen's reading, the command exactly as drawn; the raw reading carries a prompt whose start the
// screen lost, and a prompt whose readings differ is refused: no request may carry less, or other,
// than the prompt shows. A prompt drawn by cursor moves is read from the screen alone.
ptydetect::PromptAction JudgeReadings(ptydetect::PromptAction screen, const std::optional<ptydetect::PromptAction>& raw,
                                      std::string_view examined);

}  // namespace talmo::ptyproxy
