/*
 * Checks the node API client and the agent registry functions against a scripted HTTP server: the
 * JSON they send, the paths they build from outside values, and how replies become records or
 * error texts. Routes are registered with decoded paths, and Last().target then shows the escaped
 * form that was really sent. Error texts are compared in full because each layer adds its own
 * prefix, from the failed operation down to the JSON field. Escaping, record encoding and file
 * hashing are also tested directly, with no request involved.
 */
#include <filesystem>

#include <gtest/gtest.h>

#include "base/encoding.h"
#include "base/fs.h"
#include "base/json_mapping.h"
#include "core/api_client.h"
#include "base/url.h"
#include "core/transaction.h"
#include "service_fixture.h"

namespace talmo::core {
namespace {

using testsupport::Reply;
namespace json = base::json;

class NodeEndpointsTest : public ServiceFixture {
 protected:
  // Retries are off, so a failing reply surfaces at once and the request counts stay exact.
  std::unique_ptr<APIClient> Client() { return NewAPIClient(srv->url(), {WithRetries(0), WithLogger(log.logger)}); }
};

TEST(EscapeTest, OutsideValuesStayOneSegmentOrComponent) {
  // The two escapes differ in what they must protect. In a query, "&", "=" and "+" have a meaning,
  // so they are encoded and a blank becomes "+"; in a path segment they stay and a blank becomes
  // %20. So "a b&c=d+e" gives a%20b&c=d+e as a segment and a+b%26c%3Dd%2Be as a query value.
  struct Case {
    const char* in;
    // "." and ".." are encoded only here, because as whole segments they would move the path; in a
    // query they are plain text. Bytes outside ASCII are encoded one by one, so the two bytes C3
    // BC give %C3%BC.
    const char* segment;
    const char* query;
  } cases[] = {
      {"talmo1abc-_.~:@", "talmo1abc-_.~:@", "talmo1abc-_.~%3A%40"},  // ordinary ids pass unchanged
      {".", "%2E", "."},
      {"..", "%2E%2E", ".."},
      {"a/b", "a%2Fb", "a%2Fb"},
      {"a?b#c%", "a%3Fb%23c%25", "a%3Fb%23c%25"},
      {"a b&c=d+e", "a%20b&c=d+e", "a+b%26c%3Dd%2Be"},
      {"\xc3\xbc\n", "%C3%BC%0A", "%C3%BC%0A"},
  };
  for (const Case& cs : cases) {
    EXPECT_EQ(base::url::SegmentEscape(cs.in), cs.segment) << cs.in;
    EXPECT_EQ(base::url::QueryEscape(cs.in), cs.query) << cs.in;
  }
}

TEST_F(NodeEndpointsTest, HealthCheckReadsTheStatusMember) {
  // A missing status or one that is not a string counts as unhealthy, not as a parse failure. The
  // message prints the whole reply in Go's map notation with sorted keys, so "peers" comes before
  // "status" and null shows as <nil>. A reply that is no object fails earlier, with a different
  // prefix.
  struct Case {
    std::string reply;
    std::string error;  // empty: healthy
  } cases[] = {
      {R"({"status":"OK"})", ""},
      {R"({"status":"Healthy","x":1})", ""},
      {R"({"status":"active"})", ""},
      {R"({"status":"degraded","peers":3,"up":true})", "node is not healthy: map[peers:3 status:degraded up:true]"},
      {R"({})", "node is not healthy: map[]"},
      {R"({"status":1.5,"info":{"b":null,"a":[1,"x"]}})", "node is not healthy: map[info:map[a:[1 x] b:<nil>] status:1.5]"},
      {R"([1])", "health check failed: failed to parse response: json: cannot unmarshal array into value of type "
                 "map[string]interface {}"},
  };
  auto c = Client();
  for (const Case& cs : cases) {
    srv->On("GET", "/health", {Reply::Json(200, cs.reply)});
    auto r = c->HealthCheck(ctx);
    if (cs.error.empty()) {
      // The text after << is evaluated only if the check fails, so r.error() is not called on a
      // healthy result.
      EXPECT_TRUE(r.has_value()) << cs.reply << ": " << r.error().Text();
    } else {
      ASSERT_FALSE(r.has_value()) << cs.reply;
      EXPECT_EQ(r.error().Text(), cs.error);
    }
  }
}

TEST_F(NodeEndpointsTest, TransactionWireForms) {
  // To, Data, the key, the signature and the chain fields stay unset at first, to show how each
  // form writes empty values: the recipient is left out, while "data" is null.
  Transaction tx;
  tx.From = "talmo1from";
  tx.Value = 7;
  tx.Timestamp = 1700000000;
  tx.Fee = 10;
  tx.Type = "transfer";
  // The shared record leaves out an empty key, signature and hash; the submission always writes
  // them, the signature as null.
  EXPECT_EQ(json::ToJSON(tx), R"({"from":"talmo1from","value":7,"data":null,"timestamp":1700000000,"fee":10,"type":"transfer"})");

  srv->On("POST", "/transaction", {Reply::Json(200, R"({"txn_hash":"h3","status":"pending"})")});
  auto r = Client()->SubmitTransaction(ctx, tx);
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(BodyOf("/transaction"),
            R"({"from":"talmo1from","value":7,"data":null,"timestamp":1700000000,"fee":10,"type":"transfer",)"
            R"("publicKey":"","signature":null,"transactionHash":""})");
  // The reply carries the hash only as "txn_hash"; it must still arrive in TransactionHash.
  EXPECT_EQ(r->TransactionHash, "h3");

  tx.To = "talmo1to";
  // Data holds raw bytes and goes out as base64, here eyJhIjoxfQ==. PublicKey is already text and
  // is written unchanged.
  tx.Data = "{\"a\":1}";
  tx.PublicKey = "cHVi";
  // The byte FF is not valid UTF-8, so the signature cannot be a plain JSON string; the bytes 01
  // 02 FF become "AQL/".
  tx.Signature = std::string("\x01\x02\xff", 3);
  tx.TransactionHash = "abc";
  // The chain id, account number and sequence appear in the JSON only once they are set; the first
  // form above had none of them.
  tx.ChainID = "talmo-1";
  tx.AccountNumber = 4;
  tx.Sequence = 9;
  EXPECT_EQ(json::ToJSON(tx),
            R"({"from":"talmo1from","to":"talmo1to","value":7,"data":"eyJhIjoxfQ==","timestamp":1700000000,"fee":10,)"
            R"("type":"transfer","publicKey":"cHVi","signature":"AQL/","transactionHash":"abc","chain_id":"talmo-1",)"
            R"("account_number":4,"sequence":9})");
  // Reading the record back has to undo the base64, so both byte fields are compared with the
  // originals.
  auto back = json::Decode<Transaction>(json::ToJSON(tx));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->Signature, tx.Signature);
  EXPECT_EQ(back->Data, tx.Data);
}

TEST_F(NodeEndpointsTest, SubmissionReplyNamesTheHashThreeWays) {
  // The order of preference is transactionHash, then tx_hash, then txn_hash, whichever of them are
  // present. If all three are empty, the hash stays empty and decoding still succeeds.
  struct Case {
    std::string reply;
    std::string hash;
  } cases[] = {
      {R"({"transactionHash":"a","tx_hash":"b","txn_hash":"c"})", "a"},
      {R"({"tx_hash":"b","txn_hash":"c"})", "b"},
      {R"({"txn_hash":"c","status":"ok","blockHeight":5})", "c"},
      {R"({"transactionHash":"","tx_hash":"","txn_hash":""})", ""},
  };
  for (const Case& cs : cases) {
    auto v = json::Parse(cs.reply);
    ASSERT_TRUE(v.has_value());
    // A fresh record for each case, so that a hash from the previous one cannot be mistaken for a
    // decoded value.
    SubmitTransactionResponse r;
    ASSERT_TRUE(DecodeJSON(*v, r).has_value());
    EXPECT_EQ(r.TransactionHash, cs.hash) << cs.reply;
  }
  SubmitTransactionResponse bad;
  // An alias of the wrong type is an error, not a missing value, and the message names the key
  // that was in the reply.
  auto err = DecodeJSON(*json::Parse(R"({"tx_hash":5})"), bad);
  ASSERT_FALSE(err.has_value());
  EXPECT_EQ(err.error().Text(), "field \"tx_hash\": json: cannot unmarshal number into value of type string");
  // Written as the plain record: no alias keys, empty block fields left out.
  SubmitTransactionResponse w;
  w.TransactionHash = "a";
  w.Status = "ok";
  EXPECT_EQ(json::ToJSON(w), R"({"transactionHash":"a","status":"ok"})");
}

TEST_F(NodeEndpointsTest, QueriesAndTheirPaths) {
  srv->On("GET", "/info", {Reply::Json(200, R"({"version":"1.2.0","node_id":"n1","start_time":"2026-01-02T03:04:05.5+01:00","block_height":42})")});
  // The largest uint64_t value, in the path and in the reply. A detour through a double, which is
  // exact only up to 2^53, or through a signed type would change it.
  srv->On("GET", "/block/18446744073709551615", {Reply::Json(200, R"({"height":18446744073709551615,"transactions":["t1"]})")});
  srv->On("GET", "/block/hash/a/b?c", {Reply::Json(200, R"({"hash":"x"})")});
  srv->On("GET", "/txn_pool", {Reply::Json(200, R"({"pending_count":2,"transactions":[{"hash":"t","block_height":3}]})")});
  // The type is wrong on purpose, for the chain query at the end.
  srv->On("GET", "/chain", {Reply::Json(200, R"({"block_height":"high"})")});
  auto c = Client();

  auto info = c->GetNodeInfo(ctx);
  ASSERT_TRUE(info.has_value()) << info.error().Text();
  EXPECT_EQ(info->NodeID, "n1");
  EXPECT_EQ(info->BlockHeight, 42u);
  ASSERT_TRUE(info->StartTime.has_value());
  // The start time keeps the offset it was written with: +01:00 is 3600 seconds.
  EXPECT_EQ(info->StartTime->offset_seconds, 3600);
  // Differing versions, 0.9.0 and 1.2.0, are no error here; the call succeeds and logs both.
  ASSERT_TRUE(c->CheckVersionCompatibility(ctx, "0.9.0").has_value());
  EXPECT_TRUE(log.Has("Client version: 0.9.0, Node version: 1.2.0"));

  auto block = c->GetBlockInfo(ctx, UINT64_MAX);
  ASSERT_TRUE(block.has_value()) << block.error().Text();
  EXPECT_EQ(block->Height, UINT64_MAX);
  EXPECT_EQ(block->Transactions, std::vector<std::string>{"t1"});

  // A hash that holds "/" and "?" stays one path segment.
  ASSERT_TRUE(c->GetBlockByHash(ctx, "a/b?c").has_value());
  EXPECT_EQ(Last().target, "/block/hash/a%2Fb%3Fc");

  auto pool = c->GetTransactionPoolInfo(ctx);
  ASSERT_TRUE(pool.has_value());
  // Checked with ASSERT because the next line indexes the list.
  ASSERT_EQ(pool->Transactions.size(), 1u);
  EXPECT_EQ(pool->Transactions[0].BlockHeight, 3u);

  auto chain = c->GetChainInfo(ctx);
  ASSERT_FALSE(chain.has_value());
  // Three layers are joined: the query that failed, the parse step, and the field with the type
  // found and the type wanted.
  EXPECT_EQ(chain.error().Text(),
            "failed to get chain info: failed to parse response: field \"block_height\": json: cannot unmarshal "
            "string into value of type uint64");
}

TEST_F(NodeEndpointsTest, AgentRegistryQueriesEscapeIdsAndFilters) {
  srv->On("GET", "/agents", {Reply::Json(200, R"({"agents":[{"id":"a1","n":2}]})")});
  // These are free functions that take the base URL and the options themselves. With no filters
  // the target must not end in a bare "?".
  auto all = QueryAgents(srv->url(), {}, {WithRetries(0), WithLogger(log.logger)});
  ASSERT_TRUE(all.has_value()) << all.error().Text();
  EXPECT_EQ(Last().target, "/agents");
  ASSERT_EQ(all->size(), 1u);
  EXPECT_EQ((*all)[0]["id"], "a1");
  EXPECT_TRUE((*all)[0]["n"].is_number_float());  // untyped: numbers are doubles

  // Filter values cannot add parameters; plain values pass unchanged.
  auto some = QueryAgents(srv->url(), {{"owner", "talmo1x&type=evil"}, {"type", "coder"}},
                          {WithRetries(0), WithLogger(log.logger)});
  ASSERT_TRUE(some.has_value());
  EXPECT_EQ(Last().target, "/agents?owner=talmo1x%26type%3Devil&type=coder");

  srv->On("GET", "/agents/a1", {Reply::Json(200, R"({"id":"a1"})")});
  srv->On("GET", "/agents/a 1/plugins", {Reply::Json(200, R"({})")});
  auto one = QueryAgentByID(srv->url(), "a1", {WithRetries(0), WithLogger(log.logger)});
  ASSERT_TRUE(one.has_value());
  EXPECT_EQ((*one)["id"], "a1");
  // The slash becomes %2F, so the id stays a single segment below /agents and cannot reach another
  // path. No such route exists, so the call fails.
  auto hostile = QueryAgentByID(srv->url(), "../admin", {WithRetries(0), WithLogger(log.logger)});
  EXPECT_EQ(Last().target, "/agents/..%2Fadmin");
  EXPECT_FALSE(hostile.has_value());
  auto plugins = QueryAgentPlugins(srv->url(), "a 1", {WithRetries(0), WithLogger(log.logger)});
  ASSERT_TRUE(plugins.has_value()) << plugins.error().Text();
  // A reply without a plugin list counts as no plugins, not as an error.
  EXPECT_TRUE(plugins->empty());
  EXPECT_EQ(Last().target, "/agents/a%201/plugins");

  // Replaces the good reply registered for the same route at the start.
  srv->On("GET", "/agents", {Reply::Text(500, "down")});
  auto failed = QueryAgents(srv->url(), {}, {WithRetries(0), WithLogger(log.logger)});
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().Text(), "failed to query agents: request failed with status 500: down");
}

TEST_F(NodeEndpointsTest, PrepareCapabilityRegistration) {
  base::fs::TempDir dir;
  auto plugin = dir.path() / "tool.so";
  auto manifest = dir.path() / "tool.json";
  // Only the manifest exists at first, so the first call has to fail on the plugin file.
  ASSERT_TRUE(base::fs::WriteFile(manifest, R"({"name":"t"})").has_value());

  auto c = Client();
  auto missing = c->PrepareCapabilityRegistration(ctx, plugin.string(), manifest.string(), "t", "1", "d", "a", "MIT",
                                                  json::Value());
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Text(), "plugin file validation failed: file does not exist: " + plugin.string());
  // Both files are checked before the node is contacted, so a missing plugin causes no traffic.
  EXPECT_EQ(srv->RequestCount(), 0u);

  ASSERT_TRUE(base::fs::WriteFile(plugin, "ELF").has_value());
  srv->On("POST", "/mcp/capability/prepare_registration",
          {Reply::Json(200, R"({"capability_id":"cap1","fee":"5","transaction_details_for_signing":)"
                            R"({"from":"f","value":3,"data":{"k":1},"timestamp":17,"type":"register"}})")});
  // The keys go in as zeta, then alpha, but are sent sorted. The client adds a "schema" member to
  // the caller's descriptor, which lands between the two.
  json::Value descriptor = json::Value::object();
  descriptor["zeta"] = 1;
  descriptor["alpha"] = "x";
  auto r = c->PrepareCapabilityRegistration(ctx, plugin.string(), manifest.string(), "t", "1", "d", "a", "MIT",
                                            descriptor);
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(r->CapabilityID, "cap1");
  EXPECT_EQ(r->TransactionDetailsForSigning.Value, 3u);
  EXPECT_EQ(r->TransactionDetailsForSigning.Data["k"], 1.0);
  EXPECT_EQ(BodyOf("/mcp/capability/prepare_registration"),
            R"({"name":"t","version":"1","description":"d","author":"a","license":"MIT","descriptor":{"alpha":"x",)"
            R"("schema":{"executableFile":"tool.so","locationHints":["file://tool.json","file://tool.so"],)"
            R"("manifestFile":"tool.json"},"zeta":1}})");
}

TEST_F(NodeEndpointsTest, FileReferenceAndHash) {
  base::fs::TempDir dir;
  // The extra directory shows that RelativePath and the hint keep only the last part of the path,
  // while OriginalPath keeps all of it.
  auto f = dir.path() / "sub" / "a.bin";
  std::filesystem::create_directories(f.parent_path());
  ASSERT_TRUE(base::fs::WriteFile(f, "abc").has_value());
  auto ref = generateFileReference(f.string());
  ASSERT_TRUE(ref.has_value()) << ref.error().Text();
  EXPECT_EQ(ref->OriginalPath, f.string());
  EXPECT_EQ(ref->RelativePath, "a.bin");
  EXPECT_EQ(ref->LocationHint, "file://a.bin");
  // The well-known SHA-256 test value for "abc", in lower-case hex.
  EXPECT_EQ(ref->ContentHash, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(ref->FileSize, 3);
  // CalculateHash returns raw bytes, so they need hex encoding before they can be compared with
  // ContentHash.
  EXPECT_EQ(base::encoding::HexEncode(CalculateHash("abc")), ref->ContentHash);

  // A missing file has to give an error that names the full path, not an empty reference.
  auto gone = generateFileReference((dir.path() / "nope").string());
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error().Text(),
            "failed to get file info: stat " + (dir.path() / "nope").string() + ": no such file or directory");
}

}  // namespace
}  // namespace talmo::core
