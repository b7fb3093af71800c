/*
 * Sends requests through the libcurl transport to servers on the local machine and checks both
 * what arrives there and what comes back; two tests at the start cover header storage and URL
 * validation without a network. Typically a test scripts replies by method and path on a
 * FakeHttpServer, passes a Request to RoundTrip, and gets either a response or an error with a
 * kind, a code and a text. A transport keeps connections between calls, so the tests of reuse,
 * recovery and concurrency hold on to one. Each test has its own servers; the process environment
 * is the one thing shared, and the proxy test puts it back.
 */
#include "base/http.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>

#include "base/fs.h"
#include "support/fake_http_server.h"
#include "support/loopback_dial.h"

namespace talmo::base::http {
namespace {

using testsupport::FakeHttpServer;
using testsupport::Reply;
using namespace std::chrono_literals;

Context Bg() { return Context::Background(); }

TEST(Headers, OrderedMultimapWithCaseInsensitiveLookup) {
  Headers h;
  h.Add("Set-Cookie", "a=1");
  h.Add("content-type", "text/plain");
  h.Add("SET-COOKIE", "b=2");
  EXPECT_EQ(h.Get("Content-Type"), "text/plain");
  // Values gathers every spelling of the name, in the order the fields were added.
  EXPECT_EQ(h.Values("set-cookie"), (std::vector<std::string>{"a=1", "b=2"}));
  EXPECT_FALSE(h.Get("X-Missing").has_value());
  // Set replaces both cookie fields with a single one, so three fields become two. The new field
  // does not take the old first place, which leaves content-type in front.
  h.Set("Set-Cookie", "c=3");
  ASSERT_EQ(h.size(), 2u);
  EXPECT_EQ(h.begin()->first, "content-type");  // order of the remaining fields kept
  EXPECT_EQ(h.Values("set-cookie"), (std::vector<std::string>{"c=3"}));
}

TEST(ValidateURL, AcceptsOnlyAbsoluteHttpURLs) {
  struct Case {
    const char* url;
    bool ok;
  } cases[] = {
      {"http://127.0.0.1:8080/api", true},
      {"https://example.test", true},
      {"127.0.0.1:8080/api", false},
      {"example.test/api", false},
      {"ftp://example.test/x", false},
      {"file:///etc/passwd", false},
      {"", false},
      {"http://", false},
      {"http://127.0.0.1:8080/a b", false},  // a blank is the caller's to escape
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ValidateURL(c.url).has_value(), c.ok) << c.url;
  }
}

TEST(CurlTransport, SendsRequestAndReadsReply) {
  auto srv = FakeHttpServer::Start();
  Reply r = Reply::Json(201, R"({"ok":true})");
  r.headers = {{"X-Trace", "abc"}};
  srv->On("POST", "/items", {r});
  auto t = NewCurlTransport();
  Request req;
  req.method = "POST";
  req.url = srv->url() + "/items?q=1";
  req.headers.Add("Content-Type", "application/json");
  req.headers.Add("X-Custom", "v");
  req.body = R"({"name":"x"})";
  auto resp = t->RoundTrip(Bg(), req);
  ASSERT_TRUE(resp.has_value()) << resp.error().Text();
  EXPECT_EQ(resp->status, 201);
  EXPECT_EQ(resp->body, R"({"ok":true})");
  EXPECT_EQ(resp->headers.Get("x-trace"), "abc");
  auto got = srv->Requests();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].method, "POST");
  EXPECT_EQ(got[0].target, "/items?q=1");
  EXPECT_EQ(got[0].body, R"({"name":"x"})");
  EXPECT_EQ(got[0].Header("x-custom"), "v");
  EXPECT_EQ(got[0].Header("Content-Type"), "application/json");
  // Nothing the caller did not ask for.
  EXPECT_EQ(got[0].Header("Expect"), "");
  // libcurl adds an Accept field of its own unless told otherwise, so the transport has to
  // suppress it. The recorded request gives an empty string for a field that was not sent.
  EXPECT_EQ(got[0].Header("Accept"), "");
}

// A streamed body goes out in chunks, read from its source as the request is sent.
TEST(CurlTransport, StreamsARequestBodyFromItsSource) {
  auto srv = FakeHttpServer::Start();
  srv->On("PUT", "/objects/a", {Reply::Json(201, "")});
  srv->On("POST", "/objects/b", {Reply::Json(200, "")});
  auto t = NewCurlTransport();
  const std::string payload(100000, 'x');
  // libcurl has separate modes for uploads and for posts; both must give the same chunked framing.
  for (const char* method : {"PUT", "POST"}) {
    size_t pos = 0;
    int calls = 0;
    Request req;
    req.method = method;
    req.url = srv->url() + (std::string(method) == "PUT" ? "/objects/a" : "/objects/b");
    req.headers.Add("Content-Type", "application/octet-stream");
    req.body_source = [&](std::span<char> buf) -> Result<size_t> {
      ++calls;
      // Hands out at most 4096 bytes, bounded by the room in the buffer and by what is left. Once
      // pos reaches the end this returns 0, which ends the body.
      const size_t n = std::min({buf.size(), payload.size() - pos, size_t{4096}});
      std::copy_n(payload.data() + pos, n, buf.data());
      pos += n;
      return n;
    };
    auto resp = t->RoundTrip(Bg(), req);
    ASSERT_TRUE(resp.has_value()) << method << ": " << resp.error().Text();
    auto got = srv->Requests().back();
    EXPECT_EQ(got.method, method);
    EXPECT_EQ(got.body, payload) << method;
    EXPECT_EQ(got.Header("Transfer-Encoding"), "chunked") << method;
    // A source does not tell its length beforehand, so there is no Content-Length to send.
    EXPECT_EQ(got.Header("Content-Length"), "") << method;
    EXPECT_EQ(got.Header("Expect"), "") << method;
    // At 4096 bytes a call, 100000 bytes need at least 25 calls: 24 full ones and one of 1696.
    EXPECT_GT(calls, 20) << "read piece by piece";
  }

  // The source's failure ends the exchange and is its error.
  Request req;
  req.method = "PUT";
  req.url = srv->url() + "/objects/a";
  req.body_source = [](std::span<char>) -> Result<size_t> { return Fail("disk gone", ErrorKind::kIO); };
  auto resp = t->RoundTrip(Bg(), req);
  ASSERT_FALSE(resp.has_value());
  // The source's own text comes through, not libcurl's message about an aborted transfer.
  EXPECT_EQ(resp.error().Text(), "disk gone");
}

// The URL goes out as the caller wrote it: dot segments and doubled slashes are not resolved.
TEST(CurlTransport, SendsThePathAsWritten) {
  auto srv = FakeHttpServer::Start();
  auto t = NewCurlTransport();
  // By default libcurl would turn "/x/../y" into "/y". The last path adds escaped dots, which must
  // be neither decoded nor resolved, and dot segments inside the query.
  for (const char* path : {"/x/../y", "/a/./b//c", "/x/%2e%2e/y?q=/../"}) {
    Request req;
    req.url = srv->url() + path;
    // No route is scripted, as the status does not matter here: it is enough that a reply comes
    // and the target was recorded.
    ASSERT_TRUE(t->RoundTrip(Bg(), req).has_value()) << path;
    EXPECT_EQ(srv->Requests().back().target, path);
  }
}

TEST(CurlTransport, ReusesOneConnectionForSequentialRequests) {
  auto srv = FakeHttpServer::Start();
  srv->On("GET", "/x", {Reply::Json(200, "{}")});
  auto t = NewCurlTransport();
  for (int i = 0; i < 5; ++i) {
    Request req;
    req.url = srv->url() + "/x";
    ASSERT_TRUE(t->RoundTrip(Bg(), req).has_value());
  }
  // Counted at both ends: the server saw one connection and the transport says it opened one. A
  // new transport for each request would defeat this.
  EXPECT_EQ(srv->connections(), 1u);
  EXPECT_EQ(t->connections_opened(), 1u);
}

TEST(CurlTransport, FollowsRedirectsAndReportsOnlyTheFinalReply) {
  auto srv = FakeHttpServer::Start();
  Reply moved = Reply::Text(302, "moved");
  moved.headers = {{"Location", "/new"}};
  srv->On("GET", "/old", {moved});
  srv->On("GET", "/new", {Reply::Json(200, R"({"at":"new"})")});
  std::vector<int> heads;
  Request req;
  req.url = srv->url() + "/old";
  // Called for the final reply alone, so heads ends up holding 200 and not 302 followed by 200.
  req.on_head = [&](int status, const Headers&) { heads.push_back(status); };
  auto r = NewCurlTransport()->RoundTrip(Bg(), req);
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, R"({"at":"new"})");
  EXPECT_EQ(heads, std::vector<int>{200});
  EXPECT_FALSE(r->headers.Has("Location"));

  TransportOptions stay;
  stay.follow_redirects = false;
  // With only the URL set, the method defaults to GET, which is what the route expects.
  auto no = NewCurlTransport(stay)->RoundTrip(Bg(), Request{.url = srv->url() + "/old"});
  ASSERT_TRUE(no.has_value());
  EXPECT_EQ(no->status, 302);
  EXPECT_EQ(no->body, "moved");
}

TEST(CurlTransport, BodyOverTheCapIsAnErrorNotATruncation) {
  auto srv = FakeHttpServer::Start();
  srv->On("GET", "/big", {Reply::Text(200, std::string(1000, 'a'))});
  TransportOptions o;
  // The cap is inclusive: a body of exactly 1000 bytes passes, and the same body fails below under
  // a cap of 999.
  o.limits.max_body_bytes = 1000;
  auto t = NewCurlTransport(o);
  Request req;
  req.url = srv->url() + "/big";
  auto exact = t->RoundTrip(Bg(), req);
  ASSERT_TRUE(exact.has_value());
  EXPECT_EQ(exact->body.size(), 1000u);

  // Starts from the transport's limits so that the cap is the only difference. Limits set on a
  // request take precedence over those of its transport.
  Limits tight = o.limits;
  tight.max_body_bytes = 999;
  req.limits = tight;
  auto over = t->RoundTrip(Bg(), req);
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().code(), "body_too_large");
  EXPECT_TRUE(over.error().Is(ErrorKind::kInvalid));
}

TEST(CurlTransport, PhaseLimitsStopAServerThatNeverAnswers) {
  auto srv = FakeHttpServer::Start();
  Reply never;
  never.mode = Reply::Mode::kNeverAnswer;
  srv->On("GET", "/hang", {never});
  struct Case {
    Limits limits;
    const char* text;
  } cases[] = {
      {{.response_headers = 150ms}, "timeout after 150ms awaiting response headers"},
      {{.total = 150ms}, "timeout after 150ms (whole exchange)"},
  };
  // Both cases run on one transport, so the second also shows that a timed-out exchange leaves it
  // usable.
  auto t = NewCurlTransport();
  for (const Case& c : cases) {
    Request req;
    req.url = srv->url() + "/hang";
    req.limits = c.limits;
    auto r = t->RoundTrip(Bg(), req);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().Is(ErrorKind::kDeadline));
    EXPECT_EQ(r.error().code(), "timeout");
    EXPECT_EQ(r.error().Text(), c.text);
  }
}

TEST(CurlTransport, ConnectionCutMidBodyIsAnErrorAndThePoolRecovers) {
  auto srv = FakeHttpServer::Start();
  Reply drop = Reply::Text(200, std::string(4000, 'x'));
  drop.mode = Reply::Mode::kDropMidBody;
  // Copies the 4000-byte reply and changes only how the connection breaks.
  Reply reset = drop;
  reset.mode = Reply::Mode::kResetMidBody;
  Reply nothing;
  nothing.mode = Reply::Mode::kCloseWithoutReply;
  srv->On("GET", "/nothing", {nothing});
  srv->On("GET", "/drop", {drop});
  srv->On("GET", "/reset", {reset});
  srv->On("GET", "/ok", {Reply::Json(200, "{}")});
  auto t = NewCurlTransport();
  // After each kind of break, a plain request goes through the same transport. It would fail if
  // the broken connection were handed out again.
  for (const char* path : {"/drop", "/reset", "/nothing"}) {
    Request req;
    req.url = srv->url() + path;
    auto r = t->RoundTrip(Bg(), req);
    ASSERT_FALSE(r.has_value()) << path;
    EXPECT_TRUE(r.error().Is(ErrorKind::kIO)) << r.error().Text();
    Request ok;
    ok.url = srv->url() + "/ok";
    auto again = t->RoundTrip(Bg(), ok);
    ASSERT_TRUE(again.has_value()) << again.error().Text();
    EXPECT_EQ(again->status, 200);
  }
}

TEST(CurlTransport, StreamsChunksAsTheyArrive) {
  auto srv = FakeHttpServer::Start();
  Reply sse;
  sse.mode = Reply::Mode::kChunked;
  sse.content_type = "text/event-stream";
  sse.chunks = {"data: 1\n\n", "data: 2\n\n", "data: 3\n\n"};
  sse.chunk_delay = 20ms;
  srv->On("GET", "/events", {sse});
  auto t = NewCurlTransport();
  std::vector<std::string> events;
  int head_status = 0;
  Request req;
  req.url = srv->url() + "/events";
  // The head must arrive before any of the body, hence the check that events is still empty.
  req.on_head = [&](int status, const Headers& h) {
    EXPECT_TRUE(events.empty());
    head_status = status;
    EXPECT_EQ(h.Get("Content-Type"), "text/event-stream");
  };
  req.on_body = [&](std::string_view chunk) {
    // Kept as a string of its own, because a string_view does not own the bytes it shows.
    // Returning true lets the transfer go on.
    events.emplace_back(chunk);
    return true;
  };
  auto r = t->RoundTrip(Bg(), req);
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(head_status, 200);
  // With on_body set, the pieces go to the callback alone and the response's body stays empty.
  EXPECT_TRUE(r->body.empty());
  // Pieces need not match the server's chunks one for one, so they are joined before comparing,
  // and the count below asks for two and not three.
  std::string all;
  for (auto& e : events) all += e;
  EXPECT_EQ(all, "data: 1\n\ndata: 2\n\ndata: 3\n\n");
  EXPECT_GE(events.size(), 2u);  // delivered in pieces, not at the end

  // A consumer that stops early aborts the exchange.
  req.on_head = nullptr;
  // The head callback had to be cleared first: events still holds the first run's pieces, so its
  // check for an empty list would fail.
  req.on_body = [](std::string_view) { return false; };
  auto stopped = t->RoundTrip(Bg(), req);
  ASSERT_FALSE(stopped.has_value());
  EXPECT_EQ(stopped.error().code(), "aborted");
}

TEST(CurlTransport, CancellingTheContextAbortsATransferInFlight) {
  auto srv = FakeHttpServer::Start();
  Reply never;
  never.mode = Reply::Mode::kNeverAnswer;
  srv->On("GET", "/hang", {never});
  auto t = NewCurlTransport();
  Context ctx = Context::WithCancel(Bg());
  std::jthread canceller([&] {
    // Cancels only once the server has the request, so that the transfer is truly in flight.
    srv->WaitForRequests(1);
    ctx.Cancel();
  });
  Request req;
  req.url = srv->url() + "/hang";
  auto r = t->RoundTrip(ctx, req);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(ErrorKind::kCanceled));
  EXPECT_EQ(r.error().Text(), "context canceled");
}

// The kernel completes the TCP connection from the listen backlog, so the client gets as far as
// opening the handshake and then hears nothing.
TEST(CurlTransport, TLSHandshakeLimit) {
  testsupport::LoopbackListener silent;  // never accepts: the handshake never starts
  Request req;
  req.url = "https://127.0.0.1:" + std::to_string(silent.port()) + "/";
  // The connect limit stays far above the handshake's, so only the handshake can run out.
  req.limits = Limits{.connect = 10000ms, .tls_handshake = 150ms};
  auto r = NewCurlTransport()->RoundTrip(Bg(), req);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "TLS handshake timeout after 150ms");
  EXPECT_TRUE(r.error().Is(ErrorKind::kDeadline));
}

TEST(CurlTransport, ConcurrentRequestsShareOneTransport) {
  auto srv = FakeHttpServer::Start();
  srv->On("GET", "/n", {Reply::Json(200, "{}")});
  auto t = NewCurlTransport();
  std::atomic<int> ok{0};
  {
    // The block's end joins the workers, so ok is final when it is read: 6 workers times 20
    // requests make 120. A failed request shows up as a lower count.
    std::vector<std::jthread> workers;
    for (int w = 0; w < 6; ++w) {
      workers.emplace_back([&] {
        for (int i = 0; i < 20; ++i) {
          Request req;
          req.url = srv->url() + "/n";
          if (auto r = t->RoundTrip(Bg(), req); r && r->status == 200) ++ok;
        }
      });
    }
  }
  EXPECT_EQ(ok.load(), 120);
  EXPECT_LE(srv->connections(), 6u);  // at most one per concurrent user, reused after
}

TEST(CurlTransport, RejectsHeaderInjection) {
  auto t = NewCurlTransport();
  Request req;
  req.url = "http://127.0.0.1:1/";
  // Sent as it is, this value would end its line and start a second field named Injected. The
  // error must be kInvalid, unlike the kIO of a failed connection.
  req.headers.Add("X-Evil", "a\r\nInjected: yes");
  auto r = t->RoundTrip(Bg(), req);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(ErrorKind::kInvalid));
}

TEST(CurlTransport, ConnectFailureIsAnIOError) {
  // Bind a port and close it again so nothing listens there.
  int port = 0;
  {
    auto srv = FakeHttpServer::Start();
    port = srv->port();
  }
  auto t = NewCurlTransport();
  Request req;
  req.url = "http://127.0.0.1:" + std::to_string(port) + "/";
  auto r = t->RoundTrip(Bg(), req);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(ErrorKind::kIO)) << r.error().Text();
  EXPECT_TRUE(r.error().Text().starts_with("connect failed: ")) << r.error().Text();
}

TEST(CurlTransport, DecoratorsSeeAndChangeTheRequest) {
  auto srv = FakeHttpServer::Start();
  srv->On("GET", "/v1/me", {Reply::Json(200, "{}")});
  std::shared_ptr<Transport> t = NewCurlTransport();
  // Host rewrite, then a bearer token: the outer step runs first.
  t = Decorate(t, [&](const Context& ctx, const Request& req, Transport& next) {
    Request r = req;
    r.url = srv->url() + req.url.substr(req.url.find("/v1"));
    return next.RoundTrip(ctx, r);
  });
  t = Decorate(t, [](const Context& ctx, const Request& req, Transport& next) {
    Request r = req;
    r.headers.Set("Authorization", "Bearer tok");
    return next.RoundTrip(ctx, r);
  });
  Request req;
  req.url = "https://service.invalid/v1/me";
  auto r = t->RoundTrip(Bg(), req);
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  ASSERT_EQ(srv->RequestCount("/v1/me"), 1u);
  EXPECT_EQ(srv->Requests()[0].Header("Authorization"), "Bearer tok");
}

TEST(CurlTransport, TLSWithTrustedSelfSignedCertificate) {
  auto srv = FakeHttpServer::StartTLS();
  srv->On("GET", "/secure", {Reply::Json(200, R"({"tls":1})")});
  Request req;
  req.url = srv->url() + "/secure";

  // With default options the self-signed certificate is not trusted, so the exchange must fail;
  // the success further down is thus due to ca_pem.
  auto untrusted = NewCurlTransport()->RoundTrip(Bg(), req);
  EXPECT_FALSE(untrusted.has_value());

  TransportOptions o;
  o.ca_pem = srv->ca_pem();
  o.limits.tls_handshake = 5000ms;
  o.limits.connect = 5000ms;
  auto t = NewCurlTransport(o);
  for (int i = 0; i < 3; ++i) {
    auto r = t->RoundTrip(Bg(), req);
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    EXPECT_EQ(r->body, R"({"tls":1})");
  }
  // Three requests share one connection, so only the first pays for a handshake.
  EXPECT_EQ(t->connections_opened(), 1u);
}

TEST(CurlTransport, NoProxyIgnoresTheEnvironment) {
  auto srv = FakeHttpServer::Start();
  srv->On("GET", "/direct", {Reply::Json(200, "{}")});
  const char* old = std::getenv("http_proxy");
  // Copied before setenv, which may invalidate the string that getenv returned. After that, old
  // only tells an unset variable from an empty one.
  std::string saved = old ? old : "";
  setenv("http_proxy", "http://127.0.0.1:9", 1);  // nothing listens on the discard port
  TransportOptions o;
  o.use_environment_proxy = false;
  Request req;
  req.url = srv->url() + "/direct";
  auto r = NewCurlTransport(o)->RoundTrip(Bg(), req);
  // Put back before the assertions, because a failed ASSERT returns at once and would leave the
  // dead proxy in place for later tests.
  if (old) setenv("http_proxy", saved.c_str(), 1); else unsetenv("http_proxy");
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(r->status, 200);
}

TEST(CurlTransport, UnixSocket) {
  fs::TempDir dir("http-unix");
  std::string path = (dir.path() / "api.sock").string();
  int ls = socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(ls, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The path has to fit in sun_path. A longer one would be cut here and no longer match the path
  // given to the transport.
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  ASSERT_EQ(bind(ls, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // Listening starts before the thread does, so the client can connect even if accept has not been
  // called yet.
  ASSERT_EQ(listen(ls, 1), 0);
  std::string seen;
  std::jthread server([&] {
    int c = accept(ls, nullptr, nullptr);
    if (c < 0) return;
    char buf[4096];
    // A GET without a body ends with its blank line, so the head is all there is to wait for.
    while (seen.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = read(c, buf, sizeof buf);
      if (n <= 0) break;
      seen.append(buf, static_cast<size_t>(n));
    }
    // An array and not a pointer, so that sizeof gives its length; the write leaves out the
    // terminating null, which is not part of the reply.
    const char reply[] = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\n[]";
    (void)!write(c, reply, sizeof reply - 1);
    close(c);
  });
  TransportOptions o;
  o.unix_socket_path = path;
  Request req;
  // The connection goes to the socket path, so the host in the URL is not dialled; the URL still
  // supplies the target checked at the end.
  req.url = "http://localhost/v1.41/containers/json";
  auto r = NewCurlTransport(o)->RoundTrip(Bg(), req);
  // Joined before seen is read and before the listening socket is closed, as the thread uses both.
  server.join();
  close(ls);
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(r->body, "[]");
  EXPECT_TRUE(seen.starts_with("GET /v1.41/containers/json HTTP/1.1\r\n")) << seen;
}

}  // namespace
}  // namespace talmo::base::http
