// The `economics` family. Every network step goes to the gateway through its client and the token
// manager; the acting address is --wallet or the network wallet address. What the gateway sends
// back reaches the terminal through the sanitiser.
#include "cmd/economics.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>

#include "base/text.h"
#include "base/time.h"
#include "cmd/network.h"
#include "cmd/state.h"
#include "cmd/terminal_qr.h"
#include "core/api_client.h"
#include "core/gateway_client.h"
#include "base/term_sanitize.h"

namespace talmo::cmd {

namespace {

namespace json = base::json;
using base::Error;
using base::Fail;
using base::Result;
using base::Wrap;

// Text a server sent, fit for the terminal: escape sequences and controls removed, colours kept.
std::string shown(std::string_view text) { return base::term::ShowTerminalControls(text); }

// An address over 42 characters as its first 6, "..." and its last 4.
std::string shortAddress(const std::string& address) {
  // An address of "0x" and 40 hex digits is exactly 42 characters and stays whole, which also fits
  // the 42-wide table columns. One of 44 characters shrinks to 6 + 3 + 4 = 13. The length test
  // also keeps size() - 4 from wrapping below zero.
  if (address.size() <= 42) return address;
  return address.substr(0, 6) + "..." + address.substr(address.size() - 4);
}

// A context of the leaf's own, ended when the leaf returns.
struct LeafContext {
  // The time limit starts to run at construction, so declare one just before the work it is meant
  // to bound.
  explicit LeafContext(std::chrono::nanoseconds limit)
      : ctx(base::Context::WithTimeout(base::Context::Background(), limit)) {}
  ~LeafContext() { ctx.Cancel(); }
  base::Context ctx;
};

// The flag is read by name from the parent's persistent flags; resolveWalletAddress deals with the
// empty default.
Result<std::string> actingAddress(const base::Context& ctx, const cli::Command& cmd) {
  return resolveWalletAddress(ctx, cmd.GetString("wallet"));
}

// The address argument when given; else the acting address, looked up under a deadline of its own.
Result<std::string> givenOrActingAddress(const cli::Command& cmd, const std::vector<std::string>& args) {
  // An explicit address is returned as typed, and --wallet is not consulted in that case.
  if (!args.empty()) return args[0];
  LeafContext lookup(economicsSettings().requestDeadline);
  return actingAddress(lookup.ctx, cmd);
}

// Works on a copy, so filling in a default leaves the shared settings untouched. A QR writer
// already present in the settings, such as one set by a test, takes precedence over WriteQR.
core::VXTTokenManagerOptions tokenManagerOptions() {
  core::VXTTokenManagerOptions opts = economicsSettings().tokenManager;
  if (!opts.signing.show_qr) {
    opts.signing.show_qr = WriteQR;
  }
  return opts;
}

// The gateway client of one leaf, connected; disconnected on every way out.
class GatewaySession {
 public:
  // Construction only makes the client. Commands that read local records rely on this: they create
  // a session and never call Connect.
  explicit GatewaySession(const config::Config& cfg)
      : client_(core::NewROVODEzevediClient(cfg.TALMO.Services.ROVODEzevedi, LoggerRef(CommandLogger()))) {}
  ~GatewaySession() {
    // A destructor has no way to return an error, and the command's result is already decided, so
    // a failed disconnect is dropped.
    if (connected_) (void)client_->Disconnect();
  }
  GatewaySession(const GatewaySession&) = delete;
  GatewaySession& operator=(const GatewaySession&) = delete;

  Result<void> Connect(const base::Context& ctx) {
    if (auto r = client_->Connect(ctx); !r) return Fail(Wrap("failed to connect to ROVODEZEVEDI", r.error()));
    // Set only after success, so the destructor does not disconnect a client that never connected.
    connected_ = true;
    return {};
  }
  core::ROVODEzevediClient& client() { return *client_; }

 private:
  std::unique_ptr<core::ROVODEzevediClient> client_;
  bool connected_ = false;
};

// The wallet configuration is copied into shared storage, but the gateway is passed as a bare
// pointer. The session must therefore outlive the manager, which is why callers declare the
// session first.
core::VXTTokenManager tokenManager(const config::Config& cfg, core::ROVODEzevediClient& gateway) {
  return core::NewVXTTokenManager(std::make_shared<const config::WalletConfig>(cfg.TALMO.Wallet), &gateway,
                                  &CommandLogger(), tokenManagerOptions());
}

// "%s: %v" for each member of a status or health object.
void printMembers(std::ostream& out, const json::Value& object) {
  // A reply that is an array, a string or null prints nothing here, leaving the caller's heading
  // on its own.
  if (!object.is_object()) return;
  for (const auto& [name, value] : object.items()) {
    // Names go through the sanitiser as well as values, because the server chooses both.
    out << shown(name) << ": " << shown(core::FormatValue(value)) << '\n';
  }
}

// The address is settled before the gateway is opened, so a failed lookup costs no connection.
// That lookup has its own deadline, which leaves the full request limit for connecting and
// querying.
Result<void> runEconomicsBalance(cli::Command& cmd, const std::vector<std::string>& args) {
  auto cfg = loadCommandConfig();
  if (!cfg) return Fail(cfg.error());
  auto address = givenOrActingAddress(cmd, args);
  if (!address) return Fail(address.error());
  LeafContext leaf(economicsSettings().requestDeadline);
  GatewaySession gateway(*cfg);
  TALMO_TRY(gateway.Connect(leaf.ctx));
  auto balance = gateway.client().GetVXTBalance(leaf.ctx, *address);
  if (!balance) return Fail(Wrap("failed to get balance", balance.error()));
  cmd.Out() << "VXT Balance for " << shown(*address) << ": " << shown(*balance) << '\n';
  if (cmd.GetBool("include-pending")) cmd.Out() << "Note: Pending transactions are not yet implemented\n";
  return {};
}

// Moves tokens in stages: check the amount, find the sender, connect, refresh the sender's
// balance, then ask for the transfer. Each stage returns on failure, so nothing later runs. Both
// arguments are indexed directly, relying on the ExactTwoArgs() check.
Result<void> runEconomicsTransfer(cli::Command& cmd, const std::vector<std::string>& args) {
  const std::string& to = args[0];
  // Only a positive whole number of the smallest unit moves tokens.
  auto amount = core::BigInt::Parse(args[1]);
  // The default BigInt serves as zero and the comparison is strict: 1 passes, while 0 and -5 are
  // rejected. This happens before the configuration is loaded, so a bad amount touches nothing
  // else.
  if (!amount || !(core::BigInt() < *amount)) {
    return Fail(Error(fmt::format("invalid amount: {}", args[1]), base::ErrorKind::kInvalid));
  }
  auto cfg = loadCommandConfig();
  if (!cfg) return Fail(cfg.error());
  // This one limit spans the sender lookup, the connect and the balance update.
  LeafContext leaf(economicsSettings().requestDeadline);
  auto from = actingAddress(leaf.ctx, cmd);
  if (!from) return Fail(from.error());

  // The session comes before the manager because the manager points at its client; reverse
  // destruction then removes the manager first.
  GatewaySession gateway(*cfg);
  auto manager = tokenManager(*cfg, gateway.client());
  TALMO_TRY(gateway.Connect(leaf.ctx));
  // The refresh uses the same manager that performs the transfer. If it fails, the command ends
  // before a transfer is requested.
  if (auto r = manager.UpdateBalance(leaf.ctx, *from); !r) return Fail(Wrap("failed to update balance", r.error()));
  // The wait for the user's approval has a limit of its own, not what is left of the requests'.
  LeafContext approval(economicsSettings().approvalLimit);
  // Runs under the approval context, so time already spent on the requests above does not shorten
  // the user's time to answer.
  auto record = manager.Transfer(approval.ctx, *from, to, *amount);
  if (!record) return Fail(Wrap("transfer failed", record.error()));

  // The details come from the returned record rather than from the arguments, so they show what
  // the manager reports.
  std::ostream& out = cmd.Out();
  out << "Transfer successful!\n"
      << "Transaction Hash: " << shown(record->Hash) << '\n'
      << "From: " << shown(record->From) << '\n'
      << "To: " << shown(record->To) << '\n'
      << "Amount: " << record->Amount.String() << " VXT\n"
      << "Status: " << shown(record->Status) << '\n';
  return {};
}

// The wallet lookup, the connect and the faucet request all share the one faucet deadline.
Result<void> runEconomicsFaucet(cli::Command& cmd, const std::vector<std::string>& args) {
  // The amount stays text and is not parsed here; it goes to the gateway as typed, with "1000"
  // when left out.
  const std::string amount = args.empty() ? "1000" : args[0];
  auto cfg = loadCommandConfig();
  if (!cfg) return Fail(cfg.error());
  LeafContext leaf(economicsSettings().faucetDeadline);
  auto address = actingAddress(leaf.ctx, cmd);
  if (!address) return Fail(address.error());
  GatewaySession gateway(*cfg);
  TALMO_TRY(gateway.Connect(leaf.ctx));

  std::ostream& out = cmd.Out();
  // Written before the request goes out, so the amount and address remain visible if the request
  // then fails.
  out << "Requesting " << shown(amount) << " WQZ tokens from testnet faucet...\n"
      << "Address: " << shown(*address) << '\n';
  if (const std::string reason = cmd.GetString("reason"); !reason.empty()) out << "Reason: " << shown(reason) << '\n';
  out << '\n';

  auto reply = gateway.client().RequestVXTFromFaucet(leaf.ctx, *address, amount,
                                                     resolveFaucetNetwork(cfg->TALMO.Network.Environment));
  // There are two ways to fail: no usable reply at all, handled here, and a reply that arrives but
  // reports no success, handled next.
  if (!reply) return Fail(Wrap("faucet request failed", reply.error()));
  // The faucet's word stays on the failure's line.
  if (!reply->Success) {
    return Fail(Error(fmt::format("faucet request failed: {}", base::term::ShowTerminalControls(reply->Error))));
  }

  out << "✅ Testnet faucet request successful!\n";
  // The transaction part is optional, so a successful reply without one prints just the success
  // line and its message, if it has one. A transaction without a timestamp shows
  // 0001-01-01T00:00:00Z; otherwise the time keeps the offset it was sent with.
  if (const auto& t = reply->Transaction) {
    out << "Transaction ID: " << shown(t->ID) << '\n'
        << "Address: " << shown(t->Recipient) << '\n'
        << "Amount: " << shown(t->Amount) << ' ' << shown(t->Token) << '\n'
        << "Network: " << shown(t->Network) << '\n'
        << "Timestamp: "
        << (t->Timestamp ? base::FormatRFC3339(t->Timestamp->time, t->Timestamp->offset_seconds)
                         : std::string("0001-01-01T00:00:00Z"))
        << '\n';
  }
  if (!reply->Message.empty()) out << "Message: " << shown(reply->Message) << '\n';
  return {};
}

// The reply is printed member by member without fixed field names, so fields the gateway adds
// appear without a change here.
Result<void> runEconomicsFaucetStatus(cli::Command& cmd, const std::vector<std::string>&) {
  auto cfg = loadCommandConfig();
  if (!cfg) return Fail(cfg.error());
  LeafContext leaf(economicsSettings().requestDeadline);
  auto address = actingAddress(leaf.ctx, cmd);
  if (!address) return Fail(address.error());
  GatewaySession gateway(*cfg);
  TALMO_TRY(gateway.Connect(leaf.ctx));
  auto status = gateway.client().CheckFaucetStatus(leaf.ctx, *address,
                                                   resolveFaucetNetwork(cfg->TALMO.Network.Environment));
  if (!status) return Fail(Wrap("failed to get faucet status", status.error()));
  std::ostream& out = cmd.Out();
  out << "🚰 Testnet Faucet Status\n" << std::string(24, '=') << '\n' << "Address: " << shown(*address) << '\n';
  printMembers(out, *status);
  return {};
}

// No account is involved, so this command skips the wallet lookup and goes straight to the
// connection.
Result<void> runEconomicsFaucetHealth(cli::Command& cmd, const std::vector<std::string>&) {
  auto cfg = loadCommandConfig();
  if (!cfg) return Fail(cfg.error());
  LeafContext leaf(economicsSettings().requestDeadline);
  GatewaySession gateway(*cfg);
  TALMO_TRY(gateway.Connect(leaf.ctx));
  auto health = gateway.client().CheckFaucetHealth(leaf.ctx);
  if (!health) return Fail(Wrap("failed to check faucet health", health.error()));
  std::ostream& out = cmd.Out();
  out << "🏥 Testnet Faucet Health Check\n" << std::string(30, '=') << '\n';
  printMembers(out, *health);
  // The object test comes first because a member is only looked up in an object; any other reply
  // leaves status null.
  const json::Value* status = health->is_object() ? json::FindMember(*health, "status") : nullptr;
  // The order of the tests matters: null, then type, then value. Only the exact string "healthy"
  // passes, so "Healthy", true or a missing member lead to the warning. Either way the command
  // itself succeeds.
  if (status != nullptr && status->is_string() && status->get<std::string>() == "healthy") {
    out << "\n✅ Faucet is healthy and operational\n";
  } else {
    out << "\n\u26A0\uFE0F  Faucet may have issues\n";
  }
  return {};
}

Result<void> runEconomicsHistory(cli::Command& cmd, const std::vector<std::string>&) {
  auto cfg = loadCommandConfig();
  if (!cfg) return Fail(cfg.error());
  // Never connected: the manager needs a client to point at, but the history is read without a
  // gateway connection being opened here.
  GatewaySession gateway(*cfg);
  // The records are held by value, so they remain valid after the temporary manager is gone at the
  // end of this statement.
  const auto records = tokenManager(*cfg, gateway.client()).GetTransactionHistory();
  std::ostream& out = cmd.Out();
  if (records.empty()) {
    out << "No transactions found\n";
    return {};
  }
  // The heading and the rows below repeat the same column widths, so a change to one format string
  // must be made to the other.
  out << fmt::format("VXT Transaction History ({} transactions):\n\n", records.size())
      << fmt::format("{:<20} {:<10} {:<42} {:<42} {:<15} {:<10}\n", "TIMESTAMP", "TYPE", "FROM", "TO", "AMOUNT",
                     "STATUS")
      << std::string(100, '-') << '\n';
  for (const auto& t : records) {
    const std::string local = base::FormatLocalRFC3339(t.Timestamp);  // "YYYY-MM-DDTHH:MM:SS+hh:mm"
    // Cuts out the date and the time and drops the "T" and the offset: 2024-05-01T13:04:05+02:00
    // becomes "2024-05-01 13:04:05", 19 characters in a 20-wide column. It depends on that fixed
    // layout, as substr throws when its start lies beyond the end.
    out << fmt::format("{:<20} {:<10} {:<42} {:<42} {:<15} {:<10}\n", local.substr(0, 10) + " " + local.substr(11, 8),
                       shown(t.Type), shown(shortAddress(t.From)), shown(shortAddress(t.To)), t.Amount.String(),
                       shown(t.Status));
  }
  return {};
}

// A decimal integer read from the start of `text` (sign allowed), as a formatted scan reads one.
std::optional<int> leadingInt(std::string_view text) {
  // std::from_chars accepts a minus sign but not a plus sign, so a leading plus is removed by
  // hand.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  int value = 0;
  // Parsing stops at the first character that is not a digit, so "12abc" gives 12. Text without
  // leading digits, such as "abc", and a number too large for int both set an error and yield
  // nullopt.
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end == text.data()) return std::nullopt;
  return value;
}

// Reads the local transaction records and keeps the faucet ones. The gateway session is never
// connected, though finding the address may still need a wallet lookup when no argument is given.
Result<void> runEconomicsFaucetHistory(cli::Command& cmd, const std::vector<std::string>& args) {
  auto cfg = loadCommandConfig();
  if (!cfg) return Fail(cfg.error());
  auto address = givenOrActingAddress(cmd, args);
  if (!address) return Fail(address.error());
  // The flag is dereferenced without a null check, which relies on NewEconomicsCommand defining
  // "limit" on this command as an integer.
  int limit = static_cast<int>(cmd.LookupFlag("limit")->int_value());
  // A second argument overrides the flag: with "5" as the argument and --limit 20, the limit is 5.
  if (args.size() > 1) {
    auto parsed = leadingInt(args[1]);
    if (!parsed) return Fail(Error(fmt::format("invalid limit: {}", args[1]), base::ErrorKind::kInvalid));
    limit = *parsed;
  }

  GatewaySession gateway(*cfg);
  std::vector<core::VXTTransaction> records;
  for (auto& t : tokenManager(*cfg, gateway.client()).GetTransactionHistory()) {
    // The match is exact and case-sensitive; matching records are moved rather than copied into
    // the new list.
    if (t.Type == "faucet") records.push_back(std::move(t));
  }
  std::ostream& out = cmd.Out();
  if (records.empty()) {
    out << "No local faucet history found for " << shown(shortAddress(*address)) << '\n';
    return {};
  }
  // Negative limits are raised to 0 before the cast, because -1 as size_t would be a huge number
  // and show everything. With 3 records, a limit of 10 shows 3 and a limit of -5 shows 0.
  const size_t shownCount = std::min(records.size(), static_cast<size_t>(std::max(limit, 0)));
  out << "📜 Faucet History for " << shown(shortAddress(*address)) << '\n'
      << std::string(37, '=') << '\n'
      << "Showing last " << shownCount << " local entries:\n\n";
  for (size_t i = 0; i < shownCount; ++i) {
    const auto& t = records[i];
    // The index starts at 0 and the printed numbering at 1.
    out << i + 1 << ". ID: " << shown(t.ID) << '\n'
        << "   Hash: " << shown(t.Hash) << '\n'
        << "   From: " << shown(t.From) << '\n'
        << "   To: " << shown(t.To) << '\n'
        << "   Amount: " << t.Amount.String() << '\n'
        << "   Status: " << shown(t.Status) << '\n'
        << "   Timestamp: " << base::FormatLocalRFC3339(t.Timestamp) << "\n\n";
  }
  return {};
}

// Builds the report from the manager's figures without opening a gateway connection.
Result<void> runEconomicsStats(cli::Command& cmd, const std::vector<std::string>&) {
  auto cfg = loadCommandConfig();
  if (!cfg) return Fail(cfg.error());
  GatewaySession gateway(*cfg);
  const json::Value stats = tokenManager(*cfg, gateway.client()).GetVXTStats();
  // A missing key gives an empty string instead of an error, so its line still prints with a blank
  // where the figure would be. FormatValue lets numbers, booleans and strings go through the same
  // path.
  const auto text = [&stats](const char* key) {
    const json::Value* v = json::FindMember(stats, key);
    return v != nullptr ? shown(core::FormatValue(*v)) : std::string();
  };
  cmd.Out() << "VXT Token Statistics:\n"
            << std::string(21, '=') << '\n'
            << "Current Balance: " << text("current_balance") << " VXT\n"
            << "Total Transactions: " << text("total_transactions") << '\n'
            << "Total Transferred: " << text("total_transferred") << " VXT\n"
            << "Total Received: " << text("total_received") << " VXT\n"
            << "Total Burned: " << text("total_burned") << " VXT\n"
            << "Auto-refill Enabled: " << text("auto_refill_enabled") << '\n'
            << "Minimum Balance: " << text("min_balance") << " VXT\n";
  return {};
}

Result<void> runEconomicsSkills(cli::Command& cmd, const std::vector<std::string>&) {
  cmd.Out() << "Skills management:\n"
               "- List skills: Coming soon\n"
               "- Register skill: Coming soon\n"
               "- Rent skill: Coming soon\n";
  return {};
}

Result<void> runEconomicsFees(cli::Command& cmd, const std::vector<std::string>& args) {
  // Indexing the first argument relies on OneOrTwoArgs(), set where the command is built.
  cmd.Out() << "Fee estimation for operation: " << args[0] << '\n'
            << "Complexity: " << cmd.GetString("complexity") << '\n'
            << "Estimated fee: 0 VXT (gasless)\n";
  return {};
}

// Failures carry what the gateway said: they reach the terminal through the sanitiser too.
cli::Handler sanitized(cli::Handler handler) {
  // The inner handler is moved into the closure, which owns it for as long as the command exists.
  return [handler = std::move(handler)](cli::Command& cmd, const std::vector<std::string>& args) -> Result<void> {
    auto r = handler(cmd, args);
    // The error is rebuilt from its cleaned text, and its kind is copied over so that code
    // deciding by kind sees the same one as before.
    if (!r) return Fail(Error(shown(r.error().Text()), r.error().kind()));
    return r;
  };
}

}  // namespace

// One mutable instance is shared by the process. Handlers read it while they run, so a change made
// before a command starts takes effect for it.
EconomicsSettings& economicsSettings() {
  static EconomicsSettings settings;
  return settings;
}

// Assembles the command tree. The parent holds the wallet flag, and the local add helper gives
// each leaf its argument check and its wrapped handler.
std::unique_ptr<cli::Command> NewEconomicsCommand() {
  auto economics = std::make_unique<cli::Command>(
      "economics", "VXT token and economics management",
      "Economics command provides operations for managing VXT tokens, economics data, and financial operations "
      "within the TALMO Network.");
  // Persistent, so the leaves see it too; actingAddress reads it by name, and renaming it here
  // means changing that lookup.
  economics->PersistentFlags().String(nullptr, "wallet", "", "Wallet name to use");

  // Leaves should be added through this helper, because it is what wraps their handlers in
  // sanitized(); one attached directly would return gateway text in its errors unfiltered.
  auto add = [&](const char* use, const char* short_desc, const char* long_desc, cli::PositionalArgs check,
                 cli::Handler handler) -> cli::Command& {
    auto c = std::make_unique<cli::Command>(use, short_desc, long_desc);
    c->args = std::move(check);
    c->handler = sanitized(std::move(handler));
    // Ownership moves to the parent, and the returned reference lets the calls below attach flags
    // to the leaf afterwards.
    return economics->AddCommand(std::move(c));
  };

  add("balance [address]", "Get VXT token balance", "Retrieve the VXT token balance for a specific address.",
      MaxOneArg(), runEconomicsBalance)
      .Flags()
      .Bool(nullptr, "include-pending", false, "Include pending transactions");
  add("transfer <to> <amount>", "Transfer VXT tokens", "Transfer VXT tokens to another address.", ExactTwoArgs(),
      runEconomicsTransfer)
      .Flags()
      .String(nullptr, "token", "VXT", "Token type to transfer");
  // The reference is kept in a variable because several flags are added to this leaf; leaves with
  // one flag chain the call instead.
  cli::Command& faucet = add("faucet [amount]", "Request WQZ tokens from testnet faucet",
                             "Request WQZ tokens from the testnet faucet for testing purposes.", MaxOneArg(),
                             runEconomicsFaucet);
  faucet.Flags().Bool(nullptr, "auto-refill", false, "Enable auto-refill");
  faucet.Flags().String(nullptr, "min-balance", "1000", "Minimum balance for auto-refill");
  faucet.Flags().String(nullptr, "reason", "", "Reason for faucet request");
  faucet.Flags().Int(nullptr, "max-retries", 3, "Maximum retry attempts");
  add("faucet-status", "Get testnet faucet status",
      "Display the current status of the testnet faucet including balance, limits, and availability.", nullptr,
      runEconomicsFaucetStatus);
  // The flag's default of 10 applies when no second argument is given. It must remain an integer
  // flag, since the handler reads it with int_value().
  add("faucet-history [address] [limit]", "Get faucet request history",
      "Display the faucet request history for a specific address.", MaxTwoArgs(), runEconomicsFaucetHistory)
      .Flags()
      .Int(nullptr, "limit", 10, "Maximum number of history entries to show");
  add("faucet-health", "Check testnet faucet health", "Check the health status of the testnet faucet service.",
      nullptr, runEconomicsFaucetHealth);
  add("history", "Show VXT transaction history", "Display the transaction history for VXT tokens.", nullptr,
      runEconomicsHistory);
  add("stats", "Show VXT token statistics", "Display statistics about VXT token usage and transactions.", nullptr,
      runEconomicsStats);
  cli::Command& skills = add("skills", "Manage skills in the economics system",
                             "List and manage skills registered in the TALMO economics system.", nullptr,
                             runEconomicsSkills);
  skills.Flags().Bool(nullptr, "owned-by-me", false, "Show only skills owned by me");
  skills.Flags().Bool(nullptr, "available-for-rent", false, "Show only skills available for rent");
  add("fees <operation> [complexity]", "Estimate fees for operations",
      "Estimate fees for various operations in the TALMO Network.", OneOrTwoArgs(), runEconomicsFees)
      .Flags()
      .String(nullptr, "complexity", "medium", "Operation complexity (low, medium, high)");
  return economics;
}

}  // namespace talmo::cmd
