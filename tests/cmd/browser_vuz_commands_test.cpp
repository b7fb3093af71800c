// `vuz browser` in-process through the root: registration, listing and status against a fake
// server service on 127.0.0.1, and `connect` against a loopback websocket fake (registration
// frame, heartbeats, a dropped connection and the reconnect) until SIGINT ends it.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <regex>
#include <thread>

#include "base/crypto.h"
#include "base/encoding.h"
#include "cmd/browser_vuz.h"
#include "root_harness.h"
#include "support/fake_http_server.h"
#include "support/fake_ws_server.h"

namespace talmo::cmd {
namespace {

using namespace std::chrono_literals;
using testsupport::FakeHttpServer;
using testsupport::FakeWsServer;
using testsupport::Reply;

// Has the form the command accepts for a wallet, unlike the "../../admin" reply used further down.
constexpr const char* kOracleAddress = "talmo1qypqxpq9qcrsszg2pvxq6rs0zqg3yyc5mka6nz";

// Worked out here rather than by the code under test.
std::string NodeID(const std::string& wallet, const std::string& extension) {
  // The hash covers wallet and extension joined with nothing between them, and the id keeps 16 hex
  // digits, the first 8 bytes. The wallet must be the trimmed one: " talmo1a " on the command line
  // gives the id of "talmo1a".
  const auto sum = base::crypto::Sha256Sum(wallet + extension);
  return "vuz-" + base::encoding::HexEncode(sum).substr(0, 16);
}

// The service and the oracle are separate fakes, so the requests to each can be counted on their
// own. The constructor body can set replies at once because the members, with both servers
// started, are built before it runs.
class BrowserVUZCommandsTest : public ::testing::Test {
 protected:
  BrowserVUZCommandsTest() {
    oracle->On("GET", "/generate_wallet", {Reply::Json(200, std::string(R"({"address":")") + kOracleAddress + "\"}")});
    h.env.Set("TALMO_PUBLIC_PRODUCTION_VEZEREZEDUD_URL", oracle->url());
    // A token set in the developer's own environment would let the test for the missing token
    // connect.
    h.env.Unset(kBrowserVUZTokenEnv);
  }

  std::unique_ptr<FakeHttpServer> server = FakeHttpServer::Start();
  std::unique_ptr<FakeHttpServer> oracle = FakeHttpServer::Start();
  testing::RootHarness h;
};

TEST_F(BrowserVUZCommandsTest, RegisterPostsTheSortedBodyAndPrintsAnyReply) {
  // The replies are used in order, one for each run. Both runs exit with 0: a 500 from the service
  // is printed as a reply and is not a failure of the command.
  server->On("POST", "/api/v1/vuz/nodes",
             {Reply::Json(201, "{\"ok\":true}\x1b[2J\nFORGED: certified commit 0000"),
              Reply::Json(500, R"({"error":"stake too low"})")});
  // Covers the clean-up of input: blanks round wallet and version go, " a , ,b " becomes two
  // entries with the empty one dropped, and the two slashes after the server address do not reach
  // the request path.
  ASSERT_EQ(h.Run({"vuz", "browser", "register", "--wallet", " talmo1a ", "--server", server->url() + "//",
                   "--capabilities", " a , ,b ", "--browser-version", " v1 "}),
            0)
      << h.err.str();
  // A blank wallet is the network wallet the oracle hands out.
  ASSERT_EQ(h.Run({"vuz", "browser", "register", "--wallet", " ", "--server", server->url(), "--extension-id", "ext",
                   "--badge-nft-ids", "n1,n2", "--capabilities", "", "--browser-version", "v2"}),
            0)
      << h.err.str();
  auto reqs = server->Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].target, "/api/v1/vuz/nodes");
  EXPECT_EQ(reqs[0].Header("Content-Type"), "application/json");
  // The body is compared as text, so the sorted key order matters too. No extension id was given,
  // so the default "vuvazodi" is used, both as a field and in the node id.
  EXPECT_EQ(reqs[0].body, R"({"badge_nft_ids":[],"browser_version":"v1","capabilities":["a","b"],)"
                          R"("extension_id":"vuvazodi","is_remote":true,"name":"Browser VUZ - talmo1a","node_id":")" +
                              NodeID("talmo1a", "vuvazodi") +
                              R"(","stake_amount":5000,"tee_type":"browser-extension",)"
                              R"("vuz_uri":"talmo://vuz/talmo1a/browser","wallet_address":"talmo1a"})");
  const std::string w = kOracleAddress;
  // The name holds the first 8 characters of the wallet: "talmo1qy" here, while the 7 characters
  // of "talmo1a" above stay whole. Empty capabilities are sent as an empty list.
  EXPECT_EQ(reqs[1].body, R"({"badge_nft_ids":["n1","n2"],"browser_version":"v2","capabilities":[],"extension_id":"ext","is_remote":true,"name":"Browser VUZ - talmo1qy",)"
                              R"("node_id":")" + NodeID(w, "ext") +
                              R"(","stake_amount":5000,"tee_type":"browser-extension","vuz_uri":"talmo://vuz/)" + w +
                              R"(/browser","wallet_address":")" + w + "\"}");
  // The first run named its wallet, so the oracle was asked for the second alone.
  EXPECT_EQ(oracle->RequestCount("/generate_wallet"), 1u);
  // The reply's body stays on its line, every control in it written out.
  EXPECT_EQ(h.out.str(),
            "Response (201): {\"ok\":true}\\x1b[2J\\x0aFORGED: certified commit 0000\n"
            "Response (500): {\"error\":\"stake too low\"}\n");
}

TEST_F(BrowserVUZCommandsTest, RegisterRefusesPlainHttpToARemoteHostAndReportsTransportFailures) {
  // Plain http is refused for this host, while the other tests use it freely with a loopback
  // address.
  EXPECT_EQ(h.Run({"vuz", "browser", "register", "--wallet", "talmo1a", "--server", "http://reruzodarov.example"}), 1);
  EXPECT_NE(h.err.str().find("refusing to register a browser VUZ node over plain http with \"reruzodarov.example\""),
            std::string::npos)
      << h.err.str();
  // Leaving the wallet flag out is an error, unlike a blank value, which asks the oracle for an
  // address.
  EXPECT_EQ(h.Run({"vuz", "browser", "register", "--server", server->url()}), 1);
  // Port 1 on loopback is expected to have no listener, so the connection itself fails. That ends
  // in exit code 1, where an error status from a server does not.
  EXPECT_EQ(h.Run({"vuz", "browser", "register", "--wallet", "talmo1a", "--server", "http://127.0.0.1:1"}), 1);
  EXPECT_NE(h.err.str().find("failed to register browser VUZ: "), std::string::npos) << h.err.str();
  // An address from the oracle that is not of the wallet form registers nothing.
  oracle->On("GET", "/generate_wallet", {Reply::Json(200, R"({"address":"../../admin"})")});
  EXPECT_EQ(h.Run({"vuz", "browser", "register", "--wallet", " ", "--server", server->url()}), 1);
  EXPECT_NE(h.err.str().find("oracle returned an invalid wallet address"), std::string::npos) << h.err.str();
  // Neither the run without a wallet nor the one with the bad address may have sent its request to
  // the service.
  EXPECT_EQ(server->RequestCount(), 0u);
}

TEST_F(BrowserVUZCommandsTest, ListAndStatusPrintTheReplyObjectOrNull) {
  // The first list reply is an object and the second a bare array, which the command prints as
  // null. A 404 with a JSON object is printed like any other reply; the HTML of the 502 is not
  // JSON and gives null.
  server->On("GET", "/api/v1/vuz/nodes",
             {Reply::Json(200, R"({"nodes":[{"id":"n<1>&"}],"count":1})"), Reply::Json(200, R"([{"id":"n1"}])")});
  server->On("GET", "/api/v1/vuz/nodes/gone", {Reply::Json(404, R"({"error":"not found"})")});
  server->On("GET", "/api/v1/vuz/nodes/html", {Reply::Text(502, "<html>bad gateway</html>")});
  struct Case {
    std::vector<std::string> args;
    std::string target, out;
  };
  const std::vector<Case> cases = {
      {{"list"}, "/api/v1/vuz/nodes?tee_type=browser-extension",
       "{\n  \"count\": 1,\n  \"nodes\": [\n    {\n      \"id\": \"n\\u003c1\\u003e\\u0026\"\n    }\n  ]\n}\n"},
      {{"list"}, "/api/v1/vuz/nodes?tee_type=browser-extension", "null\n"},
      {{"status", "--vuz-id", "gone"}, "/api/v1/vuz/nodes/gone", "{\n  \"error\": \"not found\"\n}\n"},
      {{"status", "--vuz-id", "html"}, "/api/v1/vuz/nodes/html", "null\n"},
      // The id stays one path segment.
      {{"status", "--vuz-id", "../admin?x=1"}, "/api/v1/vuz/nodes/..%2Fadmin%3Fx=1", "null\n"},
      {{"status", "--vuz-id", ".."}, "/api/v1/vuz/nodes/%2E%2E", "null\n"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"vuz", "browser"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    args.insert(args.end(), {"--server", server->url() + "/"});
    // The harness collects output over its runs, so it is emptied to compare one case at a time.
    h.out.str("");
    ASSERT_EQ(h.Run(args), 0) << c.target << h.err.str();
    EXPECT_EQ(server->Requests().back().target, c.target);
    EXPECT_EQ(h.out.str(), c.out) << c.target;
  }
  // Without an id there is nothing to ask for, and the command fails.
  EXPECT_EQ(h.Run({"vuz", "browser", "status", "--server", server->url()}), 1);
  EXPECT_EQ(h.Run({"vuz", "browser", "list", "--server", "http://127.0.0.1:1"}), 1);
  EXPECT_NE(h.err.str().find("failed to list browser DVEs: "), std::string::npos) << h.err.str();
  EXPECT_EQ(h.Run({"vuz", "browser", "status", "--vuz-id", "x", "--server", "http://127.0.0.1:1"}), 1);
  EXPECT_NE(h.err.str().find("failed to get VUZ status: "), std::string::npos) << h.err.str();
}

// Adds a websocket fake and a hook into the client that `connect` builds. The hook counts
// acknowledgements, which lets a test wait until the command has handled all the frames sent so
// far, without sleeping.
class BrowserVUZConnectTest : public BrowserVUZCommandsTest {
 protected:
  BrowserVUZConnectTest() {
    core::BrowserVUZTimings t;
    // Base and maximum delay of 1ms with no jitter make the reconnect quick and its timing the
    // same on each run.
    t.reconnectBaseDelay = 1ms;
    t.reconnectMaxDelay = 1ms;
    t.jitter = [] { return std::chrono::nanoseconds(0); };
    // Registered before the command's own handlers: on a heartbeat_ack it runs after the
    // command printed that frame, and so after every frame before it.
    core::BrowserVUZOption watchAcks = [this](core::BrowserVUZClient& c) {
      c.On("*", [this](const core::BrowserVUZMessage& m) {
        if (m.Type != "heartbeat_ack") return;
        // The command runs on a thread other than the test's, so the count is changed under the
        // lock that WaitAcks holds while it reads.
        std::lock_guard lk(mu);
        ++acks;
        cv.notify_all();
      });
    };
    browserVUZExtraOptions() = {core::WithBrowserVUZTimingsForTesting(t), watchAcks};
  }
  // `n` is the total since the fixture was made, not a number of further ones. An acknowledgement
  // that came before the call counts, so none is missed; after 10 seconds the result is false.
  bool WaitAcks(int n) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, 10s, [&] { return acks >= n; });
  }
  // The options outlive the fixture and their handler captures `this`, so they are cleared before
  // the mutex and the counter are destroyed.
  ~BrowserVUZConnectTest() override { browserVUZExtraOptions().clear(); }

  std::unique_ptr<FakeWsServer> ws = FakeWsServer::Start();
  std::mutex mu;
  std::condition_variable cv;
  int acks = 0;
};

TEST_F(BrowserVUZConnectTest, RegistersBeatsReconnectsAndEndsOnSigint) {
  // The token comes from the environment here, not from the flag, and must reach the handshake as
  // a bearer header.
  h.env.Set(kBrowserVUZTokenEnv, "s3cret-token");
  const std::string wallet = "talmo1wallet";
  // The address has a query of its own. The handshake must keep it and add the wallet after it,
  // with the path replaced by the websocket endpoint.
  const std::string server = ws->url("http") + "/?key=s3cret-key";
  int rc = -1;
  // `connect` does not return until it is interrupted, so it gets its own thread. `rc` is read
  // after the join, which makes the write visible.
  std::thread run([&] {
    rc = h.Run({"vuz", "browser", "connect", "--wallet", wallet, "--server", server, "--badge-nft-ids", "b1",
                "--capabilities", "", "--browser-version", "v1", "--heartbeat-interval", "10ms"});
  });

  // Empty capabilities are null in this frame, where `register` posts an empty list. The frame
  // ends in a newline, which is compared too.
  const std::string registration = R"({"type":"ws_register","payload":{"badge_nft_ids":["b1"],"browser_version":"v1",)"
                                   R"("capabilities":null,"extension_id":"vuvazodi","node_id":")" +
                                   NodeID(wallet, "vuvazodi") + "\"}}\n";
  auto first = ws->Accept();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->handshake().target, "/api/vuz/browser/ws?key=s3cret-key&wallet=talmo1wallet");
  EXPECT_EQ(first->handshake().Header("Authorization"), "Bearer s3cret-token");
  auto reg = first->Next();
  ASSERT_TRUE(reg);
  EXPECT_EQ(reg->data, registration);
  // The frame after the registration must already be a heartbeat, sent every 10ms here. Its
  // timestamp changes, so the pattern accepts any digits and fixes the rest.
  auto beat = first->Next();
  ASSERT_TRUE(beat);
  EXPECT_TRUE(std::regex_match(beat->data, std::regex(R"(\{"type":"heartbeat","payload":\{"timestamp":\d+\}\}\n)")))
      << beat->data;

  // The frames cover an object payload, an array payload, text that is not JSON and is passed over
  // without output, controls inside type and payload, and a frame with no payload, which prints
  // its type and a trailing blank.
  first->SendText(R"({"type":"task_assigned","payload":{"task":"t1"}})");
  first->SendText(R"({"type":"policy_sync","payload":[1]})");
  first->SendText("not json");
  first->SendText(R"({"type":"reward\u001b[2J","payload":{"n":"\u009b31m\nFORGED"}})");
  first->SendText(R"({"type":"heartbeat_ack"})");
  // The acknowledgement was sent last, so once it is counted the frames before it are printed.
  // Dropping the connection earlier could lose some of them.
  ASSERT_TRUE(WaitAcks(1));
  first->Drop();
  auto second = ws->Accept();
  ASSERT_TRUE(second);
  auto again = second->Next();
  ASSERT_TRUE(again);
  // A new connection knows nothing of the old one, so the client must register again, with the
  // same node id and fields.
  EXPECT_EQ(again->data, registration);

  // Goes to the whole test process, so it must wait until the command is known to be running: with
  // no handler in place, SIGINT would end the test program.
  ASSERT_EQ(::kill(::getpid(), SIGINT), 0);
  run.join();
  EXPECT_EQ(rc, 0) << h.err.str();
  // The client must close the second connection on its way out, not just return.
  EXPECT_TRUE(second->WaitEnded());

  // Read after the join, when the command's thread no longer writes to the stream.
  const std::string out = h.out.str();
  // The address is shown as the user gave it, but with the value of the key replaced by "xxxxx".
  EXPECT_NE(out.find("Connected browser VUZ node " + NodeID(wallet, "vuvazodi") + " (talmo://vuz/" + wallet +
                     "/browser) at " + ws->url("http") + "/?key=xxxxx\nPress Ctrl+C to disconnect.\n"),
            std::string::npos)
      << out;
  // A message's type and payload stay on its line, every control in them written out.
  EXPECT_NE(out.find("[task_assigned] {\"task\":\"t1\"}\n[policy_sync] [1]\n"
                     "[reward\\x1b[2J] {\"n\":\"\\u009b31m\\nFORGED\"}\n"
                     "[heartbeat_ack] \n"),
            std::string::npos)
      << out;
  EXPECT_TRUE(out.ends_with("Disconnected browser VUZ websocket.\n")) << out;
  // The token and the key in the address share this prefix, so one search shows that neither was
  // printed.
  EXPECT_EQ(out.find("s3cret"), std::string::npos) << out;
}

TEST_F(BrowserVUZConnectTest, TokenIsRequiredAndAFailedDialIsReported) {
  // The fixture has unset the variable and no flag is given, so the command stops for want of a
  // token.
  EXPECT_EQ(h.Run({"vuz", "browser", "connect", "--wallet", "w", "--server", ws->url("http")}), 1);
  EXPECT_NE(h.err.str().find("bearer token is required via --auth-token or TALMO_BROWSER_VUZ_TOKEN"), std::string::npos)
      << h.err.str();
  ws->RefuseHandshakes(401);
  // A first dial that is refused ends the command with 1, whereas a connection lost later is
  // dialled again.
  EXPECT_EQ(h.Run({"vuz", "browser", "connect", "--wallet", "w", "--server", ws->url("http"), "--auth-token", "t"}), 1);
  EXPECT_NE(h.err.str().find("failed to connect browser VUZ websocket: failed to connect to browser VUZ websocket: "),
            std::string::npos)
      << h.err.str();
}

}  // namespace
}  // namespace talmo::cmd
