/*
 * Turns gateway operations such as health checks, login, balance lookups, signed transfers, faucet
 * requests and proxied calls into HTTP requests through api_, and decodes the replies into typed
 * results or JSON objects. Each operation builds a path and, where needed, a body, hands over a
 * sink for the reply, and prefixes a failed request with its own message. The faucet operations
 * decode in two steps: first an envelope, then the JSON text in its Data. A balance takes a longer
 * route, because the raw reply is parsed a second time to recover the number's own digits, which
 * are then rounded as text. Nonces and signatures for transfers and burns come from the caller;
 * nothing is signed here.
 */
#include "core/gateway_client.h"

#include <cctype>
#include <cmath>

#include <fmt/format.h>

#include "base/text.h"
#include "base/url.h"

namespace talmo::core {

using base::Error;
using base::Fail;
using base::Result;
using base::Wrap;
namespace json = base::json;

namespace {

struct nonceReply {
  uint64_t Nonce = 0;
};

template <class IO>
void mapping(IO& io, nonceReply& r) {
  io.record("nonceReply", json::read_only);
  io.member("nonce", r.Nonce);
}

// Collects the literal text of every number that is a direct member of the top-level object.
class NumberLiterals {
 public:
  // Filled in document order and may hold the same key more than once; MemberLiteral relies on
  // that order to let the last one win.
  std::vector<std::pair<std::string, std::string>> found;  // key, literal

  bool null() { return true; }
  bool boolean(bool) { return true; }
  // Integers arrive already converted, and to_string gives their exact digits back. Only
  // number_float receives the source text, which is what keeps digits that a double would lose.
  bool number_integer(json::Value::number_integer_t v) { return Add(std::to_string(v)); }
  bool number_unsigned(json::Value::number_unsigned_t v) { return Add(std::to_string(v)); }
  bool number_float(json::Value::number_float_t, const json::Value::string_t& s) { return Add(s); }
  bool string(json::Value::string_t&) { return true; }
  bool binary(json::Value::binary_t&) { return true; }
  bool start_object(std::size_t) { return ++depth_, true; }
  bool key(json::Value::string_t& k) {
    // Keys of nested objects are ignored, so key_ still names the top-level member while its value
    // is being walked. In {"a":{"b":1},"c":2} the 1 arrives at depth 2 and is dropped, and the 2
    // is stored under "c".
    if (depth_ == 1) key_ = k;
    return true;
  }
  bool end_object() { return --depth_, true; }
  bool start_array(std::size_t) { return ++depth_, true; }
  bool end_array() { return --depth_, true; }
  template <class Exception>
  bool parse_error(std::size_t, const std::string&, const Exception&) {
    // Returning false stops the parse, which MemberLiteral sees as a failed sax_parse and answers
    // with nullopt.
    return false;
  }

 private:
  bool Add(std::string literal) {
    if (depth_ == 1) found.emplace_back(key_, std::move(literal));
    return true;
  }
  // Counts open objects and arrays together, so an element of an array inside the top-level object
  // is at depth 2 and is not taken for a direct member.
  int depth_ = 0;
  std::string key_;
};

// The literal of the reply's member `key` as the lenient lookup chose it (the last of duplicates).
std::optional<std::string> MemberLiteral(const std::string& raw, const json::Value& reply, std::string_view key) {
  const json::Value* m = json::FindMember(reply, key);
  if (m == nullptr) return std::nullopt;
  std::string chosen;
  for (const auto& [k, item] : reply.items()) {
    // Compares addresses, not names: the lenient lookup may pick a member whose spelling differs
    // from `key`, and the second parse has to search for the spelling that is really in the text.
    // This needs `m` to point into `reply` itself, not into a copy.
    if (&item == m) chosen = k;
  }
  NumberLiterals sax;
  if (!json::Value::sax_parse(raw, &sax)) return std::nullopt;
  std::optional<std::string> literal;
  for (const auto& [k, lit] : sax.found) {
    // No break here: a later duplicate overwrites an earlier one, in line with the value that the
    // parsed reply holds.
    if (k == chosen) literal = lit;
  }
  return literal;
}

// A number's decimal text without the literal: exact for integers, else rounded ties to even.
std::string FormatWholeNumber(const json::Value& v) {
  // Unsigned values are read as uint64_t because those above the int64_t maximum would not fit the
  // signed type.
  if (v.is_number_integer()) return v.is_number_unsigned() ? std::to_string(v.get<uint64_t>()) : std::to_string(v.get<int64_t>());
  std::string out;
  base::text::AppendFloat(out, std::nearbyint(v.get<double>()), 'f');
  // A small negative such as -0.4 rounds to negative zero, which would otherwise print with its
  // sign.
  return out == "-0" ? "0" : out;
}

// The envelope's "data" as a JSON object, null staying null; `what` names the failure.
Result<json::Value> EnvelopeObject(const gatewayAPIResponse& env, std::string_view what) {
  // Without data the envelope's own outcome becomes the object, so the caller still sees the
  // success flag and the error text instead of a decode failure.
  if (env.Data.empty()) {
    json::Value out = json::Value::object();
    out["success"] = env.Success;
    out["error"] = env.Error;
    return out;
  }
  json::Value out;
  auto parsed = json::Parse(env.Data);
  if (!parsed) return Fail(Wrap(std::string(what), std::move(parsed).error()));
  if (!parsed->is_object() && !parsed->is_null()) {
    return Fail(Wrap(std::string(what), json::KindError(*parsed, "map[string]interface {}")));
  }
  TALMO_TRY(json::DecodeJSON(*parsed, out));
  return out;
}

}  // namespace

// Rounds a JSON number literal to a whole number using only its text, ties going to the even
// neighbour, so no digit passes through a double. It collects all digits in one string and tracks
// where the decimal point falls in it; an exponent merely moves that point. For "12.5e1" the
// digits are "125" and the point goes from 2 to 3, giving "125". Returns nullopt for malformed
// text or a whole part of more than 4096 digits, and the caller must then have a fallback.
std::optional<std::string> RoundNumberLiteral(std::string_view lit) {
  size_t i = 0;
  bool negative = false;
  if (i < lit.size() && lit[i] == '-') negative = true, ++i;
  std::string digits;
  int64_t point = 0;  // digits before the decimal point
  size_t start = i;
  while (i < lit.size() && std::isdigit(static_cast<unsigned char>(lit[i]))) digits += lit[i++];
  if (i == start) return std::nullopt;
  point = static_cast<int64_t>(digits.size());
  if (i < lit.size() && lit[i] == '.') {
    ++i;
    size_t f = i;
    while (i < lit.size() && std::isdigit(static_cast<unsigned char>(lit[i]))) digits += lit[i++];
    if (i == f) return std::nullopt;
  }
  if (i < lit.size() && (lit[i] == 'e' || lit[i] == 'E')) {
    ++i;
    bool expNeg = false;
    if (i < lit.size() && (lit[i] == '+' || lit[i] == '-')) expNeg = lit[i++] == '-';
    size_t e = i;
    int64_t exp = 0;
    while (i < lit.size() && std::isdigit(static_cast<unsigned char>(lit[i]))) {
      // The clamp is applied at every digit, so the product stays near 10^13 and neither it nor
      // the later addition to `point` can overflow int64_t, however long the exponent is.
      exp = std::min<int64_t>(exp * 10 + (lit[i++] - '0'), int64_t{1} << 40);  // bounded: 1e(huge) is clamped
    }
    if (i == e) return std::nullopt;
    point += expNeg ? -exp : exp;
  }
  if (i != lit.size()) return std::nullopt;

  // Leading zeros move the point; an all-zero number is 0.
  size_t nz = digits.find_first_not_of('0');
  if (nz == std::string::npos) return "0";
  digits.erase(0, nz);
  // After this the first digit is not zero, which the test below depends on. For "0.05" the digits
  // "005" with point 1 become "5" with point -1, a value under 0.1 that must round to zero.
  point -= static_cast<int64_t>(nz);
  // Whole part and the first dropped digit; a value below one half rounds to zero.
  if (point < 0) return "0";
  // A number that parsed as JSON holds at most ~309 whole digits; anything beyond is not a balance.
  if (point > 4096) return std::nullopt;
  // An exponent can put the point past the last digit, and zeros then fill the gap: "12e3" has
  // digits "12" and point 5, giving "12000". With point 0, as for "0.5", the whole part is empty
  // and every digit belongs to the fraction.
  std::string whole = point >= static_cast<int64_t>(digits.size())
                          ? digits + std::string(static_cast<size_t>(point) - digits.size(), '0')
                          : digits.substr(0, static_cast<size_t>(point));
  std::string frac = point >= static_cast<int64_t>(digits.size()) ? std::string() : digits.substr(static_cast<size_t>(point));
  bool up = false;
  if (!frac.empty()) {
    if (frac[0] > '5') {
      up = true;
    } else if (frac[0] == '5') {
      // A leading 5 is a tie only if nothing but zeros follow it. "2.5" stays "2" because 2 is
      // even, "3.5" becomes "4", and "2.501" becomes "3" because of the remaining digits. An empty
      // whole part counts as the even digit 0, so "0.5" gives "0".
      bool rest = frac.find_first_not_of('0', 1) != std::string::npos;
      int last = whole.empty() ? 0 : whole.back() - '0';
      up = rest || (last % 2 == 1);
    }
  }
  if (whole.empty()) whole = "0";
  if (up) {
    // Carries the increment leftwards through trailing nines. For "9.5" the 9 turns into 0 and k
    // drops below zero, so a new leading 1 makes "10".
    int k = static_cast<int>(whole.size()) - 1;
    while (k >= 0 && whole[static_cast<size_t>(k)] == '9') whole[static_cast<size_t>(k--)] = '0';
    if (k < 0) {
      whole.insert(whole.begin(), '1');
    } else {
      whole[static_cast<size_t>(k)]++;
    }
  }
  // Also drops the sign of a negative value that rounded to zero: "-0.4" returns "0", not "-0".
  size_t lead = whole.find_first_not_of('0');
  if (lead == std::string::npos) return "0";
  whole.erase(0, lead);
  return negative ? "-" + whole : whole;
}

ROVODEzevediClient::ROVODEzevediClient(const config::ServiceConfig& cfg, std::shared_ptr<base::log::Logger> logger,
                                       std::vector<APIClientOption> extra)
    : ServiceClient(cfg, std::move(logger),
                    Identity{"rovodezevedi", "ROVODEZEVEDI",
                             {"gateway", "proxy", "health-monitoring", "authentication", "poaud"}, true},
                    std::move(extra)) {}

std::unique_ptr<ROVODEzevediClient> NewROVODEzevediClient(const config::ServiceConfig& cfg,
                                                          std::shared_ptr<base::log::Logger> logger,
                                                          std::vector<APIClientOption> extra) {
  return std::unique_ptr<ROVODEzevediClient>(new ROVODEzevediClient(cfg, std::move(logger), std::move(extra)));
}

Result<GatewayHealth> ROVODEzevediClient::GetGatewayHealth(const base::Context& ctx) {
  GatewayHealth out;
  // The health, economics and PoAuD paths can be replaced through the configured endpoints; the
  // other paths in this client are fixed.
  if (auto r = api_->request(ctx, "GET", EndpointOr(config_.Endpoints.Health, "/health"), nullptr, Into(out)); !r) {
    return Fail(Wrap("failed to get gateway health", std::move(r).error()));
  }
  return out;
}

Result<std::vector<ServiceInfo>> ROVODEzevediClient::GetAvailableServices(const base::Context& ctx) {
  std::vector<ServiceInfo> out;
  if (auto r = api_->request(ctx, "GET", "/gateway/services", nullptr, Into(out)); !r) {
    return Fail(Wrap("failed to get available services", std::move(r).error()));
  }
  return out;
}

Result<json::Value> ROVODEzevediClient::GetGatewayMetrics(const base::Context& ctx) {
  json::Value out;
  if (auto r = api_->request(ctx, "GET", "/gateway/metrics", nullptr, IntoObject(out)); !r) {
    return Fail(Wrap("failed to get gateway metrics", std::move(r).error()));
  }
  return out;
}

Result<AuthToken> ROVODEzevediClient::Login(const base::Context& ctx, const json::Value& credentials) {
  AuthToken out;
  // The request carries credentials and the reply a token, hence redact_bodies; VerifyToken sets
  // it for the same reason. The token is only returned to the caller, and this method does not
  // store it for later requests.
  if (auto r = api_->request(ctx, "POST", "/auth/login", JSONBody(credentials), Into(out), CallOptions{.redact_bodies = true});
      !r) {
    return Fail(Wrap("failed to login", std::move(r).error()));
  }
  logger_->Info("Successfully authenticated with ROVODEZEVEDI");
  return out;
}

Result<bool> ROVODEzevediClient::VerifyToken(const base::Context& ctx, std::string_view token) {
  json::Value body = json::Value::object();
  body["token"] = std::string(token);
  json::Value reply;
  if (auto r = api_->request(ctx, "POST", "/auth/verify", JSONBody(std::move(body)), IntoObject(reply),
                             CallOptions{.redact_bodies = true});
      !r) {
    return Fail(Wrap("failed to verify token", std::move(r).error()));
  }
  const json::Value* valid = reply.is_object() ? json::FindMember(reply, "valid") : nullptr;
  // A rejected token is a successful result holding false. An error means that the request failed
  // or that the reply had no boolean "valid", so callers must not treat the two alike.
  if (valid == nullptr || !valid->is_boolean()) return Fail(Error("invalid token verification response"));
  return valid->get<bool>();
}

Result<json::Value> ROVODEzevediClient::GetEconomicsData(const base::Context& ctx) {
  json::Value out;
  if (auto r = api_->request(ctx, "GET", EndpointOr(config_.Endpoints.Economics, "/economics"), nullptr, IntoObject(out));
      !r) {
    return Fail(Wrap("failed to get economics data", std::move(r).error()));
  }
  return out;
}

// Returns the balance as decimal text. A string balance is passed on unchanged, without rounding
// or checking; a numeric one is rounded to a whole number, from its literal digits when these can
// be recovered and from the parsed value otherwise.
Result<std::string> ROVODEzevediClient::GetVXTBalance(const base::Context& ctx, std::string_view address) {
  // Parsed as it came (not untyped) so an integer balance keeps its exact value even without the
  // literal text.
  json::Value reply;
  // Receives the reply text through raw_body, and has to come from the same response as `reply`,
  // since MemberLiteral looks up in one the key it found in the other.
  std::string raw;
  auto sink = [&reply](const json::Value& v) -> Result<void> {
    // A null reply is let through here and ends in the "invalid balance response format" error
    // below, since it has no "balance" member.
    if (!v.is_object() && !v.is_null()) return Fail(json::KindError(v, "map[string]interface {}"));
    reply = v;
    return {};
  };
  if (auto r = api_->request(ctx, "GET", "/balance/" + base::url::SegmentEscape(address), nullptr, sink, CallOptions{.raw_body = &raw});
      !r) {
    return Fail(Wrap("failed to get VXT balance", std::move(r).error()));
  }
  const json::Value* balance = reply.is_object() ? json::FindMember(reply, "balance") : nullptr;
  if (balance != nullptr && balance->is_string()) return balance->get<std::string>();
  if (balance != nullptr && balance->is_number()) {
    // The literal digits, so a balance beyond the precision of a double is not altered.
    if (auto lit = MemberLiteral(raw, reply, "balance")) {
      if (auto whole = RoundNumberLiteral(*lit)) return *whole;
    }
    return FormatWholeNumber(*balance);
  }
  return Fail(Error("invalid balance response format"));
}

Result<uint64_t> ROVODEzevediClient::GetNonce(const base::Context& ctx, std::string_view address) {
  nonceReply out;
  if (auto r = api_->request(ctx, "GET", "/oracle/v3/account/nonce/" + base::url::SegmentEscape(address), nullptr, Into(out)); !r) {
    return Fail(Wrap("failed to get account nonce", std::move(r).error()));
  }
  return out.Nonce;
}

// The caller supplies the nonce, for which GetNonce is the lookup, and a finished signature. The
// amount travels as a string, so its digits reach the gateway exactly as given.
Result<TransferReceipt> ROVODEzevediClient::SubmitSignedTransfer(const base::Context& ctx, std::string_view from,
                                                                 std::string_view to, std::string_view amount,
                                                                 uint64_t nonce, std::string_view signature) {
  json::Value body = json::Value::object();
  body["amount"] = std::string(amount);
  body["from"] = std::string(from);
  body["nonce"] = nonce;
  body["signature"] = std::string(signature);
  body["to"] = std::string(to);
  TransferReceipt out;
  if (auto r = api_->request(ctx, "POST", "/oracle/v3/token/transfer/signed", JSONBody(std::move(body)), Into(out)); !r) {
    return Fail(Wrap("failed to submit signed transfer", std::move(r).error()));
  }
  return out;
}

// Follows the same pattern as SubmitSignedTransfer, with a reason in place of a recipient.
Result<BurnReceipt> ROVODEzevediClient::SubmitSignedBurn(const base::Context& ctx, std::string_view from,
                                                         std::string_view amount, std::string_view reason,
                                                         uint64_t nonce, std::string_view signature) {
  json::Value body = json::Value::object();
  body["amount"] = std::string(amount);
  body["from"] = std::string(from);
  body["nonce"] = nonce;
  body["reason"] = std::string(reason);
  body["signature"] = std::string(signature);
  BurnReceipt out;
  if (auto r = api_->request(ctx, "POST", "/oracle/v3/token/burn/signed", JSONBody(std::move(body)), Into(out)); !r) {
    return Fail(Wrap("failed to submit signed burn", std::move(r).error()));
  }
  return out;
}

Result<GatewayFaucetResponse> ROVODEzevediClient::RequestVXTFromFaucet(const base::Context& ctx,
                                                                       std::string_view address,
                                                                       std::string_view amount,
                                                                       std::string_view network) {
  json::Value body = json::Value::object();
  body["address"] = std::string(address);
  body["amount"] = std::string(amount);
  body["network"] = std::string(network);
  gatewayAPIResponse env;
  if (auto r = api_->request(ctx, "POST", "/api/faucet/request", JSONBody(std::move(body)), Into(env)); !r) {
    return Fail(Wrap("failed to request faucet funds", std::move(r).error()));
  }
  GatewayFaucetResponse out;
  // An envelope without data still counts as a successful call: only Success and Error are copied,
  // so callers have to look at Success and not just at the Result.
  if (env.Data.empty()) {
    out.Success = env.Success;
    out.Error = env.Error;
    return out;
  }
  auto parsed = json::Parse(env.Data);
  if (!parsed) return Fail(Wrap("failed to decode faucet response", std::move(parsed).error()));
  if (auto r = DecodeJSON(*parsed, out); !r) return Fail(Wrap("failed to decode faucet response", std::move(r).error()));
  return out;
}

Result<json::Value> ROVODEzevediClient::CheckFaucetStatus(const base::Context& ctx, std::string_view address,
                                                         std::string_view network) {
  gatewayAPIResponse env;
  // The address is one path segment and the network a query value, and each is escaped by the
  // rules of its place, so a "/" or "&" inside them cannot change the request's structure.
  std::string path = "/api/faucet/status/" + base::url::SegmentEscape(address) + "?network=" + base::url::QueryEscape(network);
  if (auto r = api_->request(ctx, "GET", path, nullptr, Into(env)); !r) {
    return Fail(Wrap("failed to get faucet status", std::move(r).error()));
  }
  return EnvelopeObject(env, "failed to decode faucet status");
}

Result<json::Value> ROVODEzevediClient::CheckFaucetHealth(const base::Context& ctx) {
  gatewayAPIResponse env;
  if (auto r = api_->request(ctx, "GET", "/api/economics/health", nullptr, Into(env)); !r) {
    return Fail(Wrap("failed to get faucet health", std::move(r).error()));
  }
  return EnvelopeObject(env, "failed to decode faucet health");
}

Result<PoAuDResult> ROVODEzevediClient::SubmitPoAuDRequest(const base::Context& ctx, const json::Value& request) {
  PoAuDResult out;
  if (auto r = api_->request(ctx, "POST", EndpointOr(config_.Endpoints.PoAuD, "/poaud"), JSONBody(request), Into(out));
      !r) {
    return Fail(Wrap("failed to submit PoAuD request", std::move(r).error()));
  }
  logger_->Info(fmt::format("PoAuD request submitted successfully: {}", out.ID));
  return out;
}

Result<PoAuDResult> ROVODEzevediClient::GetPoAuDResult(const base::Context& ctx, std::string_view id) {
  PoAuDResult out;
  // Extends the same base path that SubmitPoAuDRequest posts to, so a configured endpoint applies
  // to both; `id` is the ID from that submission's result.
  std::string path = EndpointOr(config_.Endpoints.PoAuD, "/poaud") + "/" + base::url::SegmentEscape(id);
  if (auto r = api_->request(ctx, "GET", path, nullptr, Into(out)); !r) {
    return Fail(Wrap("failed to get PoAuD result", std::move(r).error()));
  }
  return out;
}

Result<json::Value> ROVODEzevediClient::ProxyRequest(const base::Context& ctx, std::string_view service,
                                                    std::string_view path, std::string_view method,
                                                    const json::Value& body) {
  // Checked before anything is sent. The comparison is case-sensitive, so "get" is refused as
  // well.
  if (method != "GET" && method != "POST") {
    return Fail(Error(fmt::format("unsupported HTTP method: {}", method), base::ErrorKind::kInvalid));
  }
  // Only `service` is escaped. `path` is appended as it stands, so it must bring its own leading
  // "/", any query string and any escaping it needs: service "a" with path "/b?c=1" gives
  // "/api/a/b?c=1".
  std::string target = "/api/" + base::url::SegmentEscape(service) + std::string(path);
  // A null body is no body, as for a GET.
  RequestBody send = method == "POST" && !body.is_null() ? JSONBody(body) : RequestBody();
  json::Value out;
  if (auto r = api_->request(ctx, std::string(method), target, send, IntoObject(out)); !r) {
    return Fail(Wrap(fmt::format("failed to proxy request to {}", service), std::move(r).error()));
  }
  return out;
}

}  // namespace talmo::core
