/*
 * Runs a device login over HTTP: one exchange obtains a device code, then repeated exchanges ask
 * for its status until a token, a refusal, an error or the deadline ends the loop. Both steps
 * share one JSON exchange, which resolves the path against the server URL, sets the limits and
 * turns bad answers into errors. The authorization from the first step is the input of the second,
 * so the caller carries the state between them.
 */
#include "cliauth/client.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/json.h"
#include "base/term_sanitize.h"
#include "base/text.h"

namespace talmo::cliauth {

namespace {

using base::Fail;
using base::Result;
namespace text = base::text;

constexpr std::string_view kInitiatePath = "/api/auth/device/initiate";
constexpr std::string_view kStatusPath = "/api/auth/device/status";

// Every trailing slash goes, so "host//" becomes "host"; text made of slashes alone ends up empty
// and is refused by New.
std::string TrimServerURL(std::string_view s) {
  s = text::TrimSpace(s);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return std::string(s);
}

// The decoder keeps a reference to `out`, so the record must outlive the exchange that uses it.
template <typename T>
Client::Decoder Into(T& out) {
  return [&out](std::string_view body) -> Result<void> { return base::json::Decode(body, out); };
}

// A web page where JSON was expected: the network serves its site on the device routes.
bool LooksLikeHTML(const base::http::Headers& headers, std::string_view body) {
  const std::string type = text::ToLower(headers.Get("Content-Type").value_or(""));
  return type.find("text/html") != std::string::npos || text::TrimSpace(body).starts_with('<');
}

std::chrono::steady_clock::duration Seconds(int64_t s) {
  // Bounded so a hostile value cannot overflow the clock arithmetic (about 68 years).
  constexpr int64_t kBound = int64_t{1} << 31;
  // The clamp comes before the conversion to the clock's unit: with a nanosecond clock 2^31 s is
  // about 2.1e18, well below the 64-bit limit of about 9.2e18.
  return std::chrono::seconds(std::clamp<int64_t>(s, -kBound, kBound));
}

}  // namespace

// "/s?a=1&token=abc&b=2" becomes "/s?a=1&token=REDACTED&b=2"; the other parts keep their text and
// order.
std::string RedactedPath(std::string_view path) {
  const size_t q = path.find('?');
  if (q == std::string_view::npos) return std::string(path);
  std::string out(path.substr(0, q + 1));
  bool first = true;
  for (const std::string& part : text::Split(path.substr(q + 1), "&")) {
    if (!first) out += '&';
    first = false;
    const size_t eq = part.find('=');
    // Without a "=" `eq` is npos and the whole part becomes the key; the test on `eq` then leaves
    // a bare "token" as it is.
    const std::string_view key = std::string_view(part).substr(0, eq);
    if (key == "token" && eq != std::string::npos) {
      out += "token=REDACTED";
    } else {
      out += part;
    }
  }
  return out;
}

Result<Client> New(std::string_view serverURL, Options options) {
  const std::string trimmed = TrimServerURL(serverURL);
  auto parsed = base::url::Parse(trimmed);
  if (!parsed || parsed->scheme.empty() || parsed->host.empty()) {
    return Fail("invalid TALMO server URL", base::ErrorKind::kInvalid);
  }
  Client c;
  c.server_ = std::move(*parsed);
  c.server_text_ = trimmed;
  c.transport_ = std::move(options.transport);
  if (!c.transport_) {
    base::http::TransportOptions topts;
    topts.limits.total = kRequestTimeout;
    topts.limits.max_body_bytes = kMaxResponseBytes;
    c.transport_ = base::http::NewCurlTransport(std::move(topts));
  }
  // A clock from the options is not owned, so it must outlive the client and its copies.
  c.clock_ = options.clock != nullptr ? options.clock : &base::RealClock();
  c.sleeper_ = options.sleeper ? std::move(options.sleeper) : core::RealSleeper();
  return c;
}

Result<void> Client::json(const base::Context& ctx, std::string_view method, std::string_view path,
                          const std::optional<std::string>& body, const Decoder& dest) const {
  auto ref = base::url::Parse(path);
  if (!ref) return Fail(std::move(ref).error());
  base::url::URL target = base::url::ResolveReference(server_, *ref);

  base::http::Request req;
  req.method = std::string(method);
  req.url = target.String();
  if (body) {
    req.headers.Set("Content-Type", "application/json");
    req.body = *body;
  }
  // Set on each request as well, because a transport passed in the options never receives the
  // limits chosen in New.
  base::http::Limits limits;
  limits.total = kRequestTimeout;
  limits.max_body_bytes = kMaxResponseBytes;
  req.limits = limits;

  auto resp = transport_->RoundTrip(ctx, req);
  if (!resp) {
    if (resp.error().FindCode("body_too_large") != nullptr) {
      return Fail("RERUZODAROV authentication response is too large");
    }
    return Fail(std::move(resp).error());
  }
  // A transport that does not cap bodies itself is held to the same bound.
  if (static_cast<int64_t>(resp->body.size()) > kMaxResponseBytes) {
    return Fail("RERUZODAROV authentication response is too large");
  }

  if (resp->status >= 200 && resp->status <= 299) {
    // An empty body leaves the caller's record at its defaults, so callers check what they need:
    // Initiate refuses an empty device code, and Poll takes an empty status as pending.
    if (!dest || resp->body.empty()) return {};
    auto decoded = dest(resp->body);
    if (!decoded) {
      // Tested only after decoding has failed, so valid JSON under a wrong content type is still
      // accepted.
      if (LooksLikeHTML(resp->headers, resp->body)) {
        return Fail(fmt::format("RERUZODAROV endpoint {} returned HTML instead of JSON; this network "
                                "does not expose the device-authentication route",
                                server_text_));
      }
      return Fail(base::Wrap("decode RERUZODAROV authentication response", std::move(decoded).error()));
    }
    return {};
  }

  // A refused answer may hold anything, so a failed decode is ignored and the detail falls back
  // from "message" to "error" to the raw body.
  ErrorResponse detail_body;
  (void)base::json::Decode(resp->body, detail_body);
  std::string detail(text::TrimSpace(detail_body.Message));
  if (detail.empty()) detail = std::string(text::TrimSpace(detail_body.Error));
  if (detail.empty()) detail = std::string(text::TrimSpace(resp->body));
  // The GET form of the status route carries the device code in its query; it stays out of
  // messages, which the shell shows and logs. The server's words stay on the message's one line.
  return Fail(fmt::format("RERUZODAROV authentication {} returned {}: {}", RedactedPath(path), resp->status,
                          base::term::ShowTerminalControls(detail)));
}

Result<DeviceAuthorization> Client::Initiate(const base::Context& ctx) const {
  auto body = base::json::Encode(InitiateRequest{"talmo-cli"});
  if (!body) return Fail(std::move(body).error());
  DeviceAuthorization auth;
  TALMO_TRY(json(ctx, "POST", kInitiatePath, *body, Into(auth)));
  if (text::TrimSpace(auth.DeviceCode).empty() || text::TrimSpace(auth.VerificationURIComplete).empty()) {
    return Fail("RERUZODAROV returned an incomplete device authorization");
  }
  if (auth.Interval <= 0) auth.Interval = kDefaultInterval.count();
  if (auth.ExpiresIn <= 0) auth.ExpiresIn = kDefaultExpiry.count();
  return auth;
}

Result<std::string> Client::Poll(const base::Context& ctx, const DeviceAuthorization& auth) const {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point deadline = clock_->Monotonic() + Seconds(auth.ExpiresIn);
  // Reached with an expiry of 0 or less; Initiate replaces such values, but the record may come
  // from elsewhere.
  if (deadline < clock_->Monotonic()) {
    return Fail("device authorization expired before polling started");
  }
  Clock::duration period = Seconds(auth.Interval);
  // The period stays at one second or more from here on, which also keeps the division by it below
  // valid.
  if (period < std::chrono::seconds(1)) period = kDefaultInterval;
  Clock::time_point next_tick = clock_->Monotonic() + period;

  auto post_body = base::json::Encode(StatusRequest{auth.DeviceCode});
  if (!post_body) return Fail(std::move(post_body).error());
  const std::string get_path = std::string(kStatusPath) + "?token=" + base::url::QueryEscape(auth.DeviceCode);

  // The deadline is tested between rounds only, so an approval that arrives during a request still
  // counts even if the deadline has passed meanwhile.
  while (!(clock_->Monotonic() > deadline)) {
    StatusResponse status;
    // Whatever made the POST fail, the GET form is tried in the same round, and only the GET's
    // error reaches the caller.
    if (auto posted = json(ctx, "POST", kStatusPath, *post_body, Into(status)); !posted) {
      // Clears members that a partly decoded POST answer may have filled.
      status = StatusResponse{};
      TALMO_TRY(json(ctx, "GET", get_path, std::nullopt, Into(status)));
    }
    const std::string state = text::ToLower(text::TrimSpace(status.Status));
    if (state == "approved") {
      if (text::TrimSpace(status.JWT).empty()) {
        return Fail("RERUZODAROV approved the login without issuing a token");
      }
      return status.JWT;
    }
    if (state == "denied" || state == "expired") {
      if (!status.Error.empty()) return Fail(base::term::ShowTerminalControls(status.Error));
      return Fail("device authorization " + base::term::ShowTerminalControls(status.Status));
    }
    // A state not named here, the empty one included, counts as pending and waits for the next
    // tick.
    if (state == "slow_down") {
      period = status.Interval > 0 ? Seconds(status.Interval) : period + kSlowDownStep;
      next_tick = clock_->Monotonic() + period;  // the timer restarts with the new period
    }

    // Ticks that passed while a request was under way are not made up for: a periodic timer
    // holds at most one pending tick.
    const Clock::time_point now = clock_->Monotonic();
    const Clock::duration wait = next_tick > now ? next_tick - now : Clock::duration::zero();
    // The context is tested after a full wait too, so a cancellation at its very end starts no
    // further request.
    if (!sleeper_->Sleep(ctx, wait) || ctx.Done()) {
      base::Error cause = ctx.Err().value_or(base::Error("context canceled", base::ErrorKind::kCanceled));
      return Fail(base::Wrap("wait for RERUZODAROV login", std::move(cause)));
    }
    const Clock::time_point woke = clock_->Monotonic();
    next_tick += period;
    // Moves the tick past the present while keeping its rhythm. With a period of 2 s, a tick due
    // at 10 s and a wake at 15 s, next_tick is 12 here, `behind` is 3 / 2 + 1 = 2, and the next
    // tick falls at 16 s.
    if (next_tick <= woke) {
      const auto behind = (woke - next_tick) / period + 1;
      next_tick += behind * period;
    }
  }
  return Fail("device authorization expired before approval");
}

}  // namespace talmo::cliauth
