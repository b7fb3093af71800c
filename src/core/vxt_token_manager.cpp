/*
 * Keeps a wallet's VXT balance and an in-memory transaction list, and moves tokens by signed
 * transfer or faucet request. UpdateBalance replaces balance_ with the balance client's figure and
 * may go on to checkAndRefill, which leads through RequestFromFaucet and its retry loop to
 * FaucetClient::RequestTokens. Transfer takes another path: nonce, controller signature,
 * submission, local record. Both paths change balance_ and append to transactions_ only after
 * success, and GetVXTStats sums that list. Amounts are BigInt, a sign with decimal digits, so sums
 * do not overflow; the faucet path narrows them to int64.
 */
#include "core/vxt_token_manager.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>

#include "base/json_mapping.h"
#include "base/term_sanitize.h"
#include "base/text.h"
#include "signing/signing.h"

namespace talmo::core {

using base::Error;
using base::Fail;
using base::Result;
using base::Wrap;
namespace json = base::json;

// ---- BigInt: decimal magnitude and sign ----

namespace {

// Works only on digits without leading zeros, which Parse and the arithmetic below maintain. A
// longer string is then the larger number, and equal lengths compare as text: "99" is below "100"
// by length, "120" below "130" by its second digit.
int CompareMagnitude(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  return a < b ? -1 : (a == b ? 0 : 1);
}

std::string AddMagnitude(const std::string& a, const std::string& b) {
  std::string out;
  int carry = 0;
  // Runs on while a carry is left, so the result can be one digit longer than both inputs: 95 + 7
  // gives 2, then 0, then the last carry 1, reversed to "102".
  for (size_t i = 0; i < std::max(a.size(), b.size()) || carry; ++i) {
    int d = carry;
    if (i < a.size()) d += a[a.size() - 1 - i] - '0';
    if (i < b.size()) d += b[b.size() - 1 - i] - '0';
    out.push_back(static_cast<char>('0' + d % 10));
    carry = d / 10;
  }
  std::reverse(out.begin(), out.end());
  return out;
}

// a - b with a >= b.
std::string SubMagnitude(const std::string& a, const std::string& b) {
  // Digits are produced lowest first, then the zeros left at the high end are dropped: 100 - 1
  // yields 9, 9, 0 and becomes "99". One digit is always kept, so equal inputs give "0". If a were
  // smaller than b, the final borrow would be lost, hence the comparison in operator+.
  std::string out;
  int borrow = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    int d = (a[a.size() - 1 - i] - '0') - borrow - (i < b.size() ? b[b.size() - 1 - i] - '0' : 0);
    borrow = d < 0 ? 1 : 0;
    // d lies between -10 and 9, so adding 10 before the remainder keeps the digit in range: 0 - 1
    // - 9 is -10, which gives digit 0 with a borrow.
    out.push_back(static_cast<char>('0' + (d + 10) % 10));
  }
  while (out.size() > 1 && out.back() == '0') out.pop_back();
  std::reverse(out.begin(), out.end());
  return out;
}

}  // namespace

// Accepts one optional sign and at least one digit, with no spaces, and brings the value to the
// single form the other functions rely on: "+007" becomes "7" and "000" becomes "0". An empty text
// or a sign alone fails.
Result<BigInt> BigInt::Parse(std::string_view text) {
  BigInt v;
  std::string_view s = text;
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty() || !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return Fail(Error("not a base-10 integer", base::ErrorKind::kInvalid));
  }
  while (s.size() > 1 && s[0] == '0') s.remove_prefix(1);
  v.digits_ = std::string(s);
  // Zero is never negative; otherwise "-0" and "0" would compare as different, since Compare looks
  // at the signs first.
  v.negative_ = neg && v.digits_ != "0";
  return v;
}

// value() cannot fail here, because to_string yields only digits with an optional minus, also for
// the smallest int64.
BigInt BigInt::FromInt(int64_t v) { return Parse(std::to_string(v)).value(); }

std::string BigInt::String() const { return (negative_ ? "-" : "") + digits_; }

int Compare(const BigInt& a, const BigInt& b) {
  if (a.negative_ != b.negative_) return a.negative_ ? -1 : 1;
  const int m = CompareMagnitude(a.digits_, b.digits_);
  // Among negative numbers the larger magnitude is the smaller value, so -5 against -3 turns 1
  // into -1.
  return a.negative_ ? -m : m;
}

BigInt operator+(const BigInt& a, const BigInt& b) {
  BigInt out;
  // Equal signs add the magnitudes. Otherwise the smaller magnitude is taken from the larger,
  // which meets SubMagnitude's precondition, and the larger one's sign wins: 3 + -10 becomes -(10
  // - 3), or -7.
  if (a.negative_ == b.negative_) {
    out.digits_ = AddMagnitude(a.digits_, b.digits_);
    out.negative_ = a.negative_;
  } else if (CompareMagnitude(a.digits_, b.digits_) >= 0) {
    out.digits_ = SubMagnitude(a.digits_, b.digits_);
    out.negative_ = a.negative_;
  } else {
    out.digits_ = SubMagnitude(b.digits_, a.digits_);
    out.negative_ = b.negative_;
  }
  // A zero result taken from a negative operand must lose its sign to keep the rule set by Parse.
  if (out.digits_ == "0") out.negative_ = false;
  return out;
}

BigInt operator-(const BigInt& a, const BigInt& b) {
  BigInt neg = b;
  // Negates b, leaving zero unsigned, so that operator+ handles every case.
  neg.negative_ = !b.negative_ && b.digits_ != "0";
  return a + neg;
}

// ---- records ----

std::string EncodeVXTTransaction(const VXTTransaction& t) {
  // Amount and gas fee go in raw, as unquoted JSON numbers with all their digits, so no conversion
  // to a machine type can round them. If the writer reports a failure the result is an empty
  // string, which callers must not take for a record.
  json::Writer w;
  w.BeginObject().Member("id", t.ID).Member("hash", t.Hash).Member("from", t.From).Member("to", t.To);
  w.Key("amount").Raw(t.Amount.String()).Member("type", t.Type).Member("status", t.Status);
  w.Key("block_height").Int(t.BlockHeight);
  w.Member("timestamp", base::FormatRFC3339Nano(t.Timestamp, base::LocalOffsetSeconds(t.Timestamp)));
  w.Key("gas_fee").Raw(t.GasFee.String()).Key("metadata").SortedValue(t.Metadata).EndObject();
  return std::move(w).Finish().value_or("");
}

// The outer layer of a faucet reply. Data stays raw text so that RequestTokens can tell a missing
// member from null and from an object before decoding the inner reply.
struct faucetEnvelope {
  bool Success = false;
  std::optional<std::string> Data;  // raw JSON; present even when null
  std::string Error;
};
template <class IO>
void mapping(IO& io, faucetEnvelope& e) {
  io.record("faucetEnvelope", json::read_only);
  io.member("success", e.Success);
  io.member("data", e.Data, json::raw);
  io.member("error", e.Error);
}

// ---- FaucetClient ----

namespace {
constexpr auto kFaucetTimeout = std::chrono::seconds(30);
constexpr std::string_view kFaucetUserAgent = "talmo-cli/1.0.0";
// 1,048,576 bytes. This limit and the timeout apply only to the transport the constructor makes
// itself; one passed in keeps its own.
constexpr int64_t kMaxFaucetReply = 1 << 20;

// A null logger is allowed and drops the message, so the classes below log without checking.
void Log(base::log::Logger* l, base::log::Level level, std::string msg) {
  if (l != nullptr) l->Log(level, msg);
}
}  // namespace

FaucetClient::FaucetClient(std::string base_url, base::log::Logger* logger,
                           std::shared_ptr<base::http::Transport> transport)
    : base_url_(std::move(base_url)), logger_(logger), transport_(std::move(transport)) {
  if (!transport_) {
    base::http::TransportOptions o;
    o.limits.total = kFaucetTimeout;
    o.limits.max_body_bytes = kMaxFaucetReply;
    transport_ = base::http::NewCurlTransport(std::move(o));
  }
}

// Sends one request and makes no retry. An error result means the exchange or the decoding failed;
// a refusal by the faucet comes back as a normal response with Success false, and
// RequestFromFaucetWithRetry treats the two differently.
Result<FaucetResponse> FaucetClient::RequestTokens(const base::Context& ctx, std::string_view address, int64_t amount,
                                                   std::string_view reason) const {
  Log(logger_, base::log::Level::kDebug, fmt::format("Requesting {} WQZ tokens for address: {}", amount, address));
  json::Writer w;
  w.BeginObject().Member("address", address).Key("amount").Int(amount).Member("network", "public-testnet");
  w.Member("reason", reason).EndObject();
  auto body = std::move(w).Finish();
  if (!body) return Fail(Wrap("failed to marshal request", body.error()));
  base::http::Request req;
  req.method = "POST";
  req.url = base_url_ + "/api/faucet/request";
  if (auto ok = base::http::ValidateURL(req.url); !ok) return Fail(Wrap("failed to create request", ok.error()));
  req.headers.Set("Content-Type", "application/json");
  req.headers.Set("User-Agent", std::string(kFaucetUserAgent));
  req.body = std::move(*body);
  auto resp = transport_->RoundTrip(ctx, req);
  if (!resp) return Fail(Wrap("request failed", resp.error()));
  auto env = json::Decode<faucetEnvelope>(resp->body);
  if (!env) return Fail(Wrap("failed to decode response envelope", env.error()));
  FaucetResponse out;
  out.Success = env->Success;
  out.Error = env->Error;
  // When data is present, the inner reply's success and error replace the envelope's. A null data
  // counts as present and leaves the inner reply at its default values.
  if (env->Data) {
    GatewayFaucetResponse data;
    if (*env->Data != "null") {
      auto decoded = json::Decode<GatewayFaucetResponse>(*env->Data);
      if (!decoded) return Fail(Wrap("failed to decode gateway faucet response", decoded.error()));
      data = std::move(*decoded);
    }
    out.Success = data.Success;
    out.Error = data.Error;
    // The transaction's ID serves as both request ID and hash. Amount repeats what was asked for
    // and is not read from the reply.
    if (data.Transaction) {
      out.RequestID = data.Transaction->ID;
      out.TxHash = data.Transaction->ID;
      out.Address = data.Transaction->Recipient;
      if (data.Transaction->Timestamp) {
        out.Timestamp = base::FormatRFC3339(data.Transaction->Timestamp->time, data.Transaction->Timestamp->offset_seconds);
      }
      out.Amount = amount;
    }
    if (!data.Message.empty()) out.EstimatedConfirm = data.Message;
  }
  Log(logger_, base::log::Level::kDebug,
      fmt::format("Faucet response: success={}, request_id={}", out.Success, out.RequestID));
  return out;
}

// ---- VXTTokenManager ----

VXTTokenManager::VXTTokenManager(std::shared_ptr<const config::WalletConfig> config, VXTBalanceClient* balance_client,
                                 base::log::Logger* logger, VXTTokenManagerOptions options)
    : config_(std::move(config)),
      logger_(logger),
      faucet_(config_->VXT.FaucetURL, logger, options.faucet_transport),
      balance_client_(balance_client),
      options_(std::move(options)) {
  // The retry loop calls the sleeper without a null check.
  if (!options_.sleeper) options_.sleeper = RealSleeper();
}

VXTTokenManager NewVXTTokenManager(std::shared_ptr<const config::WalletConfig> config,
                                   VXTBalanceClient* balance_client, base::log::Logger* logger,
                                   VXTTokenManagerOptions options) {
  return VXTTokenManager(std::move(config), balance_client, logger, std::move(options));
}

Result<void> VXTTokenManager::ValidateAddress(std::string_view address) {
  if (address.empty()) return Fail(Error("address cannot be empty", base::ErrorKind::kInvalid));
  auto decoded = signing::DecodeAddress(address, signing::kAddressPrefix);
  if (!decoded) return Fail(Wrap("address must be a valid canonical TALMO bech32 address", decoded.error()));
  return {};
}

// The balance is replaced only after the reply has been fetched and parsed, so any failure before
// that leaves the previous figure.
Result<void> VXTTokenManager::UpdateBalance(const base::Context& ctx, std::string_view address) {
  Log(logger_, base::log::Level::kDebug, fmt::format("Updating VXT balance for address: {}", address));
  if (balance_client_ == nullptr) return Fail(Error("balance client not configured"));
  auto text = balance_client_->GetVXTBalance(ctx, address);
  if (!text) return Fail(Wrap("failed to get VXT balance", text.error()));
  auto value = BigInt::Parse(*text);
  // The text came from the service, so its control characters are written out before it can reach
  // a terminal.
  if (!value) return Fail(Error(fmt::format("invalid balance format: {}", base::term::ShowTerminalControls(*text)), base::ErrorKind::kInvalid));
  balance_ = *value;
  Log(logger_, base::log::Level::kInfo, fmt::format("VXT balance updated: {}", balance_.String()));
  if (config_->VXT.AutoRefill) {
    // A failed refill is only logged: the balance itself was updated, and that is what the result
    // reports.
    if (auto r = checkAndRefill(ctx, address); !r) {
      Log(logger_, base::log::Level::kError, fmt::format("Auto-refill failed: {}", r.error().Text()));
    }
  }
  return {};
}

Result<void> VXTTokenManager::checkAndRefill(const base::Context& ctx, std::string_view address) {
  auto min = BigInt::Parse(config_->VXT.MinBalance);
  if (!min) return Fail(Error(fmt::format("invalid min balance format: {}", config_->VXT.MinBalance)));
  // A balance equal to the minimum is enough. With a minimum of 100, a balance of 99 asks for 200
  // and ends at 299, while 100 asks for nothing.
  if (!(balance_ < *min)) return {};
  Log(logger_, base::log::Level::kInfo, fmt::format("Balance below minimum ({}), requesting refill", min->String()));
  // The doubled amount must fit an int64 when the faucet path parses it, so a minimum above
  // 4611686018427387903 makes the refill fail.
  const std::string amount = (*min + *min).String();
  auto r = RequestFromFaucet(ctx, address, amount);
  if (!r) return Fail(Wrap("auto-refill failed", r.error()));
  Log(logger_, base::log::Level::kInfo, fmt::format("Auto-refill completed: {} VXT", amount));
  return {};
}

Result<VXTTransaction> VXTTokenManager::Transfer(const base::Context& ctx, std::string_view from, std::string_view to,
                                                 const BigInt& amount) {
  Log(logger_, base::log::Level::kInfo, fmt::format("Transferring {} VXT from {} to {}", amount.String(), from, to));
  if (auto r = ValidateAddress(from); !r) return Fail(Wrap("invalid sender address", r.error()));
  if (auto r = ValidateAddress(to); !r) return Fail(Wrap("invalid recipient address", r.error()));
  // Compares with the locally held balance, not a fresh query, so it reflects the last
  // UpdateBalance plus later local changes.
  if (balance_ < amount) {
    return Fail(Error(fmt::format("insufficient balance: have {}, need {}", balance_.String(), amount.String())));
  }
  if (balance_client_ == nullptr) return Fail(Error("gateway client not configured"));
  auto nonce = balance_client_->GetNonce(ctx, from);
  if (!nonce) return Fail(Wrap("failed to fetch account nonce", nonce.error()));
  // The signature covers this exact text, so the addresses, the amount and the nonce submitted
  // below have to be the same values; changing the field order changes what is signed.
  const std::string payload = fmt::format("transfer:{}:{}:{}:{}", from, to, amount.String(), *nonce);
  auto signed_msg = SignMessageWithController(ctx, balance_client_->GetServiceURL(), from, "talmo.oracle",
                                              "oracle-transfer", payload, options_.signing);
  if (!signed_msg) return Fail(Wrap("failed to obtain Controller signature", signed_msg.error()));
  const std::string signature_json = signing::EncodeSignedMessage(*signed_msg);
  auto receipt = balance_client_->SubmitSignedTransfer(ctx, from, to, amount.String(), *nonce, signature_json);
  if (!receipt) return Fail(Wrap("transfer failed", receipt.error()));
  VXTTransaction t;
  t.ID = fmt::format("vxt_{}", base::Now().time_since_epoch().count());
  t.Hash = receipt->TransactionHash;
  t.From = std::string(from);
  t.To = std::string(to);
  t.Amount = amount;
  t.Type = "transfer";
  t.Status = "confirmed";
  t.Timestamp = base::Now();
  t.Metadata = json::Value::object();
  t.Metadata["from_new_balance"] = receipt->FromNewBalance;
  t.Metadata["to_new_balance"] = receipt->ToNewBalance;
  auto next = BigInt::Parse(receipt->FromNewBalance);
  // The balance in the receipt is preferred. If it does not parse, the amount is subtracted
  // locally: 50 less 20 leaves 30.
  balance_ = next ? *next : balance_ - amount;
  transactions_.push_back(t);
  Log(logger_, base::log::Level::kInfo, fmt::format("VXT transfer completed: {}", t.Hash));
  return t;
}

// Checks the switch and the address before any network call, then allows three attempts.
// RequestFromFaucetWithRetry does neither check itself, so direct callers must do their own.
Result<VXTTransaction> VXTTokenManager::RequestFromFaucet(const base::Context& ctx, std::string_view address,
                                                          std::string_view amount) {
  if (!config_->VXT.Enabled) return Fail(Error("VXT is disabled"));
  Log(logger_, base::log::Level::kInfo,
      fmt::format("Requesting {} WQZ from testnet faucet for address: {}", amount, address));
  if (auto r = ValidateAddress(address); !r) return Fail(Wrap("invalid address", r.error()));
  return RequestFromFaucetWithRetry(ctx, address, amount, "CLI request", 3);
}

Result<VXTTransaction> VXTTokenManager::RequestFromFaucetWithRetry(const base::Context& ctx, std::string_view address,
                                                                   std::string_view amount, std::string_view reason,
                                                                   int attempts) {
  int64_t value = 0;
  {
    std::string_view s = amount;
    // from_chars does not accept a leading plus, though BigInt::Parse does, so it is removed
    // first: "+5" is read as 5.
    if (s.starts_with('+')) s.remove_prefix(1);
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value, 10);
    // The whole text must be consumed: "5x" stops at the x and is refused, as is a number beyond
    // int64.
    if (s.empty() || ec != std::errc() || end != s.data() + s.size()) {
      return Fail(Error(fmt::format("invalid amount format: {}", amount), base::ErrorKind::kInvalid));
    }
  }
  // Reported as the cause when attempts is zero or less and the loop never runs.
  Error last("no faucet attempt made");
  for (int attempt = 1; attempt <= attempts; ++attempt) {
    Log(logger_, base::log::Level::kInfo, fmt::format("Faucet request attempt {}/{}", attempt, attempts));
    auto reply = faucet_.RequestTokens(ctx, address, value, reason);
    std::chrono::seconds wait{0};
    if (!reply) {
      last = reply.error();
      Log(logger_, base::log::Level::kWarn, fmt::format("Attempt {} failed: {}", attempt, last.Text()));
      if (attempt < attempts) {
        // Failed exchanges back off by the square of the attempt: with three attempts the waits
        // are 1 and 4 seconds. The last attempt leaves wait at zero, so the final error is
        // returned without delay.
        wait = std::chrono::seconds(attempt * attempt);
        Log(logger_, base::log::Level::kInfo, fmt::format("Waiting {}s before retry...", wait.count()));
      }
    } else if (reply->Success) {
      VXTTransaction t;
      t.ID = reply->RequestID;
      t.Hash = reply->TxHash;
      t.From = "testnet-faucet";
      t.To = std::string(address);
      t.Amount = BigInt::Parse(amount).value_or(BigInt());
      t.Type = "faucet";
      t.Status = "confirmed";
      t.Timestamp = base::Now();
      t.Metadata = json::Value::object();
      t.Metadata["source"] = "testnet-faucet";
      t.Metadata["request_id"] = reply->RequestID;
      t.Metadata["faucet_url"] = faucet_.base_url();
      t.Metadata["attempts"] = attempt;
      t.Metadata["reason"] = std::string(reason);
      // The amount is credited locally without asking the balance client; the next successful
      // UpdateBalance overwrites the sum.
      balance_ = balance_ + t.Amount;
      transactions_.push_back(t);
      Log(logger_, base::log::Level::kInfo,
          fmt::format("Faucet request successful after {} attempts: {} WQZ received (TX: {})", attempt, amount, t.Hash));
      return t;
    } else {
      // The faucet's words go on talmo's lines with every control written out.
      const std::string said = base::term::ShowTerminalControls(reply->Error);
      last = Error(fmt::format("faucet request failed: {}", said));
      Log(logger_, base::log::Level::kWarn, fmt::format("Attempt {} failed: {}", attempt, said));
      // A refusal backs off linearly, 2 and then 4 seconds for three attempts.
      if (attempt < attempts) wait = std::chrono::seconds(2 * attempt);
    }
    // The wait between attempts ends with the context: a cancelled command stops at once.
    if (wait.count() > 0 && !options_.sleeper->Sleep(ctx, wait)) {
      // An interrupted wait reports the context's error, not the last faucet failure, so callers
      // can recognise a cancellation.
      return Fail(Wrap(fmt::format("faucet request failed after {} attempts", attempt),
                       ctx.Err().value_or(Error("context canceled", base::ErrorKind::kCanceled))));
    }
  }
  return Fail(Wrap(fmt::format("faucet request failed after {} attempts", attempts), last));
}

// The totals are recomputed at each call from the transactions this object has recorded, so they
// say nothing of transfers made elsewhere.
json::Value VXTTokenManager::GetVXTStats() const {
  BigInt transferred, received, burned;
  for (const auto& t : transactions_) {
    if (t.Type == "transfer") transferred = transferred + t.Amount;
    if (t.Type == "faucet") received = received + t.Amount;
    if (t.Type == "burn") burned = burned + t.Amount;
  }
  json::Value v = json::Value::object();
  // Balances and totals are given as decimal strings because a BigInt may exceed what a JSON
  // number type holds.
  v["current_balance"] = balance_.String();
  v["total_transactions"] = transactions_.size();
  v["total_transferred"] = transferred.String();
  v["total_received"] = received.String();
  v["total_burned"] = burned.String();
  v["auto_refill_enabled"] = config_->VXT.AutoRefill;
  v["min_balance"] = config_->VXT.MinBalance;
  return v;
}

}  // namespace talmo::core
