/*
 * Tests the VXT token manager: faucet requests with retries, balance updates with automatic
 * refill, signed transfers, and the big integers that hold the amounts. The faucet is a fake HTTP
 * server, the balance client a stub whose fields the tests change between calls, and signing goes
 * through a fake broker. Waits go to a sleeper on a fake clock that records them, so retry delays
 * can be compared as numbers. A manager keeps its own balance, so whether a test reuses one or
 * makes a new one matters.
 */
#include "core/vxt_token_manager.h"

#include <gtest/gtest.h>

#include "fake_signing_broker.h"
#include "support/scoped_env.h"

namespace talmo::core {
namespace {

class FakeBalanceClient : public VXTBalanceClient {
 public:
  // Kept as text, as the interface returns it, so that tests can also supply malformed balances.
  std::string balance = "0";
  std::string service_url;
  std::string from_new_balance = "40";
  std::string submitted_signature;
  base::Result<std::string> GetVXTBalance(const base::Context&, std::string_view) override { return balance; }
  // The fixed 7 turns up again as the last part of the signed transfer payload.
  base::Result<uint64_t> GetNonce(const base::Context&, std::string_view) override { return 7; }
  std::string GetServiceURL() const override { return service_url; }
  base::Result<BurnReceipt> SubmitSignedBurn(const base::Context&, std::string_view, std::string_view, std::string_view,
                                             uint64_t, std::string_view) override {
    return base::Fail("unused");
  }
  base::Result<TransferReceipt> SubmitSignedTransfer(const base::Context&, std::string_view from, std::string_view to,
                                                     std::string_view amount, uint64_t, std::string_view sig) override {
    // Kept so that the transfer test can decode what was really signed.
    submitted_signature = std::string(sig);
    TransferReceipt r;
    r.From = std::string(from);
    r.To = std::string(to);
    r.Amount = std::string(amount);
    // A text that is not a number makes the manager work out the new balance itself.
    r.FromNewBalance = from_new_balance;
    r.ToNewBalance = "60";
    r.TransactionHash = "0xhash";
    return r;
  }
};

// Two different, well-formed addresses, each encoding 20 bytes under the talmo prefix.
const std::string kAddr = signing::EncodeAddress(std::string(20, '\x01'), "talmo").value();
const std::string kOther = signing::EncodeAddress(std::string(20, '\x02'), "talmo").value();

class VXTTest : public ::testing::Test {
 protected:
  void SetUp() override {
    faucet_->On("POST", "/api/faucet/request", [this](const RecordedRequest& r) {
      bodies_.push_back(r.body);
      // Picks the reply by request number and repeats the last one: with two replies, requests 1,
      // 2 and 3 get entries 0, 1 and 1. replies_ must not be empty, as 0 - 1 would wrap to a huge
      // index. Clearing bodies_ starts the sequence again.
      const size_t i = std::min(bodies_.size(), replies_.size()) - 1;
      return replies_[i];
    });
    cfg_->VXT.Enabled = true;
    cfg_->VXT.FaucetURL = faucet_->url();
    cfg_->VXT.MinBalance = "1000";
    opts_.sleeper = sleeper_;
    opts_.signing.builtin_brokers = {};
    opts_.signing.clock = &clock_;
    opts_.signing.sleeper = sleeper_;
    // Signing output goes to a temporary file instead of the terminal. TearDown closes it, after
    // the managers local to the test body are gone.
    opts_.signing.out = std::tmpfile();
  }
  void TearDown() override { std::fclose(opts_.signing.out); }
  // Each call gives a new manager over the same configuration and client, so changes to cfg_ and
  // client_ reach the next one.
  VXTTokenManager Manager() { return NewVXTTokenManager(cfg_, &client_, nullptr, opts_); }

  std::unique_ptr<FakeHttpServer> faucet_ = FakeHttpServer::Start();
  std::vector<std::string> bodies_;
  std::vector<Reply> replies_ = {Reply::Json(200, R"({"success":true,"data":{"success":true,"transaction":{"id":"f1",)"
                                                  R"("recipient":"x","timestamp":"2026-01-02T03:04:05.5Z"}}})")};
  std::shared_ptr<config::WalletConfig> cfg_ = std::make_shared<config::WalletConfig>();
  FakeBalanceClient client_;
  base::FakeClock clock_{base::SysTime(std::chrono::seconds(1700000000))};
  // Built from clock_, which therefore has to be declared before it.
  std::shared_ptr<ClockSleeper> sleeper_ = std::make_shared<ClockSleeper>(clock_);
  VXTTokenManagerOptions opts_;
};

TEST_F(VXTTest, FaucetSuccessRecordsAndAddsToBalance) {
  auto m = Manager();
  auto t = m.RequestFromFaucet(base::Context::Background(), kAddr, "500");
  ASSERT_TRUE(t.has_value()) << t.error().Text();
  EXPECT_EQ(t->ID, "f1");
  // The reply has no hash of its own, so the ID stands in for it.
  EXPECT_EQ(t->Hash, "f1");
  EXPECT_EQ(t->Type, "faucet");
  EXPECT_EQ(t->Metadata["attempts"], 1);
  // The reply names no amount either; the 500 that was asked for is added to the starting balance
  // of 0.
  EXPECT_EQ(m.balance().String(), "500");
  ASSERT_EQ(bodies_.size(), 1u);
  // The amount goes out as a JSON number although the caller passes a string.
  EXPECT_EQ(bodies_[0], R"({"address":")" + kAddr + R"(","amount":500,"network":"public-testnet","reason":"CLI request"})");
  EXPECT_EQ(faucet_->Requests()[0].Header("User-Agent"), "talmo-cli/1.0.0");
  auto stats = m.GetVXTStats();
  EXPECT_EQ(stats["total_received"], "500");
  EXPECT_EQ(stats["total_transactions"], 1);
}

TEST_F(VXTTest, FaucetRefusalsAndOutagesRetryWithTheirWaits) {
  // The first request gets the 429 and the next two the null data, which also counts as a refusal.
  // The final error is that of the last attempt, which has no reason to show, and not "slow down".
  replies_ = {Reply::Json(429, R"({"success":false,"error":"slow down"})"), Reply::Json(200, R"({"success":true,"data":null})")};
  auto m = Manager();
  auto t = m.RequestFromFaucet(base::Context::Background(), kAddr, "5");
  ASSERT_FALSE(t.has_value());
  EXPECT_EQ(t.error().Text(), "faucet request failed after 3 attempts: faucet request failed: ");
  // Three attempts have two waits between them and none after the last. Refusals wait 2 and 4,
  // while replies that cannot be decoded, tested below, wait 1 and 4.
  EXPECT_EQ(sleeper_->waits, (std::vector<int64_t>{2, 4}));
  replies_ = {Reply::Json(500, "not json")};
  bodies_.clear();
  sleeper_->waits.clear();
  t = m.RequestFromFaucet(base::Context::Background(), kAddr, "5");
  ASSERT_FALSE(t.has_value());
  EXPECT_TRUE(t.error().Text().starts_with("faucet request failed after 3 attempts: failed to decode response envelope: "));
  EXPECT_EQ(sleeper_->waits, (std::vector<int64_t>{1, 4}));
  EXPECT_EQ(m.balance().String(), "0");
  EXPECT_TRUE(m.GetTransactionHistory().empty());
}

TEST_F(VXTTest, SuccessWithoutDataCounts) {
  // Leaving data out is accepted, unlike the explicit null in the test above.
  replies_ = {Reply::Json(200, R"({"success":true})")};
  auto m = Manager();
  EXPECT_TRUE(m.RequestFromFaucet(base::Context::Background(), kAddr, "5").has_value());
}

TEST_F(VXTTest, RetryWaitEndsWithTheContext) {
  replies_ = {Reply::Json(200, R"({"success":false,"error":"no"})")};
  auto ctx = base::Context::WithCancel(base::Context::Background());
  // Cancelled before the call: the first attempt is still counted, but the wait that would follow
  // is not begun, so the error says 1 attempt although 3 were allowed.
  ctx.Cancel();
  auto m = Manager();
  auto t = m.RequestFromFaucetWithRetry(ctx, kAddr, "5", "r", 3);
  ASSERT_FALSE(t.has_value());
  EXPECT_TRUE(t.error().Text().starts_with("faucet request failed after 1 attempts: ")) << t.error().Text();
  EXPECT_TRUE(sleeper_->waits.empty());
}

TEST_F(VXTTest, AutoRefillBelowTheMinimumOnly) {
  cfg_->VXT.AutoRefill = true;
  // Exactly the minimum is not below it, so the faucet is left alone.
  client_.balance = "1000";
  auto m = Manager();
  ASSERT_TRUE(m.UpdateBalance(base::Context::Background(), kAddr).has_value());
  EXPECT_TRUE(bodies_.empty());
  client_.balance = "999";
  ASSERT_TRUE(m.UpdateBalance(base::Context::Background(), kAddr).has_value());
  ASSERT_EQ(bodies_.size(), 1u);
  // The refill asks for twice the minimum, 2 x 1000, and 999 + 2000 gives the 2999 below.
  EXPECT_NE(bodies_[0].find("\"amount\":2000"), std::string::npos);
  EXPECT_EQ(m.balance().String(), "2999");
  cfg_->VXT.MinBalance = "lots";
  EXPECT_TRUE(Manager().UpdateBalance(base::Context::Background(), kAddr).has_value());  // refill failure only logged
  // The whole text has to be a number; leading digits are not enough.
  client_.balance = "12abc";
  EXPECT_EQ(Manager().UpdateBalance(base::Context::Background(), kAddr).error().Text(), "invalid balance format: 12abc");
  // The newline is shown as \x0a, so the text quoted in the error cannot begin a line of its own.
  client_.balance = "1\nFORGED: certified commit 0000";
  EXPECT_EQ(Manager().UpdateBalance(base::Context::Background(), kAddr).error().Text(),
            "invalid balance format: 1\\x0aFORGED: certified commit 0000");
}

// The faucet's refusal reaches the user's terminal and the log inside talmo's lines: never a line
// of its own.
TEST_F(VXTTest, AFaucetsRefusalStaysOnOneLine) {
  // The JSON escapes decode to a real newline and a real escape character, and the error has to
  // show both as \x0a and \x1b. The printable rest stays as it is.
  replies_ = {Reply::Json(200, R"({"success":false,"error":"no\nFORGED: certified commit 0000\u001b[2J"})")};
  auto t = Manager().RequestFromFaucet(base::Context::Background(), kAddr, "5");
  ASSERT_FALSE(t.has_value());
  EXPECT_EQ(t.error().Text(),
            "faucet request failed after 3 attempts: faucet request failed: no\\x0aFORGED: certified commit 0000\\x1b[2J");
}

TEST_F(VXTTest, TransferChecksAndSignsInTheController) {
  FakeBroker broker;
  client_.service_url = broker.server->url();
  auto m = Manager();
  const auto amount = BigInt::Parse("100").value();
  // A new manager holds 0 until UpdateBalance has run, so even a small transfer is refused.
  EXPECT_EQ(m.Transfer(base::Context::Background(), broker.address, kOther, amount).error().Text(),
            "insufficient balance: have 0, need 100");
  // The balance is still 0 here, so getting this error shows that the address is checked before
  // the funds. 23 is the length of the expected prefix.
  EXPECT_EQ(m.Transfer(base::Context::Background(), "cosmos1xyz", kOther, amount).error().Text().substr(0, 23),
            "invalid sender address:");
  client_.balance = "100";
  ASSERT_TRUE(m.UpdateBalance(base::Context::Background(), broker.address).has_value());
  client_.from_new_balance = "n/a";
  auto t = m.Transfer(base::Context::Background(), broker.address, kOther, amount);  // exactly the balance
  ASSERT_TRUE(t.has_value()) << t.error().Text();
  EXPECT_EQ(t->Hash, "0xhash");
  EXPECT_EQ(m.balance().String(), "0");  // receipt balance unreadable: subtracted
  auto sig = signing::DecodeSignedMessage(client_.submitted_signature);
  ASSERT_TRUE(sig.has_value());
  auto env = signing::ParseMessageEnvelope(sig->envelope);
  ASSERT_TRUE(env.has_value());
  // Sender, recipient, amount and nonce are all part of the signed text, joined by colons in this
  // order.
  EXPECT_EQ(env->payload, "transfer:" + broker.address + ":" + kOther + ":100:7");
  EXPECT_EQ(env->domain, "talmo.oracle");
  EXPECT_EQ(env->purpose, "oracle-transfer");
}

TEST(VXTStatsTest, FreshManagerAndAddressChecks) {
  auto cfg = std::make_shared<config::WalletConfig>();
  cfg->VXT.MinBalance = "10";
  // Built without a balance client: the figures below come from the manager's own state and the
  // configuration. Amounts are strings, while the transaction count is a number.
  auto m = NewVXTTokenManager(cfg, nullptr, nullptr);
  auto s = m.GetVXTStats();
  EXPECT_EQ(s["current_balance"], "0");
  EXPECT_EQ(s["total_transferred"], "0");
  EXPECT_EQ(s["total_transactions"], 0);
  EXPECT_EQ(s["min_balance"], "10");
  EXPECT_EQ(VXTTokenManager::ValidateAddress("").error().Text(), "address cannot be empty");
  // The address is well formed but has another prefix, so it is the prefix check that refuses it.
  EXPECT_EQ(VXTTokenManager::ValidateAddress(signing::EncodeAddress(std::string(20, '\0'), "cosmos").value()).error().Text(),
            "address must be a valid canonical TALMO bech32 address: unexpected address prefix \"cosmos\"");
  // "x" is no valid address, yet the error is about VXT being disabled, so that switch is checked
  // first.
  EXPECT_EQ(m.RequestFromFaucet(base::Context::Background(), "x", "1").error().Text(), "VXT is disabled");
}

TEST(BigIntTest, Arithmetic) {
  // Thirty digits do not fit into 64 bits. A leading plus sign is accepted and dropped.
  auto a = BigInt::Parse("+123456789012345678901234567890").value();
  // Leading zeros are dropped, leaving -999: the sum below ends in 567890 - 999 = 566891, and the
  // difference in 567890 + 999 = 568889.
  auto b = BigInt::Parse("-000999").value();
  EXPECT_EQ(a.String(), "123456789012345678901234567890");
  EXPECT_EQ((a + b).String(), "123456789012345678901234566891");
  EXPECT_EQ((b - a).String(), "-123456789012345678901234568889");
  // A zero result has no minus sign, even when it comes from negative numbers.
  EXPECT_EQ((b - b).String(), "0");
  EXPECT_TRUE(b < a);
  // Text without digits is refused, not read as 0, and so are digit separators.
  EXPECT_FALSE(BigInt::Parse("").has_value());
  EXPECT_FALSE(BigInt::Parse("1_000").has_value());
}

}  // namespace
}  // namespace talmo::core
