// `economics` run in-process through the root against a gateway, an oracle and a signing broker
// faked on 127.0.0.1: balances, transfers the controller approves or refuses, faucet requests,
// status and health, and the leaves that only report what the run's token manager knows.
#include <gtest/gtest.h>

#include <algorithm>

#include "base/json.h"
#include "base/text.h"
#include "cmd/economics.h"
#include "cmd/network.h"
#include "core/fake_signing_broker.h"
#include "root_harness.h"
#include "signing/signing.h"
#include "support/fake_http_server.h"

namespace talmo::cmd {
namespace {

namespace json = base::json;
using core::ClockSleeper;
using core::FakeBroker;
using testsupport::FakeHttpServer;
using testsupport::RecordedRequest;
using testsupport::Reply;

// The fake oracle hands this address out at /generate_wallet, so seeing it in a request path or in
// the output proves that a command with no address of its own asked the oracle.
constexpr const char* kOracleAddress = "talmo1qypqxpq9qcrsszg2pvxq6rs0zqg3yyc5mka6nz";
// Encoded from twenty 0x02 bytes rather than typed in, so the recipient is well formed under the
// same prefix and the transfer tests fail only for the reason each one sets up.
const std::string kOther = signing::EncodeAddress(std::string(20, '\x02'), "talmo").value();

// Waits on the context it is given: the approval never comes before the limit.
class ContextSleeper : public core::Sleeper {
 public:
  // The requested pause is ignored: the call blocks until the context ends and then returns false,
  // so a polling loop using it gets no second pause under that context.
  bool Sleep(const base::Context& ctx, std::chrono::nanoseconds) override {
    // Stored before the wait, so the test can check which limit the caller set once the run is
    // over.
    deadline = ctx.Deadline();
    ctx.Wait();
    return false;
  }
  // Empty until the first Sleep, which lets a test tell "no pause was reached" from "paused
  // without a limit" only by way of the context: an unlimited one may leave it empty too.
  std::optional<std::chrono::steady_clock::time_point> deadline;
};

// Shared ground of the tests: fake gateway and oracle, a fake clock with its sleeper, a temporary
// file for prompts and the harness that runs the root. The constructor plugs these into the
// settings returned by economicsSettings() and writes a config pointing at the gateway; a test
// then adds routes, calls Run and reads Out.
class EconomicsCommandsTest : public ::testing::Test {
 protected:
  EconomicsCommandsTest() {
    gateway->On("GET", "/health", {Reply::Json(200, R"({"status":"ok"})")});
    oracle->On("GET", "/generate_wallet", {Reply::Json(200, std::string(R"({"address":")") + kOracleAddress + "\"}")});
    h.env.Set("TALMO_PUBLIC_PRODUCTION_VEZEREZEDUD_URL", oracle->url());
    // The settings outlive a single test, so they start from defaults here; an override left by
    // another test, such as a 50 ms approval limit, would otherwise carry over.
    economicsSettings() = EconomicsSettings{};
    core::VXTTokenManagerOptions& tm = economicsSettings().tokenManager;
    tm.signing.builtin_brokers = {};
    tm.signing.clock = &clock;
    tm.signing.sleeper = sleeper;
    tm.signing.out = prompt;
    tm.sleeper = sleeper;
    WriteConfig(gateway->url());
  }
  // The settings hold pointers to the clock and the prompt file, both owned by this fixture. They
  // are reset first, while both still exist, and only then is the file closed.
  ~EconomicsCommandsTest() override {
    economicsSettings() = EconomicsSettings{};
    std::fclose(prompt);
  }

  // Replaces the whole config file, so a later call in a test switches server or environment for
  // the runs that follow. The service and the faucet share one URL, and an empty environment
  // leaves the key out so that the default applies. Discovery, retries and auto-refill are off to
  // keep extra requests out of the counts.
  void WriteConfig(const std::string& url, const std::string& environment = "") {
    std::string text = "talmo:\n  network:\n";
    if (!environment.empty()) text += "    environment: " + environment + "\n";
    text += "    discovery:\n      enabled: false\n  services:\n    rovodezevedi:\n      url: " + url +
            "\n      timeout: 5s\n      retries: 0\n  wallet:\n    vxt:\n      faucet_url: " + url +
            "\n      auto_refill: false\n";
    h.Write(h.home() / ".talmo.yaml", text);
  }
  // Clears the captured output first, so Out holds the text of the latest run alone and can be
  // compared whole.
  int Run(std::vector<std::string> args) {
    h.out.str("");
    return h.Run(std::move(args));
  }
  std::string Out() const { return h.out.str(); }
  // The stream was last written to, so it must be flushed and rewound before it is read. The text
  // returned covers everything since the fixture was built, not just the latest run.
  std::string Prompt() {
    std::fflush(prompt);
    std::rewind(prompt);
    std::string s;
    char buf[4096];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, prompt)) > 0;) s.append(buf, n);
    return s;
  }

  std::unique_ptr<FakeHttpServer> gateway = FakeHttpServer::Start();
  std::unique_ptr<FakeHttpServer> oracle = FakeHttpServer::Start();
  // Declared before the sleeper, whose initialiser takes the clock; members are built in
  // declaration order.
  base::FakeClock clock{base::SysTime(std::chrono::seconds(1700000000))};
  std::shared_ptr<ClockSleeper> sleeper = std::make_shared<ClockSleeper>(clock);
  FILE* prompt = std::tmpfile();
  testing::RootHarness h;
};

TEST_F(EconomicsCommandsTest, BalanceOfAGivenOrTheActingAddress) {
  // The amount is a JSON string too large for 64 bits, and the route below answers with a plain
  // number. Both must come out digit for digit.
  gateway->On("GET", "/balance/talmo1given", {Reply::Json(200, R"({"balance":"12345678901234567890123"})")});
  gateway->On("GET", std::string("/balance/") + kOracleAddress, {Reply::Json(200, R"({"balance":1500})")});
  ASSERT_EQ(Run({"economics", "balance", "talmo1given", "--include-pending"}), 0) << Out();
  EXPECT_EQ(Out(),
            "VXT Balance for talmo1given: 12345678901234567890123\n"
            "Note: Pending transactions are not yet implemented\n");
  EXPECT_EQ(oracle->RequestCount(), 0u);
  // The blanks around the address must be gone from both the request path and the printed line:
  // the gateway has a route for the bare address only.
  ASSERT_EQ(Run({"economics", "balance", "--wallet", "  talmo1given \t"}), 0) << Out();
  EXPECT_EQ(Out(), "VXT Balance for talmo1given: 12345678901234567890123\n");
  EXPECT_EQ(oracle->RequestCount(), 0u);
  ASSERT_EQ(Run({"economics", "balance"}), 0) << Out();
  EXPECT_EQ(Out(), std::string("VXT Balance for ") + kOracleAddress + ": 1500\n");
  EXPECT_EQ(oracle->RequestCount("/generate_wallet"), 1u);

  // Nothing is expected to listen on port 1, so the connection fails. The check stops after the
  // prefix, which appears twice, because the rest is the system's own wording.
  WriteConfig("http://127.0.0.1:1");
  EXPECT_EQ(Run({"economics", "balance", "talmo1given"}), 1);
  EXPECT_TRUE(Out().starts_with("failed to connect to ROVODEZEVEDI: failed to connect to ROVODEZEVEDI: ")) << Out();
}

TEST_F(EconomicsCommandsTest, TransferAmountsThatAreNotPositiveWholeNumbers) {
  h.Write(h.home() / ".talmo.yaml", "talmo: [unclosed\n");  // not even read
  // The "--" in the command line ends the flags, so "-5" arrives as an amount instead of being
  // parsed as an option. The broken config above would give a different error if it were loaded
  // before the amount was checked.
  for (const char* amount : {"1.5", "10VXT", "abc", "0", "-5", ""}) {
    EXPECT_EQ(Run({"economics", "transfer", "--", kOther, amount}), 1) << amount;
    EXPECT_EQ(Out(), std::string("invalid amount: ") + amount + "\n");
  }
  EXPECT_EQ(Run({"economics", "transfer", kOther}), 1);
  EXPECT_EQ(Out(), "accepts 2 arg(s), received 1\n");
  EXPECT_EQ(gateway->RequestCount() + oracle->RequestCount(), 0u);
}

// Lets the broker's server play the gateway as well, so a single request log covers balance,
// nonce, approval and submission.
class TransferTest : public EconomicsCommandsTest {
 protected:
  TransferTest() {
    // The base constructor has already written a config for the plain gateway; this one replaces
    // it before any run.
    WriteConfig(broker.server->url());
    FakeHttpServer& s = *broker.server;
    s.On("GET", "/health", {Reply::Json(200, R"({"status":"ok"})")});
    s.On("GET", "/balance/" + broker.address, {Reply::Json(200, R"({"balance":"100000000000000000000000"})")});
    s.On("GET", "/oracle/v3/account/nonce/" + broker.address, {Reply::Json(200, R"({"nonce":7})")});
    // Echoes the submitted fields, so the printed From, To and Amount show what was really sent.
    // The hash carries an escape sequence and a line break, which the command must write out as
    // \x1b and \x0a.
    s.On("POST", "/oracle/v3/token/transfer/signed", [](const RecordedRequest& r) {
      auto body = json::Parse(r.body).value();
      return Reply::Json(200, R"({"from":")" + body["from"].get<std::string>() + R"(","to":")" +
                                  body["to"].get<std::string>() + R"(","amount":")" +
                                  body["amount"].get<std::string>() +
                                  R"(","from_new_balance":"1","transaction_hash":"0xfeed\u001b[2Jbeef\nFORGED"})");
    });
  }
  // The sender is the address the broker holds, the one that has the balance and nonce routes.
  std::vector<std::string> Transfer(std::string amount) {
    return {"economics", "transfer", "--wallet", broker.address, kOther, amount};
  }
  FakeBroker broker;
};

TEST_F(TransferTest, ApprovedInTheControllerAndSubmitted) {
  // Below the balance as a number, yet "9..." sorts after "1..." as text, so comparing the amounts
  // as strings would refuse this transfer.
  ASSERT_EQ(Run(Transfer("99999999999999999999999")), 0) << Out();
  EXPECT_EQ(Out(), "Transfer successful!\n"
                   "Transaction Hash: 0xfeed\\x1b[2Jbeef\\x0aFORGED\n"
                   "From: " + broker.address + "\n"
                   "To: " + kOther + "\n"
                   "Amount: 99999999999999999999999 VXT\n"
                   "Status: confirmed\n");
  ASSERT_EQ(broker.server->RequestCount("/oracle/v3/token/transfer/signed"), 1u);
  // The submission comes after balance, nonce and approval, so it is the last request in the log.
  auto body = json::Parse(broker.server->Requests().back().body).value();
  auto sig = signing::DecodeSignedMessage(body["signature"].get<std::string>());
  ASSERT_TRUE(sig) << body.dump();
  // The signed text ties sender, recipient, amount and nonce together; the final 7 is the value
  // served by the nonce route.
  EXPECT_EQ(signing::ParseMessageEnvelope(sig->envelope).value().payload,
            "transfer:" + broker.address + ":" + kOther + ":99999999999999999999999:7");
  // The approval link and its QR code went to the prompt stream.
  const std::string prompt = Prompt();
  EXPECT_NE(prompt.find("https://approve.example/r1"), std::string::npos) << prompt;
  EXPECT_NE(prompt.find("█"), std::string::npos) << prompt;
}

TEST_F(TransferTest, RefusedOrNotApprovedInTimeSubmitsNothing) {
  broker.outcome = FakeBroker::Outcome::kReject;
  broker.reject_reason = "not today";
  EXPECT_EQ(Run(Transfer("5")), 1);
  EXPECT_TRUE(Out().starts_with("transfer failed: failed to obtain Controller signature: ")) << Out();
  EXPECT_NE(Out().find("not today"), std::string::npos) << Out();

  // More than the balance never reaches the controller.
  EXPECT_EQ(Run(Transfer("100000000000000000000001")), 1);
  // The broker is still set to refuse, so reaching it would have produced the signature error of
  // the first run instead of this one.
  EXPECT_EQ(Out(), "transfer failed: insufficient balance: have 100000000000000000000000, need "
                   "100000000000000000000001\n");

  // The approval waits under a limit of its own, not under the requests' 30 s; when it passes,
  // the transfer fails.
  broker.outcome = FakeBroker::Outcome::kPendingForever;
  auto waiting = std::make_shared<ContextSleeper>();
  // Only the signing sleeper is swapped. The fixture's sleeper is tied to the fake clock, while
  // this case needs the real 50 ms limit to run out.
  economicsSettings().tokenManager.signing.sleeper = waiting;
  economicsSettings().approvalLimit = std::chrono::milliseconds(50);
  // Taken before the run, so a limit set during it must end later than start + 50 ms. The upper
  // bound of 30 s tells it apart from the requests' own limit.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(Run(Transfer("5")), 1);
  EXPECT_EQ(Out(), "transfer failed: failed to obtain Controller signature: wait for Controller signature: context "
                   "deadline exceeded\n");
  ASSERT_TRUE(waiting->deadline.has_value());
  EXPECT_GT(*waiting->deadline, start + std::chrono::milliseconds(50));
  EXPECT_LT(*waiting->deadline, start + std::chrono::seconds(30));
  // Counts over all three runs: the refusal, the excessive amount and the expired wait.
  EXPECT_EQ(broker.server->RequestCount("/oracle/v3/token/transfer/signed"), 0u);
}

TEST_F(EconomicsCommandsTest, FaucetRequests) {
  std::vector<std::string> bodies;
  std::vector<Reply> replies = {
      Reply::Json(200, R"({"success":true,"data":{"success":true,"transaction":{"id":"tx-1","amount":"1000",)"
                       R"("token":"WQZ","recipient":"talmo1x","network":"public-testnet",)"
                       R"("timestamp":"2026-01-02T03:04:05.5+02:00"},)"
                       R"("message":"queued \u001b]0;owned\u0007ok\nFORGED: certified commit 0000"}})"),
      Reply::Json(200, R"({"success":true,"data":{"success":true}})"),
      Reply::Json(200, R"({"success":false,"error":"rate limited"})")};
  size_t next = 0;
  gateway->On("POST", "/api/faucet/request", [&](const RecordedRequest& r) {
    bodies.push_back(r.body);
    // Calls get replies 0, 1 and 2 in turn; a further call would repeat the last one rather than
    // index past the end. The size check on bodies below catches such an extra request.
    return replies[std::min(next++, replies.size() - 1)];
  });
  // With no amount given, 1000 is requested. In the timestamp the half second is dropped and the
  // +02:00 offset is kept.
  ASSERT_EQ(Run({"economics", "faucet", "--wallet", "talmo1me", "--reason", "testing"}), 0) << Out();
  EXPECT_EQ(Out(),
            "Requesting 1000 WQZ tokens from testnet faucet...\n"
            "Address: talmo1me\n"
            "Reason: testing\n"
            "\n"
            "✅ Testnet faucet request successful!\n"
            "Transaction ID: tx-1\n"
            "Address: talmo1x\n"
            "Amount: 1000 WQZ\n"
            "Network: public-testnet\n"
            "Timestamp: 2026-01-02T03:04:05+02:00\n"
            "Message: queued \\x1b]0;owned\\x07ok\\x0aFORGED: certified commit 0000\n");
  // YAML strips the spaces around an unquoted value, but the capitals remain, and the setting must
  // still select mainnet in the bodies checked below.
  WriteConfig(gateway->url(), " Public-Production ");
  // The amount travels as text: "1e3" is shown and sent unchanged. This reply has no transaction,
  // so the detail lines are left out.
  ASSERT_EQ(Run({"economics", "faucet", "1e3", "--wallet", "talmo1me"}), 0) << Out();
  EXPECT_EQ(Out(),
            "Requesting 1e3 WQZ tokens from testnet faucet...\n"
            "Address: talmo1me\n"
            "\n"
            "✅ Testnet faucet request successful!\n");
  // The HTTP status is 200 here too; the success field decides the exit code. The request lines
  // are printed before the answer arrives, hence the check on the end of the output only.
  EXPECT_EQ(Run({"economics", "faucet", "5", "--wallet", "talmo1me"}), 1);
  EXPECT_TRUE(Out().ends_with("\nfaucet request failed: rate limited\n")) << Out();
  EXPECT_EQ(Out().find("successful"), std::string::npos);
  ASSERT_EQ(bodies.size(), 3u);
  // The reason is shown, never sent.
  EXPECT_EQ(bodies[0], R"({"address":"talmo1me","amount":"1000","network":"public-testnet"})");
  EXPECT_EQ(bodies[1], R"({"address":"talmo1me","amount":"1e3","network":"mainnet"})");
  EXPECT_EQ(bodies[2], R"({"address":"talmo1me","amount":"5","network":"mainnet"})");
}

// The faucet's refusal stays on the failure's line, every control in it written out.
TEST_F(EconomicsCommandsTest, FaucetRefusalStaysOnItsLine) {
  gateway->On("POST", "/api/faucet/request",
              {Reply::Json(200, R"({"success":false,"error":"no\nFORGED: certified commit 0000\u001b[2J"})")});
  EXPECT_EQ(Run({"economics", "faucet", "5", "--wallet", "talmo1me"}), 1);
  EXPECT_TRUE(Out().ends_with("\nfaucet request failed: no\\x0aFORGED: certified commit 0000\\x1b[2J\n")) << Out();
  for (const auto& line : base::text::Split(Out(), "\n")) EXPECT_FALSE(line.starts_with("FORGED")) << Out();
}

TEST_F(EconomicsCommandsTest, FaucetStatusAndHealthShowWhatTheyGet) {
  gateway->On("GET", "/api/faucet/status/talmo1me",
              {Reply::Json(200, R"({"success":true,"data":{"limit":1000000,"left":2.5,"open":true,"tags":["a","b"],)"
                                R"("per":{"z":1,"a":"x"},"note":null}})")});
  ASSERT_EQ(Run({"economics", "faucet-status", "--wallet", "talmo1me"}), 0) << Out();
  auto lines = base::text::Split(Out(), "\n");
  // Three heading lines, six members and the empty piece after the final line break make ten.
  ASSERT_EQ(lines.size(), 10u) << Out();
  EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 3),
            (std::vector<std::string>{"🚰 Testnet Faucet Status", std::string(24, '='), "Address: talmo1me"}));
  std::vector<std::string> members(lines.begin() + 3, lines.end() - 1);
  // Sorted because the test does not fix the order of the top-level members. Inside "per" the
  // order is fixed: a comes before z although z was sent first.
  std::sort(members.begin(), members.end());
  EXPECT_EQ(members, (std::vector<std::string>{"left: 2.5", "limit: 1e+06", "note: <nil>", "open: true",
                                               "per: map[a:x z:1]", "tags: [a b]"}));
  EXPECT_EQ(gateway->Requests().back().target, "/api/faucet/status/talmo1me?network=public-testnet");

  // Without data: success and error, and the warning. The service's text stays on its line.
  gateway->On("GET", "/api/economics/health",
              {Reply::Json(200, R"({"success":false,"error":"down\nFORGED: certified commit 0000\u001b[2J"})")});
  // A faucet that reports trouble is still a successful query, so the exit code is 0 and the
  // warning carries the news.
  ASSERT_EQ(Run({"economics", "faucet-health"}), 0) << Out();
  lines = base::text::Split(Out(), "\n");
  ASSERT_EQ(lines.size(), 7u) << Out();
  // Only the two member lines are sorted; the heading, blank line and warning must stay where they
  // are.
  std::sort(lines.begin() + 2, lines.begin() + 4);
  EXPECT_EQ(lines, (std::vector<std::string>{"🏥 Testnet Faucet Health Check", std::string(30, '='),
                                             "error: down\\x0aFORGED: certified commit 0000\\x1b[2J",
                                             "success: false", "", "\u26A0\uFE0F  Faucet may have issues", ""}));
  gateway->On("GET", "/api/economics/health", {Reply::Json(200, R"({"success":true,"data":{"status":"healthy"}})")});
  ASSERT_EQ(Run({"economics", "faucet-health"}), 0) << Out();
  EXPECT_EQ(Out(), "🏥 Testnet Faucet Health Check\n" + std::string(30, '=') +
                       "\nstatus: healthy\n\n✅ Faucet is healthy and operational\n");
  EXPECT_EQ(oracle->RequestCount(), 0u);
}

TEST_F(EconomicsCommandsTest, LocalLeavesContactNothing) {
  ASSERT_EQ(Run({"economics", "history"}), 0);
  EXPECT_EQ(Out(), "No transactions found\n");
  // This config leaves out auto_refill, so the statistics show its default, true, next to the
  // configured minimum of 250.
  h.Write(h.home() / ".talmo.yaml", "talmo:\n  wallet:\n    vxt:\n      min_balance: \"250\"\n");
  ASSERT_EQ(Run({"economics", "stats"}), 0);
  EXPECT_EQ(Out(), "VXT Token Statistics:\n" + std::string(21, '=') +
                       "\nCurrent Balance: 0 VXT\nTotal Transactions: 0\nTotal Transferred: 0 VXT\n"
                       "Total Received: 0 VXT\nTotal Burned: 0 VXT\nAuto-refill Enabled: true\n"
                       "Minimum Balance: 250 VXT\n");
  // Sixty characters, shortened in the output to the first six and the last four; the 42-character
  // 0x address further down is printed whole.
  const std::string long_address = "talmo1" + std::string(50, 'q') + "wxyz";
  ASSERT_EQ(Run({"economics", "faucet-history", long_address, "12x"}), 0);
  EXPECT_EQ(Out(), "No local faucet history found for talmo1...wxyz\n");
  ASSERT_EQ(Run({"economics", "faucet-history", "0x" + std::string(40, 'a')}), 0);
  EXPECT_EQ(Out(), "No local faucet history found for 0x" + std::string(40, 'a') + "\n");
  // A limit that starts with a letter is refused, whereas "12x" above, which starts with digits,
  // was accepted.
  EXPECT_EQ(Run({"economics", "faucet-history", "talmo1me", "x12"}), 1);
  EXPECT_EQ(Out(), "invalid limit: x12\n");
  ASSERT_EQ(Run({"economics", "skills", "--owned-by-me"}), 0);
  EXPECT_EQ(Out(), "Skills management:\n- List skills: Coming soon\n- Register skill: Coming soon\n"
                   "- Rent skill: Coming soon\n");
  ASSERT_EQ(Run({"economics", "fees", "deploy", "high"}), 0);
  EXPECT_EQ(Out(), "Fee estimation for operation: deploy\nComplexity: medium\nEstimated fee: 0 VXT (gasless)\n");
  EXPECT_EQ(gateway->RequestCount() + oracle->RequestCount(), 0u);
}

}  // namespace
}  // namespace talmo::cmd
