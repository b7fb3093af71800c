/*
 * Exercises the browser VUZ websocket client, from deriving an identity and building the dial URL
 * up to live sessions with an in-process fake server. The live tests drive both ends: Connect on
 * the client, Accept on the server for the matching connection, then Next for the registration
 * frame and whatever follows it. A reconnect shows up as a further Accept without another Connect.
 * Several tests call c.reset() before reading the log or shared state, because destroying the
 * client joins its threads and makes the results final.
 */
#include "core/browser_vuz.h"

#include <dirent.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <stdexcept>

#include "base/json.h"
#include "base/text.h"
#include "support/fake_ws_server.h"
#include "support/scoped_env.h"
#include "log_pipe.h"

namespace talmo::core {
namespace {

using namespace std::chrono_literals;
using testsupport::FakeWsConn;
using testsupport::FakeWsServer;

TEST(BrowserVUZIdentityTest, DerivesFromWalletAndExtension) {
  // The default extension id is the one the derivation names; the node id hashes "abc" + it.
  auto id = DeriveBrowserVUZIdentity("abc", "  ", " ");
  // Blank arguments count as missing, so the two whitespace strings above select the default
  // extension id and a default version.
  EXPECT_EQ(id.ExtensionID, "vuvazodi");
  EXPECT_EQ(id.NodeID, "vuz-d9fc9e9140603e9c");
  // Four characters of "vuz-" plus 16 hex digits make 20.
  EXPECT_EQ(id.NodeID.size(), 20u);
  EXPECT_EQ(id.DVEURI, "talmo://vuz/abc/browser");
  EXPECT_EQ(id.WalletAddress, "abc");
  EXPECT_TRUE(base::text::HasPrefix(id.BrowserVersion, "vuvazodi/")) << id.BrowserVersion;
  // The version after the slash must not be empty, but its value is left open.
  EXPECT_GT(id.BrowserVersion.size(), std::string("vuvazodi/").size());

  auto given = DeriveBrowserVUZIdentity(" w ", " ext ", " v1 ");
  EXPECT_EQ(given.WalletAddress, " w ");  // the address is used unchanged
  EXPECT_EQ(given.ExtensionID, "ext");
  EXPECT_EQ(given.BrowserVersion, "v1");
  // The hash takes the wallet with its spaces and the extension id without them, so trimming the
  // wallet here would change the node id.
  EXPECT_EQ(given.NodeID, DeriveBrowserVUZNodeID(" w ", "ext"));
}

TEST(BrowserVUZDialTargetTest, SchemesPathsQueryAndHeaders) {
  // A non-empty error selects the failure branch, where it is matched as a prefix; otherwise url
  // must match exactly.
  struct Case {
    std::string server, token, url, error;
  };
  // The third row covers the most rules: the path /a//b/./c is cleaned to /a/b/c before the
  // endpoint is appended, wallet=old gives way to the identity's wallet, and the keys come out
  // sorted as a, wallet, z while a=1 and a=0 keep their relative order.
  const std::vector<Case> cases = {
      {"https://h.example/base/", "", "wss://h.example/base/api/vuz/browser/ws?wallet=talmo1+x%2Fy", ""},
      {"http://h.example", "", "ws://h.example/api/vuz/browser/ws?wallet=talmo1+x%2Fy", ""},
      {"ws://h:8/a//b/./c?z=2&wallet=old&a=1&a=0", "", "ws://h:8/a/b/c/api/vuz/browser/ws?a=1&a=0&wallet=talmo1+x%2Fy&z=2", ""},
      {"WSS://h/", "tok", "wss://h/api/vuz/browser/ws?wallet=talmo1+x%2Fy", ""},
      {"ftp://h/", "", "", "unsupported browser VUZ server scheme: ftp"},
      {"http://h/%zz", "", "", "invalid browser VUZ server URL: "},
  };
  // The space and slash in this wallet make query escaping visible: they become + and %2F in the
  // expected URLs.
  BrowserVUZIdentity id;
  id.WalletAddress = "talmo1 x/y";
  for (const auto& tc : cases) {
    auto c = NewBrowserVUZClient(tc.server, tc.token, id);
    auto t = c->buildDialTarget();
    if (!tc.error.empty()) {
      ASSERT_FALSE(t) << tc.server;
      // A prefix is enough because the invalid URL message goes on with the parser's own detail
      // after the colon.
      EXPECT_TRUE(base::text::HasPrefix(t.error().Text(), tc.error)) << t.error().Text();
      continue;
    }
    ASSERT_TRUE(t) << tc.server << ": " << t.error().Text();
    EXPECT_EQ(t->URL, tc.url) << tc.server;
    if (tc.token.empty()) {
      // An empty token must leave the header out altogether, not send a Bearer value with nothing
      // after it.
      EXPECT_TRUE(t->Headers.empty());
    } else {
      ASSERT_EQ(t->Headers.size(), 1u);
      EXPECT_EQ(t->Headers[0].first, "Authorization");
      EXPECT_EQ(t->Headers[0].second, "Bearer " + tc.token);
    }
  }
}

TEST(BrowserVUZMessageTest, Decoding) {
  auto m = DecodeBrowserVUZMessage(R"({"type":"task_assigned","payload":{"b":1, "a":[true]}})");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Type, "task_assigned");
  // The payload is handed on as compact JSON text: the space after the comma is gone, while b
  // still comes before a.
  EXPECT_EQ(m->Payload, R"({"b":1,"a":[true]})");
  auto none = DecodeBrowserVUZMessage(R"({"type":"x"})");
  ASSERT_TRUE(none);
  // A missing payload is not an error and gives an empty string, not the text null.
  EXPECT_EQ(none->Payload, "");
  // Valid JSON is not enough: an array, a bare number and a type that is not a string are refused
  // too, as is empty input.
  for (const char* bad : {"not json", "[1]", "3", R"({"type":5})", ""}) {
    EXPECT_FALSE(DecodeBrowserVUZMessage(bad)) << bad;
  }
}

// Gives each test a captured log and a running fake server. A client held in a test's local
// variable is destroyed before these members, so the log and the server outlive its threads.
class BrowserVUZClientTest : public ::testing::Test {
 protected:
  // Builds a client with short reconnect delays of 1 ms up to 4 ms. The one-hour heartbeat keeps
  // timed heartbeats out of the frames a test reads with Next.
  std::unique_ptr<BrowserVUZClient> Client(std::string token = "", std::vector<BrowserVUZOption> extra = {}) {
    BrowserVUZTimings t;
    t.heartbeatTimeout = 10s;
    t.reconnectBaseDelay = 1ms;
    t.reconnectMaxDelay = 4ms;
    // Without jitter the delays are exact, which lets tests match log lines such as "reconnecting
    // in 1ms".
    t.jitter = [] { return std::chrono::nanoseconds(0); };
    std::vector<BrowserVUZOption> opts = {WithBrowserVUZLogger(log.logger), WithBrowserVUZTimingsForTesting(t),
                                          WithBrowserVUZHeartbeatInterval(1h)};
    for (auto& o : extra) opts.push_back(std::move(o));
    // The added slash checks trimming on live connections: the server must still see a path that
    // starts with a single slash.
    return NewBrowserVUZClient(srv->url() + "/", std::move(token), DeriveBrowserVUZIdentity("abc", "", "v1"),
                               std::move(opts));
  }

  LogFile log;
  std::unique_ptr<FakeWsServer> srv = FakeWsServer::Start();
};

TEST_F(BrowserVUZClientTest, RegistersOnConnectWithTheBearerToken) {
  auto c = Client("tok", {WithBrowserVUZBadgeNFTIDs({"b1"})});
  ASSERT_TRUE(c->Connect(base::Context::Background()));
  auto sc = srv->Accept();
  ASSERT_TRUE(sc);
  EXPECT_EQ(sc->handshake().target, "/api/vuz/browser/ws?wallet=abc");
  EXPECT_EQ(sc->handshake().Header("Authorization"), "Bearer tok");
  auto reg = sc->Next();
  ASSERT_TRUE(reg);
  // This is a byte-for-byte comparison, so it also fixes the alphabetical order of the payload
  // keys and the newline that ends the frame.
  EXPECT_EQ(reg->data,
            R"({"type":"ws_register","payload":{"badge_nft_ids":["b1"],"browser_version":"v1",)"
            R"("capabilities":["policy-check","signature-verify"],"extension_id":"vuvazodi",)"
            R"("node_id":"vuz-d9fc9e9140603e9c"}})"
            "\n");
  EXPECT_TRUE(c->IsConnected());

  // Connect again while connected dials nothing.
  ASSERT_TRUE(c->Connect(base::Context::Background()));
  EXPECT_EQ(srv->Connections(), 1);
  c.reset();
  // Query values may carry tokens: the log shows none of them.
  EXPECT_NE(log.Text().find("Connected to browser VUZ websocket at ws://127.0.0.1:" + std::to_string(srv->port()) +
                            "/api/vuz/browser/ws?wallet=xxxxx"),
            std::string::npos)
      << log.Text();
}

TEST_F(BrowserVUZClientTest, EmptyListsRegisterAsNullAndNoTokenSendsNoHeader) {
  // An explicit empty list replaces the default pair of policy-check and signature-verify, and is
  // sent as null, not as [].
  auto c = Client("", {WithBrowserVUZCapabilities({})});
  ASSERT_TRUE(c->Connect(base::Context::Background()));
  auto sc = srv->Accept();
  EXPECT_EQ(sc->handshake().Header("Authorization"), "");
  auto reg = sc->Next();
  ASSERT_TRUE(reg);
  EXPECT_NE(reg->data.find(R"("badge_nft_ids":null,)"), std::string::npos) << reg->data;
  EXPECT_NE(reg->data.find(R"("capabilities":null,)"), std::string::npos) << reg->data;
}

TEST_F(BrowserVUZClientTest, SendBeforeConnectAndFailedFirstConnect) {
  auto c = Client();
  // Sending neither dials nor queues: without a connection it returns an error to the caller.
  auto s = c->SendHeartbeat();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(), "browser VUZ websocket is not connected");

  srv->RefuseHandshakes(403);
  auto r = c->Connect(base::Context::Background());
  ASSERT_FALSE(r);
  // The HTTP status is not part of the text, so a 403 reads as a plain bad handshake.
  EXPECT_EQ(r.error().Text(), "failed to connect to browser VUZ websocket: websocket: bad handshake");
  // A failed first attempt schedules no reconnect.
  c.reset();
  EXPECT_EQ(srv->Handshakes().size(), 1u);
  EXPECT_EQ(log.Count("reconnecting"), 0u);
}

TEST_F(BrowserVUZClientTest, TokensNeverGoOverPlainWsToARemoteHost) {
  // This host is not loopback, so the token may not travel over ws, to which http maps. The
  // loopback fake server does accept a token over ws in the registration test.
  auto c = NewBrowserVUZClient("http://192.0.2.1:9", "secret", DeriveBrowserVUZIdentity("abc", "", ""),
                               {WithBrowserVUZLogger(log.logger)});
  auto r = c->Connect(base::Context::Background());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(),
            "failed to connect to browser VUZ websocket: websocket: refusing to send credentials over unencrypted ws "
            "to 192.0.2.1");
}

TEST_F(BrowserVUZClientTest, HeartbeatsCarryAPingSoHealthyConnectionsStay) {
  // With pongs moving the read deadline, a connection that outlives several heartbeat time-outs
  // stays the one connection.
  BrowserVUZTimings t;
  // Wide enough that a loaded test machine's stalls do not pass for a dead connection.
  t.heartbeatTimeout = 400ms;
  t.reconnectBaseDelay = 1ms;
  t.reconnectMaxDelay = 1ms;
  t.jitter = [] { return std::chrono::nanoseconds(0); };
  // Built without the Client helper, whose hourly heartbeat would send nothing in time. At 50 ms
  // about eight heartbeats fit into one 400 ms time-out, so a few late ones do no harm.
  auto c = NewBrowserVUZClient(srv->url(), "", DeriveBrowserVUZIdentity("abc", "", "v1"),
                               {WithBrowserVUZLogger(log.logger), WithBrowserVUZTimingsForTesting(t),
                                WithBrowserVUZHeartbeatInterval(50ms)});
  ASSERT_TRUE(c->Connect(base::Context::Background()));
  auto sc = srv->Accept();
  ASSERT_TRUE(sc->Next());  // registration
  for (int i = 0; i < 30; ++i) {  // 30 heartbeats: more than three times the time-out
    auto hb = sc->Next();
    ASSERT_TRUE(hb) << "heartbeat " << i << " missing: the connection was dropped";
    auto v = base::json::Parse(hb->data);
    ASSERT_TRUE(v);
    EXPECT_EQ((*v)["type"], "heartbeat");
    EXPECT_TRUE((*v)["payload"]["timestamp"].is_number_integer());
    EXPECT_EQ(hb->data.back(), '\n');
  }
  // The bound is below the 30 heartbeats read, so the test does not demand an exact match between
  // pings and heartbeats.
  EXPECT_GE(sc->Pings(), 20);
  EXPECT_EQ(srv->Connections(), 1);
}

TEST_F(BrowserVUZClientTest, WithoutPongsTheConnectionIsReplaced) {
  BrowserVUZTimings t;
  t.heartbeatTimeout = 100ms;
  t.reconnectBaseDelay = 1ms;
  t.reconnectMaxDelay = 1ms;
  t.jitter = [] { return std::chrono::nanoseconds(0); };
  // With an hour between heartbeats and pongs switched off below, nothing moves the read deadline,
  // and it passes after 100 ms.
  auto c = NewBrowserVUZClient(srv->url(), "", DeriveBrowserVUZIdentity("abc", "", "v1"),
                               {WithBrowserVUZLogger(log.logger), WithBrowserVUZTimingsForTesting(t),
                                WithBrowserVUZHeartbeatInterval(1h)});
  ASSERT_TRUE(c->Connect(base::Context::Background()));
  auto first = srv->Accept();
  first->SetAutoPong(false);
  EXPECT_TRUE(first->WaitEnded());
  // The second connection comes from the client itself, since the test calls Connect once. It has
  // to register again because the server sees a new connection.
  auto second = srv->Accept();
  ASSERT_TRUE(second);
  auto reg = second->Next();
  ASSERT_TRUE(reg);
  EXPECT_NE(reg->data.find("ws_register"), std::string::npos);
}

TEST_F(BrowserVUZClientTest, DispatchOrderCatchAllAndFailingHandlers) {
  auto c = Client();
  // Handlers append to seen on a client thread while the test runs. The final comparison needs no
  // lock because c.reset() has joined that thread by then.
  std::mutex mu;
  std::vector<std::string> seen;
  // Room for 16 signals means the five sent here cannot block the handler.
  base::Channel<int> done(16);
  auto note = [&](std::string s) {
    std::lock_guard lk(mu);
    seen.push_back(std::move(s));
  };
  c->On("task_assigned", [&](const BrowserVUZMessage& m) { note("t1:" + m.Payload); });
  // Placed between two recording handlers to show that an exception is logged and stops neither t3
  // nor the catch-all handlers.
  c->On("task_assigned", [&](const BrowserVUZMessage&) { throw std::runtime_error("boom"); });
  c->On("task_assigned", [&](const BrowserVUZMessage&) { note("t3"); });
  c->On("*", [&](const BrowserVUZMessage& m) {
    note("all:" + m.Type);
    done.Send(1);
  });
  // Runs after the handler that signals done, so the fifth signal can arrive before this exception
  // is logged. That is why the log is read after c.reset().
  c->On("*", [&](const BrowserVUZMessage& m) {
    if (m.Type.find('\n') != std::string::npos) throw std::runtime_error("bad");
  });
  c->On("x", nullptr);
  ASSERT_TRUE(c->Connect(base::Context::Background()));
  auto sc = srv->Accept();
  sc->SendText(R"({"type":"task_assigned","payload":{"id":7}})");
  sc->SendText("not json");
  // A message whose type is literally * matches the catch-all handlers twice, once by type and
  // once as catch-all, hence two "all:*" entries.
  sc->SendText(R"({"type":"*"})");
  // Binary frames are decoded just like text frames.
  sc->SendBinary(R"({"type":"policy_sync","payload":null})");
  sc->SendText(R"({"type":"x\nFORGED: certified commit 0000"})");
  // Five signals come from four valid messages: one each for task_assigned, policy_sync and the
  // forged type, and two for *. The invalid JSON reaches no handler.
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(done.ReceiveFor(10s));
  c.reset();
  EXPECT_EQ(seen, (std::vector<std::string>{"t1:{\"id\":7}", "t3", "all:task_assigned", "all:*", "all:*",
                                            "all:policy_sync", "all:x\nFORGED: certified commit 0000"}));
  EXPECT_EQ(log.Count("Browser VUZ websocket handler panic for task_assigned: boom"), 1u);
  // The server's message type stays on the log's line.
  EXPECT_EQ(log.Count("Browser VUZ websocket handler panic for x\\x0aFORGED: certified commit 0000: bad"), 1u)
      << log.Text();
  // The text starts with n, so the parser expects null and stops at the o that stands where u
  // should be.
  EXPECT_EQ(log.Count("Browser VUZ websocket received invalid JSON: invalid character 'o' in literal null"), 1u)
      << log.Text();
}

TEST_F(BrowserVUZClientTest, HandlersMaySendAndTheServerReceivesInOrder) {
  auto c = Client();
  // The handler is stored inside the client, so it takes a plain pointer; the client stops
  // dispatching before it is gone.
  BrowserVUZClient* raw = c.get();
  c->On("ping_me", [raw](const BrowserVUZMessage& m) {
    base::json::Value p = base::json::Value::object();
    // Payload is JSON text, so echo becomes a string and not an array: [1, "a"] comes back quoted
    // and without its space.
    p["echo"] = m.Payload;
    EXPECT_TRUE(raw->SendMessage("pong_you", p));
  });
  ASSERT_TRUE(c->Connect(base::Context::Background()));
  auto sc = srv->Accept();
  // Takes the registration frame off the queue so that the following Next returns the handler's
  // reply.
  ASSERT_TRUE(sc->Next());
  sc->SendText(R"({"type":"ping_me","payload":[1, "a"]})");
  auto got = sc->Next();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->data, R"({"type":"pong_you","payload":{"echo":"[1,\"a\"]"}})" "\n");
}

TEST_F(BrowserVUZClientTest, ReconnectsAfterTheServerDropsOrCloses) {
  auto c = Client();
  ASSERT_TRUE(c->Connect(base::Context::Background()));
  auto a = srv->Accept();
  a->SendClose(1000);  // normal close: no warning, reconnect
  auto b = srv->Accept();
  ASSERT_TRUE(b);
  b->SendClose(4000, "custom");  // unexpected code: warning, reconnect
  auto d = srv->Accept();
  ASSERT_TRUE(d);
  d->Drop();  // network failure: reconnect
  auto e = srv->Accept();
  ASSERT_TRUE(e);
  // Waiting for this frame proves the third reconnect is complete before the client is destroyed.
  ASSERT_TRUE(e->Next());  // registered again
  c.reset();
  EXPECT_EQ(log.Count("Browser VUZ websocket read error: websocket: close 4000: custom"), 1u) << log.Text();
  // The single match is the 4000 close above, so neither the normal close nor the dropped link
  // logs a read error.
  EXPECT_EQ(log.Count("read error"), 1u) << log.Text();
  EXPECT_EQ(log.Count("Browser VUZ websocket disconnected"), 3u);
  // All three waits say attempt 1 because a successful connection starts the attempt count and the
  // delay afresh.
  EXPECT_EQ(log.Count("Browser VUZ websocket reconnecting in 1ms (attempt 1)"), 3u) << log.Text();
}

TEST_F(BrowserVUZClientTest, GivesUpAfterTheAttemptLimit) {
  auto c = Client();
  ASSERT_TRUE(c->Connect(base::Context::Background()));
  auto a = srv->Accept();
  // Must come before the drop: with a 1 ms delay the client could otherwise reconnect before
  // refusals begin.
  srv->RefuseHandshakes(503);
  a->Drop();
  // One refused handshake per attempt: the first connection's plus ten more.
  ASSERT_TRUE(srv->WaitHandshakes(11));
  // The eleventh handshake arrives before the client logs that it gives up, so destroying it
  // without this wait could lose the message.
  ASSERT_TRUE(log.WaitFor("Browser VUZ websocket max reconnect attempts reached"));
  c.reset();
  EXPECT_EQ(srv->Handshakes().size(), 11u);
  EXPECT_EQ(log.Count("Browser VUZ websocket max reconnect attempts reached"), 1u);
  EXPECT_EQ(log.Count("Browser VUZ websocket reconnect failed: failed to connect to browser VUZ websocket: websocket: bad handshake"), 10u);
  // Delays double up to the cap: 1, 2, 4, 4 ... ms.
  EXPECT_EQ(log.Count("reconnecting in 1ms (attempt 1)"), 1u);
  EXPECT_EQ(log.Count("reconnecting in 2ms (attempt 2)"), 1u);
  EXPECT_EQ(log.Count("reconnecting in 4ms (attempt 3)"), 1u);
  EXPECT_EQ(log.Count("reconnecting in 4ms (attempt 10)"), 1u);
}

TEST_F(BrowserVUZClientTest, DisconnectStopsReconnectingAndTheContextEndsTheTasks) {
  auto c = Client();
  ASSERT_TRUE(c->Connect(base::Context::Background()));
  auto a = srv->Accept();
  ASSERT_TRUE(c->Disconnect());
  EXPECT_TRUE(a->WaitEnded());
  EXPECT_FALSE(a->ClientCloseCode());  // no close frame
  EXPECT_FALSE(c->IsConnected());
  ASSERT_TRUE(c->Disconnect());  // nothing left to close

  base::Context ctx = base::Context::WithCancel(base::Context::Background());
  // Disconnect is not final: the same client can connect again, here with a context the test can
  // cancel.
  ASSERT_TRUE(c->Connect(ctx));
  auto b = srv->Accept();
  ASSERT_TRUE(b);
  // Cancelling comes before the drop so that the client finds its context ended when the link
  // fails and does not redial.
  ctx.Cancel();
  b->Drop();
  EXPECT_TRUE(b->WaitEnded());
  c.reset();
  // One connection per Connect that dialled; neither Disconnect nor the cancelled context led to
  // another.
  EXPECT_EQ(srv->Connections(), 2);
}

TEST(BrowserVUZShutdownTest, NoThreadOutlivesTheClient) {
  // Counted before the server starts and again after the inner scope closes, so the server's own
  // threads are gone as well and do not blur the result.
  const int before = ThreadCount();
  {
    LogFile log;
    auto srv = FakeWsServer::Start();
    auto c = NewBrowserVUZClient(srv->url(), "", DeriveBrowserVUZIdentity("abc", "", "v1"),
                                 {WithBrowserVUZLogger(log.logger), WithBrowserVUZHeartbeatInterval(5ms)});
    ASSERT_TRUE(c->Connect(base::Context::Background()));
    auto sc = srv->Accept();
    ASSERT_TRUE(sc->Next());
    ASSERT_TRUE(sc->Next());  // a heartbeat: the heartbeat task runs
    c.reset();                // joins the read loop, the heartbeat and the connection's I/O thread
    EXPECT_TRUE(sc->WaitEnded());
  }
  EXPECT_EQ(ThreadCount(), before);
}

TEST(BrowserVUZTlsTest, RegistersOverWssWithTheTestCA) {
  auto srv = FakeWsServer::StartTLS();
  // Points the TLS library's default trust store at the fake server's CA. It has to be set before
  // Connect, which verifies the certificate.
  testsupport::ScopedEnv env("SSL_CERT_FILE", srv->ca_file().string());
  LogFile log;
  auto c = NewBrowserVUZClient(srv->url("http"), "tok", DeriveBrowserVUZIdentity("abc", "", "v1"),
                               {WithBrowserVUZLogger(log.logger)});
  ASSERT_TRUE(c->Connect(base::Context::Background()));
  auto sc = srv->Accept();
  EXPECT_EQ(sc->handshake().Header("Authorization"), "Bearer tok");
  auto reg = sc->Next();
  ASSERT_TRUE(reg);
  EXPECT_NE(reg->data.find(R"("node_id":"vuz-d9fc9e9140603e9c")"), std::string::npos);
  base::Channel<std::string> got(1);
  // Registered on a live connection, but before the server sends the message, so the handler
  // cannot miss it.
  c->On("heartbeat_ack", [&](const BrowserVUZMessage& m) { got.Send(m.Type); });
  sc->SendText(R"({"type":"heartbeat_ack"})");
  EXPECT_EQ(got.ReceiveFor(10s), "heartbeat_ack");
}

}  // namespace
}  // namespace talmo::core
