#include "pellix/modes/interactive.h"

#include <thread>
#include <utility>

#include "base/text.h"
#include "pellix/modes/prompt_input.h"
#include "pellix/modes/session_ops.h"
#include "pellix/modes/settings.h"
#include "pellix/modes/telegram.h"
#include "pellix/modes/side_dialogs.h"
#include "pellix/modes/login_model.h"
#include "pellix/modes/swarm_slash.h"
#include "pellix/provider/auth/login_manager.h"
#include "pellix/tools/sandbox.h"
#include "pellix/tui/images.h"
#include "pellix/tui/input_layout.h"

namespace pellix::modes {

namespace {

using namespace std::chrono_literals;

constexpr auto kFrameInterval = 16ms;
constexpr auto kTickInterval = 120ms;
constexpr auto kWelcomeVersionFor = 1500ms;
constexpr auto kCtrlCExitWindow = 2s;
constexpr auto kPacerInterval = 16ms;
// How long one wait for input lasts before the key reader looks whether it should stop.
constexpr auto kReaderPoll = 100ms;
// The transcript is laid out from its last this many messages until the user scrolls up.
constexpr int kTailStep = 80;

tui::Renderer makeRenderer(const InteractiveConfig& cfg) {
  tui::RenderWriter out;
  if (cfg.Terminal != nullptr) out = tui::TerminalWriter(*cfg.Terminal);
  // NewRenderer keeps the scrollback exactly when TERM_PROGRAM is "vscode".
  return tui::NewRenderer(std::move(out), cfg.Theme);
}

std::string promptGlyph(const tui::Theme& theme) { return theme.FG256(theme.Accent, "▌ "); }

}  // namespace

std::string terminalSetupSequence() {
  std::string s;
  s += "\x1b[?2004h";       // bracketed paste on
  s += "\x1b[>1u";          // keyboard enhancement level 1 pushed
  s += "\x1b[>4;2m";        // modified keys, level 2
  s += "\x1b[r";            // whole-screen scroll region
  s += tui::DeleteImagesSequence();  // every inline image deleted
  s += "\x1b[2J";           // clear the screen
  s += "\x1b[3J";           // and the scrollback
  s += tui::MoveTo(1, 1);
  return s;
}

Interactive::Interactive(InteractiveConfig c)
    : cfg(std::move(c)),
      ed(tui::NewEditor(promptGlyph(cfg.Theme))),
      rend(makeRenderer(cfg)),
      spin(cfg.Theme, [this] { return clock_->Now(); }),
      confirmDialog([this] { return clock_->Now(); }),
      clock_(cfg.Clock),
      queue_(std::make_shared<LoopQueue>()),
      confirmer_(std::make_shared<confirmLink>()) {
  if (clock_ == nullptr) {
    ownClock_ = std::make_unique<tui::RealLoopClock>();
    clock_ = ownClock_.get();
  }
  confirmer_->s = this;
  dialogs_[static_cast<size_t>(DialogSlot::Confirm)] = DialogEntry{&confirmDialog, [this](const tui::Key& k) {
                                                                      (void)confirmDialog.HandleKey(k);
                                                                      return false;
                                                                    }};

  view.Theme = cfg.Theme;
  view.ImageProto = effectiveImageProtocol(cfg);
  view.FlatTools = cfg.FlatTools;
  view.CompactUser = cfg.CompactUser;
  view.CompactMode = cfg.CompactMode.value_or(false);

  if (cfg.Agent) {
    agent = cfg.Agent;
    view.Messages = agent->Messages();
    cumUsage = agent->Cost();
    const provider::Usage last = agent->LastTurnUsage();
    if (last.input_tokens > 0 || last.cache_read_tokens > 0 || last.cache_write_tokens > 0) {
      lastCtxInput = last.input_tokens + last.cache_read_tokens + last.cache_write_tokens;
    }
    if (static_cast<int>(view.Messages.size()) > kTailStep) view.TailLimit = kTailStep;
  }
}

Interactive::~Interactive() {
  // The mirror's polling task calls into the session: it ends before anything else goes.
  if (hooks.stopTelegram) hooks.stopTelegram();
  detachSwarmConsole(*this);
  {
    std::lock_guard lk(tasksMu_);
    closing_ = true;
  }
  closeConfirmations();
  CancelTurn();
  if (hooks.closing) hooks.closing();
  {
    // Waits for a question in flight, which the close above has answered.
    std::lock_guard lk(confirmer_->mu);
    confirmer_->s = nullptr;
  }
  // Tasks may still start follow-ups while they finish; go() refuses them now.
  WaitTasks();
}

std::unique_ptr<Interactive> NewInteractive(InteractiveConfig cfg) {
  auto it = std::make_unique<Interactive>(std::move(cfg));
  // Each piece of the mode installs its hooks and dialogs here.
  attachSessions(*it);
  attachPromptInput(*it);
  attachSettingsAndTelegram(*it);
  attachSideDialogs(*it);
  attachLoginModel(*it);
  attachSwarmConsole(*it);
  return it;
}

std::shared_ptr<core::Agent> Interactive::Agent() {
  std::lock_guard lk(mu);
  return agent;
}

void Interactive::SetDialog(DialogSlot slot, Dialog* dialog, std::function<bool(const tui::Key&)> onKey) {
  std::lock_guard lk(mu);
  dialogs_[static_cast<size_t>(slot)] = DialogEntry{dialog, std::move(onKey)};
}

Dialog* Interactive::openDialog(DialogSlot* slot) {
  for (int i = 0; i < kDialogSlots; ++i) {
    Dialog* d = dialogs_[static_cast<size_t>(i)].dialog;
    if (d != nullptr && d->Active()) {
      if (slot != nullptr) *slot = static_cast<DialogSlot>(i);
      return d;
    }
  }
  return nullptr;
}

void Interactive::invalidate() { queue_->TryPushRedraw(); }

void Interactive::post(std::function<void()> fn) { queue_->Push(CallEvent{std::move(fn)}); }

void Interactive::armCtrlCExit() {
  std::lock_guard lk(mu);
  lastCtrlC = clock_->Now();
}

bool Interactive::ctrlCExitArmed() {
  std::lock_guard lk(mu);
  return lastCtrlC.has_value() && clock_->Now() - *lastCtrlC <= kCtrlCExitWindow;
}

void Interactive::clearFileSuggestQuery() {
  const std::string value = ed.Value();
  const size_t at = value.rfind('@');
  if (at == std::string::npos) return;
  ed.SetValue(value.substr(0, at + 1));
}

void Interactive::applyInputCursorColor() {
  if (cfg.Terminal == nullptr) return;
  (void)cfg.Terminal->Write(tui::CursorColor256(15) + "\x1b[1 q");
}

bool Interactive::handleKey(const tui::Key& k) {
  if (k.Kind != tui::KeyCtrlC) {
    std::lock_guard lk(mu);
    if (lastCtrlC) {
      lastCtrlC.reset();
      if (statusOK.starts_with("input cleared") || statusOK.starts_with("press ctrl+c")) statusOK.clear();
    }
  }
  // The dialog that sees the key is the one drawn: the same slot order serves both, so a key
  // never reaches a dialog hidden under another one, nor the editor behind a visible one.
  std::function<bool(const tui::Key&)> onKey;
  bool dialogOpen = false;
  {
    std::lock_guard lk(mu);
    DialogSlot slot{};
    if (openDialog(&slot) != nullptr) {
      dialogOpen = true;
      onKey = dialogs_[static_cast<size_t>(slot)].onKey;
    }
  }
  if (dialogOpen) return onKey ? onKey(k) : false;
  return dispatchKey(k);
}

bool Interactive::animating() {
  bool b = false;
  {
    std::lock_guard lk(mu);
    b = busy;
  }
  return b || (hooks.dialogAnimating && hooks.dialogAnimating()) || (hooks.swarmTickRefresh && hooks.swarmTickRefresh());
}

void Interactive::throttledRedraw() {
  const tui::LoopTime now = clock_->Now();
  if (lastRedraw_ && now - *lastRedraw_ < kFrameInterval) {
    if (redrawPending_) return;
    redrawPending_ = true;
    if (throttleTimer_) clock_->Stop(*throttleTimer_);
    const auto wait = kFrameInterval - (now - *lastRedraw_);
    throttleTimer_ = clock_->AfterFunc(wait, [q = queue_] { q->TryPushRedraw(); });
    return;
  }
  if (throttleTimer_) {
    clock_->Stop(*throttleTimer_);
    throttleTimer_.reset();
  }
  redrawPending_ = false;
  lastRedraw_ = now;
  redraw();
}

void Interactive::onTick() {
  if (throttleTimer_) {
    clock_->Stop(*throttleTimer_);
    throttleTimer_.reset();
  }
  if (redrawPending_) {
    redrawPending_ = false;
    lastRedraw_ = clock_->Now();
    redraw();
  }
  if (animating()) throttledRedraw();
}

void Interactive::keyReader(std::stop_token st) {
  tui::Terminal* t = cfg.Terminal;
  // Waits in short steps so that the session can end the reader; no byte is lost between them.
  tui::ByteFunc read = [t, st]() -> base::Result<unsigned char> {
    while (!st.stop_requested()) {
      auto b = t->PeekByteTimeout(kReaderPoll);
      if (!b) return base::Fail(b.error());
      if (b->has_value()) return **b;
    }
    return base::Fail("key reader stopped");
  };
  tui::PeekFunc peek = [t](tui::Duration d) { return t->PeekByteTimeout(d); };
  tui::Reader reader(std::move(read), std::move(peek));
  while (!st.stop_requested()) {
    auto k = reader.Read();
    if (!k) return;
    if (!queue_->PushKey(std::move(*k))) return;
  }
}

base::Result<void> Interactive::Run(const base::Context& ctx) {
  runCtx = ctx;
  tui::Terminal* term = cfg.Terminal;
  // Nobody answers once the session has ended: questions asked later are denied at once.
  const auto withdraw = [this] { closeConfirmations(); };
  if (term == nullptr) {
    withdraw();
    return base::Fail("interactive: no terminal");
  }
  auto restore = term->EnterRaw();
  if (!restore) {
    withdraw();
    return base::Fail(restore.error());
  }
  (void)term->Write(terminalSetupSequence());
  if (const std::string report = tui::ReportCWD(cfg.CWD); !report.empty()) (void)term->Write(report);
  applyInputCursorColor();

  // Everything this run starts stops with `runScope`: the forwarders, the key reader, the pacer.
  const base::Context runScope = base::Context::WithCancel(ctx);
  tui::LoopTicker pacer(*clock_, kPacerInterval, [this] {
    if (paceStreamStep()) invalidate();
  });

  {
    std::lock_guard lk(mu);
    const tui::TermSize size = term->Size();
    rend.Resize(size.Width, size.Height);
  }
  // The terminal may call this from any task and keeps it past the session, so it only asks the
  // loop for a resize frame while the session runs.
  struct ResizeLink {
    std::mutex mu;
    std::shared_ptr<LoopQueue> q;
  };
  auto link = std::make_shared<ResizeLink>();
  link->q = queue_;
  term->OnResize([weak = std::weak_ptr<ResizeLink>(link)] {
    auto l = weak.lock();
    if (!l) return;
    std::lock_guard lk(l->mu);
    if (l->q) l->q->Push(ResizeEvent{});
  });

  if (!cfg.InitialInput.empty()) ed.SetValue(cfg.InitialInput);
  {
    std::lock_guard lk(mu);
    welcomeStart = clock_->Now();
  }
  const uint64_t welcomeTimer = clock_->AfterFunc(kWelcomeVersionFor, [q = queue_] { q->TryPushRedraw(); });

  std::shared_ptr<core::Agent> a = Agent();
  if (a && !a->Messages().empty()) scrollToBottom();
  if (!a) {
    {
      std::lock_guard lk(mu);
      statusErr = "not logged in. pick a login method below or press esc to dismiss.";
    }
    if (hooks.openLogin) hooks.openLogin(cfg.PellixHome);
  } else if (!cfg.InitialInput.empty()) {
    (void)handleKey(tui::Key{.Kind = tui::KeyEnter});
  }

  std::jthread reader([this](std::stop_token st) { keyReader(st); });
  base::TaskGroup forwarders;
  if (cfg.AuthManager != nullptr) {
    auto events = cfg.AuthManager->Events();
    forwarders.Go([events, runScope, q = queue_] {
      while (auto ev = events->Receive(runScope)) q->Push(AuthEvent{std::move(*ev)});
    });
  }
  // A value (or the close) already waiting is taken at once; otherwise a task waits for it.
  if (auto ch = cfg.UpdateInfoChan) {
    if (auto v = ch->TryReceive(); v || ch->Closed()) {
      queue_->Push(UpdateEvent{std::move(v)});
    } else {
      forwarders.Go([ch, runScope, q = queue_] {
        auto got = ch->Receive(runScope);
        if (!runScope.Done()) q->Push(UpdateEvent{std::move(got)});
      });
    }
  }
  if (auto ch = cfg.ChangelogChan) {
    if (auto v = ch->TryReceive(); v || ch->Closed()) {
      queue_->Push(ChangelogEvent{std::move(v)});
    } else {
      forwarders.Go([ch, runScope, q = queue_] {
        auto got = ch->Receive(runScope);
        if (!runScope.Done()) q->Push(ChangelogEvent{std::move(got)});
      });
    }
  }
  tui::LoopTicker tick(*clock_, kTickInterval, [q = queue_] { q->Push(TickEvent{}); });
  const uint64_t doneCB = ctx.OnDone([q = queue_] { q->Push(DoneEvent{}); });
  queue_->TryPushRedraw();

  base::Result<void> result;
  bool running = true;
  while (running) {
    LoopEvent ev = queue_->Pop();
    if (std::holds_alternative<DoneEvent>(ev)) {
      const auto err = ctx.Err();
      result = base::Fail(err.value_or(base::Error("context canceled")));
      running = false;
    } else if (auto* key = std::get_if<KeyEvent>(&ev)) {
      bool quit = handleKey(key->key);
      while (!quit) {
        auto more = queue_->TryPopKey();
        if (!more) break;
        quit = handleKey(*more);
      }
      if (quit) {
        running = false;
      } else {
        invalidate();
      }
    } else if (auto* auth = std::get_if<AuthEvent>(&ev)) {
      if (hooks.handleAuthEvent) hooks.handleAuthEvent(auth->event);
      invalidate();
    } else if (auto* up = std::get_if<UpdateEvent>(&ev)) {
      if (up->info && up->info->Available) {
        {
          std::lock_guard lk(mu);
          updateInfo = *up->info;
        }
        invalidate();
      }
    } else if (auto* cl = std::get_if<ChangelogEvent>(&ev)) {
      if (cl->payload && !cl->payload->Body.empty()) {
        ChangelogPayload p = *cl->payload;
        p.Body = std::string(base::text::TrimSpace(p.Body));
        if (hooks.openChangelog) hooks.openChangelog(p);
        invalidate();
      }
    } else if (std::holds_alternative<RedrawEvent>(ev)) {
      throttledRedraw();
    } else if (std::holds_alternative<TickEvent>(ev)) {
      onTick();
    } else if (auto* call = std::get_if<CallEvent>(&ev)) {
      if (call->fn) call->fn();
      invalidate();
    } else if (std::holds_alternative<ResizeEvent>(ev)) {
      {
        std::lock_guard lk(mu);
        const tui::TermSize size = term->Size();
        rend.Resize(size.Width, size.Height);
      }
      redraw();
    }
  }

  // Tear-down, last arranged first.
  tick.Stop();
  (void)term->Write(tui::terminalRestoreSequence());
  {
    // The shell's prompt goes under the transcript, not over it.
    std::lock_guard lk(mu);
    rend.Leave();
  }
  if (hooks.stopTelegram) hooks.stopTelegram();
  (void)(*restore)();
  withdraw();

  ctx.RemoveCallback(doneCB);
  runScope.Cancel();
  pacer.Stop();
  clock_->Stop(welcomeTimer);
  if (throttleTimer_) clock_->Stop(*throttleTimer_);
  {
    std::lock_guard lk(link->mu);
    link->q.reset();
  }
  queue_->Close();
  reader.request_stop();
  reader.join();
  forwarders.Wait();
  return result;
}

}  // namespace pellix::modes
