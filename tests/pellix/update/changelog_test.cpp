/*
 * Checks how release notes become the changelog shown to the user. Notes are cut down to their
 * changelog section, fetched by version from a fake release server, and the running version is
 * compared with the last shown one kept in the configuration. The fixture points PELLIX_HOME into
 * a temporary directory, so the seeding and marking tests write and reload a configuration file
 * there.
 */
#include "pellix/update/changelog.h"

#include <gtest/gtest.h>

#include "base/fs.h"
#include "pellix/cli/home.h"
#include "support/fake_http_server.h"
#include "support/scoped_env.h"

namespace pellix::update {
namespace {

namespace bfs = talmo::base::fs;
using talmo::base::Context;
using talmo::testsupport::FakeHttpServer;
using talmo::testsupport::Reply;

std::string H(std::string_view heading) { return std::string(kHeadingMarker) + std::string(heading); }

TEST(ExtractChangelog, SectionAndHeadings) {
  // Text before the changelog heading is dropped, but a later heading such as "Later" does not end
  // the section. A bare "#" vanishes with its line, while the blanks around "- one" stay.
  EXPECT_EQ(extractChangelog("Intro\n\n## Changelog\n### Fixes\n  - one  \n\n#\n## Later\nmore"),
            H("Fixes") + "\n  - one  \n\n" + H("Later") + "\nmore");
  // No changelog heading: the whole notes, headings marked.
  EXPECT_EQ(extractChangelog("# Title\ntext\n##  Sub  \n"), H("Title") + "\ntext\n" + H("Sub"));
  EXPECT_EQ(extractChangelog("  ## CHANGELOG  \n\n- a\n"), "- a");
  EXPECT_EQ(extractChangelog("## changelog\n#\n"), "");
}

class ChangelogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.Set("PELLIX_HOME", (dir_.path() / "home").string());
    env_.Unset("GITHUB_TOKEN");
    srv_ = FakeHttpServer::Start();
    ep_ = ReleaseEndpoints{srv_->url() + "/repos/o/r", srv_->url() + "/o/r/releases"};
  }
  // A failed load gives a default Config, so an empty LastChangelogShown can also mean that
  // nothing could be read.
  pellix::cli::Config Load() { return pellix::cli::LoadConfig().value_or(pellix::cli::Config{}); }

  bfs::TempDir dir_{"pellix-changelog"};
  talmo::testsupport::ScopedEnv env_;
  std::unique_ptr<FakeHttpServer> srv_;
  ReleaseEndpoints ep_;
};

TEST_F(ChangelogTest, FetchesTheTagOfTheVersionOrTheLatestForDevelopmentBuilds) {
  srv_->On("GET", "/repos/o/r/releases/tags/v1.3.0",
           {Reply::Json(200, R"({"tag_name":"v1.3.0","html_url":"https://h/v1.3.0","body":"## Changelog\n- fix\r\n"})")});
  srv_->On("GET", "/repos/o/r/releases/latest",
           {Reply::Json(200, R"({"tag_name":"v2.0.0","html_url":"https://h/v2","body":"   \n "})")});
  // The build suffix is cut and "v" put in front to ask for the tag v1.3.0; the line break that
  // ends the body is trimmed from the result.
  auto r = FetchChangelog(Context::Background(), "1.3.0 (build)", ep_);
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(*r, (ChangelogInfo{"1.3.0", "- fix", "https://h/v1.3.0"}));
  auto same = FetchChangelog(Context::Background(), "v1.3.0", ep_);
  ASSERT_TRUE(same.has_value());
  EXPECT_EQ(same->Version, "1.3.0");
  // Empty notes: nothing to show, no error.
  auto latest = FetchChangelog(Context::Background(), "0.0.0", ep_);
  ASSERT_TRUE(latest.has_value());
  EXPECT_EQ(*latest, ChangelogInfo{});
  // Unlike "0.0.0", which asks for the latest release, "dev" and an empty version must send no
  // request, so the count stays put.
  const size_t asked = srv_->RequestCount();
  EXPECT_EQ(*FetchChangelog(Context::Background(), "dev", ep_), ChangelogInfo{});
  EXPECT_EQ(*FetchChangelog(Context::Background(), "", ep_), ChangelogInfo{});
  EXPECT_EQ(srv_->RequestCount(), asked);

  auto missing = FetchChangelog(Context::Background(), "9.9.9", ep_);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Text(), "github api 404");
  // The background form turns the same 404 into one empty value and then closes, so its reader
  // cannot tell a failure from empty notes.
  auto task = FetchChangelogAsync("9.9.9", ep_);
  EXPECT_EQ(task->results().Receive(), std::optional<ChangelogInfo>(ChangelogInfo{}));
  EXPECT_FALSE(task->results().Receive().has_value());
}

TEST_F(ChangelogTest, ShowDecision) {
  pellix::cli::Config cfg;
  EXPECT_FALSE(ShouldShowChangelog("1.3.0", cfg));  // nothing stored: a first run is seeded instead
  cfg.LastChangelogShown = "1.2.0";
  EXPECT_FALSE(ShouldShowChangelog("1.2.0 (abc)", cfg));
  EXPECT_TRUE(ShouldShowChangelog("1.3.0", cfg));
  // The stored version is 1.2.0, so being lower than it does not stop the changelog from showing.
  EXPECT_TRUE(ShouldShowChangelog("0.0.0", cfg));
  EXPECT_FALSE(ShouldShowChangelog("dev", cfg));
  EXPECT_FALSE(ShouldShowChangelog("", cfg));
}

TEST_F(ChangelogTest, SeedThenMark) {
  SeedChangelogVersion("dev");
  EXPECT_EQ(Load().LastChangelogShown, "");
  SeedChangelogVersion("1.2.0 (abc)");
  EXPECT_EQ(Load().LastChangelogShown, "1.2.0");
  SeedChangelogVersion("1.3.0");  // a stored value stays
  EXPECT_EQ(Load().LastChangelogShown, "1.2.0");
  // Marking overwrites the stored 1.2.0, where seeding only fills an empty value.
  ASSERT_TRUE(MarkChangelogShown("1.3.0 (x)").has_value());
  EXPECT_EQ(Load().LastChangelogShown, "1.3.0");
}

TEST_F(ChangelogTest, MarkLeavesAnUndecodableConfigurationAlone) {
  std::filesystem::create_directories(dir_.path() / "home");
  const std::string path = pellix::cli::ConfigPath();
  // The JSON is cut off and cannot be decoded. Marking has to fail here, since writing a new
  // configuration over it would lose what the user had in the file.
  ASSERT_TRUE(bfs::WriteFile(path, "{\"provider\": 5").has_value());
  auto r = MarkChangelogShown("1.3.0");
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().Text().find("parse config"), std::string::npos) << r.error().Text();
  EXPECT_EQ(*bfs::ReadFile(path), "{\"provider\": 5");
}

}  // namespace
}  // namespace pellix::update
