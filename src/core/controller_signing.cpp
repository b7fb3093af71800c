/*
 * Gets a transaction or message signed by a remote controller. Both signing functions write a JSON
 * request and hand it to a Session, whose Open posts it to the candidate brokers in turn, Show
 * prints the approval link, and Poll asks the broker that accepted it until there is an outcome or
 * the deadline passes. The reply counts as untrusted input: it is decoded, its signature is
 * verified, and its content is compared with the request before anything is returned. The chain id
 * and nonce put into the request must be the ones used again for verification, so each call reads
 * or creates them once.
 */
#include "core/controller_signing.h"

#include <fmt/format.h>

#include <charconv>
#include <cstdlib>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/json_mapping.h"
#include "base/protowire.h"
#include "base/term_sanitize.h"
#include "base/text.h"
#include "base/url.h"
#include "config/config.h"

namespace talmo::core {

using base::Error;
using base::Fail;
using base::Result;
using base::Wrap;
namespace json = base::json;

namespace {

constexpr std::string_view kRequestPath = "/api/controller/signing/requests";
constexpr auto kRequestTimeout = std::chrono::seconds(20);
constexpr auto kPollInterval = std::chrono::milliseconds(1500);
// Used when the broker names no expiry of its own; see Session::Deadline.
constexpr auto kApprovalWindow = std::chrono::minutes(5);
// 1 << 20 is 1,048,576 bytes.
constexpr int64_t kMaxReplyBytes = 1 << 20;
constexpr std::string_view kDefaultChainID = "talmo-1";
constexpr std::string_view kActionSchema = "talmo.action.v1";
constexpr std::string_view kFeeDenom = "utalmo";
constexpr int64_t kMessageValiditySeconds = 300;

}  // namespace

// The broker's answer to a new request. Open needs both the id, which Poll puts into its URL, and
// the link; the expiry may be absent.
struct controllerApprovalCreated {
  std::string RequestID;
  std::string ApprovalURI;
  std::optional<base::ZonedTime> ExpiresAt;
};
template <class IO>
void mapping(IO& io, controllerApprovalCreated& c) {
  io.record("controllerApprovalCreated", json::read_only);
  io.member("request_id", c.RequestID);
  io.member("approval_uri", c.ApprovalURI);
  io.member("expires_at", c.ExpiresAt, json::rfc3339);
}

// One poll answer. Poll acts on "approved", "rejected" and "expired"; with another status it keeps
// waiting.
struct controllerApprovalStatus {
  std::string Status;
  // Holds raw JSON text, so the default is the JSON word null and not an empty string, which would
  // not be valid JSON for the decoders that receive it.
  std::string Result = "null";
  std::string Reason;
  std::string Error;
};
template <class IO>
void mapping(IO& io, controllerApprovalStatus& s) {
  io.record("controllerApprovalStatus", json::read_only);
  io.member("status", s.Status);
  io.member("result", s.Result, json::raw);
  io.member("reason", s.Reason);
  io.member("error", s.Error);
}

namespace {

std::string EnvTrimmed(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? "" : std::string(base::text::TrimSpace(v));
}

std::string ChainID() {
  std::string id = EnvTrimmed("TALMO_CHAIN_ID");
  return id.empty() ? std::string(kDefaultChainID) : id;
}

// Unset or blank counts as 0. The whole trimmed text must be decimal digits: " 42 " gives 42,
// while "-1", "+5" and "0x10" fail.
Result<uint64_t> signingUintEnv(const char* name) {
  const std::string v = EnvTrimmed(name);
  if (v.empty()) return uint64_t{0};
  uint64_t out = 0;
  const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), out, 10);
  // from_chars reports overflow apart from bad syntax: 18446744073709551616, one above the largest
  // uint64_t, ends here.
  if (ec == std::errc::result_out_of_range) {
    return Fail(Wrap(fmt::format("{} must be an unsigned integer", name),
                     Error(fmt::format("strconv.ParseUint: parsing {}: value out of range", base::text::Quote(v)))));
  }
  // Parsing stops at the first non-digit without an error, so "12a" yields 12 with end at the "a";
  // comparing end with the end of the text catches that.
  if (ec != std::errc() || end != v.data() + v.size()) {
    return Fail(Wrap(fmt::format("{} must be an unsigned integer", name),
                     Error(fmt::format("strconv.ParseUint: parsing {}: invalid syntax", base::text::Quote(v)))));
  }
  return out;
}

// An empty optional means no payload and is sent as JSON null, while present but empty bytes are
// sent as an empty string. A JSON null counts as no payload.
Result<std::optional<std::string>> transactionPayloadBytes(const TransactionPayload& payload) {
  if (std::holds_alternative<std::monostate>(payload)) return std::optional<std::string>();
  if (const auto* b = std::get_if<PayloadBytes>(&payload)) return std::optional<std::string>(b->bytes);
  const auto& v = std::get<json::Value>(payload);
  if (v.is_null()) return std::optional<std::string>();
  // A JSON string contributes its characters without quotes, so "abc" gives three bytes; other
  // JSON values are serialized below.
  if (v.is_string()) return std::optional<std::string>(v.get<std::string>());
  json::Writer w;
  w.Value(v);
  auto text = std::move(w).Finish();
  if (!text) return Fail(Wrap("marshal transaction payload", text.error()));
  return std::optional<std::string>(std::move(*text));
}

namespace pw = base::protowire;

// Walks the fields of one protobuf message. `take` reads the value of a field it wants and
// returns true; every other field is skipped.
template <class Take>
Result<void> eachField(std::string_view message, Take&& take) {
  pw::Reader r(message);
  while (!r.done()) {
    auto tag = r.ReadTag();
    if (!tag) return Fail(tag.error());
    // A callback that returns false must not have read from the reader, because Skip then expects
    // to stand at the start of the field's value.
    auto took = take(*tag, r);
    if (!took) return Fail(took.error());
    if (!*took) TALMO_TRY(r.Skip(*tag));
  }
  return {};
}

// Reads field `number` as bytes when `tag` is that field, length-delimited; a later occurrence
// replaces an earlier one.
Result<bool> takeBytes(pw::Tag tag, pw::Reader& r, uint32_t number, std::string_view& out) {
  if (tag.number != number || tag.type != pw::kBytes) return false;
  auto v = r.ReadBytes();
  if (!v) return Fail(v.error());
  out = *v;
  return true;
}

// The varint counterpart of takeBytes. A field with the right number but another wire type is left
// to be skipped, so its target keeps the default and the later comparison sees zero.
Result<bool> takeVarint(pw::Tag tag, pw::Reader& r, uint32_t number, uint64_t& out) {
  if (tag.number != number || tag.type != pw::kVarint) return false;
  auto v = r.ReadVarint();
  if (!v) return Fail(v.error());
  out = *v;
  return true;
}

// The action a signed transaction carries: the body's one message (field 1, an Any whose field 2
// holds the action) with the request's action keys as fields 1 schemaVersion, 2 action, 3 sender,
// 4 recipient, 5 amount, 6 payload, 7 timestampUnix; and the fee coins of the auth info (field 2,
// the fee, whose field 1 lists coins of denomination 1 and amount 2).
struct signedAction {
  // These views point into the body and auth info passed to parseSignedAction, so those buffers
  // must outlive this struct.
  std::string_view SchemaVersion, Action, Sender, Recipient, Payload;
  uint64_t Amount = 0;
  uint64_t TimestampUnix = 0;  // the two's-complement bits of the signed value
  std::vector<std::pair<std::string_view, std::string_view>> FeeCoins;
};

// Collects what was signed without judging it, apart from the number of messages. Absent fields
// stay empty or zero, and signedAsRequested then compares them like any other value.
Result<signedAction> parseSignedAction(std::string_view body, std::string_view auth_info) {
  std::vector<std::string_view> messages;
  TALMO_TRY(eachField(body, [&](pw::Tag t, pw::Reader& r) -> Result<bool> {
    std::string_view any;
    auto took = takeBytes(t, r, 1, any);
    if (took && *took) messages.push_back(any);
    return took;
  }));
  // A second message would be a second action signed along with the one asked for.
  if (messages.size() != 1) {
    return Fail(Error(fmt::format("signed body carries {} actions, expected one", messages.size()), base::ErrorKind::kInvalid));
  }
  std::string_view value;
  TALMO_TRY(eachField(messages[0], [&](pw::Tag t, pw::Reader& r) { return takeBytes(t, r, 2, value); }));
  signedAction a;
  TALMO_TRY(eachField(value, [&](pw::Tag t, pw::Reader& r) -> Result<bool> {
    switch (t.number) {
      case 1: return takeBytes(t, r, 1, a.SchemaVersion);
      case 2: return takeBytes(t, r, 2, a.Action);
      case 3: return takeBytes(t, r, 3, a.Sender);
      case 4: return takeBytes(t, r, 4, a.Recipient);
      case 5: return takeVarint(t, r, 5, a.Amount);
      case 6: return takeBytes(t, r, 6, a.Payload);
      case 7: return takeVarint(t, r, 7, a.TimestampUnix);
      default: return false;
    }
  }));
  // Repeated fee fields merge, so the coins of every occurrence count.
  TALMO_TRY(eachField(auth_info, [&](pw::Tag t, pw::Reader& r) -> Result<bool> {
    std::string_view fee;
    auto took = takeBytes(t, r, 2, fee);
    // Passes on both a read error and "not this field"; only a fee that was really read goes on to
    // the coin loop.
    if (!took || !*took) return took;
    TALMO_TRY(eachField(fee, [&](pw::Tag ft, pw::Reader& fr) -> Result<bool> {
      std::string_view coin;
      auto took_coin = takeBytes(ft, fr, 1, coin);
      if (!took_coin || !*took_coin) return took_coin;
      std::pair<std::string_view, std::string_view> c;
      TALMO_TRY(eachField(coin, [&](pw::Tag ct, pw::Reader& cr) -> Result<bool> {
        if (ct.number == 1) return takeBytes(ct, cr, 1, c.first);
        return takeBytes(ct, cr, 2, c.second);
      }));
      // A coin lacking its denomination or amount is still added, with an empty view, so it counts
      // towards the single coin that signedAsRequested demands.
      a.FeeCoins.push_back(c);
      return true;
    }));
    return true;
  }));
  return a;
}

// A broker could return a validly signed transaction other than the one the user was asked to
// approve; every value the request fixed must be what was signed.
Result<void> signedAsRequested(const signing::DecodedTransaction& signed_tx, const Transaction& asked) {
  auto a = parseSignedAction(signed_tx.body_bytes, signed_tx.auth_info_bytes);
  if (!a) return Fail(Wrap("decode signed transaction", a.error()));
  // The signed amount is text, so it is compared as text: a fee of 500 matches "500" but not
  // "0500". Exactly one coin is required, even for a fee of 0.
  const std::string fee = std::to_string(asked.Fee);
  const bool fee_same = a->FeeCoins.size() == 1 && a->FeeCoins[0].first == kFeeDenom && a->FeeCoins[0].second == fee;
  const struct {
    const char* what;
    bool same;
  } checks[] = {
      {"schema version", a->SchemaVersion == kActionSchema},
      {"action", a->Action == asked.Type},
      {"sender", a->Sender == asked.From},
      {"recipient", a->Recipient == asked.To},
      {"amount", a->Amount == asked.Value},
      {"payload", a->Payload == asked.Data},
      {"timestamp", a->TimestampUnix == static_cast<uint64_t>(asked.Timestamp)},
      {"fee", fee_same},
  };
  // The first mismatch in table order is the one named in the error.
  for (const auto& c : checks) {
    if (!c.same) return Fail(Error(fmt::format("signed {} does not match request", c.what), base::ErrorKind::kInvalid));
  }
  return {};
}

// Plain HTTP carries the approval link in the clear and lets anyone on the path substitute it;
// it is only accepted towards the local machine.
bool AcceptableBroker(std::string_view base_url) {
  auto u = base::url::Parse(base_url);
  return u && base::url::SecureOrLoopback(*u);
}

// Requires a host as well as the scheme. Schemes are case-insensitive, so "HTTPS" is lowered
// before the comparison; the cast to unsigned char is needed because tolower is undefined for
// negative values.
bool IsHTTPURI(std::string_view uri) {
  auto u = base::url::Parse(uri);
  if (!u || u->host.empty()) return false;
  std::string scheme;
  for (char c : u->scheme) scheme.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  return scheme == "http" || scheme == "https";
}

// The state of one signing call. It keeps references to the caller's context and options, so it
// must not outlive them.
struct Session {
  const base::Context& ctx;
  const ControllerSigningOptions& opts;
  std::shared_ptr<base::http::Transport> transport;
  base::Clock& clock;
  std::shared_ptr<Sleeper> sleeper;

  Session(const base::Context& c, const ControllerSigningOptions& o)
      : ctx(c), opts(o), clock(o.clock != nullptr ? *o.clock : base::RealClock()) {
    transport = o.transport;
    if (!transport) {
      // Built only when the caller supplied no transport. controllerJSON sets the same time limit
      // on the request itself, so a supplied transport is given it too.
      base::http::TransportOptions t;
      t.limits.total = kRequestTimeout;
      transport = base::http::NewCurlTransport(std::move(t));
    }
    sleeper = o.sleeper ? o.sleeper : RealSleeper();
  }

  // One broker call: JSON in (when given) and out (when asked for).
  template <class Out>
  Result<void> controllerJSON(std::string_view method, const std::string& url, const std::string* body, Out* out) {
    base::http::Request req;
    req.method = std::string(method);
    req.url = url;
    req.headers.Set("Accept", "application/json");
    if (body != nullptr) {
      req.headers.Set("Content-Type", "application/json");
      req.body = *body;
    }
    req.limits = base::http::Limits{};
    req.limits->total = kRequestTimeout;
    // Read at most 1 MiB; the rest is dropped, not an error.
    std::string reply;
    int status = 0;
    // The status is taken from the head because a transfer stopped by on_body may come back as an
    // error without a response to read it from.
    req.on_head = [&](int code, const base::http::Headers&) { status = code; };
    req.on_body = [&](std::string_view chunk) {
      // With 1,048,000 bytes held and a chunk of 1,000, room is 576: that many are kept, the
      // buffer is full, and returning false stops the transfer. The size never passes the limit,
      // so the subtraction cannot wrap.
      const size_t room = static_cast<size_t>(kMaxReplyBytes) - reply.size();
      reply.append(chunk.substr(0, std::min(room, chunk.size())));
      return reply.size() < static_cast<size_t>(kMaxReplyBytes);
    };
    auto resp = transport->RoundTrip(ctx, req);
    // A failed round trip with a full buffer is taken as the stop requested by on_body, and the
    // reply is used as it stands. Other failures are returned.
    const bool cut_at_limit = !resp && reply.size() >= static_cast<size_t>(kMaxReplyBytes);
    if (!resp && !cut_at_limit) return Fail(resp.error());
    if (resp && status == 0) status = resp->status;
    if (status < 200 || status > 299) {
      // The broker's words go on the error's one line, every control written out.
      return Fail(Error(fmt::format("HTTP {}: {}", status, base::term::ShowTerminalControls(base::text::TrimSpace(reply)))));
    }
    if (out != nullptr) {
      auto decoded = json::Decode<Out>(reply);
      if (!decoded) return Fail(Wrap("decode signing broker response", decoded.error()));
      *out = std::move(*decoded);
    }
    return {};
  }

  struct Opened {
    std::string base_url;
    controllerApprovalCreated created;
  };

  // Posts the same request to one candidate after another and stops at the first usable answer.
  // The base URL is returned with it because the request id belongs to that broker, so Poll must
  // ask there.
  Result<Opened> Open(std::string_view gateway_url, const std::string& request_json) {
    std::vector<std::string> failures;
    for (const auto& candidate : gatewayCandidates(gateway_url, opts.builtin_brokers)) {
      controllerApprovalCreated created;
      auto r = controllerJSON(std::string_view("POST"), candidate + std::string(kRequestPath), &request_json, &created);
      if (!r) {
        // Kept per broker, so that when none accepts the request the final error can list the
        // reasons, joined with "; ".
        failures.push_back(candidate + ": " + r.error().Text());
        continue;
      }
      if (created.RequestID.empty() || created.ApprovalURI.empty()) continue;
      // The link is shown for the user to open: anything but a web address is refused.
      if (!IsHTTPURI(created.ApprovalURI)) {
        failures.push_back(candidate + ": approval URI is not an http(s) URL");
        continue;
      }
      return Opened{candidate, std::move(created)};
    }
    std::string joined;
    for (size_t i = 0; i < failures.size(); ++i) joined += (i > 0 ? "; " : "") + failures[i];
    return Fail(Error(fmt::format("no TALMO signing broker is available ({})", joined)));
  }

  void Show(std::string_view what, std::string_view name, std::string_view uri) {
    std::fputs(fmt::format("Approve this canonical {} {} in VAZEZUZOZIRAZER:\n{}\n", name, what, uri).c_str(), opts.out);
    if (opts.show_qr) opts.show_qr(opts.out, uri);
    // The prompt must be visible before Poll starts to wait, since the user has to act on it.
    std::fflush(opts.out);
  }

  // The approved result's raw JSON.
  Result<std::string> Poll(const Opened& opened, base::SysTime deadline) {
    const std::string url =
        opened.base_url + std::string(kRequestPath) + "/" + base::url::SegmentEscape(opened.created.RequestID);
    for (bool first = true;; first = false) {
      // The first poll goes out at once; the 1.5 second pause comes before each later one.
      if (!first) {
        if (!sleeper->Sleep(ctx, kPollInterval)) {
          return Fail(Wrap("wait for Controller signature", ctx.Err().value_or(Error("context canceled"))));
        }
      }
      // Tested after the pause and before the request, so no poll starts at or after the deadline.
      // A request already under way may still finish later and have its answer accepted.
      if (clock.Now() >= deadline) return Fail(Error("Controller signing request expired"));
      controllerApprovalStatus status;
      auto r = controllerJSON(std::string_view("GET"), url, nullptr, &status);
      // One failed poll ends the signing; there is no retry and no change to another broker.
      if (!r) return Fail(Wrap("poll Controller signing request", r.error()));
      if (status.Status == "expired") return Fail(Error("Controller signing request expired"));
      if (status.Status == "approved") return status.Result;
      if (status.Status == "rejected") {
        return Fail(Error(status.Reason.empty() ? "rejected in VAZEZUZOZIRAZER"
                                                : base::term::ShowTerminalControls(status.Reason)));
      }
    }
  }

  base::SysTime Deadline(const Opened& opened, base::SysTime fallback_start) const {
    // An expiry equal to the zero time is treated like a missing one. Otherwise the window runs
    // from fallback_start: a start at 12:00:00 gives 12:05:00.
    if (opened.created.ExpiresAt && opened.created.ExpiresAt->time != base::SysTime{}) {
      return opened.created.ExpiresAt->time;
    }
    return fallback_start + kApprovalWindow;
  }
};

}  // namespace

std::vector<std::string> DefaultSigningBrokers() {
  return {std::string(config::kPublicGatewayURL), "https://testnet-gateway.talmo.network", "http://localhost:8080"};
}

std::vector<std::string> gatewayCandidates(std::string_view gateway_url, const std::vector<std::string>& builtin) {
  std::vector<std::string> out;
  auto add = [&](std::string_view raw) {
    std::string_view u = base::text::TrimSpace(raw);
    while (u.ends_with('/')) u.remove_suffix(1);
    if (u.empty() || !AcceptableBroker(u)) return;
    for (const auto& have : out) {
      if (have == u) return;
    }
    out.emplace_back(u);
  };
  add(gateway_url);
  for (const auto& b : builtin) add(b);
  return out;
}

Result<Transaction> SignTransactionWithController(const base::Context& ctx, std::string_view gateway_url,
                                                  std::string_view from, std::string_view to, uint64_t value,
                                                  const TransactionPayload& payload, int64_t timestamp, uint64_t fee,
                                                  std::string_view type, const ControllerSigningOptions& options) {
  const std::string chain_id = ChainID();
  auto data = transactionPayloadBytes(payload);
  if (!data) return Fail(data.error());
  // Account number and sequence come from the environment and are 0 when unset. A malformed value
  // stops the call before a broker is contacted.
  auto account = signingUintEnv("TALMO_ACCOUNT_NUMBER");
  if (!account) return Fail(account.error());
  auto sequence = signingUintEnv("TALMO_ACCOUNT_SEQUENCE");
  if (!sequence) return Fail(sequence.error());
  std::string action(base::text::TrimSpace(type));
  // The default is applied before the request is written, so the signed action is later compared
  // with "transfer" and not with the blank type.
  if (action.empty()) action = "transfer";

  // Keys in ascending byte order.
  json::Writer w;
  w.BeginObject().Member("chain_id", chain_id).Member("kind", "transaction").Key("transaction").BeginObject();
  w.Key("accountNumber").Uint(*account);
  w.Key("action").BeginObject().Member("action", action).Key("amount").Uint(value).Key("payload");
  if (data->has_value()) {
    // The payload may hold arbitrary bytes, which JSON strings cannot carry, hence Base64.
    w.String(base::encoding::Base64Encode(**data));
  } else {
    w.Null();
  }
  w.Member("recipient", to).Member("schemaVersion", kActionSchema).Member("sender", from);
  w.Key("timestampUnix").Int(timestamp).EndObject();
  w.Member("chainId", chain_id);
  // The fee amount is written as a decimal string, the form signedAsRequested expects in the
  // signed coin.
  w.Key("fee").BeginObject().Member("amount", std::to_string(fee)).Member("denom", kFeeDenom).EndObject();
  w.Key("sequence").Uint(*sequence).EndObject().EndObject();
  auto request = std::move(w).Finish();
  if (!request) return Fail(request.error());

  Session s(ctx, options);
  // Read before Open, so time spent trying brokers counts against the fallback approval window.
  const base::SysTime started = s.clock.Now();
  auto opened = s.Open(gateway_url, *request);
  if (!opened) return Fail(opened.error());
  s.Show("transaction", action, opened->created.ApprovalURI);
  auto result = s.Poll(*opened, s.Deadline(*opened, started));
  if (!result) return Fail(result.error());

  auto wire = signing::DecodeWireTransaction(*result);
  if (!wire) return Fail(Wrap("decode Controller transaction result", wire.error()));
  auto decoded = signing::ParseWire(*wire);
  if (!decoded) return Fail(Wrap("decode Controller signature", decoded.error()));
  if (decoded->address != from) {
    return Fail(Error(fmt::format("Controller signed with {}, expected {}", decoded->address, from)));
  }
  // Uses the chain id and account number that went into the request, not values taken from the
  // reply.
  auto verified = signing::VerifyTransaction(chain_id, *account, *decoded);
  if (!verified) return Fail(Wrap("verify Controller signature", verified.error()));

  Transaction tx;
  tx.From = std::string(from);
  tx.To = std::string(to);
  tx.Value = value;
  // No payload becomes empty data here, which equals the empty view parseSignedAction leaves when
  // the signed action has no payload field.
  tx.Data = data->value_or("");
  tx.Timestamp = timestamp;
  tx.Fee = fee;
  tx.Type = action;
  // A valid signature alone does not show that the right action was signed. tx holds the requested
  // values at this point, and the signature fields are filled in only after the comparison
  // succeeds.
  if (auto same = signedAsRequested(*decoded, tx); !same) return Fail(Wrap("verify Controller signature", same.error()));
  tx.PublicKey = wire->public_key;
  tx.Signature = decoded->signatures[0];
  tx.TransactionHash = wire->hash;
  tx.BodyBytes = wire->body_bytes;
  tx.AuthInfoBytes = wire->auth_info_bytes;
  tx.ChainID = chain_id;
  tx.AccountNumber = *account;
  tx.Sequence = *sequence;
  return tx;
}

Result<signing::SignedMessage> SignMessageWithController(const base::Context& ctx, std::string_view gateway_url,
                                                         std::string_view expected_address, std::string_view domain,
                                                         std::string_view purpose, std::string_view payload,
                                                         const ControllerSigningOptions& options) {
  const std::string chain_id = ChainID();
  // 24 random bytes become 32 characters of unpadded URL-safe Base64. VerifyMessage gets this same
  // nonce below, which ties the reply to this request.
  auto random = base::crypto::RandomBytes(24);
  if (!random) return Fail(Wrap("create signing nonce", random.error()));
  const std::string nonce = base::encoding::Base64Encode(*random, base::encoding::kRawURLBase64);
  Session s(ctx, options);
  const base::SysTime now = s.clock.Now();
  const int64_t issued = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  // With an issue time of 1,000 the envelope expires at 1,300.
  const int64_t expires = issued + kMessageValiditySeconds;

  json::Writer w;
  w.BeginObject().Member("chain_id", chain_id).Key("envelope").BeginObject();
  w.Member("chainId", chain_id).Member("domain", domain).Key("expiresAtUnix").Int(expires);
  w.Key("issuedAtUnix").Int(issued).Member("nonce", nonce).Key("payload");
  w.String(base::encoding::Base64Encode(payload));
  w.Member("purpose", purpose).Member("schemaVersion", signing::kMessageSchemaVersion).EndObject();
  w.Member("kind", "message").EndObject();
  auto request = std::move(w).Finish();
  if (!request) return Fail(request.error());

  auto opened = s.Open(gateway_url, *request);
  if (!opened) return Fail(opened.error());
  s.Show("message", purpose, opened->created.ApprovalURI);
  // The fallback window starts at the whole second written as the issue time. Five minutes equal
  // the 300 seconds of validity, so without a broker expiry, polling ends when the envelope
  // expires.
  auto result = s.Poll(*opened, s.Deadline(*opened, base::SysTime(std::chrono::seconds(issued))));
  if (!result) return Fail(result.error());

  auto msg = signing::DecodeSignedMessage(*result);
  if (!msg) return Fail(Wrap("decode Controller message result", msg.error()));
  // The clock is read again because approval may have taken minutes; the earlier reading would
  // hide an expiry in the meantime.
  const int64_t verify_now =
      std::chrono::duration_cast<std::chrono::seconds>(s.clock.Now().time_since_epoch()).count();
  auto verified = signing::VerifyMessage(domain, purpose, chain_id, nonce, *msg, verify_now);
  if (!verified) return Fail(Wrap("verify Controller message signature", verified.error()));
  // The signature covers the envelope as the controller built it: it must carry what was asked.
  auto env = signing::ParseMessageEnvelope(msg->envelope);
  if (!env || env->payload != payload) {
    return Fail(Error("verify Controller message signature: signed payload does not match request"));
  }
  // Compared only when the caller expects a certain signer.
  if (!expected_address.empty() && msg->address != expected_address) {
    return Fail(Error(fmt::format("Controller signed with {}, expected {}", msg->address, expected_address)));
  }
  return std::move(*msg);
}

}  // namespace talmo::core
