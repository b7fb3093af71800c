// claude's approval form, as its releases draw it (measured from 2.0.77, 2.1.275 and 2.1.348 under
// tmux at 40 to 200 columns): a rule of "─" across the screen opens it, its header is the row
// under that rule ("Bash command", "Create file", "Edit file"), a file prompt's path stands on the
// row under the header, one blank in, the file's content or diff between two rules of "╌" (each
// content row behind its line number, so never a rule), the question "Do you want to ...?" names
// the file again, the menu's marker "❯" is on the highlighted option, and the key hint ("esc to
// cancel") is the lowest row of the screen while the form waits. The composer ("❯" under a rule)
// replaces the form once it is answered.
#include <algorithm>

#include "base/term.h"
#include "base/text.h"
#include "ptydetect/forms.h"

namespace talmo::ptydetect::forms {
namespace claude_form {

// Rows from the menu's marker down to the key hint: the options may wrap in a narrow pane.
constexpr int kFormRows = 16;
// Blank rows between the content's closing rule and the question (a tall screen adds one).
constexpr int kQuestionGap = 2;

bool keyHint(std::string_view row) { return Lower(row).find("esc to cancel") != std::string::npos; }

// claude's composer: its "❯" in the first column, under a rule across the screen.
bool composerAt(const ScreenText& s, int y) {
  return y > 0 && s.Row(y).starts_with("❯") && WholeRule(s.Row(y - 1), "─");
}

// The form's key hint as the lowest row written, or -1.
int waitingHint(const ScreenText& s) {
  const int last = LastTextRow(s);
  return last >= 0 && keyHint(s.Row(last)) ? last : -1;
}

// The marker of the form's menu above its key hint, or -1.
int markerRow(const ScreenText& s, int hint) {
  for (int y = hint - 1; y >= 0 && hint - y <= kFormRows; --y) {
    if (s.Row(y).starts_with(" ❯ ")) return y;
  }
  return -1;
}

// The rule that opens the form: the nearest "─" across the screen above row y, or -1.
int openingRule(const ScreenText& s, int y) {
  for (; y >= 0; --y) {
    if (WholeRule(s.Row(y), "─")) return y;
  }
  return -1;
}

std::string_view baseName(std::string_view path) {
  const size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// A file prompt: the path from the row under the header, whole, the question naming the same file.
void readFile(PromptAction& p, const ScreenText& s, int marker) {
  const int q = marker - 1;
  const std::string question(base::text::TrimSpace(s.Row(q)));
  if (!s.Row(q).starts_with(" Do you want to ") || !question.ends_with("?")) {
    return Refuse(p, "the prompt's question does not stand on one row: the file it names may be cut");
  }
  int closing = q - 1;
  while (closing > q - 1 - kQuestionGap && closing >= 0 && base::text::TrimSpace(s.Row(closing)).empty()) --closing;
  if (closing < 0 || !WholeRule(s.Row(closing), "╌")) {
    return Refuse(p, "the prompt's box is not drawn as this CLI draws it");
  }
  int opening = closing - 1;
  while (opening >= 0 && !WholeRule(s.Row(opening), "╌")) --opening;
  const int top = openingRule(s, opening);
  if (opening < 0 || top < 0) {
    return LeaveUnread(p, "the prompt's box begins above the screen: the file it names cannot be read");
  }
  const int header = top + 1;
  const std::string kind = Lower(s.Row(header));
  if (!s.Row(header).starts_with(" ") ||
      (kind != "create file" && kind != "edit file" && kind != "overwrite file")) {
    return LeaveUnread(p, std::string(kFormNotKnown));
  }
  PlaceFrom(p, s, header);
  int pathEnd = opening - 1;
  while (pathEnd > header && base::text::TrimSpace(s.Row(pathEnd)).empty()) --pathEnd;
  if (pathEnd != header + 1) {
    return Refuse(p, pathEnd == header ? "the prompt shows no file"
                                       : "the file's path takes more than one row: it may be cut where it wraps");
  }
  const std::string& row = s.Row(pathEnd);
  const std::string path(base::text::TrimSpace(row));
  if (!row.starts_with(" ") || row.starts_with("  ") || path.starts_with("│")) {
    return Refuse(p, "the file's path is not drawn as this CLI draws it");
  }
  if (path.find("…") != std::string::npos || (s.Width > 0 && base::term::StringWidth(row) + 4 >= s.Width)) {
    return Refuse(p, "the file's path reaches the box's edge or is shortened: it may be cut");
  }
  if (!question.ends_with(" " + std::string(baseName(path)) + "?")) {
    return Refuse(p, "the question names another file than the one under the prompt's header");
  }
  p.Context["command"] = path;
}

}  // namespace claude_form

Seen Claude(PromptAction& p, const ScreenText& s) {
  const int hint = claude_form::waitingHint(s);
  if (hint < 0 || hint < p.LastRow || hint - p.LastRow > claude_form::kFormRows) {
    // Not claude's form waiting: a current form is no prompt then (the model's message, a frame
    // not drawn whole). The forms the guard was first built for are still read, never at
    // claude's composer.
    if (p.Kind != PromptKind::kPattern) return Seen::kNoPrompt;
    for (int y = std::max(p.Row, 1); y <= std::max(s.LastRow(), p.LastRow); ++y) {
      if (claude_form::composerAt(s, y)) return Seen::kNoPrompt;
    }
    return Seen::kWaits;
  }
  const int marker = claude_form::markerRow(s, hint);
  if (marker != p.LastRow) {
    // The prompt read is not the form's own menu (a marker in its command's words).
    LeaveUnread(p, std::string(kFormNotKnown));
    return Seen::kWaits;
  }
  switch (p.Kind) {
    case PromptKind::kCommand: break;  // the box reader has read it
    case PromptKind::kFile: claude_form::readFile(p, s, marker); break;
    default: LeaveUnread(p, std::string(kFormNotKnown)); break;
  }
  return Seen::kWaits;
}

bool ClaudeFormAtBottom(const ScreenText& s) {
  const int hint = claude_form::waitingHint(s);
  return hint >= 0 && claude_form::markerRow(s, hint) >= 0;
}

std::optional<PromptAction> ClaudeUnreadForm(const ScreenText& s) {
  const int hint = claude_form::waitingHint(s);
  const int marker = hint < 0 ? -1 : claude_form::markerRow(s, hint);
  if (marker < 1 || !Lower(s.Row(marker - 1)).ends_with("?")) return std::nullopt;
  const int top = claude_form::openingRule(s, marker);
  return UnreadAt("claude", "Claude permission confirmation", "tool_confirmation", s, top < 0 ? marker - 1 : top + 1,
                  marker, std::string(kFormNotKnown));
}

}  // namespace talmo::ptydetect::forms
