/*
 * Runs the proof client against fake HTTP servers on the local machine and checks what it sends,
 * what it accepts and when it tries again. The fixture builds a client from a base URL, a bearer
 * callback that counts its calls and a fake sleeper that records the waits. A call then resolves
 * its target, asks for the token on each attempt, sends, and decodes the answer into the result it
 * was given. Client and test share the sleeper, so a test that needs a fresh one or a planned
 * cancellation must set it up before the call.
 */
#include "proofclient/client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "base/time.h"
#include "fake_sleeper.h"
#include "support/fake_http_server.h"

namespace talmo::proofclient {
namespace {

using namespace std::chrono_literals;
using testsupport::FakeHttpServer;
using testsupport::Reply;

// The sample payload of these tests: Into decodes answers into it and JSONBody encodes it, using
// the two functions below.
struct Item {
  std::string Name;
  int64_t Size = 0;
};
// Anything but an object is refused, while unknown or absent keys are accepted: other tests decode
// "{}" and an object with only a name. Name is filled before size is checked, so a failure can
// leave out partly written.
base::Result<void> DecodeJSON(const base::json::Value& v, Item& out) {
  TALMO_TRY(base::json::RequireObject(v, "Item"));
  TALMO_TRY(base::json::DecodeField(v, "name", out.Name));
  TALMO_TRY(base::json::DecodeField(v, "size", out.Size));
  return {};
}
void to_json(base::json::Writer& w, const Item& v) {
  w.BeginObject();
  w.Member("name", v.Name);
  w.Key("size").Int(v.Size);
  w.EndObject();
}

// The waits between six attempts, each twice the one before. Together they make 0.5 + 1 + 2 + 4 +
// 8 = 15.5 seconds.
const std::vector<std::chrono::nanoseconds> kFullSchedule = {500ms, 1s, 2s, 4s, 8s};

class ProofClientTest : public ::testing::Test {
 protected:
  // An empty base_url stands for the fixture's own server. The client receives the sleeper the
  // fixture holds at this moment, so replacing the member later does not affect a client already
  // made. The bearer callback captures this, so the client must not outlive the fixture.
  Client Make(std::string base_url = "", std::string token = "tok-123") {
    Options o;
    o.sleeper = sleeper;
    auto c = New(base_url.empty() ? srv->url() : base_url,
                 [this, token](const base::Context&) -> base::Result<std::string> {
                   ++bearer_calls;
                   return token;
                 },
                 o);
    EXPECT_TRUE(c.has_value()) << c.error().Text();
    return *c;
  }
  // Without an out argument the answer is still decoded, into a scratch item. That differs from
  // passing nullptr to JSON, which skips decoding, so the tests of undecodable answers depend on
  // it.
  base::Result<void> Get(const Client& c, std::string_view path, Item* out = nullptr) {
    Item scratch;
    return c.JSON(ctx, "GET", path, nullptr, Into(out ? *out : scratch), {200});
  }

  std::unique_ptr<FakeHttpServer> srv = FakeHttpServer::Start();
  std::shared_ptr<FakeSleeper> sleeper = std::make_shared<FakeSleeper>();
  std::atomic<int> bearer_calls{0};
  base::Context ctx = base::Context::Background();
};

TEST_F(ProofClientTest, NewRefusesBaseURLsWithoutSchemeOrHost) {
  // "localhost:8080" is in the list because a URL parser takes "localhost" for the scheme, which
  // leaves no host.
  for (std::string bad : {"", "gateway.example", "localhost:8080", "http://", "/api", "http://bad host/"}) {
    auto c = New(bad, nullptr);
    ASSERT_FALSE(c.has_value()) << bad;
    EXPECT_EQ(c.error().Text(), "invalid TALMO gateway URL") << bad;
  }
  auto ok = New("https://gw.example/prefix///", nullptr);
  ASSERT_TRUE(ok.has_value());
  // All trailing slashes are removed from the base, not just one.
  EXPECT_EQ(ok->base().String(), "https://gw.example/prefix");
}

TEST_F(ProofClientTest, PathsResolveAgainstTheBaseByReferenceRules) {
  // Under the plain reference rules, "vuz/x" against "/prefix" would replace the last segment and
  // give "/vuz/x". The expected "/prefix/vuz/x" shows that the base is treated as a directory,
  // although New trims its closing slash.
  auto c = Make(srv->url() + "/prefix/");
  struct Case {
    std::string path, want;
  } cases[] = {
      {"/api/v1/event-bundles/mint", srv->url() + "/api/v1/event-bundles/mint"},  // base path replaced
      {"vuz/x", srv->url() + "/prefix/vuz/x"},                                     // appended
      {"vuz/../other?q=1", srv->url() + "/prefix/other?q=1"},
      {"/objects/" + EscapeID("a/b"), srv->url() + "/objects/a%2Fb"},
      {"/objects/" + EscapeID(".."), srv->url() + "/objects/%2E%2E"},
  };
  for (const auto& cs : cases) {
    auto t = c.Resolve(cs.path);
    ASSERT_TRUE(t.has_value()) << cs.path << ": " << t.error().Text();
    EXPECT_EQ(t->url, cs.want) << cs.path;
    EXPECT_TRUE(t->send_bearer) << cs.path;
  }
  srv->On("GET", "/prefix/vuz/x", {Reply::Json(200, R"({"name":"x"})")});
  Item item;
  ASSERT_TRUE(Get(c, "vuz/x", &item).has_value());
  EXPECT_EQ(item.Name, "x");
}

TEST_F(ProofClientTest, EveryAttemptAsksTheBearerAndSendsTheFixedHeaders) {
  srv->On("GET", "/api/thing", {Reply::Text(503, "busy"), Reply::Json(200, R"({"name":"n","size":3,"extra":[1]})")});
  auto c = Make();
  Item item;
  ASSERT_TRUE(Get(c, "/api/thing", &item).has_value());
  EXPECT_EQ(item.Name, "n");
  EXPECT_EQ(item.Size, 3);
  // One call for the 503 and one for the 200: the token is not kept between attempts, so a retry
  // can pick up a renewed one.
  EXPECT_EQ(bearer_calls.load(), 2);
  auto reqs = srv->Requests();
  ASSERT_EQ(reqs.size(), 2u);
  for (const auto& r : reqs) {
    EXPECT_EQ(r.Header("Authorization"), "Bearer tok-123");
    EXPECT_EQ(r.Header("User-Agent"), "talmo-cli/native-proof");
    // The content type is sent even though this GET has no body.
    EXPECT_EQ(r.Header("Content-Type"), "application/json");
    EXPECT_EQ(r.Header("Accept"), "");
    EXPECT_EQ(r.body, "");
  }
}

TEST_F(ProofClientTest, JSONBodyIsEncodedOnceAndPostIsSentOnce) {
  srv->On("POST", "/api/items", {Reply::Text(503, "down")});
  auto c = Make();
  int encodes = 0;
  Item body{"a<b", 7};
  // The wrapper counts how often the body is produced. A POST gets a single attempt even after a
  // 503, because sending it twice could create the item twice.
  auto r = c.JSON(
      ctx, "POST", "/api/items",
      [&]() {
        ++encodes;
        return JSONBody(body)();
      },
      nullptr, {201});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "proof API 503: down");
  EXPECT_EQ(encodes, 1);
  ASSERT_EQ(srv->RequestCount(), 1u);
  EXPECT_EQ(srv->Requests()[0].body, R"({"name":"a\u003cb","size":7})");
  EXPECT_TRUE(sleeper->waits().empty());

  // A retried method replays the same bytes on every attempt.
  srv->On("PUT", "/api/items", {Reply::Text(500, "x"), Reply::Json(204, "")});
  ASSERT_TRUE(c.JSON(ctx, "PUT", "/api/items", JSONBody(body), nullptr, {204}).has_value());
  auto reqs = srv->Requests();
  // One POST and two PUT attempts, so indexes 1 and 2 are the original PUT and its replay.
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[1].body, reqs[2].body);
}

TEST_F(ProofClientTest, BlankBearerFailsEveryAttemptWithoutSending) {
  // A token of nothing but spaces and tabs counts as missing, as an empty one would.
  auto c = Make("", "  \t ");
  auto r = Get(c, "/api/me");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "missing bearer credential");
  // The first attempt and five retries each ask the bearer again. The failure is retried like a
  // transport error, although no request goes out.
  EXPECT_EQ(bearer_calls.load(), 6);
  EXPECT_EQ(sleeper->waits(), kFullSchedule);
  EXPECT_EQ(sleeper->clock.Now().time_since_epoch(), 15500ms);
  EXPECT_EQ(srv->RequestCount(), 0u);

  bearer_calls = 0;
  auto post = c.JSON(ctx, "POST", "/api/me", nullptr, nullptr, {200});
  ASSERT_FALSE(post.has_value());
  // The missing token does not change the rule for POST: one attempt, and so one question to the
  // bearer.
  EXPECT_EQ(bearer_calls.load(), 1);
}

TEST_F(ProofClientTest, RefusedAnswersBecomeErrorsWithStatusCodeAndMessage) {
  // The code is taken from "error" only when that is a string; in the 422 row it is an object, so
  // the code stays empty and the whole body becomes the message. Text that is not JSON is trimmed
  // and used as the message. A code without a message leaves the text ending in ": ", as in the
  // 409 row.
  struct Case {
    Reply reply;
    std::string text;
    std::string code, message;
    // Of these statuses only 503 is retried, and it uses all six attempts; the 4xx answers are
    // final after one.
    size_t attempts;
  } cases[] = {
      {Reply::Json(400, R"({"error":"bad_request","message":"project missing"})"),
       "proof API 400 bad_request: project missing", "bad_request", "project missing", 1},
      {Reply::Text(404, "  no such proof\n"), "proof API 404: no such proof", "", "no such proof", 1},
      {Reply::Json(409, R"({"error":"conflict"})"), "proof API 409 conflict: ", "conflict", "", 1},
      {Reply::Json(422, R"({"error":{"nested":1}})"), R"(proof API 422: {"error":{"nested":1}})", "",
       R"({"error":{"nested":1}})", 1},
      {Reply::Text(503, "<html>down</html>"), "proof API 503: <html>down</html>", "", "<html>down</html>", 6},
  };
  for (auto& cs : cases) {
    auto server = FakeHttpServer::Start();
    server->On("GET", "/x", {cs.reply});
    auto c = Make(server->url());
    auto r = Get(c, "/x");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Text(), cs.text);
    // Callers add context to errors, so AsAPIError has to find the status, code and message
    // beneath a wrapper.
    auto wrapped = base::Wrap("lookup proof", r.error());
    auto api = AsAPIError(wrapped);
    ASSERT_TRUE(api.has_value()) << cs.text;
    EXPECT_EQ(api->StatusCode, cs.reply.status);
    EXPECT_EQ(api->Code, cs.code);
    EXPECT_EQ(api->Message, cs.message);
    EXPECT_EQ(server->RequestCount(), cs.attempts) << cs.text;
  }
  // The match goes by what the error carries, not by its wording: a plain error with similar text
  // is not an API error.
  EXPECT_FALSE(AsAPIError(base::Error("proof API 404: looks alike")).has_value());
}

TEST_F(ProofClientTest, RetryWaitsFollowTheScheduleAndRetryAfter) {
  struct Case {
    std::string name;
    std::vector<Reply> replies;
    bool ok;
    std::vector<std::chrono::nanoseconds> waits;
  };
  auto with_after = [](int status, std::string after) {
    Reply r = Reply::Text(status, "slow down");
    r.headers.push_back({"Retry-After", std::move(after)});
    return r;
  };
  const Reply ok = Reply::Json(200, "{}");
  // Retry-After replaces one wait but does not restart the schedule. After "429 Retry-After 3" the
  // first wait is 3 s, and the 500 that follows takes the second step, 1 s, not 500 ms. A value of
  // 0 or a date falls back to the schedule. In "503 always" the single reply is repeated for every
  // attempt.
  const Case cases[] = {
      {"503 five times", {Reply::Text(503, "x"), Reply::Text(503, "x"), Reply::Text(503, "x"),
                          Reply::Text(503, "x"), Reply::Text(503, "x"), ok},
       true, kFullSchedule},
      {"503 always", {Reply::Text(503, "x")}, false, kFullSchedule},
      {"429 Retry-After 3", {with_after(429, "3"), Reply::Text(500, "x"), ok}, true, {3s, 1s}},
      {"429 Retry-After 0", {with_after(429, "0"), ok}, true, {500ms}},
      {"429 without Retry-After", {Reply::Text(429, "x"), Reply::Text(429, "x"), ok}, true, {500ms, 1s}},
      {"429 with a date", {with_after(429, "Wed, 21 Oct 2015 07:28:00 GMT"), ok}, true, {500ms}},
      {"Retry-After on a 503 is not used", {with_after(503, "30"), ok}, true, {500ms}},
      {"401 is final", {Reply::Text(401, "who"), ok}, false, {}},
  };
  for (const auto& cs : cases) {
    auto server = FakeHttpServer::Start();
    server->On("GET", "/r", cs.replies);
    // A new sleeper for each row, set before Make, keeps the waits of earlier rows out of the
    // comparison.
    sleeper = std::make_shared<FakeSleeper>();
    auto c = Make(server->url());
    EXPECT_EQ(Get(c, "/r").has_value(), cs.ok) << cs.name;
    EXPECT_EQ(sleeper->waits(), cs.waits) << cs.name;
  }
}

TEST_F(ProofClientTest, ContextEndingDuringAWaitReturnsThePreviousFailure) {
  srv->On("GET", "/r", {Reply::Text(502, "bad gateway")});
  // The context ends in the second wait, after two attempts. The caller gets the 502 rather than a
  // bare cancellation, because it says why the client was waiting.
  sleeper->cancel_at_ = 2;
  auto c = Make();
  auto r = Get(c, "/r");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "proof API 502: bad gateway");
  EXPECT_EQ(srv->RequestCount(), 2u);

  // A context already ended stops the attempt itself, and that is not retried.
  auto done = base::Context::WithCancel(ctx);
  done.Cancel();
  sleeper = std::make_shared<FakeSleeper>();
  auto c2 = Make();
  Item item;
  auto r2 = c2.JSON(done, "GET", "/r", nullptr, Into(item), {200});
  ASSERT_FALSE(r2.has_value());
  EXPECT_TRUE(r2.error().Is(base::ErrorKind::kCanceled));
  EXPECT_TRUE(sleeper->waits().empty());
}

TEST_F(ProofClientTest, AnswersAreCappedAtFourMebibytes) {
  // A JSON string whose document is exactly kMaxResponse bytes, and one byte more.
  const std::string exact = "\"" + std::string(static_cast<size_t>(kMaxResponse) - 2, 'a') + "\"";
  const std::string over = "\"" + std::string(static_cast<size_t>(kMaxResponse) - 1, 'a') + "\"";
  srv->On("GET", "/exact", {Reply::Json(200, exact)});
  srv->On("GET", "/over", {Reply::Json(200, over)});
  auto c = Make();
  std::string got;
  ASSERT_TRUE(c.JSON(ctx, "GET", "/exact", nullptr, Into(got), {200}).has_value());
  EXPECT_EQ(got.size(), static_cast<size_t>(kMaxResponse) - 2);

  auto r = c.JSON(ctx, "GET", "/over", nullptr, Into(got), {200});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "proof API response exceeds configured maximum");
  // An oversized answer is treated as a failed attempt, so the GET is repeated until all six
  // attempts are used.
  EXPECT_EQ(srv->RequestCount("/over"), 6u);

  // A refused answer keeps at most the cap plus one byte as its message.
  srv->On("GET", "/huge-error", {Reply::Text(400, std::string(static_cast<size_t>(kMaxResponse) + 100, 'e'))});
  auto e = c.JSON(ctx, "GET", "/huge-error", nullptr, nullptr, {200});
  ASSERT_FALSE(e.has_value());
  auto api = AsAPIError(e.error());
  ASSERT_TRUE(api.has_value());
  // A refused answer is cut rather than replaced by the size error, so its status still reaches
  // the caller. Of kMaxResponse + 100 bytes sent, kMaxResponse + 1 are kept.
  EXPECT_EQ(api->Message.size(), static_cast<size_t>(kMaxResponse) + 1);
}

TEST_F(ProofClientTest, UndecodableAnswersNameHTMLAndAreRetried) {
  // The newline and spaces in front check that leading white space does not hide the HTML from the
  // check that adds the hint.
  srv->On("GET", "/page", {Reply::Text(200, "\n  <!doctype html><html></html>")});
  srv->On("GET", "/garbage", {Reply::Text(200, "not json")});
  auto c = Make();
  auto r = Get(c, "/page");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(),
            "decode proof API response: invalid character '<' looking for beginning of value (server returned "
            "HTML; verify the URL points to the RERUZODAROV API, not a dashboard or gateway)");
  EXPECT_EQ(srv->RequestCount("/page"), 6u);

  auto g = Get(c, "/garbage");
  ASSERT_FALSE(g.has_value());
  // The text starts with 'n', so the parser expects "null" and stops at the 'o' where 'u' should
  // be. There is no HTML here, so no hint follows.
  EXPECT_EQ(g.error().Text(), "decode proof API response: invalid character 'o' in literal null (expecting 'u')");

  // Without a result the accepted body is read and thrown away, whatever it is.
  EXPECT_TRUE(c.JSON(ctx, "GET", "/page", nullptr, nullptr, {200}).has_value());
}

TEST_F(ProofClientTest, BearerGoesOnlyToTheBaseOrigin) {
  auto other = FakeHttpServer::Start();
  other->On("PUT", "/upload/obj", {Reply::Json(200, "")});
  srv->On("PUT", "/upload/obj", {Reply::Json(200, "")});
  auto c = Make();  // base http://127.0.0.1:PORT

  // The same server named outright gets the token; another origin (another port, or
  // "localhost" for the same address) does not.
  const std::string same = srv->url() + "/upload/obj";
  const std::string foreign_port = other->url() + "/upload/obj";
  const std::string foreign_host = "http://localhost:" + std::to_string(srv->port()) + "/upload/obj";
  for (const std::string& target : {same, foreign_port, foreign_host}) {
    auto r = c.JSON(ctx, "PUT", target, nullptr, nullptr, {200});
    ASSERT_TRUE(r.has_value()) << target << ": " << r.error().Text();
  }
  auto reqs = srv->Requests();
  // The "localhost" target reaches this same server, so it receives two requests: the first with
  // the token, the second without, since the host name differs from that of the base.
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].Header("Authorization"), "Bearer tok-123");
  EXPECT_EQ(reqs[1].Header("Authorization"), "");
  ASSERT_EQ(other->RequestCount(), 1u);
  EXPECT_EQ(other->Requests()[0].Header("Authorization"), "");
  EXPECT_EQ(other->Requests()[0].Header("User-Agent"), "talmo-cli/native-proof");

  // Off this machine a named target must be https; such a target is never sent the token.
  for (std::string refused : {"http://uploads.example/obj", "//uploads.example/obj"}) {
    auto r = c.JSON(ctx, "PUT", refused, nullptr, nullptr, {200});
    ASSERT_FALSE(r.has_value()) << refused;
    // "//uploads.example/obj" takes its scheme from the base, which is http, so both targets end
    // in the same refusal. The text names only the origin and leaves the path out.
    EXPECT_EQ(r.error().Text(), "refusing proof API target http://uploads.example: not https");
  }
  // Only Resolve is called here, so the https target is checked without contacting any host.
  auto https = c.Resolve("https://uploads.example/obj?sig=1");
  ASSERT_TRUE(https.has_value());
  EXPECT_FALSE(https->send_bearer);
  EXPECT_EQ(https->url, "https://uploads.example/obj?sig=1");
}

TEST_F(ProofClientTest, RedirectsAreNotFollowed) {
  auto other = FakeHttpServer::Start();
  other->On("GET", "/steal", {Reply::Json(200, "{}")});
  Reply moved = Reply::Text(302, "");
  moved.headers.push_back({"Location", other->url() + "/steal"});
  srv->On("GET", "/moved", {moved});
  auto c = Make();
  auto r = c.JSON(ctx, "GET", "/moved", nullptr, nullptr, {200});
  ASSERT_FALSE(r.has_value());
  // An unfollowed redirect is just a status outside the accepted list, so it comes back as an API
  // error, with an empty message for the empty body.
  EXPECT_EQ(r.error().Text(), "proof API 302: ");
  EXPECT_EQ(other->RequestCount(), 0u);
}

TEST_F(ProofClientTest, TLSFailureIsATransportErrorAndRetried) {
  auto tls = FakeHttpServer::StartTLS();
  tls->On("GET", "/api/auth/me", {Reply::Json(200, R"({"name":"n"})")});
  auto c = Make(tls->url());  // the test certificate is not trusted
  auto r = Get(c, "/api/auth/me");
  ASSERT_FALSE(r.has_value());
  // The handshake fails before there is any HTTP answer, so there is no status to report. This
  // also means that neither the request nor its token reaches the server, as the count of zero
  // confirms.
  EXPECT_FALSE(AsAPIError(r.error()).has_value());
  EXPECT_NE(r.error().Text().find("certificate"), std::string::npos) << r.error().Text();
  EXPECT_EQ(sleeper->waits(), kFullSchedule);
  EXPECT_EQ(tls->RequestCount(), 0u);

  // These options are built by hand because Make sets only the sleeper and offers no way to pass a
  // CA certificate.
  Options trusted;
  trusted.ca_pem = tls->ca_pem();
  auto ok = New(tls->url(), [](const base::Context&) -> base::Result<std::string> { return "t"; }, trusted);
  ASSERT_TRUE(ok.has_value());
  Item item;
  ASSERT_TRUE(ok->JSON(ctx, "GET", "/api/auth/me", nullptr, Into(item), {200}).has_value());
  EXPECT_EQ(item.Name, "n");
}

// "." and ".." are escaped because as bare segments they would move within the path, while "..."
// has no such meaning and stays. Escaping works byte by byte: "é" is two bytes in UTF-8 and
// becomes %C3%A9. A percent sign is escaped as well, so an ID that already looks escaped is not
// read as something else.
TEST(EscapeIDTest, EscapesAllButTheSegmentSafeBytes) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"proj-1_a.b~c", "proj-1_a.b~c"},
      {"a:b@c&d=e+f$g", "a:b@c&d=e+f$g"},
      {"a/b c", "a%2Fb%20c"},
      {"x?y#z%w,;", "x%3Fy%23z%25w%2C%3B"},
      {"é", "%C3%A9"},
      {".", "%2E"},
      {"..", "%2E%2E"},
      {"...", "..."},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(EscapeID(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace talmo::proofclient
