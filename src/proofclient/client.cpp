/*
 * Carries one proof API request from a path to a decoded result. Resolve settles the absolute URL
 * and whether the bearer token goes along, Attempt makes a single round trip, and Retry repeats a
 * closure around it with growing waits. A refused status becomes an Error, which ToError packs
 * into a base::Error and AsAPIError unpacks again; Retry reads the status that way to decide
 * whether to go on. New fills the Impl completely before a Client points to it, and from then on
 * it is shared as const.
 */
#include "proofclient/client.h"

#include <algorithm>
#include <charconv>
#include <limits>

#include "base/term_sanitize.h"
#include "base/text.h"

namespace talmo::proofclient {

namespace {

using base::ErrorKind;
using base::Fail;
using base::Result;
namespace http = base::http;

// The link of an API error that carries its fields, and the code that marks it.
constexpr std::string_view kAPIErrorCode = "proof_api";

constexpr std::string_view kHTMLHint =
    " (server returned HTML; verify the URL points to the RERUZODAROV API, not a dashboard or gateway)";

// The match is exact and case-sensitive, so "get" counts as a method to send once. Only JSON asks
// this; callers of Exchange pass their own flag.
bool RetriedMethod(std::string_view m) {
  return m == "GET" || m == "PUT" || m == "HEAD" || m == "TRACE" || m == "OPTIONS";
}

// Retry-After in whole seconds; a date form, or anything else, gives zero.
std::chrono::seconds ParseRetryAfter(const http::Headers& h) {
  auto v = h.Get("Retry-After");
  if (!v) return std::chrono::seconds(0);
  std::string_view s = base::text::TrimSpace(*v);
  // from_chars takes a leading '-' but no '+', so "+5" needs its sign removed to be read as 5.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  int64_t n = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  // The whole value must be a number: "120" gives 120, while "120s" stops before the end and gives
  // 0. A number too large for int64_t sets ec and gives 0 too.
  if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return std::chrono::seconds(0);
  // Bounded so the wait still fits a nanosecond count.
  constexpr int64_t kLimit = std::numeric_limits<int64_t>::max() / 1'000'000'000;
  return std::chrono::seconds(std::clamp(n, -kLimit, kLimit));
}

// Starts from the trimmed body as the message and replaces it only when both members decode, so a
// half-decoded body never leaves a code without its message. For example
// {"error":"busy","message":"try later"} gives Code "busy" and Message "try later", while a plain
// "Bad gateway" leaves Code empty.
Error BuildError(int status, const http::Headers& headers, std::string_view body) {
  Error e;
  e.StatusCode = status;
  e.Message = std::string(base::text::TrimSpace(body));
  if (auto v = base::json::Parse(body); v && v->is_object()) {
    std::string code, message;
    if (base::json::DecodeField(*v, "error", code) && base::json::DecodeField(*v, "message", message)) {
      e.Code = std::move(code);
      e.Message = std::move(message);
    }
  }
  e.RetryAfter = ParseRetryAfter(headers);
  return e;
}

bool Accepted(const std::vector<int>& accepted, int status) {
  return std::find(accepted.begin(), accepted.end(), status) != accepted.end();
}

}  // namespace

struct Client::Impl {
  base::url::URL base;       // as given, trailing "/" removed
  base::url::URL base_dir;   // the same with a trailing "/" on its path, for resolution
  // Resolve compares a target's origin with this one to decide whether the token is sent.
  std::string base_origin;
  BearerSource bearer;
  std::shared_ptr<http::Transport> transport;
  std::shared_ptr<core::Sleeper> sleeper;
};

std::string Error::Text() const {
  // The server's words, on one line with their controls made visible: a line feed in them must not
  // print a line of this program's own.
  const std::string message = base::term::ShowTerminalControls(Message);
  if (!Code.empty()) {
    return "proof API " + std::to_string(StatusCode) + " " + base::term::ShowTerminalControls(Code) + ": " + message;
  }
  return "proof API " + std::to_string(StatusCode) + ": " + message;
}

// Builds two links: the outer one has the readable text and kAPIErrorCode, its cause has the four
// fields as JSON in its code string. AsAPIError reads the same member names, so a change here must
// be made there as well.
base::Error Error::ToError() const {
  base::json::Writer w;
  w.BeginObject();
  w.Key("status").Int(StatusCode);
  w.Member("code", Code);
  w.Member("message", Message);
  w.Key("retry_after").Int(RetryAfter.count());
  w.EndObject();
  // The fields ride in a cause link without a message, so Text() is exactly this error's text.
  base::Error detail("");
  detail.WithCode(w.str());
  // Other statuses, such as 429 or 500, keep kNone and can be told apart only through AsAPIError.
  ErrorKind kind = ErrorKind::kNone;
  if (StatusCode == 404) kind = ErrorKind::kNotFound;
  if (StatusCode == 401 || StatusCode == 403) kind = ErrorKind::kPermission;
  base::Error out = base::Wrap(Text(), std::move(detail));
  out.WithCode(std::string(kAPIErrorCode)).WithKind(kind);
  return out;
}

// Gives nothing when the marked link, its cause or one of the four fields is absent or does not
// decode. Retry then treats the failure as one that did not come from an API answer.
std::optional<Error> AsAPIError(const base::Error& err) {
  const base::Error* link = err.FindCode(kAPIErrorCode);
  if (link == nullptr || link->cause() == nullptr) return std::nullopt;
  auto v = base::json::Parse(link->cause()->code());
  if (!v || !v->is_object()) return std::nullopt;
  Error e;
  int64_t retry = 0;
  if (!base::json::DecodeField(*v, "status", e.StatusCode) || !base::json::DecodeField(*v, "code", e.Code) ||
      !base::json::DecodeField(*v, "message", e.Message) || !base::json::DecodeField(*v, "retry_after", retry)) {
    return std::nullopt;
  }
  e.RetryAfter = std::chrono::seconds(retry);
  return e;
}

// `out` is captured by reference and must outlive the decoder. It is written only after the body
// has parsed, so a failed attempt leaves it as it was.
Decoder Raw(std::string& out) {
  return [&out](std::string_view body) -> Result<void> {
    auto v = base::json::Parse(body);
    if (!v) return Fail(std::move(v).error());
    out = std::string(body);
    return {};
  };
}

std::string EscapeID(std::string_view id) { return base::url::SegmentEscape(id); }

Result<Client> New(std::string_view base_url, BearerSource bearer, Options options) {
  while (!base_url.empty() && base_url.back() == '/') base_url.remove_suffix(1);
  auto parsed = base::url::Parse(base_url);
  if (!parsed || parsed->scheme.empty() || parsed->host.empty()) {
    return Fail(base::Error("invalid TALMO gateway URL", ErrorKind::kInvalid));
  }
  auto impl = std::make_shared<Client::Impl>();
  impl->base = *parsed;
  impl->base_dir = *parsed;
  if (!impl->base_dir.path.ends_with("/")) impl->base_dir.path += "/";
  impl->base_origin = base::url::Origin(*parsed);
  impl->bearer = std::move(bearer);
  impl->transport = std::move(options.transport);
  // The time limits, proxy and redirect settings and ca_pem apply only here; a transport passed in
  // by the caller is used as it is.
  if (!impl->transport) {
    http::TransportOptions t;
    t.limits.connect = std::chrono::seconds(10);
    t.limits.tls_handshake = std::chrono::seconds(10);
    t.limits.response_headers = std::chrono::seconds(30);
    t.limits.total = std::chrono::seconds(60);
    t.use_environment_proxy = false;
    // A 3xx therefore reaches Attempt as an ordinary status and is refused unless the call accepts
    // it.
    t.follow_redirects = false;
    t.ca_pem = std::move(options.ca_pem);
    impl->transport = http::NewCurlTransport(std::move(t));
  }
  impl->sleeper = options.sleeper ? std::move(options.sleeper) : core::RealSleeper();
  Client c;
  c.impl_ = std::move(impl);
  return c;
}

const base::url::URL& Client::base() const { return impl_->base; }

Result<Client::Target> Client::Resolve(std::string_view path) const {
  auto ref = base::url::Parse(path);
  if (!ref) return Fail(std::move(ref).error());
  const bool absolute = !ref->scheme.empty();
  base::url::URL target = absolute ? *ref : base::url::ResolveReference(impl_->base_dir, *ref);
  if (absolute && target.host.empty()) {
    return Fail(base::Error("proof API target has no host", ErrorKind::kInvalid));
  }
  Target t;
  t.url = target.String();
  // "//other/x" has no scheme and so is not absolute, yet it resolves to another host. Comparing
  // origins catches it: it gets no token and must pass the check below.
  t.send_bearer = base::url::Origin(target) == impl_->base_origin;
  // A target the caller names outright (an upload location handed out by the server) leaves
  // the base server's trust: it must be encrypted unless it stays on this machine.
  if ((absolute || !t.send_bearer) && !base::url::SecureOrLoopback(target)) {
    return Fail(base::Error("refusing proof API target " + base::text::ToLower(target.scheme) + "://" +
                                target.host + ": not https",
                            ErrorKind::kInvalid));
  }
  return t;
}

Result<Answer> Client::Attempt(const base::Context& ctx, const Target& target, const Call& call) const {
  http::Request req;
  req.method = call.method;
  req.url = target.url;
  if (target.send_bearer) {
    // Without a bearer source the token is empty, which ends in the missing credential error
    // before a request is sent.
    auto token = impl_->bearer ? impl_->bearer(ctx) : Result<std::string>(std::string());
    if (!token) return Fail(std::move(token).error());
    if (base::text::TrimSpace(*token).empty()) return Fail(base::Error("missing bearer credential"));
    req.headers.Add("Authorization", "Bearer " + *token);
  }
  req.headers.Add("User-Agent", std::string(kUserAgent));
  if (!call.content_type.empty()) req.headers.Add("Content-Type", call.content_type);
  // A streamed source takes precedence over `body` when both are set.
  if (call.body_source) {
    req.body_source = call.body_source;
  } else if (call.body) {
    req.body = *call.body;
  } else if (call.method == "PUT" || call.method == "PATCH") {
    // Framing only: without it a bodiless PUT leaves the server waiting for a body.
    req.headers.Add("Content-Length", "0");
  }

  // The answer is streamed so that its status is known before its body, and so that no more
  // than kMaxResponse + 1 bytes of it are ever held.
  const size_t cap = static_cast<size_t>(kMaxResponse) + 1;
  bool headed = false;
  bool keep = true;
  bool capped = false;
  int status = 0;
  http::Headers headers;
  std::string body;
  req.on_head = [&](int code, const http::Headers& h) {
    headed = true;
    status = code;
    headers = h;
    // A refused answer's body is kept even when read_body is false, because BuildError takes the
    // message from it.
    keep = !Accepted(call.accepted, code) || call.read_body;
  };
  req.on_body = [&](std::string_view chunk) {
    // Returning true lets the transfer run on, so an unwanted body is drained and not stored.
    if (!keep) return true;
    // The body never grows past cap, so this subtraction cannot wrap.
    const size_t room = cap - body.size();
    body.append(chunk.substr(0, room));
    if (body.size() >= cap) {
      capped = true;
      return false;  // enough to know the body is too long; stop reading
    }
    return true;
  };
  auto resp = impl_->transport->RoundTrip(ctx, req);
  std::optional<base::Error> read_error;
  if (!resp) {
    // No status arrived, so the transport's failure is the whole result.
    if (!headed) return Fail(std::move(resp).error());
    // When capped, the stop was asked for by on_body and is no failure. Otherwise the error waits
    // until the status has been judged.
    if (!capped) read_error = std::move(resp).error();
  } else if (!headed) {
    // A transport that hands over whole answers.
    status = resp->status;
    headers = resp->headers;
    body = std::move(resp->body);
    // Cut to the same bound as a streamed body, so the length check in Exchange works for both
    // kinds of transport.
    if (body.size() > cap) body.resize(cap);
  }
  // The status outranks a broken read: a 503 whose body was cut off is still reported as 503, with
  // the part that arrived.
  if (!Accepted(call.accepted, status)) return Fail(BuildError(status, headers, body).ToError());
  // An accepted answer whose body nobody wants succeeds even if reading that body failed.
  if (read_error && call.read_body) return Fail(std::move(*read_error));
  if (!call.read_body) body.clear();
  return Answer{status, std::move(headers), std::move(body)};
}

Result<Answer> Client::Send(const base::Context& ctx, const Call& call) const {
  auto target = Resolve(call.path);
  if (!target) return Fail(std::move(target).error());
  return Attempt(ctx, *target, call);
}

Result<Answer> Client::SendWithRetries(const base::Context& ctx, const Call& call) const {
  // Resolved once, outside the loop, so a bad target fails at once without waits.
  auto target = Resolve(call.path);
  if (!target) return Fail(std::move(target).error());
  Answer answer;
  auto r = Retry(ctx, [&]() -> Result<void> {
    auto a = Attempt(ctx, *target, call);
    if (!a) return Fail(std::move(a).error());
    answer = std::move(*a);
    return {};
  });
  if (!r) return Fail(std::move(r).error());
  return answer;
}

Result<void> Client::Retry(const base::Context& ctx, const std::function<Result<void>()>& attempt) const {
  std::chrono::nanoseconds base_wait = kRetryBase;
  // `i` counts the retries already made. If every attempt fails without a Retry-After, the waits
  // are 0.5, 1, 2, 4 and 8 s, 15.5 s in all, and the sixth failure is returned.
  for (int i = 0;; ++i) {
    Result<void> r = attempt();
    if (r || i >= kMaxRetries) return r;
    const base::Error& err = r.error();
    std::chrono::nanoseconds wait = base_wait;
    if (auto api = AsAPIError(err)) {
      if (api->StatusCode == 429) {
        // Replaces this wait only and is not held to kRetryMax; base_wait still doubles below.
        // Zero or a negative count keeps the usual wait, and Retry-After on a 5xx is not used.
        if (api->RetryAfter.count() > 0) wait = api->RetryAfter;
      } else if (api->StatusCode < 500) {
        return r;
      }
    } else if (err.Is(ErrorKind::kCanceled) || err.Is(ErrorKind::kDeadline)) {
      return r;
    }
    if (!impl_->sleeper->Sleep(ctx, wait)) return r;  // the caller gave up: its last failure stands
    if (base_wait < kRetryMax) base_wait = std::min<std::chrono::nanoseconds>(base_wait * 2, kRetryMax);
  }
}

Result<void> Client::JSON(const base::Context& ctx, std::string_view method, std::string_view path,
                          const Encoder& body, const Decoder& result, std::vector<int> accepted) const {
  return Exchange(ctx, method, path, body, result, std::move(accepted), RetriedMethod(method));
}

Result<void> Client::Exchange(const base::Context& ctx, std::string_view method, std::string_view path,
                              const Encoder& body, const Decoder& result, std::vector<int> accepted,
                              bool retried) const {
  Call call;
  call.method = std::string(method);
  call.path = std::string(path);
  call.content_type = "application/json";
  call.accepted = std::move(accepted);
  // Without a decoder the accepted status alone means success.
  call.read_body = static_cast<bool>(result);
  if (body) {
    auto bytes = body();  // encoded once, replayed on every attempt
    if (!bytes) return Fail(std::move(bytes).error());
    call.body = std::move(*bytes);
  }
  auto target = Resolve(call.path);
  if (!target) return Fail(std::move(target).error());
  // Decoding is part of the attempt, so under Retry an undecodable answer leads to a new request.
  auto once = [&]() -> Result<void> {
    auto answer = Attempt(ctx, *target, call);
    if (!answer) return Fail(std::move(answer).error());
    if (!result) return {};
    // Checked before decoding, since a body over the limit was cut at cap and its JSON would be
    // incomplete.
    if (static_cast<int64_t>(answer->body.size()) > kMaxResponse) {
      return Fail(base::Error("proof API response exceeds configured maximum"));
    }
    auto decoded = result(answer->body);
    if (decoded) return {};
    // The decoder's words may quote the answer: kept on one line like the server's own.
    std::string text = "decode proof API response: " + base::term::ShowTerminalControls(decoded.error().Text());
    std::string_view trimmed = base::text::TrimSpace(answer->body);
    // No JSON value begins with '<', so a body such as "<html>" points to a web page.
    if (!trimmed.empty() && trimmed.front() == '<') text += kHTMLHint;
    return Fail(base::Error(std::move(text), ErrorKind::kInvalid));
  };
  if (retried) return Retry(ctx, once);
  return once();
}

}  // namespace talmo::proofclient
