/*
 * Drives the gateway client against a scripted HTTP server and checks both directions: the targets
 * and JSON bodies it sends, and how it reads or refuses what comes back. A test queues replies for
 * a route, calls the client, then inspects the result, the recorded request and the captured log.
 * Replies of one route are used in the order listed, so the order of calls within a test matters.
 */
#include "core/gateway_client.h"

#include <gtest/gtest.h>

#include "service_fixture.h"

namespace talmo::core {
namespace {

using testsupport::Reply;
namespace json = base::json;

class GatewayClientTest : public ServiceFixture {
 protected:
  // Builds the client from `cfg` as it stands, so a test that changes an endpoint does so before
  // this call.
  std::unique_ptr<ROVODEzevediClient> Client() { return NewROVODEzevediClient(cfg, log.logger); }
};

// Status 200 alone does not connect: the health body must parse as JSON. It need not be an object,
// as the bare string "up" is enough.
TEST_F(GatewayClientTest, ConnectNeedsAJSONHealthReply) {
  cfg.Endpoints.Health = "/gw/health";
  auto c = Client();
  EXPECT_EQ(c->GetServiceName(), "rovodezevedi");
  EXPECT_EQ(c->GetServiceURL(), srv->url());
  EXPECT_EQ(c->GetCapabilities(),
            (std::vector<std::string>{"gateway", "proxy", "health-monitoring", "authentication", "poaud"}));

  // The empty body fails the first Connect and the string lets the second through, so a failed
  // attempt does not block a later one. Only the configured path has a route, which shows that the
  // setting is used.
  srv->On("GET", "/gw/health", {Reply::Json(200, ""), Reply::Json(200, R"("up")")});
  auto r = c->Connect(ctx);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "failed to connect to ROVODEZEVEDI: failed to parse response: unexpected end of JSON input");
  EXPECT_FALSE(c->IsConnected());
  ASSERT_TRUE(c->Connect(ctx).has_value());
  EXPECT_TRUE(c->IsConnected());
  ASSERT_TRUE(c->Subscribe({"a", "b"}, nullptr).has_value());
  ASSERT_TRUE(c->Disconnect().has_value());
  EXPECT_FALSE(c->IsConnected());
  for (const char* line : {"Connecting to ROVODEZEVEDI service", "Successfully connected to ROVODEZEVEDI",
                           "Subscribing to ROVODEZEVEDI events: [a b]", "Disconnecting from ROVODEZEVEDI service"}) {
    EXPECT_TRUE(log.Has(line)) << line;
  }
}

// Balances are text so that no digit is lost: 18446744073709551617 exceeds 64 bits, and
// 9007199254740993 is 2^53 + 1, which a double cannot hold. A JSON string is passed on unchanged,
// even "1500.75". A JSON number is rounded to a whole one with ties going to the even neighbour:
// 12.5 gives 12, 13.5 gives 14, but 12.5000001 gives 13. The key matches in either case, at the
// top level only, and the last duplicate wins.
TEST_F(GatewayClientTest, BalanceKeepsItsDigits) {
  struct Case {
    std::string reply;
    std::string balance;  // empty: fails with "invalid balance response format"
  } cases[] = {
      {R"({"balance":1500})", "1500"},
      {R"({"balance":"1500.75"})", "1500.75"},
      {R"({"balance":123456789012345678901234567890})", "123456789012345678901234567890"},
      {R"({"balance":18446744073709551617})", "18446744073709551617"},
      {R"({"balance":9007199254740993})", "9007199254740993"},
      {R"({"balance":12.5})", "12"},
      {R"({"balance":13.5})", "14"},
      {R"({"balance":12.5000001})", "13"},
      {R"({"balance":99.7})", "100"},
      {R"({"balance":0.4})", "0"},
      {R"({"balance":-2.5})", "-2"},
      {R"({"balance":1.5e3})", "1500"},
      {R"({"balance":25E-1})", "2"},
      {R"({"balance":0e999999})", "0"},
      {R"({"Balance":7,"other":{"balance":8}})", "7"},
      {R"({"balance":1,"balance":2})", "2"},
      {R"({"balance":true})", ""},
      {R"({"balance":null})", ""},
      {R"({})", ""},
  };
  auto c = Client();
  for (const Case& cs : cases) {
    // Registering the route again replaces its replies, so each case is answered with its own
    // body.
    srv->On("GET", "/balance/talmo1abc", {Reply::Json(200, cs.reply)});
    auto r = c->GetVXTBalance(ctx, "talmo1abc");
    if (cs.balance.empty()) {
      ASSERT_FALSE(r.has_value()) << cs.reply;
      EXPECT_EQ(r.error().Text(), "invalid balance response format");
    } else {
      ASSERT_TRUE(r.has_value()) << cs.reply << ": " << r.error().Text();
      EXPECT_EQ(*r, cs.balance) << cs.reply;
    }
  }
  EXPECT_EQ(Last().target, "/balance/talmo1abc");
  // An address cannot reach another endpoint.
  EXPECT_FALSE(c->GetVXTBalance(ctx, "x/../../admin?y=1").has_value());
  // The slashes and the question mark are escaped, so the whole address stays one path segment and
  // starts no query.
  EXPECT_EQ(Last().target, "/balance/x%2F..%2F..%2Fadmin%3Fy=1");
}

// Works on the decimal text itself. For example, 1.25e1 is 12.5, a tie that goes to the even 12,
// while 999.5 goes up to 1000 and gains a digit. -0.5 becomes 0 without a sign, and 1e-400 becomes
// 0 although a double cannot represent it. Leading zeros are dropped, but a number cut off after
// its point or its "e" is refused.
TEST_F(GatewayClientTest, RoundNumberLiteral) {
  struct Case {
    const char* literal;
    const char* whole;  // nullptr: not a number
  } cases[] = {{"0", "0"},     {"-0.5", "0"},  {"0.5", "0"},      {"1.5", "2"},       {"2.5", "2"},
               {"999.5", "1000"}, {"1e2", "100"}, {"1.25e1", "12"}, {"5e-1", "0"},     {"6e-1", "1"},
               {"1e-400", "0"}, {"007", "7"},   {"1.", nullptr},   {"abc", nullptr},   {"1e", nullptr},
               {"", nullptr}};
  for (const Case& cs : cases) {
    auto r = RoundNumberLiteral(cs.literal);
    if (cs.whole == nullptr) {
      EXPECT_FALSE(r.has_value()) << cs.literal;
    } else {
      ASSERT_TRUE(r.has_value()) << cs.literal;
      EXPECT_EQ(*r, cs.whole) << cs.literal;
    }
  }
}

// The password and the token both contain the word "secret", so a single search of the log at the
// end covers them, including the refusal that echoes the token.
TEST_F(GatewayClientTest, CredentialsNeverReachTheLog) {
  srv->On("POST", "/auth/login", {Reply::Json(200, R"({"token":"tok-secret","expires_at":"soon","type":"bearer"})")});
  srv->On("POST", "/auth/verify", {Reply::Json(200, R"({"valid":true})"), Reply::Json(200, R"({"valid":"yes"})"),
                                   Reply::Text(401, "bad token tok-secret")});
  auto c = Client();
  json::Value creds = json::Value::object();
  creds["username"] = "u";
  creds["password"] = "pw-secret";
  auto t = c->Login(ctx, creds);
  ASSERT_TRUE(t.has_value()) << t.error().Text();
  EXPECT_EQ(t->Token, "tok-secret");
  // The keys go out sorted, although username was set first.
  EXPECT_EQ(BodyOf("/auth/login"), R"({"password":"pw-secret","username":"u"})");

  auto ok = c->VerifyToken(ctx, "tok-secret");
  ASSERT_TRUE(ok.has_value());
  EXPECT_TRUE(*ok);
  EXPECT_EQ(BodyOf("/auth/verify"), R"({"token":"tok-secret"})");
  // "yes" is a string and not a boolean, so it is an error rather than a false answer.
  auto odd = c->VerifyToken(ctx, "tok-secret");
  ASSERT_FALSE(odd.has_value());
  EXPECT_EQ(odd.error().Text(), "invalid token verification response");
  auto refused = c->VerifyToken(ctx, "tok-secret");
  ASSERT_FALSE(refused.has_value());
  // The returned error carries the reply body as it came; it is the log that must not.
  EXPECT_EQ(refused.error().Text(), "failed to verify token: request failed with status 401: bad token tok-secret");

  std::string text = log.Text();
  EXPECT_NE(text.find("Successfully authenticated with ROVODEZEVEDI"), std::string::npos);
  EXPECT_NE(text.find("Request: POST " + srv->url() + "/auth/login"), std::string::npos);  // debug lines stay
  EXPECT_EQ(text.find("secret"), std::string::npos) << text;
}

TEST_F(GatewayClientTest, SignedTransferAndBurnBodies) {
  srv->On("POST", "/oracle/v3/token/transfer/signed", {Reply::Json(200, R"({"from":"a","transaction_hash":"h"})")});
  srv->On("POST", "/oracle/v3/token/burn/signed", {Reply::Json(200, R"({"new_balance":"5","reason":"fee"})")});
  srv->On("GET", "/oracle/v3/account/nonce/talmo1a", {Reply::Json(200, R"({"nonce":18446744073709551615})"),
                                                      Reply::Json(200, R"({})")});
  auto c = Client();
  const std::string signed_msg = R"({"sig":"<x>"})";
  auto tr = c->SubmitSignedTransfer(ctx, "talmo1a", "talmo1b", "100", 7, signed_msg);
  ASSERT_TRUE(tr.has_value()) << tr.error().Text();
  EXPECT_EQ(tr->TransactionHash, "h");
  EXPECT_EQ(BodyOf("/oracle/v3/token/transfer/signed"),
            R"({"amount":"100","from":"talmo1a","nonce":7,"signature":"{\"sig\":\"\u003cx\u003e\"}","to":"talmo1b"})");
  // An empty reason is still sent as a member of the request.
  auto burn = c->SubmitSignedBurn(ctx, "talmo1a", "5", "", 8, "s");
  ASSERT_TRUE(burn.has_value());
  EXPECT_EQ(burn->Reason, "fee");
  EXPECT_EQ(BodyOf("/oracle/v3/token/burn/signed"),
            R"({"amount":"5","from":"talmo1a","nonce":8,"reason":"","signature":"s"})");
  // The largest 64-bit value must survive, which it would not by way of a signed integer or a
  // double.
  EXPECT_EQ(*c->GetNonce(ctx, "talmo1a"), UINT64_MAX);
  // A reply without a nonce reads as 0 and is not an error.
  EXPECT_EQ(*c->GetNonce(ctx, "talmo1a"), 0u);

  BurnReceipt receipt;
  receipt.From = "a";
  // Empty members are written out, but there is no "reason" entry, unlike in the burn request
  // above.
  EXPECT_EQ(json::ToJSON(receipt),
            R"({"from":"a","amount":"","new_balance":"","new_total_supply":"","transaction_hash":"","signature":""})");
}

// A faucet reply may wrap its result in a data member. If that member is present the result is
// decoded from it alone, otherwise from the reply itself. The four queued replies are no data, an
// object, null and an array, matching the four calls in order.
TEST_F(GatewayClientTest, FaucetEnvelope) {
  srv->On("POST", "/api/faucet/request",
          {Reply::Json(200, R"({"success":false,"error":"rate limited"})"),
           Reply::Json(200, R"({"success":true,"data":{"success":true,"transaction":{"id":"t1","amount":"10",)"
                            R"("timestamp":"2026-01-02T03:04:05Z"},"message":"sent"}})"),
           Reply::Json(200, R"({"success":true,"data":null})"), Reply::Json(200, R"({"success":true,"data":[1]})")});
  auto c = Client();
  auto limited = c->RequestVXTFromFaucet(ctx, "talmo1a", "10", "testnet");
  // A refusal by the faucet is a successful call whose result has Success false; errors are kept
  // for replies that cannot be fetched or decoded.
  ASSERT_TRUE(limited.has_value()) << limited.error().Text();
  EXPECT_FALSE(limited->Success);
  EXPECT_EQ(limited->Error, "rate limited");
  EXPECT_FALSE(limited->Transaction.has_value());
  EXPECT_EQ(BodyOf("/api/faucet/request"), R"({"address":"talmo1a","amount":"10","network":"testnet"})");

  auto sent = c->RequestVXTFromFaucet(ctx, "talmo1a", "10", "testnet");
  ASSERT_TRUE(sent.has_value()) << sent.error().Text();
  EXPECT_TRUE(sent->Success);
  ASSERT_TRUE(sent->Transaction.has_value());
  EXPECT_EQ(sent->Transaction->ID, "t1");
  EXPECT_EQ(sent->Message, "sent");
  // Transaction members missing from the reply, such as token, are written as empty strings, while
  // the empty error is left out.
  EXPECT_EQ(json::ToJSON(*sent),
            R"({"success":true,"transaction":{"id":"t1","amount":"10","token":"","recipient":"","network":"",)"
            R"("timestamp":"2026-01-02T03:04:05Z"},"message":"sent"})");

  auto null_data = c->RequestVXTFromFaucet(ctx, "talmo1a", "10", "testnet");
  ASSERT_TRUE(null_data.has_value());
  EXPECT_FALSE(null_data->Success);  // the data member rules, even when null
  auto bad = c->RequestVXTFromFaucet(ctx, "talmo1a", "10", "testnet");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Text(),
            "failed to decode faucet response: json: cannot unmarshal array into value of type GatewayFaucetResponse");

  srv->On("GET", "/api/faucet/status/talmo1a", {Reply::Json(200, R"({"success":false,"error":"unknown"})"),
                                                Reply::Json(200, R"({"data":{"pending":2}})"),
                                                Reply::Json(200, R"({"data":null})"), Reply::Json(200, R"({"data":"x"})")});
  auto st = c->CheckFaucetStatus(ctx, "talmo1a", "test net&x=1");
  ASSERT_TRUE(st.has_value());
  // In the query a space becomes "+", and "&" and "=" are escaped, so the network name cannot add
  // a second parameter.
  EXPECT_EQ(Last().target, "/api/faucet/status/talmo1a?network=test+net%26x%3D1");
  // Without a data member the whole reply is returned, even when it says success false; with one,
  // only its content is, as the next call shows.
  EXPECT_EQ(json::MarshalSorted(*st), R"({"error":"unknown","success":false})");
  EXPECT_EQ(json::Marshal(*c->CheckFaucetStatus(ctx, "talmo1a", "main")), R"({"pending":2})");
  auto none = c->CheckFaucetStatus(ctx, "talmo1a", "main");
  ASSERT_TRUE(none.has_value());
  // Null data is passed on as a null value, whereas a string there is refused below.
  EXPECT_TRUE(none->is_null());
  auto wrong = c->CheckFaucetStatus(ctx, "talmo1a", "main");
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error().Text(),
            "failed to decode faucet status: json: cannot unmarshal string into value of type map[string]interface {}");

  srv->On("GET", "/api/economics/health", {Reply::Text(503, "x")});
  auto health = c->CheckFaucetHealth(ctx);
  ASSERT_FALSE(health.has_value());
  EXPECT_EQ(health.error().Text(), "failed to get faucet health: request failed with status 503: x");
}

TEST_F(GatewayClientTest, PoAuDAndProxyPaths) {
  srv->On("POST", "/poaud", {Reply::Json(200, R"({"id":"p1","score":0.5})")});
  // The route is written with the decoded path, while the recorded target keeps the raw "%20".
  srv->On("GET", "/poaud/p 1", {Reply::Json(200, R"({"id":"p 1","details":{"a":1}})")});
  srv->On("POST", "/api/svc/run", {Reply::Json(200, R"({"ok":true})")});
  // An empty setting and "/poaud" must lead to the same requests, so this is also the default
  // path. Each pass builds a new client after changing `cfg`, and the single queued reply of each
  // route serves both passes.
  for (const char* configured : {"", "/poaud"}) {
    cfg.Endpoints.PoAuD = configured;
    auto c = Client();
    json::Value req = json::Value::object();
    req["b"] = 1;
    req["a"] = 2;
    auto sub = c->SubmitPoAuDRequest(ctx, req);
    ASSERT_TRUE(sub.has_value()) << sub.error().Text();
    EXPECT_EQ(sub->Score, 0.5);
    EXPECT_EQ(Last().body, R"({"a":2,"b":1})");
    auto got = c->GetPoAuDResult(ctx, "p 1");
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    EXPECT_EQ(Last().target, "/poaud/p%201");
  }
  EXPECT_TRUE(log.Has("PoAuD request submitted successfully: p1"));

  auto c = Client();
  // Method names are matched with their case, and the unchanged count shows that "get" is refused
  // before anything is sent.
  size_t before = srv->RequestCount();
  auto lower = c->ProxyRequest(ctx, "svc", "/run", "get", json::Value());
  ASSERT_FALSE(lower.has_value());
  EXPECT_EQ(lower.error().Text(), "unsupported HTTP method: get");
  EXPECT_EQ(srv->RequestCount(), before);

  json::Value body = json::Value::object();
  body["q"] = "x";
  auto proxied = c->ProxyRequest(ctx, "svc", "/run", "POST", body);
  ASSERT_TRUE(proxied.has_value()) << proxied.error().Text();
  EXPECT_EQ(Last().target, "/api/svc/run");
  EXPECT_EQ(Last().body, R"({"q":"x"})");
  // The slash in the service name is escaped, so it stays one segment and cannot reach into
  // another service's path. A null body sends no bytes rather than the text "null".
  EXPECT_FALSE(c->ProxyRequest(ctx, "svc/x", "/run", "GET", json::Value()).has_value());
  EXPECT_EQ(Last().target, "/api/svc%2Fx/run");
  EXPECT_EQ(Last().body, "");
}

}  // namespace
}  // namespace talmo::core
