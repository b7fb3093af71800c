/*
 * Connects extensions, slash-command openers and key presses to the session's side dialogs and
 * prompt path. attachSideDialogs creates the shared state first, then registers one key handler
 * per dialog slot and fills the session hooks, which lead back into the openers and request
 * functions below. Most functions follow one pattern: copy or change session state under `it.mu`,
 * release it, then call hooks, the extension host or `it.invalidate()`. The host pointer has its
 * own lock, and running extension commands are tracked under `lifeMu` so the closing hook can
 * cancel them.
 */
#include "pellix/modes/side_dialogs.h"

#include <algorithm>

#include "base/text.h"
#include "pellix/modes/commands.h"
#include "pellix/modes/prompt_input.h"
#include "pellix/modes/side_text.h"
#include "pellix/tui/input_layout.h"

namespace pellix::modes {

namespace {

sideDialogs& piece(Interactive& it) { return *it.sideDialogs_; }

// An empty word at the front adds no separator, and the final trim drops blanks at either end, so
// {"", "fix", "bug "} gives "fix bug".
std::string joinWords(const std::vector<std::string>& words) {
  std::string out;
  for (const auto& w : words) {
    if (!out.empty()) out += ' ';
    out += w;
  }
  return std::string(base::text::TrimSpace(out));
}

// The context is copied under the lock, so callers can start a turn or a shell escape with it
// after the lock is released.
base::Context runContext(Interactive& it) {
  std::lock_guard lk(it.mu);
  return it.runCtx;
}

// Returning a shared pointer keeps the host alive through the caller's whole call, even if
// setExtensionHost swaps it meanwhile. It also means `hostMu` is never held while the host itself
// runs.
std::shared_ptr<ExtensionHost> hostOf(Interactive& it) {
  std::lock_guard lk(piece(it).hostMu);
  return piece(it).host;
}

// Takes `it.mu` itself, so code already inside a locked section writes `statusErr` directly
// instead. With `clearOK` false an earlier success line stays in place.
void setStatusErr(Interactive& it, const std::string& text, bool clearOK) {
  {
    std::lock_guard lk(it.mu);
    it.statusErr = text;
    if (clearOK) it.statusOK.clear();
  }
  it.invalidate();
}

// The key handlers of the piece's dialog slots.

bool panelKey(Interactive& it, const tui::Key& k) {
  sideDialogs& p = piece(it);
  std::string ext, id;
  // The host is fetched before `it.mu` is taken, so here the two locks are held one after the
  // other and never nested.
  const std::shared_ptr<ExtensionHost> host = hostOf(it);
  {
    std::lock_guard lk(it.mu);
    ext = p.panel.ext;
    id = p.panel.id;
  }
  if (k.Kind == tui::KeyCtrlC || k.Kind == tui::KeyEscape) {
    // Sent with no lock held, using the names copied above. Without a host the panel still closes
    // on screen, so the user can always get out of it.
    if (host) host->SendPanelClose(ext, id);
    std::lock_guard lk(it.mu);
    // Only the panel the key was meant for: the extension may have opened another meanwhile.
    if (p.panel.active && p.panel.ext == ext && p.panel.id == id) p.panel.Close();
    return false;
  }
  if (!host) return false;
  std::string text;
  // Only a rune key carries text; for other keys `text` stays empty and the extension has the key
  // name alone to go by.
  if (k.Kind == tui::KeyRune) base::text::AppendRune(text, k.Rune);
  host->SendPanelKey(ext, id, panelKeyName(k), text);
  return false;
}

bool jumpKey(Interactive& it, const tui::Key& k) {
  sideDialogs& p = piece(it);
  if (k.Kind == tui::KeyCtrlC) {
    std::lock_guard lk(it.mu);
    p.jump.Close();
    // A fork request given up this way must not leave the flag behind, or a later selection could
    // be taken for a fork point.
    p.pendingFork = false;
    return false;
  }
  jumpDialogAction act;
  bool fork = false;
  {
    // The fork operation may open the dialog from another task, under the state lock.
    std::lock_guard lk(it.mu);
    act = p.jump.HandleKey(k);
    // Read before the next line clears it, since the branch that needs the answer runs after the
    // lock is released.
    fork = p.pendingFork;
    if (act.Select || act.Close) p.pendingFork = false;
  }
  // Handled outside the locked block because applyJumpSelection and setStatusErr both take `it.mu`
  // themselves.
  if (act.Select) {
    if (!fork) {
      applyJumpSelection(it, act.MessageIdx, act.TurnNo);
    } else if (it.hooks.applyForkSelection) {
      it.hooks.applyForkSelection(act.MessageIdx);
    } else {
      setStatusErr(it, "/session fork is not available", true);
    }
  }
  return false;
}

// Unlike the other handlers this one leaves `it.mu` alone: the side chat has its own lock, and it
// is given a callback to ask for a redraw.
bool btwKey(Interactive& it, const tui::Key& k) {
  sideDialogs& p = piece(it);
  if (k.Kind == tui::KeyCtrlC) {
    p.btw.Close();
    return false;
  }
  (void)p.btw.HandleKey(k, [&it] { it.invalidate(); });
  return false;
}

bool skillsKey(Interactive& it, const tui::Key& k) {
  sideDialogs& p = piece(it);
  std::lock_guard lk(it.mu);
  if (k.Kind == tui::KeyCtrlC) {
    p.skills.Close();
  } else {
    (void)p.skills.HandleKey(k);
  }
  return false;
}

bool changelogKey(Interactive& it, const tui::Key& k) {
  bool dismissed = false;
  {
    std::lock_guard lk(it.mu);
    dismissed = piece(it).changelog.HandleKey(k);
  }
  // The callback comes from the configuration, so it runs after the lock is released and may use
  // the session freely.
  if (dismissed && it.cfg.OnChangelogDismiss) it.cfg.OnChangelogDismiss();
  return false;
}

// A context for one extension command that also ends when the session goes.
std::shared_ptr<base::Context> commandContext(sideDialogs& p, const base::Context& ctx) {
  // Shared, because the command's task and the `running` set both hold this same object, and the
  // closing hook cancels it through the set.
  auto c = std::make_shared<base::Context>(base::Context::WithCancel(ctx));
  std::lock_guard lk(p.lifeMu);
  // The check and the insertion share one lock with the closing hook. A command that registers
  // before closing is cancelled by the hook's loop; one that registers after finds `closed` set
  // and starts out cancelled.
  if (p.closed) c->Cancel();
  p.running.insert(c);
  return c;
}

}  // namespace

// The lambdas hold the session by reference and the slots hold pointers into the state object, so
// both must outlive every registered handler and hook. The state has to exist before anything
// below refers to it.
void attachSideDialogs(Interactive& it) {
  it.sideDialogs_ = std::make_unique<sideDialogs>([&it] { return it.clock().Now(); });
  sideDialogs& p = piece(it);
  p.btw.tabComplete = [&it](tui::Editor& ed, const std::string& cwd) {
    // The hook is looked up at each key press, not now, so the default installed further down is
    // found too. With no hook the answer is false.
    return it.hooks.pathTabCompleteEditor && it.hooks.pathTabCompleteEditor(ed, cwd);
  };
  it.SetDialog(DialogSlot::ExtPanel, &p.panel, [&it](const tui::Key& k) { return panelKey(it, k); });
  it.SetDialog(DialogSlot::Jump, &p.jump, [&it](const tui::Key& k) { return jumpKey(it, k); });
  it.SetDialog(DialogSlot::SideChat, &p.btw, [&it](const tui::Key& k) { return btwKey(it, k); });
  it.SetDialog(DialogSlot::Skills, &p.skills, [&it](const tui::Key& k) { return skillsKey(it, k); });
  it.SetDialog(DialogSlot::Changelog, &p.changelog, [&it](const tui::Key& k) { return changelogKey(it, k); });

  InteractiveHooks& h = it.hooks;
  h.openJump = [&it](const std::vector<std::string>& words) { openJumpDialog(it, words); };
  h.openBtw = [&it](const std::vector<std::string>& words) { openBtwDialog(it, words); };
  h.openSkills = [&it] { openSkillsDialog(it); };
  h.openJumpForFork = [&it](const std::vector<provider::Message>& transcript) {
    sideDialogs& s = piece(it);
    {
      std::lock_guard lk(it.mu);
      s.jump.Open(transcript, "");
      // Set in the same locked section as Open, so a key handled on another task can't find the
      // dialog open without the fork flag.
      s.pendingFork = true;
    }
    it.invalidate();
  };
  h.openChangelog = [&it](const ChangelogPayload& pl) {
    {
      std::lock_guard lk(it.mu);
      piece(it).changelog.Open(pl.Version, pl.URL, pl.Body);
    }
    it.invalidate();
  };
  h.extensionHasCommand = [&it](const std::string& name) {
    std::shared_ptr<ExtensionHost> host = hostOf(it);
    return host && host->HasCommand(name);
  };
  h.invokeExtensionCommand = [&it](const base::Context& ctx, const std::string& name, const std::string& args) {
    invokeExtensionCommand(it, ctx, name, args);
  };
  h.extensionCommands = [&it] {
    std::shared_ptr<ExtensionHost> host = hostOf(it);
    return host ? host->Commands() : std::vector<InteractiveHooks::ExtCommand>{};
  };
  // A completer installed earlier is kept; this one is only the default.
  if (!h.pathTabCompleteEditor) {
    h.pathTabCompleteEditor = [](tui::Editor& ed, const std::string& cwd) { return tryPathTabCompleteEditor(&ed, cwd); };
  }
  // The Telegram mirror's way in: a chat's text is always a prompt, so a "!" typed on the phone
  // reaches the agent and the run's confirmations, never the host's shell.
  h.submitOrQueue = [&it](const std::string& text, const std::vector<provider::ImageBlock>& images) {
    SubmitPrompt(it, text, images);
  };
  h.dialogAnimating = [&it] { return piece(it).btw.Loading(); };
  h.closing = [&it] {
    sideDialogs& s = piece(it);
    {
      std::lock_guard lk(s.lifeMu);
      // Set before the cancelling, under one lock, so no command can register unnoticed between
      // the two steps.
      s.closed = true;
      for (const auto& c : s.running) c->Cancel();
    }
    s.btw.Close();
    // Waits with `lifeMu` released, because a finishing extension command needs that lock to take
    // itself out of `running`. The commands are cancelled above but not waited for here.
    s.btw.WaitAnswers();
  };
}

void setExtensionHost(Interactive& it, std::shared_ptr<ExtensionHost> host) {
  {
    std::lock_guard lk(piece(it).hostMu);
    piece(it).host = host;
  }
  if (host && !it.hooks.reloadExtensions) {
    // The hook captures its own reference to this host and does not go through hostOf on each
    // reload.
    it.hooks.reloadExtensions = [host](const base::Context& ctx) { return host->Reload(ctx, kExtensionReloadGrace); };
  }
}

void setSkillSnapshot(Interactive& it, std::function<std::vector<skillInfo>()> snapshot) {
  piece(it).skillSnapshot = std::move(snapshot);
}

// --- notes ---

void appendExtensionNote(Interactive& it, const std::string& ext, const std::string& message, const std::string& level) {
  // An empty message adds no note and also leaves the status lines as they are, while any other
  // message clears both.
  if (message.empty()) return;
  std::lock_guard lk(it.mu);
  const tui::Theme& theme = it.cfg.Theme;
  // The fallback for "info" and for every level not matched below.
  int colour = theme.Muted;
  if (level == "warn") {
    colour = theme.Warning;
  } else if (level == "error") {
    colour = theme.Error;
  } else if (level == "success") {
    colour = theme.Tool;
  }
  // Both the name and the message come from the extension: neither may drive the terminal.
  const std::string tag = theme.FG256(theme.Accent, "[" + tui::stripTerminalControls(ext, false) + "] ");
  const std::string clean = tui::stripTerminalControls(message, true);
  // Each line becomes a note of its own with the tag repeated, so ClearNotes can find every one.
  // "a\nb" gives two notes; "a\n" also gives two, the second with empty text. Inside the loop the
  // local `piece` hides the helper of that name.
  size_t start = 0;
  while (true) {
    const size_t nl = clean.find('\n', start);
    const std::string piece = clean.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
    it.extNotes.push_back(tag + theme.FG256(colour, piece));
    it.statusOK.clear();
    it.statusErr.clear();
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
}

// The level comes before the message here but after it in appendExtensionNote. All are strings, so
// a mixed-up order still compiles.
void Notify(Interactive& it, const std::string& ext, const std::string& level, const std::string& message) {
  appendExtensionNote(it, ext, message, level);
  it.invalidate();
}

void Display(Interactive& it, const std::string& ext, const std::string& text) {
  appendExtensionNote(it, ext, text, "info");
  it.invalidate();
}

void ClearNotes(Interactive& it, const std::string& ext) {
  bool removed = false;
  {
    std::lock_guard lk(it.mu);
    // Must be built exactly as in appendExtensionNote, cleaning included. It is searched for
    // within the note, not compared at the front, because the stored text starts with the theme's
    // colouring.
    const std::string tag = "[" + tui::stripTerminalControls(ext, false) + "] ";
    removed = std::erase_if(it.extNotes, [&](const std::string& n) { return n.find(tag) != std::string::npos; }) > 0;
  }
  if (removed) it.invalidate();
}

// --- editor and submissions ---

void Insert(Interactive& it, const std::string& text) {
  // The text is captured by value, since the caller's string may be gone by the time the loop runs
  // this.
  it.post([&it, text] {
    it.ed.Insert(text);
    it.invalidate();
  });
}

void SubmitOrQueue(Interactive& it, const std::string& text, std::vector<provider::ImageBlock> images) {
  if (auto cmd = shellEscapeCommand(text)) {
    // Only the command and the run context are handed on; the images play no part in a shell
    // escape.
    it.startShellEscape(runContext(it), *cmd);
    return;
  }
  SubmitPrompt(it, text, std::move(images));
}

void SubmitPrompt(Interactive& it, const std::string& text, std::vector<provider::ImageBlock> images) {
  std::shared_ptr<core::Agent> a;
  bool busy = false;
  {
    // Agent and busy flag are read in one locked section so that they belong together. The shared
    // pointer then keeps the agent alive for the queueing below, even if the session switches to
    // another one.
    std::lock_guard lk(it.mu);
    a = it.agent;
    busy = it.busy;
  }
  if (!a) {
    setStatusErr(it, "not logged in. type /login first.", false);
    return;
  }
  if (busy) {
    // Images are not queued: the agent's queue holds text only.
    if (!a->QueueMessage(text)) {
      std::lock_guard lk(it.mu);
      // When the agent does not take the message, the session's own list holds it, so the text
      // isn't lost.
      it.queued.push_back(text);
    }
    it.invalidate();
    return;
  }
  it.startTurnWithImages(runContext(it), text, std::move(images));
}

void SubmitSlash(Interactive& it, const std::string& text) {
  const std::string line(base::text::TrimSpace(text));
  // Anything that is not a slash command is dropped without a message, before a task is posted.
  if (line.empty() || line.front() != '/') return;
  it.post([&it, line] {
    // For "/cd src" the word is "/cd". With no blank in the line the search gives npos and the
    // whole line is the word.
    const std::string word = line.substr(0, line.find_first_of(" \t"));
    // The running turn is stopped before a command that can't run beside it. The result is
    // ignored, so the command goes ahead either way.
    if (slashNeedsIdle(word)) (void)it.cancelAndWaitForIdle();
    if (!it.hooks.runSlash) {
      setStatusErr(it, word + " is not available", true);
      return;
    }
    (void)it.hooks.runSlash(runContext(it), line);
    it.invalidate();
  });
}

// --- panels ---

void OpenPanel(Interactive& it, const std::string& ext, const std::string& id, const std::string& title,
               const std::vector<std::string>& lines, const std::string& footer) {
  std::vector<std::string> clean;
  clean.reserve(lines.size());
  for (const auto& l : lines) clean.push_back(tui::stripTerminalControls(l, true));
  {
    std::lock_guard lk(it.mu);
    // `ext` and `id` go in unchanged because they are keys: UpdatePanel and ClosePanel compare
    // them, and panelKey sends them back to the host. Only the drawn text is cleaned.
    piece(it).panel.Open(ext, id, tui::stripTerminalControls(title, false), std::move(clean),
                         tui::stripTerminalControls(footer, false));
  }
  it.invalidate();
}

void UpdatePanel(Interactive& it, const std::string& ext, const std::string& id, const std::string& title,
                 const std::vector<std::string>& lines, const std::string& footer) {
  std::vector<std::string> clean;
  clean.reserve(lines.size());
  for (const auto& l : lines) clean.push_back(tui::stripTerminalControls(l, true));
  {
    std::lock_guard lk(it.mu);
    extPanelDialog& panel = piece(it).panel;
    // A late update for a closed or replaced panel is dropped without a redraw, so one extension
    // can't write into another's panel.
    if (!panel.active || panel.ext != ext || panel.id != id) return;
    panel.Update(tui::stripTerminalControls(title, false), clean, tui::stripTerminalControls(footer, false));
  }
  it.invalidate();
}

void ClosePanel(Interactive& it, const std::string& ext, const std::string& id) {
  {
    std::lock_guard lk(it.mu);
    extPanelDialog& panel = piece(it).panel;
    // The same identity check as for updates. No close message goes back to the host here, unlike
    // when the user presses Escape.
    if (!panel.active || panel.ext != ext || panel.id != id) return;
    panel.Close();
  }
  it.invalidate();
}

// --- working directory ---

void ShowSessionWarning(Interactive& it, const std::string& text) {
  {
    std::lock_guard lk(it.mu);
    std::string& slot = it.sessionLoading ? it.pendingSessionWarning : it.statusErr;
    // Warnings pile up instead of replacing each other: "a" followed by "b" leaves "a\nb" in the
    // chosen slot.
    slot = slot.empty() ? text : slot + "\n" + text;
  }
  it.invalidate();
}

void ApplyChangedCWD(Interactive& it, std::shared_ptr<core::Agent> agent, const std::string& provider,
                     const std::string& model, const std::string& dir) {
  {
    // Agent, directory, provider and model change in one locked section, so a reader holding the
    // lock never sees the new agent with the old directory.
    std::lock_guard lk(it.mu);
    it.agent = std::move(agent);
    it.cfg.CWD = dir;
    if (it.cfg.Terminal != nullptr) {
      if (const std::string report = tui::ReportCWD(dir); !report.empty()) (void)it.cfg.Terminal->Write(report);
    }
    it.cfg.Provider = provider;
    it.cfg.Model = model;
    // What follows is reset along with the agent, so no tool-call records, parked turn position or
    // error line carry over into the new session state.
    it.toolCalls.clear();
    it.toolOrder.clear();
    it.toolGate.clear();
    it.helpBlock.clear();
    it.parkedTurn = 0;
    it.parkedTotal = 0;
    it.statusErr.clear();
    it.chatCacheValid = false;
  }
  // Called after the unlock, with the directory already in place in the configuration.
  if (it.hooks.fileSuggesterCWD) it.hooks.fileSuggesterCWD(dir);
  it.invalidate();
}

// --- extension commands ---

void invokeExtensionCommand(Interactive& it, const base::Context& ctx, const std::string& name,
                            const std::string& args) {
  sideDialogs& p = piece(it);
  std::shared_ptr<ExtensionHost> host = hostOf(it);
  const auto fail = [&](const std::string& why) { setStatusErr(it, "extension /" + name + ": " + why, true); };
  if (!host) {
    fail("no extension manager");
    return;
  }
  std::shared_ptr<base::Context> cctx = commandContext(p, ctx);
  base::Result<extCommandResponse> res = host->Invoke(*cctx, name, args, kExtensionCommandLimit);
  {
    std::lock_guard lk(p.lifeMu);
    p.running.erase(cctx);
  }
  cctx->Cancel();
  if (!res) {
    fail(tui::stripTerminalControls(res.error().message(), false));
    return;
  }
  const extCommandResponse& r = *res;
  // An error wins over an action: a response carrying both shows only the error.
  if (!r.Error.empty()) {
    fail(tui::stripTerminalControls(r.Error, false));
    return;
  }
  if (r.Action.empty() || r.Action == "noop") return;
  if (r.Action == "insert") {
    Insert(it, r.Insert);
  } else if (r.Action == "prompt") {
    // Never a second turn beside a running one: the session queues a prompt that arrives busy.
    if (!base::text::TrimSpace(r.Prompt).empty()) it.startTurnWithImages(ctx, r.Prompt, {});
  } else if (r.Action == "display") {
    // The note is tagged with the command's name, whereas a panel is opened under the owning
    // extension's name.
    appendExtensionNote(it, name, r.Display, "info");
    it.invalidate();
  } else if (r.Action == "open_panel") {
    if (!r.OpenPanel) return;
    // Keys typed in the panel are sent to the host under this name, so it has to be the extension
    // and not the command. The command name stands in only when no owner is known.
    std::string owner = host->CommandOwner(name);
    if (owner.empty()) owner = name;
    OpenPanel(it, owner, r.OpenPanel->ID, r.OpenPanel->Title, r.OpenPanel->Lines, r.OpenPanel->Footer);
  } else {
    {
      std::lock_guard lk(it.mu);
      it.statusErr = "extension /" + name + ": unknown action " + tui::stripTerminalControls(r.Action, false);
    }
    it.invalidate();
  }
}

// --- openers ---

void openBtwDialog(Interactive& it, const std::vector<std::string>& words) {
  std::shared_ptr<core::Agent> a;
  btwDialog::Source src;
  bool compact = false;
  tui::Theme theme;
  bool lines = false;
  {
    std::lock_guard lk(it.mu);
    a = it.agent;
    if (!a) {
      // Written directly because the lock is already held; the redraw follows once it is released.
      it.statusErr = "not logged in. type /login first.";
    } else {
      src.model = it.cfg.Model;
      src.cwd = it.cfg.CWD;
      // A compact mode that was never set counts as off.
      compact = it.cfg.CompactMode.value_or(false);
      theme = it.cfg.Theme;
      lines = tui::NormalizeInputStyle(it.cfg.TUIInputStyle) == "lines";
    }
  }
  if (!a) {
    it.invalidate();
    return;
  }
  // The client, system prompt and history are read after the unlock; the copied pointer keeps this
  // agent alive meanwhile.
  src.client = a->client;
  src.system = a->NextSystem();
  src.messages = a->Messages();
  piece(it).btw.Open(std::move(src), compact, theme, joinWords(words), lines, [&it] { it.invalidate(); });
  it.invalidate();
}

void openSkillsDialog(Interactive& it) {
  sideDialogs& p = piece(it);
  std::vector<std::shared_ptr<const skillInfo>> list;
  if (p.skillSnapshot) {
    // The snapshot is taken anew at each opening and before the lock. Each entry moves into its
    // own shared constant object, so the dialog's list and its open skill can hold the same one.
    for (auto& s : p.skillSnapshot()) list.push_back(std::make_shared<const skillInfo>(std::move(s)));
  }
  {
    std::lock_guard lk(it.mu);
    p.skills.Open(std::move(list));
  }
  it.invalidate();
}

void openJumpDialog(Interactive& it, const std::vector<std::string>& words) {
  sideDialogs& p = piece(it);
  const std::string filter = joinWords(words);
  std::optional<jumpTarget> only;
  {
    std::lock_guard lk(it.mu);
    if (it.view.Messages.empty()) {
      it.statusErr = "nothing to jump to — the session is empty";
    } else {
      p.jump.Open(it.view.Messages, filter);
      p.pendingFork = false;
      const std::vector<jumpTarget> shown = p.jump.Targets();
      // The dialog had to be opened to work out the matches. With a filter and exactly one match
      // it closes again under the same lock, so it is never drawn, and the jump is made at once.
      // Without a filter a single turn still shows the dialog.
      if (!filter.empty() && shown.size() == 1) {
        p.jump.Close();
        only = shown.front();
      }
    }
  }
  // Deferred to here because applyJumpSelection takes `it.mu` again.
  if (only) applyJumpSelection(it, only->MessageIdx, only->TurnNo);
  it.invalidate();
}

void applyJumpSelection(Interactive& it, int messageIdx, int turnNo) {
  // Without a terminal the layout assumes 80 columns. The width matters because wrapping decides
  // which row the target lands on.
  const int width = it.cfg.Terminal != nullptr ? it.cfg.Terminal->Size().Width : 80;
  const int page = it.chatPage();
  {
    std::lock_guard lk(it.mu);
    // The whole transcript is laid out: the target may lie before the tail drawn so far.
    it.view.TailLimit = 0;
    const tui::BuiltTranscript& built = it.view.BuildKept(width);
    std::optional<int> row;
    for (const auto& a : built.Anchors) {
      if (a.MessageIdx == messageIdx) {
        row = a.Row;
        break;
      }
    }
    if (!row) {
      it.statusErr = "could not resolve jump target";
    } else {
      const int total = static_cast<int>(built.Lines.size());
      // The offset counts rows up from the end. With 200 rows, the target at row 50 and a page of
      // 20 it is 130, which puts the target at the top of the page. For row 190 the sum is -10 and
      // is held at 0, the bottom.
      it.scrollOffset = std::max(0, total - *row - page);
      it.parkedTurn = turnNo;
      // Turns are counted as messages with the user role.
      it.parkedTotal = static_cast<int>(std::count_if(it.view.Messages.begin(), it.view.Messages.end(),
                                                      [](const provider::Message& m) { return m.role == provider::kRoleUser; }));
      it.statusOK = "jumped to turn " + std::to_string(turnNo);
      it.statusErr.clear();
      it.rend.Invalidate();
    }
  }
  it.invalidate();
}

}  // namespace pellix::modes
