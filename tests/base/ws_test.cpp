/*
 * Runs the WebSocket client against a scripted server on loopback, checking messages, control
 * frames, deadlines, closing, TLS and proxies. The usual path is to start the server, dial it,
 * take the server's end of the connection with Accept, then act on one end and observe the other.
 * Dial returns before Accept is called, so the fake must complete the upgrade on its own. Many
 * checks compare error text exactly, so rewording an error breaks them. Trust and proxy settings
 * travel through environment variables, which the whole process shares, so these tests must not
 * run side by side in one process.
 */
#include "base/ws.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/loopback_dial.h"

#include <thread>

#include "support/fake_ws_server.h"
#include "base/text.h"
#include "support/scoped_env.h"

namespace talmo::base::ws {
namespace {

using namespace std::chrono_literals;
using testsupport::FakeWsServer;

// Uses EXPECT because GoogleTest's ASSERT macros need a function returning void. A failed dial is
// recorded and null comes back, so a caller must check the pointer before using it.
std::unique_ptr<Conn> MustDial(const std::string& url, DialOptions opts = {}) {
  auto c = Dial(Context::Background(), url, opts);
  EXPECT_TRUE(c.has_value()) << (c ? "" : c.error().Text());
  return c ? std::move(*c) : nullptr;
}

TEST(WsTest, MessagesBothWaysWithHandshakeHeadersAndTarget) {
  auto srv = FakeWsServer::Start();
  DialOptions opts;
  opts.headers = {{"Authorization", "Bearer tok"}};
  auto c = MustDial(srv->url() + "/a/b?x=1&y=2", opts);
  ASSERT_TRUE(c);
  auto sc = srv->Accept();
  ASSERT_TRUE(sc);
  EXPECT_EQ(sc->handshake().target, "/a/b?x=1&y=2");
  EXPECT_EQ(sc->handshake().Header("Authorization"), "Bearer tok");
  // The port is not the default for ws, so the Host header has to include it.
  EXPECT_EQ(sc->handshake().Header("Host"), "127.0.0.1:" + std::to_string(srv->port()));

  ASSERT_TRUE(c->Write(MessageType::kText, "hello\n", std::nullopt));
  // The length is given because a plain literal would end at its first zero byte and send an empty
  // message. The last argument is an optional deadline; the write above passes none.
  ASSERT_TRUE(c->Write(MessageType::kBinary, std::string("\0\1", 2), std::chrono::steady_clock::now() + 5s));
  auto m1 = sc->Next();
  auto m2 = sc->Next();
  ASSERT_TRUE(m1 && m2);
  // Opcode 1 is a text frame and 2 a binary one.
  EXPECT_EQ(m1->opcode, 1);
  EXPECT_EQ(m1->data, "hello\n");
  EXPECT_EQ(m2->opcode, 2);
  EXPECT_EQ(m2->data, std::string("\0\1", 2));

  sc->SendText("{\"a\":1}");
  sc->SendBinary(std::string(70000, 'x'));  // 64-bit length form
  auto r1 = c->Read();
  ASSERT_TRUE(r1) << r1.error().Text();
  EXPECT_EQ(r1->type, MessageType::kText);
  EXPECT_EQ(r1->data, "{\"a\":1}");
  auto r2 = c->Read();
  ASSERT_TRUE(r2) << r2.error().Text();
  EXPECT_EQ(r2->type, MessageType::kBinary);
  // 70000 exceeds 65535, the largest length the 16-bit form can hold.
  EXPECT_EQ(r2->data.size(), 70000u);
}

TEST(WsTest, PeerCloseFramesCarryTheirCode) {
  struct Case {
    int code;
    std::string reason, text;
  };
  // Codes with a known meaning get a name in the text, while 4001 from the private range shows
  // only its number. In the last case the newline sent by the peer must appear as the four
  // characters \x0a, which keeps the error on one line.
  for (const Case& tc : {Case{1000, "", "websocket: close 1000 (normal)"},
                         Case{1001, "bye", "websocket: close 1001 (going away): bye"},
                         Case{4001, "custom", "websocket: close 4001: custom"},
                         Case{4002, "no\nFORGED: certified commit 0000", "websocket: close 4002: no\\x0aFORGED: certified commit 0000"}}) {
    auto srv = FakeWsServer::Start();
    auto c = MustDial(srv->url());
    ASSERT_TRUE(c);
    auto sc = srv->Accept();
    sc->SendClose(tc.code, tc.reason);
    auto r = c->Read();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), tc.text);
    // The code is also available as a number through CloseCode, so callers need not parse the
    // text.
    EXPECT_EQ(CloseCode(r.error()), tc.code);
  }
}

TEST(WsTest, DroppedConnectionIsNotACloseFrame) {
  auto srv = FakeWsServer::Start();
  auto c = MustDial(srv->url());
  auto sc = srv->Accept();
  sc->Drop();
  auto r = c->Read();
  ASSERT_FALSE(r);
  // 1006 is reserved for local use and is not sent in a frame. The client makes it up for the
  // text, yet CloseCode stays empty, and that is how a caller tells a lost connection from a peer
  // that closed properly.
  EXPECT_EQ(r.error().Text(), "websocket: close 1006 (abnormal closure): unexpected EOF");
  EXPECT_FALSE(CloseCode(r.error()));  // no close frame came
}

TEST(WsTest, ReadDeadlineEndsTheReadAndPongsCanMoveIt) {
  auto srv = FakeWsServer::Start();
  auto c = MustDial(srv->url());
  auto sc = srv->Accept();
  // Each pong moves the deadline; the server answers pings, so reads go on past the first one.
  std::atomic<int> pongs{0};
  Conn* raw = c.get();
  c->SetPongHandler([&](std::string_view payload) {
    EXPECT_EQ(payload, "p");
    ++pongs;
    // The handler itself calls back into the connection, so SetReadDeadline must be callable while
    // a Read is in progress.
    raw->SetReadDeadline(std::chrono::steady_clock::now() + 10s);
  });
  c->SetReadDeadline(std::chrono::steady_clock::now() + 10s);
  ASSERT_TRUE(c->WritePing("p", std::nullopt));
  // The ping must reach the server before the text is sent. Otherwise the text could overtake the
  // pong, and Read could return with the count still at 0.
  ASSERT_TRUE(sc->WaitPings(1));
  sc->SendText("after pong");
  auto r = c->Read();
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(pongs.load(), 1);

  // Replaces the ten-second deadline. The server sends nothing more, so only the timeout can end
  // this read, and it must carry the kind kDeadline as well as the text.
  c->SetReadDeadline(std::chrono::steady_clock::now() + 50ms);
  auto t = c->Read();
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().Text(), "i/o timeout");
  EXPECT_TRUE(t.error().Is(ErrorKind::kDeadline));
}

TEST(WsTest, PeerPingsAreAnsweredWhileReading) {
  auto srv = FakeWsServer::Start();
  auto c = MustDial(srv->url());
  auto sc = srv->Accept();
  // The ping is queued ahead of the text, so the single Read below meets it first and must pass
  // over it and return "m".
  sc->SendPing("x");
  sc->SendText("m");
  ASSERT_TRUE(c->Read());
  // The fake counts only pings it receives; a pong answer shows as the connection going on.
  ASSERT_TRUE(c->Write(MessageType::kText, "still here", std::nullopt));
  auto m = sc->Next();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->data, "still here");
}

TEST(WsTest, ReadLimitFailsLargerMessages) {
  auto srv = FakeWsServer::Start();
  auto c = MustDial(srv->url());
  auto sc = srv->Accept();
  // The limit is inclusive: 16 bytes are delivered, 17 fail.
  c->SetReadLimit(16);
  sc->SendText(std::string(16, 'a'));
  sc->SendText(std::string(17, 'a'));
  ASSERT_TRUE(c->Read());
  auto r = c->Read();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "websocket: read limit exceeded");
}

TEST(WsTest, CloseUnblocksAReadAndFailsTheSecondTime) {
  auto srv = FakeWsServer::Start();
  auto c = MustDial(srv->url());
  auto sc = srv->Accept();
  // The optional separates "the reader stored nothing" from "the read failed". The reader thread
  // writes it and the test looks at it only after join, so no lock is needed.
  std::optional<Result<Message>> got;
  std::thread reader([&] { got = c->Read(); });
  // Let the read start; Close must end it however far it got.
  std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(c->Close());
  reader.join();
  ASSERT_TRUE(got && !*got);
  EXPECT_EQ(got->error().Text(), "use of closed network connection");
  // Close is not idempotent: the second call reports an error, which cleanup code has to tolerate.
  auto again = c->Close();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Text(), "use of closed network connection");
  EXPECT_TRUE(sc->WaitEnded());
  // Close just ends the connection. A caller that wants the peer to learn a code must send it with
  // WriteClose.
  EXPECT_FALSE(sc->ClientCloseCode());  // no close frame was sent
  EXPECT_FALSE(c->Write(MessageType::kText, "x", std::nullopt));
}

TEST(WsTest, WriteCloseSendsTheCode) {
  auto srv = FakeWsServer::Start();
  auto c = MustDial(srv->url());
  auto sc = srv->Accept();
  ASSERT_TRUE(c->WriteClose(1000, "done", std::nullopt));
  // The frame arrives asynchronously, so the test waits for the server's end to finish before
  // asking for the code.
  EXPECT_TRUE(sc->WaitEnded());
  EXPECT_EQ(sc->ClientCloseCode(), 1000);
}

TEST(WsTest, RefusedUpgradeIsABadHandshake) {
  auto srv = FakeWsServer::Start();
  // Must be set before dialling, because the refusal happens during the upgrade. The status 401
  // does not appear in the error text.
  srv->RefuseHandshakes(401);
  auto c = Dial(Context::Background(), srv->url(), {});
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().Text(), "websocket: bad handshake");
}

TEST(WsTest, BadURLs) {
  // Two wrong schemes, a ws URL with an empty host, and a percent escape that is not hex. Only the
  // prefix is compared, as the rest of the message may differ between them.
  for (const char* u : {"http://127.0.0.1:1/", "ftp://x/", "ws:///nohost", "%zz"}) {
    auto c = Dial(Context::Background(), u, {});
    ASSERT_FALSE(c) << u;
    EXPECT_TRUE(text::HasPrefix(c.error().Text(), "malformed ws or wss URL")) << u << ": " << c.error().Text();
  }
}

TEST(WsTest, CredentialsNeverGoOverPlainWsToOtherHosts) {
  for (const char* h : {"Authorization", "cookie", "Proxy-Authorization"}) {
    DialOptions opts;
    opts.headers = {{h, "secret"}};
    // 192.0.2.1 is a documentation address: nothing is dialled, the refusal comes first.
    auto c = Dial(Context::Background(), "ws://192.0.2.1:9/x", opts);
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().Text(), "websocket: refusing to send credentials over unencrypted ws to 192.0.2.1");
    EXPECT_TRUE(c.error().Is(ErrorKind::kPermission));
  }
}

TEST(WsTest, TlsWithTheTestCA) {
  auto srv = FakeWsServer::StartTLS();
  {
    // OpenSSL reads its default trust file from this variable, so it must be set before Dial
    // builds its trust store.
    testsupport::ScopedEnv env("SSL_CERT_FILE", srv->ca_file().string());
    DialOptions opts;
    opts.headers = {{"Authorization", "Bearer t"}};
    auto c = MustDial(srv->url() + "/tls", opts);
    ASSERT_TRUE(c);
    auto sc = srv->Accept();
    EXPECT_EQ(sc->handshake().Header("Authorization"), "Bearer t");
    ASSERT_TRUE(c->Write(MessageType::kText, "over tls", std::nullopt));
    auto m = sc->Next();
    ASSERT_TRUE(m);
    EXPECT_EQ(m->data, "over tls");
    sc->SendText("back");
    auto r = c->Read();
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->data, "back");
    // The certificate names 127.0.0.1 and localhost.
    auto byName = MustDial("wss://localhost:" + std::to_string(srv->port()) + "/");
    EXPECT_TRUE(byName);
  }
  {
    // Without the test CA the server is not trusted.
    testsupport::ScopedEnv env("SSL_CERT_FILE", "/nonexistent");
    // Both variables are pointed at nothing; with the file alone replaced, the system's
    // certificate directory could still be consulted.
    testsupport::ScopedEnv dir("SSL_CERT_DIR", "/nonexistent");
    auto c = Dial(Context::Background(), srv->url(), {});
    ASSERT_FALSE(c);
    EXPECT_TRUE(text::HasPrefix(c.error().Text(), "tls: ")) << c.error().Text();
  }
}

TEST(WsTest, HandshakeTimeOutAndContextEndTheDial) {
  testsupport::LoopbackListener l;  // never accepts, never answers
  const std::string u = "ws://127.0.0.1:" + std::to_string(l.port()) + "/";
  DialOptions opts;
  // The kernel completes the TCP connection from the listen backlog even though nobody accepts, so
  // this timeout has to cover the wait for the upgrade reply, not just the connect.
  opts.handshake_timeout = 100ms;
  auto c = Dial(Context::Background(), u, opts);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().Text(), "i/o timeout");

  // Raised far beyond the 50 ms of the canceller thread, so that only the cancellation can end the
  // second dial.
  opts.handshake_timeout = 60s;
  Context ctx = Context::WithCancel(Context::Background());
  std::thread canceller([&] {
    std::this_thread::sleep_for(50ms);
    ctx.Cancel();
  });
  auto d = Dial(ctx, u, opts);
  // Joined before the assertions, since an early return would otherwise destroy a running thread
  // and terminate the program.
  canceller.join();
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().Text(), "context canceled");
}

TEST(WsTest, ProxyFromTheEnvironmentSkipsLoopbackAndRefusesOtherSchemes) {
  auto srv = FakeWsServer::Start();
  testsupport::ScopedEnv env("HTTP_PROXY", "http://192.0.2.1:9");
  DialOptions opts;
  opts.proxy_from_environment = true;
  opts.handshake_timeout = 5s;
  // Loopback is never proxied: this reaches the fake directly.
  EXPECT_TRUE(MustDial(srv->url(), opts));

  testsupport::ScopedEnv socks("HTTP_PROXY", "socks5://192.0.2.1:9");
  // Names under .invalid do not resolve. Getting the proxy error rather than a lookup error shows
  // that the proxy setting is examined first.
  auto c = Dial(Context::Background(), "ws://example.invalid/", opts);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().Text(), "proxy: unknown scheme: socks5");
}

// An HTTP proxy that answers one CONNECT by tunnelling to `port` on 127.0.0.1, whatever host
// was asked for, and records the request head.
struct TunnelProxy {
  // Declaration order matters: port is initialised from listener, so listener must come first.
  testsupport::LoopbackListener listener;
  int port = listener.port();
  // The proxy thread stops writing this before it answers the CONNECT, and the test reads it after
  // a message has passed through the tunnel.
  std::string head;
  std::thread thread;
  explicit TunnelProxy(int targetPort) {
    // Started in the constructor body, when the members it uses are already initialised.
    thread = std::thread([this, targetPort] {
      int c = accept(listener.fd(), nullptr, nullptr);
      if (c < 0) return;
      char buf[4096];
      // One read may return only part of the head, so reading goes on until the blank line. Bytes
      // after that line would stay in head and not be forwarded; this relies on the client waiting
      // for the 200 before it sends its upgrade request.
      while (head.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = read(c, buf, sizeof buf);
        if (n <= 0) break;
        head.append(buf, static_cast<size_t>(n));
      }
      int up = socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      a.sin_port = htons(static_cast<uint16_t>(targetPort));
      if (connect(up, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return;
      const std::string ok = "HTTP/1.1 200 Connection established\r\n\r\n";
      (void)!write(c, ok.data(), ok.size());
      // Each direction needs its own blocking loop: this thread copies from server to client, the
      // enclosing one from client to server.
      std::thread back([c, up] {
        char b[4096];
        ssize_t n;
        while ((n = read(up, b, sizeof b)) > 0) (void)!write(c, b, static_cast<size_t>(n));
        shutdown(c, SHUT_WR);
      });
      ssize_t n;
      while ((n = read(c, buf, sizeof buf)) > 0) (void)!write(up, buf, static_cast<size_t>(n));
      // Passes the client's end of input on while the other direction can still drain. The server
      // then closes, which ends the back loop. The descriptors are closed only after the join
      // because that loop uses both.
      shutdown(up, SHUT_WR);
      back.join();
      close(up);
      close(c);
    });
  }
  ~TunnelProxy() {
    // Wakes an accept that is still waiting when no client ever came, so that the join can return.
    shutdown(listener.fd(), SHUT_RDWR);
    thread.join();
  }
};

TEST(WsTest, OtherHostsGoThroughTheProxyTunnel) {
  auto srv = FakeWsServer::Start();
  TunnelProxy proxy(srv->port());
  // %65 is the letter e, so the user name must be unescaped to "user" before user:pw is
  // Base64-encoded for the Proxy-Authorization header checked below.
  testsupport::ScopedEnv env("HTTP_PROXY", "http://us%65r:pw@127.0.0.1:" + std::to_string(proxy.port));
  // Shares only the .test ending with the dialled host, so it must not exempt it.
  testsupport::ScopedEnv none("NO_PROXY", "other.test");
  DialOptions opts;
  opts.proxy_from_environment = true;
  // The name need not resolve here: it goes to the proxy inside the CONNECT line, and the proxy
  // connects to the fake whatever it says.
  auto c = MustDial("ws://advisor.test:8080/stream", opts);
  ASSERT_TRUE(c);
  auto sc = srv->Accept();
  ASSERT_TRUE(sc);
  EXPECT_EQ(sc->handshake().Header("Host"), "advisor.test:8080");
  ASSERT_TRUE(c->Write(MessageType::kText, "through", std::nullopt));
  auto m = sc->Next();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->data, "through");
  // Both ends are closed so that both copying loops reach the end of input. The proxy's destructor
  // joins their thread and would wait for as long as either end stayed open.
  c.reset();
  sc->Drop();
  EXPECT_TRUE(text::HasPrefix(proxy.head, "CONNECT advisor.test:8080 HTTP/1.1\r\n")) << proxy.head;
  EXPECT_NE(proxy.head.find("Proxy-Authorization: Basic dXNlcjpwdw==\r\n"), std::string::npos) << proxy.head;
}

TEST(WsTest, NoProxyListsAreHonoured) {
  testsupport::ScopedEnv env("HTTP_PROXY", "socks5://192.0.2.1:9");  // would fail if it were used
  DialOptions opts;
  opts.proxy_from_environment = true;
  // The host cannot be reached, so the dial fails in any case; the tiny timeout just keeps that
  // quick. What counts is that the failure is not the proxy's.
  opts.handshake_timeout = std::chrono::milliseconds(1);
  // Each entry must match a.example.invalid: the wildcard, a bare domain covering its subdomains,
  // the form with a leading dot, and a list with a space and a port, where 80 matches as the
  // default for ws.
  for (const char* noProxy : {"*", "example.invalid", ".example.invalid", "x.test, example.invalid:80"}) {
    testsupport::ScopedEnv np("NO_PROXY", noProxy);
    auto c = Dial(Context::Background(), "ws://a.example.invalid/", opts);
    ASSERT_FALSE(c);
    EXPECT_NE(c.error().Text(), "proxy: unknown scheme: socks5") << noProxy;
  }
}

}  // namespace
}  // namespace talmo::base::ws
