// The session's own key bindings, once no dialog took the key: quick models, cancelling and
// exiting, scrolling, the suggesters, the editor, and what a submitted line turns into.
#include "base/text.h"
#include "pellix/modes/commands.h"
#include "pellix/modes/interactive.h"
#include "pellix/modes/settings.h"

namespace pellix::modes {

namespace {
constexpr int kScrollStep = 3;
// A second ctrl+c counts as confirmation up to and including two seconds after the first.
constexpr auto kExitWindow = std::chrono::seconds(2);
}  // namespace

// The return value means "quit the session", while *handled says whether the key was consumed.
// Cases that return leave handled true; cases that break out of the switch reach the end, where it
// is set to false and dispatchKey offers the key to the suggesters and the editor.
bool Interactive::sessionKey(const tui::Key& k, bool* handled) {
  *handled = true;
  const std::string input = ed.Value();
  const SuggestKind sk = hooks.suggesterShowing ? hooks.suggesterShowing(input) : SuggestKind::None;
  switch (k.Kind) {
    case tui::KeyEscape: {
      if (sk != SuggestKind::None) break;
      bool cancel = false;
      {
        std::lock_guard lk(mu);
        const bool shellDone = !shellBlock.empty() && !shellRunning;
        // Escape clears one layer per press: notes and finished shell output go first, and a
        // running turn is cancelled by a later press. A shell block that is still running is kept.
        if (!helpBlock.empty() || !extNotes.empty() || shellDone) {
          helpBlock.clear();
          extNotes.clear();
          if (shellDone) shellBlock.clear();
          return false;
        }
        // Decided under mu but acted on once the lock is released, so CancelTurn does not run with
        // mu held.
        cancel = busy && cancelTurn;
      }
      if (cancel) {
        CancelTurn();
        return false;
      }
      break;
    }
    case tui::KeyUp: {
      // Alt+Up takes a waiting message back for editing, asking the agent's queue first and then
      // the newest entry of the local one. The message replaces the editor's content. With both
      // queues empty the key goes on as a plain upward move.
      if (k.Alt) {
        std::optional<std::string> back;
        {
          std::lock_guard lk(mu);
          if (agent) back = agent->PopQueuedMessage();
          if (!back && !queued.empty()) {
            back = queued.back();
            queued.pop_back();
          }
        }
        if (back) {
          ed.SetValue(*back);
          inputHistoryIndex = -1;
          return false;
        }
      }
      if (sk != SuggestKind::None) break;
      // Up is offered in turn to the editor, the input history and the chat scroll. Holding Alt
      // skips the history step.
      if (!ed.MoveVertical(-1)) {
        if (k.Alt || !(hooks.inputHistoryKey && hooks.inputHistoryKey(k))) scrollBy(kScrollStep);
      }
      return false;
    }
    case tui::KeyDown: {
      if (sk != SuggestKind::None) break;
      if (!ed.MoveVertical(1)) {
        if (k.Alt || !(hooks.inputHistoryKey && hooks.inputHistoryKey(k))) {
          bool up = false;
          {
            std::lock_guard lk(mu);
            // A zero offset leaves nothing further down to scroll to, so the step is skipped.
            up = scrollOffset > 0;
          }
          if (up) scrollBy(-kScrollStep);
        }
      }
      return false;
    }
    case tui::KeyPageUp:
    case tui::KeyPageDown:
      // The slash suggester takes the paging keys for itself; with another suggester showing, they
      // still scroll the chat.
      if (sk == SuggestKind::Slash) break;
      scrollBy(k.Kind == tui::KeyPageUp ? chatPage() : -chatPage());
      return false;
    case tui::KeyCtrlC: {
      std::shared_ptr<core::Agent> a;
      {
        std::lock_guard lk(mu);
        if (sessionLoading) return true;
        // Presses at 0 s and 1.5 s during a turn quit; presses at 0 s and 3 s merely arm the exit
        // again.
        const bool armed = lastCtrlC && clock_->Now() - *lastCtrlC <= kExitWindow;
        if (busy) {
          if (armed) return true;
          statusOK = "press ctrl+c again to exit, esc to cancel the turn";
          statusErr.clear();
          lastCtrlC = clock_->Now();
          return false;
        }
        a = agent;
      }
      // The agent is asked through a shared_ptr copy taken under mu, which keeps it alive while
      // the lock is not held.
      const bool agentQueued = a && a->QueuedMessageCount() > 0;
      bool clearQueues = false;
      {
        std::lock_guard lk(mu);
        // Pending input is cleared before an exit is considered, even when a previous press armed
        // it. Clearing also records the time, so with text typed the first press empties the
        // editor and a second within two seconds quits if nothing new has arrived.
        clearQueues = !ed.IsEmpty() || !queued.empty() || agentQueued;
        if (clearQueues) {
          queued.clear();
          statusOK = "input cleared";
        } else if (lastCtrlC && clock_->Now() - *lastCtrlC <= kExitWindow) {
          return true;
        } else {
          statusOK = "press ctrl+c again to exit";
        }
        statusErr.clear();
        lastCtrlC = clock_->Now();
      }
      if (clearQueues) {
        ed.Clear();
        if (hooks.dropClipboardImages) hooks.dropClipboardImages();
        if (hooks.resetSuggesters) hooks.resetSuggesters();
        if (a) (void)a->DrainQueuedMessages();
      }
      return false;
    }
    case tui::KeyCtrlD: {
      bool idle = false;
      {
        std::lock_guard lk(mu);
        idle = !busy;
      }
      // With text in the editor or a turn running, the key is left unhandled and travels on to the
      // editor.
      if (ed.IsEmpty() && idle) return true;
      break;
    }
    case tui::KeyCtrlL: {
      {
        std::lock_guard lk(mu);
        rend.Clear();
      }
      invalidate();
      return false;
    }
    case tui::KeyCtrlO: {
      {
        std::lock_guard lk(mu);
        view.ExpandAll = !view.ExpandAll;
        rend.Clear();
      }
      invalidate();
      return false;
    }
    case tui::KeyCtrlV:
      if (hooks.pasteClipboard) hooks.pasteClipboard();
      return false;
    default:
      break;
  }
  *handled = false;
  return false;
}

// Offers a key to the quick models, the session bindings, the suggester, path completion and
// finally the editor, stopping at the first that takes it. True means quit.
bool Interactive::dispatchKey(const tui::Key& k) {
  if (const int slot = quickModelShortcutSlot(k); slot > 0) {
    if (hooks.quickModel) hooks.quickModel(slot);
    return false;
  }
  bool handled = false;
  const bool quit = sessionKey(k, &handled);
  if (handled) return quit;

  // Handled ahead of the suggester so an open list cannot take it as a choice. The editor's result
  // is dropped, so this key never submits.
  if (k.Kind == tui::KeyEnter && (k.Shift || k.Alt)) {
    (void)ed.HandleKey(k);
    return false;
  }
  const SuggestKind sk = hooks.suggesterShowing ? hooks.suggesterShowing(ed.Value()) : SuggestKind::None;
  if (sk != SuggestKind::None && hooks.suggesterKey) {
    // An empty optional means the suggester declined the key; a value means it was consumed and is
    // itself the quit flag.
    if (auto r = hooks.suggesterKey(followCtx(), k, sk)) return *r;
  }
  if (k.Kind == tui::KeyTab && sk == SuggestKind::None && hooks.pathTabComplete && hooks.pathTabComplete()) {
    invalidate();
    return false;
  }
  // Any key besides Up and Down that gets this far ends history browsing.
  if (inputHistoryIndex >= 0 && k.Kind != tui::KeyUp && k.Kind != tui::KeyDown) inputHistoryIndex = -1;
  if (k.Kind == tui::KeyEscape && hooks.dropClipboardImages) hooks.dropClipboardImages();
  if (ed.HandleKey(k)) return submitInput();
  return false;
}

// Order matters here: shell escapes and slash commands are tried before the check for an agent,
// which is what lets /login run while logged out.
bool Interactive::submitInput() {
  std::string text = ed.SubmitValue();
  while (!text.empty() && text.back() == '\n') text.pop_back();
  text = expandFileChips(text, cfg.CWD);
  std::string prompt = text;
  std::vector<provider::ImageBlock> images;
  if (hooks.preparePrompt) std::tie(prompt, images) = hooks.preparePrompt(text);
  // Returns before anything is cleared, so an empty submission leaves the editor as it is. Images
  // without text are enough to go on.
  if (prompt.empty() && images.empty()) return false;
  if (hooks.dropClipboardImages) hooks.dropClipboardImages();
  ed.Clear();
  inputHistoryIndex = -1;
  if (hooks.resetSuggesters) hooks.resetSuggesters();

  const base::Context ctx = followCtx();
  if (auto cmd = shellEscapeCommand(prompt)) {
    startShellEscape(ctx, *cmd);
    return false;
  }
  if (looksLikeSlashCommand(prompt)) {
    // "/name  a b" splits into the word "/name" and the arguments "a b". Without a blank, sp is
    // npos and the word is the whole prompt.
    const size_t sp = prompt.find_first_of(" \t");
    const std::string word = prompt.substr(0, sp);
    const std::string args =
        sp == std::string::npos ? "" : std::string(base::text::TrimSpace(std::string_view(prompt).substr(sp)));
    // Built-in commands are matched first, so an extension command of the same name is not
    // reached. Built-ins receive the whole prompt, extensions the name without its slash and the
    // trimmed arguments.
    if (isKnownSlashCommand(prompt)) {
      if (slashNeedsIdle(word) && !cancelAndWaitForIdle()) {
        // Running it beside a turn that would not stop could swap or clear what the turn uses.
        std::lock_guard lk(mu);
        statusErr = word + ": the current turn did not stop; try again";
        statusOK.clear();
        return false;
      }
      return hooks.runSlash ? hooks.runSlash(ctx, prompt) : false;
    }
    const std::string name = word.substr(1);
    if (hooks.extensionHasCommand && hooks.invokeExtensionCommand && hooks.extensionHasCommand(name)) {
      // The name and arguments are captured by value, so the closure does not depend on this
      // function's locals.
      go([this, ctx, name, args] { hooks.invokeExtensionCommand(ctx, name, args); });
      return false;
    }
    std::lock_guard lk(mu);
    statusErr = "unknown command " + word + " — type /help to see the list";
    statusOK.clear();
    return false;
  }
  if (!Agent()) {
    std::lock_guard lk(mu);
    statusErr = "not logged in. type /login first.";
    return false;
  }
  if (hooks.telegramActive && hooks.telegramSend && hooks.telegramActive()) {
    go([this, prompt] { hooks.telegramSend(prompt); });  // the mirror adds "you: "
  }
  // Busy or not is decided inside, under the same lock that starts the turn.
  startTurnWithImages(ctx, prompt, std::move(images));
  return false;
}

}  // namespace pellix::modes
