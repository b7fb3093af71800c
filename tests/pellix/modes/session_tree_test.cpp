/*
 * Checks how saved conversations become rows and how the dialog showing them scrolls, draws and
 * answers keys. Messages are first reduced to one-line previews, then to labelled items; a family
 * of session files is merged so that a branch's own messages stand, indented, right after the
 * message it was forked from. One fixture writes real session files to a temporary directory,
 * while other tests link tree nodes by hand and serve transcripts from a map. Rendered rows are
 * compared with their colour codes stripped, and row 0 is the line above the heading, so the first
 * message is at row 2 when nothing is scrolled off.
 */
#include "pellix/modes/session_tree_dialog.h"

#include <gtest/gtest.h>

#include <map>

#include "base/fs.h"
#include "pellix/session/portable.h"
#include "pellix/session/session.h"
#include "pellix/tui/styled.h"

namespace pellix::modes {
namespace {

using provider::Message;

Message msg(std::string role, std::vector<provider::Content> c) {
  Message m;
  m.role = std::move(role);
  m.content = std::move(c);
  return m;
}
Message user(std::string t) { return msg("user", {provider::TextBlock{std::move(t)}}); }
Message reply(std::string t) { return msg("assistant", {provider::TextBlock{std::move(t)}}); }

// Strips the styling row by row, so that the expected strings hold text and padding only and do
// not depend on the theme's colours.
std::vector<std::string> plainSessionTree(const std::vector<std::string>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(tui::stripANSI(r));
  return out;
}

// The highlighted row is padded to the full width, so its trailing spaces go before comparing. A
// string of spaces alone becomes empty: find_last_not_of gives npos, and npos + 1 wraps to 0.
std::string rtrim(std::string s) {
  s.resize(s.find_last_not_of(' ') + 1);
  return s;
}

tui::Key keySessionTree(tui::KeyKind k) { return tui::Key{.Kind = k}; }

// A preview joins one part per block with single spaces. Text contributes its words, other blocks
// a fixed word or a tag, and a message that yields no part at all reads "(empty)".
TEST(SessionTreePreviewTest, PartsPerBlock) {
  EXPECT_EQ(sessionTreePreview(msg("assistant", {provider::ToolCallBlock{"c1", "bash", "{}"}})), "tool bash");
  EXPECT_EQ(sessionTreePreview(msg("assistant", {})), "(empty)");
  // Terminal control sequences must not reach the screen through message text or a tool name, so
  // both blocks carry some. The literal is split after \x07 because a hex escape takes every hex
  // digit that follows, and the "b" would become part of it.
  EXPECT_EQ(sessionTreePreview(msg("assistant", {provider::TextBlock{"a\x1b]0;t\x07" "b\x1b[2J"},
                                                 provider::ToolCallBlock{"c1", "x\x1b]52;c;eA==\x07", "{}"}})),
            "ab tool x");
  // Text made of whitespace counts as no part, just like a message without blocks.
  EXPECT_EQ(sessionTreePreview(msg("assistant", {provider::TextBlock{"  \n "}})), "(empty)");
  // The second reasoning block has no text and adds nothing, so the word appears once. The line
  // break inside the text becomes a space and the outer spaces go.
  EXPECT_EQ(sessionTreePreview(msg("assistant", {provider::ReasoningBlock{"r", "thought", ""},
                                                 provider::ReasoningBlock{"r2", "", ""},
                                                 provider::TextBlock{" two\nlines "}})),
            "reasoning two lines");
  // The flag in the third field marks a failed result and adds the word "error"; the second block
  // shows the wording without it.
  provider::ToolResultBlock bad{"c1", {}, true};
  EXPECT_EQ(sessionTreePreview(msg("tool", {bad, provider::ToolResultBlock{"c2", {}, false}})),
            "tool result error tool result");
  EXPECT_EQ(sessionTreePreview(msg("user", {provider::ImageBlock{"image/png", "x"}, provider::TextBlock{"see"}})),
            "[image] see");
}

// Turn numbers rise at user messages, and replies and tool results share the number of the user
// message before them. Here the indexes 0 to 3 are turn 1 and index 4 opens turn 2.
TEST(SessionTreeItemsTest, WhoTurnsAndPrompt) {
  const std::vector<Message> msgs{msg("system", {provider::TextBlock{"intro"}}), user("first"), reply("a"),
                                  msg("tool", {provider::ToolResultBlock{"c", {}, false}}), user("second")};
  // Depth 2 and the path are copied to the items as given. The last argument marks this as the
  // current session, but just the final item gets the mark, since that is where the conversation
  // stands.
  const auto items = buildSessionTreeItems("/p", msgs, 2, true);
  ASSERT_EQ(items.size(), 5u);
  EXPECT_EQ(items[0].label, "system: intro");
  EXPECT_EQ(items[0].turnNo, 1) << "leading non-user messages belong to turn 1";
  EXPECT_EQ(items[1].turnNo, 1);
  EXPECT_EQ(items[2].label, "pellix: a");
  EXPECT_EQ(items[3].label, "tool: tool result");
  EXPECT_EQ(items[3].turnNo, 1);
  // The prompt is filled for the user's message and stays empty for a tool message.
  EXPECT_EQ(items[3].prompt, "");
  EXPECT_EQ(items[4].turnNo, 2);
  EXPECT_EQ(items[4].prompt, "second");
  EXPECT_EQ(items[4].messageIdx, 4);
  EXPECT_EQ(items[4].depth, 2);
  EXPECT_EQ(items[4].path, "/p");
  EXPECT_TRUE(items[4].current);
  EXPECT_FALSE(items[3].current);
}

// The family of the fork example on disk: a root of four messages and a branch that kept two and
// added two of its own.
class SessionFamilyTest : public ::testing::Test {
 protected:
  // Leaves two closed files behind: the root with u1, a1, u2, a2 and the branch with u1, a1, b1,
  // b2. A failed ASSERT here keeps the test body from running on half a family.
  void SetUp() override {
    auto root = session::NewSession(dir.path().string(), cwd, "p", "m", "v1");
    ASSERT_TRUE(root);
    for (const Message& m : {user("u1"), reply("a1"), user("u2"), reply("a2")}) ASSERT_TRUE(root->AppendMessage(m));
    rootPath = root->Path();
    ASSERT_TRUE(root->Close());
    // The 2 is the number of root messages the branch keeps. The call yields a path, not an open
    // session, so the branch is opened again below to add its own messages.
    auto branch = session::BranchSession(rootPath, dir.path().string(), cwd, "v1", 2);
    ASSERT_TRUE(branch) << branch.error().Text();
    branchPath = *branch;
    auto opened = session::OpenSession(branchPath);
    ASSERT_TRUE(opened);
    ASSERT_TRUE(opened->session.AppendMessage(user("b1")));
    ASSERT_TRUE(opened->session.AppendMessage(reply("b2")));
    ASSERT_TRUE(opened->session.Close());
  }
  base::fs::TempDir dir{"tree"};
  std::string cwd = "/work/project";
  std::string rootPath;
  std::string branchPath;
};

// The branch kept two messages, so its rows b1 and b2 come after a1 and before u2, one level
// deeper. The messages it shares with the root are listed once, as the root's.
TEST_F(SessionFamilyTest, BranchFollowsTheMessageItWasForkedAfter) {
  sessionTreeDialog d;
  ASSERT_TRUE(d.OpenSessionFamily(dir.path().string(), cwd, branchPath));
  const auto& it = d.items;
  ASSERT_EQ(it.size(), 6u);
  const std::vector<std::pair<std::string, int>> want{{"you: u1", 0},  {"pellix: a1", 0}, {"you: b1", 1},
                                                      {"pellix: b2", 1}, {"you: u2", 0},    {"pellix: a2", 0}};
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(it[i].label, want[i].first) << i;
    EXPECT_EQ(it[i].depth, want[i].second) << i;
  }
  EXPECT_EQ(it[2].path, branchPath);
  EXPECT_EQ(it[2].messageIdx, 2) << "indexes the branch file's whole transcript";
  // The turn is counted over the branch's own messages, so b1 is turn 1 although u1 stands before
  // it in the same file. The message index does count the kept ones.
  EXPECT_EQ(it[2].turnNo, 1);
  EXPECT_EQ(it[4].path, rootPath);
  EXPECT_EQ(it[4].messageIdx, 2);
  EXPECT_EQ(it[4].turnNo, 2);
  EXPECT_TRUE(it[3].current);
  // The dialog opens on the last message of the current session, b2, rather than on the last row.
  EXPECT_EQ(d.cursor, 3);

  const auto rows = plainSessionTree(d.Render(60, tui::DarkTheme()));
  // Six messages, the heading, the counter and one outer line at each end make ten. All six fit,
  // so there are no "more" rows.
  ASSERT_EQ(rows.size(), 10u);
  EXPECT_EQ(rows[1], "session branches (↑/↓, pgup/pgdn, enter checkout, esc cancel):");
  EXPECT_EQ(rows[2], "  you: u1");
  EXPECT_EQ(rows[4], "    you: b1");
  EXPECT_EQ(rtrim(rows[5]), "    pellix: b2  [current]");
  EXPECT_EQ(rows[7], "  pellix: a2");
  EXPECT_EQ(rows[8], "4/6");

  // Enter reports the file, the index within that file and the role, which is what a checkout
  // needs, and closes the dialog.
  const sessionTreeAction a = d.HandleKey(keySessionTree(tui::KeyEnter));
  EXPECT_TRUE(a.chosen);
  EXPECT_EQ(a.path, branchPath);
  EXPECT_EQ(a.messageIdx, 3);
  EXPECT_EQ(a.role, "assistant");
  EXPECT_FALSE(d.Active());
}

// The session files exist but were recorded for another working directory, so opening fails and
// the dialog stays inactive.
TEST_F(SessionFamilyTest, NoSessionsForTheDirectoryLeavesTheDialogAlone) {
  sessionTreeDialog d;
  EXPECT_FALSE(d.OpenSessionFamily(dir.path().string(), "/elsewhere", ""));
  EXPECT_FALSE(d.Active());
}

// Families built by hand over transcripts held in memory.
struct FakeFamily {
  std::map<std::string, std::vector<Message>> files;
  // Owns the nodes. Children are linked by raw pointers, which stay valid as this vector grows
  // because each node is allocated on its own; the family must outlive every use of the tree.
  std::vector<std::unique_ptr<session::TreeNode>> nodes;
  session::TreeNode* add(const std::string& path, int64_t fork, session::TreeNode* parent) {
    auto n = std::make_unique<session::TreeNode>();
    n->summary.path = path;
    n->meta.fork_point = fork;
    if (parent != nullptr) parent->children.push_back(n.get());
    nodes.push_back(std::move(n));
    return nodes.back().get();
  }
  // The reader looks in the map at the time of the call and captures this object by address, so an
  // erased entry acts like a file that has vanished.
  TranscriptReader reader() {
    return [this](const std::string& p) -> base::Result<std::vector<Message>> {
      auto it = files.find(p);
      if (it == files.end()) return base::Fail("open " + p + ": no such file or directory");
      return it->second;
    };
  }
};

// "empty-fork" is added first but printed last, as it kept nothing of the root. "beyond" forks
// after message 9 while its file has one, so it gives no rows, and "gone" has no file at all.
// "deeper" hangs off "deep", hence depth 2.
TEST(SessionFamilyFlattenTest, EmptyForksComeLastAndUnreadableBranchesAreLeftOut) {
  FakeFamily f;
  f.files["root"] = {user("u1"), reply("a1")};
  f.files["empty-fork"] = {user("e1")};
  f.files["own-nothing"] = {user("u1")};  // kept one, added nothing
  f.files["deep"] = {user("u1"), reply("a1"), user("d1")};
  f.files["deeper"] = {user("u1"), reply("a1"), user("d1"), reply("x")};
  session::TreeNode* root = f.add("root", 0, nullptr);
  f.add("empty-fork", 0, root);
  f.add("own-nothing", 1, root);
  f.add("gone", 1, root);
  session::TreeNode* deep = f.add("deep", 2, root);
  f.add("deeper", 3, deep);
  f.add("beyond", 9, root);
  f.files["beyond"] = {user("never")};

  const auto items = flattenSessionFamily(*root, "own-nothing", f.reader());
  std::vector<std::string> got;
  for (const auto& i : items) got.push_back(std::string(static_cast<size_t>(i.depth) * 2, ' ') + i.label);
  EXPECT_EQ(got, (std::vector<std::string>{"you: u1", "pellix: a1", "  you: d1", "    pellix: x", "  you: e1"}));
  for (const auto& i : items) EXPECT_FALSE(i.current) << "the current branch has no rows of its own";

  // Without the root's transcript there is nothing to attach branches to, so the whole list is
  // empty.
  f.files.erase("root");
  EXPECT_TRUE(flattenSessionFamily(*root, "", f.reader()).empty());
}

TEST(SessionTreeDialogTest, WindowOfTwelveAndPaging) {
  sessionTreeDialog d;
  std::vector<Message> msgs;
  for (int i = 0; i < 30; ++i) msgs.push_back(i % 2 == 0 ? user("q" + std::to_string(i)) : reply("r" + std::to_string(i)));
  ASSERT_TRUE(d.OpenMessages(msgs));
  EXPECT_EQ(d.cursor, 29);
  d.cursor = 19;
  // With the cursor on index 19 the window starts six rows earlier, at 13, and ends at 24. That
  // leaves 13 messages above and 30 - 25 = 5 below.
  const auto rows = plainSessionTree(d.Render(80, tui::DarkTheme()));
  ASSERT_EQ(rows.size(), 1u + 1 + 1 + 12 + 1 + 1 + 1);
  EXPECT_EQ(rows[2], "  ↑ 13 more above");
  EXPECT_EQ(rows[3], "  pellix: r13");
  EXPECT_EQ(rtrim(rows[9]), "  pellix: r19");
  EXPECT_EQ(rows[14], "  you: q24");
  EXPECT_EQ(rows[15], "  ↓ 5 more below");
  EXPECT_EQ(rows[16], "20/30");

  // A page moves the cursor by five and stops at either end: 29 stays 29, 2 goes to 0, and 0 then
  // goes to 5.
  d.cursor = 29;
  d.HandleKey(keySessionTree(tui::KeyPageDown));
  EXPECT_EQ(d.cursor, 29);
  d.cursor = 2;
  d.HandleKey(keySessionTree(tui::KeyPageUp));
  EXPECT_EQ(d.cursor, 0);
  d.HandleKey(keySessionTree(tui::KeyPageDown));
  EXPECT_EQ(d.cursor, 5);
  EXPECT_TRUE(d.HandleKey(keySessionTree(tui::KeyEscape)).cancelled);
}

TEST(SessionTreeDialogTest, LabelsAreCutToTheWidthAndEmptyStateShows) {
  sessionTreeDialog d;
  ASSERT_TRUE(d.OpenMessages({user("a fairly long message that will not fit"), reply("ok")}));
  d.cursor = 1;
  const auto rows = plainSessionTree(d.Render(20, tui::DarkTheme()));
  // The cut row is exactly 20 columns: two of indent, fifteen of label and three dots.
  EXPECT_EQ(rows[2], "  you: a fairly l...");
  // Opening with no messages returns false yet leaves the dialog active, so that it can show the
  // notice. Enter then has nothing to choose and counts as a cancel.
  ASSERT_FALSE(d.OpenMessages({}));
  EXPECT_TRUE(d.Active());
  EXPECT_EQ(plainSessionTree(d.Render(40, tui::DarkTheme()))[1], "no messages in this session yet");
  EXPECT_TRUE(d.HandleKey(keySessionTree(tui::KeyEnter)).cancelled);
}

}  // namespace
}  // namespace pellix::modes
