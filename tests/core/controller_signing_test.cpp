/*
 * Runs the controller signing flow against a fake HTTP broker and checks what is requested, what
 * the user is shown and what is accepted back. The fixture supplies a fake clock, a sleeper tied
 * to it and a temporary file for the prompt, so polling and expiry need no real waiting. Tests set
 * fields on the broker to choose an outcome or alter what it signs, call a signing function, and
 * compare the returned fields or the exact error text. The broker keeps its state between calls,
 * so loops reset its poll count before each run.
 */
#include "core/controller_signing.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>

#include "base/encoding.h"
#include "base/json_decode.h"
#include "base/secp256k1.h"
#include "support/fake_http_server.h"
#include "support/scoped_env.h"
#include "fake_signing_broker.h"

namespace talmo::core {
namespace {

using testsupport::FakeHttpServer;
using testsupport::RecordedRequest;
using testsupport::Reply;

// Holds the fake broker and the options shared by the signing tests. SignTx and SignMsg fill in
// fixed arguments so that a test names just what it varies.
class ControllerSigningTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // When unset, these fall back to chain talmo-1, account number 0 and sequence 0, which the
    // tests expect. A value left in the machine's environment would change the signed request.
    env_.Set("TALMO_CHAIN_ID", std::nullopt);
    env_.Set("TALMO_ACCOUNT_NUMBER", std::nullopt);
    env_.Set("TALMO_ACCOUNT_SEQUENCE", std::nullopt);
    // Leaves the fake broker as the sole candidate, so a failing test cannot fall through to a
    // built-in broker.
    opts_.builtin_brokers = {};
    opts_.clock = &clock_;
    opts_.sleeper = sleeper_;
    opts_.out = out_ = std::tmpfile();
    // Prints the address as text so that the prompt can be compared. A string_view need not end in
    // a null byte, so the length is passed to printf.
    opts_.show_qr = [](FILE* f, std::string_view uri) { std::fprintf(f, "[qr %.*s]\n", static_cast<int>(uri.size()), uri.data()); };
  }
  void TearDown() override { std::fclose(out_); }
  // Returns everything written to the prompt so far. The flush and rewind are required when a
  // stdio stream changes from writing to reading, and the rewind also goes back to the start.
  std::string Prompt() {
    std::fflush(out_);
    std::rewind(out_);
    std::string s;
    char buf[512];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, out_)) > 0) s.append(buf, n);
    return s;
  }
  // Signs a fixed request with amount 0 and fee 25, stamped with the fake clock's start time. The
  // < in the data is there to show JSON escaping.
  base::Result<Transaction> SignTx(std::string_view from, std::string_view type = "REGISTER_SERVER") {
    return SignTransactionWithController(base::Context::Background(), broker_.server->url(), from, "", 0,
                                         base::json::Value{{"name", "a<b"}}, 1700000000, 25, type, opts_);
  }
  base::Result<signing::SignedMessage> SignMsg(std::string_view expected, std::string_view payload = "pay") {
    return SignMessageWithController(base::Context::Background(), broker_.server->url(), expected, "talmo.dev",
                                     "transfer", payload, opts_);
  }

  testsupport::ScopedEnv env_;
  base::FakeClock clock_{base::SysTime(std::chrono::seconds(1700000000))};
  // Declared after clock_ because it is built from it, and members are initialised in order of
  // declaration.
  std::shared_ptr<ClockSleeper> sleeper_ = std::make_shared<ClockSleeper>(clock_);
  ControllerSigningOptions opts_;
  FILE* out_ = nullptr;
  FakeBroker broker_;
};

TEST_F(ControllerSigningTest, ApprovedTransactionIsVerifiedAndReturned) {
  auto tx = SignTx(broker_.address);
  ASSERT_TRUE(tx.has_value()) << tx.error().Text();
  EXPECT_EQ(tx->ChainID, "talmo-1");
  EXPECT_EQ(tx->AccountNumber, 0u);
  EXPECT_EQ(tx->Type, "REGISTER_SERVER");
  EXPECT_EQ(tx->Data, R"({"name":"a\u003cb"})");
  // A compact secp256k1 signature: 32 bytes for r and 32 for s, with no recovery byte.
  EXPECT_EQ(tx->Signature.size(), 64u);
  EXPECT_EQ(tx->TransactionHash, "HASH1");
  EXPECT_EQ(tx->PublicKey, base::encoding::Base64Encode(broker_.pub));
  EXPECT_EQ(sleeper_->sleeps, 1);  // one pending poll, then approved
  // The request as the broker received it: keys in byte order, fee as a decimal string.
  const auto& req = broker_.request;
  // Both sides are dumped by the same JSON library, so layout does not matter but values and their
  // types do: the fee amount must be the string "25" while the action's amount is the number 0.
  // The payload is the base64 form of the data checked above.
  EXPECT_EQ(req.dump(), base::json::Parse(
      R"({"chain_id":"talmo-1","kind":"transaction","transaction":{"accountNumber":0,"action":{"action":"REGISTER_SERVER",)"
      R"("amount":0,"payload":"eyJuYW1lIjoiYVx1MDAzY2IifQ==","recipient":"","schemaVersion":"talmo.action.v1",)"
      R"("sender":")" + broker_.address + R"(","timestampUnix":1700000000},"chainId":"talmo-1","fee":{"amount":"25",)"
      R"("denom":"utalmo"},"sequence":0}})").value().dump());
  EXPECT_EQ(Prompt(), "Approve this canonical REGISTER_SERVER transaction in VAZEZUZOZIRAZER:\n"
                      "https://approve.example/r1\n[qr https://approve.example/r1]\n");
}

TEST_F(ControllerSigningTest, AccountNumberFromTheEnvironmentIsSignedAndChecked) {
  env_.Set("TALMO_ACCOUNT_NUMBER", " 42 ");
  env_.Set("TALMO_CHAIN_ID", "talmo-test");
  // A blank type is treated as missing and becomes transfer. The spaces around 42 are likewise
  // dropped before parsing.
  auto tx = SignTx(broker_.address, "  ");
  ASSERT_TRUE(tx.has_value()) << tx.error().Text();
  EXPECT_EQ(tx->AccountNumber, 42u);
  EXPECT_EQ(tx->ChainID, "talmo-test");
  EXPECT_EQ(tx->Type, "transfer");
}

TEST_F(ControllerSigningTest, BadAccountNumberFailsBeforeAnyTraffic) {
  env_.Set("TALMO_ACCOUNT_NUMBER", "12x");
  auto tx = SignTx(broker_.address);
  ASSERT_FALSE(tx.has_value());
  EXPECT_EQ(tx.error().Text(), "TALMO_ACCOUNT_NUMBER must be an unsigned integer: strconv.ParseUint: parsing \"12x\": invalid syntax");
  // The account number is parsed before a broker is contacted, so a bad setting leaves no request
  // behind.
  EXPECT_EQ(broker_.server->RequestCount(), 0u);
}

TEST_F(ControllerSigningTest, OutcomesOtherThanApproval) {
  // An empty reason selects the default rejection text. The last row shows that expiry beats
  // approval: the fake clock starts at 1700000000, in late 2023, so an expiry in 2020 has already
  // passed although the broker approves.
  struct Case {
    FakeBroker::Outcome outcome;
    std::string reason;
    std::string expires_at;
    const char* error;
  } cases[] = {
      {FakeBroker::Outcome::kReject, "", "", "rejected in VAZEZUZOZIRAZER"},
      {FakeBroker::Outcome::kReject, "user said no", "", "user said no"},
      // The broker's words never start a line of their own.
      {FakeBroker::Outcome::kReject, "no\\nFORGED: certified commit 0000", "", "no\\x0aFORGED: certified commit 0000"},
      {FakeBroker::Outcome::kExpire, "", "", "Controller signing request expired"},
      {FakeBroker::Outcome::kPendingForever, "", "", "Controller signing request expired"},  // local 5-minute window
      {FakeBroker::Outcome::kApprove, "", "2020-01-01T00:00:00Z", "Controller signing request expired"},
  };
  for (const auto& c : cases) {
    broker_.outcome = c.outcome;
    broker_.reject_reason = c.reason;
    broker_.expires_at = c.expires_at;
    // The broker is shared by all cases, so without this the count would carry over from the
    // previous one.
    broker_.polls = 0;
    auto tx = SignTx(broker_.address);
    ASSERT_FALSE(tx.has_value());
    EXPECT_EQ(tx.error().Text(), c.error);
  }
}

TEST_F(ControllerSigningTest, SignerOtherThanTheSenderIsRefused) {
  // A well-formed address made of 20 equal bytes, so the refusal is due to the mismatch and not to
  // a malformed sender.
  const std::string other = signing::EncodeAddress(std::string(20, '\x07'), "talmo").value();
  auto tx = SignTx(other);
  ASSERT_FALSE(tx.has_value());
  EXPECT_EQ(tx.error().Text(), "Controller signed with " + broker_.address + ", expected " + other);
}

// A broker that returns a validly signed transaction other than the one requested is refused;
// the same broker signing the request as sent passes.
TEST_F(ControllerSigningTest, SignedTransactionMustBeTheRequestedOne) {
  const std::string recipient = signing::EncodeAddress(std::string(20, '\x01'), "talmo").value();
  const std::string other = signing::EncodeAddress(std::string(20, '\x02'), "talmo").value();
  // Uses a distinct value in each field, including raw payload bytes and a negative timestamp, so
  // that a change to any one of them can be noticed.
  auto sign = [&] {
    return SignTransactionWithController(base::Context::Background(), broker_.server->url(), broker_.address, recipient,
                                         1000, PayloadBytes{"pay"}, -5, 25, "TRANSFER", opts_);
  };
  // The unaltered run comes first: since these inputs pass, the refusals below are due to the
  // tampering.
  auto tx = sign();
  ASSERT_TRUE(tx.has_value()) << tx.error().Text();
  EXPECT_EQ(tx->To, recipient);
  EXPECT_EQ(tx->Value, 1000u);

  struct Case {
    const char* name;
    // Edits the transaction before the broker signs it. The signature therefore fits the altered
    // content, and the comparison with the request is what has to catch it. A null function leaves
    // the transaction as it is.
    std::function<void(base::json::Value&)> tamper;
    // Counted on top of the requested action, so 1 gives the 2 actions named in the last row's
    // error.
    int extra_actions;
    std::string error;
  } cases[] = {
      {"type", [](auto& t) { t["action"]["action"] = "REGISTER_SERVER"; }, 0, "signed action does not match request"},
      {"sender", [&](auto& t) { t["action"]["sender"] = other; }, 0, "signed sender does not match request"},
      {"recipient", [&](auto& t) { t["action"]["recipient"] = other; }, 0, "signed recipient does not match request"},
      {"no recipient", [](auto& t) { t["action"]["recipient"] = ""; }, 0, "signed recipient does not match request"},
      {"amount", [](auto& t) { t["action"]["amount"] = 1000000; }, 0, "signed amount does not match request"},
      {"payload", [](auto& t) { t["action"]["payload"] = "cGF5IGFsbA=="; }, 0, "signed payload does not match request"},
      {"no payload", [](auto& t) { t["action"]["payload"] = nullptr; }, 0, "signed payload does not match request"},
      {"timestamp", [](auto& t) { t["action"]["timestampUnix"] = 5; }, 0, "signed timestamp does not match request"},
      {"schema", [](auto& t) { t["action"]["schemaVersion"] = "talmo.action.v2"; }, 0,
       "signed schema version does not match request"},
      {"fee", [](auto& t) { t["fee"]["amount"] = "2500"; }, 0, "signed fee does not match request"},
      {"fee denom", [](auto& t) { t["fee"]["denom"] = "other"; }, 0, "signed fee does not match request"},
      {"second action", nullptr, 1, "decode signed transaction: signed body carries 2 actions, expected one"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    broker_.tamper = c.tamper;
    broker_.extra_actions = c.extra_actions;
    broker_.polls = 0;
    auto refused = sign();
    ASSERT_FALSE(refused.has_value());
    // The table holds just the part after this shared prefix, which tells which field was found to
    // differ.
    EXPECT_EQ(refused.error().Text(), "verify Controller signature: " + c.error);
  }
}

TEST_F(ControllerSigningTest, NoBrokerAvailable) {
  opts_.builtin_brokers = {"http://example.invalid:1"};  // plain HTTP off the machine: never tried
  auto tx = SignTransactionWithController(base::Context::Background(), broker_.server->url() + "/missing", broker_.address, "",
                                          0, {}, 1, 0, "", opts_);
  ASSERT_FALSE(tx.has_value());
  // The text lists one failure, for the configured broker. The built-in plain HTTP address was
  // filtered out beforehand and is not reported as a failed attempt.
  EXPECT_EQ(tx.error().Text(), "no TALMO signing broker is available (" + broker_.server->url() +
                                   "/missing: HTTP 404: not found)");

  broker_.server->On("POST", "/refusing/api/controller/signing/requests",
                     {Reply::Text(503, "busy\nFORGED: certified commit 0000\n")});
  tx = SignTransactionWithController(base::Context::Background(), broker_.server->url() + "/refusing", broker_.address,
                                     "", 0, {}, 1, 0, "", opts_);
  ASSERT_FALSE(tx.has_value());
  // The newline inside the body is shown as \x0a and the one at its end is dropped, which keeps
  // the whole error on one line.
  EXPECT_EQ(tx.error().Text(), "no TALMO signing broker is available (" + broker_.server->url() +
                                   "/refusing: HTTP 503: busy\\x0aFORGED: certified commit 0000)");
}

TEST(GatewayCandidatesTest, ConfiguredFirstNoDuplicatesLoopbackOnlyForHTTP) {
  const std::vector<std::string> builtin = {"https://a.example", "https://b.example", "http://localhost:8080"};
  // Spaces and the trailing slash are removed, and the configured address goes ahead of the
  // built-in ones.
  EXPECT_EQ(gatewayCandidates(" https://c.example/ ", builtin),
            (std::vector<std::string>{"https://c.example", "https://a.example", "https://b.example", "http://localhost:8080"}));
  // After both slashes are trimmed the address equals a built-in one, so it moves to the front and
  // is not listed twice.
  EXPECT_EQ(gatewayCandidates("https://b.example//", builtin), (std::vector<std::string>{"https://b.example", "https://a.example", "http://localhost:8080"}));
  // Plain HTTP to a remote host is dropped without an error, which leaves the built-in list
  // unchanged.
  EXPECT_EQ(gatewayCandidates("http://gateway.example", builtin), builtin);
  // A private network address is not loopback, so plain HTTP is refused there too. With no usable
  // candidate the result is an empty list.
  EXPECT_EQ(gatewayCandidates("", {"http://10.0.0.1:8080", "ftp://x"}), std::vector<std::string>{});
  EXPECT_EQ(DefaultSigningBrokers().size(), 3u);
}

TEST_F(ControllerSigningTest, MessageFlow) {
  auto msg = SignMsg(broker_.address, "pay");
  ASSERT_TRUE(msg.has_value()) << msg.error().Text();
  const auto& env = broker_.request["envelope"];
  EXPECT_EQ(env["nonce"].get<std::string>().size(), 32u);
  // The envelope is valid for 300 seconds, the same five minutes as the local signing window.
  EXPECT_EQ(env["expiresAtUnix"].get<int64_t>() - env["issuedAtUnix"].get<int64_t>(), 300);
  // The payload travels as base64: the three bytes of "pay" become cGF5.
  EXPECT_EQ(env["payload"], "cGF5");
  EXPECT_TRUE(SignMsg("").has_value());  // no expected signer: any valid one
  // With an expected signer given, the same valid signature is refused because it comes from
  // another address.
  auto wrong = SignMsg(signing::EncodeAddress(std::string(20, '\x07'), "talmo").value());
  ASSERT_FALSE(wrong.has_value());
  EXPECT_TRUE(wrong.error().Text().starts_with("Controller signed with " + broker_.address)) << wrong.error().Text();
}

TEST_F(ControllerSigningTest, MessageWithAnotherPayloadIsRefused) {
  // The broker signs "pay 1000" where "pay 1" was asked for. The request is a prefix of the signed
  // text, so nothing short of a full comparison catches it.
  broker_.payload_override = "pay 1000";
  auto msg = SignMsg(broker_.address, "pay 1");
  ASSERT_FALSE(msg.has_value());
  EXPECT_EQ(msg.error().Text(), "verify Controller message signature: signed payload does not match request");
}

// Cancels the context the first time it is asked to wait, as a user's interrupt would.
class CancellingSleeper : public Sleeper {
 public:
  explicit CancellingSleeper(base::Context ctx) : ctx_(std::move(ctx)) {}
  bool Sleep(const base::Context& ctx, std::chrono::nanoseconds) override {
    // The stored context and the one passed in share their cancel state, so this also ends the
    // signing call's context, and the function returns false.
    ctx_.Cancel();
    return !ctx.Done();
  }

 private:
  base::Context ctx_;
};

TEST_F(ControllerSigningTest, CancelledContextEndsTheWait) {
  broker_.outcome = FakeBroker::Outcome::kPendingForever;
  auto ctx = base::Context::WithCancel(base::Context::Background());
  // This sleeper does not advance the fake clock, so the wait ends through cancellation and cannot
  // reach the five-minute expiry.
  opts_.sleeper = std::make_shared<CancellingSleeper>(ctx);
  auto tx = SignTransactionWithController(ctx, broker_.server->url(), broker_.address, "", 0, {}, 1, 0, "", opts_);
  ASSERT_FALSE(tx.has_value());
  EXPECT_TRUE(tx.error().Text().starts_with("wait for Controller signature: ")) << tx.error().Text();
  // One poll went out before the wait, and none followed once the context was cancelled.
  EXPECT_EQ(broker_.server->RequestCount("/api/controller/signing/requests/r1"), 1u);
}

TEST(ControllerApprovalURITest, OnlyWebAddressesAreShown) {
  auto server = FakeHttpServer::Start();
  // The x delimiter is needed because the body contains a closing bracket followed by a quote,
  // which would end a plain raw string early.
  server->On("POST", "/api/controller/signing/requests",
             {Reply::Json(200, R"x({"request_id":"r1","approval_uri":"javascript:alert(1)"})x")});
  ControllerSigningOptions opts;
  opts.builtin_brokers = {};
  // The sender need not be a real address here, as the reply is refused before there is a
  // signature to check.
  auto tx = SignTransactionWithController(base::Context::Background(), server->url(), "talmo1x", "", 0, {}, 1, 0, "", opts);
  ASSERT_FALSE(tx.has_value());
  // A bad approval address counts as a failure of that broker, so it is reported in the list of
  // unavailable brokers.
  EXPECT_EQ(tx.error().Text(), "no TALMO signing broker is available (" + server->url() +
                                   ": approval URI is not an http(s) URL)");
}

}  // namespace
}  // namespace talmo::core
