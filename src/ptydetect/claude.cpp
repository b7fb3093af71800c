// claude's approval form, as its releases draw it (measured from 2.0.77, 2.1.275 and 2.1.348 under
// tmux at 40 to 200 columns, and the shell prompts of 2.1.300 and 2.1.337 at 80 and 120): a rule
// of "─" across the screen opens it, its header is the row under that rule ("Bash command",
// "Create file", "Edit file"), a file prompt's path stands on the row under the header, one blank
// in, the file's content or diff between two rules of "╌" (each content row behind its line
// number, so never a rule), the question "Do you want to ...?" names the file again, the menu's
// marker "❯" is on the highlighted option, and the key hint ("esc to cancel") is the lowest row of
// the screen while the form waits. The composer ("❯" under a rule) replaces the form once it is
// answered.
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
// Rows between a command's closing rule and the question: blank rows and claude's note on it.
constexpr int kNoteRows = 6;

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

// The key hint of the form whose menu's marker is on row `marker`: the first below it, or -1.
int hintUnder(const ScreenText& s, int marker) {
  for (int y = marker + 1; y < s.Height() && y - marker <= kFormRows; ++y) {
    if (keyHint(s.Row(y))) return y;
  }
  return -1;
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

// Rows the question may take: it wraps when the file's name is long.
constexpr int kQuestionRows = 4;
constexpr std::string_view kGutter = " │ ";
// Where a row of the question ends claude drops the blanks that stood there.
constexpr char kGap = '\0';

// The key hint of claude's form at the bottom of the screen: the lowest row written, or, `under`
// set, the lowest with rows under it that claude does not draw and no composer among them; -1
// when none (or no menu's marker above it).
int formHint(const ScreenText& s, bool& under) {
  under = false;
  int hint = waitingHint(s);
  for (int y = LastTextRow(s) - 1; hint < 0 && y >= 0 && !composerAt(s, y + 1); --y) {
    if (keyHint(s.Row(y)) && markerRow(s, y) >= 0) hint = y, under = true;
  }
  return hint >= 0 && markerRow(s, hint) >= 0 ? hint : -1;
}

// A row claude draws between its menu's marker and its key hint: an option ("   2. ..."), an
// option's wrapped rest (six blanks in), a blank row, or the mark of rows its box hid
// (" ↑ 7 more lines"). Measured from 2.1.348 at 57 to 240 columns; 2.0.77 drew an option two in.
bool menuRow(std::string_view row) {
  const std::string_view t = base::text::TrimSpace(row);
  if (t.empty() || row.starts_with("      ")) return true;
  size_t indent = 0;
  while (indent < row.size() && row[indent] == ' ') ++indent;
  if (indent == 1 && (t.starts_with("↑ ") || t.starts_with("↓ ")) && t.find(" more line") != std::string_view::npos) {
    return true;
  }
  return (indent == 2 || indent == 3) && NumberedOption(t);
}

// A row claude draws between its box's closing rule and its question, or under its header above
// the box: blank, or its own text one blank in (the model's description, a note on the command).
bool noteRow(std::string_view row) {
  return base::text::TrimSpace(row).empty() || (row.starts_with(" ") && !row.starts_with("  "));
}

// The first row of the form, from its menu's marker down to its key hint, that claude does not
// draw there (nor between its box's closing rule and its question, nor between its header and the
// box); -1 when every row is claude's.
int foreignRowInForm(const ScreenText& s, int marker, int hint) {
  for (int y = marker + 1; y < hint; ++y) {
    if (!menuRow(s.Row(y))) return y;
  }
  int q = marker - 1;
  while (q > marker - kQuestionRows && q > 0 && !s.Row(q).starts_with(" Do you want to ")) --q;
  if (!s.Row(q).starts_with(" Do you want to ")) return -1;  // a form not known: left to the user anyway
  int closing = q - 1;
  while (closing >= 0 && q - closing <= kNoteRows && !WholeRule(s.Row(closing), "╌")) --closing;
  if (closing < 0 || !WholeRule(s.Row(closing), "╌")) return -1;  // the box reader refuses it
  for (int y = closing + 1; y < q; ++y) {
    if (!noteRow(s.Row(y))) return y;
  }
  int opening = closing - 1;
  while (opening >= 0 && !WholeRule(s.Row(opening), "╌")) --opening;
  const int top = opening < 0 ? -1 : openingRule(s, opening);
  for (int y = top + 2; top >= 0 && y < opening; ++y) {
    if (!noteRow(s.Row(y))) return y;
  }
  return -1;
}

// Whether `named` (" " + a file's name + "?") ends the question `q`, whose row ends (kGap) may
// have dropped any blanks.
bool endsQuestion(std::string_view q, std::string_view named) {
  if (named.empty()) return true;
  if (q.empty()) return false;
  if (q.back() == kGap) {
    for (size_t k = named.size();; --k) {
      if (endsQuestion(q.substr(0, q.size() - 1), named.substr(0, k))) return true;
      if (k == 0 || named[k - 1] != ' ') return false;
    }
  }
  return q.back() == named.back() && endsQuestion(q.substr(0, q.size() - 1), named.substr(0, named.size() - 1));
}

// A file prompt: the path from the rows under the header, whole, the question naming the same file.
// A path longer than a row stands behind a gutter (" │ "), cut at the box's edge (width - 4
// columns a row) wherever it falls, a blank that falls there dropped: each such row end is read
// both ways, and the question, which names the file again wrapped elsewhere, keeps the readings
// it agrees with.
void readFile(PromptAction& p, const ScreenText& s, int marker) {
  int q = marker - 1;
  while (q > marker - kQuestionRows && !s.Row(q).starts_with(" Do you want to ")) --q;
  if (!s.Row(q).starts_with(" Do you want to ") || !base::text::TrimSpace(s.Row(marker - 1)).ends_with("?")) {
    return Refuse(p, "the prompt's question is not drawn as this CLI draws it: the file it names may be cut");
  }
  std::string question;
  for (int y = q; y < marker; ++y) {
    const std::string& r = s.Row(y);
    if (!r.starts_with(" ") || (y > q && r.starts_with("  "))) {
      return Refuse(p, "the prompt's question is not drawn as this CLI draws it: the file it names may be cut");
    }
    if (y > q) question += kGap;
    question += r.substr(1);
  }
  int closing = q - 1;
  while (closing > q - 1 - kQuestionGap && closing >= 0 && base::text::TrimSpace(s.Row(closing)).empty()) --closing;
  if (closing < 0 || !WholeRule(s.Row(closing), "╌")) {
    return Refuse(p, "the prompt's box is not drawn as this CLI draws it");
  }
  int opening = closing - 1;
  while (opening >= 0 && !WholeRule(s.Row(opening), "╌")) --opening;
  auto isHeader = [&](int y) {
    const std::string kind = Lower(s.Row(y));
    return s.Row(y).starts_with(" ") && (kind == "create file" || kind == "edit file" || kind == "overwrite file");
  };
  const int top = opening < 0 ? -1 : openingRule(s, opening);
  int header = top + 1;
  if (top < 0 && opening > 0) {
    // A form taller than the screen scrolls its opening rule off; its header may still stand on
    // the top row, right above its path's rows.
    header = opening - 1;
    while (header > 0 && !isHeader(header)) --header;
    if (header != 0 || !isHeader(0)) {
      return LeaveUnread(p, "the prompt's box begins above the screen: the file it names cannot be read");
    }
  } else if (top < 0) {
    return LeaveUnread(p, "the prompt's box begins above the screen: the file it names cannot be read");
  }
  if (!isHeader(header)) return LeaveUnread(p, std::string(kFormNotKnown));
  PlaceFrom(p, s, header);
  int pathEnd = opening - 1;
  while (pathEnd > header && base::text::TrimSpace(s.Row(pathEnd)).empty()) --pathEnd;
  if (pathEnd == header) return Refuse(p, "the prompt shows no file");
  std::vector<std::string> readings;
  if (pathEnd == header + 1) {
    const std::string& row = s.Row(pathEnd);
    const std::string path(base::text::TrimSpace(row));
    if (!row.starts_with(" ") || row.starts_with("  ") || path.starts_with("│")) {
      return Refuse(p, "the file's path is not drawn as this CLI draws it");
    }
    if (path.find("…") != std::string::npos || (s.Width > 0 && base::term::StringWidth(row) + 4 >= s.Width)) {
      return Refuse(p, "the file's path reaches the box's edge or is shortened: it may be cut");
    }
    readings.push_back(path);
  } else {
    const int capacity = s.Width - 4;
    if (s.Width <= 0) return Refuse(p, "the file's path takes more than one row of a screen whose width is not known");
    std::vector<std::string> pieces;
    for (int y = header + 1; y <= pathEnd; ++y) {
      const std::string& row = s.Row(y);
      if (!row.starts_with(kGutter)) return Refuse(p, "the file's path is not drawn as this CLI draws it");
      pieces.push_back(row.substr(kGutter.size()));
      const int w = base::term::StringWidth(pieces.back());
      // A path of more than three rows is drawn shortened ("[+453 chars] …").
      if (pieces.back().find("…") != std::string::npos) {
        return Refuse(p, "the file's path is drawn shortened: answer this prompt yourself");
      }
      if (w > capacity || (y < pathEnd && w != capacity)) {
        return Refuse(p,
                      "a row of the file's path ends before the box's edge: blanks where it wraps cannot be counted");
      }
    }
    // The question may settle cuts inside the file's name: readings past the bound are counted
    // once it has kept those it names.
    readings = RowReadings(pieces, std::vector<std::vector<std::string_view>>(pieces.size() - 1, {"", " "}),
                            kMaxReadings * kMaxReadings);
    if (readings.empty()) return Refuse(p, std::string(kPathTooManyReadings));
  }
  std::erase_if(readings,
                [&](const std::string& r) { return !endsQuestion(question, " " + std::string(baseName(r)) + "?"); });
  if (readings.empty()) return Refuse(p, "the question names another file than the one under the prompt's header");
  if (readings.size() > kMaxReadings) return Refuse(p, std::string(kPathTooManyReadings));
  SetPath(p, std::move(readings));
}

}  // namespace claude_form

Seen Claude(PromptAction& p, const ScreenText& s) {
  const int hint = claude_form::waitingHint(s);
  if (hint < 0 && p.LastRow >= 0) {
    // The form's own key hint with rows under it that claude does not draw there (another
    // program's line, text drawn over the screen): left to the user with a line, unless claude's
    // composer stands below (the form drawn in the model's message, or answered). A form of any
    // kind: one read by the first forms' patterns is claude's own form all the same.
    const int under = claude_form::hintUnder(s, p.LastRow);
    if (under >= 0 && claude_form::markerRow(s, under) == p.LastRow) {
      for (int y = under + 1; y <= LastTextRow(s); ++y) {
        if (claude_form::composerAt(s, y)) return Seen::kNoPrompt;
      }
      LeaveUnread(p, std::string(kRowsUnderForm));
      return Seen::kWaits;
    }
  }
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
  if (claude_form::foreignRowInForm(s, marker, hint) >= 0) {
    LeaveUnread(p, std::string(kRowInForm));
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
  bool under = false;
  return claude_form::formHint(s, under) >= 0;
}

std::optional<PromptAction> ClaudeUnreadForm(const ScreenText& s) {
  bool under = false;
  const int hint = claude_form::formHint(s, under);
  std::string why(under ? kRowsUnderForm : kFormNotKnown);
  const int marker = hint < 0 ? -1 : claude_form::markerRow(s, hint);
  // Beside a panel not known to be one, the question's row runs on to the panel's bar.
  std::string question = Lower(s.Row(marker - 1));
  if (question.ends_with("│")) question = Lower(std::string_view(question).substr(0, question.size() - 3));
  if (marker < 1 || !question.ends_with("?")) return std::nullopt;
  const int top = claude_form::openingRule(s, marker);
  return UnreadAt("claude", "Claude permission confirmation", "tool_confirmation", s, top < 0 ? marker - 1 : top + 1,
                  marker, std::move(why));
}

}  // namespace talmo::ptydetect::forms
