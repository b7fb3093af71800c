// The prompt handler's view of a child's output: the raw window the adapter's Match examines and
// a copy of the child's screen, which says only when a prompt Match found is answered (it is the
// prompt waiting there), and the rule that handles each prompt once. It has no lock: the proxy's
// output task owns it.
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

  // Takes the child's output: kept in the window the adapter matches (the last 8,192 bytes, raw,
  // from just after the last prompt handled or passed over) and drawn on the screen. Wherever an
  // answer hint is drawn, the window is matched, and a prompt whose match ends there is placed
  // on the screen. The replies a terminal would send are dropped (the user's own terminal sends
  // them).
  void Draw(std::string_view bytes);
  // Follows the child's size; the screen is cropped or padded (the child redraws).
  void Resize(int cols, int rows);
  ptydetect::ScreenText Shown() const;

  // The prompt to handle now, which then counts as handled: the last prompt Match found, while
  // it waits on the screen. None when none waits (one whose output went on is passed over), when
  // it stands where the prompt decided last still stands (a redraw), or when it has the
  // description and command of the last handled prompt and was handled no more than 2 s before
  // `now`. `again`: the prompt is decided again after an answer was withheld; neither rule applies.
  std::optional<ptydetect::PromptAction> Next(base::SysTime now, bool again);

  // Whether `asked` stands as it was, its rows unchanged (the cursor not judged), and whether it
  // still waits, cursor and all.
  bool Unchanged(const ptydetect::PromptAction& asked) const;
  bool StillWaits(const ptydetect::PromptAction& asked) const;
  // Whether a prompt found waits now.
  bool Waiting() const;

 private:
  std::string_view examined() const;
  void passOver();

  const ptydetect::Adapter& adapter_;
  std::unique_ptr<vteterm::VirtualTerminal> screen_;
  long long scrolled_ = 0;
  // The window, its first byte's place in the output, and where the examined text starts.
  std::string window_;
  size_t windowStart_ = 0;
  size_t examinedFrom_ = 0;
  // The prompt found last, placed, and where its match ends in the output.
  std::optional<ptydetect::PromptAction> found_;
  size_t foundEnd_ = 0;
  ptydetect::DecidedPrompt decided_;
  std::string lastKey_;
  std::optional<base::SysTime> lastAt_;
};

}  // namespace talmo::ptyproxy
