/*
 * Checks the lookup that tells whether a newer release exists, and the small cache file that can
 * spare the request. A check first looks at the cached answer, asks the fake server if that answer
 * cannot be used, and writes the new answer back. A fake clock sets the age of cache entries
 * exactly, and the server's request count shows which source answered.
 */
#include "pellix/update/update_check.h"

#include <sys/stat.h>
#include <gtest/gtest.h>

#include "base/fs.h"
#include "support/fake_http_server.h"
#include "support/scoped_env.h"

namespace pellix::update {
namespace {

namespace bfs = talmo::base::fs;
using talmo::base::Context;
using talmo::testsupport::FakeHttpServer;
using talmo::testsupport::Reply;

constexpr const char* kLatest = "/repos/o/r/releases/latest";

class UpdateCheckTest : public ::testing::Test {
 protected:
  void SetUp() override {
    srv_ = FakeHttpServer::Start();
    opts_.endpoints = ReleaseEndpoints{srv_->url() + "/repos/o/r", srv_->url() + "/o/r/releases"};
    // Only the address is kept, so the clock has to outlive the options; it is declared before
    // them and therefore destroyed after them.
    opts_.clock = &clock_;
    env_.Unset("GITHUB_TOKEN");
    home_ = (dir_.path() / "home").string();
    // Has to be the path that CheckForUpdate derives from the home directory, or the entries
    // written by Cache() would not be found.
    cache_ = home_ + "/update-check.json";
  }
  void Serve(const char* tag) {
    srv_->On("GET", kLatest,
             {Reply::Json(200, std::string(R"({"tag_name":")") + tag + R"(","html_url":"https://h/tag/)" + tag + "\"}")});
  }
  // A cache entry written `hours_ago` before the fake clock's now.
  void Cache(int hours_ago, const char* current, const char* latest) {
    // The URL differs from the ones Serve() gives out, so a result shows whether it came from the
    // cache or the server.
    ASSERT_TRUE(writeUpdateCache(cache_, clock_.Now() - std::chrono::hours(hours_ago), current, latest,
                                 "https://h/cached")
                    .has_value());
  }

  bfs::TempDir dir_{"pellix-update"};
  talmo::testsupport::ScopedEnv env_;
  std::unique_ptr<FakeHttpServer> srv_;
  // This is the instant that appears as checked_at in the golden text below.
  talmo::base::FakeClock clock_{talmo::base::SysTime(std::chrono::seconds(1'800'000'000))};
  CheckOptions opts_;
  std::string home_, cache_;
};

TEST_F(UpdateCheckTest, DevelopmentBuildsNeverAsk) {
  Serve("v9.0.0");
  for (const char* v : {"", "dev", "0.0.0"}) EXPECT_EQ(CheckForUpdate(Context::Background(), home_, v, opts_), UpdateInfo{});
  EXPECT_EQ(srv_->RequestCount(), 0u);
}

TEST_F(UpdateCheckTest, AskAndWriteTheCache) {
  Serve("v1.10.0");
  UpdateInfo info = CheckForUpdate(Context::Background(), home_, "1.2.3", opts_);
  // The result drops the "v" of the tag, while the cache file keeps it. 1.10.0 is newer than 1.2.3
  // because the parts compare as numbers.
  EXPECT_EQ(info, (UpdateInfo{"1.2.3", "1.10.0", true, "https://h/tag/v1.10.0"}));
  auto bytes = bfs::ReadFile(cache_);
  ASSERT_TRUE(bytes.has_value());
  // Golden: two-space indentation, the tag as given, no final line break.
  EXPECT_EQ(*bytes,
            "{\n"
            "  \"checked_at\": \"2027-01-15T08:00:00Z\",\n"
            "  \"current_at\": \"1.2.3\",\n"
            "  \"latest\": \"v1.10.0\",\n"
            "  \"url\": \"https://h/tag/v1.10.0\"\n"
            "}");
  struct stat st {};
  ASSERT_EQ(::stat(cache_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The home directory did not exist before the check, so writing the cache created it as well.
  ASSERT_EQ(::stat(home_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
}

TEST_F(UpdateCheckTest, TheCacheAnswersOnlyWhileFreshForThisVersionAndShowingAnUpdate) {
  Serve("v1.2.3");
  struct Case {
    const char* name;
    int hours_ago;
    const char* current_at;
    const char* latest;
    bool answers;
  };
  // The entries of 11 and 13 hours lie on either side of the age limit. A fresh entry that shows
  // no update is still asked past, so a release that came out since is noticed at once.
  const Case cases[] = {
      {"fresh, shows an update", 11, "1.2.3", "v1.3.0", true},
      {"fresh, shows none", 11, "1.2.3", "v1.2.3", false},
      {"stale", 13, "1.2.3", "v1.3.0", false},
      {"another version", 1, "1.2.2", "v1.3.0", false},
  };
  for (const auto& c : cases) {
    // Written anew for each case, because a check that asks the server replaces the entry.
    Cache(c.hours_ago, c.current_at, c.latest);
    const size_t before = srv_->RequestCount();
    UpdateInfo info = CheckForUpdate(Context::Background(), home_, "1.2.3", opts_);
    EXPECT_EQ(srv_->RequestCount() - before, c.answers ? 0u : 1u) << c.name;
    if (c.answers) {
      EXPECT_EQ(info, (UpdateInfo{"1.2.3", "1.3.0", true, "https://h/cached"})) << c.name;
    } else {
      EXPECT_EQ(info, (UpdateInfo{"1.2.3", "1.2.3", false, "https://h/tag/v1.2.3"})) << c.name;
    }
  }
}

TEST_F(UpdateCheckTest, FailuresGiveTheEmptyResultAndKeepTheCache) {
  srv_->On("GET", kLatest, {Reply::Json(500, "{}")});
  // At 20 hours the entry is too old to answer, so the server is asked and its 500 reaches the
  // caller as an empty result. The old entry is not used in its place.
  Cache(20, "1.2.3", "v1.0.0");
  const std::string before = *bfs::ReadFile(cache_);
  EXPECT_EQ(CheckForUpdate(Context::Background(), home_, "1.2.3", opts_), UpdateInfo{});
  EXPECT_EQ(*bfs::ReadFile(cache_), before);
  // A cache that does not decode is asked past.
  ASSERT_TRUE(bfs::WriteFile(cache_, "{broken").has_value());
  EXPECT_FALSE(readUpdateCache(cache_).has_value());
}

TEST_F(UpdateCheckTest, BackgroundCheckSendsOneValueAndCloses) {
  Serve("v2.0.0");
  auto task = CheckForUpdateAsync(home_, "1.0.0", opts_);
  auto first = task->results().Receive();
  ASSERT_TRUE(first.has_value());
  EXPECT_TRUE(first->Available);
  EXPECT_EQ(first->Latest, "2.0.0");
  // The second read finds the channel closed, so a reader that loops until there is no value will
  // end.
  EXPECT_FALSE(task->results().Receive().has_value());

  // Nothing to report is still one (empty) value.
  auto dev = CheckForUpdateAsync(home_, "dev", opts_);
  EXPECT_EQ(dev->results().Receive(), std::optional<UpdateInfo>(UpdateInfo{}));
  EXPECT_FALSE(dev->results().Receive().has_value());
}

}  // namespace
}  // namespace pellix::update
