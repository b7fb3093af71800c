// The device login client against a scripted server on 127.0.0.1, with a fake clock and a
// sleeper that moves it, so the polling schedule is checked without waiting.
#include "cliauth/client.h"

#include <gtest/gtest.h>

#include "base/json.h"
#include "proofclient/fake_sleeper.h"
#include "support/fake_http_server.h"

namespace talmo::cliauth {
namespace {

using std::chrono::seconds;
using testsupport::FakeHttpServer;
using testsupport::Reply;

// Replies are scripted by method and path without the query, so the GET form with "?token=" is
// answered by this route too.
constexpr std::string_view kStatus = "/api/auth/device/status";
constexpr std::string_view kInitiate = "/api/auth/device/initiate";

// The HTTP status is 200 even for a denied or expired login; the outcome of a poll is in the JSON
// body.
Reply Status(std::string body) { return Reply::Json(200, std::move(body)); }

class DeviceLoginTest : public ::testing::Test {
 protected:
  // The client gets a plain pointer to the clock inside the sleeper, so the fixture's sleeper has
  // to outlive each client made here.
  Client Make(std::string url = "") {
    Options o;
    o.clock = &sleeper->clock;
    o.sleeper = sleeper;
    auto c = New(url.empty() ? srv->url() : url, o);
    EXPECT_TRUE(c.has_value()) << c.error().Text();
    return std::move(*c);
  }
  static DeviceAuthorization Auth(int64_t interval = 2, int64_t expires = 300) {
    DeviceAuthorization a;
    // The blank, slash, plus, ampersand and equals sign come out differently in a JSON body and in
    // a URL query, so both encodings can be checked with one code.
    a.DeviceCode = "dev code/+&=";
    a.UserCode = "ABCD-EFGH";
    a.VerificationURIComplete = "https://example.invalid/device?code=ABCD-EFGH";
    a.Interval = interval;
    a.ExpiresIn = expires;
    return a;
  }
  // Gives the requested waits in order, cut to whole seconds; no real time passes.
  std::vector<seconds> Waits() const {
    std::vector<seconds> out;
    for (auto w : sleeper->waits()) out.push_back(std::chrono::duration_cast<seconds>(w));
    return out;
  }

  std::unique_ptr<FakeHttpServer> srv = FakeHttpServer::Start();
  // Each wait moves this object's clock forward, which is how a five-minute expiry is reached at
  // once.
  std::shared_ptr<proofclient::FakeSleeper> sleeper = std::make_shared<proofclient::FakeSleeper>();
  base::Context ctx = base::Context::Background();
};

TEST_F(DeviceLoginTest, NewTrimsTheServerURLAndRefusesOneWithoutSchemeOrHost) {
  // Surrounding blanks, repeated trailing slashes and a base path are all accepted.
  for (std::string ok : {" http://127.0.0.1:1/ ", "http://127.0.0.1:1//", "https://auth.example.invalid/base"}) {
    EXPECT_TRUE(New(ok).has_value()) << ok;
  }
  // A host with a port but no scheme, a scheme without a host and a broken percent escape all give
  // the same message.
  for (std::string bad : {"127.0.0.1:8080", "auth.example.invalid", "", "   ", "http://", "http://%zz"}) {
    auto c = New(bad);
    ASSERT_FALSE(c.has_value()) << bad;
    EXPECT_EQ(c.error().Text(), "invalid TALMO server URL") << bad;
  }
}

TEST_F(DeviceLoginTest, InitiateSendsTheClientNameToTheServerRootAndFillsDefaults) {
  // The reply has neither an interval nor an expiry, so the 2 and 300 seconds expected below are
  // the client's defaults.
  srv->On("POST", std::string(kInitiate),
          {Status(R"({"device_code":"dc","user_code":"UC","verification_uri":"http://v",)"
                  R"("verification_uri_complete":"http://v?c=UC"})")});
  // A path on the server URL is not kept: the routes are absolute on its host.
  auto auth = Make(srv->url() + "/some/base/").Initiate(ctx);
  ASSERT_TRUE(auth.has_value()) << auth.error().Text();
  EXPECT_EQ(auth->DeviceCode, "dc");
  EXPECT_EQ(auth->UserCode, "UC");
  EXPECT_EQ(auth->VerificationURI, "http://v");
  EXPECT_EQ(auth->VerificationURIComplete, "http://v?c=UC");
  EXPECT_EQ(auth->Interval, 2);
  EXPECT_EQ(auth->ExpiresIn, 300);
  auto req = srv->Requests().at(0);
  EXPECT_EQ(req.target, kInitiate);
  EXPECT_EQ(req.body, R"({"client":"talmo-cli"})");
  EXPECT_EQ(req.Header("Content-Type"), "application/json");
}

TEST_F(DeviceLoginTest, InitiateRefusesAnIncompleteAuthorization) {
  // A blank device code counts as missing, the plain verification address does not stand in for
  // the complete one, and an empty body is reported as incomplete rather than as a decoding error.
  for (std::string body : {R"({"device_code":" ","verification_uri_complete":"http://v"})",
                           R"({"device_code":"dc","verification_uri":"http://v"})", ""}) {
    srv->On("POST", std::string(kInitiate), {Status(body)});
    auto auth = Make().Initiate(ctx);
    ASSERT_FALSE(auth.has_value()) << body;
    EXPECT_EQ(auth.error().Text(), "RERUZODAROV returned an incomplete device authorization") << body;
  }
}

TEST_F(DeviceLoginTest, AWebPageOnTheDeviceRouteIsReportedAsMissingRoute) {
  Reply page = Reply::Json(200, "<!doctype html><html><body>Welcome</body></html>");
  page.content_type = "text/html; charset=utf-8";
  Reply angle = Reply::Json(200, "  \n<html>");  // JSON content type, but a page all the same
  Reply plain = Reply::Text(200, "not json");
  // The address is printed without the trailing slash that is passed to Make below.
  const std::string html_msg = "RERUZODAROV endpoint " + srv->url() +
                               " returned HTML instead of JSON; this network does not expose the "
                               "device-authentication route";
  struct Case {
    Reply reply;
    std::string want;
  } cases[] = {{page, html_msg}, {angle, html_msg}, {plain, "decode RERUZODAROV authentication response: "}};
  for (const auto& c : cases) {
    srv->On("POST", std::string(kInitiate), {c.reply});
    auto auth = Make(srv->url() + "/").Initiate(ctx);
    ASSERT_FALSE(auth.has_value());
    // Only the start is compared, since the JSON parser's own words follow the colon in the third
    // case.
    EXPECT_TRUE(auth.error().Text().starts_with(c.want)) << auth.error().Text();
  }
}

TEST_F(DeviceLoginTest, RefusedAnswersCarryTheBestDetail) {
  // The detail is the trimmed "message"; if that is blank, "error" is used, and a body that is not
  // JSON is quoted as it stands. Control characters come out as \x and two hex digits, so a
  // newline becomes "\x0a".
  struct Case {
    Reply reply;
    std::string want;
  } cases[] = {
      {Reply::Json(403, R"({"error":"forbidden","message":"  no device login here "})"), "no device login here"},
      {Reply::Json(400, R"({"error":" bad_client ","message":"  "})"), "bad_client"},
      {Reply::Text(502, "  upstream down\n"), "upstream down"},
      // The server's words never start a line of their own.
      {Reply::Json(403, R"({"message":"no\nFORGED: certified commit 0000\u001b[2J"})"),
       "no\\x0aFORGED: certified commit 0000\\x1b[2J"},
      {Reply::Text(500, "down\r\nFORGED: certified commit 0000"), "down\\x0d\\x0aFORGED: certified commit 0000"},
  };
  for (const auto& c : cases) {
    srv->On("POST", std::string(kInitiate), {c.reply});
    auto auth = Make().Initiate(ctx);
    ASSERT_FALSE(auth.has_value());
    EXPECT_EQ(auth.error().Text(), "RERUZODAROV authentication /api/auth/device/initiate returned " +
                                       std::to_string(c.reply.status) + ": " + c.want);
  }
}

TEST_F(DeviceLoginTest, AnAnswerOverOneMebibyteFailsWhateverItsStatus) {
  // 2 << 20 is 2097152 letters, twice the limit. The quotes make it valid JSON, so size is the
  // only reason to fail, and with status 500 the size is still what gets reported.
  std::string big = "\"" + std::string(2 << 20, 'a') + "\"";
  for (int status : {200, 500}) {
    srv->On("POST", std::string(kInitiate), {Reply::Json(status, big)});
    auto auth = Make().Initiate(ctx);
    ASSERT_FALSE(auth.has_value());
    EXPECT_EQ(auth.error().Text(), "RERUZODAROV authentication response is too large");
  }
}

TEST_F(DeviceLoginTest, ApprovalAfterPendingAndSlowDownFollowsTheStretchedPeriods) {
  // The period starts at 2. The first slow_down has interval 0, so 5 is added for 7; the next has
  // none and gives 12; pending keeps 12. The third names 10, which is taken as it is although it
  // is shorter, and "{}" counts as pending and keeps 10. Approval is recognised despite its blanks
  // and capital, and is not followed by a wait.
  srv->On("POST", std::string(kStatus),
          {Status(R"({"status":"pending"})"), Status(R"({"status":"slow_down","interval":0})"),
           Status(R"({"status":"slow_down"})"), Status(R"({"status":"authorization_pending"})"),
           Status(R"({"status":"slow_down","interval":10})"), Status("{}"),
           Status(R"({"status":"  Approved ","jwt":"eyJ.jwt.sig"})")});
  auto jwt = Make().Poll(ctx, Auth());
  ASSERT_TRUE(jwt.has_value()) << jwt.error().Text();
  EXPECT_EQ(*jwt, "eyJ.jwt.sig");
  EXPECT_EQ(Waits(), (std::vector<seconds>{seconds(2), seconds(7), seconds(12), seconds(12), seconds(10),
                                           seconds(10)}));
  auto reqs = srv->Requests();
  ASSERT_EQ(reqs.size(), 7u);
  EXPECT_EQ(reqs[0].body, R"({"token":"dev code/+\u0026="})");
  EXPECT_EQ(reqs[0].Header("Content-Type"), "application/json");
}

// The server's "error" text is used when there is one; otherwise the message is built from the
// status exactly as sent, which explains the double blank before DENIED. Matching ignores case and
// surrounding blanks, and an approval with a blank token is a failure.
TEST_F(DeviceLoginTest, DenialAndExpiryEndThePollWithTheServersWords) {
  struct Case {
    std::string body;
    std::string want;
  } cases[] = {
      {R"({"status":"denied","error":"the user refused the login"})", "the user refused the login"},
      {R"({"status":" DENIED ","error":""})", "device authorization  DENIED "},
      {R"({"status":"expired"})", "device authorization expired"},
      {R"({"status":"denied","error":"no\nFORGED: certified commit 0000"})", "no\\x0aFORGED: certified commit 0000"},
      {R"({"status":"expired\n"})", "device authorization expired\\x0a"},
      {R"({"status":"approved","jwt":"  "})", "RERUZODAROV approved the login without issuing a token"},
  };
  for (const auto& c : cases) {
    srv->On("POST", std::string(kStatus), {Status(c.body)});
    auto jwt = Make().Poll(ctx, Auth());
    ASSERT_FALSE(jwt.has_value()) << c.body;
    EXPECT_EQ(jwt.error().Text(), c.want);
  }
}

TEST_F(DeviceLoginTest, DefaultsPollEveryTwoSecondsForFiveMinutes) {
  srv->On("POST", std::string(kInitiate), {Status(R"({"device_code":"dc","verification_uri_complete":"http://v"})")});
  // A single scripted reply is served again for every further request, so this login stays pending
  // until it expires.
  srv->On("POST", std::string(kStatus), {Status(R"({"status":"pending"})")});
  Client c = Make();
  auto auth = c.Initiate(ctx);
  ASSERT_TRUE(auth.has_value()) << auth.error().Text();
  auto jwt = c.Poll(ctx, *auth);
  ASSERT_FALSE(jwt.has_value());
  EXPECT_EQ(jwt.error().Text(), "device authorization expired before approval");
  // At 0, 2, ..., 300 seconds.
  EXPECT_EQ(srv->RequestCount(std::string(kStatus)), 151u);
  for (auto w : Waits()) EXPECT_EQ(w, seconds(2));
}

TEST_F(DeviceLoginTest, AnExpiryAlreadyPastAndAShortIntervalAreHandledBeforePolling) {
  // An expiry of -1 lies before the clock's present time, so the poll ends without sending a
  // request.
  auto past = Make().Poll(ctx, Auth(2, -1));
  ASSERT_FALSE(past.has_value());
  EXPECT_EQ(past.error().Text(), "device authorization expired before polling started");
  EXPECT_EQ(srv->RequestCount(), 0u);

  srv->On("POST", std::string(kStatus), {Status(R"({"status":"pending"})"), Status(R"({"status":"approved","jwt":"j"})")});
  // An interval of 0 is raised to 2 seconds; otherwise the loop would ask again without a pause.
  ASSERT_TRUE(Make().Poll(ctx, Auth(0, 60)).has_value());
  EXPECT_EQ(Waits(), std::vector<seconds>{seconds(2)});
}

TEST_F(DeviceLoginTest, AServerThatRefusesThePostFormIsAskedWithGet) {
  srv->On("POST", std::string(kStatus), {Reply::Json(405, R"({"error":"method not allowed"})")});
  srv->On("GET", std::string(kStatus), {Status(R"({"status":"pending"})"), Status(R"({"status":"approved","jwt":"j"})")});
  auto jwt = Make().Poll(ctx, Auth());
  ASSERT_TRUE(jwt.has_value()) << jwt.error().Text();
  EXPECT_EQ(*jwt, "j");
  auto reqs = srv->Requests();
  // Two rounds of one refused POST and one GET each: the refusal is not remembered, so the second
  // round begins with POST again.
  ASSERT_EQ(reqs.size(), 4u);
  EXPECT_EQ(reqs[1].method, "GET");
  // In the query the blank becomes "+", and a real plus has to be written as %2B to stay distinct
  // from it.
  EXPECT_EQ(reqs[1].target, "/api/auth/device/status?token=dev+code%2F%2B%26%3D");
  EXPECT_EQ(reqs[1].body, "");
}

// The fallback to GET is not tied to 405, as a 500 triggers it too. When both forms fail, the
// GET's error is the one returned, and since its path carries the device code the value is masked.
TEST_F(DeviceLoginTest, AStatusRequestFailingInBothFormsEndsThePollWithoutShowingTheDeviceCode) {
  srv->On("POST", std::string(kStatus), {Reply::Json(500, R"({"error":"boom"})")});
  srv->On("GET", std::string(kStatus), {Reply::Json(404, R"({"message":"unknown token"})")});
  auto jwt = Make().Poll(ctx, Auth());
  ASSERT_FALSE(jwt.has_value());
  EXPECT_EQ(jwt.error().Text(),
            "RERUZODAROV authentication /api/auth/device/status?token=REDACTED returned 404: unknown token");
  EXPECT_EQ(srv->RequestCount(), 2u);
  // No wait took place: a failed request ends the poll instead of being tried again at the next
  // tick.
  EXPECT_TRUE(sleeper->waits().empty());
}

TEST_F(DeviceLoginTest, CancellationWhileWaitingEndsThePoll) {
  srv->On("POST", std::string(kStatus), {Status(R"({"status":"pending"})")});
  auto cancel = base::Context::WithCancel(ctx);
  // Cancelled before Poll is called, so the poll fails at its first request and never reaches the
  // sleeper.
  cancel.Cancel();
  auto jwt = Make().Poll(cancel, Auth());
  ASSERT_FALSE(jwt.has_value());
  EXPECT_EQ(jwt.error().Text(), "context canceled");  // the request itself sees the cancellation

  auto waiting = base::Context::WithCancel(ctx);
  srv->On("POST", std::string(kStatus), {Status(R"({"status":"pending"})")});
  // The context ends while the poll waits for its next tick.
  struct CancelOnSleep : core::Sleeper {
    explicit CancelOnSleep(base::Context c) : c(std::move(c)) {}
    base::Context c;
    bool Sleep(const base::Context&, std::chrono::nanoseconds) override {
      c.Cancel();
      // False tells the poll that the wait was cut short, and it then reports the context's error
      // behind its own "wait for" prefix.
      return false;
    }
  };
  Options o;
  o.clock = &sleeper->clock;
  // The sleeper's copy of the context shares its cancellation with the one given to Poll;
  // otherwise Cancel would not show in the error.
  o.sleeper = std::make_shared<CancelOnSleep>(waiting);
  auto client = New(srv->url(), o);
  ASSERT_TRUE(client.has_value());
  auto jwt2 = client->Poll(waiting, Auth());
  ASSERT_FALSE(jwt2.has_value());
  EXPECT_EQ(jwt2.error().Text(), "wait for RERUZODAROV login: context canceled");
}

TEST(RedactedPath, MasksOnlyTheTokenValue) {
  EXPECT_EQ(RedactedPath("/a?token=secret"), "/a?token=REDACTED");
  // Masking runs up to the next "&", so an escaped value goes as a whole and the parameters around
  // it stay readable.
  EXPECT_EQ(RedactedPath("/a?x=1&token=s%20e&y=2"), "/a?x=1&token=REDACTED&y=2");
  EXPECT_EQ(RedactedPath("/a"), "/a");
  // The parameter name has to match in full; "tokens" merely begins with it and is left alone.
  EXPECT_EQ(RedactedPath("/a?tokens=x"), "/a?tokens=x");
}

}  // namespace
}  // namespace talmo::cliauth
