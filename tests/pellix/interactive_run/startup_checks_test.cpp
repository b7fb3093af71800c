/*
 * Runs the startup checks against a local fake HTTP server, with config.json under a temporary
 * home. StartupChecks gets the home, the running version and the endpoints, and hands its results
 * over in two queues, one for updates and one for release notes. The tests register replies and
 * save LastChangelogShown before they build it, since no separate start call follows.
 * DueReleaseNotes and DismissedVersion are also called directly for the development version 0.0.0.
 */
#include <gtest/gtest.h>

#include "base/fs.h"
#include "pellix/cli/config.h"
#include "pellix/cli/home.h"
#include "pellix/interactive_run/hooks.h"
#include "support/fake_http_server.h"
#include "support/scoped_env.h"

namespace pellix::interactive_run {
namespace {

namespace bfs = talmo::base::fs;
using talmo::testsupport::FakeHttpServer;
using talmo::testsupport::Reply;

class StartupChecksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.Set("PELLIX_HOME", (dir_.path() / "home").string());
    // Keeps a token set on the machine that runs the tests out of them.
    env_.Unset("GITHUB_TOKEN");
    srv_ = FakeHttpServer::Start();
    // Built after Start because both addresses come from the running server. The first is the base
    // of the /releases/latest and /releases/tags paths the tests register.
    ep_ = update::ReleaseEndpoints{srv_->url() + "/repos/o/r", srv_->url() + "/o/r/releases"};
  }
  // Saves a fresh Config with this one field set, so a second call replaces the earlier mark and
  // any other key.
  void LastShown(const std::string& v) {
    cli::Config c;
    c.LastChangelogShown = v;
    ASSERT_TRUE(cli::SaveConfig(c).has_value());
  }

  bfs::TempDir dir_{"pellix-startup-checks"};
  talmo::testsupport::ScopedEnv env_;
  std::unique_ptr<FakeHttpServer> srv_;
  update::ReleaseEndpoints ep_;
};

// Each queue carries the one value and is then closed; versions compare by number (1.2.3 < 1.10.0).
TEST_F(StartupChecksTest, UpdateAndReleaseNotesArriveOnceThenTheQueuesClose) {
  srv_->On("GET", "/repos/o/r/releases/latest",
           {Reply::Json(200, R"({"tag_name":"v1.10.0","html_url":"https://h/v1.10.0","body":""})")});
  srv_->On("GET", "/repos/o/r/releases/tags/v1.2.3",
           {Reply::Json(200, R"({"tag_name":"v1.2.3","html_url":"https://h/v1.2.3","body":"## Changelog\n- fixed\n"})")});
  // The mark is older than the running 1.2.3, which makes the notes of 1.2.3 due.
  LastShown("1.2.2");
  StartupChecks checks(cli::PellixHome(), "1.2.3", ep_);
  auto up = checks.updates()->Receive();
  ASSERT_TRUE(up.has_value());
  EXPECT_EQ(*up, (modes::UpdateInfo{.Current = "1.2.3", .Latest = "1.10.0", .Available = true, .URL = "https://h/v1.10.0"}));
  EXPECT_FALSE(checks.updates()->Receive().has_value());
  auto notes = checks.releaseNotes()->Receive();
  ASSERT_TRUE(notes.has_value());
  // The body loses its heading and its last line break: "## Changelog\n- fixed\n" arrives as "-
  // fixed".
  EXPECT_EQ(*notes, (modes::ChangelogPayload{.Version = "1.2.3", .Body = "- fixed", .URL = "https://h/v1.2.3"}));
  EXPECT_FALSE(checks.releaseNotes()->Receive().has_value());
}

// A first run records its version and shows nothing; a failed check delivers the empty result.
TEST_F(StartupChecksTest, FirstRunSeedsTheVersionAndShowsNothing) {
  srv_->On("GET", "/repos/o/r/releases/latest", {Reply::Json(500, "{}")});
  StartupChecks checks(cli::PellixHome(), "1.2.3", ep_);
  EXPECT_FALSE(checks.releaseNotes()->Receive().has_value());
  EXPECT_EQ(checks.updates()->Receive(), std::optional<modes::UpdateInfo>(modes::UpdateInfo{}));
  EXPECT_FALSE(checks.updates()->Receive().has_value());
  EXPECT_EQ(cli::LoadConfig().value_or(cli::Config{}).LastChangelogShown, "1.2.3");
  // The missing mark alone decides a first run, so the notes are not even requested.
  EXPECT_EQ(srv_->RequestCount("/repos/o/r/releases/tags/v1.2.3"), 0u);
}

// A development build does not show the same notes again once they were marked as shown.
TEST_F(StartupChecksTest, DevelopmentBuildDoesNotRepeatShownNotes) {
  srv_->On("GET", "/repos/o/r/releases/latest",
           {Reply::Json(200, R"({"tag_name":"v2.0.0","html_url":"https://h/v2","body":"## Changelog\n- new\n"})")});
  LastShown("2.0.0");
  // The latest release is held against the mark, not against 0.0.0: nothing is due with 2.0.0
  // marked, and 2.0.0 is due with 1.9.0 marked.
  EXPECT_FALSE(DueReleaseNotes(talmo::base::Context::Background(), "0.0.0", ep_).has_value());
  LastShown("1.9.0");
  auto due = DueReleaseNotes(talmo::base::Context::Background(), "0.0.0", ep_);
  ASSERT_TRUE(due.has_value());
  EXPECT_EQ(due->Version, "2.0.0");
}

// A development build records the version the dialog showed, or its own when the dialog has none.
// A release build records its own version whatever the dialog showed.
TEST(DismissedVersion, DevelopmentBuildsMarkTheDialogsVersion) {
  EXPECT_EQ(DismissedVersion("0.0.0", "2.0.0"), "2.0.0");
  EXPECT_EQ(DismissedVersion("0.0.0", ""), "0.0.0");
  EXPECT_EQ(DismissedVersion("1.2.3", "2.0.0"), "1.2.3");
}

}  // namespace
}  // namespace pellix::interactive_run
