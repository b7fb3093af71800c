// Switching models (in place, or by rebuilding the agent around the same conversation) and
// resuming a session chosen in the session dialog.
#include "pellix/modes/login_model.h"
#include "pellix/provider/catalog.h"

namespace pellix::modes {

namespace {
// The transcript is laid out from its last this many messages until the user scrolls up.
constexpr int kResumeTail = 80;
}  // namespace

void loginModelPiece::openModelDialog(const std::string& preselect) {
  std::vector<std::string> providers;
  if (s_.cfg.LoggedInProviders) providers = s_.cfg.LoggedInProviders();
  {
    std::lock_guard lk(s_.mu);
    // The provider the agent runs on has a credential, even when it is a key given only for this
    // run (--api-key) and so unknown to the stored-credential lookup.
    if (s_.agent && !s_.cfg.Provider.empty()) providers.push_back(s_.cfg.Provider);
    model.Open(preselect.empty() ? s_.cfg.Model : preselect, providers);
  }
  s_.invalidate();
}

bool loginModelPiece::swapModel(const std::string& prov, const std::string& id, const BuildAgentForFunc& builder,
                                bool rescue) {
  if (id.empty()) return false;
  auto row = provider::FindModel(prov, id);
  if (!row) {
    setStatusErr(row.error().message());
    return false;
  }
  // A rebuilt agent would miss what a running turn still adds: a rebuild waits for the turn to
  // end. The in-place switch reaches a running turn at its next model call.
  const auto refuseBusy = [this] {
    s_.statusErr = "model: a turn is running; switch when it has finished (esc cancels it)";
    s_.statusOK.clear();
  };
  std::optional<std::string> inPlaceProvider;
  bool busy = false;
  {
    std::lock_guard lk(s_.mu);
    busy = s_.busy;
    if (!rescue && s_.agent && row->provider == s_.cfg.Provider) {
      s_.cfg.Model = row->id;
      s_.agent->SwitchModel(row->id);
      if (!busy) s_.agent->model = row->id;  // between runs it may be set directly
      s_.statusOK = "model: " + row->id;
      s_.statusErr.clear();
      inPlaceProvider = s_.cfg.Provider;
    } else if (busy) {
      refuseBusy();
    }
  }
  if (inPlaceProvider) {
    if (s_.cfg.PersistModel) s_.cfg.PersistModel(*inPlaceProvider, row->id);
    s_.invalidate();
    return true;
  }
  if (busy) {
    s_.invalidate();
    return false;
  }
  if (!builder) {
    setStatusErr("cannot switch provider: no builder configured");
    return false;
  }
  std::vector<provider::Message> msgs;
  provider::Usage cost;
  if (auto old = s_.Agent()) {
    msgs = old->Messages();
    cost = old->Cost();
  }
  auto built = builder(row->provider, row->id);
  if (!built || !built->agent) {
    setStatusErr(built ? "cannot switch provider: the builder returned no agent" : built.error().message());
    return false;
  }
  if (!msgs.empty()) built->agent->SetMessages(std::move(msgs));
  built->agent->SeedCost(cost);
  {
    std::lock_guard lk(s_.mu);
    if (s_.busy) {
      // A job started while the agent was being built; it keeps the agent it runs on.
      refuseBusy();
      s_.invalidate();
      return false;
    }
    s_.agent = built->agent;
    s_.cfg.Provider = built->provider;
    s_.cfg.Model = built->model;
    s_.chatCacheValid = false;
    s_.statusOK = rescue ? "rescue retry: switched to " + built->provider + " / " + built->model +
                               " (ignored --api-key / --base-url)"
                         : "switched to " + built->provider + " / " + built->model;
    s_.statusErr.clear();
  }
  if (s_.hooks.applyAutoSwarmTool) s_.hooks.applyAutoSwarmTool(s_.cfg.AutoSwarmEnabled.value_or(false));
  if (s_.hooks.applyTelegramTools) {
    s_.hooks.applyTelegramTools(s_.hooks.telegramActive ? s_.hooks.telegramActive() : false);
  }
  if (s_.cfg.PersistModel) s_.cfg.PersistModel(built->provider, built->model);
  s_.invalidate();
  return true;
}

void loginModelPiece::applySessionSelection(const std::string& path) {
  if (!s_.cfg.LoadSession) return setStatusErr("session loading is not wired in this build");
  {
    std::lock_guard lk(s_.mu);
    if (s_.sessionLoading) {
      s_.statusErr = "already resuming a session";
      s_.invalidate();
      return;
    }
  }
  // The load replaces the agent's transcript: a running turn would keep writing into the one it
  // started with, so it is cancelled and waited for first, as /clear and /model do.
  if (!s_.cancelAndWaitForIdle()) {
    {
      std::lock_guard lk(s_.mu);
      s_.statusErr = "resume: the current turn did not stop; try again";
      s_.statusOK.clear();
    }
    s_.invalidate();
    return;
  }
  {
    std::lock_guard lk(s_.mu);
    if (s_.sessionLoading || s_.busy) {
      s_.statusErr = s_.sessionLoading ? "already resuming a session"
                                        : "resume: the current turn did not stop; try again";
      s_.invalidate();
      return;
    }
    s_.sessionLoading = true;
    s_.statusOK = "resuming session: " + path;
    s_.statusErr.clear();
  }
  s_.invalidate();
  s_.startTask([this, path] {
    auto res = s_.cfg.LoadSession(path);
    std::shared_ptr<core::Agent> a;
    base::Context ctx = base::Context::Background();
    {
      std::lock_guard lk(s_.mu);
      s_.sessionLoading = false;
      if (!res) {
        s_.statusErr = res.error().message();
        s_.statusOK.clear();
        s_.pendingSessionWarning.clear();
      } else {
        s_.statusOK = "resumed session: " + path;
        s_.statusErr = std::exchange(s_.pendingSessionWarning, std::string());
        s_.parkedTurn = 0;
        s_.parkedTotal = 0;
        s_.scrollOffset = 0;
        s_.prevChatLen = 0;
        s_.prevChatCols = 0;
        s_.extNotes.clear();
        s_.view.InvalidateRenderCache();
        s_.chatCacheValid = false;
        if (s_.agent) {
          s_.view.Messages = s_.agent->Messages();
          s_.cumUsage = s_.agent->Cost();
          const provider::Usage last = s_.agent->LastTurnUsage();
          s_.lastCtxInput = 0;
          if (last.input_tokens > 0 || last.cache_read_tokens > 0 || last.cache_write_tokens > 0) {
            s_.lastCtxInput = last.input_tokens + last.cache_read_tokens + last.cache_write_tokens;
          }
          s_.view.TailLimit = static_cast<int>(s_.view.Messages.size()) > kResumeTail ? kResumeTail : 0;
        }
      }
      a = s_.agent;
      ctx = s_.runCtx;
    }
    s_.invalidate();
    // Prompts sent while the session loaded waited in the agent's queue.
    if (a && a->QueuedMessageCount() > 0) s_.startContinue(ctx);
  });
}

}  // namespace pellix::modes
