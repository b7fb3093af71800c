/*
 * Exercises a chat store that keeps headers, record counters and numbered records as keys in one
 * database file. Two tests call the encoders and key builders directly; the others use a fixture
 * with a temporary workspace and a fake clock. Some go behind the store, seeding keys or appending
 * through a bare database handle, and then read back through the store. File bytes compared around
 * a refused call show whether it wrote. Handles on one path share a counted database, so tests
 * also watch that count as handles open, close and race.
 */
#include "chathistory/store.h"

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "base/fs.h"
#include "kvstore/db.h"

namespace talmo::chathistory {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;
using base::json::Value;

// The text must be valid RFC 3339, because the parse result is dereferenced without a check. The
// offset in the text is kept, which the format tests rely on.
base::ZonedTime Zoned(std::string_view text) { return *base::ParseRFC3339(text); }

// Each test gets its own directory and a store on a fake clock, so times can be compared as exact
// text. Tests that replace store_ do not set the clock again, and they check no times written
// after that.
class ChatStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store_ = NewStore(root_.string());
    store_->SetClock(&clock_);
  }
  // A test may close store_ itself: closing a closed handle succeeds, so the expectation holds
  // either way.
  void TearDown() override { EXPECT_TRUE(store_->Close()); }
  std::string DBPath() const { return (root_ / ".talmo/ui/chat.db").string(); }
  // An unreadable file gives an empty string, so tests take their "before" bytes only after a
  // first write has made the file.
  std::string FileBytes() const { return base::fs::ReadFile(DBPath()).value_or(""); }
  // Writes keys straight into the database file while no handle holds it.
  void Raw(const std::vector<std::pair<std::string, std::string>>& kvs) {
    // A new handle is not counted until its first use. A test may therefore make store_ anew and
    // seed the file afterwards, but must not call the store in between.
    ASSERT_EQ(SharedRefs(DBPath()), 0);
    ASSERT_TRUE(base::fs::MkdirAll(root_ / ".talmo/ui", 0700));
    kvstore::Options o;
    o.background = false;
    auto db = kvstore::DB::Open(DBPath(), o);
    ASSERT_TRUE(db);
    ASSERT_TRUE((*db)->Update([&](kvstore::Tx& tx) -> base::Result<void> {
      for (const auto& [k, v] : kvs) TALMO_TRY(tx.Set(k, v));
      return {};
    }));
    ASSERT_TRUE((*db)->Close());
  }

  // Declaration order matters: root_ is built from dir_, and store_ comes last so that it is
  // destroyed first, while the clock it points to and the directory still exist.
  base::fs::TempDir dir_{"chat"};
  stdfs::path root_ = dir_.path() / "ws";
  base::FakeClock clock_{Zoned("2026-07-08T09:10:11.5Z").time};
  std::unique_ptr<Store> store_;
};

TEST(ChatFormatTest, KeysAndRecordJSON) {
  EXPECT_EQ(chatKey("c1"), "chat:v1:c1");
  EXPECT_EQ(seqKey("c1"), "chat-seq:v1:c1");
  // Numbers are padded to 20 digits, the width of the largest uint64_t, so the byte order of the
  // keys is the numeric order of the records.
  EXPECT_EQ(recordKey("c1", 1), "chat-record:v1:c1:00000000000000000001");
  EXPECT_EQ(recordKey("c1", UINT64_MAX), "chat-record:v1:c1:18446744073709551615");
  // What follows "c1:" must be exactly a 20-digit number. The "x:" in the second key belongs to a
  // chat "c1:x", and the third key has only 19 digits.
  EXPECT_TRUE(IsRecordKeyOf("chat-record:v1:c1:00000000000000000001", "c1"));
  EXPECT_FALSE(IsRecordKeyOf("chat-record:v1:c1:x:00000000000000000001", "c1"));
  EXPECT_FALSE(IsRecordKeyOf("chat-record:v1:c1:0000000000000000001", "c1"));

  // Metadata is given as b then a and must come out sorted. The zero fork_point and the unset
  // agent, provider, model and parent_id must be left out, while the empty cwd stays.
  Chat c{.schema_version = "talmo.chat.v1", .id = "c1", .kind = "pty", .cwd = "",
         .vuz_session_id = "v", .slot = 2, .title = "<t>", .fork_point = 0, .hidden = true,
         .source = "brux-shell", .started_at = Zoned("2026-01-02T03:04:05.120+02:00"),
         .updated_at = Zoned("2026-01-02T01:04:05Z"), .metadata = {{"b", "2"}, {"a", "1"}}};
  const std::string want =
      R"({"schema_version":"talmo.chat.v1","id":"c1","kind":"pty","cwd":"","vuz_session_id":"v",)"
      R"("slot":2,"title":"\u003ct\u003e","hidden":true,"source":"brux-shell",)"
      R"("started_at":"2026-01-02T03:04:05.12+02:00","updated_at":"2026-01-02T01:04:05Z",)"
      R"("metadata":{"a":"1","b":"2"}})";
  EXPECT_EQ(EncodeChat(c), want);
  auto back = DecodeChat(want);
  ASSERT_TRUE(back);
  EXPECT_EQ(EncodeChat(*back), want);
  // The schema version, id, kind, cwd and both times are written even when unset; a missing time
  // becomes the first instant of year 1.
  EXPECT_EQ(EncodeChat(Chat{.id = "z", .kind = "k"}),
            R"({"schema_version":"","id":"z","kind":"k","cwd":"",)"
            R"("started_at":"0001-01-01T00:00:00Z","updated_at":"0001-01-01T00:00:00Z"})");

  // One nanosecond past the second must survive, and the ampersand inside the payload is escaped
  // just as the angle brackets in a title are.
  Record r{.schema_version = "talmo.chat-record.v1", .chat_id = "c1", .sequence = 7,
           .type = "input", .occurred_at = Zoned("2026-01-02T03:04:05.000000001Z"),
           .payload = Value::parse(R"({"text":"a&b","n":[1,2]})")};
  EXPECT_EQ(*EncodeRecord(r),
            R"({"schema_version":"talmo.chat-record.v1","chat_id":"c1","sequence":7,"type":"input",)"
            R"("occurred_at":"2026-01-02T03:04:05.000000001Z","payload":{"text":"a\u0026b","n":[1,2]}})");
  // Without a payload the member disappears instead of turning into null. The source, left out
  // above because it was empty, now appears between type and occurred_at.
  r.payload.reset();
  r.source = "native";
  EXPECT_EQ(*EncodeRecord(r),
            R"({"schema_version":"talmo.chat-record.v1","chat_id":"c1","sequence":7,"type":"input",)"
            R"("source":"native","occurred_at":"2026-01-02T03:04:05.000000001Z"})");
}

TEST(ChatFormatTest, EveryMemberRoundTrips) {
  // Each member holds a value other than its default, so one that the encoder or the decoder
  // forgets cannot pass unnoticed as a default.
  const Chat c{.schema_version = "talmo.chat.v1", .id = "c1", .kind = "pty", .cwd = "/w",
               .vuz_session_id = "v", .slot = -2, .agent = "a", .provider = "p", .model = "m",
               .title = "t", .parent_id = "c0", .fork_point = 4, .hidden = true, .source = "s",
               .started_at = Zoned("2026-01-02T03:04:05.5-07:00"),
               .updated_at = Zoned("2026-01-02T03:04:06Z"), .metadata = {{"k", "v"}}};
  auto chat = base::json::CheckRoundTrip(c);
  EXPECT_TRUE(chat) << chat.error().Text();
  // Both the sequence and the payload hold the largest uint64_t, which a signed 64-bit integer or
  // a double would not carry exactly.
  const Record r{.schema_version = "talmo.chat-record.v1", .chat_id = "c1", .sequence = UINT64_MAX,
                 .type = "output", .source = "native", .occurred_at = Zoned("2026-01-02T03:04:05+05:30"),
                 .payload = Value::parse(R"({"big":18446744073709551615,"f":1.5})")};
  auto record = base::json::CheckRoundTrip(r);
  EXPECT_TRUE(record) << record.error().Text();

  // Golden record bytes decode and encode back unchanged, the payload's numbers exact.
  const std::string golden =
      R"({"schema_version":"talmo.chat-record.v1","chat_id":"c1","sequence":18446744073709551615,)"
      R"("type":"output","occurred_at":"2026-01-02T03:04:05-08:00","payload":{"z":9007199254740993,"a":[]}})";
  // The payload number 9007199254740993 is 2^53 + 1, which a double would round to
  // 9007199254740992. The payload also has z before a, so its member order must be kept, unlike
  // that of a chat's metadata.
  auto back = DecodeRecord(golden);
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_EQ(*EncodeRecord(*back), golden);
  // Times read leniently: "" and the zero time are no time; keys match without regard to case.
  auto lenient = DecodeChat(R"({"ID":"x","started_at":"","Updated_At":"0001-01-01T00:00:00Z"})");
  ASSERT_TRUE(lenient);
  EXPECT_EQ(lenient->id, "x");
  EXPECT_FALSE(lenient->started_at.has_value());
  EXPECT_FALSE(lenient->updated_at.has_value());
  // A value of the wrong type is an error that names the field, not a silent default.
  EXPECT_EQ(DecodeChat(R"({"slot":"2"})").error().Text(),
            "field \"slot\": json: cannot unmarshal string into value of type int64");
  EXPECT_EQ(DecodeRecord("[]").error().Text(), "json: cannot unmarshal array into value of type chat record");
}

TEST_F(ChatStoreTest, CreateGivesIdsAndRefusesDuplicates) {
  // A blank id counts as none and gets a generated one, the kind is trimmed, and a relative cwd is
  // made absolute against the process's current directory.
  auto c = store_->Create(Chat{.id = "  ", .kind = " pty ", .cwd = "rel"});
  ASSERT_TRUE(c) << c.error().Text();
  // The id is the creation time to nine decimals, 27 characters with the closing dash, followed by
  // a suffix of 16 characters.
  ASSERT_EQ(c->id.size(), 43u);
  EXPECT_EQ(c->id.substr(0, 27), "20260708T091011.500000000Z-");
  EXPECT_EQ(c->kind, "pty");
  EXPECT_EQ(c->cwd, (stdfs::current_path() / "rel").string());
  EXPECT_EQ(FormatChatTime(c->started_at), "2026-07-08T09:10:11.5Z");
  EXPECT_EQ(c->schema_version, "talmo.chat.v1");
  EXPECT_EQ(store_->DatabasePath(), DBPath());

  const std::string before = FileBytes();
  // The clock moves on so that a duplicate which did rewrite the header would carry a new time and
  // change the file's bytes.
  clock_.Advance(1s);
  auto dup = store_->Create(Chat{.id = c->id, .kind = "other"});
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().Text(), "chat " + c->id + " already exists");
  EXPECT_EQ(FileBytes(), before);

  auto blank = store_->Create(Chat{.id = "x", .kind = "   "});
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().Text(), "chat kind is required");
  EXPECT_EQ(FileBytes(), before);
}

// Save creates a missing chat and replaces an existing one. It keeps the start time it is given,
// offset included, but sets updated_at from the clock: saved one minute after 09:10:11.5, the
// header reads 09:11:11.5.
TEST_F(ChatStoreTest, SaveReplacesAndRefreshesUpdatedAt) {
  const auto started = Zoned("2020-01-01T10:00:00+05:30");
  ASSERT_TRUE(store_->Save(Chat{.id = "s", .kind = "pellix", .started_at = started}));
  clock_.Advance(1min);
  ASSERT_TRUE(store_->Save(Chat{.id = "s", .kind = "pellix", .title = "T", .started_at = started}));
  auto got = store_->Get("s");
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->title, "T");
  EXPECT_EQ(FormatChatTime(got->started_at), "2020-01-01T10:00:00+05:30");
  EXPECT_EQ(FormatChatTime(got->updated_at), "2026-07-08T09:11:11.5Z");
}

TEST_F(ChatStoreTest, AppendNumbersRecordsAndTouchesTheHeader) {
  ASSERT_TRUE(store_->Create(Chat{.id = "a", .kind = "pty"}));
  ASSERT_TRUE(store_->Create(Chat{.id = "b", .kind = "pty"}));
  // Eleven records take the numbering past 9. Keys with unpadded numbers would sort 10 and 11
  // ahead of 2, and the order check below would fail.
  for (int i = 1; i <= 11; ++i) {
    clock_.Advance(1s);
    auto r = store_->Append("a", "output", "brux-shell", Value{{"i", i}});
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->sequence, static_cast<uint64_t>(i));
  }
  // Keys stand as plain text in the database file, each ended by CRLF, which is what lets these
  // tests search the raw bytes.
  EXPECT_NE(FileBytes().find("chat-record:v1:a:00000000000000000001\r\n"), std::string::npos);
  auto recs = store_->Records("a");
  ASSERT_TRUE(recs);
  ASSERT_EQ(recs->size(), 11u);
  for (size_t i = 0; i < recs->size(); ++i) {
    EXPECT_EQ((*recs)[i].sequence, i + 1);
    EXPECT_EQ((*recs)[i].payload, (Value{{"i", i + 1}}));
  }
  auto none = store_->Append("b", "lifecycle", "", std::nullopt);
  ASSERT_TRUE(none);
  EXPECT_FALSE(store_->Records("b")->at(0).payload.has_value());

  // The chat appended to last is updated last and comes first.
  auto last = store_->Append("a", "input", "", Value("x"));
  ASSERT_TRUE(last);
  // The header's updated_at is the appended record's own time, so the two must print the same.
  auto got = store_->Get("a");
  ASSERT_TRUE(got);
  EXPECT_EQ(FormatChatTime(got->updated_at), FormatChatTime(last->occurred_at));
  auto list = store_->List("", "");
  ASSERT_TRUE(list);
  EXPECT_EQ(list->at(0).id, "a");
}

// A writer held on its first batch (a slow disk): queuing returns at once, a full queue holds the
// caller back instead of dropping, and everything lands in order, in batches, by Flush and Close.
TEST_F(ChatStoreTest, QueuedRecordsLandInOrderWithoutLoss) {
  ASSERT_TRUE(store_->Create(Chat{.id = "a", .kind = "pty"}));
  ASSERT_TRUE(store_->Create(Chat{.id = "b", .kind = "pty"}));
  // The promise "entered" tells the test that the writer has reached its first batch, and "gate"
  // keeps the writer there until the test lets it go.
  std::promise<void> entered, gate;
  auto gateOpen = gate.get_future().share();
  std::atomic<int> batches = 0;
  // The hook runs ahead of each batch but acts only on the first: setting the promise a second
  // time would throw, and later batches must pass freely.
  ASSERT_TRUE(store_->SetBeforeBatch([&, gateOpen] {
    if (batches++ == 0) {
      entered.set_value();
      gateOpen.wait();
    }
  }));
  // This is the last time the clock moves. Each queued record and both headers must therefore end
  // up with 09:10:12.5, whenever the writer gets to them.
  clock_.Advance(1s);
  ASSERT_TRUE(store_->Enqueue("a", "output", "agent", Value{{"i", 0}}));
  // Only after this wait is the first record known to be in the writer's hands, so that the file
  // can be checked for its absence.
  entered.get_future().wait();
  EXPECT_EQ(FileBytes().find("chat-record:v1:a:"), std::string::npos);

  // More than the queue holds while the writer is stuck; one record names no chat.
  const int n = static_cast<int>(Store::kMaxQueuedRecords) + 10;
  // Enqueue blocks while the queue is full, so the producer needs its own thread; on this one it
  // could block before the gate is opened.
  std::thread producer([&] {
    for (int i = 1; i <= n; ++i) {
      ASSERT_TRUE(store_->Enqueue(i % 2 ? "a" : "b", "output", "agent", Value{{"i", i}}));
      if (i == 7) {
        // Queuing for a chat that does not exist succeeds, because the chat is looked up only when
        // the record is written. The failure comes out of Flush.
        ASSERT_TRUE(store_->Enqueue("missing", "output", "agent", std::nullopt));
      }
    }
  });
  // The gate must open before the join: with the writer held, the producer could wait for room in
  // the queue and never end.
  gate.set_value();
  producer.join();
  // One bad record does not stop the others. Flush waits for the queue, then returns the write
  // error and clears it, so TakeWriteError has nothing left to give.
  auto flushed = store_->Flush();
  ASSERT_FALSE(flushed);
  EXPECT_TRUE(flushed.error().Is(base::ErrorKind::kNotFound)) << flushed.error().Text();
  EXPECT_FALSE(store_->TakeWriteError());
  // The first batch was held with record 0 alone, so the n later records need at least one more.
  EXPECT_GE(batches.load(), 2);
  // Nothing flushes this record, so finding it after reopening shows that Close writes out what is
  // still queued.
  ASSERT_TRUE(store_->Enqueue("b", "exit", "agent", std::nullopt));
  ASSERT_TRUE(store_->Close());

  auto again = NewStore(root_.string());
  for (const std::string id : {"a", "b"}) {
    auto recs = again->Records(id);
    ASSERT_TRUE(recs);
    // Sequences without gaps show that no number was skipped; the strictly growing i shows that
    // the records kept the order in which they were queued.
    int64_t last = -1;
    for (size_t k = 0; k < recs->size(); ++k) {
      const auto& r = (*recs)[k];
      EXPECT_EQ(r.sequence, k + 1);
      EXPECT_EQ(FormatChatTime(r.occurred_at), "2026-07-08T09:10:12.5Z");
      if (id == "b" && k + 1 == recs->size()) {
        EXPECT_EQ(r.type, "exit");
        continue;
      }
      const int64_t i = r.payload->at("i").get<int64_t>();
      EXPECT_GT(i, last);
      last = i;
    }
    // Chat a has record 0 and the odd numbers up to n, chat b the even ones and the exit record.
    // With n = 13 that would be 1 + 7 = 8 and 1 + 6 = 7.
    EXPECT_EQ(recs->size(), id == "a" ? 1u + static_cast<size_t>(n + 1) / 2 : 1u + static_cast<size_t>(n) / 2);
    EXPECT_EQ(FormatChatTime(again->Get(id)->updated_at), "2026-07-08T09:10:12.5Z");
  }
  ASSERT_TRUE(again->Close());
  store_ = NewStore(root_.string());
}

// An unknown chat is an error for Append and Get, but not for Delete, which succeeds without
// writing, nor for Records, which gives an empty list.
TEST_F(ChatStoreTest, UnknownChats) {
  ASSERT_TRUE(store_->Create(Chat{.id = "known", .kind = "pty"}));
  const std::string before = FileBytes();
  auto r = store_->Append("missing", "t", "", std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(base::ErrorKind::kNotFound));
  EXPECT_EQ(FileBytes(), before);
  EXPECT_TRUE(store_->Delete("missing"));
  EXPECT_EQ(FileBytes(), before);
  auto g = store_->Get("missing");
  ASSERT_FALSE(g);
  EXPECT_EQ(g.error().Text(), "not found");
  auto recs = store_->Records("missing");
  ASSERT_TRUE(recs);
  EXPECT_TRUE(recs->empty());
}

TEST_F(ChatStoreTest, DeleteRemovesOnlyThatChat) {
  ASSERT_TRUE(store_->Create(Chat{.id = "a", .kind = "pty"}));
  // The id "ab" begins with "a", so a delete that matched keys by the bare id would take this chat
  // too. The colon after the id in each key keeps them apart.
  ASSERT_TRUE(store_->Create(Chat{.id = "ab", .kind = "pty"}));
  ASSERT_TRUE(store_->Append("a", "t", "", std::nullopt));
  ASSERT_TRUE(store_->Append("ab", "t", "", std::nullopt));
  ASSERT_TRUE(store_->Delete("a"));
  EXPECT_TRUE(store_->Records("a")->empty());
  EXPECT_TRUE(store_->Get("a").error().Is(base::ErrorKind::kNotFound));
  EXPECT_EQ(store_->Records("ab")->size(), 1u);
  // A new chat with the old id starts again at 1.
  ASSERT_TRUE(store_->Create(Chat{.id = "a", .kind = "pty"}));
  // Starting at 1 shows that Delete removed the counter as well as the header and the records.
  EXPECT_EQ(store_->Append("a", "t", "", std::nullopt)->sequence, 1u);
}

TEST_F(ChatStoreTest, IdsThatWouldReachOtherChatsAreRefused) {
  // The colon separates the parts of a key, and the other characters have a meaning in glob
  // patterns, so such an id could match keys of other chats.
  for (std::string id : {"a:b", "a*", "a?", "a[1]", "a\\b"}) {
    SCOPED_TRACE(id);
    EXPECT_FALSE(store_->Create(Chat{.id = id, .kind = "pty"}));
    EXPECT_FALSE(store_->Save(Chat{.id = id, .kind = "pty"}));
    EXPECT_FALSE(store_->Append(id, "t", "", std::nullopt));
    auto d = store_->Delete(id);
    ASSERT_FALSE(d);
    EXPECT_TRUE(d.error().Text().starts_with("invalid chat id ")) << d.error().Text();
  }
  ASSERT_TRUE(store_->Close());
  // Records of a chat "a:b" written by someone else never show up in, or go with, chat "a".
  store_ = NewStore(root_.string());
  // The last key has 21 digits after the chat id and a value that is not JSON. Records would fail
  // if it decoded that value, so the key has to be ruled out first.
  Raw({{chatKey("a"), R"({"id":"a","kind":"pty"})"},
       {recordKey("a", 1), R"({"chat_id":"a","sequence":1})"},
       {recordKey("a:b", 1), R"({"chat_id":"a:b","sequence":1})"},
       {recordKey("a", 1) + "0", "not a record of a"}});
  auto recs = store_->Records("a");
  ASSERT_TRUE(recs) << recs.error().Text();
  ASSERT_EQ(recs->size(), 1u);
  EXPECT_EQ(recs->at(0).chat_id, "a");
  ASSERT_TRUE(store_->Delete("a"));
  // Reading under the id "a:b" is allowed although writing is refused, which lets the test see
  // that the foreign record outlived the delete.
  auto rest = store_->Records("a:b");
  ASSERT_TRUE(rest);
  EXPECT_EQ(rest->size(), 1u);
}

TEST_F(ChatStoreTest, UnreadableCounterNeverOverwritesRecords) {
  store_->Close();
  store_ = NewStore(root_.string());
  // With a counter that does not parse, the next number comes from the highest record present:
  // after 1 and 3 it is 4. The gap at 2 stays open, and a count of the records plus one would give
  // 3 and overwrite one.
  Raw({{chatKey("c"), R"({"id":"c","kind":"pty"})"},
       {recordKey("c", 1), R"({"sequence":1})"},
       {recordKey("c", 3), R"({"sequence":3})"},
       {seqKey("c"), "garbage"}});
  auto r = store_->Append("c", "t", "", std::nullopt);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->sequence, 4u);
  // The first append also repaired the counter, or at least left the numbering sound, so the next
  // one goes on to 5.
  EXPECT_EQ(store_->Append("c", "t", "", std::nullopt)->sequence, 5u);
}

TEST_F(ChatStoreTest, RecordsStopsAtABrokenRecord) {
  store_->Close();
  store_ = NewStore(root_.string());
  // No header is seeded, because Records reads a chat's records without asking whether the chat
  // itself exists.
  Raw({{recordKey("c", 1), R"({"sequence":1})"},
       {recordKey("c", 2), "{broken"},
       {recordKey("c", 3), R"({"sequence":3})"}});
  std::vector<Record> partial;
  // The call fails as a whole, yet the records decoded before the broken one are handed over
  // through the second argument.
  auto r = store_->Records("c", &partial);
  ASSERT_FALSE(r);
  ASSERT_EQ(partial.size(), 1u);
  EXPECT_EQ(partial[0].sequence, 1u);

  // Asked to, it leaves the broken one out, says so, and goes on.
  std::vector<base::Error> skipped;
  auto rest = store_->RecordsSkipping("c", skipped);
  ASSERT_TRUE(rest) << rest.error().Text();
  ASSERT_EQ(rest->size(), 2u);
  // The record after the broken one keeps its stored number 3; skipping does not renumber.
  EXPECT_EQ((*rest)[1].sequence, 3u);
  EXPECT_EQ(skipped.size(), 1u);
}

// One header that does not decode fails a plain list; a list that skips shows the others.
TEST_F(ChatStoreTest, ListCanSkipABrokenHeader) {
  store_->Close();
  store_ = NewStore(root_.string());
  Raw({{chatKey("a"), R"({"id":"a","kind":"pellix"})"}, {chatKey("b"), "{broken"}, {chatKey("c"), R"({"id":"c","kind":"pellix"})"}});
  // The kind filter does not help here: the kind of a header that does not decode is unknown, so
  // it cannot be filtered out.
  EXPECT_FALSE(store_->List("", "pellix"));
  std::vector<base::Error> skipped;
  auto list = store_->List("", "pellix", &skipped);
  ASSERT_TRUE(list) << list.error().Text();
  EXPECT_EQ(list->size(), 2u);
  EXPECT_EQ(skipped.size(), 1u);
}

// Another process appends to the chat after this one opened the database: this one's next record
// follows it rather than taking its number (and so replacing it).
TEST_F(ChatStoreTest, AnAppendTakesInWhatAnotherWriterAppended) {
  ASSERT_TRUE(store_->Create(Chat{.id = "c", .kind = "pellix"}));
  ASSERT_TRUE(store_->Append("c", "t", "mine", std::nullopt));
  {
    kvstore::Options o;
    o.background = false;
    // This opens the file while store_ still holds it, standing in for the other process. Raw
    // would not do, since it insists that no handle is open.
    auto other = kvstore::DB::Open(DBPath(), o);
    ASSERT_TRUE(other) << other.error().Text();
    ASSERT_TRUE((*other)->Update([&](kvstore::Tx& tx) -> base::Result<void> {
      // A writer has to set both the record and the counter. The counter holds the last number
      // used, here 2, so the next append must take 3.
      TALMO_TRY(tx.Set(recordKey("c", 2), R"({"schema_version":"talmo.chat-record.v1","chat_id":"c","sequence":2,"type":"t","source":"theirs"})"));
      return tx.Set(seqKey("c"), "2");
    }));
    ASSERT_TRUE((*other)->Close());
  }
  auto r = store_->Append("c", "t", "mine", std::nullopt);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->sequence, 3u);
  auto all = store_->Records("c");
  ASSERT_TRUE(all) << all.error().Text();
  ASSERT_EQ(all->size(), 3u);
  // Record 2 still has the other writer's source, so it was not replaced.
  EXPECT_EQ((*all)[1].source, "theirs");
}

TEST_F(ChatStoreTest, ListFiltersAndOrders) {
  // Three chats share one time and are made in the order c, b, a, so a list in creation order
  // would not pass for one sorted by id.
  ASSERT_TRUE(store_->Create(Chat{.id = "c", .kind = "pty", .cwd = "/w"}));
  ASSERT_TRUE(store_->Create(Chat{.id = "b", .kind = "pellix", .cwd = "/w"}));
  ASSERT_TRUE(store_->Create(Chat{.id = "a", .kind = "pty", .cwd = "/other"}));
  clock_.Advance(1s);
  ASSERT_TRUE(store_->Create(Chat{.id = "d", .kind = "pty", .cwd = "/w/"}));
  // A failed list is reported by the expectation and then treated as empty, so the lambda still
  // returns something to compare.
  auto ids = [&](std::string_view cwd, std::string_view kind) {
    std::vector<std::string> out;
    auto list = store_->List(cwd, kind);
    EXPECT_TRUE(list);
    for (const auto& c : list.value_or(std::vector<Chat>{})) out.push_back(c.id);
    return out;
  };
  using V = std::vector<std::string>;
  // The latest update comes first and equal times go by id: d is a second newer, then a, b, c.
  EXPECT_EQ(ids("", ""), (V{"d", "a", "b", "c"}));
  EXPECT_EQ(ids("/w", ""), (V{"d", "b", "c"}));
  EXPECT_EQ(ids("", "pty"), (V{"d", "a", "c"}));
  // Both the stored cwd "/w/" and the filter "/w/./" are brought to the form "/w" before they are
  // compared.
  EXPECT_EQ(ids("/w/./", "pty"), (V{"d", "c"}));
}

TEST_F(ChatStoreTest, FindPTYTakesTheLatestMatch) {
  ASSERT_TRUE(store_->Create(Chat{.id = "old", .kind = "pty", .cwd = "/w", .vuz_session_id = "v", .slot = 1}));
  clock_.Advance(1s);
  ASSERT_TRUE(store_->Create(Chat{.id = "new", .kind = "pty", .cwd = "/w", .vuz_session_id = "v", .slot = 1}));
  ASSERT_TRUE(store_->Create(Chat{.id = "slot2", .kind = "pty", .cwd = "/w", .vuz_session_id = "v", .slot = 2}));
  auto found = store_->FindPTY("/w", "v", 1);
  ASSERT_TRUE(found);
  ASSERT_TRUE(found->has_value());
  EXPECT_EQ((*found)->id, "new");
  // Appending refreshes the header's updated_at, so the older chat overtakes the newer one. No
  // match at all is a success with an empty optional, not an error.
  clock_.Advance(1s);
  ASSERT_TRUE(store_->Append("old", "t", "", std::nullopt));
  EXPECT_EQ((*store_->FindPTY("/w", "v", 1))->id, "old");
  auto none = store_->FindPTY("/w", "v", 9);
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
}

TEST_F(ChatStoreTest, HandlesShareOneDatabase) {
  // The path goes through ".." and must be reduced to the plain one, or the two handles would
  // count as separate databases. Making the handle opens nothing: the count stays at 1 until Get
  // is called on it.
  auto at = NewStoreAt(DBPath() + "/../chat.db");
  ASSERT_TRUE(store_->Create(Chat{.id = "x", .kind = "pty"}));
  EXPECT_EQ(SharedRefs(DBPath()), 1);
  ASSERT_TRUE(at->Get("x"));
  EXPECT_EQ(at->DatabasePath(), DBPath());
  EXPECT_EQ(SharedRefs(DBPath()), 2);
  ASSERT_TRUE(store_->Close());
  EXPECT_EQ(SharedRefs(DBPath()), 1);
  ASSERT_TRUE(at->Append("x", "t", "", std::nullopt));
  ASSERT_TRUE(at->Close());
  EXPECT_EQ(SharedRefs(DBPath()), 0);
  // Closed handles stay closed; Close stays harmless.
  for (auto* s : {store_.get(), at.get()}) {
    auto r = s->Get("x");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), "chat database is closed");
    EXPECT_TRUE(s->Close());
  }
  // A later handle opens the file again and sees everything.
  store_ = NewStore(root_.string());
  EXPECT_EQ(store_->Records("x")->size(), 1u);
}

TEST_F(ChatStoreTest, ConcurrentAppendsGetDistinctSequences) {
  ASSERT_TRUE(store_->Create(Chat{.id = "c", .kind = "pty"}));
  auto other = NewStoreAt(DBPath());
  // Each thread fills its own vector, so no lock is needed. The block's end joins both threads
  // before the vectors are read.
  std::vector<uint64_t> seqs[2];
  {
    std::jthread t1([&] {
      for (int i = 0; i < 20; ++i) seqs[0].push_back(store_->Append("c", "t", "", std::nullopt)->sequence);
    });
    std::jthread t2([&] {
      for (int i = 0; i < 20; ++i) seqs[1].push_back(other->Append("c", "t", "", std::nullopt)->sequence);
    });
  }
  std::set<uint64_t> all(seqs[0].begin(), seqs[0].end());
  all.insert(seqs[1].begin(), seqs[1].end());
  // Forty different numbers, counted from 1 with 40 as the largest, leave no room for a gap or a
  // repeat.
  EXPECT_EQ(all.size(), 40u);
  EXPECT_EQ(*all.rbegin(), 40u);
  EXPECT_TRUE(other->Close());
}

// Handles come and go on several threads: the last close of the shared database and the next
// open may race, and no append may be lost or numbered twice.
TEST_F(ChatStoreTest, HandlesOpenAndCloseConcurrently) {
  ASSERT_TRUE(store_->Create(Chat{.id = "c", .kind = "pty"}));
  // With store_ closed the count starts at 0, so the threads' handles really do open and close the
  // shared database for the first and last time.
  ASSERT_TRUE(store_->Close());
  constexpr int kThreads = 4, kRounds = 25;
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < kRounds; ++i) {
          auto h = NewStoreAt(DBPath());
          auto r = h->Append("c", "t", "", std::nullopt);
          EXPECT_TRUE(r) << r.error().Text();
          EXPECT_TRUE(h->Close());
        }
      });
    }
  }
  EXPECT_EQ(SharedRefs(DBPath()), 0);
  store_ = NewStore(root_.string());
  auto recs = store_->Records("c");
  ASSERT_TRUE(recs) << recs.error().Text();
  // Four threads of 25 rounds make 100 records, which must be numbered 1 to 100 across all the
  // reopenings.
  ASSERT_EQ(recs->size(), static_cast<size_t>(kThreads * kRounds));
  for (size_t i = 0; i < recs->size(); ++i) EXPECT_EQ((*recs)[i].sequence, i + 1);
}

TEST_F(ChatStoreTest, BadRootsAndPaths) {
  base::fs::TempDir gone("chat-cwd");
  const auto saved = stdfs::current_path();
  // A relative root needs the current directory, and that cannot be determined once it has been
  // removed. The working directory belongs to the whole process, so it is restored before the
  // store is used.
  ASSERT_EQ(::chdir(gone.path().c_str()), 0);
  ASSERT_EQ(::rmdir(gone.path().c_str()), 0);
  auto s = NewStore("relative");
  ASSERT_EQ(::chdir(saved.c_str()), 0);
  // NewStore itself reports nothing; the failure to resolve the root comes back from the first
  // call, and again from later ones.
  auto r = s->Create(Chat{.kind = "pty"});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Text().starts_with("resolve TALMO workspace directory: ")) << r.error().Text();
  EXPECT_FALSE(s->List("", ""));
  EXPECT_TRUE(s->Close());

  // A database file that is not a database.
  ASSERT_TRUE(base::fs::MkdirAll(root_ / ".talmo/ui", 0700));
  ASSERT_TRUE(base::fs::WriteFile(DBPath(), "junk\r\n", 0600));
  auto bad = store_->Get("x");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "open chat database: invalid database");
  EXPECT_EQ(base::fs::ReadFile(DBPath()).value_or(""), "junk\r\n");
  // A failed open must give up its share of the database and leave the file's bytes alone.
  EXPECT_EQ(SharedRefs(DBPath()), 0);
}

// The workspace's chat database sits in the tree the agent writes: a link in its place is
// refused, and the file it points to is left as it was.
TEST_F(ChatStoreTest, ALinkInTheDatabasesPlaceIsRefused) {
  ASSERT_TRUE(base::fs::MkdirAll(root_ / ".talmo/ui", 0700));
  const stdfs::path other = root_ / "other";
  ASSERT_TRUE(base::fs::WriteFile(other, "keep\n", 0644));
  stdfs::create_symlink(other, DBPath());
  auto r = store_->Create(Chat{.kind = "pty"});
  ASSERT_FALSE(r);
  // This is the text for ELOOP, which an open that refuses to follow links returns even for a
  // single link.
  EXPECT_EQ(r.error().Text(), "open chat database: open " + DBPath() + ": too many levels of symbolic links");
  EXPECT_EQ(base::fs::ReadFile(other).value_or(""), "keep\n");
  // The mode is checked as well as the content, because following the link and then tightening
  // permissions would alter the target without touching its bytes.
  EXPECT_EQ(stdfs::status(other).permissions() & stdfs::perms::all, stdfs::perms(0644));
}

}  // namespace
}  // namespace talmo::chathistory
