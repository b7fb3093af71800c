// The transport without libcurl: the request bytes it writes, the reply framings it reads, its
// limits, errors, TLS and when it hands a request to libcurl.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <thread>

#include <gtest/gtest.h>

#include "base/http.h"
#include "support/early_reply_server.h"
#include "support/fake_http_server.h"
#include "support/loopback_dial.h"
#include "support/scoped_env.h"

namespace talmo::base::http {
namespace {

using testsupport::FakeHttpServer;
using testsupport::Reply;
using namespace std::chrono_literals;

Context DirectBg() { return Context::Background(); }

// A one-connection server on 127.0.0.1 that records the request's bytes as they came and answers
// with the given bytes, then closes (or, with `hold`, keeps the connection open until it ends).
class RawServer {
 public:
  // The thread serves one connection and then ends. It fills request_ while the test goes on, so a
  // test reads that string only through request(), which joins first.
  explicit RawServer(std::string reply, bool hold = false) {
    thread_ = std::jthread([this, reply = std::move(reply), hold] {
      int c = accept(listener_.fd(), nullptr, nullptr);
      if (c < 0) return;
      // The head, then as many body bytes as it declares.
      char buf[4096];
      // npos stands for a head whose end has not been seen yet; until it is replaced the loop
      // keeps reading, whatever has arrived.
      size_t need = std::string::npos;
      while (need == std::string::npos || request_.size() < need) {
        ssize_t n = recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        request_.append(buf, static_cast<size_t>(n));
        size_t end = request_.find("\r\n\r\n");
        // Runs once, when the blank line first shows up. The 16 skips the characters of
        // "Content-Length: " and stoul stops at the carriage return, so a declared 7 gives need =
        // end + 4 + 7. A match beyond the head is body text and is ignored; without the field the
        // body counts as empty.
        if (need == std::string::npos && end != std::string::npos) {
          size_t at = request_.find("Content-Length: ");
          size_t body = at != std::string::npos && at < end ? std::stoul(request_.substr(at + 16)) : 0;
          need = end + 4 + body;
        }
      }
      // If the client has already hung up, MSG_NOSIGNAL turns the SIGPIPE that would kill the test
      // process into a plain send error.
      send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
      // Reading until the client closes keeps the end of the connection from marking the end of
      // the body: a client that waits for the close here would wait until its own limit.
      if (hold) {
        while (recv(c, buf, sizeof buf, 0) > 0) {
        }
      }
      close(c);
    });
  }
  // Wakes an accept that no client ever reached; it then fails and the thread returns. Without
  // this the join in thread_'s destructor would block for good.
  ~RawServer() { shutdown(listener_.fd(), SHUT_RDWR); }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port()); }
  int port() const { return listener_.port(); }
  // The request's bytes; call after the exchange.
  const std::string& request() {
    // The join makes it sound to read request_ without a lock. It also limits this to one call, as
    // joining a thread twice throws.
    thread_.join();
    return request_;
  }

 private:
  testsupport::LoopbackListener listener_;
  std::string request_;
  // Declared last so that it is destroyed, and thereby joined, first, while the listener_ and
  // request_ it uses still exist.
  std::jthread thread_;
};

TransportOptions Direct() {
  TransportOptions o;
  o.follow_redirects = false;
  return o;
}

TEST(DirectTransport, WritesOnlyWhatTheCallerAskedFor) {
  RawServer srv("HTTP/1.1 201 Created\r\nContent-Length: 2\r\nX-Trace: abc\r\n\r\nok");
  TransportOptions o = Direct();
  o.user_agent = "talmo-test";
  Request req;
  req.method = "POST";
  req.url = srv.url() + "/api/x/../y?q=/a";
  req.headers.Add("Content-Type", "application/json");
  req.headers.Add("X-Empty", "");
  req.body = R"({"a":1})";
  auto r = NewDirectTransport(o)->RoundTrip(DirectBg(), req);
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(r->status, 201);
  EXPECT_EQ(r->body, "ok");
  EXPECT_EQ(r->headers.Get("x-trace"), "abc");
  // Comparing the whole request pins the order as well as the content: Host, User-Agent, the
  // caller's fields as added, then Content-Length. It also shows that the dot segment is kept,
  // that an empty value leaves no blank after the colon, and that no other field slips in.
  EXPECT_EQ(srv.request(), "POST /api/x/../y?q=/a HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(srv.port()) +
                               "\r\nUser-Agent: talmo-test\r\nContent-Type: application/json\r\nX-Empty:\r\n"
                               "Content-Length: 7\r\n\r\n{\"a\":1}");
}

TEST(DirectTransport, ReadsEveryReplyFraming) {
  // Each reply ends its body by a different rule. In the chunked one, 3 bytes and 2 bytes make
  // "abcde", while the extension after the semicolon and the trailer field are read and dropped.
  // The HEAD reply declares 99 bytes that never come, so waiting for them would fail the case.
  struct Case {
    const char* name;
    std::string method;
    std::string reply;
    int status;
    std::string body;
    bool toClose = false;
  } cases[] = {
      {"length", "GET", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", 200, "hello"},
      {"length shorter than what follows", "GET", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nhello", 200, "he"},
      {"chunks with an extension and a trailer", "GET",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3;x=1\r\nabc\r\n2\r\nde\r\n0\r\nT: 1\r\n\r\n", 200,
       "abcde"},
      {"to the close", "GET", "HTTP/1.0 200 OK\r\n\r\nuntil close", 200, "until close", true},
      {"interim reply passed over", "GET", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 202 Accepted\r\nContent-Length: 1\r\n\r\nz",
       202, "z"},
      {"no content", "GET", "HTTP/1.1 204 No Content\r\n\r\n", 204, ""},
      {"HEAD has no body", "HEAD", "HTTP/1.1 200 OK\r\nContent-Length: 99\r\n\r\n", 200, ""},
      {"status without reason", "GET", "HTTP/1.1 404\r\nContent-Length: 0\r\n\r\n", 404, ""},
  };
  for (const Case& c : cases) {
    // Replies with a known end leave the connection open, as a keep-alive server would.
    RawServer srv(c.reply, /*hold=*/!c.toClose);
    Request req;
    req.method = c.method;
    req.url = srv.url() + "/";
    Limits lim;
    // Because the server holds the connection open, a misread framing would hang; this limit turns
    // that into a failed case.
    lim.total = 5000ms;
    req.limits = lim;
    auto r = NewDirectTransport(Direct())->RoundTrip(DirectBg(), req);
    ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().Text();
    EXPECT_EQ(r->status, c.status) << c.name;
    EXPECT_EQ(r->body, c.body) << c.name;
  }
}

TEST(DirectTransport, MalformedOrCutRepliesAreIOErrors) {
  for (const char* reply : {
           "",                                                           // closed without a byte
           "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nshort",         // cut inside the body
           "HTTP/1.1 200 OK\r\nContent-Le",                              // cut inside the head
           "HTTP/2 200\r\n\r\n",                                         // not HTTP/1.x
           "HTTP/1.1 2x0 OK\r\n\r\n",                                    // status not a number
           "HTTP/1.1 200 OK\r\nBad Field: x\r\n\r\n",                    // field name not a token
           "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",  // chunk size not hex
           "HTTP/1.1 200 OK\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab",
       }) {
    // Without hold the server closes after its bytes, and that close is what reveals a cut reply:
    // "short" is 5 of the 10 declared bytes, and must give an error instead of a partial body.
    RawServer srv(reply);
    Request req;
    req.url = srv.url() + "/";
    auto r = NewDirectTransport(Direct())->RoundTrip(DirectBg(), req);
    ASSERT_FALSE(r.has_value()) << reply;
    EXPECT_TRUE(r.error().Is(ErrorKind::kIO)) << reply << ": " << r.error().Text();
  }
}

TEST(DirectTransport, BodyOverTheCapIsAnErrorInEveryFraming) {
  for (const char* reply : {
           "HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nabcdef",
           "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n3\r\ndef\r\n0\r\n\r\n",
           "HTTP/1.0 200 OK\r\n\r\nabcdef",
       }) {
    RawServer srv(reply);
    TransportOptions o = Direct();
    // All three replies carry six bytes, one over the cap. Only the first declares that total up
    // front; the chunked one passes the cap at its second chunk (3 + 3), and the last can only be
    // counted as it arrives.
    o.limits.max_body_bytes = 5;
    Request req;
    req.url = srv.url() + "/";
    auto r = NewDirectTransport(o)->RoundTrip(DirectBg(), req);
    ASSERT_FALSE(r.has_value()) << reply;
    EXPECT_EQ(r.error().code(), "body_too_large") << reply;
    EXPECT_TRUE(r.error().Is(ErrorKind::kInvalid));
  }
}

TEST(DirectTransport, LimitsAndCancellation) {
  // The kernel completes the TCP connection from the listen backlog even though nobody accepts, so
  // the connect succeeds and the later phases are the ones that run out.
  testsupport::LoopbackListener silent;  // never accepts, never answers
  const std::string plain = "http://127.0.0.1:" + std::to_string(silent.port()) + "/";
  const std::string tls = "https://127.0.0.1:" + std::to_string(silent.port()) + "/";
  // The expected text names the limit that ended the exchange. With 2000ms for the headers and
  // 150ms in total, the total runs out first and is the one reported. In the TLS case the connect
  // limit is far above the handshake's, so the two can't be confused.
  struct Case {
    std::string url;
    Limits limits;
    const char* text;
  } cases[] = {
      {plain, {.response_headers = 150ms}, "timeout after 150ms awaiting response headers"},
      {plain, {.total = 150ms}, "timeout after 150ms (whole exchange)"},
      {plain, {.response_headers = 2000ms, .total = 150ms}, "timeout after 150ms (whole exchange)"},
      {tls, {.connect = 1000ms, .tls_handshake = 150ms}, "TLS handshake timeout after 150ms"},
  };
  auto t = NewDirectTransport(Direct());
  for (const Case& c : cases) {
    Request req;
    req.url = c.url;
    req.limits = c.limits;
    auto r = t->RoundTrip(DirectBg(), req);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_TRUE(r.error().Is(ErrorKind::kDeadline)) << r.error().Text();
    EXPECT_EQ(r.error().code(), "timeout");
    EXPECT_EQ(r.error().Text(), c.text);
  }

  auto srv = FakeHttpServer::Start();
  Reply never;
  never.mode = Reply::Mode::kNeverAnswer;
  srv->On("GET", "/hang", {never});
  Context ctx = Context::WithCancel(DirectBg());
  std::jthread canceller([&] {
    // Waiting until the server has the request makes the cancel land while the client awaits the
    // reply, not before anything was sent.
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

// A request that could not be sent whole says so (its text unchanged), unless the server answered
// before it broke the connection: that answer is the reply, marked as one to a request not sent whole.
TEST(DirectTransport, ARequestNotSentWholeIsMarked) {
  // 16 MiB, meant to be more than the socket buffers take in, so that sending stalls when the peer
  // does not read.
  const std::string body(16u << 20, 'x');
  auto t = NewDirectTransport(Direct());

  testsupport::LoopbackListener silent;  // takes the connection, never reads
  Request stuck;
  stuck.method = "POST";
  stuck.url = "http://127.0.0.1:" + std::to_string(silent.port()) + "/";
  stuck.body = body;
  stuck.limits = Limits{.total = 300ms};
  auto r = t->RoundTrip(DirectBg(), stuck);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "timeout after 300ms (whole exchange)");
  EXPECT_TRUE(r.error().Is(ErrorKind::kDeadline));
  // The marker is looked up by code, apart from the text and the kind, so the error still reads as
  // an ordinary timeout. A null result means no marker.
  EXPECT_NE(r.error().FindCode(kRequestNotSentCode), nullptr);

  testsupport::EarlyReplyServer early("HTTP/1.1 413 Payload Too Large\r\nContent-Length: 9\r\n\r\ntoo large");
  Request refused = stuck;
  refused.url = early.url() + "/";
  refused.limits = Limits{.total = 3000ms};
  auto e = t->RoundTrip(DirectBg(), refused);
  // Either outcome is right, since a reset can reach the client before it has read the reply. In
  // both, the caller can tell that the request was cut.
  if (e) {
    EXPECT_EQ(e->status, 413);
    EXPECT_FALSE(e->request_sent_whole);
  } else {
    EXPECT_NE(e.error().FindCode(kRequestNotSentCode), nullptr) << e.error().Text();
    EXPECT_TRUE(e.error().Text().starts_with("connection lost: send failed: ")) << e.error().Text();
  }

  // An early reply whose body is cut short is marked all the same, never a plain answer.
  testsupport::EarlyReplyServer cut("HTTP/1.1 200 OK\r\nContent-Length: 400\r\n\r\n{\"allowed\":true}");
  Request allowed = refused;
  allowed.url = cut.url() + "/";
  auto c = t->RoundTrip(DirectBg(), allowed);
  if (c) {
    EXPECT_EQ(c->status, 200);
    EXPECT_FALSE(c->request_sent_whole);
    // Only 16 of the 400 declared bytes arrive. They happen to be complete JSON, so handing them
    // out could pass for a real answer; the body must stay empty.
    EXPECT_EQ(c->body, "");
  } else {
    EXPECT_NE(c.error().FindCode(kRequestNotSentCode), nullptr) << c.error().Text();
  }

  // A connection never made is not a request cut short.
  int port = 0;
  {
    // The listener goes away with this block, which leaves a port number where connecting is
    // refused.
    testsupport::LoopbackListener gone;
    port = gone.port();
  }
  Request nowhere = stuck;
  nowhere.url = "http://127.0.0.1:" + std::to_string(port) + "/";
  auto n = t->RoundTrip(DirectBg(), nowhere);
  ASSERT_FALSE(n.has_value());
  EXPECT_EQ(n.error().FindCode(kRequestNotSentCode), nullptr);
}

TEST(DirectTransport, RefusedConnectionsAndBadRequests) {
  int port = 0;
  {
    testsupport::LoopbackListener gone;
    port = gone.port();
  }
  auto t = NewDirectTransport(Direct());
  Request refused;
  refused.url = "http://127.0.0.1:" + std::to_string(port) + "/secret/path?token=x";
  auto r = t->RoundTrip(DirectBg(), refused);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(ErrorKind::kIO));
  EXPECT_TRUE(r.error().Text().starts_with("connect failed: ")) << r.error().Text();
  EXPECT_EQ(r.error().Text().find("secret"), std::string::npos) << "the path may carry credentials";

  Request injected;
  injected.url = "http://127.0.0.1:1/";
  injected.headers.Add("X-Evil", "a\r\nInjected: yes");
  Request scheme;
  scheme.url = "ftp://127.0.0.1/x";
  Request method;
  method.method = "GET /x";
  method.url = "http://127.0.0.1:1/";
  // These must fail as kInvalid, where a failed connection would be kIO, so the check comes before
  // dialling. Written out as it stands, the third method would give the line "GET /x / HTTP/1.1"
  // and so change the target.
  for (const Request* bad : {&injected, &scheme, &method}) {
    auto b = t->RoundTrip(DirectBg(), *bad);
    ASSERT_FALSE(b.has_value()) << bad->url;
    EXPECT_TRUE(b.error().Is(ErrorKind::kInvalid)) << b.error().Text();
  }
}

TEST(DirectTransport, TLSChecksTheCertificate) {
  auto srv = FakeHttpServer::StartTLS();
  srv->On("POST", "/secure", {Reply::Json(200, R"({"tls":1})")});
  Request req;
  req.method = "POST";
  req.url = srv->url() + "/secure";
  req.body = "{}";

  auto untrusted = NewDirectTransport(Direct())->RoundTrip(DirectBg(), req);
  ASSERT_FALSE(untrusted.has_value());
  EXPECT_TRUE(untrusted.error().Is(ErrorKind::kIO));
  EXPECT_NE(untrusted.error().Text().find("certificate"), std::string::npos) << untrusted.error().Text();

  TransportOptions trusting = Direct();
  trusting.ca_pem = srv->ca_pem();
  TransportOptions skipping = Direct();
  skipping.insecure_skip_verify = true;
  // Each set of options gets its own transport with two requests on it, so the second request
  // meets a transport that has already done an exchange.
  for (const TransportOptions& o : {trusting, skipping}) {
    auto t = NewDirectTransport(o);
    for (int i = 0; i < 2; ++i) {
      auto r = t->RoundTrip(DirectBg(), req);
      ASSERT_TRUE(r.has_value()) << r.error().Text();
      EXPECT_EQ(r->body, R"({"tls":1})");
    }
  }
  // Two transports times two requests. The untrusted attempt adds nothing, because its handshake
  // fails before the request is sent.
  EXPECT_EQ(srv->RequestCount("/secure"), 4u);
  EXPECT_EQ(srv->Requests().back().body, "{}");
}

// A proxy from the environment is honoured as libcurl honours it, by handing the request to it.
TEST(DirectTransport, AProxyInTheEnvironmentGoesThroughLibcurl) {
  auto proxy = FakeHttpServer::Start();
  auto target = FakeHttpServer::Start();
  target->On("GET", "/direct", {Reply::Json(200, "{}")});
  Request req;
  req.url = target->url() + "/direct";
  std::optional<Result<Response>> viaProxy, direct;
  {
    // The transport is both built and used while the variable is set, so the result does not
    // depend on which of the two steps reads it. The checks wait until the block has ended.
    testsupport::ScopedEnv env("http_proxy", proxy->url());
    viaProxy = NewDirectTransport(Direct())->RoundTrip(DirectBg(), req);
    TransportOptions noProxy = Direct();
    noProxy.use_environment_proxy = false;
    direct = NewDirectTransport(noProxy)->RoundTrip(DirectBg(), req);
  }
  ASSERT_TRUE(viaProxy->has_value()) << viaProxy->error().Text();
  EXPECT_EQ(proxy->RequestCount(), 1u);
  ASSERT_TRUE(direct->has_value()) << direct->error().Text();
  EXPECT_EQ((*direct)->status, 200);
  // Only the request that ignored the environment got here; the other one ended at the proxy,
  // which answers it without passing it on.
  EXPECT_EQ(target->RequestCount("/direct"), 1u);
}

}  // namespace
}  // namespace talmo::base::http
