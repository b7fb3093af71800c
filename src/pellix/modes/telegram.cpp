/*
 * Mirrors a running interactive session to a Telegram chat and gives the session's agent two
 * upload tools while the mirror is up. A connect checks for a token and a running daemon on the
 * caller's thread, publishes a new bridge under mu_, then starts it on a separate thread that ends
 * in finishConnect. That step decides under the same lock whether the connect still counts, and
 * only then installs the tools and reports the result. The host object carries traffic the other
 * way, from the bridge into the session's status line, usage figures and prompt queue. Session
 * fields are read or written under the session's own mutex, which is never taken while mu_ is held
 * here.
 */
#include "pellix/modes/telegram.h"

#include "pellix/bot/runner.h"
#include "pellix/bot/telegram.h"
#include "pellix/modes/commands.h"
#include "pellix/modes/interactive.h"
#include "pellix/provider/catalog.h"

namespace pellix::modes {

namespace {

constexpr std::string_view kNotConfigured = "telegram not configured. run `pellix telegram-bot setup` first.";
constexpr std::string_view kImageTool = "telegram_send_image";
constexpr std::string_view kFileTool = "telegram_send_file";

// The inner block ends the lock before invalidate runs, so the redraw request is made without
// holding the session mutex. A success message also clears an old error, whereas setErr leaves
// statusOK as it was.
void setOK(Interactive& iv, const std::string& text) {
  {
    std::lock_guard lk(iv.mu);
    iv.statusOK = text;
    iv.statusErr.clear();
  }
  iv.invalidate();
}

void setErr(Interactive& iv, const std::string& text) {
  {
    std::lock_guard lk(iv.mu);
    iv.statusErr = text;
  }
  iv.invalidate();
}

}  // namespace

// ---- host -----------------------------------------------------------------------------------

void telegramHost::CancelTurn() { iv_.CancelTurn(); }

// "warn" and "error" go to the error line and any other level, including an empty one, goes to the
// OK line. The opposite line is cleared each time, so one message shows at once.
void telegramHost::Notify(const std::string& level, const std::string& text) {
  {
    std::lock_guard lk(iv_.mu);
    if (level == "warn" || level == "error") {
      iv_.statusErr = text;
      iv_.statusOK.clear();
    } else {
      iv_.statusOK = text;
      iv_.statusErr.clear();
    }
  }
  iv_.invalidate();
}

// Copies the session's figures in one locked block so that they belong to the same moment, and
// takes a shared reference to the agent. The agent's queue and the model catalog are then asked
// without the session lock. Queued is the sum of both queues: two prompts waiting in the session
// and one on the agent give 3.
std::string telegramHost::Status() {
  bot::StatusInfo s;
  std::shared_ptr<core::Agent> agent;
  {
    std::lock_guard lk(iv_.mu);
    s.Provider = iv_.cfg.Provider;
    s.Model = iv_.cfg.Model;
    s.CWD = iv_.cfg.CWD;
    s.InputTokens = iv_.cumUsage.input_tokens;
    s.OutputTokens = iv_.cumUsage.output_tokens;
    s.CacheReadTokens = iv_.cumUsage.cache_read_tokens;
    s.CacheWriteTokens = iv_.cumUsage.cache_write_tokens;
    s.CostUSD = iv_.cumUsage.cost_usd;
    s.Subscription = iv_.cfg.AuthMethod == "oauth";
    s.ContextUsed = iv_.lastCtxInput;
    s.Busy = iv_.busy;
    s.Queued = static_cast<int64_t>(iv_.queued.size());
    agent = iv_.agent;
  }
  // Prompts typed or mirrored while a turn runs wait on the agent's own queue.
  if (agent) s.Queued += static_cast<int64_t>(agent->QueuedMessageCount());
  // A model the catalog does not know leaves ContextWindow at its default.
  if (auto m = provider::FindModel(s.Provider, s.Model)) s.ContextWindow = m->context_window;
  return bot::FormatStatus(s);
}

void telegramHost::SubmitOrQueue(const std::string& text, const std::vector<provider::ImageBlock>& images) {
  if (iv_.hooks.submitOrQueue) iv_.hooks.submitOrQueue(text, images);
}

// ---- sender ---------------------------------------------------------------------------------

bool telegramSenderAdapter::Active() { return bridge_ && bridge_->Active(); }

base::Result<void> telegramSenderAdapter::SendImage(const base::Context& ctx, const std::string& path,
                                                    const std::string& caption) {
  if (!bridge_) return base::Fail("telegram bridge is not connected");
  return bridge_->SendImage(ctx, path, caption);
}

base::Result<void> telegramSenderAdapter::SendDocument(const base::Context& ctx, const std::string& path,
                                                       const std::string& caption) {
  if (!bridge_) return base::Fail("telegram bridge is not connected");
  return bridge_->SendDocument(ctx, path, caption);
}

// ---- the piece ------------------------------------------------------------------------------

telegramPiece::telegramPiece(Interactive& iv) : iv_(iv), host_(iv) {}

telegramPiece::~telegramPiece() { stop(); }

// Hands out a counted reference, so callers can use the bridge after mu_ is released even if a
// reconnect or a failed start replaces bridge_ meanwhile.
std::shared_ptr<telegram::Bridge> telegramPiece::bridge() {
  std::lock_guard lk(mu_);
  return bridge_;
}

bool telegramPiece::active() {
  auto b = bridge();
  return b && b->Active();
}

void telegramPiece::send(const std::string& text) {
  if (auto b = bridge()) b->OnUserTyped(text);
}

// The order matters: cancelling first lets a pending start give up, and the join comes after the
// lock is released because finishConnect needs mu_ to finish. The bridge is stopped last, through
// a reference taken earlier, since a failed connect may have reset bridge_ by then.
void telegramPiece::stop() {
  std::shared_ptr<telegram::Bridge> b;
  {
    std::lock_guard lk(mu_);
    connectCtx_.Cancel();
    b = bridge_;
  }
  if (connect_.joinable()) connect_.join();
  if (b) b->Stop();
}

void telegramPiece::waitConnect() {
  if (connect_.joinable()) connect_.join();
}

// An empty list means no readable configuration or no bot token, which openTelegramDialog turns
// into the setup hint. While a connect is still in flight and the bridge is not active, the rows
// are those of a disconnected session.
std::vector<telegramItem> telegramPiece::telegramMenuItems() {
  auto cfg = telegram::LoadConfig(iv_.cfg.PellixHome);
  if (!cfg || cfg->BotToken.empty()) return {};
  if (auto b = bridge(); b && b->Active()) {
    const telegram::State st = b->GetState();
    std::string hint = "active";
    if (!st.Username.empty()) hint += " as @" + st.Username;
    return {{"disconnect", "disconnect", "stop mirroring"}, {"status", "status", hint}};
  }
  return {{"connect", "connect",
           cfg->AllowedUserID != 0 ? "start mirroring dms into this session"
                                   : "awaiting pairing (send /start to the bot once connected)"},
          {"status", "status", "disconnected"}};
}

void telegramPiece::openTelegramDialog() {
  std::vector<telegramItem> rows = telegramMenuItems();
  if (rows.empty()) {
    setErr(iv_, std::string(kNotConfigured));
    return;
  }
  dialog.Open(std::move(rows));
  iv_.invalidate();
}

bool telegramPiece::onKey(const tui::Key& k) {
  if (k.Kind == tui::KeyCtrlC) {
    dialog.Close();
  } else if (const telegramAction a = dialog.HandleKey(k); a.Select) {
    doTelegram(a.Action);
  }
  iv_.invalidate();
  return false;
}

void telegramPiece::doTelegram(const std::string& action) {
  if (action == "connect") return telegramConnect();
  if (action == "disconnect") return telegramDisconnect();
  if (action == "status") return telegramStatus();
  setErr(iv_, "unknown telegram action: " + action + " (use connect, disconnect, or status)");
}

void telegramPiece::telegramConnect() {
  bool connecting = false, connected = false;
  {
    // Both facts are read under one lock but acted on after it, because setOK takes the session
    // mutex.
    std::lock_guard lk(mu_);
    connecting = connecting_;
    connected = bridge_ && bridge_->Active();
  }
  // The connect in flight reports its own outcome.
  if (connecting) return setOK(iv_, "telegram connecting");
  if (connected) return setOK(iv_, "telegram already connected");
  const std::string home = iv_.cfg.PellixHome;
  auto cfg = telegram::LoadConfig(home);
  if (!cfg) return setErr(iv_, "telegram: " + cfg.error().Text());
  if (cfg->BotToken.empty()) {
    return setErr(iv_, "telegram: no bot token configured. run `pellix telegram-bot setup` first.");
  }
  if (const auto [pid, running] = telegram::IsRunning(home); running && pid > 0) {
    return setErr(iv_, "telegram: bot daemon already running (pid " + std::to_string(pid) +
                           "). stop it with `pellix telegram-bot stop` first.");
  }
  // An unpaired bot is claimed only with the one-time code shown here, never by whoever writes
  // to it first.
  std::string code;
  if (cfg->AllowedUserID == 0) {
    auto c = telegram::CurrentPairingCode(home);
    if (!c) return setErr(iv_, "telegram: pairing code: " + c.error().Text());
    code = *c;
  }

  auto b = std::make_shared<telegram::Bridge>();
  b->client = std::shared_ptr<telegram::Client>(telegram::NewClient(cfg->BotToken));
  b->config = *cfg;
  // The callbacks own a copy of the home path, as they outlive this call.
  b->save = [home](const telegram::Config& c) { return telegram::SaveConfig(home, c); };
  b->check_code = [home](std::string_view offered) { return telegram::ConsumePairingCode(home, offered); };
  // A plain pointer to a member of this object, so the bridge must be stopped before the piece is
  // destroyed; the destructor sees to that.
  b->host = &host_;
  b->start_timeout = connectTimeout;

  base::Context runCtx = base::Context::Background();
  {
    std::lock_guard lk(iv_.mu);
    runCtx = iv_.runCtx;
  }
  // Derived from the session's run context, so the connect ends with the session, yet
  // telegramDisconnect can cancel it alone.
  const base::Context ctx = base::Context::WithCancel(runCtx);
  std::shared_ptr<telegram::Bridge> previous;  // stopped already; let go outside the lock
  {
    // Everything is published before the thread starts, so a disconnect arriving right away finds
    // connecting_ set and the matching context to cancel.
    std::lock_guard lk(mu_);
    previous = std::move(bridge_);
    bridge_ = b;
    connecting_ = true;
    connectCtx_ = ctx;
  }
  setOK(iv_, "telegram connecting");
  // connecting_ was false above, so an earlier task has already passed its locked section; it is
  // joined before its handle is reused. mu_ must not be held here.
  if (connect_.joinable()) connect_.join();
  connect_ = std::jthread(
      [this, b, ctx, cwd = iv_.cfg.CWD, code] { finishConnect(b, ctx, cwd, code); });
}

void telegramPiece::finishConnect(const std::shared_ptr<telegram::Bridge>& b, const base::Context& ctx,
                                  const std::string& cwd, const std::string& code) {
  auto started = b->Start(ctx);
  bool withdrawn = false;
  {
    std::lock_guard lk(mu_);
    connecting_ = false;
    // Cancellation happens under mu_ while connecting_ is true, so a disconnect is either seen
    // here or arrives after the flag is cleared and takes the ordinary path. Being withdrawn is
    // tested before failure, so a cancelled start is not reported as an error.
    withdrawn = ctx.Done() || bridge_ != b;
    if (!started && bridge_ == b) bridge_.reset();
  }
  if (withdrawn) {
    // Disconnected (or the session ended) while the Bot API was being asked.
    b->Stop();
    return;
  }
  if (!started) return setErr(iv_, "telegram connect failed: " + started.error().Text());
  applyTools(true, cwd);
  const telegram::State st = b->GetState();
  std::string text = "telegram connected";
  if (!st.Username.empty()) text += " as @" + st.Username;
  if (st.PairedID == 0) text += " — send /start " + code + " to the bot from your phone to claim it";
  setOK(iv_, text);
}

// For a connect in flight, cancelling and joining is enough: finishConnect sees the cancelled
// context, stops the bridge and returns before adding tools. An established bridge is stopped here
// and its tools are removed.
void telegramPiece::telegramDisconnect() {
  std::shared_ptr<telegram::Bridge> b;
  bool wasConnecting = false;
  {
    std::lock_guard lk(mu_);
    wasConnecting = connecting_;
    if (connecting_) connectCtx_.Cancel();
    b = bridge_;
  }
  if (wasConnecting) {
    if (connect_.joinable()) connect_.join();
    return setOK(iv_, "telegram disconnected");
  }
  if (!b || !b->Active()) return setOK(iv_, "telegram already disconnected");
  b->Stop();
  applyTelegramTools(false);
  setOK(iv_, "telegram disconnected");
}

// Checks in order of precedence: this session's bridge, then a background daemon, then the stored
// configuration. An unreadable configuration is reported the same way as a missing token.
void telegramPiece::telegramStatus() {
  if (auto b = bridge(); b && b->Active()) {
    const telegram::State st = b->GetState();
    std::string text = "telegram: connected (tui bridge)";
    if (!st.Username.empty()) text += " as @" + st.Username;
    text += st.PairedID != 0 ? " - paired with user " + std::to_string(st.PairedID) : " - awaiting pairing";
    return setOK(iv_, text);
  }
  const std::string home = iv_.cfg.PellixHome;
  if (const auto [pid, running] = telegram::IsRunning(home); running && pid > 0) {
    return setOK(iv_, "telegram: background daemon running (pid " + std::to_string(pid) +
                          ") - /telegram connect won't work until you stop it");
  }
  auto cfg = telegram::LoadConfig(home);
  if (cfg && !cfg->BotToken.empty()) {
    std::string text = "telegram: disconnected";
    if (!cfg->BotUsername.empty()) text += " (@" + cfg->BotUsername + " ready to connect)";
    return setOK(iv_, text);
  }
  setOK(iv_, "telegram: not configured. run `pellix telegram-bot setup` first.");
}

void telegramPiece::applyTelegramTools(bool on) { applyTools(on, iv_.cfg.CWD); }

// Edits a local registry and installs it with one SetTools call. Both tools are removed first even
// when turning on, so repeated calls leave one of each, and the new ones hold a sender bound to
// the current bridge rather than an earlier one. Without an agent nothing happens.
void telegramPiece::applyTools(bool on, const std::string& cwd) {
  std::shared_ptr<core::Agent> agent = iv_.Agent();
  if (!agent) return;
  core::Registry next = agent->Tools();
  next.Remove(kImageTool);
  next.Remove(kFileTool);
  if (on) {
    auto sender = std::make_shared<telegramSenderAdapter>(bridge());
    auto image = std::make_shared<tools::TelegramSendImageTool>();
    image->cwd = cwd;
    image->sandbox = iv_.cfg.Sandbox;
    image->sender = sender;
    auto file = std::make_shared<tools::TelegramSendFileTool>();
    file->cwd = cwd;
    file->sandbox = iv_.cfg.Sandbox;
    file->sender = sender;
    next.Set(std::string(kImageTool), image);
    next.Set(std::string(kFileTool), file);
  }
  agent->SetTools(std::move(next));
}

}  // namespace pellix::modes
