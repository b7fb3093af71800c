// The login and logout flows, the rescue hooks, the dialogs' keys and the piece's installation.
#include "pellix/modes/login_model.h"

#include <algorithm>
#include <set>

#include "base/text.h"
#include "pellix/provider/auth/probe.h"
#include "pellix/provider/catalog.h"

namespace pellix::modes {

namespace auth = provider::auth;

namespace {


// The names /logout knows besides the API-key providers; "openai" and "openai-codex" split the
// OpenAI slot into its key and its subscription token.
const std::vector<std::string>& logoutNames() {
  // Built on the first call and kept for the run, so callers may hold the reference. The order is
  // the clearing order for "all", ahead of the API-key providers.
  static const std::vector<std::string> names{"anthropic", "openai", "openai-codex", "kimi", "google", "github-copilot"};
  return names;
}

// The separator goes only between parts: "a" and "b" with "; " give "a; b", a single part stands
// alone and an empty list gives an empty string.
std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += sep;
    out += parts[i];
  }
  return out;
}

bool contains(const std::vector<std::string>& v, const std::string& s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

}  // namespace

// Matches the exact provider id. Every match falls through to the shared docs lines at the end,
// while any other id returns early with no value, which startAPIKeyFlow takes as leave to ask for
// a key.
std::optional<providerSetupNote> providerSetupInfo(const std::string& provider, const std::string& home) {
  providerSetupNote n;
  if (provider == "google-vertex") {
    n = {"Google Vertex AI setup",
         {"Google Vertex AI usually uses Google Cloud credentials and project settings.",
          "Set a Google API key, application-default credentials, or a service account.", "", "Common environment:",
          "  GOOGLE_CLOUD_API_KEY=...", "  GOOGLE_CLOUD_PROJECT=...", "  GOOGLE_CLOUD_LOCATION=us-central1"}};
  } else if (provider == "amazon-bedrock") {
    n = {"Amazon Bedrock setup",
         {"Amazon Bedrock uses AWS credentials instead of a generic pellix API-key entry.",
          "Configure an AWS profile, IAM keys, bearer token, or role-based credentials.", "",
          "For Bedrock API keys, set:", "  AWS_BEARER_TOKEN_BEDROCK=...", "  AWS_REGION=us-east-1"}};
  } else if (provider == "cloudflare-workers-ai") {
    n = {"Cloudflare Workers AI setup",
         {"Cloudflare Workers AI needs both an API token and an account ID.", "", "Set:", "  CLOUDFLARE_API_KEY=...",
          "  CLOUDFLARE_ACCOUNT_ID=..."}};
  } else if (provider == "cloudflare-ai-gateway") {
    n = {"Cloudflare AI Gateway setup",
         {"Cloudflare AI Gateway needs an API token, account ID, and gateway ID.", "", "Set:",
          "  CLOUDFLARE_API_KEY=...", "  CLOUDFLARE_ACCOUNT_ID=...", "  CLOUDFLARE_GATEWAY_ID=..."}};
  } else if (provider == "azure-openai-responses") {
    n = {"Azure OpenAI Responses setup",
         {"Azure OpenAI needs an API key plus your Azure endpoint or deployment setup.", "", "Set:",
          "  AZURE_OPENAI_API_KEY=...", "  AZURE_OPENAI_BASE_URL=https://your-resource.openai.azure.com/openai/v1",
          "  AZURE_OPENAI_API_VERSION=2024-02-01"}};
  } else {
    return std::nullopt;
  }
  // An empty line, to set the docs pointer apart from the steps above it.
  n.lines.emplace_back();
  n.lines.emplace_back("Docs:");
  // The copy every run installs beside the other documents; no page that is not shipped.
  n.lines.push_back("  " + (home.empty() ? std::string("$PELLIX_HOME") : home) + "/docs/README.md (providers)");
  return n;
}

// The rows follow a fixed order: single-slot providers, the two OpenAI halves, additional keys,
// then "all". Each target is an id that logoutTargetsFor accepts for the same credentials.
std::vector<logoutItem> logoutItemsFor(const auth::Credentials& creds) {
  std::vector<logoutItem> items;
  // DeepSeek has a slot of its own; it is listed like the others so that the menu shows every
  // credential /logout can clear.
  for (const char* id : {"anthropic", "kimi", "google", "github-copilot", "deepseek"}) {
    const auth::ProviderCreds* pc = auth::BuiltinSlot(creds, id);
    if (pc == nullptr || pc->empty()) continue;
    // One row stands for the whole slot, since doLogout clears such an id in one go. If a key and
    // a subscription are both stored, the row names the key.
    items.push_back({provider::ProviderLabel(id), id, pc->APIKey.empty() ? "subscription" : "apikey"});
  }
  // OpenAI can give two rows, because its key and its token are cleared separately. With both
  // stored and nothing else, the menu shows "openai", "openai-codex" and then "all".
  if (!creds.OpenAI.APIKey.empty()) items.push_back({provider::ProviderLabel("openai"), "openai", "api key"});
  if (creds.OpenAI.OAuth) items.push_back({provider::ProviderLabel("openai-codex"), "openai-codex", "subscription"});
  for (const auto& [id, pc] : creds.AdditionalAPIKeyCreds) {
    if (!pc.APIKey.empty()) items.push_back({provider::ProviderLabel(id), id, "api key"});
  }
  // "all" is added last and only from two rows up; with one row it would do the same as that row.
  if (items.size() > 1) items.push_back({"all", "all", ""});
  return items;
}

// Turns a menu target or a typed name into the ids doLogout clears one after another. An empty
// target counts as "all". No value means unknown, which differs from a known id with nothing
// stored: that one is still returned.
std::optional<std::vector<std::string>> logoutTargetsFor(const std::string& target, const auth::Credentials& creds) {
  const auto& keyIds = auth::APIKeyProviders();
  if (target.empty() || target == "all") {
    std::vector<std::string> out = logoutNames();
    out.insert(out.end(), keyIds.begin(), keyIds.end());
    // Keys of providers defined in the user's models file are stored too; "all" is all.
    for (const auto& [id, pc] : creds.AdditionalAPIKeyCreds) {
      // An additional key may belong to an id that is already in the list, so only new ones are
      // appended.
      if (!contains(out, id)) out.push_back(id);
    }
    return out;
  }
  // A user-defined provider is known only through its stored key. With "acme" among the additional
  // credentials the target "acme" is accepted; without it, and if no built-in list has it, the
  // name is unknown.
  if (contains(logoutNames(), target) || contains(keyIds, target) || creds.AdditionalAPIKeyCreds.contains(target)) {
    return std::vector<std::string>{target};
  }
  return std::nullopt;
}

// Takes the session's lock itself, so callers must not hold it. The redraw is requested after the
// lock is released, because drawing needs the same lock.
void loginModelPiece::setStatusErr(const std::string& text) {
  {
    std::lock_guard lk(s_.mu);
    s_.statusErr = text;
  }
  s_.invalidate();
}

// --- login ---

void loginModelPiece::openLogin(const std::string& home) {
  std::lock_guard lk(s_.mu);
  login.Open(home);
}

// Ends in one of three dialog steps: the setup note, a failed result, or the waiting step with the
// URL. The manager is called before the lock is taken, so a slow start does not hold up a redraw.
void loginModelPiece::startAPIKeyFlow(const std::string& provider) {
  if (auto note = providerSetupInfo(provider, s_.cfg.PellixHome)) {
    std::lock_guard lk(s_.mu);
    login.ShowInfo(note->title, note->lines);
    return;
  }
  // Undoes the switch that doLogout sets after clearing kimi. The result is dropped on purpose: a
  // failure here does not stop the login.
  if (provider == "kimi" && s_.cfg.SetKimiCLIFallbackDisabled) (void)s_.cfg.SetKimiCLIFallbackDisabled(false);
  auth::Manager* m = s_.cfg.AuthManager;
  // A missing manager is turned into an error result, so it takes the same path to the dialog as a
  // start that failed.
  auto url = m != nullptr ? m->StartAPIKey(provider) : base::Result<std::string>(base::Fail("no auth manager configured"));
  std::lock_guard lk(s_.mu);
  if (!url) {
    login.ShowResult(false, url.error().Text());
  } else {
    login.ShowWaiting(*url);
  }
}

void loginModelPiece::startOAuthFlow(const std::string& provider) {
  if (provider == "kimi" && s_.cfg.SetKimiCLIFallbackDisabled) (void)s_.cfg.SetKimiCLIFallbackDisabled(false);
  auth::Manager* m = s_.cfg.AuthManager;
  if (m == nullptr) {
    std::lock_guard lk(s_.mu);
    login.ShowResult(false, "no auth manager configured");
    return;
  }
  // Only failure matters here. The address shown to the user comes from the manual start below,
  // not from this result.
  if (auto started = m->StartOAuth(provider); !started) {
    std::lock_guard lk(s_.mu);
    login.ShowResult(false, started.error().Text());
    return;
  }
  // The paste-the-code variant beside the browser one; for device logins this restarts the login
  // and the manager cancels the first, so the address shown is the live one.
  auto manual = m->StartManualOAuth(provider);
  std::lock_guard lk(s_.mu);
  if (!manual) {
    login.ShowResult(false, manual.error().Text());
  } else {
    login.ShowWaiting(*manual);
  }
}

// Returns at once; the outcome reaches the dialog later. The task keeps its own copies of the code
// and the context but plain pointers to this piece and the manager, so both must outlive it.
void loginModelPiece::submitManualOAuthCode(const std::string& code) {
  auth::Manager* m = s_.cfg.AuthManager;
  if (m == nullptr) return;
  // A placeholder, replaced under the lock by the session's run context, so that the exchange ends
  // with the run.
  base::Context ctx = base::Context::Background();
  {
    std::lock_guard lk(s_.mu);
    ctx = s_.runCtx;
  }
  // The exchange blocks on the network: it runs on a task, and only its failure comes back here
  // (success arrives as the manager's event).
  s_.startTask([this, m, ctx, code] {
    auto res = m->CompleteManualOAuth(ctx, code);
    if (res) return;
    {
      std::lock_guard lk(s_.mu);
      login.ShowResult(false, res.error().Text());
    }
    s_.invalidate();
  });
}

// Works like submitManualOAuthCode: copy the context under the lock, do the slow call on a task
// without it, and take the lock again only to show a failure.
void loginModelPiece::submitAPIKey(const std::string& provider, const std::string& key) {
  auth::Manager* m = s_.cfg.AuthManager;
  if (m == nullptr) return;
  base::Context ctx = base::Context::Background();
  {
    std::lock_guard lk(s_.mu);
    ctx = s_.runCtx;
  }
  // The key is tried against the provider first: on a task, as the code exchange is.
  s_.startTask([this, m, ctx, provider, key] {
    auto res = m->SaveAPIKey(ctx, provider, key);
    if (res) return;
    {
      std::lock_guard lk(s_.mu);
      login.ShowResult(false, res.error().Text());
    }
    s_.invalidate();
  });
}

// Must be called without the session's lock, since each branch takes it. A success rebuilds the
// agent first, then swaps it in, then runs the tool hooks, and shows the result last. Kinds other
// than the three tested are ignored.
void loginModelPiece::handleAuthEvent(const auth::Event& ev) {
  if (ev.Kind == "started") {
    std::lock_guard lk(s_.mu);
    login.ShowWaiting(ev.URL);
  } else if (ev.Kind == "error") {
    std::lock_guard lk(s_.mu);
    login.ShowResult(false, ev.Message);
  } else if (ev.Kind == "success") {
    // The session's own provider is tried first, so logging in to a second provider need not move
    // the session. If "anthropic" is current and still builds, a login to "kimi" leaves the
    // session with what this builder returns.
    auto built = s_.cfg.BuildAgent ? s_.cfg.BuildAgent()
                                   : base::Result<AgentBuild>(base::Fail("no agent builder configured"));
    std::string current;
    {
      std::lock_guard lk(s_.mu);
      current = s_.cfg.Provider;
    }
    // The session's own provider cannot be built (no credential of its own): the session moves
    // to the provider just logged in.
    if ((!built || !built->agent) && s_.cfg.BuildAgentFor && !ev.Provider.empty() && ev.Provider != current) {
      // The first result is replaced only by one that holds an agent. Otherwise it stays, and the
      // message below reports why the session's own provider failed, not the fallback.
      if (auto other = s_.cfg.BuildAgentFor(ev.Provider, ""); other && other->agent) built = std::move(other);
    }
    if (!built || !built->agent) {
      // The credential is stored all the same: the login succeeded, the session has no agent.
      std::lock_guard lk(s_.mu);
      login.ShowResult(true, "no agent: " + (built ? std::string("the builder returned none") : built.error().Text()));
      return;
    }
    {
      // Agent, provider, model and usage change under one lock, so that a redraw never sees the
      // new agent beside the old model name.
      std::lock_guard lk(s_.mu);
      s_.agent = built->agent;
      s_.cfg.Provider = built->provider;
      s_.cfg.Model = built->model;
      // The new agent starts with an empty transcript: its cost and context use start at zero.
      s_.cumUsage = built->agent->Cost();
      s_.lastCtxInput = 0;
      s_.chatCacheValid = false;
      s_.statusErr.clear();
      s_.statusOK = "logged in to " + ev.Provider + " via " + ev.Method;
    }
    // The new agent has not had these tool settings applied, so both hooks run again after the
    // swap. They are called with the lock released; an unset auto-swarm option or a missing
    // telegramActive hook counts as off.
    if (s_.hooks.applyAutoSwarmTool) s_.hooks.applyAutoSwarmTool(s_.cfg.AutoSwarmEnabled.value_or(false));
    if (s_.hooks.applyTelegramTools) {
      s_.hooks.applyTelegramTools(s_.hooks.telegramActive ? s_.hooks.telegramActive() : false);
    }
    std::lock_guard lk(s_.mu);
    login.ShowResult(true, "");
  }
}

// --- logout ---

void loginModelPiece::openLogoutDialog() {
  // Loads the store afresh on each opening and without the lock, so the rows match what is stored
  // now. Trouble is reported in the status line, as there is no dialog to show it in.
  auth::Manager* m = s_.cfg.AuthManager;
  if (m == nullptr) return setStatusErr("no auth manager configured");
  auto creds = m->Store().Load();
  if (!creds) return setStatusErr("read auth store: " + creds.error().Text());
  auto items = logoutItemsFor(*creds);
  {
    std::lock_guard lk(s_.mu);
    // Open refuses an empty list. Having nothing to log out of is reported as good news, and an
    // older error is cleared.
    if (!logout.Open(std::move(items))) {
      s_.statusOK = "no credentials stored; already logged out";
      s_.statusErr.clear();
    }
  }
  s_.invalidate();
}

// Clears each id the target names, and a failure on one does not stop the others. The lock is held
// only to read the current provider and to publish the outcome, not while the store is written.
void loginModelPiece::doLogout(const std::string& target) {
  auth::Manager* m = s_.cfg.AuthManager;
  if (m == nullptr) return setStatusErr("no auth manager configured");
  auth::Store& store = m->Store();
  // What is stored decides which user-defined providers a target names; an unreadable file
  // leaves the built-in names, whose clears then report the read error.
  auth::Credentials creds;
  if (auto loaded = store.Load()) creds = std::move(*loaded);
  const auto targets = logoutTargetsFor(target, creds);
  if (!targets) return setStatusErr("unknown provider: " + target);

  std::string current;
  {
    std::lock_guard lk(s_.mu);
    current = s_.cfg.Provider;
  }
  std::vector<std::string> failures;
  bool currentOut = false;
  for (const auto& id : *targets) {
    base::Result<void> res;
    // The two OpenAI ids share the slot "openai", so each clears only its own half. A plain Clear
    // would take the key and the token together.
    if (id == "openai") {
      res = store.ClearAPIKey("openai");
    } else if (id == "openai-codex") {
      res = store.ClearOAuth("openai");
    } else {
      res = store.Clear(id);
    }
    if (!res) {
      // The id is kept with its error, so that with several targets the status shows which failed,
      // as in "kimi: ...; google: ...".
      failures.push_back(id + ": " + res.error().Text());
      continue;
    }
    // Runs only once the stored credential is gone. Both login flows turn the switch off again for
    // kimi.
    if (id == "kimi" && s_.cfg.SetKimiCLIFallbackDisabled) {
      if (auto k = s_.cfg.SetKimiCLIFallbackDisabled(true); !k) failures.push_back("kimi: " + k.error().Text());
    }
    // Compares exact ids: with "openai" as the current provider, clearing "openai-codex" does not
    // count as leaving it.
    if (id == current) currentOut = true;
  }
  {
    std::lock_guard lk(s_.mu);
    if (!failures.empty()) {
      s_.statusErr = "logout errors: " + join(failures, "; ");
    } else {
      s_.statusErr.clear();
      s_.statusOK = "logged out of " + join(*targets, ", ");
      if (currentOut) {
        // The agent was built for the provider just cleared, so it is dropped. For "kimi" the
        // status then reads "logged out of kimi. type /login to sign back in."
        s_.agent.reset();
        s_.chatCacheValid = false;
        s_.statusOK += ". type /login to sign back in.";
      }
    }
  }
  s_.invalidate();
}

// --- rescue ---

std::optional<std::string> loginModelPiece::rescueReason(const base::Error& err) {
  // The provider found in the error is stored only along with a reason, and it waits there for the
  // next openRescue, because the reason returned here does not carry it.
  auto reason = classifyRescueError(err);
  // Called with `mu` held, just before the dialog is asked for under it.
  if (reason) rescueFailedProvider_ = extractFailedProvider(err);
  return reason;
}

void loginModelPiece::openRescue(const RescueRequest& req) {
  // The provider named by the error itself wins over the one in the request. It is cleared once
  // read, so a later rescue cannot show the provider of an earlier failure.
  const std::string failed = rescueFailedProvider_.empty() ? req.failedProvider : rescueFailedProvider_;
  rescueFailedProvider_.clear();
  rescue.Open(req.model, req.loggedIn, failed, req.failedModel, req.reason, req.prompt);
}

// --- keys ---

bool loginModelPiece::loginKey(const tui::Key& k) {
  // Ctrl+C is handled before the dialog sees the key. The dialog closes under the lock, and the
  // pending login is cancelled after it is released.
  if (k.Kind == tui::KeyCtrlC) {
    {
      std::lock_guard lk(s_.mu);
      login.Close();
    }
    if (s_.cfg.AuthManager != nullptr) s_.cfg.AuthManager->CancelOAuth();
    return false;
  }
  loginDialogAction act;
  {
    std::lock_guard lk(s_.mu);
    // The dialog only reports what was asked. The action is carried out below without the lock,
    // because the flows take it themselves.
    act = login.HandleKey(k);
  }
  // Cancelling comes before any start, so it cannot hit a login begun by the same key.
  if (act.Dismissed && s_.cfg.AuthManager != nullptr) s_.cfg.AuthManager->CancelOAuth();
  if (act.StartAPIKey) startAPIKeyFlow(act.Provider);
  if (act.StartOAuth) startOAuthFlow(act.Provider);
  if (!act.SubmitCode.empty()) submitManualOAuthCode(act.SubmitCode);
  if (!act.SubmitAPIKey.empty()) submitAPIKey(act.Provider, act.SubmitAPIKey);
  return false;
}

bool loginModelPiece::modelKey(const tui::Key& k) {
  modelDialogAction act;
  {
    std::lock_guard lk(s_.mu);
    if (k.Kind == tui::KeyCtrlC) {
      model.Close();
      // Marks the action as closed, so Ctrl+C reaches the closing hook like any other close.
      // Select stays false, and the function returns before any model change.
      act.Close = true;
    } else {
      act = model.HandleKey(k);
    }
  }
  if (act.Close && s_.hooks.modelDialogClosed) s_.hooks.modelDialogClosed();
  if (!act.Select) return false;
  // A quick-model slot waiting for a model takes the choice instead of a switch.
  if (s_.hooks.applyQuickModelSelection && s_.hooks.applyQuickModelSelection(act.Provider, act.Model)) return false;
  (void)swapModel(act.Provider, act.Model, s_.cfg.BuildAgentFor, false);
  return false;
}

bool loginModelPiece::logoutKey(const tui::Key& k) {
  logoutAction act;
  {
    std::lock_guard lk(s_.mu);
    if (k.Kind == tui::KeyCtrlC) {
      logout.Close();
      return false;
    }
    // Only the choice is made under the lock; doLogout takes it again and must run after this
    // block.
    act = logout.HandleKey(k);
  }
  if (act.Select) doLogout(act.Target);
  return false;
}

bool loginModelPiece::rescueKey(const tui::Key& k) {
  if (k.Kind == tui::KeyCtrlC) {
    rescue.Close();
    return false;
  }
  // No session lock here: the rescue dialog locks itself, and the selection is applied after its
  // key handler has returned.
  const rescueDialogAction act = rescue.HandleKey(k);
  if (act.Select) s_.applyRescueSelection(act.Provider, act.Model, act.Prompt);
  return false;
}

// --- installation ---

void attachLoginModel(Interactive& s) {
  // The session owns the piece, while the handlers and hooks below keep a plain pointer to it. The
  // piece must therefore stay in place for as long as they can be called.
  s.loginModel_ = std::make_unique<loginModelPiece>(s);
  loginModelPiece* p = s.loginModel_.get();
  s.SetDialog(DialogSlot::Login, &p->login, [p](const tui::Key& k) { return p->loginKey(k); });
  s.SetDialog(DialogSlot::Model, &p->model, [p](const tui::Key& k) { return p->modelKey(k); });
  s.SetDialog(DialogSlot::Rescue, &p->rescue, [p](const tui::Key& k) { return p->rescueKey(k); });
  s.SetDialog(DialogSlot::Logout, &p->logout, [p](const tui::Key& k) { return p->logoutKey(k); });

  InteractiveHooks& h = s.hooks;
  h.openLogin = [p](const std::string& home) { p->openLogin(home); };
  h.handleAuthEvent = [p](const auth::Event& ev) { p->handleAuthEvent(ev); };
  h.openLogout = [p] { p->openLogoutDialog(); };
  h.doLogout = [p](const std::string& target) { p->doLogout(target); };
  h.openModel = [p](const std::string& preselect) { p->openModelDialog(preselect); };
  h.swapModel = [p, &s](const std::string& provider, const std::string& model, bool rescue) {
    // The builder is picked at each call, so a later change to the configuration takes effect. A
    // rescue prefers its own builder and falls back to the normal one when none is set.
    BuildAgentForFunc builder = s.cfg.BuildAgentFor;
    if (rescue && s.cfg.BuildAgentForRescue) builder = s.cfg.BuildAgentForRescue;
    return p->swapModel(provider, model, builder, rescue);
  };
  h.applySessionSelection = [p](const std::string& path) { p->applySessionSelection(path); };
  h.rescueReason = [p](const base::Error& err) { return p->rescueReason(err); };
  h.openRescue = [p](const RescueRequest& req) { p->openRescue(req); };
}

}  // namespace pellix::modes
