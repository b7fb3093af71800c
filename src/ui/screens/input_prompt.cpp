// The input box's prompt and placeholder, the chord that moves the focus between the console and
// the harness panel, console lines (the program's own commands), and the agent picker of an
// empty slot.
#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/text.h"
#include "pellix/tui/shell_output.h"
#include "ui/screens/shell.h"

namespace talmo::screens {

namespace {

constexpr const char* kCopyModeHint = "  (Ctrl+Y: copy mode)";

}  // namespace

void BruxShellModel::updateInputPrompt() {
  if (vuzCWDPromptOpen) {
    (void)input.Focus();
    input.Prompt = "cwd> ";
    input.Placeholder = sessionCWD();
    return;
  }
  const bool paneLive = pellixPaneLive();
  if (focus == focusSupervisor && paneLive) {
    input.Blur();
  } else {
    (void)input.Focus();
  }
  std::string prompt;
  std::string placeholder;
  switch (focus) {
    case focusSupervisor:
      prompt = "pellix> ";
      placeholder = paneLive ? "Input is active inside the Pellix supervisor panel"
                             : "Type an initial prompt or press Enter to start Pellix";
      break;
    case focusPTY: {
      prompt = "pty> ";
      const bool named = selectedSession >= 0 && selectedSession < static_cast<int64_t>(ptySessions.size()) &&
                         ptySessions[static_cast<size_t>(selectedSession)] &&
                         !ptySessions[static_cast<size_t>(selectedSession)]->agentName.empty();
      placeholder = named ? "Send instruction to sub-agent..." : "Select or launch an agent...";
      break;
    }
    default:
      prompt = "talmo> ";
      placeholder = "Type a command...";
      break;
  }
  input.Prompt = std::move(prompt);
  input.Placeholder = placeholder + kCopyModeHint;
}

bool BruxShellModel::handleGlobalChord(const tuiapp::KeyMsg& key) {
  // NUL arrives as Ctrl+@ (also Ctrl+Space), or as a character key carrying code 0.
  const bool nul = (key.Key.Kind == pellix::tui::KeyCtrlRune && key.Key.Rune == U'@' && !key.Key.Alt) ||
                   (key.Key.Kind == pellix::tui::KeyRune && key.Key.Rune == 0 && !key.Key.Alt);
  if (!nul) return false;
  if (focus == focusSupervisor && pellixPaneLive()) {
    focus = focusConsole;
    currentSelection = 0;
  } else {
    focus = focusSupervisor;
    currentSelection = static_cast<int64_t>(ptySessions.size()) + 1;
  }
  topTab = tabCurrent;
  if (!sessions.empty() && (activeSession < 0 || activeSession >= static_cast<int64_t>(sessions.size()))) {
    activeSession = 0;
  }
  persistActiveWorkspace();
  return true;
}

void BruxShellModel::appendConsoleOutput(const std::string& text) {
  for (const auto& piece : base::text::Split(text, "\n")) {
    std::string line = pellix::tui::normalizeBashOutputLine(piece);
    terminalBuf.push_back(line);
    logBuf.push_back(std::move(line));
  }
}

tuiapp::Cmd BruxShellModel::handleConsoleEnter(const std::string& text) {
  if (text == "exit" || text == "quit") {
    Shutdown();
    return tuiapp::Quit();
  }
  if (text == "clear" || text == "cls") {
    terminalBuf.clear();
    terminalScroll = 0;
    return nullptr;
  }
  // The typed line is the user's own, but a paste may carry escapes: it is cleaned like output.
  appendConsoleOutput("talmo> " + text);
  // Only a command that runs brings the result that clears this; without a runner none does.
  if (!hooks.ExecuteCLIHook) return nullptr;
  cmdRunning = true;
  return [hook = hooks.ExecuteCLIHook, args = SplitCommandLine(text),
          dir = sessionCWD()](const base::Context& ctx) -> tuiapp::Msg {
    terminalResultMsg out;
    if (auto r = hook(ctx, args, dir, &out.output); !r) out.err = r.error();
    return out;
  };
}

std::vector<std::string> BruxShellModel::agentPickerLines(int64_t rows) {
  const auto n = static_cast<int64_t>(agents.size());
  agentPick = std::clamp<int64_t>(agentPick, 0, n);
  std::vector<std::string> lines = {
      styles.GlowText().Render("LAUNCH AGENT"),
      styles.Subtle.Render("Up/Down to select, Enter to launch."),
      "",
  };
  if (rows < 4) {
    lines.resize(static_cast<size_t>(std::max<int64_t>(1, rows)));
    return lines;
  }
  auto entry = [&](bool picked, const std::string& label) {
    return picked ? styles.FocusIndicator(true).Render("> " + label) : styles.Text.Render("  " + label);
  };
  const int64_t room = rows - 3;
  const int64_t start = agentPick >= room ? agentPick - rows + 4 : 0;
  for (int64_t i = start, added = 0; i < n && added < room; ++i, ++added) {
    const auto& a = agents[static_cast<size_t>(i)];
    // Registry entries come from a file: drawn cleaned like any text from outside.
    std::string label = a.Type.empty() ? a.Name : a.Name + " (" + a.Type + ")";
    lines.push_back(entry(i == agentPick, pellix::tui::normalizeBashOutputLine(label)));
  }
  if (static_cast<int64_t>(lines.size()) < rows) lines.push_back(entry(agentPick == n, "Add agent..."));
  return lines;
}

tuiapp::Cmd BruxShellModel::reloadAgentsIfPickerActive() {
  if (focus != focusPTY || topTab != tabCurrent) return nullptr;
  if (selectedSession < 0 || selectedSession >= static_cast<int64_t>(ptySessions.size())) return nullptr;
  const auto& slot = ptySessions[static_cast<size_t>(selectedSession)];
  if (!slot || slot->session || slot->cancel || !slot->agentName.empty()) return nullptr;
  return loadBruxAgents(store);
}

// The runtime's batch already drops absent commands and unwraps a single one.
tuiapp::Cmd BruxShellModel::batchCommands(std::vector<tuiapp::Cmd> cmds) { return tuiapp::Batch(std::move(cmds)); }

}  // namespace talmo::screens
