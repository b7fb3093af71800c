// Prompt history, Tab completion of paths in temporary trees, the clipboard key and clipboard
// image markers at submission.
#include "pellix/modes/prompt_input.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/fs.h"
#include "harness.h"
#include "support/scoped_env.h"

namespace pellix::modes {
namespace {

using namespace testing;
using talmo::testsupport::ScopedEnv;
namespace stdfs = std::filesystem;

// The bytes a terminal sends for the arrow keys, for the tests that type into a running session
// instead of passing a tui::Key to the handler.
constexpr const char* kUp = "\x1b[A";
constexpr const char* kDown = "\x1b[B";

// Parent directories come first because an ofstream does not create them. The temporary stream
// closes at the end of its statement, so the file is complete before a test lists the directory.
void touch(const stdfs::path& p) {
  stdfs::create_directories(p.parent_path());
  std::ofstream(p) << "x";
}

provider::Message twoBlocks(const std::string& a, const std::string& b) {
  provider::Message m = textMessage(provider::kRoleUser, a);
  m.content.push_back(provider::TextBlock{b});
  return m;
}

// A user message is skipped when its text is blank or, once trimmed, is the line that introduces
// tool images. Kept entries are not trimmed, and the text blocks of one message are joined with a
// newline.
TEST(PromptHistory, TakesUserPromptsOnly) {
  const std::vector<provider::Message> transcript{
      textMessage(provider::kRoleUser, "first"),
      textMessage(provider::kRoleAssistant, "answer"),
      textMessage(provider::kRoleUser, "  Tool output included the following image content:  "),
      textMessage(provider::kRoleUser, " \n\t"),
      twoBlocks("line one", "line two"),
      textMessage(provider::kRoleUser, "  padded  "),
  };
  EXPECT_EQ(inputHistory(transcript), (std::vector<std::string>{"first", "line one\nline two", "  padded  "}));
}

TEST(PromptHistory, UpAndDownBrowse) {
  Session t(loggedIn());
  Interactive& s = *t.s;
  s.Agent()->SetMessages({textMessage(provider::kRoleUser, "A"), textMessage(provider::kRoleAssistant, "ok"),
                          textMessage(provider::kRoleUser, "B"), textMessage(provider::kRoleUser, "C")});
  const tui::Key up{.Kind = tui::KeyUp};
  const tui::Key down{.Kind = tui::KeyDown};
  // Down on an empty input that is not browsing is declined.
  EXPECT_FALSE(handleInputHistoryKey(s, down));
  struct Step {
    tui::Key key;
    std::string want;
  };
  // Up starts at the newest prompt and stays on the oldest, A, still using up the key. Down past C
  // empties the input but browsing goes on, so one more Down is accepted, unlike the one declined
  // above, and Up then returns to C.
  for (const Step& st : std::vector<Step>{{up, "C"}, {up, "B"}, {up, "A"}, {up, "A"}, {down, "B"}, {down, "C"},
                                         {down, ""}, {down, ""}, {up, "C"}}) {
    EXPECT_TRUE(handleInputHistoryKey(s, st.key));
    EXPECT_EQ(s.ed.Value(), st.want);
  }
  // Text in the input that is not a history entry: declined.
  s.inputHistoryIndex = -1;
  s.ed.SetValue("draft");
  EXPECT_FALSE(handleInputHistoryKey(s, up));
  EXPECT_EQ(s.ed.Value(), "draft");
  // No usable prompt: declined.
  s.ed.Clear();
  // The history follows the agent's present messages: once they hold no user prompt, the earlier
  // A, B and C can no longer be recalled.
  s.Agent()->SetMessages({textMessage(provider::kRoleAssistant, "hi")});
  EXPECT_FALSE(handleInputHistoryKey(s, up));
}

TEST(PromptHistory, KeysReachItAndAnyOtherKeyEndsBrowsing) {
  Session t(loggedIn());
  t.s->Agent()->SetMessages({textMessage(provider::kRoleUser, "one"), textMessage(provider::kRoleUser, "two")});
  t.Start();
  t.Keys(kUp);
  EXPECT_EQ(t.s->ed.Value(), "two");
  t.Keys(kUp);
  EXPECT_EQ(t.s->ed.Value(), "one");
  t.Keys("!");
  // The recalled text stays in the input and the typed character is added to it.
  EXPECT_EQ(t.s->ed.Value(), "one!");
  // -1 is the index when no browsing is going on.
  EXPECT_EQ(t.s->inputHistoryIndex, -1);
  // With text in the input the key scrolls the chat instead.
  t.Keys(kDown);
  EXPECT_EQ(t.s->ed.Value(), "one!");
  t.Stop();
}

TEST(PathToken, ShapesAndSplits) {
  // In these cases a slash anywhere, or a lone ~, makes a path. A leading dot is not enough, so
  // .hidden stays an ordinary word.
  for (const auto& [tok, want] : std::vector<std::pair<std::string, bool>>{
           {"~", true}, {"~/x", true}, {"/etc", true}, {"./a", true}, {"../a", true}, {"src/x", true},
           {"notes", false}, {".hidden", false}, {"-", false}}) {
    EXPECT_EQ(looksLikePathToken(tok), want) << tok;
  }
  using P = std::pair<std::string, std::string>;
  // The split comes after the last slash and the directory keeps that slash, so directory and base
  // joined give the token back. Without a slash the directory is "." and the whole token is the
  // base.
  EXPECT_EQ(splitDirBase(""), (P{".", ""}));
  EXPECT_EQ(splitDirBase("abc"), (P{".", "abc"}));
  EXPECT_EQ(splitDirBase("a/b/c"), (P{"a/b/", "c"}));
  EXPECT_EQ(splitDirBase("/"), (P{"/", ""}));
  EXPECT_EQ(splitDirBase("a/"), (P{"a/", ""}));
}

TEST(PathToken, Resolves) {
  // HOME is set here so that ~ expands to a known directory on every machine.
  ScopedEnv env("HOME", "/home/tester");
  auto r = resolvePathTabToken("~", "/work");
  ASSERT_TRUE(r);
  // dir is the directory to search and prefix is the text that stays in the input before the
  // completed name. For a lone ~ the prefix gains a slash, so that a name can follow it directly.
  EXPECT_EQ(r->dir, "/home/tester");
  EXPECT_EQ(r->base, "");
  EXPECT_EQ(r->prefix, "~/");
  r = resolvePathTabToken("~/pro", "/work");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->dir, "/home/tester/");
  EXPECT_EQ(r->base, "pro");
  EXPECT_EQ(r->prefix, "~/");
  r = resolvePathTabToken("src/ma", "/work");
  ASSERT_TRUE(r);
  // A relative token is looked up under the given working directory, but its prefix stays
  // relative: "src/", not "/work/src/".
  EXPECT_EQ(r->dir, "/work/src/");
  EXPECT_EQ(r->prefix, "src/");
  r = resolvePathTabToken("/etc/pa", "/work");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->dir, "/etc/");
  EXPECT_EQ(r->base, "pa");
}

class PathComplete : public ::testing::Test {
 protected:
  // Must stay declared before cwd, whose initialiser reads it: members are initialised in the
  // order of their declaration.
  talmo::base::fs::TempDir tmp{"pathtab"};
  std::string cwd = tmp.path().string();
  tui::Editor ed = tui::NewEditor("");

  // The input after one Tab, and whether the Tab was used up.
  std::pair<std::string, bool> tab(const std::string& input) {
    // Replaces the whole input, so a call does not depend on what an earlier one left in the
    // shared editor.
    ed.SetValue(input);
    const bool took = tryPathTabCompleteEditor(&ed, cwd);
    return {ed.Value(), took};
  }
};

TEST_F(PathComplete, CompletesInATemporaryTree) {
  touch(tmp.path() / "src/notes.txt");
  touch(tmp.path() / "src/notebook.md");
  touch(tmp.path() / "docs/readme");
  touch(tmp.path() / "gamma");
  touch(tmp.path() / ".git/config");
  struct Case {
    std::string input, want;
    bool took;
  };
  // took tells who gets the Tab, not whether the text changed: a path token without candidates
  // uses it up and stays as it was, while a plain word, a trailing blank or an empty input passes
  // it on. A directory that is the sole candidate is completed with a slash, a file without one.
  for (const Case& c : std::vector<Case>{
           {"see src/no", "see src/note", true},  // the common prefix of notes.txt and notebook.md
           {"see src/notes", "see src/notes.txt", true},
           {"open ./do", "open ./docs/", true},
           {"src/x", "src/x", true},            // no candidate
           {"missing/dir/x", "missing/dir/x", true},  // unreadable directory
           {"./.g", "./.git/", true},
           {"notes", "notes", false},           // not a path: Tab goes on to the editor
           {"ends in blank ", "ends in blank ", false},
           {"", "", false},
       }) {
    const auto [got, took] = tab(c.input);
    EXPECT_EQ(got, c.want) << c.input;
    EXPECT_EQ(took, c.took) << c.input;
  }
  // Hidden names are not offered to a base that does not begin with ".": "./" has the
  // candidates docs, gamma and src (not .git), whose common prefix is empty.
  EXPECT_EQ(tab("./").first, "./");
  // With docs and src gone, gamma is the sole candidate left. .git is still in the tree and still
  // not offered.
  std::filesystem::remove_all(tmp.path() / "docs");
  std::filesystem::remove_all(tmp.path() / "src");
  EXPECT_EQ(tab("./").first, "./gamma");
  // An absolute token keeps its own directory.
  EXPECT_EQ(tab(cwd + "/gam").first, cwd + "/gamma");
}

TEST_F(PathComplete, CommonPrefixThatAddsNothing) {
  touch(tmp.path() / "src/notes.txt");
  touch(tmp.path() / "src/nobody.md");
  // notes.txt and nobody.md share just "no", which is already typed, so the text stays the same
  // but the Tab is used up. Once nobody.md is removed, the one remaining candidate is filled in
  // whole.
  EXPECT_EQ(tab("src/no"), (std::pair<std::string, bool>{"src/no", true}));
  std::filesystem::remove(tmp.path() / "src/nobody.md");
  EXPECT_EQ(tab("src/no").first, "src/notes.txt");
}

TEST_F(PathComplete, HomeTokens) {
  touch(tmp.path() / "projects/a");
  ScopedEnv env("HOME", cwd);
  // A lone ~ has an empty base, so it matches everything visible in the home directory, here just
  // projects. The tilde is kept in the input and not replaced by the real path.
  EXPECT_EQ(tab("~").first, "~/projects/");
  EXPECT_EQ(tab("cd ~/pro").first, "cd ~/projects/");
}

TEST_F(PathComplete, WorksOnTheInputsEndWhereverTheCursorIs) {
  touch(tmp.path() / "src/notes.txt");
  ed.SetValue("first line\nread src/no");
  // The cursor is placed inside "first", away from the path. Completion still works on the end of
  // the text and then moves the cursor there, to row 1, column 18.
  ed.CursorR = 0;
  ed.CursorC = 2;
  EXPECT_TRUE(tryPathTabCompleteEditor(&ed, cwd));
  EXPECT_EQ(ed.Value(), "first line\nread src/notes.txt");
  EXPECT_EQ(ed.CursorR, 1);
  EXPECT_EQ(ed.CursorC, static_cast<int>(std::string("read src/notes.txt").size()));
  EXPECT_FALSE(tryPathTabCompleteEditor(nullptr, cwd));
}

TEST_F(PathComplete, TabInTheSession) {
  touch(tmp.path() / "docs/readme");
  InteractiveConfig cfg = loggedIn();
  // Set before the configuration is moved into the session; the relative token ./d is resolved
  // against this directory.
  cfg.CWD = cwd;
  Session t(std::move(cfg));
  t.Start();
  t.Keys("look at ./d\t");
  EXPECT_EQ(t.s->ed.Value(), "look at ./docs/");
  t.Stop();
}

TEST(ClipboardMarker, Removal) {
  const std::string m = "[image 1]";
  struct Case {
    std::string in, want;
  };
  // One blank or tab beside the marker goes with it, so "look [image 1] here" keeps a single
  // space. At the start of a line it is the blank after the marker, at the end the one before.
  // Newlines stay, and words that touched the marker are joined with nothing between them.
  for (const Case& c : std::vector<Case>{
           {"look [image 1] here", "look here"},
           {"look here [image 1]", "look here"},
           {"look here [image 1]\nnext", "look here\nnext"},
           {"[image 1] look", "look"},
           {"a\n[image 1] b", "a\nb"},
           {"word[image 1]word", "wordword"},
           {"[image 1]", ""},
           {"a\t[image 1]\tb", "a\tb"},
           {"x [image 1] y [image 1] z", "x y z"},
           {"nothing here", "nothing here"},
       }) {
    EXPECT_EQ(removeClipboardMarker(c.in, m), c.want) << c.in;
  }
  // An empty string is found at every position of a text, so an empty marker has to leave the text
  // alone instead of being searched for.
  EXPECT_EQ(removeClipboardMarker("keep", ""), "keep");
}

TEST(ClipboardMarker, PreparePrompt) {
  const provider::ImageBlock png{"image/png", "P"};
  const provider::ImageBlock jpg{"image/jpeg", "J"};
  // The third attachment has an empty marker. It must not count as present in the text, or its
  // image would be added to both results below.
  const std::vector<clipboardImageAttachment> atts{{"[image 1]", png}, {"[image 2]", jpg}, {"", jpg}};
  // Without attachments the text comes back as it was, untrimmed.
  auto [t0, i0] = preparePromptWithClipboardImages("  hi  ", {});
  EXPECT_EQ(t0, "  hi  ");
  EXPECT_TRUE(i0.empty());
  // A marker that occurs twice is removed twice and its image attached once; one whose marker
  // was deleted is left out.
  auto [t1, i1] = preparePromptWithClipboardImages(" [image 1] compare [image 1] ", atts);
  // With attachments the text is trimmed once the markers are gone, unlike the call without any.
  EXPECT_EQ(t1, "compare");
  EXPECT_EQ(i1, std::vector<provider::ImageBlock>{png});
  auto [t2, i2] = preparePromptWithClipboardImages("[image 2]", atts);
  // A prompt made of a marker alone ends up with empty text and one image, so empty text does not
  // mean that there is nothing to send.
  EXPECT_EQ(t2, "");
  EXPECT_EQ(i2, std::vector<provider::ImageBlock>{jpg});
}

TEST(ClipboardKey, ReportsNoImage) {
  Session t(loggedIn());
  {
    std::lock_guard lk(t.s->mu);
    // An earlier success message, set so that the test can show the clipboard error clearing it.
    t.s->statusOK = "earlier";
  }
  t.Start();
  t.Keys("\x16");  // Ctrl+V
  t.Stop();
  // The status fields are read after Stop, without the lock that the write above takes.
  EXPECT_EQ(t.s->statusErr, "clipboard does not contain an image");
  EXPECT_EQ(t.s->statusOK, "");
}

}  // namespace
}  // namespace pellix::modes
