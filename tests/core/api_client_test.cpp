/*
 * Drives the API client against a local fake HTTP server and checks its retries, circuit breaker,
 * decoding, error texts and log lines. The client and FakeSleeper share one fake clock: a back-off
 * is recorded and moves the clock instead of waiting, so tests can state exact delays and step
 * over the breaker's cool-down. A test first sets the replies for a path, then makes calls, then
 * compares the server's request count, the breaker's state and the captured log. Breaker state
 * belongs to one client and one path, so a new client starts with a clean count.
 */
#include "core/api_client.h"

#include <cmath>
#include <cstdio>
#include <limits>
#include <atomic>
#include <mutex>
#include <semaphore>
#include <thread>

#include <gtest/gtest.h>

#include "base/text.h"
#include "service_fixture.h"
#include "support/fake_http_server.h"
#include "support/scoped_env.h"

namespace talmo::core {

using base::json::DecodeField;
using base::json::RequireObject;

// A record written member by member, as service clients write their requests.
struct Probe {
  std::string Name;
  std::string Note;
  int64_t Count = 0;
  double Ratio = 0;
};
// Members come out in the order of these calls, and an empty note is left out altogether.
// RequestsCarryJSONHeadersAndCompactBodies compares the resulting bytes, so a change of order here
// breaks it.
void to_json(base::json::Writer& w, const Probe& p) {
  w.BeginObject();
  w.Member("name", p.Name);
  w.MemberIfNotEmpty("note", p.Note);
  w.Key("count").Int(p.Count);
  w.Key("ratio").Double(p.Ratio);
  w.EndObject();
}

struct Status {
  std::string Network;
  int64_t Height = 0;
};
// The type name given to RequireObject and the field names given to DecodeField show up in error
// texts that ReplyDecoding expects, such as field "height".
base::Result<void> DecodeJSON(const base::json::Value& v, Status& s) {
  TALMO_TRY(RequireObject(v, "Status"));
  TALMO_TRY(DecodeField(v, "network", s.Network));
  TALMO_TRY(DecodeField(v, "height", s.Height));
  return {};
}

namespace {

using namespace std::chrono_literals;
using testsupport::FakeHttpServer;
using testsupport::Reply;

// Records every wait and moves the fake clock instead of sleeping.
class FakeSleeper : public Sleeper {
 public:
  explicit FakeSleeper(std::shared_ptr<base::FakeClock> clock) : clock_(std::move(clock)) {}
  // Records the wait, then moves the shared clock by the same amount, so the time the client sees
  // matches the time it asked to wait. The result is false when the context has ended. The lock
  // covers the whole step, keeping the list and the clock in step when several threads wait.
  bool Sleep(const base::Context& ctx, std::chrono::nanoseconds d) override {
    std::lock_guard lk(mu_);
    waits_.push_back(d);
    if (before_wait_) before_wait_();
    clock_->Advance(d);
    return !ctx.Done();
  }
  // Returns a copy made under the lock, so a test can look at it while another thread adds a wait.
  std::vector<std::chrono::nanoseconds> waits() const {
    std::lock_guard lk(mu_);
    return waits_;
  }
  std::function<void()> before_wait_;

 private:
  std::shared_ptr<base::FakeClock> clock_;
  mutable std::mutex mu_;
  std::vector<std::chrono::nanoseconds> waits_;
};

class APIClientTest : public ::testing::Test {
 protected:
  // Extra options are put after the standard ones, so one of the same kind replaces the fixture's.
  // RetryCounts relies on this to bring in its own sleeper.
  std::unique_ptr<APIClient> Client(std::vector<APIClientOption> extra = {}) {
    std::vector<APIClientOption> opts = {WithClock(clock), WithSleeper(sleeper), WithLogger(log.logger)};
    for (auto& o : extra) opts.push_back(std::move(o));
    return NewAPIClient(srv->url(), std::move(opts));
  }

  std::unique_ptr<FakeHttpServer> srv = FakeHttpServer::Start();
  // Starting from a fixed time makes runs repeatable. The clock must be declared before the
  // sleeper, whose initialiser uses it.
  std::shared_ptr<base::FakeClock> clock = std::make_shared<base::FakeClock>(base::SysTime{});
  std::shared_ptr<FakeSleeper> sleeper = std::make_shared<FakeSleeper>(clock);
  CapturedLog log;
  base::Context ctx = base::Context::Background();
};

TEST_F(APIClientTest, ServerErrorsAreRetriedWithBackoffThenTheBreakerOpens) {
  // One reply is listed, and the server repeats it for as many requests as arrive.
  srv->On("GET", "/status", {Reply::Text(503, "unavailable")});
  auto c = Client();

  auto r = c->Get(ctx, "/status");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "request failed with status 503: unavailable");
  EXPECT_EQ(srv->RequestCount("/status"), 4u);
  // Three retries follow the first attempt and the delay doubles each time. There is no wait after
  // the last attempt, so four requests give three delays.
  EXPECT_EQ(sleeper->waits(), (std::vector<std::chrono::nanoseconds>{200ms, 400ms, 800ms}));
  auto st = c->BreakerState("/status");
  ASSERT_TRUE(st.has_value());
  // Failures are counted per attempt, not per call. Four is one short of the five that open the
  // breaker.
  EXPECT_EQ(st->failures, 4);
  EXPECT_FALSE(st->isOpen);

  // The fifth failed attempt opens the breaker; the call that opened it still makes all attempts.
  EXPECT_FALSE(c->Get(ctx, "/status").has_value());
  // The second call's first attempt is the fifth failure and opens the breaker, yet its three
  // retries are still sent: 4 + 4 = 8. The breaker is thus consulted at the start of a call and
  // not before each retry.
  EXPECT_EQ(srv->RequestCount("/status"), 8u);
  EXPECT_TRUE(c->BreakerState("/status")->isOpen);
  EXPECT_NE(log.Text().find("Circuit breaker opened for /status after 5 failures"), std::string::npos);

  // Open: fails at once and sends nothing, up to and including 30 s after the last failure.
  auto blocked = c->Get(ctx, "/status");
  ASSERT_FALSE(blocked.has_value());
  EXPECT_EQ(blocked.error().Text(), "circuit breaker is open for /status");
  // Neither the blocked call nor the one to /other waits, so exactly 30 s have passed since the
  // last failure. That must still count as open, and one more nanosecond lets a request through.
  clock->Advance(30s);
  EXPECT_FALSE(c->Get(ctx, "/status").has_value());
  EXPECT_EQ(srv->RequestCount("/status"), 8u);
  // Other paths have their own breakers.
  EXPECT_EQ(c->Get(ctx, "/other").error().Text(), "request failed with status 404: not found");

  // After the cool-down the path passes again; a 2xx closes it.
  clock->Advance(1ns);
  // Setting the path again replaces its earlier replies, so the next request gets the 200.
  srv->On("GET", "/status", {Reply::Json(200, "{}")});
  EXPECT_TRUE(c->Get(ctx, "/status").has_value());
  EXPECT_EQ(srv->RequestCount("/status"), 9u);
  EXPECT_FALSE(c->BreakerState("/status")->isOpen);
  EXPECT_EQ(c->BreakerState("/status")->failures, 0);
  std::string text = log.Text();
  EXPECT_NE(text.find("Circuit breaker cooldown period passed for /status, allowing request"), std::string::npos);
  EXPECT_NE(text.find("Circuit breaker reset for /status"), std::string::npos);
}

TEST_F(APIClientTest, WhichStatusesAreRetried) {
  struct Case {
    int status;
    size_t attempts;
  } cases[] = {{400, 1}, {404, 1}, {409, 1}, {429, 4}, {500, 4}, {502, 4}};
  // Every status has its own path and its own client, which keeps request counts and breakers
  // apart.
  for (const Case& cs : cases) {
    std::string path = "/s" + std::to_string(cs.status);
    srv->On("GET", path, {Reply::Text(cs.status, "no")});
    auto c = Client();
    auto r = c->Get(ctx, path);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Text(), "request failed with status " + std::to_string(cs.status) + ": no");
    EXPECT_EQ(srv->RequestCount(path), cs.attempts) << cs.status;
    // A status that is not retried still counts as a failure: 404 gives one, 503-like errors and
    // 429 give four.
    EXPECT_EQ(c->BreakerState(path)->failures, static_cast<int>(cs.attempts));
  }
}

// A refusal's body reaches the user's terminal inside the error: no line feed in it starts a line
// of its own there, and no escape acts on the terminal.
TEST_F(APIClientTest, ARefusalsBodyStaysOnTheErrorsLine) {
  struct Case {
    std::string body;
    std::string shown;
  } cases[] = {
      {"denied\nFORGED: certified commit 0000 with proof sha256:00",
       "denied\\x0aFORGED: certified commit 0000 with proof sha256:00"},
      {"denied\r\x1b[2K\xc2\x9b" "1A ok\n", "denied\\x0d\\x1b[2K\\u009b1A ok"},
      {"  plain  \n", "plain"},
  };
  for (const Case& cs : cases) {
    srv->On("GET", "/refuse", {Reply::Text(400, cs.body)});
    auto r = Client()->Get(ctx, "/refuse");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Text(), "request failed with status 400: " + cs.shown);
  }
}

TEST_F(APIClientTest, SuccessAfterFailuresResetsTheCount) {
  Reply fail = Reply::Text(500, "x");
  // Replies are served in order, so the success comes on the fourth attempt, the last one allowed.
  // Three failures stay below the five that would open the breaker.
  srv->On("GET", "/flaky", {fail, fail, fail, Reply::Json(200, R"({"network":"main","height":7})")});
  auto c = Client();
  Status s;
  ASSERT_TRUE(c->Get(ctx, "/flaky", Into(s)).has_value());
  EXPECT_EQ(s.Network, "main");
  EXPECT_EQ(s.Height, 7);
  // The count returns to zero and does not merely stop growing, so old failures cannot add up with
  // later ones.
  EXPECT_EQ(c->BreakerState("/flaky")->failures, 0);
  EXPECT_FALSE(c->BreakerState("/flaky")->isOpen);
}

TEST_F(APIClientTest, RetryCounts) {
  srv->On("GET", "/down", {Reply::Text(503, "x")});
  struct Case {
    int retries;
    size_t attempts;
  } cases[] = {{0, 1}, {-1, 1}, {-5, 1}, {1, 2}};
  // The server's counter runs on across the cases, so each case compares the increase: 1, 1, 1 and
  // then 2 requests.
  size_t before = 0;
  for (const Case& cs : cases) {
    // A sleeper per case starts with an empty list, so its length is the number of waits in this
    // case alone.
    auto fresh_sleeper = std::make_shared<FakeSleeper>(clock);
    auto c = Client({WithRetries(cs.retries), WithSleeper(fresh_sleeper)});
    auto r = c->Get(ctx, "/down");
    ASSERT_FALSE(r.has_value()) << "a call that was never sent must not succeed";
    EXPECT_EQ(r.error().Text(), "request failed with status 503: x");
    EXPECT_EQ(srv->RequestCount("/down") - before, cs.attempts) << cs.retries;
    EXPECT_EQ(fresh_sleeper->waits().size(), cs.attempts - 1);
    before = srv->RequestCount("/down");
  }
}

// The real sleeper, stretched to a minute so the cancellation surely lands inside the wait;
// tells when a wait has begun.
class StretchedRealSleeper : public Sleeper {
 public:
  // The requested delay is ignored. The signal goes out before the wait starts, so a cancellation
  // can come slightly early, and the real sleeper must then return at once as well.
  bool Sleep(const base::Context& ctx, std::chrono::nanoseconds) override {
    entered_.release();
    return RealSleeper()->Sleep(ctx, std::chrono::minutes(1));
  }
  // Starts at zero, so the canceller blocks until Sleep has been entered. It holds at most one
  // signal, which suits a call that is cancelled in its first wait.
  std::binary_semaphore entered_{0};
};

TEST_F(APIClientTest, CancellingDuringBackoffEndsTheCall) {
  srv->On("GET", "/slow", {Reply::Text(503, "x")});
  base::Context cctx = base::Context::WithCancel(ctx);
  // Real waiting: the back-off must end as soon as the context is cancelled.
  auto stretched = std::make_shared<StretchedRealSleeper>();
  auto c = Client({WithSleeper(stretched)});
  // The thread uses stretched and cctx by reference. Both are declared earlier and so are
  // destroyed after the jthread has joined.
  std::jthread canceller([&] {
    stretched->entered_.acquire();
    cctx.Cancel();
  });
  auto r = c->Get(cctx, "/slow");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "request canceled: context canceled");
  EXPECT_TRUE(r.error().Is(base::ErrorKind::kCanceled));
  // The first attempt was sent and failed, and the cancelled wait kept the second from going out.
  // The cancellation itself adds nothing to the breaker's count, which stays at 1.
  EXPECT_EQ(srv->RequestCount("/slow"), 1u);
  EXPECT_EQ(c->BreakerState("/slow")->failures, 1);
}

TEST_F(APIClientTest, ReplyDecoding) {
  // A body matters when the caller asks for a result: the same HTML passes without one and fails
  // with one. An empty body fails to parse, while null is accepted. Field names match regardless
  // of case, and unknown fields are ignored.
  struct Case {
    const char* body;
    bool with_result;
    const char* error_prefix;  // empty: success
  } cases[] = {
      {"<html>oops</html>", true, "failed to parse response: "},
      {"<html>oops</html>", false, ""},
      {"", true, "failed to parse response: "},
      {R"({"height":"seven"})", true,
       "failed to parse response: field \"height\": json: cannot unmarshal string into value of type int64"},
      {R"({"NETWORK":"m","Height":3,"extra":[1,2]})", true, ""},
      {R"([1,2])", true, "failed to parse response: json: cannot unmarshal array into value of type Status"},
      {"null", true, ""},
  };
  for (const Case& cs : cases) {
    srv->On("GET", "/decode", {Reply::Json(200, cs.body)});
    auto c = Client();
    Status s;
    auto r = cs.with_result ? c->Get(ctx, "/decode", Into(s)) : c->Get(ctx, "/decode");
    if (std::string(cs.error_prefix).empty()) {
      EXPECT_TRUE(r.has_value()) << cs.body << ": " << r.error().Text();
    } else {
      ASSERT_FALSE(r.has_value()) << cs.body;
      EXPECT_TRUE(r.error().Text().starts_with(cs.error_prefix)) << r.error().Text();
      // Decode failures are neither retried nor counted.
      EXPECT_EQ(c->BreakerState("/decode").value_or(circuitBreakerState{}).failures, 0);
    }
  }
  // Two members fit the field when case is ignored. The value under the exact spelling is the one
  // that must be kept.
  srv->On("GET", "/case", {Reply::Json(200, R"({"NETWORK":"upper","network":"exact"})")});
  Status s;
  ASSERT_TRUE(Client()->Get(ctx, "/case", Into(s)).has_value());
  EXPECT_EQ(s.Network, "exact");
}

TEST_F(APIClientTest, RequestsCarryJSONHeadersAndCompactBodies) {
  srv->On("POST", "/report", {Reply::Json(201, "{}")});
  auto c = Client();
  // The text mixes characters that the writer must escape, the empty note checks that the member
  // is dropped, and 1e-7 checks the exponent form of a small number.
  Probe p{"a<b>&\"c\"\n\u2028", "", 3, 1e-7};
  ASSERT_TRUE(c->Post(ctx, "/report", JSONBody(p)).has_value());
  ASSERT_TRUE(c->Post(ctx, "/report", JSONBody(base::json::Value{{"z", 1}, {"a", {{"y", true}, {"b", nullptr}}}}))
                  .has_value());
  // The fake server knows this path for POST only, so the GET ends in 404. That status is not
  // retried, so it adds exactly one request to the list.
  ASSERT_TRUE(c->Get(ctx, "/report?x=1").error().Text().starts_with("request failed with status 404"));
  auto reqs = srv->Requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].body, R"({"name":"a\u003cb\u003e\u0026\"c\"\n\u2028","count":3,"ratio":1e-7})");
  // A json::Value, unlike Probe, is written with its keys sorted: a before z, and b before y
  // inside it.
  EXPECT_EQ(reqs[1].body, R"({"a":{"b":null,"y":true},"z":1})");
  for (const auto& r : reqs) {
    EXPECT_EQ(r.Header("Content-Type"), "application/json");
    EXPECT_EQ(r.Header("Accept"), "application/json");
  }
  EXPECT_EQ(reqs[2].method, "GET");
  EXPECT_EQ(reqs[2].target, "/report?x=1");
}

TEST_F(APIClientTest, BaseURLIsPrefixedVerbatim) {
  // The base URL ends in a slash and the path begins with one. They are joined as they stand, so
  // the server sees two slashes and the reply must be set for that path.
  srv->On("GET", "//double", {Reply::Json(200, "{}")});
  auto c = NewAPIClient(srv->url() + "/", {WithSleeper(sleeper)});
  ASSERT_TRUE(c->Get(ctx, "/double").has_value());
  EXPECT_EQ(srv->Requests().back().target, "//double");
}

TEST_F(APIClientTest, LocalFailuresEndTheCallAtOnce) {
  auto no_scheme = NewAPIClient("127.0.0.1:" + std::to_string(srv->port()), {WithSleeper(sleeper)});
  auto r = no_scheme->Get(ctx, "/x");
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Text().starts_with("failed to create request: parse \"127.0.0.1:")) << r.error().Text();
  EXPECT_TRUE(sleeper->waits().empty());

  auto c = Client();
  // JSON has no way to write NaN, so the body fails to serialise before any connection is made.
  auto bad = c->Post(ctx, "/x", JSONBody(base::json::Value{{"v", std::nan("")}}));
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().Text().starts_with("failed to marshal request body: ")) << bad.error().Text();
  // Called without a path, the count covers all requests, which also shows that the first client
  // sent nothing.
  EXPECT_EQ(srv->RequestCount(), 0u);
}

TEST_F(APIClientTest, RepliesOverTheCap) {
  // The body is 1002 bytes of sound JSON, brackets around blanks, so the cap of 100 is the sole
  // reason for it to fail.
  srv->On("GET", "/big", {Reply::Json(200, "[" + std::string(1000, ' ') + "]")});
  srv->On("GET", "/bigerr", {Reply::Text(400, std::string(1000, 'e'))});
  auto c = Client({WithMaxResponseBytes(100)});
  base::json::Value out;
  auto r = c->Get(ctx, "/big", Into(out));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "failed to read response body: response body larger than 100 bytes");
  EXPECT_TRUE(c->Get(ctx, "/big").has_value());  // not read without a result
  // For an error reply the oversized body is dropped and the status is still reported, so the cap
  // does not hide why the call failed.
  EXPECT_EQ(c->Get(ctx, "/bigerr").error().Text(), "request failed with status 400");
}

TEST_F(APIClientTest, TransportFailures) {
  Reply never;
  never.mode = Reply::Mode::kNeverAnswer;
  srv->On("GET", "/hang", {never});
  auto c = Client({WithTimeout(200ms), WithRetries(1)});
  auto r = c->Get(ctx, "/hang");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "request timeout: timeout after 200ms (whole exchange)");
  // The client's own message wraps the transport's error. The timeout is recognised on that inner
  // cause.
  EXPECT_TRUE(isTimeoutError(*r.error().cause()));
  // One retry makes two requests, so a timeout is retried like a server error.
  EXPECT_EQ(srv->RequestCount("/hang"), 2u);
  EXPECT_NE(log.Text().find("Request failed: GET " + srv->url() + "/hang, Error: timeout after 200ms"),
            std::string::npos);

  // The body is long and is cut off midway. The status had already arrived, so the failure shows
  // up while the body is read, which happens because a result is wanted.
  Reply reset = Reply::Json(200, "{\"network\":\"" + std::string(4000, 'n') + "\"}");
  reset.mode = Reply::Mode::kResetMidBody;
  srv->On("GET", "/reset", {reset});
  Status s;
  auto cut = c->Get(ctx, "/reset", Into(s));
  ASSERT_FALSE(cut.has_value());
  EXPECT_TRUE(cut.error().Text().starts_with("failed to read response body: connection lost")) << cut.error().Text();

  // The port is noted before the server is destroyed. Afterwards nobody listens there and a
  // connection is refused.
  int dead_port = srv->port();
  srv.reset();
  auto gone = NewAPIClient("http://127.0.0.1:" + std::to_string(dead_port), {WithSleeper(sleeper), WithLogger(log.logger)});
  auto refused = gone->Get(ctx, "/x");
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().Text().starts_with("failed to send request: connect failed")) << refused.error().Text();
  // Refused connections count for the breaker too, one for each of the four attempts.
  EXPECT_EQ(gone->BreakerState("/x")->failures, 4);
  EXPECT_FALSE(isTimeoutError(refused.error()));
}

TEST_F(APIClientTest, OneClientServesSeveralTasks) {
  srv->On("GET", "/ok", {Reply::Json(200, R"({"network":"n","height":1})")});
  srv->On("GET", "/bad", {Reply::Text(503, "x")});
  // With no retries there are no waits, so the fake clock stands still and the cool-down cannot
  // pass during the test.
  auto c = Client({WithRetries(0)});
  std::atomic<int> ok{0}, failed{0};
  {
    // The threads join when this vector is destroyed at the end of the block, so the totals below
    // are read after the work is done: 4 tasks of 10 rounds give 40.
    std::vector<std::jthread> tasks;
    for (int t = 0; t < 4; ++t) {
      tasks.emplace_back([&] {
        for (int i = 0; i < 10; ++i) {
          Status s;
          if (c->Get(ctx, "/ok", Into(s)) && s.Height == 1) ++ok;
          // The call fails in either case, by the 503 or by the open breaker, so the number of
          // failures does not depend on timing.
          if (!c->Get(ctx, "/bad")) ++failed;
        }
      });
    }
  }
  EXPECT_EQ(ok.load(), 40);
  EXPECT_EQ(failed.load(), 40);
  // Every attempt that reached the server was counted; the breaker opened at the fifth.
  EXPECT_EQ(c->BreakerState("/bad")->failures, static_cast<int>(srv->RequestCount("/bad")));
  EXPECT_TRUE(c->BreakerState("/bad")->isOpen);
  // Successful calls alone create no breaker entry for a path.
  EXPECT_EQ(c->BreakerState("/ok").has_value(), false);
}

TEST_F(APIClientTest, LogLinesAndRedactedBodies) {
  srv->On("POST", "/login", {Reply::Json(200, R"({"token":"SECRET-REPLY"})")});
  // The first reply fails so that the log also gets an error body and a retry line, and the second
  // ends the call.
  srv->On("POST", "/echo", {Reply::Text(500, "boom"), Reply::Json(200, R"({"ok":1})")});
  auto c = Client();
  base::json::Value out;
  // Redaction is asked for in this one call. The /echo call below goes without it, so its bodies
  // appear in the log.
  ASSERT_TRUE(c->request(ctx, "POST", "/login", JSONBody(base::json::Value{{"password", "SECRET-REQUEST"}}),
                         Into(out), CallOptions{.redact_bodies = true})
                  .has_value());
  ASSERT_TRUE(c->Post(ctx, "/echo", JSONBody(base::json::Value{{"a", 1}}), Into(out)).has_value());
  std::string text = log.Text();
  // Both the password sent and the token received begin with SECRET, so one search covers the
  // request and the reply.
  EXPECT_EQ(text.find("SECRET"), std::string::npos) << text;
  const std::string url = srv->url();
  for (const std::string& line : std::vector<std::string>{
           "Request: POST " + url + "/login",
           "Response: POST " + url + "/login, Status: 200, Time: ",
           "Error response: boom",
           "Retrying request to /echo (attempt 1/3) after 200ms",
           "Response body: {",
       }) {
    EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
  }
}

// A server's body stays on its log line with every control written out: a line feed in it starts
// no line of its own.
TEST_F(APIClientTest, ServerBodiesStayOnTheirLogLine) {
  const std::string sent = "boom\nFORGED: certified commit 0000\x1b[2J";
  srv->On("GET", "/refused", {Reply::Text(400, sent)});
  // The line feed stands between two JSON tokens, where blanks are allowed. The body therefore
  // decodes, and the log line for a good reply is tested as well.
  srv->On("GET", "/ok", {Reply::Json(200, "{\"a\":\n\"FORGED: certified commit 0000\"}")});
  auto c = Client();
  base::json::Value out;
  EXPECT_FALSE(c->Get(ctx, "/refused", Into(out)).has_value());
  EXPECT_TRUE(c->Get(ctx, "/ok", Into(out)).has_value());
  const std::string text = log.Text();
  // The line break at the end of the expected text proves that the whole body stands on this one
  // line.
  EXPECT_NE(text.find("Error response: boom\\x0aFORGED: certified commit 0000\\x1b[2J\n"), std::string::npos) << text;
  EXPECT_NE(text.find("Response body: {\"a\":\\x0a\"FORGED: certified commit 0000\"}\n"), std::string::npos) << text;
  for (const auto& line : base::text::Split(text, "\n")) EXPECT_FALSE(line.starts_with("FORGED")) << text;
}

// The line of `text` that holds `msg`, or empty.
std::string LineWith(const std::string& text, const std::string& msg) {
  size_t at = text.find(msg);
  if (at == std::string::npos) return "";
  size_t start = text.rfind('\n', at);
  start = start == std::string::npos ? 0 : start + 1;
  return text.substr(start, text.find('\n', at) - start);
}

TEST_F(APIClientTest, EachLogLineHasItsLevel) {
  srv->On("GET", "/flaky", {Reply::Text(500, "boom"), Reply::Text(500, "boom"), Reply::Text(500, "boom"),
                            Reply::Text(500, "boom"), Reply::Text(500, "boom"), Reply::Json(200, "{}")});
  int dead_port = 0;
  {
    // This server lives just long enough to be given a port. Once it is gone, connecting to that
    // port is refused.
    auto gone = FakeHttpServer::Start();
    dead_port = gone->port();
  }
  auto c = Client();
  base::json::Value out;
  EXPECT_FALSE(c->Get(ctx, "/flaky", Into(out)).has_value());  // four failures
  // This one call logs both the opening and the reset: its first attempt is the fifth failure, and
  // its retry gets the 200.
  EXPECT_TRUE(c->Get(ctx, "/flaky", Into(out)).has_value());  // the fifth opens; the sixth answers 200
  EXPECT_FALSE(c->BreakerState("/flaky")->isOpen);
  clock->Advance(31s);
  auto refused = NewAPIClient("http://127.0.0.1:" + std::to_string(dead_port),
                              {WithSleeper(sleeper), WithLogger(log.logger), WithRetries(0)});
  EXPECT_FALSE(refused->Get(ctx, "/x").has_value());
  // An open breaker that is let through after the cool-down.
  srv->On("GET", "/down", {Reply::Text(503, "d")});
  // Two calls of four attempts each take the path past five failures. After 31 s, more than the 30
  // s cool-down, the third call is let through and logs so, though it fails again.
  EXPECT_FALSE(c->Get(ctx, "/down").has_value());
  EXPECT_FALSE(c->Get(ctx, "/down").has_value());
  clock->Advance(31s);
  EXPECT_FALSE(c->Get(ctx, "/down").has_value());

  const std::string text = log.Text();
  struct Case {
    std::string msg;
    const char* level;
  } cases[] = {
      {"Request: GET " + srv->url() + "/flaky", "DEBU"},
      {"Response: GET " + srv->url() + "/flaky, Status: 500", "DEBU"},
      {"Retrying request to /flaky (attempt 1/3) after 200ms", "DEBU"},
      {"Response body: {}", "DEBU"},
      {"Error response: boom", "ERRO"},
      {"Circuit breaker opened for /flaky after 5 failures", "WARN"},
      {"Circuit breaker reset for /flaky", "INFO"},
      {"Request failed: GET http://127.0.0.1:" + std::to_string(dead_port) + "/x, Error: connect failed", "ERRO"},
      {"Circuit breaker cooldown period passed for /down, allowing request", "INFO"},
  };
  for (const Case& cs : cases) {
    std::string line = LineWith(text, cs.msg);
    ASSERT_FALSE(line.empty()) << cs.msg << "\n" << text;
    // The bracket right after the level makes sure that the level opens the line and is not just
    // found somewhere in the message.
    EXPECT_TRUE(line.starts_with(std::string(cs.level) + "[")) << line;
  }
}

// Answers every request itself, taking `took` on the injected clock, without streaming.
class CannedTransport : public base::http::Transport {
 public:
  CannedTransport(std::shared_ptr<base::FakeClock> clock, std::chrono::nanoseconds took)
      : clock_(std::move(clock)), took_(took) {}
  // Moving the clock inside the call makes the exchange seem to take took_. This works if the
  // client measures with the same clock, which the test passes to both.
  base::Result<base::http::Response> RoundTrip(const base::Context&, const base::http::Request&) override {
    clock_->Advance(took_);
    base::http::Response r;
    r.status = 200;
    r.body = R"({"network":"canned","height":2})";
    return r;
  }

 private:
  std::shared_ptr<base::FakeClock> clock_;
  std::chrono::nanoseconds took_;
};

TEST_F(APIClientTest, ResponseTimeWithATransportThatDoesNotStream) {
  // The clock is moved off its starting point first. The logged time must be the difference, 5.25
  // s less 5 s, so a start time wrongly taken as zero would show up as more than 250ms.
  clock->Advance(5s);
  auto c = Client({WithTransport(std::make_shared<CannedTransport>(clock, 250ms))});
  Status s;
  ASSERT_TRUE(c->Get(ctx, "/canned", Into(s)).has_value());
  EXPECT_EQ(s.Network, "canned");
  EXPECT_NE(log.Text().find("Response: GET " + srv->url() + "/canned, Status: 200, Time: 250ms\n"), std::string::npos)
      << log.Text();
}

TEST_F(APIClientTest, ExtremeLimits) {
  // The largest retry count: still one attempt for a status that is not retried.
  srv->On("GET", "/gone", {Reply::Text(404, "no")});
  // One more than this count does not fit in an int, so a total of attempts computed as retries
  // plus one would overflow and could leave no attempt at all.
  auto many = Client({WithRetries(std::numeric_limits<int>::max())});
  EXPECT_EQ(many->Get(ctx, "/gone").error().Text(), "request failed with status 404: no");
  EXPECT_EQ(srv->RequestCount("/gone"), 1u);

  // A limit below one millisecond is still a limit, not "no limit". The context's deadline is
  // only a backstop so a fault shows as a wrong text rather than a hang.
  Reply never;
  never.mode = Reply::Mode::kNeverAnswer;
  srv->On("GET", "/hang", {never});
  auto tiny = Client({WithTimeout(500us), WithRetries(0)});
  auto r = tiny->Get(base::Context::WithTimeout(ctx, 10s), "/hang");
  ASSERT_FALSE(r.has_value());
  // The limit of 500us is rounded up to 1ms. Rounding down would give zero, which could be taken
  // to mean no limit.
  EXPECT_EQ(r.error().Text(), "request timeout: timeout after 1ms (whole exchange)");
}

TEST_F(APIClientTest, DefaultTransportIgnoresProxySettings) {
  srv->On("GET", "/direct", {Reply::Json(200, "{}")});
  testsupport::ScopedEnv env;
  for (const char* name : {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"}) {
    env.Set(name, "http://127.0.0.1:9");  // nothing listens on the discard port
  }
  // An exception for the local address in these variables would bypass the proxy by itself, and
  // the test would pass without proving anything.
  env.Unset("no_proxy");
  env.Unset("NO_PROXY");
  // The client is made after the variables are set and without a transport of its own, so a
  // default transport that heeded them would go to the dead address and fail.
  auto c = NewAPIClient(srv->url(), {WithSleeper(sleeper), WithRetries(0)});
  auto r = c->Get(ctx, "/direct");
  EXPECT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(srv->RequestCount("/direct"), 1u);
}

}  // namespace
}  // namespace talmo::core
