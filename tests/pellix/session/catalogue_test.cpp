/*
 * The tests lay out session files row by row, or create chats in a database root, and then list,
 * describe, rename, prune or total them through the catalogue. Most files go through Write, which
 * puts them in the folder of the working directory "/w" and can set their modification time, since
 * listings sort by it. The order of rows matters as well: later meta, rename, compaction and usage
 * rows change what earlier ones said. A database root also lists the files below the file root as
 * legacy sessions, so one test uses both roots together.
 */
#include "pellix/session/catalogue.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>

#include "chathistory/store.h"
#include "fixture.h"

namespace pellix::session {
namespace {

using namespace testing;

std::string Meta(SessionMeta m) { return *MetaRow(m); }
// Gives both usages of the row the same values, for tests that care only about the total.
std::string Usage(int64_t in, double cost) { return *UsageRow({in, 0, 0, 0, cost}, {in, 0, 0, 0, cost}); }

class CatalogueTest : public SessionTest {
 protected:
  // Writes a session file of the working directory "/w" with the given rows.
  std::string Write(std::string name, const std::vector<std::string>& rows,
                    std::string_view mtime = "") {
    stdfs::create_directories(SessionsDir(FileRoot(), "/w"));
    const std::string path = SessionsDir(FileRoot(), "/w") + "/" + name;
    std::ofstream out(path);
    for (const auto& r : rows) out << r << "\n";
    out.close();
    // The time is set after the file has been closed, because writing out buffered rows would
    // renew it.
    if (!mtime.empty()) SetMTime(path, mtime);
    return path;
  }
  static void SetMTime(const std::string& path, std::string_view when) {
    auto ns = At(when).time_since_epoch().count();
    // Splits the nanoseconds into whole seconds and a remainder, and sets access and modification
    // time alike. The remainder has to be non-negative, so this works for times from 1970 on.
    timespec ts[2] = {{ns / 1000000000, ns % 1000000000}, {ns / 1000000000, ns % 1000000000}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), ts, 0), 0);
  }
};

TEST_F(CatalogueTest, ListsNewestFirstAndGreaterPathOnTies) {
  std::string a = Write("a.jsonl", {Meta({.id = "a"})}, "2026-01-01T00:00:00Z");
  std::string b = Write("b.jsonl", {Meta({.id = "b"})}, "2026-01-01T00:00:00Z");
  std::string c = Write("c.jsonl", {Meta({.id = "c"})}, "2025-01-01T00:00:00Z");
  std::string d = Write("d.jsonl", {Meta({.id = "d"})}, "2026-06-01T00:00:00Z");
  Write("notes.txt", {"x"});
  stdfs::create_directories(SessionsDir(FileRoot(), "/w") + "/dir.jsonl");
  // a and b have the same time, so the greater path, b, comes first. The text file and the folder
  // whose name ends in ".jsonl" are left out.
  EXPECT_EQ(ListSessions(FileRoot(), "/w"), (std::vector<std::string>{d, b, a, c}));
  EXPECT_EQ(LatestSession(FileRoot(), "/w"), d);
  EXPECT_TRUE(ListSessions(FileRoot(), "/other").empty());
  // A working directory without sessions gives an empty path, not an error.
  EXPECT_EQ(LatestSession(FileRoot(), "/other"), "");
}

TEST_F(CatalogueTest, DatabaseRootListsChatsThenUnimportedLegacyFiles) {
  // The database's folder is <dir>/.talmo/ui, so legacy files sit under <dir>/.talmo/pellix.
  auto s1 = NewSession(DbRoot(), "/w", "p", "m", "v");
  ASSERT_TRUE(s1) << s1.error().Text();
  ASSERT_TRUE(s1->AppendMessage(User("one")));
  std::string legacy_a = Write("a.jsonl", {Meta({.id = "a"})}, "2026-01-01T00:00:00Z");
  std::string legacy_b = Write("b.jsonl", {Meta({.id = "b"})}, "2026-02-01T00:00:00Z");
  // The chat comes first, and the files follow from newest to oldest.
  EXPECT_EQ(ListSessions(DbRoot(), "/w"),
            (std::vector<std::string>{s1->Path(), legacy_b, legacy_a}));

  // A chat naming b as its legacy file hides the file from the list.
  auto store = talmo::chathistory::NewStoreAt(DbRoot());
  talmo::chathistory::Chat chat{.kind = "pellix", .cwd = "/w", .metadata = {{"legacy_path", legacy_b}}};
  auto created = store->Create(chat);
  ASSERT_TRUE(created);
  ASSERT_TRUE(store->Close());
  auto listed = ListSessions(DbRoot(), "/w");
  // Two chats and one file remain: the new chat takes the place of b.
  ASSERT_EQ(listed.size(), 3u);
  EXPECT_EQ(listed[0], DatabaseLocator(DbRoot(), created->id));  // most recently updated
  EXPECT_EQ(listed[2], legacy_a);
  EXPECT_EQ(std::count(listed.begin(), listed.end(), legacy_b), 0);
}

TEST_F(CatalogueTest, DescribesTitlesCountsAndCost) {
  std::string plain = Write("1.jsonl", {Meta({.id = "p", .model = "m1", .provider = "x", .title = "given"}),
                                        *MessageRow(Reply("hello")), *MessageRow(User("first ask")),
                                        Usage(10, 0.5), *MessageRow(User("second ask")),
                                        *MetaRow({.id = "p", .model = "m2"}), Usage(20, 0.75)});
  SessionSummary s = DescribeSession(plain);
  // A later meta row replaces the earlier one as a whole, so the provider it does not name becomes
  // empty as well.
  EXPECT_EQ(s.model, "m2");
  EXPECT_EQ(s.provider, "");
  // The assistant's reply counts as a message too, but it is passed over in the search for the
  // first user text.
  EXPECT_EQ(s.message_count, 3);
  EXPECT_EQ(s.first_user_text, "first ask");
  // Usage rows carry running totals, so the cost is that of the last row, 0.75, and not the sum
  // 1.25.
  EXPECT_DOUBLE_EQ(s.total_cost, 0.75);
  EXPECT_EQ(s.title, "");  // a later meta row without a title clears it; not a fork: nothing derived

  // A rename to an empty title is ignored, so the earlier name stays.
  std::string renamed = Write("2.jsonl", {Meta({.id = "r"}), *MessageRow(User("ask")), RenameRow("Named"),
                                          RenameRow("")});
  EXPECT_EQ(DescribeSession(renamed).title, "Named");

  std::string compacted = Write("3.jsonl", {Meta({.id = "c"}), *MessageRow(User("gone")),
                                            *CompactionRow({Reply("summary"), User("kept")}),
                                            *MessageRow(User("more"))});
  s = DescribeSession(compacted);
  // A compaction starts the count afresh: its two messages and the one after it make 3, and "gone"
  // is no longer the first user text.
  EXPECT_EQ(s.message_count, 3);
  EXPECT_EQ(s.first_user_text, "kept");
}

TEST_F(CatalogueTest, ForkTitlesPreferTheForksOwnPrompt) {
  // With a fork point of 4, the first four messages are the parent's, and a title is looked for
  // among those after them.
  std::vector<std::string> rows = {Meta({.id = "f", .parent = "p", .fork_point = 4})};
  for (int i = 0; i < 4; ++i) rows.push_back(*MessageRow(User("parent " + std::to_string(i))));
  // Only four message rows stand before this rename, so it counts as the parent's and the fork's
  // own prompt wins.
  rows.push_back(RenameRow("early rename"));
  rows.push_back(*MessageRow(Reply("answer")));
  rows.push_back(*MessageRow(User("own prompt")));
  EXPECT_EQ(DescribeSession(Write("f1.jsonl", rows)).title, "own prompt");

  // A rename row after more than four message rows wins.
  rows.push_back(RenameRow("late rename"));
  EXPECT_EQ(DescribeSession(Write("f2.jsonl", rows)).title, "late rename");

  // A fork without prompts of its own takes its last user text.
  std::vector<std::string> bare = {Meta({.id = "g", .parent = "p", .fork_point = 2}),
                                   *MessageRow(User("a")), *MessageRow(User("  b  "))};
  // The text is taken as it was written, with its spaces.
  EXPECT_EQ(DescribeSession(Write("f3.jsonl", bare)).title, "  b  ");
}

TEST_F(CatalogueTest, DescribeHidesAndCountsForkDepth) {
  Write("1.jsonl", {Meta({.id = "root"})}, "2026-01-01T00:00:01Z");
  Write("2.jsonl", {Meta({.id = "hidden", .parent = "root", .hide_from_sessions = true})},
        "2026-01-01T00:00:02Z");
  Write("3.jsonl", {Meta({.id = "grandchild", .parent = "hidden"})}, "2026-01-01T00:00:03Z");
  Write("4.jsonl", {Meta({.id = "orphan", .parent = "missing"})}, "2026-01-01T00:00:04Z");
  Write("5.jsonl", {Meta({.id = "x", .parent = "y"})}, "2026-01-01T00:00:05Z");
  Write("6.jsonl", {Meta({.id = "y", .parent = "x"})}, "2026-01-01T00:00:06Z");
  std::map<std::string, int64_t> depth;
  // The hidden session is missing from the result but still counts as a step: the grandchild
  // reaches the root in two. A parent that cannot be found adds nothing, so the orphan gets 0. x
  // and y name each other as parent; the count ends in spite of the circle and gives 2 for each.
  for (const SessionSummary& s : DescribeSessions(FileRoot(), "/w")) {
    depth[stdfs::path(s.path).filename().string()] = s.branch_depth;
  }
  EXPECT_EQ(depth, (std::map<std::string, int64_t>{
                       {"1.jsonl", 0}, {"3.jsonl", 2}, {"4.jsonl", 0}, {"5.jsonl", 2}, {"6.jsonl", 2}}));
}

TEST_F(CatalogueTest, RenameAppendsARowOrRetitlesTheChat) {
  std::string f = Write("r.jsonl", {Meta({.id = "r"})});
  ASSERT_TRUE(RenameSession(f, "  New <title>  "));
  // The title is stored with its outer spaces, and the angle brackets are escaped in the row.
  EXPECT_EQ(Rows(f).back(), R"({"title":"  New \u003ctitle\u003e  ","type":"rename"})");
  // Renaming must not create a file: a missing path is an error and stays missing.
  auto missing = RenameSession(Dir() + "/nope.jsonl", "x");
  ASSERT_FALSE(missing);
  EXPECT_FALSE(stdfs::exists(Dir() + "/nope.jsonl"));

  auto s = NewSession(DbRoot(), "/w", "p", "m", "v");
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->AppendMessage(User("x")));
  ASSERT_TRUE(RenameSession(s->Path(), "Chat title"));
  auto store = talmo::chathistory::NewStoreAt(DbRoot());
  // For a database session the title is changed on the chat itself and a rename row is added, so
  // both ways of reading it agree.
  EXPECT_EQ(store->Get(s->ID())->title, "Chat title");
  EXPECT_EQ(Rows(s->Path()).back(), R"({"title":"Chat title","type":"rename"})");
  EXPECT_EQ(DescribeSession(s->Path()).title, "Chat title");
  auto gone = RenameSession(DatabaseLocator(DbRoot(), "nope"), "x");
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().Is(base::ErrorKind::kNotFound));
}

TEST_F(CatalogueTest, PruneRemovesOnlyAbandonedEmptySessions) {
  // A usage row does not make a session worth keeping; without a message or a compaction the file
  // is removed.
  std::string meta_only = Write("1.jsonl", {Meta({.id = "a"}), Usage(1, 0)});
  // Even a compaction without messages keeps the file.
  std::string compacted = Write("2.jsonl", {Meta({.id = "b"}), *CompactionRow({})});
  std::string with_msg = Write("3.jsonl", {Meta({.id = "c"}), *MessageRow(User("x"))});
  // A running harness's session that has not received its first message yet.
  auto live = NewSession(FileRoot(), "/w", "p", "m", "v");
  ASSERT_TRUE(live);

  PruneEmptySessions(FileRoot(), "/w");
  EXPECT_FALSE(stdfs::exists(meta_only));
  EXPECT_TRUE(stdfs::exists(compacted));
  EXPECT_TRUE(stdfs::exists(with_msg));
  EXPECT_TRUE(stdfs::exists(live->Path()));
  // The live session goes on writing into the file the catalogue lists.
  ASSERT_TRUE(live->AppendMessage(User("now")));
  // The meta row and the new message: the prune left the open file in place, so nothing was
  // written to a deleted one.
  EXPECT_EQ(Rows(live->Path()).size(), 2u);

  // Closed without a message, it removes itself; a crashed run leaves it to the next prune.
  auto crashed = NewSession(FileRoot(), "/w", "p", "m", "v");
  ASSERT_TRUE(crashed);
  const std::string path = crashed->Path();
  // The session is still open here, so it survives although it has no message.
  PruneEmptySessions(FileRoot(), "/w");
  EXPECT_TRUE(stdfs::exists(path));
  ImplOf(*crashed)->fresh = false;  // as if the process died: the file stays behind, unlocked
  ASSERT_TRUE(crashed->Close());
  PruneEmptySessions(FileRoot(), "/w");
  // With the session closed, the same file is now removed.
  EXPECT_FALSE(stdfs::exists(path));
}

TEST_F(CatalogueTest, PruneLeavesDatabaseRootsAlone) {
  auto s = NewSession(DbRoot(), "/w", "p", "m", "v");
  ASSERT_TRUE(s);
  PruneEmptySessions(DbRoot(), "/w");
  // The meta row is still there although the chat has no message.
  EXPECT_EQ(Rows(s->Path()).size(), 1u);
}

TEST_F(CatalogueTest, UsageTotalsAndLastTurn) {
  // The first usage is left empty, so the expected totals can come only from the second,
  // cumulative one.
  auto row = [](int64_t in, int64_t out, double cost) {
    return *UsageRow({}, {in, out, 0, 0, cost});
  };
  // The last turn is the difference between the last two totals, taken field by field: 250 - 100 =
  // 150 input tokens. In the second case the input falls from 250 to 40, so the 40 itself is
  // taken, the output gives 35 - 30 = 5, and the fallen cost gives 0. A single row counts from
  // zero.
  struct Case {
    std::vector<std::string> rows;
    provider::Usage cumulative, last;
  } cases[] = {
      {{row(100, 10, 1.0), row(250, 30, 1.5)}, {250, 30, 0, 0, 1.5}, {150, 20, 0, 0, 0.5}},
      {{row(100, 10, 1.0), row(250, 30, 1.5), row(40, 35, 1.25)},
       {40, 35, 0, 0, 1.25},
       {40, 5, 0, 0, 0}},
      {{row(7, 1, 0.1)}, {7, 1, 0, 0, 0.1}, {7, 1, 0, 0, 0.1}},
      {{}, {}, {}},
  };
  int n = 0;
  for (const Case& c : cases) {
    // The malformed usage row comes first in every case and has to be skipped without an error.
    std::vector<std::string> rows = {Meta({.id = "u"}), R"({"type":"usage","cumulative":"bad"})"};
    rows.insert(rows.end(), c.rows.begin(), c.rows.end());
    auto d = SessionUsageDetail(Write("u" + std::to_string(n++) + ".jsonl", rows));
    ASSERT_TRUE(d);
    EXPECT_EQ(d->cumulative.input_tokens, c.cumulative.input_tokens);
    EXPECT_EQ(d->cumulative.output_tokens, c.cumulative.output_tokens);
    EXPECT_DOUBLE_EQ(d->cumulative.cost_usd, c.cumulative.cost_usd);
    EXPECT_EQ(d->last_turn.input_tokens, c.last.input_tokens);
    EXPECT_EQ(d->last_turn.output_tokens, c.last.output_tokens);
    // The cost is the result of a subtraction, so it is compared with a small tolerance.
    EXPECT_NEAR(d->last_turn.cost_usd, c.last.cost_usd, 1e-12);
  }
  // A missing file is an error, whereas a session without usable usage rows gives zeros.
  EXPECT_FALSE(SessionUsage(Dir() + "/none.jsonl"));
}

}  // namespace
}  // namespace pellix::session
