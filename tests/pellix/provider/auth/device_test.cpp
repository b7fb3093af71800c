/*
 * Drives the GitHub Copilot and Kimi device logins end to end against a local fake HTTP server,
 * then checks the Google credentials path and the bounds on token lifetimes. A test scripts the
 * replies for a route, calls a request or poll function with the fixture's environment, and
 * compares the returned token or error text with what the server recorded. Time is simulated: a
 * wait is noted and moves the fake clock at once, so expiry and back-off over many seconds run
 * without sleeping. The script must be set before the call, since the poll sends its first request
 * without waiting.
 */
#include "pellix/provider/auth/device.h"
#include "pellix/provider/auth/oauth.h"

#include <gtest/gtest.h>

#include "support/fake_http_server.h"
#include "support/scoped_env.h"

namespace pellix::provider::auth {
namespace {

using std::chrono::seconds;
using talmo::testsupport::FakeHttpServer;
using talmo::testsupport::RecordedRequest;
using talmo::testsupport::Reply;

// A fixed whole-second instant, so expiry times can be compared exactly rather than within a
// tolerance.
const base::SysTime kStart{seconds(1'800'000'000)};

// A device login against the fake server, on a clock that the waits move forward.
class DeviceTest : public ::testing::Test {
 protected:
  DeviceTest() {
    settings_.github_device_code_url = srv_->url() + "/login/device/code";
    settings_.github_access_token_url = srv_->url() + "/login/oauth/access_token";
    settings_.github_client_id = "gh-client";
    settings_.kimi_device_authorization_url = srv_->url() + "/api/oauth/device_authorization";
    settings_.kimi_token_url = srv_->url() + "/api/oauth/token";
    // The space and the ampersand are there on purpose: the ID arrives intact only if it is
    // form-encoded, as kimi+client%26id.
    settings_.kimi_client_id = "kimi client&id";
    // The environment holds pointers into this fixture, and a copy of it shares the same settings
    // and clock.
    env_.settings = &settings_;
    env_.clock = &clock_;
    // Stands in for sleeping. A finished context fails before anything is recorded, so waits_
    // holds just the waits that went through; advancing the clock is what lets a poll reach its
    // deadline.
    env_.wait = [this](const base::Context& ctx, std::chrono::nanoseconds d) -> base::Result<void> {
      if (ctx.Done()) return base::Fail(*ctx.Err());
      waits_.push_back(std::chrono::duration_cast<seconds>(d));
      clock_.Advance(d);
      return {};
    };
  }

  std::unique_ptr<FakeHttpServer> srv_ = FakeHttpServer::Start();
  Settings settings_;
  // GoogleTest builds a new fixture for each TEST_F, so the clock starts at kStart and waits_
  // starts empty in every one of them.
  base::FakeClock clock_{kStart};
  DeviceLoginEnv env_;
  std::vector<seconds> waits_;
  base::Context ctx_ = base::Context::Background();
};

TEST_F(DeviceTest, GitHubDeviceAuthorization) {
  srv_->On("POST", "/login/device/code",
           {Reply::Json(200, R"({"device_code":"dc","user_code":"AB-CD","verification_uri":"https://v","expires_in":900,"interval":0})")});
  auto a = RequestGitHubCopilotDeviceAuthorization(ctx_, env_);
  ASSERT_TRUE(a) << a.error().Text();
  EXPECT_EQ(a->DeviceCode, "dc");
  EXPECT_EQ(a->UserCode, "AB-CD");
  EXPECT_EQ(a->VerificationURI, "https://v");
  EXPECT_EQ(a->ExpiresIn, 900);
  // The reply said 0, which would mean polling without a pause; the request function replaces it
  // with 5 seconds.
  EXPECT_EQ(a->Interval, 5);
  const RecordedRequest r = srv_->Requests().at(0);
  EXPECT_EQ(r.body, "client_id=gh-client&scope=read%3Auser");
  EXPECT_EQ(r.Header("Content-Type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(r.Header("Accept"), "application/json");
  EXPECT_EQ(r.Header("User-Agent"), "GitHubCopilotChat/0.35.0");

  // Setting the route again replaces its script. The error quotes the body with the surrounding
  // blanks trimmed, so "  busy \n" becomes "busy".
  srv_->On("POST", "/login/device/code", {Reply::Text(503, "  busy \n")});
  auto bad = RequestGitHubCopilotDeviceAuthorization(ctx_, env_);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "github copilot device authorization http 503: busy");
  srv_->On("POST", "/login/device/code", {Reply::Json(200, "[")});
  bad = RequestGitHubCopilotDeviceAuthorization(ctx_, env_);
  ASSERT_FALSE(bad);
  // Just the prefix is compared, because the rest is the JSON parser's own wording.
  EXPECT_TRUE(bad.error().Text().starts_with("parse github copilot device authorization: ")) << bad.error().Text();
}

TEST_F(DeviceTest, GitHubPollWaitsTheIntervalAndSlowsDown) {
  srv_->On("POST", "/login/oauth/access_token",
           {Reply::Json(200, R"({"error":"authorization_pending"})"), Reply::Json(200, R"({"error":"slow_down"})"),
            Reply::Json(400, R"({"error":"whatever"})"), Reply::Json(200, R"({"error":"slow_down"})"),
            Reply::Json(200, R"({"access_token":"gho_x","token_type":"bearer","scope":"read:user"})")});
  // The arguments 0 and 7 are the lifetime and the interval. A lifetime of 0 sets no deadline that
  // this poll meets, although its waits add up to 48 seconds.
  auto t = PollGitHubCopilotDeviceToken(ctx_, "dc", "uc", "https://v", 0, 7, env_);
  ASSERT_TRUE(t) << t.error().Text();
  EXPECT_EQ(t->AccessToken, "gho_x");
  EXPECT_EQ(t->TokenType, "bearer");
  EXPECT_EQ(t->Scope, "read:user");
  EXPECT_EQ(t->ClientID, "gh-client");
  EXPECT_TRUE(t->RefreshToken.empty());
  // GitHub's reply carries no lifetime, so the expiry stays unset; the Kimi poll treats the same
  // omission as expired at once.
  EXPECT_FALSE(t->Expiry);
  // A slow_down adds 5 seconds for good: pending waits 7, slow_down makes it 12, the 400 answer
  // keeps 12, and the second slow_down makes it 17. The fifth answer holds the token, so no wait
  // follows it.
  EXPECT_EQ(waits_, (std::vector<seconds>{seconds(7), seconds(12), seconds(12), seconds(17)}));
  const RecordedRequest r = srv_->Requests().at(0);
  EXPECT_EQ(r.body, "client_id=gh-client&device_code=dc&grant_type=urn%3Aietf%3Aparams%3Aoauth%3Agrant-type%3Adevice_code");
}

TEST_F(DeviceTest, GitHubIntervalZeroMeansFiveSeconds) {
  srv_->On("POST", "/login/oauth/access_token",
           {Reply::Json(200, R"({"error":"authorization_pending"})"), Reply::Json(200, R"({"access_token":"t"})")});
  ASSERT_TRUE(PollGitHubCopilotDeviceToken(ctx_, "dc", "", "", 0, 0, env_));
  EXPECT_EQ(waits_, (std::vector<seconds>{seconds(5)}));
}

TEST_F(DeviceTest, GitHubLoginExpiresAtItsDeadline) {
  // A 400 answer keeps the poll going whatever its code, until the codes' lifetime ends.
  srv_->On("POST", "/login/oauth/access_token", {Reply::Json(400, R"({"error":"access_denied"})")});
  // The lifetime is 12 seconds and the interval 5. The single scripted reply is served again for
  // each later poll.
  auto t = PollGitHubCopilotDeviceToken(ctx_, "dc", "", "", 12, 5, env_);
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().Text(), "github copilot device login expired");
  EXPECT_EQ(srv_->RequestCount(), 3u) << "polls at 0, 5 and 10 s; the check at 15 s ends it";
}

TEST_F(DeviceTest, GitHubFinalAnswers) {
  // Each answer here ends the poll at the first request. An error code with status 200 is final
  // unless it asks for more polling, and an unexpected status is reported by number alone, without
  // its body.
  struct Case {
    Reply reply;
    std::string want;
  };
  const std::vector<Case> cases = {
      {Reply::Json(200, R"({"error":"access_denied","error_description":"the user said no"})"),
       "github copilot token poll: access_denied: the user said no"},
      {Reply::Json(200, R"({"error":"denied\r","error_description":"no\nFORGED: certified commit 0000"})"),
       "github copilot token poll: denied\\x0d: no\\x0aFORGED: certified commit 0000"},
      {Reply::Json(200, "{}"), "github copilot token poll http 200"},
      {Reply::Text(500, " oops\n"), "github copilot token poll http 500"},
      {Reply::Json(201, R"({"access_token":"SECRET"})"), "github copilot token poll http 201"},
  };
  for (const Case& c : cases) {
    srv_->On("POST", "/login/oauth/access_token", {c.reply});
    auto t = PollGitHubCopilotDeviceToken(ctx_, "dc", "", "", 900, 5, env_);
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error().Text(), c.want);
  }
}

TEST_F(DeviceTest, CancellationEndsTheWait) {
  srv_->On("POST", "/login/oauth/access_token", {Reply::Json(200, R"({"error":"authorization_pending"})")});
  auto ctx = base::Context::WithCancel(ctx_);
  DeviceLoginEnv real = env_;
  real.wait = nullptr;  // the real wait, cut short by the cancellation
  // Cancelling after the first request has arrived proves the poll had started. With an interval
  // of 3600 seconds, a wait that ignored the context would hang the test for an hour. The jthread
  // joins on leaving the scope, before ctx, which it uses by reference, is destroyed.
  std::jthread canceller([&] {
    srv_->WaitForRequests(1);
    ctx.Cancel();
  });
  auto t = PollGitHubCopilotDeviceToken(ctx, "dc", "", "", 0, 3600, real);
  ASSERT_FALSE(t);
  EXPECT_TRUE(t.error().Is(base::ErrorKind::kCanceled)) << t.error().Text();
}

TEST_F(DeviceTest, KimiDeviceAuthorizationIsFormEncoded) {
  srv_->On("POST", "/api/oauth/device_authorization",
           {Reply::Json(200, R"({"user_code":"U","device_code":"D","verification_uri":"https://k","verification_uri_complete":"https://k?c=U","expires_in":600,"interval":-1})")});
  auto a = RequestKimiDeviceAuthorization(ctx_, env_);
  ASSERT_TRUE(a) << a.error().Text();
  EXPECT_EQ(a->VerificationURIComplete, "https://k?c=U");
  EXPECT_EQ(a->ExpiresIn, 600);
  // A negative interval is replaced by 5 seconds, just as zero is for GitHub.
  EXPECT_EQ(a->Interval, 5);
  const RecordedRequest r = srv_->Requests().at(0);
  EXPECT_EQ(r.body, "client_id=kimi+client%26id");
  EXPECT_EQ(r.Header("User-Agent"), "pellix");

  srv_->On("POST", "/api/oauth/device_authorization", {Reply::Text(500, "down\n")});
  auto bad = RequestKimiDeviceAuthorization(ctx_, env_);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "kimi device authorization http 500: down");
  // The server's words never start a line of their own in the error.
  srv_->On("POST", "/api/oauth/device_authorization", {Reply::Text(500, "down\nFORGED: certified commit 0000\n")});
  // The final newline is trimmed away, while the inner one is escaped as \x0a.
  EXPECT_EQ(RequestKimiDeviceAuthorization(ctx_, env_).error().Text(),
            "kimi device authorization http 500: down\\x0aFORGED: certified commit 0000");
}

TEST_F(DeviceTest, KimiPollGetsAToken) {
  srv_->On("POST", "/api/oauth/token",
           {Reply::Json(400, R"({"error":"authorization_pending"})"), Reply::Json(200, R"({"error":"slow_down"})"),
            Reply::Json(200, R"({"access_token":"kat","refresh_token":"krt","token_type":"Bearer","expires_in":3599.9,"scope":"s"})")});
  KimiDeviceAuthorization a;
  // Unescaped, the & and = in this code would split it into a second form field; the body check
  // below expects d%26c%3D1.
  a.DeviceCode = "d&c=1";
  a.ExpiresIn = 600;
  auto t = PollKimiDeviceToken(ctx_, a, env_);
  ASSERT_TRUE(t) << t.error().Text();
  EXPECT_EQ(t->AccessToken, "kat");
  EXPECT_EQ(t->RefreshToken, "krt");
  EXPECT_EQ(t->ClientID, "kimi client&id");
  ASSERT_TRUE(t->Expiry);
  // Two waits of 5 seconds put the answer at kStart + 10, and 3599.9 is cut to 3599. Counting from
  // the start of the login would give a time 10 seconds too early.
  EXPECT_EQ(t->Expiry->time, kStart + seconds(10) + seconds(3599)) << "whole seconds from the answer";
  // Unlike GitHub's poll, a slow_down here leaves the interval at 5 seconds.
  EXPECT_EQ(waits_, (std::vector<seconds>{seconds(5), seconds(5)}));
  EXPECT_EQ(srv_->Requests().at(0).body,
            "client_id=kimi+client%26id&device_code=d%26c%3D1&grant_type=urn%3Aietf%3Aparams%3Aoauth%3Agrant-type%3Adevice_code");
}

TEST_F(DeviceTest, KimiTokenWithoutLifetimeIsExpiredAtOnce) {
  srv_->On("POST", "/api/oauth/token", {Reply::Json(200, R"({"access_token":"kat"})")});
  auto t = PollKimiDeviceToken(ctx_, KimiDeviceAuthorization{.DeviceCode = "d"}, env_);
  ASSERT_TRUE(t);
  ASSERT_TRUE(t->Expiry);
  EXPECT_EQ(t->Expiry->time, kStart);
  // An expiry equal to the current time already counts as expired.
  EXPECT_TRUE(t->Expired(clock_.Now()));
}

TEST_F(DeviceTest, KimiDeniedOrExpiredCodesEndThePoll) {
  for (const char* code : {"access_denied", "expired_token"}) {
    // These codes are final under both statuses, whereas GitHub's poll carries on after a 400 with
    // access_denied.
    for (int status : {400, 200}) {
      SCOPED_TRACE(std::string(code) + " " + std::to_string(status));
      srv_->On("POST", "/api/oauth/token", {Reply::Json(status, std::string(R"({"error":")") + code + R"(","error_description":"d"})")});
      // The server's request count runs on across the loop, so the check is for one more than
      // before, not for a total of one.
      const size_t before = srv_->RequestCount();
      auto t = PollKimiDeviceToken(ctx_, KimiDeviceAuthorization{.DeviceCode = "d", .ExpiresIn = 600}, env_);
      ASSERT_FALSE(t);
      EXPECT_EQ(t.error().Text(), std::string("kimi token poll: ") + code + ": d");
      EXPECT_EQ(srv_->RequestCount(), before + 1);
    }
  }
}

TEST_F(DeviceTest, KimiPollEndsWhenTheCodesExpire) {
  srv_->On("POST", "/api/oauth/token", {Reply::Json(400, R"({"error":"authorization_pending"})")});
  auto t = PollKimiDeviceToken(ctx_, KimiDeviceAuthorization{.DeviceCode = "d", .ExpiresIn = 12}, env_);
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().Text(), "kimi device login expired");
  // Polls go out at 0, 5 and 10 seconds; by 15 the 12-second lifetime is over.
  EXPECT_EQ(srv_->RequestCount(), 3u);
}

TEST_F(DeviceTest, KimiOtherAnswers) {
  srv_->On("POST", "/api/oauth/token", {Reply::Json(200, R"({"error":"server_error","error_description":"x"})")});
  auto t = PollKimiDeviceToken(ctx_, KimiDeviceAuthorization{.DeviceCode = "d"}, env_);
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().Text(), "kimi token poll: server_error: x");
  srv_->On("POST", "/api/oauth/token", {Reply::Text(502, "gateway\n")});
  t = PollKimiDeviceToken(ctx_, KimiDeviceAuthorization{.DeviceCode = "d"}, env_);
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().Text(), "kimi token poll http 502");
  srv_->On("POST", "/api/oauth/token", {Reply::Json(201, R"({"access_token":"SECRET"})")});
  t = PollKimiDeviceToken(ctx_, KimiDeviceAuthorization{.DeviceCode = "d"}, env_);
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().Text(), "kimi token poll http 201") << "a token is never quoted";
}

TEST(GoogleADCTest, PathUnderTheUserConfigDir) {
  talmo::testsupport::ScopedEnv env("XDG_CONFIG_HOME", "/cfg/home");
  auto p = GoogleApplicationDefaultCredentialsPath();
  ASSERT_TRUE(p);
  EXPECT_EQ(*p, "/cfg/home/gcloud/application_default_credentials.json");
  // A relative config directory gives an error instead of a path that would depend on the working
  // directory.
  env.Set("XDG_CONFIG_HOME", "relative");
  EXPECT_FALSE(GoogleApplicationDefaultCredentialsPath());
}

}  // namespace
}  // namespace pellix::provider::auth

namespace pellix::provider::auth {
namespace {

// Lifetimes come from servers: absurd ones are bounded instead of overflowing the clock.
TEST(ReplyLifetimeTest, AbsurdLifetimesAreBounded) {
  const Settings s;
  // 1e300 is beyond any 64-bit integer, 9.2e18 seconds fits one but would overflow as nanoseconds,
  // -5 must not put the expiry before the answer, and 3599.9 is an ordinary value that must pass
  // too.
  for (const char* life : {"1e300", "9.2e18", "-5", "3599.9"}) {
    SCOPED_TRACE(life);
    auto p = JudgeKimiTokenAnswer(200, std::string(R"({"access_token":"a","expires_in":)") + life + "}", kStart, s);
    // The checks run left to right, so nothing is dereferenced before it is known to be there.
    ASSERT_TRUE(p && p->token && p->token->Expiry);
    EXPECT_GE(p->token->Expiry->time, kStart);
    // The upper limit is ten years of 366 days, 3660 days after the answer.
    EXPECT_LE(p->token->Expiry->time, kStart + std::chrono::hours(24 * 366 * 10));
  }
  // The lifetime is the largest signed 64-bit integer. Adding it to the time unbounded would wrap
  // into the past and make a new token look expired.
  auto t = TokenFromReply(200, R"({"access_token":"a","expires_in":9223372036854775807})", "c", kStart);
  ASSERT_TRUE(t && t->Expiry);
  EXPECT_GT(t->Expiry->time, kStart);
  EXPECT_FALSE(t->Expired(kStart));
}

}  // namespace
}  // namespace pellix::provider::auth
