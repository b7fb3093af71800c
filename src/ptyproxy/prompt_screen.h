// The prompt handler's view of a child's output: the bytes drawn on a copy of the child's screen,
// the prompt that waits there (ptydetect/screen.h), and the rule that handles each prompt once.
// It has no lock: the proxy's output task owns it.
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

  // Draws the child's output; the replies a terminal would send are dropped (the user's own
  // terminal sends them).
  void Draw(std::string_view bytes);
  // Follows the child's size; the screen is cropped or padded (the child redraws).
  void Resize(int cols, int rows);
  ptydetect::ScreenText Shown() const;

  // The waiting prompt to handle now, which then counts as handled; none when none waits, when
  // it was handled already and the screen still shows it, or when it has the description and
  // command of the last handled prompt and was handled no more than 2 s before `now` (a redraw).
  // `again`: the prompt is decided again after an answer was withheld; neither rule applies.
  std::optional<ptydetect::PromptAction> Next(base::SysTime now, bool again);

  // Whether `asked` stands as it was, its rows unchanged (the cursor not judged), and whether it
  // still waits, cursor and all.
  bool Unchanged(const ptydetect::PromptAction& asked) const;
  bool StillWaits(const ptydetect::PromptAction& asked) const;
  // Whether any prompt waits now.
  bool Waiting() const;

 private:
  const ptydetect::Adapter& adapter_;
  std::unique_ptr<vteterm::VirtualTerminal> screen_;
  std::optional<std::string> handledKey_;
  std::string lastKey_;
  std::optional<base::SysTime> lastAt_;
};

}  // namespace talmo::ptyproxy
