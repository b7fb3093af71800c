/*
 * Exercises moving sessions between places: exporting to a portable file, importing into a folder
 * or a chat database, forking at a message count, and arranging forks as a tree. Most tests write
 * a source with FiveMessages or WriteFile, run one operation on its path or locator, then reopen
 * the result and compare transcript, metadata and raw rows. ForkTest repeats its cases for both
 * storage kinds through a bool parameter. The fixture's fixed clock keeps stamps and generated
 * names predictable.
 */
#include "pellix/session/portable.h"

#include <gtest/gtest.h>

#include <fstream>

#include "chathistory/store.h"
#include "fixture.h"

namespace pellix::session {
namespace {

using namespace testing;
using provider::TextBlock;

class PortableTest : public SessionTest {
 protected:
  // Ends each row with a newline, so an empty list makes a zero-byte file. The stream closes on
  // return, which flushes the rows before a test reads them.
  std::string WriteFile(const std::string& name, const std::vector<std::string>& rows) {
    const std::string path = Dir() + "/" + name;
    std::ofstream out(path);
    for (const auto& r : rows) out << r << "\n";
    return path;
  }
  // A session of five messages with usage and a rename, as a running harness leaves it.
  std::string FiveMessages(const std::string& root, const std::string& cwd = "/w") {
    auto s = NewSession(root, cwd, "anthropic", "claude-x", "1.0");
    EXPECT_TRUE(s) << s.error().Text();
    // User texts start with two spaces so that the fork test can see its title trimmed. The
    // cumulative figures are the same after each message, so the latest totals read 5 input tokens
    // and a cost of 2.5 wherever the session is cut.
    for (const char* t : {"one", "two", "three", "four", "five"}) {
      EXPECT_TRUE(s->AppendMessage(std::string(t) == "two" || std::string(t) == "four"
                                       ? Reply(t)
                                       : User(std::string("  ") + t)));
      EXPECT_TRUE(s->AppendUsage({1, 1, 0, 0, 0.5}, {5, 5, 0, 0, 2.5}));
    }
    std::string path = s->Path();
    EXPECT_TRUE(s->Close());
    return path;
  }
  // Counts the chats stored for one working directory, opening the database through a store of its
  // own rather than through the session code.
  size_t ChatCount(const std::string& cwd) {
    auto store = talmo::chathistory::NewStoreAt(DbRoot());
    return store->List(cwd, "pellix")->size();
  }
};

// Letters are lowered and each run of other bytes becomes one dash, with none left at the ends. In
// "Grüße" the neighbouring ü and ß collapse together, giving "gr-e"; text without a usable
// character gives an empty slug.
TEST(SlugTest, Slugify) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"Fix: the Parser (version 2)!", "fix-the-parser-version-2"},
      {"  --hello--  ", "hello"},
      {"?!...", ""},
      {"Grüße aus Köln", "gr-e-aus-k-ln"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(Slugify(c.in, 40), c.want) << c.in;
  // The 40th character of the full slug is a dash: "word-" takes 5, the x run reaches 35, "-and"
  // 39. A plain cut at 40 would therefore leave a trailing dash.
  std::string long_slug = Slugify("word " + std::string(30, 'x') + " and more words here", 40);
  EXPECT_LE(long_slug.size(), 40u);
  EXPECT_FALSE(long_slug.ends_with("-"));
  EXPECT_EQ(long_slug.find("--"), std::string::npos);
}

// Fractions of a second are cut, not rounded, so 07.9 stays 07. The id adds its first 8
// characters, and an id shorter than that, like an empty slug, is left out together with its dash.
// A missing time prints as year 1.
TEST(SlugTest, FilenameFor) {
  auto t = base::ZonedTime{At("2026-03-04T05:06:07.9Z"), 0};
  EXPECT_EQ(FilenameFor(t, "0123456789", "Fix the bug"), "20260304-050607-01234567-fix-the-bug.pellixsession");
  EXPECT_EQ(FilenameFor(t, "short", "!!!"), "20260304-050607.pellixsession");
  EXPECT_EQ(FilenameFor(std::nullopt, "", ""), "00010101-000000.pellixsession");
  // An id from a foreign file cannot smuggle a directory into the name.
  EXPECT_EQ(FilenameFor(t, "../../etc", ""), "20260304-050607-..-..-et.pellixsession");
}

TEST_F(PortableTest, ExportWritesOneMetaRowWithoutCwdAndTheOtherRowsAsTheyWere) {
  SessionMeta meta{.id = "abcdefgh-1",
                   .cwd = "/work/app",
                   .model = "m1",
                   .provider = "p1",
                   .started = base::ZonedTime{At("2026-01-02T03:04:05.123Z"), 0},
                   .version = "0.9",
                   .title = "T",
                   .parent = "par",
                   .fork_point = 2,
                   .hide_from_sessions = true};
  // The usage row and the oddly spaced custom row must come through byte for byte, which shows
  // that rows are copied and not parsed and written again.
  const std::string usage = *UsageRow({1, 2, 3, 4, 0.5}, {1, 2, 3, 4, 0.5});
  const std::string spaced = R"({ "type" : "custom",  "x" : 1 })";
  // Holds what export has to clean up: a carriage return, a line that is not JSON, and a second
  // meta row with another model.
  const std::string src = WriteFile(
      "s.jsonl", {*MetaRow(meta), *MessageRow(User("Fix: the Parser (version 2)!")) + "\r", "garbage",
                  usage, *MetaRow(SessionMeta{.id = "abcdefgh-1", .model = "m2"}), spaced,
                  RenameRow("R")});
  // Expected output: the first meta row with its cwd blanked, so model m1 stands and the m2 row is
  // gone, then the message without its carriage return, the usage, the custom row and the rename.
  SessionMeta want_meta = meta;
  want_meta.cwd = "";
  const std::string want = *MetaRow(want_meta) + "\n" +
                           *MessageRow(User("Fix: the Parser (version 2)!")) + "\n" + usage + "\n" +
                           spaced + "\n" + RenameRow("R") + "\n";

  // Into an existing directory: a generated name.
  stdfs::create_directories(Dir() + "/out");
  // The generated name takes the start time and id from the meta row and the slug from the user's
  // message, not from the title "T" or the rename "R".
  auto into_dir = ExportSession(src, Dir() + "/out");
  ASSERT_TRUE(into_dir) << into_dir.error().Text();
  EXPECT_EQ(*into_dir,
            Dir() + "/out/20260102-030405-abcdefgh-fix-the-parser-version-2.pellixsession");
  EXPECT_EQ(Slurp(*into_dir), want);
  EXPECT_EQ(Mode(*into_dir), 0600);

  // A missing extension is appended, while one in capitals counts as present and is kept as typed.
  // The first case also needs its parent folder created, which must come out private.
  struct Case {
    std::string dst, want;
  } cases[] = {{Dir() + "/new/out", Dir() + "/new/out.pellixsession"},
               {Dir() + "/OUT.PELLIXSESSION", Dir() + "/OUT.PELLIXSESSION"}};
  for (const Case& c : cases) {
    auto r = ExportSession(src, c.dst);
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(*r, c.want);
    EXPECT_EQ(Slurp(*r), want);
  }
  EXPECT_EQ(Mode(Dir() + "/new"), 0700);
  // Overwriting a readable file leaves it private.
  std::ofstream(Dir() + "/open.pellixsession") << "old";
  // Starts from mode 0644 because writing into an existing file would by itself keep the old
  // permissions.
  stdfs::permissions(Dir() + "/open.pellixsession", stdfs::perms(0644));
  ASSERT_TRUE(ExportSession(src, Dir() + "/open.pellixsession"));
  EXPECT_EQ(Mode(Dir() + "/open.pellixsession"), 0600);
}

TEST_F(PortableTest, ExportAndImportRefuseBadSources) {
  // Three sources that exist but cannot be exported: no rows at all, a first line that is broken
  // JSON, and a valid message where the meta row belongs.
  const std::string empty = WriteFile("empty.jsonl", {});
  const std::string junk = WriteFile("junk.jsonl", {"{oops"});
  const std::string msg_first = WriteFile("m.jsonl", {*MessageRow(User("x"))});
  struct Case {
    std::string src, dst, export_err, import_err;
  } cases[] = {
      {"", "d", "export: source path is empty", "import: source path is empty"},
      {empty, "", "export: destination path is empty", ""},
      {empty, "d", "export: session file is empty", "import: session file is empty"},
      {junk, "d", "export: parse meta: ", "import: parse meta: "},
      {msg_first, "d", "export: first line is not a meta row", "import: first line is not a meta row"},
      {Dir() + "/none.jsonl", "d", "export: open source: ", "import: open source: "},
  };
  // Only the start of each error is compared, since parser or system text may follow. The empty
  // destination is paired with an empty file and still reports the destination, so that check
  // comes before the content is judged. It has no import counterpart, hence the skip.
  for (const Case& c : cases) {
    auto e = ExportSession(c.src, c.dst);
    ASSERT_FALSE(e) << c.src;
    EXPECT_TRUE(e.error().Text().starts_with(c.export_err)) << e.error().Text();
    if (c.import_err.empty()) continue;
    auto i = ImportSession(c.src, FileRoot(), "/w", "v");
    ASSERT_FALSE(i) << c.src;
    EXPECT_TRUE(i.error().Text().starts_with(c.import_err)) << i.error().Text();
  }
}

TEST_F(PortableTest, ExportThenImportRoundTripsInBothKinds) {
  // Each kind of source is exported once and imported into both kinds of target, four combinations
  // in all.
  for (bool db_source : {false, true}) {
    const std::string src = FiveMessages(db_source ? DbRoot() : FileRoot(), "/src");
    ASSERT_TRUE(RenameSession(src, "Named"));
    // Neither name has the extension, so later steps use the path that export returned.
    auto exported = ExportSession(src, Dir() + "/x" + (db_source ? "db" : "file"));
    ASSERT_TRUE(exported) << exported.error().Text();
    auto original = OpenSession(src);
    ASSERT_TRUE(original);

    for (bool db_target : {false, true}) {
      auto imported = ImportSession(*exported, db_target ? DbRoot() : FileRoot(), "/target", "2.0");
      ASSERT_TRUE(imported) << imported.error().Text();
      EXPECT_EQ(IsDatabaseLocator(*imported), db_target);
      auto back = OpenSession(*imported);
      ASSERT_TRUE(back) << back.error().Text();
      EXPECT_EQ(back->transcript, original->transcript);
      // An import is a new session: it gets its own id and the importer's version, but keeps the
      // model and the transcript.
      EXPECT_NE(back->session.ID(), original->session.ID());
      EXPECT_EQ(back->session.Meta().model, "claude-x");
      EXPECT_EQ(back->session.Meta().version, "2.0");
      // A chat stores the working directory as an absolute path; a file keeps it as given.
      EXPECT_EQ(ReadSessionMeta(*imported)->cwd,
                db_target ? base::fs::AbsPath("/target").value() : "/target");
      SessionSummary sum = DescribeSession(*imported);
      EXPECT_EQ(sum.title, "Named");  // the rename row came along
      EXPECT_DOUBLE_EQ(sum.total_cost, 2.5);
      EXPECT_EQ(SessionUsage(*imported)->input_tokens, 5);
      // In a file the name lives in the rename row, so the title in the meta row stays empty.
      if (!db_target) {
        EXPECT_EQ(ReadSessionMeta(*imported)->title, "");
        EXPECT_EQ(ReadSessionMeta(*imported)->started->time, clock_.Now());
        EXPECT_EQ(Mode(*imported), 0600);
      }
    }
  }
}

TEST_F(PortableTest, DatabaseImportHappensOnceAndLeavesNoEmptyChat) {
  const std::string src = FiveMessages(FileRoot());
  // The same source and working directory lead back to the first chat, so both calls return one
  // locator and the count stays at 1.
  auto first = ImportSession(src, DbRoot(), "/w", "v");
  auto second = ImportSession(src, DbRoot(), "/w", "v");
  ASSERT_TRUE(first && second);
  EXPECT_EQ(*first, *second);
  EXPECT_EQ(ChatCount("/w"), 1u);
  auto store = talmo::chathistory::NewStoreAt(DbRoot());
  auto chat = store->Get(ParseDatabaseLocator(*first)->chat_id);
  ASSERT_TRUE(chat);
  EXPECT_EQ(chat->source, "legacy-jsonl");
  EXPECT_EQ(chat->metadata.at("legacy_path"), src);
  // Imported, the file no longer shows beside the chats.
  EXPECT_EQ(ListSessions(DbRoot(), "/w"), (std::vector<std::string>{*first}));

  // The working directory is part of what makes an import a repeat: the same file imported for /v
  // gets a chat of its own.
  auto elsewhere = ImportSession(src, DbRoot(), "/v", "v");
  ASSERT_TRUE(elsewhere);
  EXPECT_NE(*elsewhere, *first);

  // With a meta and a rename row but no message, the import still reports success and no chat
  // remains.
  const std::string bare = WriteFile("bare.jsonl", {*MetaRow({.id = "b"}), RenameRow("x")});
  ASSERT_TRUE(ImportSession(bare, DbRoot(), "/bare", "v"));
  EXPECT_EQ(ChatCount("/bare"), 0u);
}

TEST_F(PortableTest, ReopenedImportedChatAppendsToItsOwnChat) {
  // A legacy file whose model was switched carries a second meta row with the file's own id.
  const std::string src = WriteFile(
      "legacy.jsonl", {*MetaRow({.id = "file-id", .model = "m1"}), *MessageRow(User("one")),
                       *MetaRow({.id = "file-id", .model = "m2"}), *MessageRow(Reply("two"))});
  auto loc = ImportSession(src, DbRoot(), "/w", "v");
  ASSERT_TRUE(loc) << loc.error().Text();
  const std::string chat_id = ParseDatabaseLocator(*loc)->chat_id;
  {
    // The stored meta rows carry "file-id", yet the session must report the chat's id; appends
    // addressed to the file's id would miss the chat. The model does follow the later meta row.
    // The scope ends this session before the chat is read again.
    auto o = OpenSession(*loc);
    ASSERT_TRUE(o);
    EXPECT_EQ(o->session.ID(), chat_id);
    EXPECT_EQ(o->session.Meta().model, "m2");
    auto appended = o->session.AppendMessage(User("three"));
    ASSERT_TRUE(appended) << appended.error().Text();
  }
  auto o = OpenSession(*loc);
  ASSERT_TRUE(o);
  ASSERT_EQ(o->transcript.size(), 3u);
  EXPECT_EQ(o->transcript[2], User("three"));
}

// The parameter picks the storage kind: true for the chat database, false for files.
class ForkTest : public PortableTest, public ::testing::WithParamInterface<bool> {
 protected:
  std::string Root() const { return GetParam() ? DbRoot() : FileRoot(); }
};

TEST_P(ForkTest, ForksAtAMessageCount) {
  const std::string parent = FiveMessages(Root());
  const std::string parent_id = ReadSessionMeta(parent)->id;
  auto full = OpenSession(parent);
  ASSERT_TRUE(full);

  // Copies "one", "two" and "three". The fork records its parent's id and the count 3, and takes
  // over the model.
  auto fork = BranchSession(parent, Root(), "/w", "2.0", 3);
  ASSERT_TRUE(fork) << fork.error().Text();
  auto o = OpenSession(*fork);
  ASSERT_TRUE(o);
  EXPECT_EQ(o->transcript, std::vector<Message>(full->transcript.begin(), full->transcript.begin() + 3));
  SessionMeta m = *ReadSessionMeta(*fork);
  EXPECT_EQ(m.parent, parent_id);
  EXPECT_EQ(m.fork_point, 3);
  EXPECT_FALSE(m.hide_from_sessions);
  EXPECT_EQ(m.model, "claude-x");
  // Named after the last user text among the copied messages, trimmed.
  EXPECT_EQ(Rows(*fork).back(), RenameRow("three"));
  EXPECT_EQ(DescribeSession(*fork).title, "three");
  // A chat keeps the title and the fork link in its own record too, so both are checked there
  // besides the rows.
  if (GetParam()) {
    auto store = talmo::chathistory::NewStoreAt(DbRoot());
    auto chat = store->Get(ParseDatabaseLocator(*fork)->chat_id);
    EXPECT_EQ(chat->title, "three");
    EXPECT_EQ(chat->parent_id, parent_id);
    EXPECT_EQ(chat->fork_point, 3);
  }
  EXPECT_GT(SessionUsage(*fork)->input_tokens, 0);

  // A count beyond the end is no error: 50 on a session of five messages copies all five.
  auto all = BranchSessionHidden(parent, Root(), "/w", "2.0", 50);
  ASSERT_TRUE(all);
  EXPECT_EQ(OpenSession(*all)->transcript, full->transcript);
  EXPECT_TRUE(ReadSessionMeta(*all)->hide_from_sessions);

  // An empty parent path and a negative count are refused with an exact message.
  for (auto [p, n, err] : {std::tuple{std::string(), 1, "branch: parent path is empty"},
                           {parent, -1, "branch: upToMessageIdx must be >= 0"}}) {
    auto r = BranchSession(p, Root(), "/w", "v", n);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), err);
  }
}

// A turn cancelled in the middle of a tool call leaves a call without a result on file; reading
// the session answers it. Both kinds count the fork point in the transcript as read.
TEST_P(ForkTest, CountsInTheTranscriptAsReadAfterAnAbortedToolCall) {
  // Four messages are stored but five are read, because an error-free reading needs a "tool"
  // message at index 2 to answer call c1.
  auto s = NewSession(Root(), "/w", "anthropic", "claude-x", "1.0");
  ASSERT_TRUE(s);
  for (const Message& m : {User("run it"), Msg("assistant", {provider::ToolCallBlock{"c1", "bash", "{}"}}),
                           User("next"), Reply("done")}) {
    ASSERT_TRUE(s->AppendMessage(m));
  }
  const std::string parent = s->Path();
  ASSERT_TRUE(s->Close());
  auto full = OpenSession(parent);
  ASSERT_TRUE(full);
  ASSERT_EQ(full->transcript.size(), 5u);
  ASSERT_EQ(full->transcript[2].role, "tool");

  // Count 4 covers the request, the call, its supplied result and "next". Counting stored rows
  // instead would take in "done".
  auto fork = BranchSession(parent, Root(), "/w", "2.0", 4);
  ASSERT_TRUE(fork) << fork.error().Text();
  EXPECT_EQ(OpenSession(*fork)->transcript,
            std::vector<Message>(full->transcript.begin(), full->transcript.begin() + 4));
}

// Names the two runs "file" and "database" in place of the bare parameter index.
INSTANTIATE_TEST_SUITE_P(Kinds, ForkTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "database" : "file"; });

TEST_F(PortableTest, FileForkOfACompactedParentWritesPlainMessages) {
  // Read back, this parent is "summary", "r1", "after", since the compaction replaces "old".
  const std::string parent = WriteFile(
      "c.jsonl", {*MetaRow({.id = "par"}), *MessageRow(User("old")), *UsageRow({}, {}),
                  *CompactionRow({User("summary"), Reply("r1")}), *MessageRow(User("after"))});
  auto fork = BranchSession(parent, FileRoot(), "/w", "v", 2);
  ASSERT_TRUE(fork) << fork.error().Text();
  std::vector<std::string> rows = Rows(*fork);
  // Cutting at 2 leaves a meta row, two ordinary message rows and the rename. The parent's
  // all-zero usage adds no row, and the title comes from "summary" because "after" lies past the
  // cut.
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[1], *MessageRow(User("summary")));
  EXPECT_EQ(rows[2], *MessageRow(Reply("r1")));
  EXPECT_EQ(rows[3], RenameRow("summary"));
}

TEST_F(PortableTest, TreeOfForks) {
  const std::string root_s = FiveMessages(FileRoot());
  // Moving the clock on gives each session its own second as start time.
  clock_.Advance(std::chrono::seconds(1));
  auto child = BranchSession(root_s, FileRoot(), "/w", "v", 2);
  clock_.Advance(std::chrono::seconds(1));
  // A hidden fork is left in the tree, as the nested checks below show.
  auto grandchild = BranchSessionHidden(*child, FileRoot(), "/w", "v", 1);
  ASSERT_TRUE(child && grandchild);
  SessionTree tree = BuildSessionTree(FileRoot(), "/w");
  ASSERT_EQ(tree.roots.size(), 1u);
  EXPECT_EQ(tree.roots[0]->summary.path, root_s);
  ASSERT_EQ(tree.roots[0]->children.size(), 1u);
  EXPECT_EQ(tree.roots[0]->children[0]->summary.path, *child);
  ASSERT_EQ(tree.roots[0]->children[0]->children.size(), 1u);
  EXPECT_EQ(tree.roots[0]->children[0]->children[0]->summary.path, *grandchild);

  // Once its parent is gone, the child moves up to be a root instead of dropping out.
  stdfs::remove(root_s);
  tree = BuildSessionTree(FileRoot(), "/w");
  ASSERT_EQ(tree.roots.size(), 1u);
  EXPECT_EQ(tree.roots[0]->summary.path, *child);

  // Database sessions make the same tree.
  const std::string db_root = FiveMessages(DbRoot());
  // The chat database has its own root and fork, while the file folder still holds the orphaned
  // child as a second root.
  auto db_child = BranchSession(db_root, DbRoot(), "/w", "v", 3);
  ASSERT_TRUE(db_child);
  tree = BuildSessionTree(DbRoot(), "/w");
  // The chats and, after them, the legacy files left in the pellix folder.
  ASSERT_EQ(tree.roots.size(), 2u);
  EXPECT_EQ(tree.roots[0]->summary.path, db_root);
  ASSERT_EQ(tree.roots[0]->children.size(), 1u);
  EXPECT_EQ(tree.roots[0]->children[0]->summary.path, *db_child);
}

TEST_F(PortableTest, TreeEndsOnSessionsNamingEachOther) {
  // Parent links here form a loop between a and b, and c names itself. The loop is cut at the
  // first one listed, so a becomes the root with b below it, and b gets no children; c stands
  // alone. The unreadable d adds no node, leaving 3. Without the cut, a walk down the tree would
  // not end.
  auto tree = BuildSessionTreeFromLocators({
      WriteFile("a.jsonl", {*MetaRow({.id = "a", .parent = "b"})}),
      WriteFile("b.jsonl", {*MetaRow({.id = "b", .parent = "a"})}),
      WriteFile("c.jsonl", {*MetaRow({.id = "c", .parent = "c"})}),
      WriteFile("d.jsonl", {"not a session"}),
  });
  EXPECT_EQ(tree.nodes.size(), 3u);
  ASSERT_EQ(tree.roots.size(), 2u);
  EXPECT_EQ(tree.roots[0]->meta.id, "a");
  ASSERT_EQ(tree.roots[0]->children.size(), 1u);
  EXPECT_EQ(tree.roots[0]->children[0]->meta.id, "b");
  EXPECT_TRUE(tree.roots[0]->children[0]->children.empty());
  EXPECT_EQ(tree.roots[1]->meta.id, "c");
  EXPECT_TRUE(tree.roots[1]->children.empty());
}

}  // namespace
}  // namespace pellix::session
