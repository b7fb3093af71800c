// claude's approval form, as its releases draw it (measured from 2.0.77, 2.1.275 and 2.1.348 under
// tmux at 40 to 200 columns, and the shell prompts of 2.1.300 and 2.1.337 at 80 and 120): a rule
// of "─" across the screen opens it, its header is the row under that rule ("Bash command",
// "Create file", "Edit file"), a file prompt's path stands on the row under the header, one blank
// in, the command (one blank in, or behind a gutter " │ ") or the file's content or diff between
// two rules of "╌" (each content row behind its line number, so never a rule), the question "Do
// you want to ...?" names the file again, the menu's marker "❯" is on the highlighted option, and
// the key hint ("esc to cancel") is the lowest row of the screen while the form waits. The
// composer ("❯" under a rule) replaces the form once it is answered.
#include <algorithm>
#include <cctype>

#include "base/term.h"
#include "base/text.h"
#include "ptydetect/box.h"
#include "ptydetect/characters.h"
#include "ptydetect/forms.h"

namespace talmo::ptydetect::forms {
namespace claude_form {

// Rows from the menu's marker down to the key hint: the options may wrap in a narrow pane.
constexpr int kFormRows = 16;
// Blank rows between the content's closing rule and the question (a tall screen adds one).
constexpr int kQuestionGap = 2;
// Rows between a command's closing rule and the question: blank rows and claude's note on it.
constexpr int kNoteRows = 6;
// The gutter before each row of a long command or path; a row with nothing behind it ends at the bar.
constexpr std::string_view kGutter = " │ ";
constexpr std::string_view kGutterBar = kGutter.substr(0, kGutter.size() - 1);
// Columns of claude's box beside a row's text: its gutter and one on the right.
constexpr int kMargins = 4;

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
    if (path.find("…") != std::string::npos || (s.Width > 0 && base::term::StringWidth(row) + kMargins >= s.Width)) {
      return Refuse(p, "the file's path reaches the box's edge or is shortened: it may be cut");
    }
    readings.push_back(path);
  } else {
    const int capacity = s.Width - kMargins;
    if (s.Width <= 0) return Refuse(p, "the file's path takes more than one row of a screen whose width is not known");
    std::vector<std::string> pieces;
    for (int y = header + 1; y <= pathEnd; ++y) {
      const std::string& row = s.Row(y);
      if (!row.starts_with(kGutter)) return Refuse(p, "the file's path is not drawn as this CLI draws it");
      pieces.push_back(row.substr(kGutter.size()));
      const int w = base::term::StringWidth(pieces.back());
      // A path of more than three rows is drawn shortened ("[+453 chars] …").
      if (pieces.back().find("…") != std::string::npos) {
        return Refuse(p, "the file's path is drawn shortened");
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

// claude draws a one-line command behind its gutter when it is wider than it draws alone, whatever
// the screen's width: measured, the widest drawn alone (wrapped at 60 columns) took 73 columns,
// the narrowest behind the gutter 81 (2.1.300, 2.1.337 and 2.1.348 at 80 and 120 columns: up to 80
// alone, from 81 behind it).
constexpr int kPlainMost = 73;
constexpr int kGutterLeast = 81;

// claude draws a zero-width or format character as its code point's name, "<U+200B>": such text
// could be that character or those letters.
bool codePointName(std::string_view cmd) {
  for (size_t at = cmd.find("<U+"); at != std::string_view::npos; at = cmd.find("<U+", at + 1)) {
    size_t i = at + 3, hex = 0;
    while (i < cmd.size() && std::isxdigit(static_cast<unsigned char>(cmd[i])) != 0) ++i, ++hex;
    if (hex >= 4 && i < cmd.size() && cmd[i] == '>') return true;
  }
  return false;
}

// The command in claude's Bash box: between its two dashed rules, behind its gutter when it takes
// several lines or is wider than claude draws a line alone.
void readCommand(PromptAction& p, const ScreenText& s, int row, int last) {
  // The first rule under the header, and the question under the second.
  int q = -1;
  for (int y = last; y >= row && q < 0; --y) {
    if (Lower(s.Row(y)) == "do you want to proceed?") q = y;
  }
  int top = -1;
  for (int y = row + 1; y < q && top < 0; ++y) {
    if (WholeRule(s.Row(y), "╌")) top = y;
  }
  // Blank rows (a tall screen) or the CLI's note on the command ("Contains Unicode whitespace")
  // may stand between the second rule and the question.
  int bottom = q - 1;
  while (bottom > top && q - bottom <= kNoteRows && !WholeRule(s.Row(bottom), "╌")) --bottom;
  if (q < 0 || top < 0 || top >= bottom || !WholeRule(s.Row(bottom), "╌")) {
    return Refuse(p, "the prompt's box is not drawn as this CLI draws it");
  }
  const int width = base::term::StringWidth(s.Row(top));
  std::vector<std::string> rows;
  bool gutter = false;
  for (int y = top + 1; y < bottom; ++y) {
    const std::string& r = s.Row(y);
    if (WholeRule(r, "╌")) return Refuse(p, "the prompt's box is not drawn as this CLI draws it");
    const bool g = r == kGutterBar || r.starts_with(kGutter);
    if (y > top + 1 && g != gutter) return Refuse(p, "the prompt's box is not drawn as this CLI draws it");
    gutter = g;
    rows.push_back(g ? r.substr(std::min(r.size(), kGutter.size())) : r);
  }
  if (rows.empty()) return Refuse(p, "the prompt shows no command");
  auto doubt = [](std::string_view cmd) -> std::string {
    if (codePointName(cmd)) return "the command shows a character's code where this CLI draws one it hides";
    return {};
  };
  if (std::string why = box::MarkSkipped("claude", rows); !why.empty()) return Refuse(p, why);
  // 2.1.292 to 2.1.337 leave selectors out (their prompts are left to the user, told by their key
  // hint); a release between them and 2.1.348, not recorded, may too: a pictograph standing
  // without one is also read with each.
  auto setReadings = [&](const std::vector<std::string>& readings) {
    std::vector<std::string> all;
    for (const auto& r : readings) {
      std::vector<std::string> both = DroppedSelectorReadings(r, kMaxReadings);
      if (both.empty()) {
        return Refuse(p, "the command's pictographs may each have lost a selector this CLI's older releases drop, "
                         "read so it is more than 8 commands: answer this prompt yourself");
      }
      all.insert(all.end(), both.begin(), both.end());
    }
    box::SetReadings(p, all, 0, box::Tab::kToStop, doubt);
  };
  if (!gutter) {
    // A command of one line that fits on one row stands alone, one blank in.
    if (rows.size() != 1 || !rows[0].starts_with(' ')) {
      return Refuse(p, "the prompt's box is not drawn as this CLI draws it");
    }
    return setReadings({rows[0].substr(1)});
  }
  // Behind the gutter: every command of several lines, and a one-line command wider than claude
  // draws without it.
  // claude's own header, question or marked option inside the command: a box of its own drawn in it.
  for (const auto& r : rows) {
    const std::string l = Lower(r);
    if (l == "bash command" || l == "do you want to proceed?" || l.starts_with("❯ 1.")) {
      return Refuse(p, "the command holds this CLI's own prompt rows");
    }
  }
  std::string why;
  // A row wraps where the next row's first word did not fit; a word longer than the row is cut
  // where the row ends. 2.1.348 carries the blank at the wrap to the next row, 2.1.300 and 2.1.337
  // drop it (recorded), and nothing on the screen tells which release drew it: a row end before a
  // row starting with a word is also read as a dropped run of blanks.
  std::vector<std::string> readings = box::ReadLines(rows, width - kMargins, box::Wrap::kCarried, "claude", why);
  if (readings.empty()) return Refuse(p, why + "; with `talmo hook install` claude's hook asks about the command exactly");
  // A one-line command as narrow as claude draws without a gutter was not drawn behind one.
  // (A run of blanks of unknown length may make a reading wider than it shows.)
  std::erase_if(readings, [](const std::string& r) {
    return r.find('\n') == std::string::npos && r.find(box::kRun) == std::string::npos &&
           box::DrawnWidth(r) <= kPlainMost;
  });
  // One row behind the gutter could also be a one-line command that starts with the gutter's own
  // mark, drawn without a gutter, one blank in: where it is as narrow as claude draws so.
  if (rows.size() == 1) {
    std::string plain = s.Row(top + 1).substr(1);
    while (!plain.empty() && plain.back() == ' ') plain.pop_back();
    if (std::string why = MarkSkippedCells("claude", plain, box::kSkipped); !why.empty()) return Refuse(p, why);
    if (box::DrawnWidth(plain) < kGutterLeast) readings.push_back(std::move(plain));
  }
  if (readings.empty()) return Refuse(p, "the prompt's box is not drawn as this CLI draws it");
  setReadings(readings);
}

}  // namespace claude_form

void ClaudeCommand(PromptAction& p, const ScreenText& s) { claude_form::readCommand(p, s, p.Row, p.LastRow); }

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
  // 2.1.292 to 2.1.337, whose key hint reads "Esc to cancel · Tab to amend", leave U+FE0E and
  // U+FE0F out of the Bash box wherever they stand, after a letter too (recorded from 2.1.300):
  // no command in their box is read exactly.
  if (p.Kind == PromptKind::kCommand && Lower(s.Row(hint)) == "esc to cancel \u00b7 tab to amend") {
    LeaveUnread(p, "this claude release (its key hint \"Esc to cancel \u00b7 Tab to amend\") leaves variation selectors "
                   "(U+FE0E, U+FE0F) out of the command it shows, wherever they stand: the command cannot be read "
                   "exactly; answer this prompt yourself, or guard claude with its hook ('talmo hook install')");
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
