/*
 * Checks the HTTP layer under the model back ends: which failures are retried, how a streamed
 * response is read and closed, and when certificates are verified. The retry tests pass a request
 * builder that is run anew for each attempt, so counting its calls counts the attempts. The TLS
 * tests use a self-signed server, which a verifying transport must refuse and a non-verifying one
 * must accept. The last tests show how decorations and wrapper clients pass a replaced transport
 * on to the layer that sends.
 */
#include "pellix/provider/http_client.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "pellix/provider/wrappers.h"
#include "support/fake_http_server.h"

namespace pellix::provider {
namespace {

using talmo::testsupport::FakeHttpServer;
using talmo::testsupport::Reply;
namespace base = talmo::base;

// Three attempts have two waits between them; zero for both keeps the retry tests quick.
constexpr RetryDelays kNoWait{std::chrono::milliseconds(0), std::chrono::milliseconds(0)};

// Returns a builder that makes a fresh POST on each call and, if built is given, counts the calls.
// The URL is captured by value, so the caller's string may go away; the counter is held by pointer
// and must outlive the builder.
RequestBuilder Post(const std::string& url, int* built = nullptr) {
  return [url, built]() -> base::Result<http::Request> {
    if (built != nullptr) ++*built;
    http::Request r;
    r.method = "POST";
    r.url = url;
    r.body = "{}";
    return r;
  };
}

// Collects pieces until Read gives nothing. That by itself does not say whether the body ended
// well, which is why a test that cares also looks at Err().
std::string ReadAll(StreamResponse& r) {
  std::string out;
  while (auto piece = r.Read(base::Context::Background())) out += *piece;
  return out;
}

// Separates the replies that are retried (502, 503, 504) from those handed back at once (500, 429,
// 400).
TEST(DoStreamWithRetry, StatusSequences) {
  struct Case {
    const char* name;
    std::vector<int> statuses;
    int want_status;
    size_t want_attempts;
  };
  const std::vector<Case> cases = {
      {"502 then 200 gives the 200", {502, 200}, 200, 2},
      {"503 then 504 then 200", {503, 504, 200}, 200, 3},
      {"500 is returned at once", {500, 200}, 500, 1},
      {"429 is returned at once", {429, 200}, 429, 1},
      {"400 is returned at once", {400, 200}, 400, 1},
  };
  for (const Case& c : cases) {
    auto srv = FakeHttpServer::Start();
    std::vector<Reply> replies;
    // Each body repeats its status, so the body check shows that the text belongs to the reply
    // whose status was returned and not to an earlier attempt.
    for (int s : c.statuses)
      replies.push_back(Reply::Json(s, "{\"status\":" + std::to_string(s) + "}"));
    srv->On("POST", "/v1/messages", replies);
    auto resp = DoStreamWithRetry(base::Context::Background(), http::NewCurlTransport(),
                                  Post(srv->url() + "/v1/messages"), kNoWait);
    ASSERT_TRUE(resp.has_value()) << c.name << ": " << resp.error().Text();
    EXPECT_EQ((*resp)->status(), c.want_status) << c.name;
    EXPECT_EQ(ReadAll(**resp), "{\"status\":" + std::to_string(c.want_status) + "}") << c.name;
    EXPECT_EQ((*resp)->headers().Get("Content-Type"), "application/json") << c.name;
    // For 500 followed by 200 the count must be 1: the waiting 200 is not fetched.
    EXPECT_EQ(srv->RequestCount("/v1/messages"), c.want_attempts) << c.name;
  }
}

TEST(DoStreamWithRetry, ThirdTransientReplyBecomesABareResponse) {
  auto srv = FakeHttpServer::Start();
  // Two blanks and 5000 letters make 5002 bytes, more than the 4096 that are kept. The leading
  // blanks would reveal any trimming.
  std::string body = "  " + std::string(5000, 'x');
  // One reply is listed but three requests are answered, so the server repeats it.
  srv->On("POST", "/v1/messages", {Reply::Text(503, body)});
  int built = 0;
  auto resp = DoStreamWithRetry(base::Context::Background(), http::NewCurlTransport(),
                                Post(srv->url() + "/v1/messages", &built), kNoWait);
  // Running out of attempts on a 503 is still a response and not an error. It is rebuilt from the
  // status and the start of the body, so its headers are gone.
  ASSERT_TRUE(resp.has_value()) << resp.error().Text();
  EXPECT_EQ((*resp)->status(), 503);
  EXPECT_TRUE((*resp)->headers().empty());
  EXPECT_EQ(ReadAll(**resp), body.substr(0, 4096));  // the bytes as read, not trimmed
  EXPECT_FALSE((*resp)->Err().has_value());
  EXPECT_EQ(built, 3);
  EXPECT_EQ(srv->RequestCount(), 3u);
}

// Finds a local port with no listener. Binding to port 0 lets the system pick a free one,
// getsockname reads back which, and closing the socket frees it, so that a connection to it is
// refused.
int ClosedPort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

TEST(DoStreamWithRetry, RefusedConnectionIsTriedThreeTimes) {
  int built = 0;
  std::string url = "http://127.0.0.1:" + std::to_string(ClosedPort()) + "/v1/messages";
  auto resp = DoStreamWithRetry(base::Context::Background(), http::NewCurlTransport(),
                                Post(url, &built), kNoWait);
  ASSERT_FALSE(resp.has_value());
  // A refused connection uses up all three attempts and then comes back as an error, unlike a 503,
  // which comes back as a response.
  EXPECT_EQ(built, 3);
  EXPECT_TRUE(IsTransientConnectError(resp.error())) << resp.error().Text();
}

// A request that cannot be built would fail the same way again, so the builder must run once and
// its error come back unchanged.
TEST(DoStreamWithRetry, BuilderErrorIsReturnedAtOnce) {
  int calls = 0;
  auto resp = DoStreamWithRetry(base::Context::Background(), http::NewCurlTransport(),
                                [&]() -> base::Result<http::Request> {
                                  ++calls;
                                  return base::Fail("encode request: bad");
                                });
  ASSERT_FALSE(resp.has_value());
  EXPECT_EQ(resp.error().Text(), "encode request: bad");
  EXPECT_EQ(calls, 1);
}

TEST(DoStreamWithRetry, CancelDuringTheWaitReturnsTheCancellation) {
  auto srv = FakeHttpServer::Start();
  srv->On("POST", "/v1/messages", {Reply::Json(502, "{}")});
  auto ctx = base::Context::WithCancel(base::Context::Background());
  // Cancels after the server has seen the first request. The thread is declared after srv and ctx,
  // so it is joined before either of them is destroyed.
  std::jthread canceller([&] {
    srv->WaitForRequests(1);
    ctx.Cancel();
  });
  // Ten minutes is far longer than the test should take, so returning promptly shows that the wait
  // itself reacts to the cancellation.
  RetryDelays long_wait{std::chrono::minutes(10), std::chrono::minutes(10)};
  auto resp = DoStreamWithRetry(ctx, http::NewCurlTransport(), Post(srv->url() + "/v1/messages"),
                                long_wait);
  ASSERT_FALSE(resp.has_value());
  EXPECT_TRUE(resp.error().Is(base::ErrorKind::kCanceled)) << resp.error().Text();
  // No second attempt may follow the cancellation.
  EXPECT_EQ(srv->RequestCount(), 1u);
}

TEST(IsTransientConnectError, Table) {
  struct Case {
    base::Error err;
    bool want;
  };
  auto timeout = base::Error("timeout after 5s while connecting", base::ErrorKind::kDeadline);
  // The code is what marks this deadline error as a connection timeout. The table also holds a
  // plain kDeadline error without it, which must not be retried because the caller's own time has
  // run out.
  timeout.WithCode("timeout");
  // Messages are matched without regard to case, as "Connection Refused" shows. The last row is a
  // wrapped cancellation whose text contains "eof": its kind must outweigh the text, or a
  // cancelled call would be retried.
  const std::vector<Case> cases = {
      {base::Error("read tcp: connection reset by peer"), true},
      {base::Error("dial tcp 1.2.3.4:443: Connection Refused"), true},
      {base::Error("write: broken pipe"), true},
      {base::Error("unexpected EOF"), true},
      {base::Error("lookup api.example: no such host"), true},
      {base::Error("net/http: TLS handshake timeout"), true},
      {base::Error("upstream connect error or disconnect/reset before headers"), true},
      {base::Error("connect failed: Couldn't connect to server", base::ErrorKind::kIO), true},
      {base::Error("connection lost: transfer closed", base::ErrorKind::kIO), true},
      {timeout, true},
      {base::Error("invalid URL: bad", base::ErrorKind::kInvalid), false},
      {base::Error("context canceled", base::ErrorKind::kCanceled), false},
      {base::Error("context deadline exceeded", base::ErrorKind::kDeadline), false},
      {base::Wrap("send", base::Error("context canceled: eof", base::ErrorKind::kCanceled)), false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsTransientConnectError(c.err), c.want) << c.err.Text();
}

TEST(StreamResponse, HeadArrivesBeforeTheFirstBodyByte) {
  auto srv = FakeHttpServer::Start();
  Reply reply;
  reply.mode = Reply::Mode::kChunked;
  reply.chunks = {"late"};
  // The first body chunk is held back this long, so a Start that returns promptly must have
  // returned on the head alone.
  reply.chunk_delay = std::chrono::minutes(10);  // ended by the server's shutdown
  srv->On("POST", "/s", {reply});
  // Bounded, so a transport that held the head back until the body fails instead of hanging.
  auto ctx = base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(20));
  auto resp = StreamResponse::Start(ctx, http::NewCurlTransport(),
                                    http::Request{.method = "POST", .url = srv->url() + "/s"});
  ASSERT_TRUE(resp.has_value()) << resp.error().Text();
  EXPECT_EQ((*resp)->status(), 200);
  (*resp)->Close();  // ends the exchange without waiting for the body
  // After Close a read ends at once with nothing, even though the body was never delivered.
  EXPECT_FALSE((*resp)->Read(base::Context::Background()).has_value());
}

// ---- certificate checks ----

TEST(NewHTTPClient, VerifiesByDefaultAndWarnsWhenSwitchedOff) {
  auto srv = FakeHttpServer::StartTLS();
  srv->On("GET", "/ok", {Reply::Json(200, "{}")});
  http::Request req{.url = srv->url() + "/ok"};

  // Capturing starts before the client is made, because the warning is written during
  // construction. The verifying client has to stay silent.
  testing::internal::CaptureStderr();
  HTTPClient verifying = NewHTTPClient(false);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  auto refused = verifying->RoundTrip(base::Context::Background(), req);
  EXPECT_FALSE(refused.has_value());  // self-signed certificate

  testing::internal::CaptureStderr();
  HTTPClient insecure = NewHTTPClient(true);
  std::string warned = testing::internal::GetCapturedStderr();
  EXPECT_NE(warned.find("TLS certificate verification is off"), std::string::npos) << warned;
  auto ok = insecure->RoundTrip(base::Context::Background(), req);
  ASSERT_TRUE(ok.has_value()) << ok.error().Text();
  EXPECT_EQ(ok->status, 200);
  // The switch makes a transport of its own: the shared one still verifies.
  EXPECT_NE(insecure, DefaultHTTPClient());
  // Checked after the insecure client has been used, to show that switching verification off for
  // one client does not leak into the shared one.
  EXPECT_FALSE(DefaultHTTPClient()->RoundTrip(base::Context::Background(), req).has_value());
}

TEST(DecoratedHTTPClient, InsecureBaseKeepsDecorationsButNeverReachesTokenEndpoints) {
  auto srv = FakeHttpServer::StartTLS();
  srv->On("POST", "/v1/chat/completions", {Reply::Json(200, "{}")});
  srv->On("POST", "/copilot_internal/v2/token", {Reply::Json(200, "{\"token\":\"t\"}")});
  const std::string url = srv->url();

  // This decoration changes a copy of the request and passes it on to next, the transport below
  // it.
  DecoratedHTTPClient headers_only;
  headers_only.AddDecoration(
      [](const base::Context& ctx, const http::Request& req, http::Transport& next) {
        http::Request r = req;
        r.headers.Set("Editor-Version", "talmo/1");
        return next.RoundTrip(ctx, r);
      });
  DecoratedHTTPClient token_fetching;
  // This one first fetches a token through TokenHTTPClient() and not through next. That is what
  // keeps the token call on a verifying transport when the base is replaced. The URL is captured
  // by value, since the decoration is stored.
  token_fetching.AddDecoration([url](const base::Context& ctx, const http::Request& req,
                                     http::Transport& next) -> base::Result<http::Response> {
    http::Request tok{.method = "POST", .url = url + "/copilot_internal/v2/token"};
    auto got = TokenHTTPClient()->RoundTrip(ctx, tok);
    if (!got) return base::Fail(base::Wrap("token", got.error()));
    http::Request r = req;
    r.headers.Set("Authorization", "Bearer t");
    return next.RoundTrip(ctx, r);
  });

  // The capture just keeps the expected warning out of the test output.
  testing::internal::CaptureStderr();
  HTTPClient insecure = NewHTTPClient(true);
  testing::internal::GetCapturedStderr();
  // The base is replaced after the decorations were added, and they must still be applied on top
  // of it.
  headers_only.SetBase(insecure);
  token_fetching.SetBase(insecure);

  http::Request chat{.method = "POST", .url = url + "/v1/chat/completions", .body = "{}"};
  auto ok = headers_only.Get()->RoundTrip(base::Context::Background(), chat);
  ASSERT_TRUE(ok.has_value()) << ok.error().Text();
  // Success against the self-signed server shows that the insecure base is in use; the recorded
  // header shows that the decoration ran too.
  EXPECT_EQ(ok->status, 200);
  ASSERT_EQ(srv->RequestCount("/v1/chat/completions"), 1u);
  EXPECT_EQ(srv->Requests().back().Header("Editor-Version"), "talmo/1");

  // The token request still checks the (self-signed) certificate and fails.
  auto refused = token_fetching.Get()->RoundTrip(base::Context::Background(), chat);
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().Text().starts_with("token: ")) << refused.error().Text();
  // The handshake fails before any HTTP request is sent, so the server records no token call. The
  // decoration returns at that point, so the chat count stays at the 1 from the first client.
  EXPECT_EQ(srv->RequestCount("/copilot_internal/v2/token"), 0u);
  EXPECT_EQ(srv->RequestCount("/v1/chat/completions"), 1u);
}

// A back end with a swappable base transport and a decoration of its own over it.
class HoldingClient : public Client, public HTTPClientHolder {
 public:
  std::string Name() const override { return "gemini"; }
  base::Result<EventQueue> Stream(const base::Context&, const Request&) override {
    // The test replaces transports and sends nothing, so a call to Stream would be a mistake and
    // gives an error.
    return base::Fail("unused");
  }
  void SetHTTPClient(HTTPClient h) override { base = std::move(h); }
  // Public so that the test can see which transport is held. It starts as the shared default,
  // which is how an ignored replacement is recognised.
  HTTPClient base = DefaultHTTPClient();
};

TEST(WithHTTPClient, ReachesThroughRenamedClients) {
  auto inner = std::make_shared<HoldingClient>();
  std::shared_ptr<Client> renamed = std::make_shared<RenamedClient>(inner, "vertex");
  HTTPClient h = http::NewCurlTransport();
  // The same outer client comes back, not a new wrapper, while the transport is replaced in the
  // client it wraps.
  EXPECT_EQ(WithHTTPClient(renamed, h), renamed);
  EXPECT_EQ(inner->base, h);

  // Clients without a swappable transport, and absent arguments, change nothing.
  std::shared_ptr<Client> unimpl = std::make_shared<UnimplementedClient>("x", "hint");
  EXPECT_EQ(WithHTTPClient(unimpl, h), unimpl);
  EXPECT_EQ(WithHTTPClient(nullptr, h), nullptr);
  auto other = std::make_shared<HoldingClient>();
  // A null transport must leave the default in place, so that the client is not left without one.
  WithHTTPClient(other, nullptr);
  EXPECT_EQ(other->base, DefaultHTTPClient());
}

}  // namespace
}  // namespace pellix::provider
