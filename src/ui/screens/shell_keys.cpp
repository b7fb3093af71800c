// What every key does on the shell's main screen, and the console's command-line splitter. The
// modal states (policy editor, working-directory prompt, the harness pane with the keyboard) take
// keys before the bindings; every binding is an exact comparison of the key's name, so a key held
// with Alt matches none and edits the console input.
#include <algorithm>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/text.h"
#include "pellix/tui/shell_output.h"
#include "pellixembed/terminal.h"
#include "ui/screens/chat_payloads.h"
#include "ui/screens/shell.h"
#include "vteterm/terminal.h"

namespace talmo::screens {

namespace {

constexpr int64_t kTabCount = 4;

int64_t wrapStep(int64_t value, int64_t step, int64_t rows) { return ((value + step) % rows + rows) % rows; }

// Key names and the final byte of their cursor-key sequence.
constexpr std::pair<std::string_view, char> kCursorKeys[] = {
    {"up", 'A'}, {"down", 'B'}, {"right", 'C'}, {"left", 'D'}, {"home", 'H'}, {"end", 'F'}};

struct agentKey {
  std::string bytes;
  std::string_view what;  // for a write error: "arrow" or "key"
  std::string typed;      // the character typed, as a pending approval keeps it (none for a move)
  bool takeBack = false;  // Backspace
};

// A key the focused live slot's agent takes, in the slot terminal's encoding; none: the shell's.
// Up and Down are the agent's even over a typed line, and on a blank line so are the other cursor
// keys, which agents' menus move with. While a prompt waits, a character typed on a blank line is
// the prompt's (a key must arrive as that key, not as a line Enter sends later), and so is
// Backspace, which takes back what was typed there; without a prompt both start or edit a line.
std::optional<agentKey> keyForAgent(const vteterm::VirtualTerminal* term, const pellix::tui::Key& key,
                                    std::string_view name, bool lineBlank, bool promptWaits) {
  char cursor = 0;
  for (const auto& [n, b] : kCursorKeys) {
    if (name == n) cursor = b;
  }
  if (cursor != 0 && (lineBlank || cursor == 'A' || cursor == 'B')) {
    return agentKey{term ? term->ArrowKeySequence(cursor) : std::string("\x1b[") + cursor, "arrow"};
  }
  if (!lineBlank || !promptWaits) return std::nullopt;
  if (name == "backspace") return agentKey{term ? term->BackspaceKeySequence() : std::string("\x7f"), "key", "", true};
  if (key.Kind != pellix::tui::KeyRune || key.Alt || key.Ctrl || !base::text::IsPrint(key.Rune)) return std::nullopt;
  std::string text;
  base::text::AppendRune(text, key.Rune);
  return agentKey{term ? term->EncodeText(text) : text, "key", text};
}

// The keys the harness's approval dialog answers with: an option's digit, the arrows that move
// between options, Enter, and Escape or Ctrl+C to refuse.
bool isDialogKey(const pellix::tui::Key& key, std::string_view name) {
  if (key.Kind == pellix::tui::KeyRune) return !key.Alt && !key.Ctrl && key.Rune >= U'1' && key.Rune <= U'9';
  return name == "enter" || name == "esc" || name == "up" || name == "down" || name == "ctrl+c";
}

}  // namespace

int64_t BruxShellModel::runningAgentCount() const {
  std::set<const screens::ptySession*> running;
  auto count = [&](const std::vector<ptySessionPtr>& slots) {
    for (const auto& s : slots) {
      if (s && (s->proc || s->session)) running.insert(s.get());
    }
  };
  for (const auto& ws : sessions) count(ws.ptySessions);
  count(ptySessions);
  return static_cast<int64_t>(running.size());
}

tuiapp::Cmd BruxShellModel::handleCtrlC() {
  const int64_t n = runningAgentCount();
  const auto now = loopClock().Now();
  if (n == 0 || (quitArmedAt && now - *quitArmedAt < kQuitConfirmWindow)) {
    quitArmedAt.reset();
    Shutdown();
    return tuiapp::Quit();
  }
  // A reflex press does not end the agents: it asks, and the question goes away by itself.
  quitArmedAt = now;
  quitArmedAgents = n;
  const uint64_t gen = ++quitArmGen;
  loopClock().AfterFunc(kQuitConfirmWindow, [q = events, gen] {
    if (q) (void)q->TrySend(tuiapp::Msg(quitConfirmExpiredMsg{gen}));
  });
  return nullptr;
}

tuiapp::Cmd BruxShellModel::handleKey(const tuiapp::KeyMsg& key) {
  const std::string k = key.String();
  const tuiapp::Msg asMsg = key;
  auto toInput = [&] { return input.Update(asMsg); };
  auto trimmedInput = [&] { return std::string(base::text::TrimSpace(input.Value())); };

  ptySessionPtr slot;
  if (selectedSession >= 0 && selectedSession < static_cast<int64_t>(ptySessions.size())) {
    slot = ptySessions[static_cast<size_t>(selectedSession)];
  }
  const bool slotLive = slot && slot->session != nullptr;
  const bool pickerShown = topTab == tabCurrent && focus == focusPTY && slot && !slot->session && !slot->cancel &&
                           slot->agentName.empty() && !slot->approvalPending;
  const bool paneHasKeyboard = focus == focusSupervisor && pellixPaneLive();

  // Bytes typed into the selected live slot are kept in its transcript.
  auto typeIntoSlot = [&](const std::string& bytes) {
    appendPTYChat(activeSession, selectedSession, "pty_input_bytes", "user",
                  chatPayloadValue(ptyChatIOPayload{.Data = bytes}));
    return writeToPTY(bytes);
  };
  auto slotWriteFailed = [&](std::string_view what, const base::Error& err) {
    const std::string text = pellix::tui::normalizeBashOutputLine(err.Text());
    logBuf.push_back(fmt::format("[PTY] slot={} {} write error: {}", selectedSession, what, text));
    slot->messages.push_back(fmt::format("[ERROR] PTY {} write failed: {}", what, text));
  };
  // Focus as the CURRENT tab's selection says: the console, a slot, or the harness panel.
  auto focusFromSelection = [&] {
    const auto slots = static_cast<int64_t>(ptySessions.size());
    if (currentSelection <= 0) {
      focus = focusConsole;
    } else if (currentSelection > slots) {
      focus = focusSupervisor;
    } else {
      focus = focusPTY;
    }
  };
  auto switchTab = [&](int64_t step) {
    topTab = wrapStep(topTab, step, kTabCount);
    if (topTab == tabCurrent) focusFromSelection();
    updateInputPrompt();
    return topTab == tabSessions ? loadBruxEvents(eventStore, eventStore ? eventStore->ProjectRoot() : launchCWD)
                                 : tuiapp::Cmd();
  };

  // 1. Any key ends the welcome panel, and any but Ctrl+C a pending Ctrl+C confirmation.
  welcomeDismissed = true;
  if (k != "ctrl+c") quitArmedAt.reset();

  // 2. The policy editor takes every key.
  if (policyEditorOpen) return handlePolicyEditorKey(key);

  // 3. The working-directory prompt of a new session.
  if (vuzCWDPromptOpen) {
    if (k == "esc") {
      cancelNewVUZSession();
      return nullptr;
    }
    if (k == "enter") return initializeNewVUZSession(trimmedInput());
    if (k == "ctrl+c") return handleCtrlC();
    return toInput();
  }

  // 4. The global chord between the console and the harness panel.
  if (handleGlobalChord(key)) {
    updateInputPrompt();
    return nullptr;
  }

  // 5. Mouse reporting off lets the terminal select and copy text itself.
  if (k == "ctrl+y") {
    mouseEnabled = !mouseEnabled;
    updateInputPrompt();
    return mouseEnabled ? tuiapp::EnableMouseCellMotion() : tuiapp::DisableMouse();
  }

  // 6. Page scrolling, also while the harness pane has the keyboard.
  if (k == "pgup" || k == "pgdown") {
    const auto [total, visible, scroll] = panelScrollState(focus, shellLayout(shouldCompactBanner()));
    (void)total;
    (void)scroll;
    const int64_t page = std::max<int64_t>(visible - 1, 1);
    scrollFocusedPanel(focus, k == "pgup" ? page : -page);
    updateInputPrompt();
    return nullptr;
  }

  // 7. The harness pane with the keyboard gets every key but "shift+tab". While a prompt put the
  // keyboard there, only the keys its dialog answers with, and only while the dialog asks (not
  // while the harness starts): what the user was typing for an agent must not become a message
  // to the harness's model.
  if (paneHasKeyboard) {
    if (k == "shift+tab") {
      moveSelectionBackward();
      if (topTab == tabCurrent) (void)commitCurrentSelection();
      updateInputPrompt();
      return reloadAgentsIfPickerActive();
    }
    if (approvalHoldsKeyboard() && (!isDialogKey(key.Key, k) || !pellixSession->AwaitsDecision())) return nullptr;
    if (auto* term = pellixSession->Terminal()) term->FeedKey(key.Key);
    return nullptr;
  }

  // 8. The bindings.
  if (k == "c" && topTab == tabSessions && sessionsPane == paneStaged) return commitStagedEvents();
  // The focused live slot's agent has its keys first. "Blank" as Enter reads the line: Enter on a
  // line of spaces goes to the agent, so the keys that move its menu must go there too.
  if (topTab == tabCurrent && focus == focusPTY && slotLive) {
    if (auto a = keyForAgent(slot->term.get(), key.Key, k, trimmedInput().empty(), slot->promptShown)) {
      if (auto r = typeIntoSlot(a->bytes); !r) {
        slotWriteFailed(a->what, r.error());
      } else {
        noteUserKeys(slot, a->typed, a->takeBack);
      }
      return nullptr;
    }
  }
  if (k == "up" || k == "down") {
    const int64_t d = k == "up" ? -1 : 1;
    if (topTab == tabSessions) {
      moveSessionsSelection(d);
      return nullptr;
    }
    if (topTab == tabPolicies) {
      policySelected = wrapStep(policySelected, d, static_cast<int64_t>(policies.size()) + 1);
      return nullptr;
    }
    if (pickerShown) {
      agentPick = wrapStep(agentPick, d, static_cast<int64_t>(agents.size()) + 1);
      return nullptr;
    }
    return toInput();
  }
  if (k == "left" && topTab == tabSessions && sessionsPane != paneWorkspaces) {
    leaveSessionsPane();
    return nullptr;
  }
  if (k == "right" && topTab == tabSessions) {
    if (sessionsPane != paneWorkspaces || sessionListSelected != static_cast<int64_t>(sessions.size())) {
      enterSessionsPane();
    } else {
      beginNewVUZSession();
    }
    return nullptr;
  }
  if (k == "esc" && focus == focusPTY && slotLive) {
    if (writeToPTY(slot->term ? slot->term->EscapeKeySequence() : std::string("\x1b"))) noteUserKeys(slot, "\x1b");
    return nullptr;
  }
  if (k == "enter") return handleEnterKey();
  if (k == "tab") {
    auto events = switchTab(1);
    return batchCommands({reloadAgentsIfPickerActive(), std::move(events)});
  }
  if (k == "ctrl+right") return switchTab(1);
  if (k == "ctrl+left") return switchTab(kTabCount - 1);
  if (k == "shift+tab") {
    moveSelectionBackward();
    updateInputPrompt();
    return reloadAgentsIfPickerActive();
  }
  if (k == "ctrl+c") return handleCtrlC();
  if (k == "ctrl+j") {
    input.InsertString("\n");
    return nullptr;
  }
  if ((k == "ctrl+x" || k == "ctrl+esc" || k == "shift+esc") && focus == focusPTY) {
    stopFocusedPTY();
    updateInputPrompt();
    return nullptr;
  }

  // 9. Everything else edits the console input.
  return toInput();
}

tuiapp::Cmd BruxShellModel::handleEnterKey() {
  auto trimmedInput = [&] { return std::string(base::text::TrimSpace(input.Value())); };

  if (topTab == tabPolicies) {
    if (policySelected >= static_cast<int64_t>(policies.size())) openPolicyEditor();
    return nullptr;
  }
  if (topTab == tabNetwork && !netChecking) {
    const std::string t = trimmedInput();
    if (t.size() == 1) {
      const auto row = static_cast<int64_t>(static_cast<uint8_t>(t[0] - 0x31));
      if (row < static_cast<int64_t>(netChoice.size())) {
        input.Reset();
        netSelected = row;
        return probeSelectedNetwork();
      }
    }
    if (netSelected >= 0 && netSelected < static_cast<int64_t>(netChoice.size()) &&
        netChoice[static_cast<size_t>(netSelected)].Custom) {
      const NetworkChoice& c = netChoice[static_cast<size_t>(netSelected)];
      if (t.empty()) {
        netCheckErr = "Type the custom endpoint in the input box below, then press Enter.";
        return nullptr;
      }
      input.Reset();
      return probeNetworkChoice(c.Name, c.Description, c.Endpoint, c.Custom, t);
    }
    return probeSelectedNetwork();
  }
  if (topTab == tabSessions && sessionsPane == paneWorkspaces) {
    if (sessionListSelected == static_cast<int64_t>(sessions.size())) {
      beginNewVUZSession();
    } else {
      enterSessionsPane();
    }
    return nullptr;
  }

  const std::string t = trimmedInput();
  if (!t.empty()) {
    input.Reset();
    if (focus == focusSupervisor) return handleSupervisorEnter(t);
    if (focus == focusPTY) return handleAgentEnterForSlot(selectedSession, t);
    return handleConsoleEnter(t);
  }
  ptySessionPtr slot;
  if (selectedSession >= 0 && selectedSession < static_cast<int64_t>(ptySessions.size())) {
    slot = ptySessions[static_cast<size_t>(selectedSession)];
  }
  if (topTab == tabCurrent && focus == focusPTY && slot && slot->session) {
    const std::string bytes = slot->term ? slot->term->EnterKeySequence() : std::string("\r");
    appendPTYChat(activeSession, selectedSession, "pty_input_bytes", "user",
                  chatPayloadValue(ptyChatIOPayload{.Data = bytes}));
    if (auto r = writeToPTY(bytes); !r) {
      const std::string text = pellix::tui::normalizeBashOutputLine(r.error().Text());
      logBuf.push_back(fmt::format("[PTY] slot={} Enter write error: {}", selectedSession, text));
      slot->messages.push_back("[ERROR] PTY Enter write failed: " + text);
    } else {
      noteUserKeys(slot, "\r");
    }
    return nullptr;
  }
  if (topTab == tabCurrent) {
    // A selection that moved takes effect; Enter on the slot already selected uses its picker.
    const bool changed = commitCurrentSelection();
    if (focus == focusSupervisor) return startPellixSupervisor("");
    if (changed) return reloadAgentsIfPickerActive();
  }
  const bool pickerShown = topTab == tabCurrent && focus == focusPTY && slot && !slot->session && !slot->cancel &&
                           slot->agentName.empty() && !slot->approvalPending;
  if (pickerShown) {
    const auto a = static_cast<int64_t>(agents.size());
    agentPick = std::clamp<int64_t>(agentPick, 0, a);
    if (agentPick == a) return openAgentRegisterScreen();
    return startPTYAgentForSlot(selectedSession, agents[static_cast<size_t>(agentPick)].Name);
  }
  return nullptr;
}

std::vector<std::string> SplitCommandLine(std::string_view line) {
  std::vector<std::string> out;
  std::string token;
  char32_t quote = 0;
  bool escaped = false;
  size_t i = 0;
  while (i < line.size()) {
    // One character (a UTF-8 sequence, or a single byte that is not one) at a time.
    size_t n = 0;
    const char32_t r = base::text::DecodeRune(line.substr(i), &n);
    n = std::max<size_t>(n, 1);
    const std::string_view ch = line.substr(i, n);
    i += n;
    if (escaped) {
      token += ch;
      escaped = false;
    } else if (r == U'\\') {
      escaped = true;
    } else if (quote == 0) {
      if (r == U'\'' || r == U'"') {
        quote = r;
      } else if (r == U' ' || r == U'\t') {
        if (!token.empty()) out.push_back(std::move(token));
        token.clear();
      } else {
        token += ch;
      }
    } else if (r == quote) {
      quote = 0;
    } else {
      token += ch;
    }
  }
  if (escaped) token += '\\';
  if (!token.empty()) out.push_back(std::move(token));
  return out;
}

}  // namespace talmo::screens
