/*
 * Checks the store's cache of sessions: saving rows, listing them and syncing them with a server's
 * list. The fixture gives each test its own temporary project and a fake clock, so update times
 * can be predicted. Rows enter through SaveSession() or SyncSessions() and are read back through
 * ListSessions(). Rows that these calls would not write are put into the database directly, under
 * the store's own key prefix.
 */
#include <filesystem>
#include <map>

#include <gtest/gtest.h>

#include "base/fs.h"
#include "kvstore/db.h"
#include "uievents/store.h"

namespace talmo::uievents {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;

class SessionCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store_ = NewStore(root_.string());
    // The store gets the clock's address, so advancing clock_ later changes the time it stamps on
    // rows.
    store_->SetClock(&clock_);
  }
  // The hash is taken from the store's own root, so that a raw key lands among the rows this store
  // lists.
  std::string Prefix() const { return "session:v1:" + ProjectHash(store_->ProjectRoot()) + ":"; }
  // A failed list is reported and read as an empty map, so the caller's own checks still run.
  std::map<std::string, Session> Rows() {
    auto list = store_->ListSessions();
    EXPECT_TRUE(list) << list.error().Text();
    std::map<std::string, Session> out;
    for (auto& s : list.value_or(std::vector<Session>{})) out.emplace(s.id, s);
    return out;
  }
  // The store is closed first, so that the database is not open twice. It is not reopened here:
  // the next call on the store does that.
  void Raw(const std::string& key, const std::string& value) {
    ASSERT_TRUE(store_->Close());
    kvstore::Options o;
    o.background = false;
    auto db = kvstore::DB::Open(store_->DatabasePath(), o);
    ASSERT_TRUE(db);
    ASSERT_TRUE((*db)->Update([&](kvstore::Tx& tx) { return tx.Set(key, value); }));
    ASSERT_TRUE((*db)->Close());
  }

  // The order matters: root_ is built from dir_, and store_ comes last so that it is destroyed
  // first, before the clock it points to and the directory that holds its files.
  base::fs::TempDir dir_{"sessions"};
  stdfs::path root_ = dir_.path() / "project";
  base::FakeClock clock_{base::ParseRFC3339("2026-02-03T04:05:06.7Z")->time};
  std::unique_ptr<Store> store_;
};

TEST_F(SessionCacheTest, SaveNormalisesTheRow) {
  // The id is trimmed before it is used, and the blank members are filled in: the name from the
  // id, the status with active, the directory from the project root.
  ASSERT_TRUE(store_->SaveSession(Session{.id = "  s-1 \t", .started_at = "t"}));
  auto rows = Rows();
  ASSERT_EQ(rows.size(), 1u);
  const Session& s = rows["s-1"];
  EXPECT_EQ(s.name, "s-1");
  EXPECT_EQ(s.status, "active");
  EXPECT_EQ(s.cwd, root_.string());
  EXPECT_EQ(s.updated_at, "2026-02-03T04:05:06.7Z");
  EXPECT_EQ(s.schema_version, "talmo.ui-session.v1");

  // A relative directory is joined to the process's working directory, not to the project root.
  ASSERT_TRUE(store_->SaveSession(Session{.id = "s-2", .cwd = "rel/dir"}));
  EXPECT_EQ(Rows()["s-2"].cwd, (stdfs::current_path() / "rel/dir").string());

  // Trimming leaves nothing of this id, so the save is refused.
  auto r = store_->SaveSession(Session{.id = "   "});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "VUZ session id is required");
}

TEST_F(SessionCacheTest, RowJSONIsCompactWithOptionalMembersLeftOut) {
  Session full{.id = "a", .name = "A <1>", .environment_id = "env", .project_id = "p",
               .user_id = "u", .status = "idle", .connection_type = "ssh",
               .connection_info = {{"z", "1"}, {"host", "h"}}, .vuz_node_id = "n",
               .is_demo = true, .cwd = "/w", .started_at = "s", .last_activity = "l",
               .expires_at = "e", .updated_at = "x"};
  full.schema_version = "talmo.ui-session.v1";
  // connection_info is given as z, host and written as host, z, and the angle brackets are
  // escaped.
  EXPECT_EQ(EncodeSession(full),
            R"({"schema_version":"talmo.ui-session.v1","id":"a","name":"A \u003c1\u003e",)"
            R"("environment_id":"env","project_id":"p","user_id":"u","status":"idle",)"
            R"("connection_type":"ssh","connection_info":{"host":"h","z":"1"},"vuz_node_id":"n",)"
            R"("is_demo":true,"cwd":"/w","started_at":"s","last_activity":"l","expires_at":"e",)"
            R"("updated_at":"x"})");
  // With only the id set, connection_info, vuz_node_id, is_demo, last_activity and expires_at
  // disappear, while the other members are written as empty strings.
  EXPECT_EQ(EncodeSession(Session{.id = "b"}),
            R"({"schema_version":"","id":"b","name":"","environment_id":"","project_id":"",)"
            R"("user_id":"","status":"","connection_type":"","cwd":"","started_at":"","updated_at":""})");
  auto back = DecodeSession(EncodeSession(full));
  ASSERT_TRUE(back);
  EXPECT_EQ(EncodeSession(*back), EncodeSession(full));
}

TEST(SessionFormat, EveryMemberRoundTrips) {
  const Session full{.schema_version = "talmo.ui-session.v1", .id = "a", .name = "A", .environment_id = "env",
                     .project_id = "p", .user_id = "u", .status = "idle", .connection_type = "ssh",
                     .connection_info = {{"host", "h"}}, .vuz_node_id = "n", .is_demo = true, .cwd = "/w",
                     .started_at = "s", .last_activity = "l", .expires_at = "e", .updated_at = "x"};
  auto r = base::json::CheckRoundTrip(full);
  EXPECT_TRUE(r) << r.error().Text();
  auto bad = DecodeSession(R"({"is_demo":"yes"})");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "field \"is_demo\": json: cannot unmarshal string into value of type bool");
}

TEST_F(SessionCacheTest, ListIsNewestStartFirstThenById) {
  // a and c start on the same day, so the id puts a first although c was saved earlier.
  for (auto [id, started] : {std::pair{"c", "2026-01-01"}, {"b", "2026-01-02"}, {"a", "2026-01-01"}}) {
    ASSERT_TRUE(store_->SaveSession(Session{.id = id, .started_at = started}));
  }
  // Its start in 2030 would put this row at the top if it were listed. The older schema version
  // makes the list skip it without an error.
  Raw(Prefix() + "old", R"({"schema_version":"talmo.ui-session.v0","id":"old","started_at":"2030"})");
  auto list = store_->ListSessions();
  ASSERT_TRUE(list);
  std::vector<std::string> ids;
  for (const auto& s : *list) ids.push_back(s.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"b", "a", "c"}));
}

TEST_F(SessionCacheTest, SyncMarksMissingLiveRowsInactive) {
  // Each row gets a directory named after its id, so a directory carried over by the sync can be
  // recognised.
  auto save = [&](std::string id, std::string user, std::string project, std::string status) {
    ASSERT_TRUE(store_->SaveSession(Session{.id = id, .project_id = project, .user_id = user,
                                            .status = status, .cwd = "/cwd/" + id}));
  };
  // The first four rows belong to u/p and differ in status. The last two change the project or the
  // user, which puts them out of the sync's reach.
  save("kept", "u", "p", "active");
  save("gone-active", "u", "p", "active");
  save("gone-idle", "u", "p", "idle");
  save("already-ended", "u", "p", "ended");
  save("other-project", "u", "q", "active");
  save("other-user", "v", "p", "active");
  // Moves the time from 04:05 to 04:06, so rows written by the sync can be told from rows left
  // alone.
  clock_.Advance(1min);

  std::vector<Session> server = {
      Session{.id = " kept ", .status = "active"},  // no cwd: keeps the cached one
      Session{.id = "new"},                         // no status: stays empty
      Session{.id = "   "},                         // blank: ignored
  };
  ASSERT_TRUE(store_->SyncSessions("u", "p", server));
  auto rows = Rows();
  // Six saved rows plus new make seven: " kept " is trimmed to a known id, and the blank one adds
  // nothing.
  EXPECT_EQ(rows.size(), 7u);
  EXPECT_EQ(rows["kept"].cwd, "/cwd/kept");
  EXPECT_EQ(rows["kept"].updated_at, "2026-02-03T04:06:06.7Z");
  // Unlike SaveSession(), the sync does not turn a blank status into active.
  EXPECT_EQ(rows["new"].status, "");
  EXPECT_EQ(rows["new"].name, "new");
  EXPECT_EQ(rows["new"].cwd, root_.string());
  EXPECT_EQ(rows["new"].user_id, "u");
  EXPECT_EQ(rows["new"].project_id, "p");
  EXPECT_EQ(rows["gone-active"].status, "inactive");
  EXPECT_EQ(rows["gone-active"].updated_at, "2026-02-03T04:06:06.7Z");
  EXPECT_EQ(rows["gone-idle"].status, "inactive");
  EXPECT_EQ(rows["already-ended"].status, "ended");
  // The old time shows that an ended row is not rewritten at all.
  EXPECT_EQ(rows["already-ended"].updated_at, "2026-02-03T04:05:06.7Z");
  EXPECT_EQ(rows["other-project"].status, "active");
  EXPECT_EQ(rows["other-user"].status, "active");

  // An empty server list: every live row of u/p, the status-less one included, goes inactive.
  ASSERT_TRUE(store_->SyncSessions("u", "p", {}));
  // The map is a copy, so it has to be read again after the second sync.
  rows = Rows();
  EXPECT_EQ(rows["kept"].status, "inactive");
  EXPECT_EQ(rows["new"].status, "inactive");
  EXPECT_EQ(rows["other-project"].status, "active");
}

TEST_F(SessionCacheTest, SyncWithABrokenRowChangesNothing) {
  ASSERT_TRUE(store_->SaveSession(Session{.id = "a", .project_id = "p", .user_id = "u"}));
  // Unlike a row of an older version, one that can't be parsed is not skipped: it fails the whole
  // sync and the whole list.
  Raw(Prefix() + "broken", "{oops");
  // Read after Raw() has closed the database. If the sync had stored b before it met the bad row,
  // the bytes would differ below.
  const std::string before = base::fs::ReadFile(store_->DatabasePath()).value_or("");
  ASSERT_FALSE(store_->SyncSessions("u", "p", {Session{.id = "b"}}));
  EXPECT_EQ(base::fs::ReadFile(store_->DatabasePath()).value_or(""), before);
  auto list = store_->ListSessions();
  ASSERT_FALSE(list);
  EXPECT_TRUE(list.error().Text().starts_with("list cached VUZ sessions: ")) << list.error().Text();
}

}  // namespace
}  // namespace talmo::uievents
