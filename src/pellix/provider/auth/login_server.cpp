/*
 * Serves the login pages on a loopback port and turns what the browser submits into LoginResult
 * values on a queue, which the login manager reads. NewServer sets up the form token, port and
 * probe before requests are accepted. Handle checks the Host header, then routes; an API key post
 * must also pass the origin and token checks before it is probed and queued. Shutdown stops the
 * HTTP side before it closes the queue. The form and query decoding here also serves the manager's
 * parsing of pasted redirect URLs.
 */
#include "pellix/provider/auth/login_server.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/crypto.h"
#include "base/text.h"
#include "base/url.h"
#include "pellix/provider/auth/oauth.h"
#include "pellix/provider/auth/pages.h"
#include "pellix/provider/auth/probe.h"

namespace pellix::provider::auth {

namespace crypto = talmo::base::crypto;
namespace url = talmo::base::url;

namespace {

// First value of `key` in the request's query, or "" when it is absent; malformed pairs are
// skipped, not reported.
std::string PlainFirst(const HttpRequest& req, std::string_view key) { return ParseQuery(req.query).Get(key); }

}  // namespace

// The first match wins: "a=1&a=2" gives "1" for a. A missing key and an empty value both give "".
std::string FormValues::Get(std::string_view key) const {
  for (const auto& [k, v] : items) {
    if (k == key) return v;
  }
  return "";
}

namespace {

// Decodes the pairs it can and keeps the first error in `first`, leaving it to the caller whether
// that matters. "a=1;b=2&c=3&d" records the semicolon error, drops that part and yields c="3" and
// d="".
FormValues Decode(std::string_view text, std::optional<base::Error>& first) {
  FormValues out;
  while (!text.empty()) {
    const size_t amp = text.find('&');
    std::string_view part = text.substr(0, amp);
    // After the last part the text becomes empty, which ends the loop.
    text = amp == std::string_view::npos ? std::string_view() : text.substr(amp + 1);
    if (part.find(';') != std::string_view::npos) {
      if (!first) first = base::Error("invalid semicolon separator in query", base::ErrorKind::kInvalid);
      continue;
    }
    if (part.empty()) continue;
    const size_t eq = part.find('=');
    // Split before unescaping, so an escaped separator stays part of the value: "k=a%3Db" gives
    // "a=b". Without '=' the whole part is the key.
    auto key = url::QueryUnescape(part.substr(0, eq));
    if (!key) {
      if (!first) first = key.error();
      continue;
    }
    auto value = url::QueryUnescape(eq == std::string_view::npos ? std::string_view() : part.substr(eq + 1));
    if (!value) {
      if (!first) first = value.error();
      continue;
    }
    out.items.emplace_back(std::move(*key), std::move(*value));
  }
  return out;
}

}  // namespace

// Strict: one malformed pair fails the whole form, so a post is not handled with fields missing.
base::Result<FormValues> ParseForm(std::string_view text) {
  std::optional<base::Error> first;
  FormValues out = Decode(text, first);
  if (first) return base::Fail(std::move(*first));
  return out;
}

// Lenient: malformed pairs are dropped and the rest is still used.
FormValues ParseQuery(std::string_view text) {
  std::optional<base::Error> ignored;
  return Decode(text, ignored);
}

std::string apiKeyProviderMessage() {
  std::string out = "provider must be one of: ";
  bool firstId = true;
  for (const std::string& id : APIKeyProviders()) {
    if (!firstId) out += ", ";
    out += id;
    firstId = false;
  }
  return out;
}

// Accepts the listed ids and the extra ones; the extra ids are fetched on every call and do not
// appear in apiKeyProviderMessage.
bool isKnownAPIKeyProvider(std::string_view id) {
  const auto& known = APIKeyProviders();
  if (std::find(known.begin(), known.end(), id) != known.end()) return true;
  const std::vector<std::string> extra = ExtraAPIKeyProviders();
  return std::find(extra.begin(), extra.end(), id) != extra.end();
}

// The provider in front of the first ':' of a state: "kimi:abc" gives "kimi", while "abc" and
// ":abc" give "".
std::string decodeStateProvider(std::string_view state) {
  const size_t colon = state.find(':');
  if (colon == std::string_view::npos || colon == 0) return "";
  return std::string(state.substr(0, colon));
}

base::Result<std::unique_ptr<Server>> Server::NewServer(ProbeFunc probe) {
  std::unique_ptr<Server> s(new Server());
  auto token = RandomHex(32);
  if (!token) return base::Fail(std::move(token).error());
  s->formToken_ = std::move(*token);
  s->probeFn_ = probe ? std::move(probe) : ProbeFunc([](const base::Context& ctx, std::string_view p, std::string_view k) {
    return ProbeAPIKey(ctx, p, k);
  });
  // The handler keeps a plain pointer. The object lives on the heap, so its address survives the
  // move of the unique_ptr to the caller.
  Server* raw = s.get();
  auto http = LoopbackHTTP::Bind("127.0.0.1", 0, [raw](const HttpRequest& req, const base::Context& ctx) {
    return raw->Handle(req, ctx);
  });
  // On this return `s` is destroyed with http_ still null, which is why Shutdown tests http_.
  if (!http) return base::Fail(std::move(http).error());
  s->http_ = std::move(*http);
  s->port_ = s->http_->Port();
  s->baseURL_ = fmt::format("http://127.0.0.1:{}", s->port_);
  // Started last, because Handle reads port_, baseURL_, formToken_ and probeFn_ from the first
  // request on.
  s->http_->Start();
  return s;
}

// A request still posting to a queue nobody reads gives up after the grace period.
Server::~Server() { (void)Shutdown(base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(2))); }

// Only the first call does the work; later ones, such as the destructor's after an explicit
// Shutdown, return success at once. The flag is set under the lock, but the wait for requests runs
// without it.
base::Result<void> Server::Shutdown(const base::Context& ctx) {
  {
    std::lock_guard lk(mu_);
    if (shutdown_) return {};
    shutdown_ = true;
  }
  base::Result<void> r;
  if (http_) r = http_->Shutdown(ctx);
  results_->Close();  // no request is left to post: the reader can stop
  return r;
}

// Compares the whole header, port included: on port 8123, "localhost:8123" passes and "localhost"
// alone does not.
bool Server::HostAllowed(std::string_view host) const {
  return host == fmt::format("127.0.0.1:{}", port_) || host == fmt::format("localhost:{}", port_);
}

// The same two names in the form of an Origin header, with the scheme and no trailing slash.
bool Server::OriginAllowed(std::string_view origin) const {
  return origin == baseURL_ || origin == fmt::format("http://localhost:{}", port_);
}

HttpReply Server::Handle(const HttpRequest& req, const base::Context& ctx) {
  // A page of another site that rebinds its name to 127.0.0.1 reaches this server under its own
  // name: answering only to this server's names keeps it from reading the form's token.
  if (!HostAllowed(req.host)) return TextReply(403, "forbidden: unexpected Host header");
  if (req.path == "/") return HtmlReply(200, IndexPage());
  if (req.path == "/apikey") return HandleAPIKey(req, ctx);
  if (req.path == "/callback") return HandleCallback(req, ctx);
  if (req.path == "/success") {
    return HtmlReply(200, SuccessPage(PlainFirst(req, "provider"), PlainFirst(req, "method")));
  }
  if (req.path == "/error") return HtmlReply(400, ErrorPage(PlainFirst(req, "message")));
  if (req.path == "/logo.png") {
    HttpReply r;
    r.content_type = "image/png";
    r.body = std::string(LogoPNG());
    r.headers.emplace_back("Cache-Control", "public, max-age=86400");
    return r;
  }
  return TextReply(404, "404 page not found\n");
}

// GET shows the form with the token built in; POST checks where the form came from, probes the key
// and queues the outcome. The probe runs within the request, so the browser waits for its result.
HttpReply Server::HandleAPIKey(const HttpRequest& req, const base::Context& ctx) {
  if (req.method == "GET" || req.method == "HEAD") {
    const std::string provider = PlainFirst(req, "provider");
    if (!isKnownAPIKeyProvider(provider)) return TextReply(400, apiKeyProviderMessage() + "\n");
    return HtmlReply(200, APIKeyPage(provider, formToken_));
  }
  if (req.method != "POST") return TextReply(405, "method not allowed\n");

  // A post is taken only from a page of this server: the browser names it as the origin, and the
  // form brings back the token only this server's pages carry. A forged post is not probed.
  if (req.has_origin && !OriginAllowed(req.origin)) {
    return HtmlReply(403, ErrorPage("this form was not sent by a pellix login page"));
  }
  FormValues form;
  // A prefix test, so "; charset=utf-8" may follow. Any other type leaves the form empty, and the
  // token check below then refuses it.
  if (req.content_type.starts_with("application/x-www-form-urlencoded")) {
    auto parsed = ParseForm(req.body);
    if (!parsed) return TextReply(400, parsed.error().Text() + "\n");
    form = std::move(*parsed);
  }
  // A missing token reads as "" and is refused like a wrong one. The constant-time comparison
  // keeps the duration from telling how much of a guess matched.
  if (!crypto::ConstantTimeEqual(form.Get("form_token"), formToken_)) {
    return HtmlReply(403, ErrorPage("this form was not sent by a pellix login page; reload the api key page"));
  }
  const std::string raw_provider = form.Get("provider"), raw_key = form.Get("api_key");
  const std::string provider(base::text::TrimSpace(raw_provider));
  const std::string key(base::text::TrimSpace(raw_key));
  if (provider.empty() || key.empty()) return HtmlReply(400, ErrorPage("missing provider or api key"));

  const base::Context probe_ctx = base::Context::WithTimeout(ctx, std::chrono::seconds(15));
  auto probed = probeFn_(probe_ctx, provider, key);
  LoginResult result{.Provider = provider, .Method = "apikey"};
  HttpReply reply;
  if (probed) {
    reply = HtmlReply(200, SuccessPage(provider, "api key"));
    result.APIKey = key;
  } else {
    reply = HtmlReply(400, ErrorPage(probed.error().Text()));
    // A refused key is queued as an error without the key, so the manager reports it and stores
    // nothing.
    result.Err = probed.error();
  }
  // Waits until the queue takes the result or the request's context ends.
  results_->Send(std::move(result), ctx);
  return reply;
}

// Takes the provider from the query or else from the state's prefix. An error outranks a code:
// "error=denied&error_description=no" gives the message "denied: no". The result's method is
// "oauth", which the manager's reader skips.
HttpReply Server::HandleCallback(const HttpRequest& req, const base::Context& ctx) {
  const FormValues query = ParseQuery(req.query);
  std::string provider = query.Get("provider");
  if (provider.empty()) provider = decodeStateProvider(query.Get("state"));
  LoginResult result{.Provider = provider, .Method = "oauth"};
  HttpReply reply;
  if (const std::string err = query.Get("error"); !err.empty()) {
    std::string message = err;
    if (const std::string d = query.Get("error_description"); !d.empty()) message += ": " + d;
    reply = HtmlReply(400, ErrorPage(message));
    result.Err = base::Error(message);
  } else if (const std::string code = query.Get("code"); !code.empty()) {
    reply = HtmlReply(200, SuccessPage(provider, "subscription"));
    result.Code = code;
    result.State = query.Get("state");
  } else {
    reply = HtmlReply(400, ErrorPage("missing authorization code"));
    result.Err = base::Error("missing code");
  }
  results_->Send(std::move(result), ctx);
  return reply;
}

}  // namespace pellix::provider::auth
