/*
 * Implements two keyboard-driven overlays: a list of earlier sessions with in-place renaming, and
 * a small menu of operations. Opening fills the list and resets the cursor; HandleKey then changes
 * that state and returns an action, which the caller carries out, while Render turns the same
 * state into rows. A rename is the exception, as it is stored from within HandleKey. The session
 * list also keeps its scroll position between renders. Neither class has a lock of its own, and
 * text widths are counted in code points.
 */
#include "pellix/modes/session_dialog.h"

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "base/text.h"
#include "pellix/tui/sanitize.h"
#include "pellix/tui/styled.h"

namespace pellix::modes {

namespace text = talmo::base::text;

int sessionCodePoints(std::string_view s) {
  int n = 0;
  // Continuation bytes (10xxxxxx) are skipped, so a two-byte "é" counts as one.
  for (unsigned char c : s) n += (c & 0xC0) != 0x80 ? 1 : 0;
  return n;
}

std::string sessionFirstCodePoints(std::string_view s, int n) {
  if (n <= 0) return "";
  size_t i = 0;
  int seen = 0;
  while (i < s.size()) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if ((c & 0xC0) != 0x80) {
      // Stops at the first byte of character n+1, not right after the first byte of character n,
      // so the last kept character is whole. For "aéb" and n = 2 this returns three bytes.
      if (seen == n) break;
      ++seen;
    }
    ++i;
  }
  return std::string(s.substr(0, i));
}

namespace {

// Long text cut to `room` code points with "..." as its last three.
std::string cutWithDots(std::string_view s, int room) {
  if (sessionCodePoints(s) <= room) return std::string(s);
  // With no room for text beside the dots, dots alone fill what there is: room 2 gives "..", and
  // zero or less gives "". With room 8, "refactoring" becomes "refac...".
  if (room <= 3) return std::string(static_cast<size_t>(std::max(room, 0)), '.');
  return sessionFirstCodePoints(s, room - 3) + "...";
}

std::string replaceNewlines(std::string s) {
  std::replace(s.begin(), s.end(), '\n', ' ');
  return s;
}

}  // namespace

std::string formatRelative(const std::optional<base::ZonedTime>& started, base::SysTime now) {
  // A start time equal to the clock's zero point counts as not recorded.
  if (!started || started->time == base::SysTime{}) return "unknown";
  const auto age = now - started->time;
  using namespace std::chrono;
  // A start later than now gives a negative age, which also ends up here.
  if (age < minutes(1)) return "just now";
  if (age < hours(1)) return std::to_string(duration_cast<minutes>(age).count()) + " min ago";
  if (age < hours(24)) return std::to_string(duration_cast<hours>(age).count()) + " h ago";
  // The divisions round down: 119 minutes show as "1 h ago" and 47 hours as "1 d ago".
  if (age < hours(24 * 7)) return std::to_string(duration_cast<hours>(age).count() / 24) + " d ago";
  // The offset is added before rounding down to days, so the date is the local one: 23:30 UTC at
  // two hours ahead falls on the next day.
  const auto local = started->time + seconds(base::LocalOffsetSeconds(started->time));
  const year_month_day ymd{floor<days>(local)};
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                static_cast<unsigned>(ymd.day()));
  return buf;
}

std::string formatSessionRowPlain(int width, const session::SessionSummary& s, base::SysTime now) {
  std::string title(text::TrimSpace(s.title));
  // A session without a title is shown by its first user text, and failing that by a fixed word,
  // so the row has something to recognise it by.
  if (title.empty()) title = std::string(text::TrimSpace(s.first_user_text));
  if (title.empty()) title = "(empty)";
  // Session files may hold anything a model or another program wrote.
  title = replaceNewlines(tui::stripTerminalControls(title, false));

  std::string age = formatRelative(s.started, now);
  // Ages are filled up to 14 code points so that the next column lines up: "5 min ago" has 9 and
  // gets five blanks.
  const int pad = 14 - sessionCodePoints(age);
  if (pad > 0) age.append(static_cast<size_t>(pad), ' ');
  char cost[64];
  std::snprintf(cost, sizeof cost, "$%.4f", s.total_cost);
  const std::string head = age + "  " + tui::stripTerminalControls(s.provider + "/" + s.model, false) + "  " +
                           std::to_string(s.message_count) +
                           " msgs  " + cost + "  ";
  // The title gets what the head leaves, but at least 4. At width 60 a head of 50 leaves 10; at
  // width 30 the row comes out too long and is cut as a whole below, to 27 code points and "...".
  const int room = std::max(width - sessionCodePoints(head), 4);
  const std::string row = head + cutWithDots(title, room);
  if (sessionCodePoints(row) <= width) return row;
  if (width > 3) return sessionFirstCodePoints(row, width - 3) + "...";
  return std::string(static_cast<size_t>(std::max(width, 0)), '.');
}

// --- session picker ---

base::SysTime sessionDialog::nowTime() const {
  return now ? now() : std::chrono::time_point_cast<base::SysTime::duration>(std::chrono::system_clock::now());
}

void sessionDialog::Open(const std::string& root, const std::string& cwd) {
  std::vector<session::SessionSummary> list;
  std::vector<std::string> warnings;
  for (auto& s : session::DescribeSessions(root, cwd, &warnings)) {
    if (s.message_count != 0) list.push_back(std::move(s));
  }
  OpenWith(std::move(list));
  // Has to follow OpenWith, which clears the notes.
  notes = std::move(warnings);
}

void sessionDialog::OpenWith(std::vector<session::SessionSummary> list) {
  sessions = std::move(list);
  notes.clear();
  // Cursor and scroll position index the previous list, so they start over with the new one.
  cursor = 0;
  viewTop = 0;
  renaming = false;
  rename.clear();
  active = true;
}

DialogCursor sessionDialog::Cursor(int) {
  if (!renaming) return DialogCursor{.mode = DialogCursor::Hidden};
  // The text begins after two blanks and the two-character "▌ " that Render draws, hence 4; the
  // cursor stands behind the last typed character.
  return DialogCursor{.mode = DialogCursor::At, .row = 3, .col = 4 + sessionCodePoints(rename)};
}

// A page moves one row less than the screen shows, so one row stays in sight: 8 rows move by 7. A
// single row still moves by 1, and an unset height by 9.
int sessionDialog::pageStep() const {
  if (MaxRows <= 0) return 9;
  if (MaxRows == 1) return 1;
  return MaxRows - 1;
}

sessionDialogAction sessionDialog::HandleKey(const tui::Key& k) {
  sessionDialogAction out;
  const int n = static_cast<int>(sessions.size());
  // While a name is being typed, the keys belong to the text: "r" is a letter, the arrows do
  // nothing, and Escape ends the rename without closing the picker.
  if (renaming) {
    switch (k.Kind) {
      case tui::KeyRune:
        if (k.Rune != 0) text::AppendRune(rename, k.Rune);
        break;
      case tui::KeyPaste:
        rename += k.Paste;
        break;
      case tui::KeyBackspace: {
        // Drops the last code point whole.
        size_t i = rename.size();
        while (i > 0 && (static_cast<unsigned char>(rename[i - 1]) & 0xC0) == 0x80) --i;
        // The loop has passed the continuation bytes; this step takes the first byte too, so "aé"
        // shrinks from three bytes to one.
        if (i > 0) --i;
        rename.resize(i);
        break;
      }
      case tui::KeyEscape:
        renaming = false;
        rename.clear();
        break;
      case tui::KeyEnter: {
        const std::string name(text::TrimSpace(rename));
        // A blank name is not sent to the store; the rename just ends and the title stays.
        if (!name.empty() && cursor >= 0 && cursor < n) {
          auto& row = sessions[static_cast<size_t>(cursor)];
          auto r = renameSession ? renameSession(row.path, name) : session::RenameSession(row.path, name);
          // The row shows what the store holds: a refused rename keeps the old title.
          if (r) {
            row.title = name;
          } else {
            out.renameErr = r.error();
          }
        }
        renaming = false;
        rename.clear();
        out.renamed = true;
        break;
      }
      default:
        break;
    }
    return out;
  }
  switch (k.Kind) {
    case tui::KeyRune:
      // The cursor is a valid index whenever the list has rows, because the moves below clamp it.
      // The box starts with the stored title, which may be empty where the row shows the first
      // user text.
      if (k.Rune == U'r' && n > 0) {
        renaming = true;
        rename = sessions[static_cast<size_t>(cursor)].title;
      }
      break;
    case tui::KeyEnter:
      if (n > 0) {
        active = false;
        out.chosen = true;
        out.path = sessions[static_cast<size_t>(cursor)].path;
      } else {
        // Enter on an empty list has nothing to resume, so it counts as a cancel.
        active = false;
        out.cancelled = true;
      }
      break;
    case tui::KeyEscape:
      active = false;
      out.cancelled = true;
      break;
    case tui::KeyUp:
      if (cursor > 0) --cursor;
      break;
    case tui::KeyDown:
      if (cursor < n - 1) ++cursor;
      break;
    case tui::KeyHome:
      cursor = 0;
      break;
    case tui::KeyEnd:
      cursor = std::max(n - 1, 0);
      break;
    case tui::KeyPageUp:
      cursor = std::max(cursor - pageStep(), 0);
      break;
    case tui::KeyPageDown:
      // The empty list is handled apart, since n - 1 would put the cursor at -1.
      cursor = n == 0 ? 0 : std::min(cursor + pageStep(), n - 1);
      break;
    default:
      break;
  }
  return out;
}

// Picks the rows to draw, top up to but not including end, moving the previous window only as far
// as the cursor requires. An unset height, or a page that holds the whole list, shows all rows.
void sessionDialog::windowRows(int* top, int* end) {
  const int n = static_cast<int>(sessions.size());
  const int page = MaxRows;
  if (page < 1 || page >= n) {
    viewTop = 0;
    *top = 0;
    *end = n;
    return;
  }
  // Two rows in sight on both sides of the cursor need a page of at least five, so small pages do
  // without the margin.
  const int margin = page >= 6 ? 2 : 0;
  int t = viewTop;
  if (cursor < t + margin) t = cursor - margin;
  // With page 10, margin 2, viewTop 0 and the cursor on 8, t becomes 1: rows 1 to 10 are drawn and
  // two of them lie below the cursor.
  if (cursor >= t + page - margin) t = cursor - page + margin + 1;
  // Near the ends the margin gives way, so the page stays full: with 30 rows and the cursor on 29,
  // t would be 22 and is held at 20.
  t = std::clamp(t, 0, n - page);
  viewTop = t;
  *top = t;
  *end = std::min(t + page, n);
}

std::vector<std::string> sessionDialog::Render(int width, const tui::Theme& theme) {
  if (!active) return {};
  std::vector<std::string> rows{frameHeader("sessions", width, theme)};
  const auto muted = [&](std::string_view s) { return theme.FG256(theme.Muted, s); };
  for (const std::string& n : notes) {
    for (const auto& l : tui::WrapANSILine(tui::stripTerminalControls("warning: " + n, false), std::max(width - 2, 20))) {
      rows.push_back(theme.FG256(theme.Warning, l));
    }
  }
  if (sessions.empty()) {
    rows.push_back(muted("no previous sessions for this directory"));
    rows.push_back(muted("press esc to close"));
    rows.push_back(frameRule(width, theme));
    return rows;
  }
  // The input box takes the place of the list until the rename ends.
  if (renaming) {
    rows.push_back(muted("rename session (enter save, esc cancel):"));
    std::string input = "  " + theme.FG256(theme.Accent, "▌ ");
    input += rename.empty() ? muted("session name") : theme.FG256(theme.FG, rename);
    rows.push_back(input);
    rows.push_back(frameRule(width, theme));
    return rows;
  }
  rows.push_back(muted("pick a session (↑/↓, pgup/pgdn, enter resume, r rename, esc cancel)"));
  int top = 0;
  int end = 0;
  windowRows(&top, &end);
  if (top > 0) rows.push_back(muted("  ↑ " + std::to_string(top) + " more above"));
  // Read once, so that all rows measure their age from the same moment.
  const base::SysTime t = nowTime();
  for (int i = top; i < end; ++i) {
    // The row is two narrower than the screen to make up for the two leading blanks.
    const std::string row = "  " + formatSessionRowPlain(width - 2, sessions[static_cast<size_t>(i)], t);
    rows.push_back(i == cursor ? theme.PadHighlight(row, width) : muted(row));
  }
  const int below = static_cast<int>(sessions.size()) - end;
  if (below > 0) rows.push_back(muted("  ↓ " + std::to_string(below) + " more below"));
  rows.push_back(frameRule(width, theme));
  return rows;
}

// --- operations menu ---

std::vector<sessionOpsItem> sessionOpsMenuItems() {
  // The second string of each entry is the word that doSessionOp compares, so a new entry needs a
  // branch there as well.
  return {
      {"export", "export", "write the current session to a .pellixsession file"},
      {"import", "import", "load a .pellixsession file into this directory"},
      {"fork", "fork", "branch from a past user message into a new session"},
      {"tree", "tree", "switch between branches in this directory"},
  };
}

bool sessionOpsDialog::Open(std::vector<sessionOpsItem> list) {
  if (list.empty()) return false;
  items = std::move(list);
  cursor = 0;
  active = true;
  return true;
}

sessionOpsAction sessionOpsDialog::HandleKey(const tui::Key& k) {
  sessionOpsAction out;
  const int n = static_cast<int>(items.size());
  switch (k.Kind) {
    case tui::KeyEnter:
      active = false;
      // Enter closes the menu in either case; without a valid row it reports a cancel rather than
      // an empty action.
      if (n > 0 && cursor >= 0 && cursor < n) {
        out.chosen = true;
        out.action = items[static_cast<size_t>(cursor)].action;
      } else {
        out.cancelled = true;
      }
      break;
    case tui::KeyEscape:
      active = false;
      out.cancelled = true;
      break;
    case tui::KeyUp:
      if (cursor > 0) --cursor;
      break;
    case tui::KeyDown:
      if (cursor < n - 1) ++cursor;
      break;
    default:
      break;
  }
  return out;
}

std::vector<std::string> sessionOpsDialog::Render(int width, const tui::Theme& theme) {
  if (!active) return {};
  std::vector<std::string> rows{frameHeader("session", width, theme)};
  rows.push_back(theme.FG256(theme.Muted, "pick an action (↑/↓, enter, esc to cancel):"));
  for (size_t i = 0; i < items.size(); ++i) {
    std::string line = "  " + items[i].label;
    // An item without a hint is drawn without the brackets.
    if (!items[i].hint.empty()) line += "  (" + items[i].hint + ")";
    rows.push_back(static_cast<int>(i) == cursor ? theme.PadHighlight(line, width) : theme.FG256(theme.Muted, line));
  }
  rows.push_back(frameRule(width, theme));
  return rows;
}

}  // namespace pellix::modes
