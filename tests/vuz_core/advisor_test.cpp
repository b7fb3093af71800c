/*
 * Runs the advisor client against a WebSocket server that the test itself starts, with a real
 * workspace behind it. ConnectAdvisor dials, Accept hands over the server's end, and frames then
 * flow both ways: what the server sends ends up in the workspace's event log, and what Publish
 * sends is read with Next. The client's first frame is session.started, so a test takes that one
 * before looking for its own. Tests that check the log wait for the connection to end and drop the
 * client before reading the file.
 */
#include "vuz_core/advisor.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <thread>

#include "base/json.h"
#include "base/text.h"
#include "base/time.h"
#include "support/fake_exec.h"
#include "support/fake_ws_server.h"
#include "support/scoped_env.h"
#include "vuz_core/event_log.h"
#include "workspace_fixture.h"

namespace talmo::vuz_core {
namespace {

using testsupport::FakeWsServer;

class AdvisorTest : public testing::ProjectTest {
 protected:
  // PATH is set before Start, so programs looked up by name from then on are searched for among
  // the fakes.
  void SetUp() override {
    ProjectTest::SetUp();
    env_.Set("PATH", fakes_.PathValue());
    ws_ = Start();
    ASSERT_TRUE(ws_);
  }
  // Rereads the log file on each call and keeps its order. A failed read marks the test as failed
  // and gives an empty list, so callers check the size before indexing.
  std::vector<Event> Advisories() {
    std::vector<Event> out;
    auto all = readEventLog(ws_->Layout().EventLog);
    EXPECT_TRUE(all.has_value());
    if (!all) return out;
    for (auto& e : *all) {
      if (e.Type == "expert_advisor.advisory") out.push_back(e);
    }
    return out;
  }
  // Uses EXPECT because ASSERT needs a function returning void. ConnectAdvisor can succeed and
  // still hold a null client, hence the check of both the result and the pointer in it.
  std::unique_ptr<AdvisorClient> Connect(const std::string& base, const std::string& token = "tok") {
    auto c = ConnectAdvisor(base::Context::Background(), base, token, ws_.get());
    EXPECT_TRUE(c.has_value()) << (c ? "" : c.error().Text());
    EXPECT_TRUE(c && *c);
    return c ? std::move(*c) : nullptr;
  }

  // Members are destroyed in reverse order, after the test's own locals. A client declared in a
  // test body is therefore gone before the workspace whose raw pointer it was given.
  testsupport::FakeExecDir fakes_;
  testsupport::ScopedEnv env_;
  std::unique_ptr<Workspace> ws_;
  std::unique_ptr<FakeWsServer> srv_ = FakeWsServer::Start();
};

TEST_F(AdvisorTest, MissingInputsGiveNoClientAndDialNothing) {
  struct Case {
    std::string base, token;
    bool workspace;
  };
  // Blank text counts as missing: "  / " has nothing left without its blanks and slash, and the
  // token " \t" nothing without its white space. The result is a success holding null, not an
  // error.
  for (const Case& tc : {Case{"", "tok", true}, Case{"  / ", "tok", true}, Case{srv_->url("http"), " \t", true},
                         Case{srv_->url("http"), "tok", false}}) {
    auto c = ConnectAdvisor(base::Context::Background(), tc.base, tc.token, tc.workspace ? ws_.get() : nullptr);
    ASSERT_TRUE(c.has_value());
    EXPECT_EQ(*c, nullptr);
  }
  EXPECT_EQ(srv_->Connections(), 0);
  // Publish and Close on a missing client do nothing.
  EXPECT_TRUE(PublishAdvisor(nullptr, "x", base::json::Value::object()));
  EXPECT_TRUE(CloseAdvisor(nullptr));
}

TEST_F(AdvisorTest, AddressHeaderAndTheSessionStartedFrame) {
  // The slash added to the base must not show up twice in the request target.
  auto c = Connect(srv_->url("http") + "/");
  auto sc = srv_->Accept();
  ASSERT_TRUE(sc);
  EXPECT_EQ(sc->handshake().target, std::string("/ws/vuz/vuz-1/advisor/stream/") + testing::kSessionID);
  EXPECT_EQ(sc->handshake().Header("Authorization"), "Bearer tok");
  auto first = sc->Next();
  ASSERT_TRUE(first);
  const std::string prefix = std::string(R"({"data":{"vuz_id":"vuz-1","session_id":")") + testing::kSessionID +
                             R"("},"timestamp":")";
  ASSERT_TRUE(base::text::HasPrefix(first->data, prefix)) << first->data;
  ASSERT_TRUE(base::text::HasSuffix(first->data, R"(","type":"session.started"})")) << first->data;
  // Only the time differs between runs, so the fixed text at both ends is cut off and the rest is
  // parsed as a timestamp.
  const std::string ts = first->data.substr(prefix.size(), first->data.size() - prefix.size() -
                                                               std::string(R"(","type":"session.started"})").size());
  EXPECT_TRUE(base::text::HasSuffix(ts, "Z")) << ts;
  EXPECT_TRUE(base::ParseRFC3339(ts).has_value()) << ts;
}

TEST_F(AdvisorTest, IdsAreEscapedAsOnePathSegment) {
  // A raw slash in the id would make two path segments. "a/b .." must arrive as "a%2Fb%20..", with
  // the dots left as they are.
  auto odd = StartSession(root_ / "sub", "a/b ..", "u", "p", nullptr, clock_);
  ASSERT_TRUE(odd.has_value()) << odd.error().Text();
  auto c = ConnectAdvisor(base::Context::Background(), srv_->url("http"), "tok", odd->get());
  ASSERT_TRUE(c && *c);
  auto sc = srv_->Accept();
  EXPECT_TRUE(base::text::HasPrefix(sc->handshake().target, "/ws/vuz/a%2Fb%20../advisor/stream/session_"))
      << sc->handshake().target;
}

TEST_F(AdvisorTest, AdvisoriesAreRecordedSortedAndOthersSkipped) {
  auto c = Connect(srv_->url("http"));
  auto sc = srv_->Accept();
  ASSERT_TRUE(sc->Next());
  // Only JSON objects become advisories. The array, the number and the broken text are dropped
  // without ending the connection, as the binary frame sent after them is still recorded.
  sc->SendText(R"({"b": 1, "a": "<x>&", "n": {"z": 2.50, "y": [3, 1e2]}})");
  sc->SendText("[1,2]");
  sc->SendText("42");
  sc->SendText("not json");
  sc->SendBinary(R"({"big":12345678901234567890})");
  sc->SendClose(1000);  // the receive task ends after everything before it
  EXPECT_TRUE(sc->WaitEnded());
  c.reset();
  auto got = Advisories();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].Payload, R"({"a":"\u003cx\u003e\u0026","b":1,"n":{"y":[3,100],"z":2.5}})");
  // The integer passes through a double and is printed with 17 significant digits, so its ending
  // 567890 turns into 567000.
  EXPECT_EQ(got[1].Payload, R"({"big":12345678901234567000})");
  // They are links of the session's chain like any other event.
  auto all = readEventLog(ws_->Layout().EventLog).value();
  EXPECT_EQ(all.back().Hash, got[1].Hash);
  // The link from the second advisory straight to the first also shows that the three dropped
  // frames left no event between them.
  EXPECT_EQ(got[1].PrevHash, got[0].Hash);
}

TEST_F(AdvisorTest, PublishSerialisesConcurrentWritersAndFailsAfterClose) {
  auto c = Connect(srv_->url("http"));
  auto sc = srv_->Accept();
  ASSERT_TRUE(sc->Next());
  std::vector<std::thread> ts;
  for (int t = 0; t < 2; ++t) {
    // Each thread takes its own copy of t, because the loop goes on changing it. The order between
    // the threads is left open; what counts is that 100 whole frames arrive, each parsing by
    // itself.
    ts.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        base::json::Value d = base::json::Value::object();
        d["t"] = t;
        d["i"] = i;
        EXPECT_TRUE(c->Publish("supervisor.event", d));
      }
    });
  }
  for (auto& t : ts) t.join();
  for (int i = 0; i < 100; ++i) {
    auto f = sc->Next();
    ASSERT_TRUE(f);
    auto v = base::json::Parse(f->data);
    ASSERT_TRUE(v) << f->data;
    EXPECT_EQ((*v)["type"], "supervisor.event");
  }
  base::json::Value bad = base::json::Value::object();
  // NaN has no JSON form, so Publish must report failure, yet the connection stays good enough for
  // Close to succeed.
  bad["x"] = std::numeric_limits<double>::quiet_NaN();
  EXPECT_FALSE(c->Publish("bad", bad));
  ASSERT_TRUE(c->Close());
  EXPECT_FALSE(c->Publish("late", base::json::Value::object()));
  EXPECT_TRUE(sc->WaitEnded());
  EXPECT_FALSE(sc->Next(std::chrono::milliseconds(0)));  // the bad frame was never written
}

TEST_F(AdvisorTest, TokensNeverGoOverPlainWsToARemoteHost) {
  // The host lies in a range reserved for documentation. The expected text is a refusal, not a
  // dial error.
  auto c = ConnectAdvisor(base::Context::Background(), "http://192.0.2.1:9", "tok", ws_.get());
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().Text(),
            "connect expert advisor: websocket: refusing to send credentials over unencrypted ws to 192.0.2.1");
}

TEST_F(AdvisorTest, DialFailureAndUnsupportedScheme) {
  srv_->RefuseHandshakes(401);
  auto c = ConnectAdvisor(base::Context::Background(), srv_->url("http"), "tok", ws_.get());
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().Text(), "connect expert advisor: websocket: bad handshake");
  auto f = ConnectAdvisor(base::Context::Background(), "ftp://127.0.0.1:1", "tok", ws_.get());
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().Text(), "connect expert advisor: malformed ws or wss URL");
}

TEST_F(AdvisorTest, OverWssWithTheTestCA) {
  auto tls = FakeWsServer::StartTLS();
  // Must be in place before Connect dials, since this variable names the CA file the server's
  // certificate is checked against.
  testsupport::ScopedEnv env("SSL_CERT_FILE", tls->ca_file().string());
  auto c = Connect(tls->url("http"));
  auto sc = tls->Accept();
  ASSERT_TRUE(sc);
  ASSERT_TRUE(sc->Next());
  sc->SendText(R"({"advice":"rebase"})");
  sc->SendClose(1000);
  EXPECT_TRUE(sc->WaitEnded());
  c.reset();
  auto got = Advisories();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Payload, R"({"advice":"rebase"})");
}

}  // namespace
}  // namespace talmo::vuz_core
