/*
 * Checks the version helpers and the HTTP calls that ask a release host for its releases. The
 * version tests are plain tables of input and result. The request tests run against a local fake
 * server that records what it receives, so they can check the headers of each request, including
 * those sent while following redirects. GITHUB_TOKEN is read from the environment, which is why
 * the fixture clears it before each test.
 */
#include "pellix/update/release.h"

#include <gtest/gtest.h>

#include "support/fake_http_server.h"
#include "support/scoped_env.h"

namespace pellix::update {
namespace {

using talmo::testsupport::FakeHttpServer;
using talmo::testsupport::Reply;
using talmo::testsupport::ScopedEnv;

TEST(Versions, ComparisonRules) {
  struct Case {
    const char* a;
    const char* b;
    // False covers both equal and greater: "1.2" equals "1.2.0", while "v2.0.0" is above "1.9.9".
    // "1.2.3-rc1" counts as 1.2.0 and so sorts below 1.2.3.
    bool less;
  };
  const Case cases[] = {
      {"1.2.3", "v1.10.0", true},         // numbers, not text
      {"1.2", "1.2.0", false},            // a missing part counts 0
      {"1.2.3 (abc 2026-01-01)", "1.2.3", false},
      {"1.2.3(abc)", "1.2.4", true},
      {"1.2.3-rc1", "1.2.3", true},       // "3-rc1" is no plain number: 0
      {"v2.0.0", "1.9.9", false},
      {"1.2.3.9", "1.2.3", false},        // parts after the third are ignored
      {"dev", "0.0.1", true},
      {"1.2.+3", "1.2.3", true},          // a sign is no plain decimal
  };
  for (const auto& c : cases) EXPECT_EQ(versionLess(c.a, c.b), c.less) << c.a << " < " << c.b;
  EXPECT_EQ(splitVersion("v1.2.3 (x)"), (std::vector<int>{1, 2, 3}));
  // An empty part and a part that is no number both count 0 and keep their place, so later parts
  // do not move up.
  EXPECT_EQ(splitVersion("1..x"), (std::vector<int>{1, 0, 0}));
  EXPECT_EQ(splitVersion(" 1.2"), (std::vector<int>{0, 2}));  // a leading blank does not cut
  EXPECT_EQ(versionOnly("1.2.3 (abc)"), "1.2.3");
  EXPECT_EQ(versionOnly("1.2.3(abc)"), "1.2.3");
  // With nothing before the parenthesis there is no version to keep, so the text comes back whole.
  EXPECT_EQ(versionOnly("(abc)"), "(abc)");
  EXPECT_EQ(semverOnly("1.2.3 (abc)"), "1.2.3");
  // semverOnly needs a blank before the suffix, where versionOnly also cuts at a parenthesis that
  // directly follows the number.
  EXPECT_EQ(semverOnly("1.2.3(abc)"), "1.2.3(abc)");
  EXPECT_EQ(semverOnly(" 1.2.3"), " 1.2.3");
}

class ReleaseAPITest : public ::testing::Test {
 protected:
  void SetUp() override {
    srv_ = FakeHttpServer::Start();
    ep_ = ReleaseEndpoints{srv_->url() + "/repos/o/r", srv_->url() + "/o/r/releases"};
    env_.Unset("GITHUB_TOKEN");
  }
  std::unique_ptr<FakeHttpServer> srv_;
  ReleaseEndpoints ep_;
  ScopedEnv env_;
};

TEST_F(ReleaseAPITest, LatestReleaseSendsTheAPIHeadersAndTheToken) {
  srv_->On("GET", "/repos/o/r/releases/latest",
           {Reply::Json(200, R"({"tag_name":"v1.4.0","html_url":"https://h/r/tag/v1.4.0","draft":false})")});
  auto plain = fetchLatestRelease(talmo::base::Context::Background(), ep_);
  ASSERT_TRUE(plain.has_value()) << plain.error().Text();
  EXPECT_EQ(plain->Tag, "v1.4.0");
  EXPECT_EQ(plain->URL, "https://h/r/tag/v1.4.0");
  // The token is set between two calls on the same endpoints, which shows that it is looked up for
  // each request and not kept from the first.
  env_.Set("GITHUB_TOKEN", "tok123");
  ASSERT_TRUE(fetchLatestRelease(talmo::base::Context::Background(), ep_).has_value());
  auto reqs = srv_->Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].Header("accept"), "application/vnd.github+json");
  EXPECT_EQ(reqs[0].Header("x-github-api-version"), "2022-11-28");
  EXPECT_EQ(reqs[0].Header("authorization"), "");
  EXPECT_EQ(reqs[1].Header("authorization"), "Bearer tok123");
}

TEST_F(ReleaseAPITest, FailuresCarryTheStatusOrTheDecodeError) {
  srv_->On("GET", "/repos/o/r/releases/latest", {Reply::Json(403, R"({"message":"rate limited"})")});
  auto r = fetchLatestRelease(talmo::base::Context::Background(), ep_);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "github api 403");
  // The status is 200, but the tag is a number where text is expected. The error has to name the
  // field, so that it can be told from an HTTP failure.
  srv_->On("GET", "/repos/o/r/releases/tags/v1.0.0", {Reply::Json(200, R"({"tag_name":7})")});
  auto bad = fetchRelease(talmo::base::Context::Background(), "v1.0.0", ep_);
  ASSERT_FALSE(bad.has_value());
  EXPECT_NE(bad.error().Text().find("tag_name"), std::string::npos) << bad.error().Text();
}

// The token is the release host's: a redirect to another origin (here another port) must not
// carry it, while a redirect within the origin keeps it.
TEST_F(ReleaseAPITest, RedirectsCarryTheTokenOnlyWithinTheOrigin) {
  // Both servers are local and differ by port, which is enough to make them two origins.
  auto other = FakeHttpServer::Start();
  other->On("GET", "/asset", {Reply::Text(200, "payload")});
  Reply away = Reply::Text(302, "");
  away.headers = {{"Location", other->url() + "/asset"}};
  srv_->On("GET", "/dl/away", {away});
  Reply here = Reply::Text(302, "");
  // A Location without a host is resolved against the URL that was asked, so this one stays on the
  // first server.
  here.headers = {{"Location", "/dl/final"}};
  srv_->On("GET", "/dl/here", {here});
  srv_->On("GET", "/dl/final", {Reply::Text(200, "same")});
  env_.Set("GITHUB_TOKEN", "secret-token");

  auto r = releaseGet(talmo::base::Context::Background(), srv_->url() + "/dl/away", std::chrono::seconds(5), false);
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "payload");
  ASSERT_EQ(other->Requests().size(), 1u);
  EXPECT_EQ(other->Requests()[0].Header("authorization"), "");

  auto s = releaseGet(talmo::base::Context::Background(), srv_->url() + "/dl/here", std::chrono::seconds(5), false);
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->body, "same");
  // Covers three requests to the first server: /dl/away, /dl/here and the followed /dl/final.
  for (const auto& req : srv_->Requests()) EXPECT_EQ(req.Header("authorization"), "Bearer secret-token") << req.path;
}

TEST_F(ReleaseAPITest, EndlessRedirectsEnd) {
  Reply loop = Reply::Text(302, "");
  loop.headers = {{"Location", "/loop"}};
  srv_->On("GET", "/loop", {loop});
  auto r = releaseGet(talmo::base::Context::Background(), srv_->url() + "/loop", std::chrono::seconds(5), true);
  ASSERT_FALSE(r.has_value());
  // The first request plus ten followed redirects make 11; the next redirect is reported as an
  // error.
  EXPECT_EQ(srv_->RequestCount("/loop"), 11u);
}

}  // namespace
}  // namespace pellix::update
