// What every modal dialog of the interactive session shares: the contract the session draws a
// dialog through, the slot order in which open dialogs are drawn and given keys, the frame rows
// (a titled header, a closing rule, blank padding inside) and the body text helpers.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "pellix/tui/theme.h"

namespace pellix::modes {

// Where the terminal cursor goes while a dialog is drawn, in the dialog's padded rows.
struct DialogCursor {
  enum Mode { Editor, At, Hidden };
  Mode mode = Editor;  // Editor: the prompt editor keeps the cursor
  int row = 0;
  int col = 0;
};

// A dialog as the session draws it. Each dialog keeps its own key handling and result type; the
// session reaches that through the key function it registers with the dialog's slot.
class Dialog {
 public:
  virtual ~Dialog() = default;
  virtual bool Active() const = 0;
  // The rows for a screen `width` columns wide: a frame header first, a frame rule last.
  virtual std::vector<std::string> Render(int width, const tui::Theme& theme) = 0;
  virtual DialogCursor Cursor(int /*width*/) { return {}; }
  // The terminal's row count, given before every Render (a long list fits itself to it).
  virtual void SetScreenRows(int /*rows*/) {}
};

// The sixteen dialog slots, in the one order used both for drawing and for keys: the first open
// one is the only one drawn and the only one that sees keys, the confirmation first of all.
enum class DialogSlot : int {
  Confirm = 0,
  Login,
  Model,
  Rescue,
  Sessions,
  Swarm,
  Jump,
  SideChat,
  Skills,
  Changelog,
  Logout,
  Telegram,
  Settings,
  SessionOps,
  SessionTree,
  ExtPanel,
};
inline constexpr int kDialogSlots = 16;

std::string frameHeader(std::string_view title, int width, const tui::Theme& theme);
std::string frameHeaderColor(std::string_view title, int width, int color, const tui::Theme& theme);
std::string frameRule(int width, const tui::Theme& theme);
std::string frameRuleColor(int width, int color, const tui::Theme& theme);
bool isFrameHeaderLine(std::string_view row);
bool isFrameRuleLine(std::string_view row);
// One empty row under a leading header and one above a closing rule, unless already there.
std::vector<std::string> padDialogFrame(const std::vector<std::string>& rows);

// Body width: `width` - 4, at least 1.
int dialogTextWidth(int width);
// Model or sub-agent text, cleaned of terminal controls (colours kept), rendered as markdown for
// the body width, then wrapped as wrapDialogTextRows does.
std::vector<std::string> renderDialogMarkdownRows(std::string_view text, int width, const tui::Theme& theme);
// Styled text split at "\n", a leading 0x1C dropped, each line word-wrapped at the body width,
// every row indented by four blanks.
std::vector<std::string> wrapDialogTextRows(std::string_view text, int width);

// The rows [first, end) of a window of at most `size` rows over `n` rows that keeps `cursor` in
// its middle where it can.
struct DialogWindow {
  int first = 0;
  int end = 0;
};
DialogWindow centeredWindow(int cursor, int n, int size);
// A list's filter line: "filter: <query> (<n> match)" or "... matches)", muted.
std::string filterCountLine(std::string_view query, int n, const tui::Theme& theme);

}  // namespace pellix::modes
