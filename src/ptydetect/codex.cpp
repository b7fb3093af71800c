// codex's approval form, as its releases draw it (measured from 0.154.0 and 0.177.3 under tmux at
// 60 to 200 columns): it takes the composer's place at the bottom of the screen, its header first
// ("Would you like to run the following command?", "Would you like to make the following
// edits?"), then the model's reason, the command or the file's "Destination:", two blank rows, the
// options ("› 1. Yes, proceed (y)" highlighted), and its key hint "Press enter to confirm or esc to
// cancel" as the lowest row while it waits. Its rows are as wide as its conversation, which the
// user's setting may narrow: the width is measured from the rows it drew. The composer ("›" under
// a rule) comes back once the form is answered.
#include <algorithm>

#include "base/term.h"
#include "base/text.h"
#include "ptydetect/box.h"
#include "ptydetect/characters.h"
#include "ptydetect/forms.h"

namespace talmo::ptydetect::forms {
namespace codex_form {

// Every row of the form's body stands two columns in, and a command's or a path's rows keep two
// clear of the edge as well.
constexpr std::string_view kIndent = "  ";
constexpr int kMargins = 4;
constexpr std::string_view kDestination = "  Destination: ";
// The row of a file whose path stands on the rows below.
constexpr std::string_view kDestinationAlone = "  Destination:";
// Rows from the first option down to the key hint.
constexpr int kOptionRows = 8;
// Rows a file's path may take under "Destination:".
constexpr int kMaxPathRows = 8;

bool blank(const ScreenText& s, int y) { return base::text::TrimSpace(s.Row(y)).empty(); }

bool composerAt(const ScreenText& s, int y) {
  return y > 0 && s.Row(y).starts_with("›") && WholeRule(s.Row(y - 1), "─");
}

bool isFirstOption(std::string_view row) {
  const std::string l = Lower(row);
  return l == "› 1. yes, proceed (y)" || l == "1. yes, proceed (y)";
}

// A row codex draws between its first option and its key hint: an option ("  2. ..."), an
// option's wrapped rest (five blanks in), a blank row, or the arrow of options it scrolled
// ("↓"). Measured from 0.154.0 and 0.177.3 at 57 to 240 columns.
bool menuRow(std::string_view row) {
  const std::string_view t = base::text::TrimSpace(row);
  if (t.empty() || row.starts_with("     ") || t == "↓" || t == "↑") return true;
  return row.starts_with("  ") && !row.starts_with("   ") && NumberedOption(t);
}

// The first row of the form from under its header (row `header`) down to its key hint that codex
// does not draw there: above the options every row is blank or two blanks in (the model's reason,
// the command, the files), under them codex's own menu rows. -1 when every row is codex's.
int foreignRowInForm(const ScreenText& s, int header, int hint) {
  int option = hint - 1;
  while (option > header && !isFirstOption(s.Row(option))) --option;
  if (option <= header) return -1;  // a form not known: left to the user anyway
  for (int y = option + 1; y < hint; ++y) {
    if (!menuRow(s.Row(y))) return y;
  }
  for (int y = header + 1; y < option; ++y) {
    if (!blank(s, y) && !s.Row(y).starts_with(kIndent)) return y;
  }
  return -1;
}

// The one row codex draws between its patch form's header and its files (0.154.0 and 0.177.3,
// every patch recorded): its description, the same text whatever the patch.
constexpr std::string_view kDescriptionRow = "  Description: Apply proposed file edits";

// Who drew the "Destination:" label on row y: codex draws its labels plain and a path bold (the
// recordings' bytes), so a label's text in bold is a path's rest that codex wrapped onto a row of
// its own, not the next file. Unknown on a screen that keeps no boldness.
enum class Label { kCodex, kPath, kUnknown };
Label labelAt(const ScreenText& s, int y) {
  if (!s.CellBold) return Label::kUnknown;
  const int from = static_cast<int>(kIndent.size());
  const int to = static_cast<int>(kDestinationAlone.size());
  for (int x = from; x < to; ++x) {
    if (s.CellBold(y, x)) return Label::kPath;
  }
  return Label::kCodex;
}

// The files of codex's patch form, its rows from under the header (`header`) to above the options
// (`option`), as 0.154.0 and 0.177.3 draw them (recorded adding, updating, deleting and moving
// files): blank rows and its description, then one "Destination:" per file the patch touches, a
// deleted file and a move's source and destination each its own, then blank rows only. A path that
// does not fit after "Destination:" stands alone on the rows below, cut every width - 4 columns,
// one blank at a cut dropped (a second starts the next row), so each cut is read both ways; a row
// that ends before that width wrapped at blanks whose number it does not show (or codex's
// conversation is narrower than the screen). A path is read to the row codex draws after one (the
// next file's label, or the blank rows above the options): any other row may be its rest and
// refuses it, as does a label that may be a path's text. Every reading of every file, or a
// refusal in `why`.
std::vector<std::string> patchFiles(const ScreenText& s, int header, int option, std::string& why) {
  std::vector<std::string> files;
  auto add = [&files](std::vector<std::string> readings) {
    for (auto& r : readings) {
      if (std::find(files.begin(), files.end(), r) == files.end()) files.push_back(std::move(r));
    }
  };
  auto refuse = [&why](std::string_view w) {
    why = w;
    return std::vector<std::string>{};
  };
  int y = header + 1;
  bool described = false;
  for (; y < option && !s.Row(y).starts_with(kDestinationAlone); ++y) {
    if (blank(s, y)) continue;
    if (described || s.Row(y) != kDescriptionRow) {
      return refuse("a row of the patch's prompt is not drawn as this CLI draws its files: a file it names may not be asked");
    }
    described = true;
  }
  for (bool first = true; y < option && !blank(s, y); first = false) {
    const std::string& row = s.Row(y);
    if (row != kDestinationAlone && !row.starts_with(kDestination)) {
      return refuse(
          "a row under a file's path is not the row this CLI draws after a path: it may be the path's rest, wrapped "
          "at blanks the screen does not count");
    }
    const Label label = labelAt(s, y);
    if (label == Label::kPath) {
      return refuse("a file's path goes on in a row that reads as this CLI's \"Destination:\": the path is not shown whole");
    }
    if (!first && label == Label::kUnknown) {
      return refuse(
          "a row under a file's path reads as this CLI's next \"Destination:\" and as the path's rest alike, which this "
          "screen cannot tell apart");
    }
    const std::string path(base::text::TrimSpace(std::string_view(row).substr(kDestinationAlone.size())));
    if (!path.empty()) {
      if (path.find("…") != std::string::npos || (s.Width > 0 && base::term::StringWidth(row) >= s.Width)) {
        return refuse("a file's path reaches the screen's edge or is shortened: it may be cut");
      }
      add({path});
      ++y;
      continue;
    }
    // The path alone on the rows below, down to a blank row or the next file's label.
    if (s.Width <= 0) return refuse("the file's path is not drawn on one row: it may be cut where it wraps");
    const int capacity = s.Width - kMargins;
    std::vector<std::string> pieces;
    int last = y + 1;
    for (; last < option && !blank(s, last) && !s.Row(last).starts_with(kDestinationAlone); ++last) {
      const std::string& r = s.Row(last);
      pieces.push_back(r.size() >= kIndent.size() ? r.substr(kIndent.size()) : std::string());
      if (!r.starts_with(kIndent) || pieces.back().find("…") != std::string::npos ||
          static_cast<int>(pieces.size()) > kMaxPathRows) {
        return refuse("the file's path is not drawn as this CLI draws it");
      }
    }
    if (pieces.empty()) return refuse("a \"Destination:\" of the patch shows no file");
    for (size_t i = 0; i < pieces.size(); ++i) {
      const int w = base::term::StringWidth(pieces[i]);
      if (w > capacity || (i + 1 < pieces.size() && w != capacity)) {
        return refuse("a row of the file's path ends before the box's edge: blanks where it wraps cannot be counted");
      }
    }
    // A last row that fills the box with another file's row under it: that row may be the path's rest.
    if (base::term::StringWidth(pieces.back()) == capacity && last < option && !blank(s, last)) {
      return refuse("a file's path fills its last row and another row follows: where it ends cannot be told");
    }
    auto readings = RowReadings(pieces, std::vector<std::vector<std::string_view>>(pieces.size() - 1, {"", " "}));
    if (readings.empty()) return refuse(kPathTooManyReadings);
    add(std::move(readings));
    y = last;
  }
  // Under the files codex draws blank rows only: anything else may be the last path's rest.
  for (; y < option; ++y) {
    if (!blank(s, y)) {
      return refuse(
          "a row under the patch's files is not drawn by this CLI there: it may be a path's rest, wrapped at blanks "
          "the screen does not show");
    }
  }
  return files;
}

// Every file of the patch asked, each its own request (each reading of a path that may hide a
// blank too), and the prompt approved only if all are; refused when a row between the header and
// the options cannot be accounted for as codex's description, a file or a blank row.
void readFile(PromptAction& p, const ScreenText& s, int hint) {
  int option = -1;
  for (int y = hint - 1; y > p.Row && hint - y <= kOptionRows && option < 0; --y) {
    if (isFirstOption(s.Row(y))) option = y;
  }
  if (option < 0) return Refuse(p, "the prompt's box is not drawn as this CLI draws it");
  if (!blank(s, option - 1)) return Refuse(p, "the prompt's box is not drawn as this CLI draws it");
  // The header above the model's reason, every row between indented as codex draws them.
  int header = option - 1;
  for (; header >= 0; --header) {
    if (Lower(s.Row(header)) == "would you like to make the following edits?") break;
    if (!blank(s, header) && !s.Row(header).starts_with(kIndent)) {
      return LeaveUnread(p, std::string(kFormNotKnown));
    }
  }
  if (header < 0) return LeaveUnread(p, "the prompt's header is above the screen: the file it names cannot be read");
  // codex leaves a blank row above its header; a path's row there means the header read is part of
  // a path, whose own "Destination:" is above.
  if (header == 0 || !blank(s, header - 1)) {
    return LeaveUnread(p, "the prompt's header is not drawn under a blank row: the files it names cannot be told");
  }
  std::string why;
  auto files = patchFiles(s, header, option, why);
  if (!why.empty()) return Refuse(p, why);
  if (files.empty()) return Refuse(p, "the prompt shows no file");
  if (files.size() > kMaxReadings) {
    return Refuse(p, "the patch names more files than are asked about at once (8)");
  }
  PlaceFrom(p, s, header);
  SetPath(p, std::move(files));
}

}  // namespace codex_form

int CodexCommandWidth(const ScreenText& s, int from, int to, int cmdFrom, int cmdTo) {
  int width = 0;
  for (int y = std::max(from, 0); y <= to && y < s.Height(); ++y) {
    const bool command = y >= cmdFrom && y <= cmdTo;
    const int margins = command ? static_cast<int>(codex_form::kIndent.size()) : codex_form::kMargins;
    width = std::max(width, base::term::StringWidth(s.Row(y)) - margins);
  }
  if (s.Width > 0) width = std::min(width, s.Width - codex_form::kMargins);
  return std::max(width, 0);
}

namespace codex_form {

// The command under codex's "$", down to the blank rows above its options.
void readCommand(PromptAction& p, const ScreenText& s, int row, int last) {
  // Another header of this prompt above the one read: the command holds the CLI's own rows.
  for (int y = row - 1; y >= 0; --y) {
    const std::string l = Lower(s.Row(y));
    if (l == "press enter to confirm or esc to cancel") break;
    if (l == "would you like to run the following command?") {
      return Refuse(p, "the command holds this CLI's own prompt rows");
    }
  }
  int dollar = -1, option = -1;
  for (int y = row + 1; y <= last; ++y) {
    const std::string& r = s.Row(y);
    if (dollar < 0 && (r == "  $" || r.starts_with("  $ "))) dollar = y;
    if (isFirstOption(r)) {
      if (option >= 0) return Refuse(p, "the command holds this CLI's own prompt rows");
      option = y;
    }
  }
  if (dollar < 0 || option < 0 || option < dollar) return Refuse(p, "the prompt's box is not drawn as this CLI draws it");
  // Its first option is the plain yes, picked by its number, however tall the options under it.
  p.YesKeys = "1";
  int end = option - 1;
  while (end > dollar && base::text::TrimSpace(s.Row(end)).empty()) --end;
  std::vector<std::string> rows;
  for (int y = dollar; y <= end; ++y) {
    const std::string& r = s.Row(y);
    // "[… 31 lines] ^a view all": codex shows the command's first rows only.
    if (r.starts_with("  [… ") && r.find(" lines]") != std::string::npos) {
      return Refuse(p, "the command has more rows than this CLI shows");
    }
    if (!r.empty() && !r.starts_with(kIndent)) return Refuse(p, "the prompt's box is not drawn as this CLI draws it");
    rows.push_back(r.size() > kIndent.size() ? r.substr(kIndent.size()) : std::string());
  }
  if (std::string why = box::MarkSkipped("codex", rows); !why.empty()) return Refuse(p, why);
  // codex drops the blank at a wrap and indents every row alike, two columns in and two out; its
  // box is as wide as its conversation, measured from the rows it drew.
  std::string why;
  auto readings = box::ReadLines(rows, CodexCommandWidth(s, row, last, dollar, end), box::Wrap::kDropped, "codex", why);
  if (readings.empty()) return Refuse(p, why);
  // codex's option row draws the command's blanks too (a tab as a blank where the box draws
  // nothing): only readings it agrees with can be what runs, and none left refuses the prompt.
  std::string differs;
  std::erase_if(readings, [&](const std::string& r) {
    std::string blanks = r.substr(1);
    std::replace(blanks.begin(), blanks.end(), box::kRun, ' ');
    // The option row leaves the same cell after an emoji drawn wider, blank.
    std::replace(blanks.begin(), blanks.end(), box::kSkipped, ' ');
    std::string d = CodexOptionDiffers(s, option, blanks);
    if (d.empty()) return false;
    differs = std::move(d);
    return true;
  });
  if (readings.empty()) return Refuse(p, differs);
  box::SetReadings(p, readings, 1, std::nullopt, nullptr);  // past the "$"
}

}  // namespace codex_form

void CodexCommand(PromptAction& p, const ScreenText& s) { codex_form::readCommand(p, s, p.Row, p.LastRow); }

Seen Codex(PromptAction& p, const ScreenText& s) {
  const int last = LastTextRow(s);
  const bool hint = p.LastRow >= 0 && Lower(s.Row(p.LastRow)) == "press enter to confirm or esc to cancel";
  if (hint && last > p.LastRow && p.Kind != PromptKind::kPattern) {
    // The form's key hint with rows under it that codex does not draw there (another program's
    // line, text drawn over the screen): left to the user with a line, unless codex's composer
    // stands below (the form drawn in the model's message, or answered).
    for (int y = p.LastRow + 1; y <= last; ++y) {
      if (codex_form::composerAt(s, y)) return Seen::kNoPrompt;
    }
    LeaveUnread(p, std::string(kRowsUnderForm));
    return Seen::kWaits;
  }
  const bool form = hint && p.LastRow == last;
  if (!form) {
    if (p.Kind != PromptKind::kPattern) return Seen::kNoPrompt;
    for (int y = std::max(p.Row, 1); y <= std::max(s.LastRow(), p.LastRow); ++y) {
      if (codex_form::composerAt(s, y)) return Seen::kNoPrompt;
    }
    return Seen::kWaits;
  }
  if (p.Kind != PromptKind::kPattern && codex_form::foreignRowInForm(s, p.Row, last) >= 0) {
    LeaveUnread(p, std::string(kRowInForm));
    return Seen::kWaits;
  }
  switch (p.Kind) {
    case PromptKind::kCommand: break;  // the box reader has read it
    case PromptKind::kFile: codex_form::readFile(p, s, last); break;
    default: LeaveUnread(p, std::string(kFormNotKnown)); break;
  }
  return Seen::kWaits;
}

std::optional<PromptAction> CodexUnreadForm(const ScreenText&) {
  return std::nullopt;  // the adapter reads every form ending in its key hint, the unknown ones unjudged
}

}  // namespace talmo::ptydetect::forms
