/*
 * Runs the listener in two phases: Bind opens the socket and fixes the port, then Serve stores the
 * expected state and starts the HTTP side. Handler calls pass a redirect to JudgeRedirect, which
 * decides page and result without touching the server, and the result goes through a one-slot
 * channel to whoever waits in Result. The mutex covers the state and the armed flag, which Serve
 * writes and handlers read. The provider record needs no lock because Bind completes it before
 * Serve starts the listener.
 */
#include "pellix/provider/auth/callback_server.h"

#include <fmt/format.h>

#include "pellix/provider/auth/pages.h"

namespace pellix::provider::auth {

RedirectOutcome JudgeRedirect(std::string_view query, std::string_view raw_path, std::string_view expected_state,
                              std::string_view provider_name) {
  const FormValues values = ParseQuery(query);
  RedirectOutcome out;
  out.result.RawPath = std::string(raw_path);
  // A provider's error is reported before a code is looked for, so the user sees the cause and not
  // "missing code". For example, error=access_denied with the description "declined" gives
  // "access_denied: declined".
  if (const std::string err = values.Get("error"); !err.empty()) {
    std::string message = err;
    if (const std::string d = values.Get("error_description"); !d.empty()) message += ": " + d;
    out.status = 400;
    out.page = oauthErrorHTML(message);
    out.result.Err = base::Error(message);
    return out;
  }
  const std::string code = values.Get("code");
  if (code.empty()) {
    out.status = 400;
    out.page = oauthErrorHTML("missing authorization code");
    out.result.Err = base::Error("missing code");
    return out;
  }
  const std::string state = values.Get("state");
  // An empty expected state skips the comparison; otherwise a redirect that carries no state is
  // compared as an empty string.
  if (!expected_state.empty() && !CheckState(expected_state, state)) {
    out.status = 400;
    out.page = oauthErrorHTML("state mismatch");
    // The error kind lets a caller tell this case from the other refusals, which carry no explicit
    // kind.
    out.result.Err = base::Error("state mismatch", base::ErrorKind::kPermission);
    return out;
  }
  out.page = oauthSuccessHTML(provider_name);
  out.result.Code = code;
  out.result.State = state;
  return out;
}

base::Result<std::shared_ptr<CallbackServer>> CallbackServer::Bind(OAuthProvider record) {
  // The constructor is private, so std::make_shared cannot reach it.
  std::shared_ptr<CallbackServer> s(new CallbackServer());
  const std::string addr = fmt::format("{}:{}", record.RedirectHost, record.RedirectPort);
  // The handler captures a plain pointer because the server owns the listener: a shared_ptr in the
  // callback would form a cycle and the destructor would never run.
  CallbackServer* raw = s.get();
  // "localhost" is bound on its IPv4 address: the name may resolve to ::1 first, and a listener
  // there alone would miss a browser that connects to 127.0.0.1.
  const std::string bind_host = record.RedirectHost == "localhost" ? "127.0.0.1" : record.RedirectHost;
  auto http = LoopbackHTTP::Bind(bind_host, record.RedirectPort,
                                 [raw](const HttpRequest& req, const base::Context&) { return raw->Handle(req); });
  if (!http) {
    const base::Error& cause = http.error();
    return base::Fail(base::Error(fmt::format("bind {}: {} (is another pellix/claude-code/codex login already running?)",
                                              addr, cause.Text()),
                                  base::ErrorKind::kIO));
  }
  s->http_ = std::move(*http);
  s->provider_ = std::move(record);
  // With port 0 the system picks one. Writing it back makes URL() and Port() name the port a
  // browser can reach.
  s->provider_.RedirectPort = s->http_->Port();
  return s;
}

// The state is stored before the listener starts, so a handler started by it finds the login
// armed.
void CallbackServer::Serve(std::string state) {
  {
    std::lock_guard lk(mu_);
    state_ = std::move(state);
    served_ = true;
  }
  http_->Start();
}

base::Result<std::shared_ptr<CallbackServer>> CallbackServer::NewCallbackServer(std::string state,
                                                                                OAuthProvider record) {
  auto s = Bind(std::move(record));
  if (!s) return s;
  (*s)->Serve(std::move(state));
  return s;
}

CallbackServer::~CallbackServer() { Shutdown(); }

// The logo is answered before the path check and needs no armed login. Only the record's redirect
// path can produce a result; any other path gets a 404 and leaves the waiting login untouched.
HttpReply CallbackServer::Handle(const HttpRequest& req) {
  if (req.path == "/logo.png") {
    HttpReply r;
    r.content_type = "image/png";
    r.body = std::string(LogoPNG());
    r.headers.emplace_back("Cache-Control", "public, max-age=86400");
    return r;
  }
  if (req.path != provider_.RedirectPath) return TextReply(404, "404 page not found\n");
  std::string expected;
  {
    std::lock_guard lk(mu_);
    // Stopped before it was armed: there is no state to check a redirect against.
    if (!served_) return TextReply(503, "login not armed\n");
    expected = state_;
  }
  RedirectOutcome out = JudgeRedirect(req.query, req.target, expected, provider_.Name);
  // Only the first result counts; a later redirect still gets its page.
  deliver(std::move(out.result));
  return HtmlReply(out.status, std::move(out.page));
}

base::Result<CallbackResult> CallbackServer::Result(const base::Context& ctx) {
  auto r = result_.Receive(ctx);
  if (!r) {
    // A failed receive has two causes: the context ended, whose own error is passed on, or the
    // channel closed.
    if (auto err = ctx.Err()) return base::Fail(*err);
    return base::Fail(base::Error("callback listener closed"));
  }
  return std::move(*r);
}

void CallbackServer::Shutdown() {
  // Both callers and the destructor come through here. The listener is still null if Bind failed,
  // hence the test.
  std::call_once(once_, [this] {
    if (http_) (void)http_->Shutdown(base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(2)));
  });
}

}  // namespace pellix::provider::auth
