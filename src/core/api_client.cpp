/*
 * Turns one JSON call into a bounded series of HTTP attempts and ends with a decoded result or an
 * error. Get and Post both go through request, which consults the path's breaker once, then
 * builds, sends and judges each attempt and reports the outcome back to the breaker. NewAPIClient
 * applies the options before it creates the parts they left unset. The breaker map is the state
 * that calls change and share, and its lock guards it.
 */
#include "core/api_client.h"

#include <algorithm>
#include <mutex>

#include <fmt/format.h>

#include "base/term_sanitize.h"
#include "base/text.h"

namespace talmo::core {

namespace http = base::http;
using base::Error;
using base::Fail;
using base::Result;
using base::log::Level;

// The closure owns the value, so the body may outlive the caller's copy. A fresh writer for each
// call lets every retry produce the full text again.
RequestBody JSONBody(base::json::Value v) {
  return [v = std::move(v)]() -> Result<std::string> {
    base::json::Writer w;
    w.SortedValue(v);
    return std::move(w).Finish();
  };
}

APIClientOption WithTimeout(Duration timeout) {
  return [timeout](APIClient& c) { c.timeout_ = timeout; };
}
APIClientOption WithRetries(int retries) {
  return [retries](APIClient& c) { c.retries_ = retries; };
}
// A null logger is ignored and the default stays, because request uses logger_ without checking
// it.
APIClientOption WithLogger(std::shared_ptr<base::log::Logger> logger) {
  return [logger = std::move(logger)](APIClient& c) {
    if (logger) c.logger_ = logger;
  };
}
// Zero or a negative number lifts the cap, since the size checks apply only to a positive limit.
APIClientOption WithMaxResponseBytes(int64_t bytes) {
  return [bytes](APIClient& c) { c.maxResponseBytes_ = bytes; };
}
APIClientOption WithTransport(std::shared_ptr<http::Transport> transport) {
  return [transport = std::move(transport)](APIClient& c) { c.httpClient_ = transport; };
}
APIClientOption WithClock(std::shared_ptr<base::Clock> clock) {
  return [clock = std::move(clock)](APIClient& c) { c.clock_ = clock; };
}
APIClientOption WithSleeper(std::shared_ptr<Sleeper> sleeper) {
  return [sleeper = std::move(sleeper)](APIClient& c) { c.sleeper_ = sleeper; };
}

namespace {

// The transport counts whole milliseconds and reads zero as "no limit": round a positive limit
// up, so a sub-millisecond one still ends the exchange instead of lifting the limit.
std::chrono::milliseconds LimitMillis(Duration d) {
  // 300 microseconds become 1 ms and 1.5 ms become 2 ms; a negative limit is treated like zero.
  if (d <= Duration::zero()) return std::chrono::milliseconds(0);
  return std::chrono::ceil<std::chrono::milliseconds>(d);
}

}  // namespace

std::unique_ptr<APIClient> NewAPIClient(std::string baseURL, std::vector<APIClientOption> options) {
  std::unique_ptr<APIClient> c(new APIClient());
  c->baseURL_ = std::move(baseURL);
  c->logger_ = std::make_shared<base::log::Logger>(stderr, Level::kInfo, base::log::Format::kText);
  // Options run in the given order, so a later one overrides an earlier one. Empty ones are
  // skipped because calling an empty std::function throws.
  for (const auto& opt : options) {
    if (opt) opt(*c);
  }
  // The real clock is not owned by the client, hence the deleter that does nothing.
  if (!c->clock_) c->clock_ = std::shared_ptr<base::Clock>(&base::RealClock(), [](base::Clock*) {});
  if (!c->sleeper_) c->sleeper_ = RealSleeper();
  // Built after the options have run, so that it sees the final timeout. A transport passed in
  // still receives the timeout, through the limits set on each request.
  if (!c->httpClient_) {
    http::TransportOptions o;
    o.limits.total = LimitMillis(c->timeout_);
    o.limits.tls_handshake = std::chrono::seconds(10);
    o.use_environment_proxy = false;
    o.max_idle_connections = 100;
    o.max_idle_per_host = 20;
    o.idle_timeout = std::chrono::seconds(90);
    c->httpClient_ = http::NewCurlTransport(std::move(o));
  }
  return c;
}

bool isTimeoutError(const Error& err) { return err.Is(base::ErrorKind::kDeadline); }

Result<void> APIClient::Get(const base::Context& ctx, std::string_view path, const ResultSink& result) {
  return request(ctx, "GET", path, nullptr, result);
}

Result<void> APIClient::Post(const base::Context& ctx, std::string_view path, const RequestBody& body,
                             const ResultSink& result) {
  return request(ctx, "POST", path, body, result);
}

std::optional<circuitBreakerState> APIClient::BreakerState(const std::string& path) const {
  std::shared_lock lk(circuitBreakerLock_);
  auto it = circuitBreaker_.find(path);
  if (it == circuitBreaker_.end()) return std::nullopt;
  return it->second;
}

// Only reads the state: after the cooldown the breaker stays marked open but lets calls through
// until an outcome is recorded. With a last failure at 100 s, a call at 130 s is still refused and
// one just after it passes. A further failure then starts another 30 s, while a 2xx reply closes
// the breaker.
bool APIClient::isCircuitClosed(const std::string& path) {
  std::shared_lock lk(circuitBreakerLock_);
  auto it = circuitBreaker_.find(path);
  if (it == circuitBreaker_.end() || !it->second.isOpen) return true;
  if (clock_->Monotonic() - it->second.lastFailure <= it->second.cooldownPeriod) return false;
  logger_->Info(fmt::format("Circuit breaker cooldown period passed for {}, allowing request", path));
  return true;
}

// Every failed attempt counts, not every failed call. With 3 retries, a fully failed call leaves
// the count at 4, and the first failed attempt of the next call opens the breaker. That call still
// finishes its own retries, since the breaker is asked only at its start.
void APIClient::recordFailure(const std::string& path) {
  std::unique_lock lk(circuitBreakerLock_);
  circuitBreakerState& s = circuitBreaker_[path];
  s.failures++;
  s.lastFailure = clock_->Monotonic();
  // The isOpen test keeps the warning to one line per opening, although failures and lastFailure
  // go on being updated.
  if (s.failures > 4 && !s.isOpen) {
    logger_->Warn(fmt::format("Circuit breaker opened for {} after {} failures", path, s.failures));
    s.isOpen = true;
  }
}

// Uses find, so a path that has never failed gets no entry, and logs only when there was something
// to clear.
void APIClient::resetCircuitBreaker(const std::string& path) {
  std::unique_lock lk(circuitBreakerLock_);
  auto it = circuitBreaker_.find(path);
  if (it == circuitBreaker_.end()) return;
  if (it->second.isOpen || it->second.failures > 0) {
    logger_->Info(fmt::format("Circuit breaker reset for {}", path));
  }
  it->second.failures = 0;
  it->second.isOpen = false;
}

namespace {

Duration BackoffDelay(int64_t attempt) {
  // 2^attempt * 100 ms; the exponent is bounded so huge retry counts cannot overflow.
  int64_t e = std::min<int64_t>(attempt, 30);
  // Attempt 1 waits 200 ms and attempt 3 waits 800 ms. At the bound of 30 the delay is about
  // 1.07e17 ns, which still fits the signed 64-bit nanosecond count.
  return std::chrono::milliseconds(100) * (int64_t{1} << e);
}

}  // namespace

// Retries follow when no reply arrived or its status was 429 or at least 500; other outcomes end
// the call at once. A body that cannot be built or an invalid URL returns directly and leaves the
// breaker untouched, as nothing was sent.
Result<void> APIClient::request(const base::Context& ctx, std::string_view method, std::string_view path,
                                const RequestBody& body, const ResultSink& result, CallOptions options) {
  const std::string p(path);
  const std::string m(method);
  if (!isCircuitClosed(p)) return Fail(Error(fmt::format("circuit breaker is open for {}", p)));

  // A negative count still makes one attempt, so a call is never reported done unsent.
  // Counted in 64 bits: the largest retry count plus the first attempt does not fit an int.
  const int64_t attempts = retries_ < 0 ? 1 : int64_t{retries_} + 1;
  const bool debug = logger_->Enabled(Level::kDebug);
  http::Limits limits;
  // The limit applies to each attempt, not to the call. With the defaults a call may take four
  // attempts of 30 s plus 1.4 s of waiting.
  limits.total = LimitMillis(timeout_);
  limits.tls_handshake = std::chrono::seconds(10);

  // At least one attempt runs, and each way of leaving the loop without returning sets this first,
  // so it can be dereferenced at the end.
  std::optional<Error> last;
  for (int64_t i = 0; i < attempts; ++i) {
    if (i > 0) {
      Duration delay = BackoffDelay(i);
      if (debug) {
        logger_->Debug(fmt::format("Retrying request to {} (attempt {}/{}) after {}", p, i, retries_,
                                   base::text::FormatDuration(delay)));
      }
      // A false return means the wait was cut short; the cancellation is then reported in place of
      // the previous attempt's error.
      if (!sleeper_->Sleep(ctx, delay)) {
        Error cause = ctx.Err().value_or(Error("context canceled", base::ErrorKind::kCanceled));
        return Fail(base::Wrap("request canceled", std::move(cause)));
      }
    }

    // Rebuilt for each attempt, because its callbacks refer to variables that live for one attempt
    // only.
    http::Request req;
    req.method = m;
    req.url = baseURL_ + p;
    if (body) {
      auto text = body();
      if (!text) return Fail(base::Wrap("failed to marshal request body", std::move(text).error()));
      req.body = std::move(*text);
      if (debug) {
        if (options.redact_bodies) {
          logger_->Debug(fmt::format("Request: {} {}", m, req.url));
        } else {
          logger_->Debug(fmt::format("Request: {} {}, Body: {}", m, req.url, req.body));
        }
      }
    } else if (debug) {
      logger_->Debug(fmt::format("Request: {} {}", m, req.url));
    }
    if (auto ok = http::ValidateURL(req.url); !ok) {
      return Fail(base::Wrap("failed to create request",
                             Error(fmt::format("parse {}: {}", base::text::Quote(req.url), ok.error().Text()),
                                   base::ErrorKind::kInvalid)));
    }
    req.headers.Add("Content-Type", "application/json");
    req.headers.Add("Accept", "application/json");
    req.limits = limits;

    // The reply is streamed so its status is known even when reading its body fails.
    int status = 0;
    bool keep_body = false;
    bool too_large = false;
    std::string reply;
    const auto sent = clock_->Monotonic();
    std::optional<std::chrono::steady_clock::time_point> answered;
    // A failure's body is always read (it goes into the error); a success's only when wanted.
    auto wants_body = [&](int code) { return !(code >= 200 && code < 300) || static_cast<bool>(result); };
    // A status still at zero after the exchange means that no reply head was delivered here; the
    // code below relies on this to tell a failed send from a failed read.
    req.on_head = [&](int code, const http::Headers&) {
      status = code;
      answered = clock_->Monotonic();
      keep_body = wants_body(code);
    };
    // An unwanted body is dropped chunk by chunk without stopping the exchange. The cap is tested
    // before appending, so the reply never grows past it; a body of exactly the cap is accepted.
    req.on_body = [&](std::string_view chunk) {
      if (!keep_body) return true;
      if (maxResponseBytes_ > 0 && static_cast<int64_t>(reply.size() + chunk.size()) > maxResponseBytes_) {
        too_large = true;
        return false;
      }
      reply.append(chunk);
      return true;
    };

    auto resp = httpClient_->RoundTrip(ctx, req);
    // A transport that does not stream (a decorator's canned reply) never calls on_head and
    // hands over the whole reply on return.
    if (!answered) answered = clock_->Monotonic();
    if (resp && status == 0) {
      status = resp->status;
      if (wants_body(status)) {
        // The cap holds for unstreamed replies as well. Turning the response into a failure sends
        // it down the same path as a body cut off while streaming.
        if (maxResponseBytes_ > 0 && static_cast<int64_t>(resp->body.size()) > maxResponseBytes_) {
          too_large = true;
          resp = Fail(Error("response body too large", base::ErrorKind::kInvalid));
        } else {
          reply = std::move(resp->body);
        }
      }
    }
    if (!resp && status == 0) {
      const Error& terr = resp.error();
      Error failure = isTimeoutError(terr) ? base::Wrap("request timeout", terr)
                                           : base::Wrap("failed to send request", terr);
      recordFailure(p);
      logger_->Error(fmt::format("Request failed: {} {}, Error: {}", m, req.url, terr.Text()));
      last = std::move(failure);
      // After a cancelled exchange the next back-off wait notices the ended context; on the last
      // attempt the loop simply finishes with this error.
      continue;
    }
    // With a streaming transport the time runs to the arrival of the reply head and leaves out the
    // body.
    if (debug) {
      logger_->Debug(fmt::format("Response: {} {}, Status: {}, Time: {}", m, req.url, status,
                                 base::text::FormatDuration(*answered - sent)));
    }
    // Set only when a status is known but the exchange failed afterwards, so the status can still
    // decide what happens next.
    std::optional<Error> read_error;
    if (!resp) {
      read_error = too_large ? Error(fmt::format("response body larger than {} bytes", maxResponseBytes_),
                                     base::ErrorKind::kInvalid)
                             : resp.error();
    }

    if (status >= 200 && status < 300) {
      // The server answered, so the breaker is reset even if reading or decoding the body fails
      // below; such failures are not retried.
      resetCircuitBreaker(p);
      // Without a sink the status alone decides: a later read failure is ignored and raw_body is
      // not filled.
      if (!result) return {};
      if (read_error) return Fail(base::Wrap("failed to read response body", std::move(*read_error)));
      // The server's body stays on its log line, every control in it written out.
      if (debug && !options.redact_bodies) {
        logger_->Debug(fmt::format("Response body: {}", base::term::ShowTerminalControls(reply)));
      }
      // Copied before parsing, so the caller has the text even when parsing or the sink fails.
      if (options.raw_body != nullptr) *options.raw_body = reply;
      auto parsed = base::json::Parse(reply);
      if (!parsed) return Fail(base::Wrap("failed to parse response", std::move(parsed).error()));
      auto decoded = result(*parsed);
      if (!decoded) return Fail(base::Wrap("failed to parse response", std::move(decoded).error()));
      return {};
    }

    // The server's words reach the user's terminal inside this error: written out on one line.
    Error failure = read_error ? Error(fmt::format("request failed with status {}", status))
                               : Error(fmt::format("request failed with status {}: {}", status,
                                                   base::term::ShowTerminalControls(base::text::TrimSpace(reply))));
    // After a read failure the reply may be incomplete, so it is neither logged nor put into the
    // error.
    if (!read_error && !options.redact_bodies) {
      logger_->Error(fmt::format("Error response: {}", base::term::ShowTerminalControls(reply)));
    }
    // Any status outside 2xx counts towards the breaker, including one such as 404 that is not
    // retried.
    recordFailure(p);
    last = std::move(failure);
    // Replies of 503, 503 and 200 succeed after waits of 200 and 400 ms, with the breaker's count
    // rising by 2 and then returning to 0.
    bool retryable = status == 429 || status >= 500;
    if (!retryable) break;
  }
  return Fail(std::move(*last));
}

}  // namespace talmo::core
