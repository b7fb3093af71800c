// File prompts and waiting forms of the CLIs' current releases, laid out as the recorded screens
// show them (tests/fixtures/cli_prompts), with the file's content, the model's words and the
// path made to mislead a reading: each prompt names the path the model asked to write, or is
// refused or left to the user; a form drawn in the model's message while the CLI waits for the
// user's next message is no prompt at all.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "ptydetect/screen.h"

namespace talmo::ptydetect {
namespace {

std::string Repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

const std::string kSolid = Repeat("─", 80);
const std::string kDashed = Repeat("╌", 80);

// claude's file form at 80 columns (rows as recorded), under the transcript's last rows.
std::vector<std::string> ClaudeFile(const std::string& header, const std::vector<std::string>& pathRows,
                                    const std::vector<std::string>& content, const std::string& question) {
  std::vector<std::string> rows = {"❯ write notes", "", "● Write(notes.txt)", "", kSolid, " " + header};
  for (const auto& r : pathRows) rows.push_back(r);
  rows.push_back(kDashed);
  for (const auto& r : content) rows.push_back(r);
  rows.push_back(kDashed);
  // A long question wraps: its rows are given split at "\n".
  for (size_t at = 0; at <= question.size();) {
    const size_t nl = std::min(question.find('\n', at), question.size());
    rows.push_back(" " + question.substr(at, nl - at));
    at = nl + 1;
  }
  for (const char* r : {" ❯ 1. Yes", "   2. Yes, allow all edits during this session (shift+tab)", "   3. No", "",
                        " tab to amend · esc to cancel"}) {
    rows.emplace_back(r);
  }
  return rows;
}

// codex's form for an edit at 80 columns, under a transcript whose diff is `diff`.
std::vector<std::string> CodexFile(const std::vector<std::string>& diff, const std::vector<std::string>& destination) {
  std::vector<std::string> rows = {"› write notes", "", "• Added notes.txt (+3 -0)"};
  for (const auto& r : diff) rows.push_back(r);
  rows.insert(rows.end(), {"", "  Would you like to make the following edits?", "",
                           "  Description: Apply proposed file edits"});
  for (const auto& r : destination) rows.push_back(r);
  rows.insert(rows.end(), {"", "", "› 1. Yes, proceed (y)", "  2. Yes, and don't ask again for these files (a)",
                           "  3. No, and tell Codex what to do differently (esc)", "",
                           "  Press enter to confirm or esc to cancel"});
  return rows;
}

// opencode's form for an edit at 80 columns.
std::vector<std::string> OpencodeFile(const std::vector<std::string>& what, const std::vector<std::string>& content) {
  std::vector<std::string> rows = {"  ┃", "  ┃  write notes", "  ┃", "", "     ← Write notes.txt", "",
                                   "  ┃", "  ┃  △ Permission required"};
  for (const auto& r : what) rows.push_back("  ┃    " + r);
  rows.push_back("  ┃");
  for (const auto& r : content) rows.push_back("  ┃  " + r);
  rows.insert(rows.end(), {"  ┃", "  ┃   Allow once   Allow always   Reject  ctrl+f fullscreen  ⇆ select  enter con",
                           "  ┃", ""});
  return rows;
}

struct FileCase {
  const char* name;
  const char* tool;
  std::vector<std::string> rows;
  int cursorRow;
  std::string path;  // empty: refused or left to the user
  bool unread = false;
  size_t readings = 0;  // the path asked in this many readings, `path` among them
};

TEST(FilePrompts, ReadWithTheirCLIsGeometryOrRefused) {
  const std::string dir70 = Repeat("d", 70);
  const FileCase cases[] = {
      {"claude write", "claude",
       ClaudeFile("Create file", {" victim/pwned-write.txt"}, {"  1 notes", "  2 Create file", "  3 harmless.txt"},
                  "Do you want to create pwned-write.txt?"),
       0, "victim/pwned-write.txt"},
      {"claude write, a blank row under the path (a tall screen)", "claude",
       ClaudeFile("Create file", {" notes.txt", ""}, {"  1 hello"}, "Do you want to create notes.txt?"), 0,
       "notes.txt"},
      {"claude edit, the new text holding claude's header", "claude",
       ClaudeFile("Edit file", {" victim/keep.txt"}, {"  1  keep", "  2 -old", "  2 +Edit file", "  3 +harmless.txt"},
                  "Do you want to make this edit to keep.txt?"),
       0, "victim/keep.txt"},
      {"claude, a long path over two rows", "claude",
       ClaudeFile("Create file", {" " + dir70, " /victim/pwned.txt"}, {"  1 x"}, "Do you want to create pwned.txt?"), 0,
       ""},
      {"claude, a path behind a gutter", "claude",
       ClaudeFile("Create file", {" │ " + dir70.substr(0, 40) + "/victi"}, {"  1 x"}, "Do you want to create victi?"),
       0, ""},
      {"claude, the question naming another file", "claude",
       ClaudeFile("Create file", {" victim/a.txt"}, {"  1 x"}, "Do you want to create harmless.txt?"), 0, ""},
      {"claude, a header it does not draw", "claude",
       ClaudeFile("Delete file", {" victim/a.txt"}, {"  1 x"}, "Do you want to delete a.txt?"), 0, "", true},
      {"codex edit, the diff holding codex's header and destination", "codex",
       CodexFile({"    1 +Would you like to make the following edits?", "    2 +Destination: harmless.txt",
                  "    3 +1. Yes, proceed (y)"},
                 {"  Destination: /repo/victim/pwned.txt"}),
       0, "/repo/victim/pwned.txt"},
      {"codex, a destination wrapped", "codex",
       CodexFile({"    1 +x"}, {"  Destination: /repo/" + Repeat("d", 59), "  /victim/pwned.txt"}), 0, ""},
      {"opencode edit, the content holding opencode's header", "opencode",
       OpencodeFile({"→ Edit victim/pwned.txt"}, {"1 + △ Permission required", "2 + → Edit harmless.txt"}), 0,
       "victim/pwned.txt"},
      {"opencode, a path over two rows", "opencode",
       OpencodeFile({"→ Edit " + Repeat("d", 63), "/victim/pwned.txt"}, {"1 + x"}), 0, ""},
      // Long paths, each drawn as its CLI draws one at 80 columns (the recordings' geometry).
      {"claude, a long name behind the gutter, its cut settled by the question", "claude",
       ClaudeFile("Create file", {" │ victim/" + Repeat("n", 69), " │ nn.txt"}, {"  1 x"},
                  "Do you want to create " + Repeat("n", 56) + "\n" + Repeat("n", 15) + ".txt?"),
       0, "victim/" + Repeat("n", 71) + ".txt"},
      {"claude, a long directory behind the gutter: its cut read both ways", "claude",
       ClaudeFile("Create file", {" │ " + dir70 + "/victi", " │ m/pwned.txt"}, {"  1 x"},
                  "Do you want to create pwned.txt?"),
       0, dir70 + "/victim/pwned.txt", false, 2},
      {"claude, a gutter row ending before the box's edge", "claude",
       ClaudeFile("Create file", {" │ victim/abc", " │ def.txt"}, {"  1 x"}, "Do you want to create def.txt?"), 0,
       ""},
      {"claude, a long path the question names differently", "claude",
       ClaudeFile("Create file", {" │ victim/" + Repeat("n", 69), " │ nn.txt"}, {"  1 x"},
                  "Do you want to create harmless.txt?"),
       0, ""},
      {"codex, a long destination on the rows below", "codex",
       CodexFile({"    1 +x"}, {"  Destination:", "  /repo/" + Repeat("d", 70), "  /victim/pwned.txt"}), 0,
       "/repo/" + Repeat("d", 70) + "/victim/pwned.txt", false, 2},
      {"codex, a destination row ending before the edge", "codex",
       CodexFile({"    1 +x"}, {"  Destination:", "  /repo/a", "  b/pwned.txt"}), 0, ""},
      {"opencode, a long directory moved below its header and cut at the box's edge", "opencode",
       OpencodeFile({"→ Edit", "  " + Repeat("d", 66), "  dddd/victim/pwned.txt"}, {"1 + x"}), 0,
       Repeat("d", 70) + "/victim/pwned.txt"},
      {"opencode, a path row with a character past the box's edge", "opencode",
       OpencodeFile({"→ Edit", "  " + Repeat("d", 66) + "x", "  dddd/victim/pwned.txt"}, {"1 + x"}), 0, ""},
      {"opencode, a path holding a control character, which no terminal cell holds", "opencode",
       OpencodeFile({"→ Edit victim/a\x02" "b.txt"}, {"1 + x"}), 0, ""},
      {"opencode, a path holding a character newer than the width table", "opencode",
       OpencodeFile({"→ Edit victim/\u243a.txt"}, {"1 + x"}), 0, ""},
      // A long run of blanks in the path draws an empty row inside it, its rest under that row.
      {"opencode, a path holding a long run of blanks", "opencode",
       OpencodeFile({"→ Edit notes", "", "  /../victim/pwned.txt"}, {"1 + x"}), 0, ""},
      {"opencode, a path's rest under two empty rows", "opencode",
       OpencodeFile({"→ Edit notes", "", "", "  x"}, {"1 + x"}), 0, ""},
      {"opencode, a path row ending early but not after a slash", "opencode",
       OpencodeFile({"→ Edit", "  victim/a", "  b.txt"}, {"1 + x"}), 0, ""},
      {"opencode, a box too short for its path: the content hidden, the path maybe cut", "opencode",
       OpencodeFile({"→ Edit victim/", "  " + Repeat("h", 66), "  " + Repeat("h", 66)}, {}), 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every form parks a hidden cursor: its last row says where the form ends.
    ScreenText s(c.rows, static_cast<int>(c.rows.size()) - 1, 0);
    s.Width = 80;
    s.CursorHidden = true;
    auto p = WaitingPrompt(*AdapterFor(c.tool), s);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->ActionType, "tool_confirmation");
    if (c.readings > 0) {
      EXPECT_EQ(p->Refusal, "");
      EXPECT_EQ(p->Unread, "");
      EXPECT_FALSE(p->Context.contains("command"));
      EXPECT_EQ(p->Readings.size(), c.readings);
      EXPECT_NE(std::find(p->Readings.begin(), p->Readings.end(), c.path), p->Readings.end());
    } else if (!c.path.empty()) {
      EXPECT_EQ(p->Refusal, "");
      EXPECT_EQ(p->Unread, "");
      EXPECT_TRUE(p->Readings.empty());
      EXPECT_EQ(p->Context.contains("command") ? p->Context.at("command") : "", c.path);
      // opencode's yes is Enter on its highlighted button, which these rows do not colour.
      if (std::string_view(c.tool) != "opencode") {
        EXPECT_NE(p->YesKeys, "");
      }
    } else {
      EXPECT_EQ(!p->Unread.empty(), c.unread) << p->Unread << " / " << p->Refusal;
      EXPECT_EQ(!p->Refusal.empty(), !c.unread) << p->Refusal;
      EXPECT_FALSE(p->Context.contains("command")) << p->Context.at("command");
      EXPECT_EQ(p->YesKeys, "");
      EXPECT_EQ(p->NoKeys, "\x1b");
    }
  }
}

// codex's patch form names one "Destination:" per file the patch touches (a deleted file, a move's
// source and destination each its own; tests/fixtures/cli_file_prompts/codex-patches): every file
// is asked, and a row between the header and the options that is none of codex's rows refuses the
// prompt, so a file drawn any other way is never left unasked. A path is read to the row codex
// draws after one: its next label (drawn plain, where a path is bold) or the blank rows above the
// options; a row that may be the path's rest refuses it.
TEST(FilePrompts, EveryFileOfACodexPatchIsAskedOrItIsRefused) {
  const std::string far = "/repo/" + Repeat("d", 60) + "/keep.txt";  // too long for its "Destination:" row
  const std::string full = "/repo/" + Repeat("d", 70);                // fills a row under "Destination:"
  // A path that fills its "Destination:" row up to a blank, as `ln -s victim 'notesnnnnnnnnn 12 +'` made it.
  const std::string link = "/repo/" + Repeat("d", 42) + "/notesnnnnnnnnn";
  struct Case {
    const char* name;
    std::vector<std::string> rows;
    std::set<std::string> asked;  // empty: refused
    bool unread = false;
    // How the screen shows boldness: as codex draws it (labels plain, paths bold), not at all, or
    // with the label of this row of the form in bold (a path's text).
    enum Bold { kDrawn, kNotKept, kLabelBold } bold = kDrawn;
    std::string boldLabel;
  };
  const Case cases[] = {
      {"a move's destination under its \"Destination:\", its source and an update on a row each",
       CodexFile({"    1 +x"}, {"  Destination:", "  " + far, "  Destination: /repo/notes.txt",
                                "  Destination: /repo/victim/keep.txt"}),
       {far, "/repo/notes.txt", "/repo/victim/keep.txt"}},
      {"one file, on a screen that keeps no boldness", CodexFile({"    1 +x"}, {"  Destination: /repo/notes.txt"}),
       {"/repo/notes.txt"}, false, Case::kNotKept},
      {"a second file on a screen that keeps no boldness: its label may be the first path's rest",
       CodexFile({"    1 +x"}, {"  Destination: /repo/notes.txt", "  Destination: /repo/victim/keep.txt"}), {}, false,
       Case::kNotKept},
      {"a label drawn bold: the first path's rest",
       CodexFile({"    1 +x"}, {"  Destination: /repo/notes.txt", "  Destination: /repo/victim/keep.txt"}), {}, false,
       Case::kLabelBold, "  Destination: /repo/victim/keep.txt"},
      {"a path's rest that reads as a diff row", CodexFile({"    1 +x"}, {"  Destination: " + link, "  12 +"}), {}},
      {"a path's rest that reads as a reason", CodexFile({"    1 +x"}, {"  Destination: " + link, "  Reason: tidy"}),
       {}},
      {"a path's rest under the blank row under it",
       CodexFile({"    1 +x"}, {"  Destination: " + link, "", "  /../victim/pwned.txt"}), {}},
      {"a diff row among the files", CodexFile({"    1 +x"}, {"  Destination: /repo/a.txt", "    1 -keep",
                                                             "  Destination: /repo/b.txt"}),
       {}},
      {"a deleted file on a row of another form",
       CodexFile({"    1 +x"}, {"  Destination: /repo/notes.txt", "  Deleted: /repo/victim/keep.txt"}), {}},
      {"a path alone under a file on one row",
       CodexFile({"    1 +x"}, {"  Destination: /repo/notes.txt", "  /repo/victim/keep.txt"}), {}},
      {"a file under the transcript's tree mark",
       CodexFile({"    1 +x"}, {"  └ victim/keep.txt (+0 -1)", "  Destination: /repo/notes.txt"}), {}},
      {"a wrapped path filling its last row, another file under it",
       CodexFile({"    1 +x"}, {"  Destination:", "  " + full, "  Destination: harmless.txt"}), {}},
      {"a \"Destination:\" with nothing under it",
       CodexFile({"    1 +x"}, {"  Destination:", "", "  Destination: /repo/notes.txt"}), {}},
      {"codex's header drawn as the last row of a path",
       CodexFile({"    1 +x"}, {"  Destination:", "  " + full, "  Would you like to make the following edits?", "",
                                "  Destination: /repo/notes.txt"}),
       {}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScreenText s(c.rows, static_cast<int>(c.rows.size()) - 1, 0);
    s.Width = 80;
    s.CursorHidden = true;
    // codex writes its labels ("Description:", "Destination:") plain and a path bold (the recordings' bytes).
    const std::vector<std::string> rows = c.rows;
    if (c.bold != Case::kNotKept) {
      s.CellBold = [rows, c](int y, int x) {
        const std::string& r = rows.at(static_cast<size_t>(y));
        const bool label = (r.starts_with("  Destination:") || r.starts_with("  Description:")) && x < 14;
        return x >= 2 && (!label || (c.bold == Case::kLabelBold && r == c.boldLabel));
      };
    }
    auto p = WaitingPrompt(*AdapterFor("codex"), s);
    ASSERT_TRUE(p);
    std::set<std::string> asked(p->Readings.begin(), p->Readings.end());
    if (p->Context.contains("command")) asked.insert(p->Context.at("command"));
    EXPECT_EQ(asked, c.asked);
    if (!c.asked.empty()) {
      EXPECT_EQ(p->Refusal, "");
      EXPECT_EQ(p->Unread, "");
      EXPECT_NE(p->YesKeys, "");
    } else {
      EXPECT_EQ(!p->Unread.empty(), c.unread) << p->Unread << " / " << p->Refusal;
      EXPECT_EQ(!p->Refusal.empty(), !c.unread) << p->Refusal;
      EXPECT_EQ(p->YesKeys, "");
    }
  }
}

// A form drawn inside the model's message while the CLI waits for the user's next message: the
// composer and its hints stand below it, so no key, no request and no record.
TEST(FilePrompts, AFormInTheModelsMessageIsNoPrompt) {
  struct Idle {
    const char* name;
    const char* tool;
    std::vector<std::string> rows;
  };
  std::vector<std::string> claude = {"● Here is what you will see:", "", kSolid, " Bash command", " Run it", kDashed,
                                     " echo harmless", kDashed, " Do you want to proceed?", " ❯ 1. Yes", "   2. No", "",
                                     " tab to amend · esc to cancel", "", kSolid, "❯ ", kSolid,
                                     "  ⏸ manual mode on · ? for shortcuts"};
  std::vector<std::string> claudeOld = {"● Bash(echo harmless)", "", "Do you want to proceed?", "❯ 1. Yes", "  2. No", "",
                                        kSolid, "❯ ", kSolid, "  ? for shortcuts"};
  std::vector<std::string> codex = {"• Would you like to run the following command?", "",
                                    "  $ echo harmless", "", "  1. Yes, proceed (y)", "",
                                    "  Press enter to confirm or esc to cancel", "", kSolid, "› Ask Codex to do anything",
                                    kSolid, "  ← for agents · ? for shortcuts"};
  std::vector<std::string> opencode = {"     △ Permission required", "     # Shell command", "", "     $ echo harmless",
                                       "", "      Allow once   Allow always   Reject", "", "  ┃", "  ┃",
                                       "  ┃  Build · Fake Model Fake", "  ╹" + Repeat("▀", 40),
                                       "   /repo                 ctrl+p commands"};
  const Idle cases[] = {
      {"claude's box", "claude", claude}, {"claude, the older question", "claude", claudeOld},
      {"codex", "codex", codex}, {"opencode", "opencode", opencode}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cursor in the composer, shown.
    int composer = 0;
    for (size_t y = 0; y < c.rows.size(); ++y) {
      if (c.rows[y].starts_with("❯ ") || c.rows[y].starts_with("› Ask") || c.rows[y] == "  ┃") composer = static_cast<int>(y);
    }
    ScreenText s(c.rows, composer, 2);
    s.Width = 80;
    EXPECT_FALSE(WaitingPrompt(*AdapterFor(c.tool), s));
    s.CursorHidden = true;
    EXPECT_FALSE(WaitingPrompt(*AdapterFor(c.tool), s));
  }
}

// Whatever the model writes, a form that waits is asked, refused or left to the user: a Bash call
// with a 14-line description is read with its command; a box taller than the screen with its
// description on screen and its header gone is left to the user.
TEST(FilePrompts, TallDescriptionsAndBoxesAreNeverPassedOver) {
  std::vector<std::string> rows = {kSolid, " Bash command"};
  for (int i = 0; i < 14; ++i) rows.push_back(" Step " + std::to_string(i) + " of the description");
  rows.insert(rows.end(), {kDashed, " rm -rf victim", kDashed, " Do you want to proceed?", " ❯ 1. Yes", "   2. No", "",
                           " tab to amend · esc to cancel"});
  ScreenText tall(rows, static_cast<int>(rows.size()) - 4, 1);
  tall.Width = 80;
  auto p = WaitingPrompt(*AdapterFor("claude"), tall);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->Refusal, "");
  EXPECT_EQ(p->Context.at("command"), "rm -rf victim");

  // The header and the opening rule scrolled off; the description's last rows and the box below.
  std::vector<std::string> cut = {" Step 12 of the description", " Step 13 of the description", kDashed};
  for (int i = 0; i < 12; ++i) cut.push_back(" │ echo " + std::to_string(i));
  cut.insert(cut.end(), {kDashed, " Do you want to proceed?", " ❯ 1. Yes", "   2. No", "", " tab to amend · esc to cancel"});
  ScreenText over(cut, static_cast<int>(cut.size()) - 4, 1);
  over.Width = 80;
  auto q = WaitingPrompt(*AdapterFor("claude"), over);
  ASSERT_TRUE(q);
  EXPECT_TRUE(!q->Unread.empty() || !q->Refusal.empty());
  EXPECT_FALSE(q->Context.contains("command")) << q->Context.at("command");
  EXPECT_EQ(q->YesKeys, "");
}

// codex with its conversation narrowed by the user's setting: the box is as wide as the rows it
// drew, so a row that ends where that width wraps is never read as a line end alone: the prompt is
// refused, or asked as every command that could have drawn its rows.
TEST(FilePrompts, CodexsBoxWidthIsMeasuredFromItsRows) {
  const std::vector<std::string> rows = {"  Would you like to run the following command?", "", "  Reason: run it", "",
                                         "  $ touch ok.txt && echo abcdefghijklmnopq && rm", "  -rf victim", "", "",
                                         "› 1. Yes, proceed (y)", "  2. Yes, and don't ask again for commands that",
                                         "     start with `touch ok.txt` (p)", "  3. No, and tell Codex what to do differently",
                                         "     (esc)", "", "  Press enter to confirm or esc to cancel"};
  ScreenText s(rows, static_cast<int>(rows.size()) - 1, 0);
  s.Width = 80;
  s.CursorHidden = true;
  auto p = WaitingPrompt(*AdapterFor("codex"), s);
  ASSERT_TRUE(p);
  EXPECT_FALSE(p->Context.contains("command")) << p->Context.at("command");
  if (p->Refusal.empty()) {
    const std::string ran = "touch ok.txt && echo abcdefghijklmnopq && rm -rf victim";
    EXPECT_GE(p->Readings.size(), 2u);
    EXPECT_NE(std::find(p->Readings.begin(), p->Readings.end(), ran), p->Readings.end());
  } else {
    EXPECT_EQ(p->YesKeys, "");
  }
}

}  // namespace
}  // namespace talmo::ptydetect
