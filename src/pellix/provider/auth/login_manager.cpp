/*
 * Runs the interactive logins and hands out stored credentials. A Start call prepares a login and
 * returns its URL; except for paste logins, a task in tasks_ then waits for the outcome, saves it
 * to store_ and emits an event. A new browser or device login cancels the one before it, and a
 * login cancelled while it waits ends without an event. mu_ guards the current context and
 * listener, the login web server and the pending paste login, while exchanges and shutdowns run
 * outside it. Waiting logins derive their contexts from life_, so the destructor can end them
 * before it joins the tasks.
 */
#include "pellix/provider/auth/login_manager.h"

#include <fmt/format.h>

#include "base/browser.h"
#include "base/text.h"
#include "base/url.h"
#include "pellix/provider/auth/probe.h"

namespace pellix::provider::auth {

namespace url = talmo::base::url;

namespace {

// kRecord logins are driven by an OAuthProvider record, through a redirect or a pasted code; the
// other two poll with a device code and need no record.
enum class LoginKind { kRecord, kKimi, kGitHub };

// How a provider id is to be logged in. `record` is filled for kRecord alone, and `slot` is the
// store entry the token goes to, which can differ from the id the caller used.
struct Dispatch {
  LoginKind kind = LoginKind::kRecord;
  OAuthProvider record;
  std::string slot;
};

// A subscription login needs the provider's public client id; without one the authorize page
// would only show the provider's error, so the login is refused here with the way to supply it.
base::Result<void> RequireClientID(const std::string& client_id, std::string_view id, std::string_view option) {
  if (!client_id.empty()) return {};
  return base::Fail(fmt::format("{} subscription login is not available: this build has no OAuth client id "
                                "configured for it (configure the build with -D{}=<client id>); use api key login "
                                "instead",
                                id, option),
                    base::ErrorKind::kUnsupported);
}

// Maps the caller's id to a login kind, a record and a store slot, and refuses the login before
// any network use if no client id is set. `manual` matters for "anthropic" alone, which has a
// separate console record for pasted codes.
base::Result<Dispatch> DispatchOAuth(std::string_view id, bool manual, const Settings& s) {
  Dispatch d;
  if (id == "anthropic") {
    d.record = manual ? AnthropicConsoleOAuthProvider(s) : AnthropicOAuthProvider(s);
    d.slot = "anthropic";
  } else if (id == "openai" || id == "openai-codex") {
    // Both ids share one slot: a login started as "openai-codex" is stored under "openai", while
    // its events keep the name "openai-codex".
    d.record = OpenAIOAuthProvider(s);
    d.slot = "openai";
  } else if (id == "kimi") {
    d.kind = LoginKind::kKimi;
    d.slot = "kimi";
  } else if (id == "github-copilot") {
    d.kind = LoginKind::kGitHub;
    d.slot = "github-copilot";
  } else if (id == "google") {
    return base::Fail("google login is api-key only; use api key login for gemini", base::ErrorKind::kInvalid);
  } else if (id == "deepseek") {
    return base::Fail("deepseek login is api-key only; use api key login", base::ErrorKind::kInvalid);
  } else {
    return base::Fail("provider must be anthropic, openai, openai-codex, kimi, github-copilot, deepseek, or google",
                      base::ErrorKind::kInvalid);
  }
  switch (d.kind) {
    case LoginKind::kRecord:
      // The option is chosen by slot, not by id, so "openai" and "openai-codex" both point to the
      // same build setting.
      TALMO_TRY(RequireClientID(d.record.ClientID, id,
                                d.slot == "anthropic" ? "PELLIX_ANTHROPIC_CLIENT_ID" : "PELLIX_OPENAI_CLIENT_ID"));
      break;
    case LoginKind::kKimi:
      TALMO_TRY(RequireClientID(s.kimi_client_id, id, "PELLIX_KIMI_CLIENT_ID"));
      break;
    case LoginKind::kGitHub:
      TALMO_TRY(RequireClientID(s.github_client_id, id, "PELLIX_GITHUB_CLIENT_ID"));
      break;
  }
  return d;
}

// Runs `fn` when the scope is left, on every way out.
template <typename F>
struct AtExit {
  F fn;
  ~AtExit() { fn(); }
};
// Lets `AtExit x{lambda}` deduce F, since a lambda's type has no name to write out.
template <typename F>
AtExit(F) -> AtExit<F>;

}  // namespace

// Splits what the user pasted. "abc#xyz" gives {"abc", "xyz"} and "abc" gives {"abc", ""}. A
// redirect URL without a code gives an empty code, which CompleteManualOAuth rejects.
std::pair<std::string, std::string> parseManualCodeInput(std::string_view text) {
  if (text.starts_with("http://") || text.starts_with("https://")) {
    if (auto u = url::Parse(text)) {
      const FormValues q = ParseQuery(u->query);
      return {q.Get("code"), q.Get("state")};
    }
  }
  // Also reached by a URL that does not parse. The first '#' splits, so "a#b#c" gives the code "a"
  // and the state "b#c".
  const size_t hash = text.find('#');
  if (hash == std::string_view::npos) return {std::string(text), ""};
  return {std::string(text.substr(0, hash)), std::string(text.substr(hash + 1))};
}

// Fills in the options that later code uses unchecked: settings is dereferenced, and calling an
// empty browser function would throw. An empty probe may stay, as SaveAPIKey and Server::NewServer
// each supply the default.
Manager::Manager(auth::Store& store, ManagerOptions options) : store_(store), opts_(std::move(options)) {
  if (opts_.settings == nullptr) opts_.settings = &DefaultSettings();
  if (!opts_.browser) opts_.browser = talmo::base::browser::Open;
}

// The order matters. Close ends the key server's result queue and so its reader task, cancelling
// life_ ends the waiting logins and exchanges, and only then can Wait return. The tasks use
// `this`, so they must be joined before the members go.
Manager::~Manager() {
  Close();
  life_.Cancel();
  tasks_.Wait();
}

// Opens the URL on a task so that a slow browser launch does not hold up the Start call.
// "browser_open" may therefore arrive before or after the "started" event that the caller emits
// next.
void Manager::maybeOpen(const std::string& target) {
  if (!opts_.open_browser) return;
  tasks_.Go([this, target] {
    (void)opts_.browser(target);  // the user still has the URL from the "started" event
    emit({.Kind = "browser_open", .URL = target});
  });
}

// Makes the login web server on first use and returns its base URL. The lock is held throughout,
// so two simultaneous callers cannot create two servers. After Close the pointer is null and the
// next call makes a new server.
base::Result<std::string> Manager::ensureKeyServer() {
  std::lock_guard lk(mu_);
  if (keyServer_) return keyServer_->URL();
  auto s = Server::NewServer(opts_.probe);
  if (!s) return base::Fail(std::move(s).error());
  keyServer_ = std::move(*s);
  // The task holds the queue itself, not the server, because Close moves the server out of
  // keyServer_ and destroys it while the task may still be reading.
  tasks_.Go([this, results = keyServer_->Result()] { consumeKeyServerResults(results); });
  return keyServer_->URL();
}

// Runs until Receive yields nothing, which happens once Server::Shutdown has closed the queue. The
// page has already probed the key, so here it is only stored and reported.
void Manager::consumeKeyServerResults(std::shared_ptr<base::Channel<LoginResult>> results) {
  while (auto r = results->Receive()) {
    // The server's "/callback" route has no login behind it (no record, verifier or slot waits
    // for it) and any page the browser shows can call it: its results never touch the store.
    if (r->Method != "apikey") continue;
    if (r->Err) {
      emit({.Kind = "error", .Provider = r->Provider, .Method = "apikey", .Message = r->Err->Text()});
      continue;
    }
    if (r->APIKey.empty()) continue;
    if (auto saved = store_.SetAPIKey(r->Provider, r->APIKey); !saved) {
      emit({.Kind = "error", .Provider = r->Provider, .Method = "apikey", .Message = saved.error().Text()});
    } else {
      emit({.Kind = "success", .Provider = r->Provider, .Method = "apikey"});
    }
  }
}

base::Result<std::string> Manager::StartAPIKey(std::string_view provider) {
  if (!isKnownAPIKeyProvider(provider)) return base::Fail(apiKeyProviderMessage(), base::ErrorKind::kInvalid);
  auto base_url = ensureKeyServer();
  if (!base_url) return base_url;
  // Escaped although the listed ids need none: an extra id comes from the user's models file.
  const std::string page = *base_url + "/apikey?provider=" + url::QueryEscape(provider);
  maybeOpen(page);
  emit({.Kind = "started", .Provider = std::string(provider), .Method = "apikey", .URL = page});
  return page;
}

// An unknown provider or a blank key is returned without an event; a failed probe or a failed save
// is both emitted and returned.
base::Result<void> Manager::SaveAPIKey(const base::Context& ctx, std::string_view provider, std::string_view key) {
  if (!isKnownAPIKeyProvider(provider)) return base::Fail(apiKeyProviderMessage(), base::ErrorKind::kInvalid);
  const std::string_view trimmed = talmo::base::text::TrimSpace(key);
  if (trimmed.empty()) return base::Fail("empty api key", base::ErrorKind::kInvalid);
  // Tried against the provider first, as the login page does with a key entered there.
  const base::Context probe_ctx = base::Context::WithTimeout(ctx, std::chrono::seconds(15));
  auto probed = opts_.probe ? opts_.probe(probe_ctx, provider, trimmed) : ProbeAPIKey(probe_ctx, provider, trimmed);
  // The probe is over, so its context ends now instead of at the 15-second limit.
  probe_ctx.Cancel();
  if (!probed) {
    emit({.Kind = "error", .Provider = std::string(provider), .Method = "apikey", .Message = probed.error().Text()});
    return probed;
  }
  if (auto saved = store_.SetAPIKey(provider, trimmed); !saved) {
    emit({.Kind = "error", .Provider = std::string(provider), .Method = "apikey", .Message = saved.error().Text()});
    return saved;
  }
  emit({.Kind = "success", .Provider = std::string(provider), .Method = "apikey"});
  return {};
}

// Makes the context of a new device login and cancels the login that waited before. A browser
// login replaced this way wakes in awaitOAuth, which shuts its own listener, so oauthServer_ needs
// no handling here.
base::Context Manager::replaceOAuthContext() {
  base::Context ctx = base::Context::WithCancel(life_);
  std::lock_guard lk(mu_);
  if (oauthCtx_) oauthCtx_->Cancel();
  oauthCtx_ = ctx;
  return ctx;
}

// Device providers branch off to their own flows. For the others the steps are: end the previous
// login, bind the listener, build the authorize URL from the bound port, serve, then leave the
// wait to awaitOAuth.
base::Result<std::string> Manager::StartOAuth(std::string_view provider) {
  auto d = DispatchOAuth(provider, false, *opts_.settings);
  if (!d) return base::Fail(std::move(d).error());
  if (d->kind == LoginKind::kKimi) return StartKimiDeviceOAuth();
  if (d->kind == LoginKind::kGitHub) return StartGitHubCopilotDeviceOAuth();

  // The login that waits ends first, without an event, and frees the port before it is bound again.
  std::shared_ptr<CallbackServer> previous;
  {
    std::lock_guard lk(mu_);
    // Cancelled before the listener is shut: awaitOAuth then finds its context done when the wait
    // fails, and does not report a timeout.
    if (oauthCtx_) oauthCtx_->Cancel();
    oauthCtx_.reset();
    previous = std::move(oauthServer_);
  }
  // Done without the lock, so a shutdown that takes time does not block other calls on mu_.
  if (previous) previous->Shutdown();

  auto pkce = NewPKCE();
  if (!pkce) return base::Fail(std::move(pkce).error());
  OAuthProvider record = d->record;
  if (opts_.redirect_address) {
    record.RedirectHost = opts_.redirect_address->first;
    record.RedirectPort = opts_.redirect_address->second;
  }
  // Bound before the authorize URL is made, so the URL names the port actually bound.
  auto listener = CallbackServer::Bind(record);
  if (!listener) return base::Fail(std::move(listener).error());
  // Taken back from the listener because a requested port 0 has become a real one. The same record
  // later serves the exchange, where OAuth expects the redirect URI that the authorize URL
  // carried.
  record = (*listener)->Record();
  auto authorize = record.AuthorizeURL(*pkce);
  // No task or member knows the listener yet, so this path has to shut it itself.
  if (!authorize) {
    (*listener)->Shutdown();
    return base::Fail(std::move(authorize).error());
  }
  // The listener starts serving, with this URL's state, before the URL reaches the browser or the
  // caller, so even an immediate redirect finds it ready.
  auto [target, state] = std::move(*authorize);
  (*listener)->Serve(state);

  base::Context ctx = base::Context::WithCancel(life_);
  {
    std::lock_guard lk(mu_);
    // Shared ownership: the member lets CancelOAuth, Close or a newer login shut the listener,
    // while the task's own copy keeps it alive until awaitOAuth returns.
    oauthServer_ = *listener;
    oauthCtx_ = ctx;
  }
  // Everything is captured by value, since the task outlives this call and `provider` is only a
  // view. `mutable` allows the copies to be moved on.
  tasks_.Go([this, ctx, slot = d->slot, id = std::string(provider), l = *listener, record, p = *pkce]() mutable {
    awaitOAuth(ctx, std::move(slot), std::move(id), std::move(l), std::move(record), std::move(p));
  });
  maybeOpen(target);
  emit({.Kind = "started", .Provider = std::string(provider), .Method = "oauth", .URL = target});
  return target;
}

// Waits for the redirect, exchanges its code and stores the token under `slot`; events carry `id`,
// the name the caller used.
void Manager::awaitOAuth(base::Context ctx, std::string slot, std::string id, std::shared_ptr<CallbackServer> listener,
                         OAuthProvider record, PKCE pkce) {
  // Covers every way out. Shutdown runs again after the explicit call below, and possibly from
  // CancelOAuth or Close as well, so it has to tolerate repeated calls.
  AtExit shut{[&listener] { listener->Shutdown(); }};
  // The time limit sits on a child context, so running out of time leaves `ctx` itself not done.
  // That is how a timeout, which is reported, is told from a cancellation, which is not.
  const base::Context wait = base::Context::WithTimeout(ctx, opts_.callback_timeout);
  auto r = listener->Result(wait);
  listener->Shutdown();  // only the first redirect counts: the port is freed before anything is reported
  if (!r) {
    // Cancelled (a newer login, CancelOAuth, Close): the user moved on, nothing to report.
    if (!ctx.Done()) emit({.Kind = "error", .Provider = id, .Method = "oauth", .Message = "timeout waiting for callback"});
    return;
  }
  // The redirect did arrive but brought an error, so there is no code to exchange.
  if (r->Err) {
    emit({.Kind = "error", .Provider = id, .Method = "oauth", .Message = r->Err->Text()});
    return;
  }
  // The exchange is not tied to the login's cancellation: a code already redeemed must be saved.
  const base::Context exchange = base::Context::WithTimeout(life_, opts_.exchange_timeout);
  // Its context hangs on life_, so a newer login does not stop the exchange, but the destructor
  // does and need not sit out the whole timeout.
  auto token = record.Exchange(exchange, r->Code, r->State, pkce);
  if (!token) {
    emit({.Kind = "error", .Provider = id, .Method = "oauth", .Message = token.error().Text()});
    return;
  }
  if (auto saved = store_.SetOAuth(slot, *token); !saved) {
    emit({.Kind = "error", .Provider = id, .Method = "oauth", .Message = saved.error().Text()});
    return;
  }
  emit({.Kind = "success", .Provider = id, .Method = "oauth"});
}

// Prepares a paste login and keeps what CompleteManualOAuth needs. A second call replaces the
// pending login, after which a paste carrying the first one's state is refused. Device providers
// have no code to paste and take their usual flow.
base::Result<std::string> Manager::StartManualOAuth(std::string_view provider) {
  auto d = DispatchOAuth(provider, true, *opts_.settings);
  if (!d) return base::Fail(std::move(d).error());
  if (d->kind == LoginKind::kKimi) return StartKimiDeviceOAuth();
  if (d->kind == LoginKind::kGitHub) return StartGitHubCopilotDeviceOAuth();
  auto pkce = NewPKCE();
  if (!pkce) return base::Fail(std::move(pkce).error());
  auto authorize = d->record.AuthorizeURL(*pkce);
  if (!authorize) return base::Fail(std::move(authorize).error());
  auto [target, state] = std::move(*authorize);
  {
    std::lock_guard lk(mu_);
    // These five fields belong together and change under one lock. manualOp_ being set is what
    // marks a login as pending.
    manualOp_ = d->record;
    manualStoreProvider_ = d->slot;
    manualEventProvider_ = std::string(provider);
    manualPKCE_ = *pkce;
    manualState_ = state;
  }
  emit({.Kind = "started", .Provider = std::string(provider), .Method = "oauth", .URL = target});
  return target;
}

// Works on copies taken under the lock, so mu_ is free during the exchange. A failure leaves the
// login pending and the user can paste again; success clears it.
base::Result<void> Manager::CompleteManualOAuth(const base::Context& ctx, std::string_view pasted) {
  OAuthProvider op;
  std::string slot, id, remembered;
  PKCE pkce;
  {
    std::lock_guard lk(mu_);
    if (!manualOp_) return base::Fail("no manual oauth flow in progress", base::ErrorKind::kInvalid);
    op = *manualOp_;
    slot = manualStoreProvider_;
    id = manualEventProvider_;
    pkce = manualPKCE_;
    remembered = manualState_;
  }
  // Trimmed first, because a line break copied along with the text would otherwise end up in the
  // code or the state.
  auto [code, state] = parseManualCodeInput(talmo::base::text::TrimSpace(pasted));
  if (code.empty()) return base::Fail("empty code", base::ErrorKind::kInvalid);
  // Reports and returns the same error. The two earlier refusals, no pending login and an empty
  // code, are returned without an event.
  auto fail = [&](base::Error err) -> base::Result<void> {
    emit({.Kind = "error", .Provider = id, .Method = "oauth", .Message = err.Text()});
    return base::Fail(std::move(err));
  };
  // A pasted state must be the one this login's authorize URL carried: a code obtained for
  // another login (another tab, someone else's link) is not exchanged. The login stays pending.
  if (!state.empty()) {
    if (auto ok = CheckState(remembered, state); !ok) return fail(ok.error());
  } else {
    // A bare code brings no state to compare, so the exchange uses the remembered one.
    state = remembered;
  }
  const base::Context exchange = base::Context::WithTimeout(ctx, opts_.exchange_timeout);
  auto token = op.Exchange(exchange, code, state, pkce);
  if (!token) return fail(token.error());
  if (auto saved = store_.SetOAuth(slot, *token); !saved) return fail(saved.error());
  {
    std::lock_guard lk(mu_);
    // A login started meanwhile stays pending.
    if (manualOp_ && manualState_ == remembered) {
      manualOp_.reset();
      manualStoreProvider_.clear();
      manualEventProvider_.clear();
      manualPKCE_ = {};
      manualState_.clear();
    }
  }
  emit({.Kind = "success", .Provider = id, .Method = "oauth"});
  return {};
}

// Shared end of both device logins. `poll` blocks until the login is decided, and `id` names both
// the store slot and the event's provider. A failure after cancellation stays silent, but a token
// that was obtained is saved.
void Manager::pollDevice(base::Context ctx, std::string id, std::function<base::Result<OAuthToken>()> poll) {
  auto token = poll();
  if (!token) {
    if (!ctx.Done()) emit({.Kind = "error", .Provider = id, .Method = "oauth", .Message = token.error().Text()});
    return;
  }
  if (auto saved = store_.SetOAuth(id, *token); !saved) {
    emit({.Kind = "error", .Provider = id, .Method = "oauth", .Message = saved.error().Text()});
    return;
  }
  emit({.Kind = "success", .Provider = id, .Method = "oauth"});
}

// Blocks for the request of the codes, not for the user. The context is installed before that
// request, so CancelOAuth or a newer login can interrupt it too.
base::Result<std::string> Manager::StartKimiDeviceOAuth() {
  base::Context ctx = replaceOAuthContext();
  auto auth = RequestKimiDeviceAuthorization(ctx, opts_.device);
  if (!auth) return base::Fail(std::move(auth).error());
  const std::string target = auth->VerificationURIComplete;
  maybeOpen(target);
  emit({.Kind = "started", .Provider = "kimi", .Method = "oauth", .URL = target});
  // The task owns copies of the context and the codes. The inner lambda may refer to them because
  // pollDevice calls it before returning.
  tasks_.Go([this, ctx, a = *auth] {
    pollDevice(ctx, "kimi", [&] { return PollKimiDeviceToken(ctx, a, opts_.device); });
  });
  return target;
}

// Same course as the Kimi login, except that the URL to open is assembled here.
base::Result<std::string> Manager::StartGitHubCopilotDeviceOAuth() {
  base::Context ctx = replaceOAuthContext();
  auto auth = RequestGitHubCopilotDeviceAuthorization(ctx, opts_.device);
  if (!auth) return base::Fail(std::move(auth).error());
  std::string target = auth->VerificationURI;
  // Event has no field for the user code, so the URL carries it: a code WXYZ adds
  // "?user_code=WXYZ". This expects a verification URI without a query of its own.
  if (!auth->UserCode.empty()) target += "?user_code=" + url::QueryEscape(auth->UserCode);
  maybeOpen(target);
  emit({.Kind = "started", .Provider = "github-copilot", .Method = "oauth", .URL = target});
  tasks_.Go([this, ctx, a = *auth] {
    pollDevice(ctx, "github-copilot", [&] {
      return PollGitHubCopilotDeviceToken(ctx, a.DeviceCode, a.UserCode, a.VerificationURI, a.ExpiresIn, a.Interval,
                                          opts_.device);
    });
  });
  return target;
}

// Takes the state out under the lock and shuts the listener after it. As in StartOAuth, the
// context is cancelled first so that awaitOAuth stays silent.
void Manager::CancelOAuth() {
  std::shared_ptr<CallbackServer> listener;
  {
    std::lock_guard lk(mu_);
    if (oauthCtx_) oauthCtx_->Cancel();
    oauthCtx_.reset();
    listener = std::move(oauthServer_);
    // A dismissed login takes no later paste: nothing typed afterwards goes to a token endpoint.
    manualOp_.reset();
    manualStoreProvider_.clear();
    manualEventProvider_.clear();
    manualPKCE_ = {};
    manualState_.clear();
  }
  if (listener) listener->Shutdown();
}

// Can be called repeatedly, as the destructor does after an explicit Close: the pointers have been
// moved out, so a second call finds nothing to shut. life_ stays alive, and new logins can still
// be started.
void Manager::Close() {
  std::unique_ptr<Server> server;
  std::shared_ptr<CallbackServer> listener;
  {
    std::lock_guard lk(mu_);
    server = std::move(keyServer_);
    listener = std::move(oauthServer_);
    if (oauthCtx_) oauthCtx_->Cancel();
    oauthCtx_.reset();
  }
  // Shut outside the lock: a request in flight may take up to the grace period.
  if (server) (void)server->Shutdown(base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(2)));
  if (listener) listener->Shutdown();
}

// A stored API key wins over an OAuth token, even a valid one. Next comes an unexpired access
// token, and only an expired one leads to a refresh.
base::Result<std::pair<std::string, std::string>> Manager::RefreshIfNeeded(const base::Context& ctx,
                                                                           std::string_view provider) {
  auto creds = store_.Load();
  if (!creds) return base::Fail(std::move(creds).error());
  const ProviderCreds* pc = creds->Get(provider);
  if (pc == nullptr) {
    return base::Fail("unknown provider " + talmo::base::text::Quote(provider), base::ErrorKind::kNotFound);
  }
  if (!pc->APIKey.empty()) return std::pair{pc->APIKey, std::string("apikey")};
  if (!pc->OAuth) return base::Fail(fmt::format("no credentials for {}", provider), base::ErrorKind::kNotFound);
  if (!pc->OAuth->Expired()) return std::pair{pc->OAuth->AccessToken, std::string("oauth")};
  // Without a refresh token only a new login helps, so the message says so instead of trying a
  // request.
  if (pc->OAuth->RefreshToken.empty()) {
    return base::Fail(fmt::format(
        "{} access token expired and no refresh token is available; please /login again", provider));
  }
  // An empty record means this provider's tokens have no refresh here, and the user has to log in
  // again.
  auto record = RefreshProviderFor(provider, *opts_.settings);
  if (!record) {
    return base::Fail(fmt::format("{} access token expired and cannot be refreshed here; please /login again", provider));
  }
  // One load-modify-save: a refresh token another process rotated meanwhile is the one used.
  auto token = RefreshStoredToken(ctx, store_, provider, *record);
  if (!token) return base::Fail(std::move(token).error());
  return std::pair{token->AccessToken, std::string("oauth")};
}

}  // namespace pellix::provider::auth
