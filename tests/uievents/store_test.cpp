/*
 * Exercises an event store that keeps JSON records in a database file under the project's
 * .talmo/ui directory, and attachments in one directory per event. Each test starts with a fresh
 * store on a temporary root and a fixed clock, so ids, timestamps and whole files can be compared
 * exactly. The tests call the store, then check the returned event, the files on disk and the raw
 * database values, whose keys carry a hash of the project root. Raw reads and writes need the
 * store closed first; its next operation opens the file again, so both views can alternate within
 * one test.
 */
#include "uievents/store.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>

#include <gtest/gtest.h>

#include "base/fs.h"
#include "kvstore/db.h"
#include "kvstore/format.h"

namespace talmo::uievents {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;

// The parse result is dereferenced unchecked, so callers must pass a valid RFC 3339 literal.
base::SysTime At(std::string_view rfc3339) { return base::ParseRFC3339(rfc3339)->time; }

// A failed read yields marker text instead of ending the test, so a comparison with expected
// content fails and shows the marker.
std::string ReadAll(const stdfs::path& p) { return base::fs::ReadFile(p).value_or("<unreadable>"); }

// Keeps only the nine rwx permission bits, dropping the file type that st_mode also holds. The -1
// for a failed stat can never equal a masked mode such as 0600.
int Mode(const stdfs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return -1;
  return st.st_mode & 0777;
}

class StoreTest : public ::testing::Test {
 protected:
  // The store gets a pointer to clock_, which the fixture keeps ownership of. Only the path of the
  // project root is set up here; tests that need directories before the first store call make them
  // themselves.
  void SetUp() override {
    store_ = NewStore(root_.string());
    store_->SetClock(&clock_);
  }
  // Direct access to the database file while the store is closed.
  void WithDB(const std::function<base::Result<void>(kvstore::Tx&)>& fn) {
    // The store must let go of the file before a second handle opens it. A failed ASSERT here
    // leaves only this helper, not the calling test, and an error returned by fn surfaces as a
    // failed Update.
    ASSERT_TRUE(store_->Close());
    kvstore::Options o;
    o.background = false;
    auto db = kvstore::DB::Open(store_->DatabasePath(), o);
    ASSERT_TRUE(db) << db.error().Text();
    ASSERT_TRUE((*db)->Update(fn));
    ASSERT_TRUE((*db)->Close());
  }
  // Hashes the root as the store resolved it, not root_ as written, so keys and attachment paths
  // built in tests use the same form as the store.
  std::string Hash() const { return ProjectHash(store_->ProjectRoot()); }

  // Declaration order matters: root_ is built from dir_, and members are destroyed in reverse, so
  // the store goes away before the clock it points to and before the temporary directory that
  // holds its file.
  base::fs::TempDir dir_{"uievents"};
  stdfs::path root_ = dir_.path() / "project";
  base::FakeClock clock_{At("2026-03-04T05:06:07.123456789Z")};
  std::unique_ptr<Store> store_;
};

TEST_F(StoreTest, PathsAndKeysFollowTheProjectRoot) {
  EXPECT_EQ(store_->DatabasePath(), (root_ / ".talmo/ui/events.db").string());
  EXPECT_EQ(store_->ProjectRoot(), root_.string());
  // 16 bytes of the digest at two hex digits each give 32 characters.
  EXPECT_EQ(Hash().size(), 32u);
  // SHA-256("/p") begins with these 16 bytes.
  EXPECT_EQ(ProjectHash("/p"), "00d74baf14ea415c6164614838c91f83");
  // Another spelling of the same directory must normalise to the same root; otherwise one project
  // would be split over two hashes.
  auto other = NewStore(root_.string() + "/./");
  EXPECT_EQ(other->ProjectRoot(), store_->ProjectRoot());
  EXPECT_EQ(other->DatabasePath(), store_->DatabasePath());
}

TEST_F(StoreTest, UnresolvableRootFailsEveryOperation) {
  // A working directory that no longer exists makes a relative root unresolvable.
  base::fs::TempDir gone("uievents-cwd");
  // Saved before the move, because the current path can't be read once its directory has been
  // removed.
  const auto saved = stdfs::current_path();
  ASSERT_EQ(::chdir(gone.path().c_str()), 0);
  ASSERT_EQ(::rmdir(gone.path().c_str()), 0);
  // The root is relative and built while the working directory is gone. The directory is restored
  // before any operation runs, so the failures below show that the root was resolved at
  // construction and the error kept for later calls.
  auto s = NewStore("relative/root");
  ASSERT_EQ(::chdir(saved.c_str()), 0);

  std::vector<base::Error> errors;
  // Generic because the operations return different result types. Its ASSERT returns from the
  // lambda only, so a call that wrongly succeeds adds no error and the remaining calls still run.
  auto take = [&](const auto& r) {
    ASSERT_FALSE(r);
    errors.push_back(r.error());
  };
  take(s->Record(Event{.kind = "k"}, {{"a.txt", "x"}}));
  take(s->List());
  take(s->MarkCommitted({"x"}, clock_.Now()));
  take(s->SaveSession(Session{.id = "s"}));
  take(s->ListSessions());
  take(s->SyncSessions("u", "p", {}));
  for (const auto& e : errors) {
    EXPECT_TRUE(e.Text().starts_with("resolve TALMO workspace directory: ")) << e.Text();
  }
  // Closing is the exception: with nothing opened, it succeeds even though the root never
  // resolved.
  EXPECT_TRUE(s->Close());
}

TEST_F(StoreTest, RecordWritesAttachmentsExportAndRecord) {
  Event ev;
  ev.id = "evt-1";
  ev.kind = "supervisor";
  ev.title = "Phase <done> & dusted";
  ev.occurred_at = "2026-01-02T03:04:05.5+01:00";
  ev.workspace = 2;
  ev.metadata = base::json::Value::parse(R"({"z":1,"a":{"y":true,"b":"x"}})");
  // Status, commit time and schema version set by the caller must not survive: a recorded event
  // starts as staged, uncommitted and in the current schema.
  ev.status = "committed";
  ev.committed_at = "2026-01-01T00:00:00Z";
  ev.schema_version = "old";
  // Names are trimmed and cut to their last element, so the first entry becomes out.txt. Blank
  // names and those ending in "." or ".." are dropped without failing the call, which leaves two
  // of the six attachments.
  auto got = store_->Record(ev, {{"logs/sub/out.txt  ", "hello"},
                                 {"b.bin", std::string("\0\1", 2)},
                                 {"   ", "blank"},
                                 {"dir/.", "dot"},
                                 {"x/..", "escape"},
                                 {"..", "escape"}});
  ASSERT_TRUE(got) << got.error().Text();
  const stdfs::path dir = root_ / ".talmo/ui/event-attachments" / Hash() / "evt-1";
  EXPECT_EQ(got->id, "evt-1");
  EXPECT_EQ(got->occurred_at, "2026-01-02T03:04:05.5+01:00");
  EXPECT_EQ(got->schema_version, "talmo.ui-event.v1");
  EXPECT_EQ(got->status, "staged");
  EXPECT_EQ(got->committed_at, "");
  // Two attachments plus the export, which comes first; the attachments follow in name order.
  ASSERT_EQ(got->files.size(), 3u);
  EXPECT_EQ(got->files[0].name, "event.json");
  EXPECT_EQ(got->files[1].name, "b.bin");
  EXPECT_EQ(got->files[2].name, "out.txt");
  EXPECT_EQ(got->files[2].path, (dir / "out.txt").string());
  EXPECT_EQ(got->files[2].size, 5);
  EXPECT_EQ(ReadAll(dir / "out.txt"), "hello");
  // Nothing escaped the event's directory.
  EXPECT_EQ(std::distance(stdfs::directory_iterator(dir), stdfs::directory_iterator()), 3);
  EXPECT_FALSE(stdfs::exists(dir.parent_path() / "x"));

  // The export lists the two attachments but not itself, since its size is known only once its
  // text is complete. Metadata keys come out sorted at each level although the input had "z"
  // before "a", and the empty commit time is left out.
  const std::string want_export =
      "{\n"
      "  \"schema_version\": \"talmo.ui-event.v1\",\n"
      "  \"id\": \"evt-1\",\n"
      "  \"kind\": \"supervisor\",\n"
      "  \"title\": \"Phase \\u003cdone\\u003e \\u0026 dusted\",\n"
      "  \"occurred_at\": \"2026-01-02T03:04:05.5+01:00\",\n"
      "  \"workspace\": 2,\n"
      "  \"metadata\": {\n"
      "    \"a\": {\n"
      "      \"b\": \"x\",\n"
      "      \"y\": true\n"
      "    },\n"
      "    \"z\": 1\n"
      "  },\n"
      "  \"files\": [\n"
      "    {\n"
      "      \"name\": \"b.bin\",\n"
      "      \"path\": \"" + (dir / "b.bin").string() + "\",\n"
      "      \"size\": 2\n"
      "    },\n"
      "    {\n"
      "      \"name\": \"out.txt\",\n"
      "      \"path\": \"" + (dir / "out.txt").string() + "\",\n"
      "      \"size\": 5\n"
      "    }\n"
      "  ],\n"
      "  \"status\": \"staged\"\n"
      "}\n";
  EXPECT_EQ(ReadAll(dir / "event.json"), want_export);
  EXPECT_EQ(got->files[0].size, static_cast<int64_t>(want_export.size()));
  EXPECT_EQ(got->files[0].path, (dir / "event.json").string());

  // Directories are open to the owner only (0700) and files are readable and writable by the owner
  // only (0600), for the database as well as the attachments.
  EXPECT_EQ(Mode(root_ / ".talmo/ui"), 0700);
  EXPECT_EQ(Mode(store_->DatabasePath()), 0600);
  EXPECT_EQ(Mode(dir), 0700);
  EXPECT_EQ(Mode(dir / "event.json"), 0600);
  EXPECT_EQ(Mode(dir / "out.txt"), 0600);

  // The stored record: compact, HTML characters escaped, metadata keys sorted.
  std::string stored;
  WithDB([&](kvstore::Tx& tx) -> base::Result<void> {
    auto v = tx.Get("event:v1:" + Hash() + ":evt-1");
    if (!v) return std::unexpected(v.error());
    stored = *v;
    return {};
  });
  // Has the same field order as the export but no whitespace, and its file list does include
  // event.json, with the export's final byte count.
  EXPECT_EQ(stored,
            "{\"schema_version\":\"talmo.ui-event.v1\",\"id\":\"evt-1\",\"kind\":\"supervisor\","
            "\"title\":\"Phase \\u003cdone\\u003e \\u0026 dusted\","
            "\"occurred_at\":\"2026-01-02T03:04:05.5+01:00\",\"workspace\":2,"
            "\"metadata\":{\"a\":{\"b\":\"x\",\"y\":true},\"z\":1},\"files\":["
            "{\"name\":\"event.json\",\"path\":\"" + (dir / "event.json").string() + "\",\"size\":" +
            std::to_string(want_export.size()) + "},"
            "{\"name\":\"b.bin\",\"path\":\"" + (dir / "b.bin").string() + "\",\"size\":2},"
            "{\"name\":\"out.txt\",\"path\":\"" + (dir / "out.txt").string() + "\",\"size\":5}],"
            "\"status\":\"staged\"}");
}

// Only "/" separates elements: a backslash belongs to the name, and whatever a key holds, every
// file lands directly in the event's directory.
TEST_F(StoreTest, AttachmentNamesAreTheLastSlashSeparatedElement) {
  // The values are the file contents: digits mark the five names that must be stored, "skipped"
  // those that must leave no file. Trimming happens before the dot check, so "x/ .. " counts as
  // "..". The name with a NUL needs an explicit length, or the literal would end at "n".
  const std::map<std::string, std::string> files = {
      {"c\\d.txt", "1"},
      {"logs/a\\b.txt ", "2"},
      {"..\\..\\up.txt", "3"},
      {"/abs/dir/\\", "4"},
      {"x/../y.txt", "5"},
      {"x/..", "skipped"},
      {"x/ .. ", "skipped"},
      {"x/./", "skipped"},
      {"///", "skipped"},
      {std::string("n\0ul", 4), "skipped"},
  };
  auto got = store_->Record(Event{.id = "evt-names", .kind = "k"}, files);
  ASSERT_TRUE(got) << got.error().Text();
  const stdfs::path dir = root_ / ".talmo/ui/event-attachments" / Hash() / "evt-names";
  std::vector<std::string> names;
  for (const auto& f : got->files) names.push_back(f.name);
  // After event.json the names are in byte order: "." sorts before the backslash, which sorts
  // before lower-case letters.
  EXPECT_EQ(names, (std::vector<std::string>{"event.json", "..\\..\\up.txt", "\\", "a\\b.txt",
                                             "c\\d.txt", "y.txt"}));
  EXPECT_EQ(ReadAll(dir / "c\\d.txt"), "1");
  EXPECT_EQ(ReadAll(dir / "a\\b.txt"), "2");
  EXPECT_EQ(ReadAll(dir / "..\\..\\up.txt"), "3");
  EXPECT_EQ(ReadAll(dir / "\\"), "4");
  EXPECT_EQ(ReadAll(dir / "y.txt"), "5");
  for (const auto& f : got->files) EXPECT_EQ(stdfs::path(f.path).parent_path(), dir) << f.path;
  EXPECT_EQ(std::distance(stdfs::directory_iterator(dir), stdfs::directory_iterator()), 6);
  // Nothing beside the event's directory.
  EXPECT_EQ(std::distance(stdfs::directory_iterator(dir.parent_path()), stdfs::directory_iterator()), 1);
}

TEST_F(StoreTest, RecordGivesNewEventsAnIdAndTime) {
  auto got = store_->Record(Event{.kind = "k", .title = "t"}, {});
  ASSERT_TRUE(got) << got.error().Text();
  // The id is the clock time in 27 characters, counting the trailing "-", followed by 12 hex
  // digits: 27 + 12 = 39.
  ASSERT_EQ(got->id.size(), 39u) << got->id;
  EXPECT_EQ(got->id.substr(0, 27), "20260304T050607.123456789Z-");
  EXPECT_EQ(got->id.find_first_not_of("0123456789abcdef", 27), std::string::npos) << got->id;
  EXPECT_EQ(got->occurred_at, "2026-03-04T05:06:07.123456789Z");
  ASSERT_EQ(got->files.size(), 1u);
  EXPECT_EQ(got->files[0].name, "event.json");
  // An empty list is written as [] in the export.
  EXPECT_NE(ReadAll(got->files[0].path).find("\"files\": []"), std::string::npos);
}

TEST_F(StoreTest, RecordRefusesIdsThatAreNotOnePathElement) {
  // Ids are stricter than attachment names: a backslash is refused here but kept there. A bad id
  // fails the whole call instead of being trimmed or skipped.
  for (std::string id : {std::string(".."), std::string("."), std::string("a/b"),
                         std::string("..\\x"), std::string("a\0b", 3)}) {
    auto got = store_->Record(Event{.id = id, .kind = "k"}, {{"f", "x"}});
    ASSERT_FALSE(got) << id;
    EXPECT_TRUE(got.error().Text().starts_with("invalid event id ")) << got.error().Text();
  }
  const stdfs::path attachments = root_ / ".talmo/ui/event-attachments";
  // Refusal must come before any write. With the id "..", the attachment would have landed at "f"
  // directly under the attachments directory, hence the second check.
  EXPECT_FALSE(stdfs::exists(attachments / Hash()));
  EXPECT_FALSE(stdfs::exists(attachments / "f"));
}

TEST_F(StoreTest, ListIsNewestFirstAndSkipsOtherSchemas) {
  // Recorded out of order, with "a" and "b" sharing a time and "b" stored first, so neither
  // insertion order nor time alone gives the expected list.
  for (auto [id, at] : {std::pair{"b", "2026-01-01T00:00:02Z"}, {"c", "2026-01-01T00:00:01Z"},
                        {"a", "2026-01-01T00:00:02Z"}, {"d", "2026-01-01T00:00:03Z"}}) {
    ASSERT_TRUE(store_->Record(Event{.id = id, .kind = "k", .occurred_at = at}, {}));
  }
  // Its 2030 time would put this record at the head of the list if the schema were not checked.
  WithDB([&](kvstore::Tx& tx) {
    return tx.Set("event:v1:" + Hash() + ":old",
                  R"({"schema_version":"talmo.ui-event.v0","id":"old","occurred_at":"2030-01-01T00:00:00Z"})");
  });
  auto list = store_->List();
  ASSERT_TRUE(list) << list.error().Text();
  std::vector<std::string> ids;
  for (const auto& e : *list) ids.push_back(e.id);
  // Times run 03, 02, 02, 01 seconds; the tie at 02 is settled by ascending id, so "a" precedes
  // "b".
  EXPECT_EQ(ids, (std::vector<std::string>{"d", "a", "b", "c"}));

  // Another project in the same file stays invisible.
  auto other = newStore((dir_.path() / "other").string(), store_->DatabasePath(), std::nullopt);
  // Closed so that the second store is the only one with the shared file open while it lists.
  ASSERT_TRUE(store_->Close());
  auto other_list = other->List();
  ASSERT_TRUE(other_list);
  EXPECT_TRUE(other_list->empty());
  ASSERT_TRUE(other->Close());

  // The hidden record is still rewritten by MarkCommitted; unknown ids are skipped.
  ASSERT_TRUE(store_->MarkCommitted({"old", "nope", "a"}, At("2026-05-06T09:08:07.25+02:00")));
  std::string old;
  WithDB([&](kvstore::Tx& tx) -> base::Result<void> {
    old = tx.Get("event:v1:" + Hash() + ":old").value_or("");
    return {};
  });
  // The commit time is converted to UTC: 09:08:07.25 at +02:00 is stored as 07:08:07.25Z.
  EXPECT_NE(old.find("\"status\":\"committed\",\"committed_at\":\"2026-05-06T07:08:07.25Z\""),
            std::string::npos) << old;
  list = store_->List();
  ASSERT_TRUE(list);
  // Committing changes neither the sort time nor the position, so index 1 is still "a", and "b" at
  // index 2 was not named in the call.
  EXPECT_EQ((*list)[1].id, "a");
  EXPECT_EQ((*list)[1].status, "committed");
  EXPECT_EQ((*list)[2].status, "staged");
}

TEST_F(StoreTest, MarkCommittedIsAllOrNothing) {
  // An empty id list succeeds at once, without creating the database.
  ASSERT_TRUE(store_->MarkCommitted({}, clock_.Now()));
  EXPECT_FALSE(stdfs::exists(store_->DatabasePath()));  // not even opened
  ASSERT_TRUE(store_->Record(Event{.id = "good", .kind = "k"}, {}));
  WithDB([&](kvstore::Tx& tx) { return tx.Set("event:v1:" + Hash() + ":bad", "{not json"); });
  // The raw bytes are compared because "good" comes before "bad" in the call: a change written for
  // it before the failure would alter the file.
  const std::string before = ReadAll(store_->DatabasePath());
  ASSERT_FALSE(store_->MarkCommitted({"good", "bad"}, clock_.Now()));
  EXPECT_EQ(ReadAll(store_->DatabasePath()), before);
  // The bad value also stops a listing.
  auto list = store_->List();
  ASSERT_FALSE(list);
  EXPECT_TRUE(list.error().Text().starts_with("list cached events: ")) << list.error().Text();
}

TEST_F(StoreTest, LegacyEventsMigrateOnce) {
  const stdfs::path legacy = root_ / ".talmo/events";
  auto write = [&](const std::string& name, const std::string& json) {
    ASSERT_TRUE(base::fs::MkdirAll(legacy / name, 0700));
    ASSERT_TRUE(base::fs::WriteFile(legacy / name / "event.json", json, 0600));
  };
  // Like an export, this legacy file lists only its attachment, not itself.
  const std::string good =
      R"({"schema_version":"talmo.ui-event.v1","id":"legacy-1","kind":"k","title":"t",)"
      R"("occurred_at":"2025-01-01T00:00:00Z","files":[{"name":"a.txt","path":"/x/a.txt","size":3}],"status":"staged"})";
  write("one", good);
  // This entry and the next three are passed over without an error: a different schema, a
  // directory with no event.json, a plain file, and an event.json that can't be read as a file.
  write("other-schema", R"({"schema_version":"v0","id":"legacy-2"})");
  ASSERT_TRUE(base::fs::MkdirAll(legacy / "empty-dir", 0700));
  ASSERT_TRUE(base::fs::WriteFile(legacy / "plain-file", "{}", 0600));
  ASSERT_TRUE(base::fs::MkdirAll(legacy / "unreadable" / "event.json", 0700));  // a directory

  auto list = store_->List();
  ASSERT_TRUE(list) << list.error().Text();
  ASSERT_EQ(list->size(), 1u);
  // Refers into the current list, so it must not be used after list is assigned again below.
  const Event& ev = (*list)[0];
  EXPECT_EQ(ev.id, "legacy-1");
  // The import puts event.json in front of the one listed file, with its path in the legacy
  // directory and its size on disk.
  ASSERT_EQ(ev.files.size(), 2u);
  EXPECT_EQ(ev.files[0].name, "event.json");
  EXPECT_EQ(ev.files[0].path, (legacy / "one/event.json").string());
  EXPECT_EQ(ev.files[0].size, static_cast<int64_t>(good.size()));
  EXPECT_EQ(ev.files[1].name, "a.txt");
  EXPECT_EQ(ReadAll(legacy / "one/event.json"), good);  // never changed

  // Migrated once: a later legacy event, even a broken one, is not read again.
  write("two", "{broken");
  // Broken JSON here would fail the call if the legacy directory were scanned again, so success
  // shows that the scan was skipped.
  list = store_->List();
  ASSERT_TRUE(list) << list.error().Text();
  EXPECT_EQ(list->size(), 1u);
}

TEST_F(StoreTest, BrokenLegacyEventAbortsTheMigration) {
  const stdfs::path legacy = root_ / ".talmo/events";
  ASSERT_TRUE(base::fs::MkdirAll(legacy / "a", 0700));
  ASSERT_TRUE(base::fs::WriteFile(legacy / "a/event.json",
                                  R"({"schema_version":"talmo.ui-event.v1","id":"x"})", 0600));
  ASSERT_TRUE(base::fs::MkdirAll(legacy / "b", 0700));
  ASSERT_TRUE(base::fs::WriteFile(legacy / "b/event.json", "not json", 0600));
  // One undecodable event fails the listing even though "a" is valid, unlike the foreign or
  // missing files that are skipped.
  auto list = store_->List();
  ASSERT_FALSE(list);
  EXPECT_TRUE(list.error().Text().starts_with("decode legacy event b: ")) << list.error().Text();
  // Nothing was stored, the migration was not marked done.
  ASSERT_TRUE(base::fs::WriteFile(legacy / "b/event.json", "{}", 0600));
  // The "{}" now in "b" has no schema and is skipped, so the single event is "x" from "a". Had the
  // failed attempt been marked done, the list would be empty.
  list = store_->List();
  ASSERT_TRUE(list) << list.error().Text();
  EXPECT_EQ(list->size(), 1u);
}

TEST_F(StoreTest, MissingLegacyDirectoryIsMarkedOnce) {
  ASSERT_TRUE(store_->List());
  const std::string after_first = ReadAll(store_->DatabasePath());
  std::string want;
  // Builds the exact bytes of one set command, so the comparison proves that the first listing
  // wrote the migration marker, stamped with the clock's time, and nothing else.
  kvstore::AppendSet(want, "migration:v1:" + Hash() + ":legacy-json", "2026-03-04T05:06:07.123456789Z");
  EXPECT_EQ(after_first, want);
  // With the clock moved, a marker written again would carry another time and change the file.
  clock_.Advance(1h);
  ASSERT_TRUE(store_->List());
  EXPECT_EQ(ReadAll(store_->DatabasePath()), after_first);
}

TEST_F(StoreTest, DamagedDatabaseFiles) {
  // "two" is recorded last, so its command is the one at the end of the file that the cut below
  // damages.
  ASSERT_TRUE(store_->Record(Event{.id = "one", .kind = "k"}, {}));
  ASSERT_TRUE(store_->Record(Event{.id = "two", .kind = "k"}, {}));
  ASSERT_TRUE(store_->Close());
  // Taken after closing and before the cut, so the later stray-line case starts from the complete
  // content with both events.
  const std::string full = ReadAll(store_->DatabasePath());

  // Cut inside the last command: it opens, loses that command only, and the file is cut.
  ASSERT_TRUE(base::fs::WriteFile(store_->DatabasePath(), full.substr(0, full.size() - 7), 0600));
  auto list = store_->List();
  ASSERT_TRUE(list) << list.error().Text();
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].id, "one");
  ASSERT_TRUE(store_->Close());

  // A stray line: refused, sticky, and the file is not touched.
  const std::string damaged = "garbage\r\n" + full;
  ASSERT_TRUE(base::fs::WriteFile(store_->DatabasePath(), damaged, 0600));
  auto fresh = NewStore(root_.string());
  // The second pass checks that the same error comes back on a repeated call to the same store.
  for (int i = 0; i < 2; ++i) {
    auto r = fresh->List();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), "open event database: invalid database");
  }
  EXPECT_FALSE(fresh->Record(Event{.kind = "k"}, {}));
  EXPECT_EQ(ReadAll(store_->DatabasePath()), damaged);
}

TEST_F(StoreTest, CloseThenListReopens) {
  ASSERT_TRUE(store_->Record(Event{.id = "e", .kind = "k"}, {}));
  // Closing twice in a row succeeds, and the listing afterwards opens the file again and finds the
  // event recorded before.
  ASSERT_TRUE(store_->Close());
  ASSERT_TRUE(store_->Close());
  auto list = store_->List();
  ASSERT_TRUE(list);
  EXPECT_EQ(list->size(), 1u);
}

}  // namespace
}  // namespace talmo::uievents
