/*
 * Pins down how a session is stored and read back, in a JSONL file or in a chat database, behind
 * one Session interface. The tests create a session, append messages, usage, model changes or
 * compactions, close it, and then inspect either the raw rows or the transcript that OpenSession
 * rebuilds. BothKindsTest runs the shared behaviour on both kinds, while the file tests fix the
 * exact bytes, names and permissions. The rest covers locators, a session without storage, and
 * line splitting.
 */
#include "pellix/session/session.h"

#include <gtest/gtest.h>

#include <fstream>

#include "base/encoding.h"
#include "chathistory/store.h"
#include "fixture.h"

namespace pellix::session {
namespace {

using namespace testing;
using provider::TextBlock;
using provider::ToolCallBlock;
using provider::ToolResultBlock;

TEST(SessionRootTest, DatabaseRootsAndLocators) {
  // The last path component decides, whatever its case and despite a trailing slash, so
  // "chat.db.bak" is not a database.
  for (auto [root, want] : {std::pair{"CHAT.DB", true},
                            {"x/chat.db/", true},
                            {"/w/.talmo/ui/chat.db", true},
                            {"chat.db.bak", false},
                            {"/w/.talmo/pellix", false}}) {
    EXPECT_EQ(IsDatabaseRoot(root), want) << root;
  }
  // This looks at the prefix alone: "chatdb:abc" passes here although ParseDatabaseLocator rejects
  // it.
  EXPECT_TRUE(IsDatabaseLocator("chatdb:abc"));
  EXPECT_FALSE(IsDatabaseLocator("file.jsonl"));
  // The folder name is a fixed hash of the working directory. A change in the hashing would cut
  // existing sessions off from their directory.
  EXPECT_EQ(SessionsDir("/r", "/work/app"), "/r/sessions/70467eff2e0a2364");
  // The working directory is hashed exactly as given.
  EXPECT_NE(SessionsDir("/r", "/work/app/"), SessionsDir("/r", "/work/app"));
}

TEST(SessionRootTest, LocatorsRoundTripAndFailAsDocumented) {
  // The path is normalized before encoding, so "/w/./.talmo" and "/w/.talmo" give the same
  // locator. The URL alphabet of Base64 has no colon, so the one before the chat id separates the
  // two parts clearly.
  const std::string loc = DatabaseLocator("/w/./.talmo/ui/chat.db", "20260304T050607.000000000Z-ab");
  EXPECT_EQ(loc, "chatdb:" +
                     base::encoding::Base64Encode("/w/.talmo/ui/chat.db",
                                                  base::encoding::kRawURLBase64) +
                     ":20260304T050607.000000000Z-ab");
  auto back = ParseDatabaseLocator(loc);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->db_path, "/w/.talmo/ui/chat.db");
  EXPECT_EQ(back->chat_id, "20260304T050607.000000000Z-ab");

  // The first has no second colon, the next has an empty id, and the last lacks the prefix and
  // gets a different message.
  for (auto [in, want] : {std::pair{"chatdb:abc", "invalid chat database locator"},
                          {"chatdb:abc:", "invalid chat database locator"},
                          {"file.jsonl", "not a chat database locator"}}) {
    auto r = ParseDatabaseLocator(in);
    ASSERT_FALSE(r) << in;
    EXPECT_EQ(r.error().Text(), want);
  }
  // The shape is right here, so the failure comes from decoding: "!" is outside the Base64
  // alphabet.
  auto bad = ParseDatabaseLocator("chatdb:!!:x");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Text().starts_with("decode chat database locator: illegal base64"))
      << bad.error().Text();
}

using FileSessionTest = SessionTest;

TEST_F(FileSessionTest, WritesTheDocumentedRows) {
  auto s = NewSession(FileRoot(), "/work/app", "anthropic", "claude-x", "1.2.3");
  ASSERT_TRUE(s) << s.error().Text();
  const std::string path = s->Path();
  const std::string id = s->ID();
  EXPECT_EQ(stdfs::path(path).parent_path(), SessionsDir(FileRoot(), "/work/app"));
  const std::string name = stdfs::path(path).filename().string();
  // The 8 characters after the time vary from run to run, so the name is checked by length, start
  // and end.
  ASSERT_EQ(name.size(), std::string("20260304-050607-xxxxxxxx.jsonl").size()) << name;
  EXPECT_TRUE(name.starts_with("20260304-050607-")) << name;
  EXPECT_TRUE(name.ends_with(".jsonl"));
  EXPECT_NE(name.substr(16, 8), id.substr(0, 8));  // the name's 8 characters are not the id's

  Message call = Msg("assistant", {TextBlock{"<look>"}, ToolCallBlock{"c1", "read", R"({"path": "a"})"}});
  ASSERT_TRUE(s->AppendMessage(User("hi")));
  ASSERT_TRUE(s->AppendMessage(call));
  ASSERT_TRUE(s->AppendUsage({10, 5, 1, 2, 0.25}, {10, 5, 1, 2, 0.25}));
  // Appends a second complete meta row and leaves the first as it was. Id, start time and version
  // repeat; model and provider change.
  ASSERT_TRUE(s->UpdateModel("openai", "gpt-x"));
  ASSERT_TRUE(s->AppendCompaction({User("sum")}));
  ASSERT_TRUE(s->Close());

  // Begins with the quote that closes the id, as the id differs in each run and is spliced in
  // before it.
  const std::string meta_tail = R"(","cwd":"/work/app","model":"claude-x","provider":"anthropic",)"
                                R"("started":"2026-03-04T05:06:07.5Z","version":"1.2.3"}})";
  const std::string want =
      R"({"type":"meta","meta":{"id":")" + id + meta_tail + "\n" +
      R"({"type":"message","message":{"role":"user","content":[{"text":"hi"}],"time":"2026-03-04T05:06:07Z"}})"
      "\n"
      R"({"type":"message","message":{"role":"assistant","content":[{"text":"\u003clook\u003e"},)"
      R"({"id":"c1","name":"read","arguments":{"path":"a"}}],"time":"2026-03-04T05:06:07Z"}})"
      "\n"
      R"({"type":"usage","usage":{"input_tokens":10,"output_tokens":5,"cache_read_tokens":1,)"
      R"("cache_write_tokens":2,"cost_usd":0.25},"cumulative":{"input_tokens":10,"output_tokens":5,)"
      R"("cache_read_tokens":1,"cache_write_tokens":2,"cost_usd":0.25}})"
      "\n"
      R"({"type":"meta","meta":{"id":")" + id +
      R"(","cwd":"/work/app","model":"gpt-x","provider":"openai",)"
      R"("started":"2026-03-04T05:06:07.5Z","version":"1.2.3"}})"
      "\n"
      R"({"type":"compaction","messages":[{"role":"user","content":[{"text":"sum"}],"time":"2026-03-04T05:06:07Z"}]})"
      "\n";
  // Compares the whole file, so key order, escaping, number format and the final newline are all
  // part of the format.
  EXPECT_EQ(Slurp(path), want);
  // The rename row puts its title before its type, unlike the rows above.
  EXPECT_EQ(RenameRow("t"), R"({"title":"t","type":"rename"})");
  // Private: the file and its folder.
  EXPECT_EQ(Mode(path), 0600);
  EXPECT_EQ(Mode(stdfs::path(path).parent_path()), 0700);
}

TEST_F(FileSessionTest, MetaRowCarriesForkFieldsOnlyWhenSet) {
  SessionMeta m{.id = "i", .started = std::nullopt};
  // Empty basic fields are still written and a missing start time becomes year 1, whereas title,
  // parent, fork point and the hidden flag are left out until set.
  EXPECT_EQ(*MetaRow(m),
            R"({"type":"meta","meta":{"id":"i","cwd":"","model":"","provider":"",)"
            R"("started":"0001-01-01T00:00:00Z","version":""}})");
  m.title = "T";
  m.parent = "p";
  m.fork_point = 3;
  m.hide_from_sessions = true;
  EXPECT_EQ(*MetaRow(m),
            R"({"type":"meta","meta":{"id":"i","cwd":"","model":"","provider":"",)"
            R"("started":"0001-01-01T00:00:00Z","version":"","title":"T","parent":"p",)"
            R"("fork_point":3,"hide_from_sessions":true}})");
  auto back = DecodeLine(*MetaRow(m));
  ASSERT_TRUE(back && back->meta);
  EXPECT_EQ(back->meta->fork_point, 3);
  EXPECT_TRUE(back->meta->hide_from_sessions);
}

TEST_F(FileSessionTest, TwoSessionsInOneSecondGetTwoFiles) {
  // The clock stands still, so both names share the same time part and must differ in the
  // characters after it.
  auto a = NewSession(FileRoot(), "/w", "p", "m", "v");
  auto b = NewSession(FileRoot(), "/w", "p", "m", "v");
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->Path(), b->Path());
  EXPECT_NE(a->ID(), b->ID());
}

TEST_F(FileSessionTest, NewSessionAtPathMakesPrivateParents) {
  // Neither "deep" nor "er" exists yet, so creating the session has to make both.
  const std::string path = Dir() + "/deep/er/s.jsonl";
  auto s = NewSessionAtPath(path, "/w", "p", "m", "v");
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_EQ(Mode(Dir() + "/deep/er"), 0700);
  EXPECT_EQ(Mode(path), 0600);
  // An existing file is never taken over.
  ASSERT_TRUE(s->AppendMessage(User("x")));
  auto again = NewSessionAtPath(path, "/w", "p", "m", "v");
  EXPECT_FALSE(again);
}

class BothKindsTest : public SessionTest, public ::testing::WithParamInterface<bool> {
 protected:
  std::string Root() const { return GetParam() ? DbRoot() : FileRoot(); }
  // Looks at the storage itself, through the file system or a separate store, instead of asking
  // the session.
  bool Exists(const Session& s) {
    if (!IsDatabaseLocator(s.Path())) return stdfs::exists(s.Path());
    auto loc = ParseDatabaseLocator(s.Path());
    auto store = talmo::chathistory::NewStoreAt(loc->db_path);
    return store->Get(loc->chat_id).has_value();
  }
};

TEST_P(BothKindsTest, WrittenReopenedAndContinued) {
  std::string path;
  std::string id;
  {
    auto s = NewSession(Root(), Dir(), "anthropic", "claude-x", "1.0");
    ASSERT_TRUE(s) << s.error().Text();
    path = s->Path();
    id = s->ID();
    EXPECT_EQ(IsDatabaseLocator(path), GetParam());
    ASSERT_TRUE(s->AppendMessage(User("first")));
    // This call gets no result, so the two messages stored here are read back as three.
    ASSERT_TRUE(s->AppendMessage(
        Msg("assistant", {ToolCallBlock{"c1", "bash", R"({"command":"ls"})"}})));
    ASSERT_TRUE(s->AppendUsage({1, 2, 0, 0, 0.5}, {1, 2, 0, 0, 0.5}));
    ASSERT_TRUE(s->Close());
  }
  {
    auto o = OpenSession(path);
    ASSERT_TRUE(o) << o.error().Text();
    EXPECT_EQ(o->session.ID(), id);
    EXPECT_EQ(o->session.Meta().model, "claude-x");
    // The unanswered call is paired with an error result.
    ASSERT_EQ(o->transcript.size(), 3u);
    EXPECT_EQ(o->transcript[0], User("first"));
    // The typed get returns null when the block is of another kind, so the check comes before the
    // pointer is used.
    const auto* res = o->transcript[2].content[0].get<ToolResultBlock>();
    ASSERT_NE(res, nullptr);
    EXPECT_TRUE(res->is_error);
    ASSERT_TRUE(o->session.AppendMessage(User("second")));
    ASSERT_TRUE(o->session.AppendMessage(Reply("answer")));
    ASSERT_TRUE(o->session.Close());
  }
  auto o = OpenSession(path);
  ASSERT_TRUE(o) << o.error().Text();
  // Five is the three from the first reading plus the two just appended, which follow the supplied
  // tool result at index 3 and 4.
  ASSERT_EQ(o->transcript.size(), 5u);
  EXPECT_EQ(o->transcript[3], User("second"));
  EXPECT_EQ(o->transcript[4], Reply("answer"));
  // A reopened session is never removed by closing it, even with nothing appended.
  ASSERT_TRUE(o->session.Close());
  // Closing removes a session that was newly created and left unused; this one was opened from
  // storage and must survive the close above.
  auto again = OpenSession(path);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->transcript.size(), 5u);
}

TEST_P(BothKindsTest, ClosingAnUnusedSessionRemovesIt) {
  // Both are alike until one gets a message, so that message alone decides which of them outlives
  // Close.
  auto unused = NewSession(Root(), Dir(), "p", "m", "v");
  auto used = NewSession(Root(), Dir(), "p", "m", "v");
  ASSERT_TRUE(unused && used);
  EXPECT_TRUE(Exists(*unused));
  ASSERT_TRUE(used->AppendMessage(User("x")));
  const std::string unused_path = unused->Path();
  const std::string used_path = used->Path();
  ASSERT_TRUE(unused->Close());
  ASSERT_TRUE(used->Close());
  auto gone = OpenSession(unused_path);
  // The kinds differ after removal: opening a deleted file is an error, while a deleted chat opens
  // with an empty transcript.
  if (GetParam()) {
    ASSERT_TRUE(gone);  // a missing chat reads as empty
    EXPECT_TRUE(gone->transcript.empty());
  } else {
    EXPECT_FALSE(gone);
  }
  auto kept = OpenSession(used_path);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->transcript.size(), 1u);
}

TEST_P(BothKindsTest, DatabaseRowsAreTheFileLines) {
  auto s = NewSession(Root(), Dir(), "p", "m", "v");
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->AppendMessage(User("a<b")));
  // Read while the session is still open, so a row has to be visible as soon as its append
  // returns.
  std::vector<std::string> rows = Rows(s->Path());
  ASSERT_EQ(rows.size(), 2u);
  // The "<" makes the comparison cover escaping too: the database must hold the same text that a
  // file line would.
  EXPECT_EQ(rows[1], *MessageRow(User("a<b")));
  EXPECT_EQ(rows[0], *MetaRow(s->Meta()));
}

INSTANTIATE_TEST_SUITE_P(Kinds, BothKindsTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "database" : "file"; });

TEST_F(FileSessionTest, ReopenReadsRowsAsDocumented) {
  const std::string path = Dir() + "/s.jsonl";
  // Mixes line endings with lines to be skipped: broken JSON, a message without content, an
  // unknown type and a blank line. The compaction discards the message before it and puts
  // "summary" in its place, and the later meta row replaces the first, so id and model come from
  // "two".
  std::string body =
      *MetaRow(SessionMeta{.id = "one", .model = "m1"}) + "\r\n" +
      *MessageRow(User("dropped by compaction")) + "\n" + "not json\n" +
      R"({"type":"message","message":{"role":"user","content":[]}})" "\n" +
      R"({"type":"future","x":1})" "\n" + "\n" +
      *CompactionRow({User("summary")}) + "\r\n" + *MessageRow(User("after 1")) + "\n" +
      *MetaRow(SessionMeta{.id = "two", .model = "m2"}) + "\n" + *MessageRow(Reply("after 2"));
  std::ofstream(path) << body;  // the last line has no "\n"
  auto o = OpenSession(path);
  ASSERT_TRUE(o) << o.error().Text();
  EXPECT_EQ(o->session.ID(), "two");
  EXPECT_EQ(o->session.Meta().model, "m2");
  EXPECT_EQ(o->transcript,
            (std::vector<Message>{User("summary"), User("after 1"), Reply("after 2")}));
}

TEST(NullSessionTest, OperationsDoNothing) {
  // A default-constructed session has no storage behind it. Appends, model changes and closing
  // report success, so callers can run without a session and need no checks of their own.
  Session s;
  EXPECT_TRUE(s.IsNull());
  EXPECT_TRUE(s.AppendMessage(testing::User("x")));
  EXPECT_TRUE(s.AppendCompaction({}));
  EXPECT_TRUE(s.AppendUsage({}, {}));
  EXPECT_TRUE(s.UpdateModel("p", "m"));
  EXPECT_TRUE(s.Close());
  EXPECT_EQ(s.ID(), "");
}

TEST_F(FileSessionTest, UnknownChatReopensEmptyAndRefusesAppends) {
  // Opening does not tell whether a chat exists, since a missing one reads as empty. The first
  // append does, with a not-found error rather than a new chat.
  const std::string loc = DatabaseLocator(DbRoot(), "no-such-chat");
  auto o = OpenSession(loc);
  ASSERT_TRUE(o) << o.error().Text();
  EXPECT_TRUE(o->transcript.empty());
  auto r = o->session.AppendMessage(User("x"));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(base::ErrorKind::kNotFound)) << r.error().Text();
}

TEST(LineReaderTest, SplitsLinesWhateverTheEndings) {
  // Each body ends in the lines "a" and "b", so one pair of checks fits them all. In "a\n\nb" the
  // blank line must vanish for "a" to be next to last; the last body puts a 5000-character line in
  // front, and two bodies lack a final newline.
  for (std::string body : std::vector<std::string>{"a\nb\n", "a\r\nb\r\n", "a\n\nb", std::string(5000, 'x') + "\na\nb"}) {
    auto r = MemoryReader(body);
    std::vector<std::string> got;
    ASSERT_TRUE(ForEachJSONLLine(*r, [&](std::string_view l) -> base::Result<void> {
      got.emplace_back(l);
      return {};
    }));
    ASSERT_GE(got.size(), 2u);
    EXPECT_EQ(got[got.size() - 2], "a");
    EXPECT_EQ(got.back(), "b");
  }
  auto r = MemoryReader("one\ntwo\n");
  // An error from the callback ends the reading and comes back with its text unchanged.
  auto stopped = ForEachJSONLLine(*r, [](std::string_view) -> base::Result<void> {
    return base::Fail("stop here");
  });
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().Text(), "stop here");
}

}  // namespace
}  // namespace pellix::session
